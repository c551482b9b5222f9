// No flood stalls an honest peer: beside a peer that floods the manager
// (flooder.cc), two requesters that ask for a registered key one request at
// a time get every answer, with and without a spin budget, and what the
// flood makes the manager say comes once, then as a count at most once a
// second. Each flood runs until both requesters are done.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include "manager/protocol.h"
#include "tests/support/objrun_session.h"
#include "tests/support/run_objrun.h"

namespace {

using Strings = std::vector<std::string>;

// Requests each honest requester makes.
constexpr int Requests = 2000;
// Objects by their order in the boot file: the flooder starts before the
// requesters, so that it floods from their first request on.
constexpr int Manager = 1;
constexpr int FlooderId = 3;

std::string Requester(const std::string& role, int count) {
  std::string name = role;
  name[0] = static_cast<char>(toupper(name[0]));
  return "subject " + name + (count > 0 ? ".RequestRegion.RequestInfo.S" : ".RegisterRegion.S") +
         "\nobserver " + name + ".ReceiveRegion.SMMSharedMemRegion.O\nmax 16\nkey 3\ncount " +
         std::to_string(count) + "\nafter_flood " + (count > 0 ? "1" : "0") + "\n";
}

std::string Connects(const std::string& name) {
  return ConnectLine(name + ".RequestRegion.RequestInfo.S", mgr::RequestRegionService) +
         ConnectLine(mgr::SendRegionService, name + ".ReceiveRegion.SMMSharedMemRegion.O");
}

struct Flood {
  std::string scenario;  // the flooder's
  // Where the manager writes the line that each message of the flood
  // causes, and how that line begins (on standard output it ends with the
  // flooder's region id); empty when the flood causes no line a message.
  bool onStdout;
  std::string line;
};

void PrintTo(const Flood& flood, std::ostream* out) { *out << flood.scenario; }

class FloodTest : public ::testing::TestWithParam<std::tuple<Flood, const char*>> {
 protected:
  void SetUp() override {
    session.Link("shmmgr", SHMMGR_PATH);
    for (const char* role : {"registrar", "honestA", "honestB"}) {
      session.Link(role, STEADY_REQUESTER_PATH);
    }
    session.Link("flooder", FLOODER_PATH);
    session.WriteFile("registrar.script", Requester("registrar", 0));
    session.WriteFile("honestA.script", Requester("honestA", Requests));
    session.WriteFile("honestB.script", Requester("honestB", Requests));
    session.WriteFile(
        "run.boot",
        "object shmmgr\nobject registrar\nobject flooder\nobject honestA\nobject honestB\n" +
            ConnectLine("Registrar.RegisterRegion.S", mgr::RegisterRegionService) +
            Connects("HonestA") + Connects("HonestB") + Connects("Flood"));
  }

  // `lines`, the lines of one cause: the first as it is, the others each a
  // count of it.
  static void ExpectCounts(const Strings& lines, const std::string& first) {
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], first);
    size_t notCounts = 0;
    std::string example;
    for (size_t i = 1; i < lines.size(); ++i) {
      const std::string& line = lines[i];
      if (line.rfind(first + " (", 0) == 0 && line.find(" times in the last ") != std::string::npos)
        continue;
      if (notCounts++ == 0) example = line;
    }
    EXPECT_EQ(notCounts, 0u) << "e.g. " << example;
  }

  ObjrunSession session;
};

TEST_P(FloodTest, HonestRequestersGetEveryAnswerAndTheFloodsLinesHaveARate) {
  const Flood& flood = std::get<0>(GetParam());
  session.WriteFile("flooder.script", "scenario " + flood.scenario + "\n");
  auto began = std::chrono::steady_clock::now();
  ObjrunProcess run(OBJRUN_PATH, {"run.boot", "--spin", std::get<1>(GetParam())},
                    ObjrunCall{{{"PROBE_DIR", session.Dir()}}, session.Dir(), ""});
  const std::string all = " of " + std::to_string(Requests);
  const std::string done = "answered " + std::to_string(Requests) + all;
  ASSERT_TRUE(run.WaitForLine("honestA: " + done) && run.WaitForLine("honestB: " + done))
      << run.Out() << run.Err();
  ObjrunResult result = run.Finish(SIGTERM);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // Every answer was the key's and asked for.
  EXPECT_EQ(LinesStartingWith(result.out, "honestA: "), Strings{"honestA: " + done});
  EXPECT_EQ(LinesStartingWith(result.out, "honestB: "), Strings{"honestB: " + done});

  // It flooded: far more messages than lines.
  const std::string wrote = "flooder " + std::to_string(FlooderId) + ": wrote ";
  Strings flooded = LinesStartingWith(result.out, wrote);
  ASSERT_EQ(flooded.size(), 1u) << result.out;
  const long messages = std::stol(flooded[0].substr(wrote.size()));
  EXPECT_GT(messages, Requests) << flooded[0];

  // The manager's lines of the flood: the first as it is, then at most one
  // a second, each a count.
  const auto bound = static_cast<size_t>(seconds) + 2;
  if (flood.line.empty()) {
    EXPECT_LT(Lines(result.err).size(), 4u) << result.err;
    return;
  }
  std::string first = flood.line;
  Strings lines;
  if (flood.onStdout) {
    // "\tcannot attach region R": R is the flooder's own region.
    lines = LinesStartingWith(result.out, first);
    ASSERT_FALSE(lines.empty()) << result.out;
    first = lines[0];
    EXPECT_EQ(first.find(' ', flood.line.size()), std::string::npos) << first;
    EXPECT_EQ(LinesStartingWith(result.out, "Error ! OObserver::NotifyHandler()").size(),
              lines.size());
  } else {
    lines = LinesStartingWith(result.err, first);
  }
  ExpectCounts(lines, first);
  EXPECT_LE(lines.size(), bound) << lines.size() << " lines in " << seconds << " s";
  EXPECT_LT(10 * lines.size(), static_cast<size_t>(messages));
}

const std::string RefusalLine =
    "object " + std::to_string(Manager) + ": dropped a message from object " +
    std::to_string(FlooderId) + ": KindNotify to entry " + std::to_string(Manager) +
    ":77, which this object did not announce to the sender as its notify entry";

INSTANTIATE_TEST_SUITE_P(
    Floods, FloodTest,
    ::testing::Combine(::testing::Values(Flood{"refusals", false, RefusalLine},
                                         Flood{"readies", false, ""}, Flood{"handbacks", false, ""},
                                         Flood{"attach", true, "\tcannot attach region "}),
                       ::testing::Values("0", "50")),
    [](const ::testing::TestParamInfo<FloodTest::ParamType>& info) {
      return std::get<0>(info.param).scenario + "_spin" + std::get<1>(info.param);
    });

}  // namespace
