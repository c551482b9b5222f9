// How objrun ends objects and runs, with real processes: an object's last
// messages, a link still written after its object ended, processes that an
// object started, a killed objrun, and runs that end when idle.
#include <signal.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/run_objrun.h"

namespace {

using Strings = std::vector<std::string>;

bool Has(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Whether `pid` has ended: gone, or a zombie that nobody has reaped yet.
bool Ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  size_t end = text.rfind(')');
  return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'Z';
}

// Waits (at most 10 s) for `pid` to end; kills it when it does not, so that
// a failing test leaves nothing behind.
bool EndsSoon(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    if (Ended(pid)) return true;
    timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  kill(pid, SIGKILL);
  return false;
}

// The number at the end of the first line of `out` that begins with `prefix`.
pid_t PidAfter(const std::string& out, const std::string& prefix) {
  Strings lines = LinesStartingWith(out, prefix);
  return lines.empty() ? -1 : static_cast<pid_t>(std::stol(lines[0].substr(prefix.size())));
}

class LifeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/objrun_life.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ASSERT_EQ(symlink(LIFE_OBJECT, (dir_ + "/life").c_str()), 0);
    ASSERT_EQ(symlink(PLAIN_OBJECT, (dir_ + "/plain").c_str()), 0);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Named(int oid, const std::string& name) const {
    return "object " + std::to_string(oid) + " (" + dir_ + "/" + name + ")";
  }

  ObjrunResult Run(const std::string& boot, const std::string& scenario, Strings options,
                   const std::string& stopAt = "", int stopSignal = SIGTERM) {
    std::ofstream(dir_ + "/boot") << boot;
    Strings args = {dir_ + "/boot"};
    args.insert(args.end(), options.begin(), options.end());
    // Every raw object reads the scenario it plays from its script.
    for (const char* name : {"life", "plain"}) {
      std::ofstream(dir_ + "/" + name + ".script")
          << (scenario.empty() ? "" : "scenario " + scenario + "\n");
    }
    ObjrunCall call{{{"PROBE_DIR", dir_}, {"OBJRUN_WAIT_SECONDS", ""}}, "", stopAt};
    call.stopSignal = stopSignal;
    return RunObjrun(OBJRUN_PATH, args, call);
  }

  std::string dir_;
};

TEST_F(LifeTest, LastMessagesOfAnObjectThatEndsWithUnreadInputAllArrive) {
  // Its end resets the link ahead of the 40 messages still queued.
  Strings refused;
  for (int size = 1; size <= 40; ++size) {
    refused.push_back("objrun: refused KindShmNew from " + Named(1, "life") +
                      ": no memfd of at least " + std::to_string(size) +
                      " bytes, open for reading and writing and sealed against shrinking, came "
                      "with it");
  }
  for (int round = 0; round < 3; ++round) {
    ObjrunResult result = Run("object life\n", "unread", {});
    EXPECT_FALSE(result.timedOut);
    Strings arrived = LinesStartingWith(result.err, "objrun: refused");
    ASSERT_EQ(arrived.size(), refused.size()) << "round " << round;
    EXPECT_EQ(arrived, refused);
    EXPECT_TRUE(
        Has(result.err, "objrun: " + Named(1, "life") + " died on its own: exited with status 0"))
        << result.err;
  }
}

TEST_F(LifeTest, LinkWrittenAfterItsObjectEndedIsCutOffAndTheRunEndsOnTime) {
  // The object leaves children that flood its link; a well-behaved object
  // keeps the run going until --for or SIGTERM ends it.
  const struct {
    Strings options;
    std::string stopAt;
  } cases[] = {
      {{"--for", "1"}, ""},
      {{}, "life 1: forked writers"},
  };
  for (const auto& c : cases) {
    ObjrunResult result = Run("object life\nobject plain\n", "writer", c.options, c.stopAt);
    EXPECT_FALSE(result.timedOut) << c.stopAt;
    EXPECT_EQ(LinesStartingWith(result.err, "objrun: " + Named(1, "life")),
              (Strings{"objrun: " + Named(1, "life") +
                           " has ended; what comes on its link after that is dropped",
                       "objrun: " + Named(1, "life") + " died on its own: exited with status 0"}))
        << result.err;
    // SIGTERM may come before the other object's Start, which then never
    // goes; the rest of its life goes all the same.
    Strings plain = LinesStartingWith(result.out, "plain 2: ");
    if (!c.stopAt.empty() && plain.size() == 4) plain.insert(plain.begin() + 1, "plain 2: Start");
    EXPECT_EQ(plain, (Strings{"plain 2: Init (region made before main: 0)", "plain 2: Start",
                              "plain 2: Stop", "plain 2: Destroy", "plain 2: exit"}))
        << c.stopAt;
  }
}

TEST_F(LifeTest, ProcessThatEscapedInASessionOfItsOwnEndsWithTheRun) {
  ObjrunResult result = Run("object life\n", "escapee", UntilIdle());
  pid_t escapee = PidAfter(result.out, "life 1: grandchild ");
  ASSERT_GT(escapee, 0) << result.out;
  EXPECT_TRUE(EndsSoon(escapee));
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(Lines(result.err), (Strings{"objrun: ended 1 process left behind by the objects"}));
}

TEST_F(LifeTest, RunEndedByABootMistakeLeavesNothingBehind) {
  // The object and its region (made before main) and the escapee it forked
  // at Init; no object registers the service.
  ObjrunResult result = Run("object life\nobject plain\nconnect Life.Out.S Life.In.O\n",
                            "early-escapee", UntilIdle());
  pid_t escapee = PidAfter(result.out, "life 1: grandchild ");
  ASSERT_GT(escapee, 0) << result.out;
  EXPECT_TRUE(EndsSoon(escapee));
  EXPECT_EQ(result.exitCode, 2) << result.err;
  const std::string at = "objrun: " + dir_ + "/boot:3: ";
  EXPECT_EQ(Lines(result.err),
            (Strings{at + "no object registered the service \"Life.Out.S\" nor the service "
                          "\"Life.In.O\"",
                     "objrun: ended 1 process left behind by the objects"}));
  Strings lines = Lines(result.out);
  ASSERT_EQ(lines.size(), 7u) << result.out;
  std::sort(lines.begin() + 5, lines.end());
  EXPECT_EQ(lines, (Strings{"life 1: Init", "life 1: grandchild " + std::to_string(escapee),
                            "plain 2: Init (region made before main: 0)", "life 1: Destroy",
                            "plain 2: Destroy", "life 1: exit", "plain 2: exit"}));
}

TEST_F(LifeTest, KilledObjrunTakesItsObjectsAlong) {
  // The object would stay when its link ends.
  ObjrunResult result = Run("object life\n", "deaf", UntilIdle(), "life 1: Start", SIGKILL);
  pid_t object = PidAfter(result.out, "life 1: pid ");
  ASSERT_GT(object, 0) << result.out;
  EXPECT_TRUE(EndsSoon(object));
}

TEST_F(LifeTest, IdleRunWaitsForUnreadMessagesAndForStaysTheBound) {
  // The object leaves an answer unread for 0.6 s, three times --idle.
  const struct {
    std::string forSeconds;
    std::string line;
  } cases[] = {
      {"60", "life 1: nothing else came"},
      {"0.3", "life 1: more came while an answer was unread"},
  };
  for (const auto& c : cases) {
    ObjrunResult result = Run("object life\n", "late", {"--idle", "0.2", "--for", c.forSeconds});
    EXPECT_FALSE(result.timedOut) << c.forSeconds;
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(Lines(result.out), (Strings{"life 1: Init", "life 1: Start", c.line, "life 1: Stop",
                                          "life 1: Destroy", "life 1: exit"}));
  }
}

TEST_F(LifeTest, IdleNeedsANumberOfSecondsAndHelpTellsOfIt) {
  for (const Strings& args : {Strings{"boot", "--idle"}, Strings{"boot", "--idle", "-2"},
                              Strings{"boot", "--idle", "soon"}}) {
    ObjrunResult result = RunObjrun(OBJRUN_PATH, args);
    std::string expected = "objrun: --idle needs a number of seconds";
    if (args.size() == 3) expected += ", not \"" + args[2] + "\"";
    EXPECT_TRUE(Has(result.err, expected)) << result.err;
    EXPECT_EQ(result.exitCode, 2);
  }
  ObjrunResult help = RunObjrun(OBJRUN_PATH, {"--help"});
  for (const char* part :
       {"usage: objrun BOOTFILE [--for SECONDS] [--idle SECONDS] [--regions N]", "--idle SECONDS",
        "no object is inside an entry", "--for stays the upper bound"}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  }
}

}  // namespace
