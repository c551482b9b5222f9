// Objects that objrun starts again when they die (a "restart on-failure"
// line), with real processes: a requester killed again and again and
// answered by the manager after each start, the most restarts in a row,
// and back-offs that end with the run.
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "manager/protocol.h"
#include "tests/manager/probe_services.h"
#include "tests/support/objrun_session.h"
#include "tests/support/run_objrun.h"

namespace {

using Strings = std::vector<std::string>;

// The value of column `key` in the row of object `oid` of the objects
// table as JSON, as the document writes it; empty when there is none.
std::string Field(const std::string& json, int oid, const std::string& key) {
  size_t row = json.find("{\"id\":" + std::to_string(oid) + ",");
  if (row == std::string::npos) return "";
  size_t end = json.find('}', row);
  size_t at = json.find("\"" + key + "\":", row);
  if (at == std::string::npos || at > end) return "";
  at += key.size() + 3;
  return json.substr(at, json.find_first_of(",}", at) - at);
}

std::string Named(int oid, const std::string& name) {
  return "object " + std::to_string(oid) + " (./" + name + ")";
}

void Pause(double seconds) {
  timespec pause{0, static_cast<long>(seconds * 1e9)};
  nanosleep(&pause, nullptr);
}

// The restart times are a tenth (OBJRUN_RESTART_SCALE): back-offs of 10 ms
// doubling to 0.5 s, and a line's SECONDS a tenth of what it says.
ObjrunCall Call(const ObjrunSession& session, const std::string& scale = "0.1") {
  return ObjrunCall{
      {{"PROBE_DIR", session.Dir()}, {"OBJRUN_RESTART_SCALE", scale}, {"OBJRUN_WAIT_SECONDS", ""}},
      session.Dir(),
      ""};
}

// The requester Q asks the manager for key 3 at every Start, which the
// registrar R registered once. The test kills Q 5 times (SIGKILL, by the
// pid the status view and then objrun's restart line give): each time
// objrun starts it again as a new object, connects it again, and the
// manager answers the new one with the very region. Quickly, the 5 kills
// are 5 restarts in a row, which the default allows; with a row of at
// most 2, only because each life outlasts its line's SECONDS and starts a
// new row.
TEST(RestartTest, KilledRequesterIsStartedAgainAndAnsweredEachTime) {
  const struct {
    std::string restart;
    std::string most;
    bool outlive;  // each life lasts longer than the line's SECONDS
  } cases[] = {
      {"restart on-failure", "5", false},
      {"restart on-failure 2 1", "2", true},
  };
  for (const auto& c : cases) {
    ObjrunSession session;
    session.Link("shmmgr", SHMMGR_PATH);
    session.Link("R", PROBE_PATH);
    session.Link("Q", PROBE_PATH);
    session.WriteFile("R.script", Services("R") + "start register 3 three\n");
    session.WriteFile("Q.script", Services("Q") + "start request 3 X\n");
    session.WriteFile("run.boot", "object shmmgr\nobject R\nobject Q\n" + c.restart + "\n" +
                                      ConnectLines("R") + ConnectLines("Q"));
    const std::string socket = session.Dir() + "/control";
    ObjrunProcess run(OBJRUN_PATH, {"run.boot", "--control", socket}, Call(session));
    auto objects = [&] {
      return RunObjrun(OBJRUN_PATH, {"status", socket, "objects", "--json"}).out;
    };
    const std::string answer = "probe Q: X got key 3: memory ";
    auto answers = [&] { return LinesStartingWith(run.Out(), answer).size(); };
    ASSERT_TRUE(run.WaitFor([&] { return answers() == 1; })) << c.restart << run.Out() << run.Err();
    std::string pid = Field(objects(), 3, "pid");
    ASSERT_FALSE(pid.empty()) << objects();
    Strings expected;
    for (int k = 1; k <= 5; ++k) {
      const int dead = 2 + k;
      const int fresh = 3 + k;
      // Its line's SECONDS are 0.1 s at this scale.
      if (c.outlive) Pause(0.15);
      ASSERT_EQ(kill(std::stoi(pid), SIGKILL), 0) << pid;
      const std::string restarted = "objrun: " + Named(dead, "Q") + " restarted as object " +
                                    std::to_string(fresh) + " (pid ";
      ASSERT_TRUE(run.WaitFor([&] { return !LinesStartingWith(run.Err(), restarted).empty(); }))
          << c.restart << " kill " << k << "\n"
          << run.Err();
      const std::string line = LinesStartingWith(run.Err(), restarted)[0];
      pid = line.substr(restarted.size(), line.find(')', restarted.size()) - restarted.size());
      expected.push_back("objrun: " + Named(dead, "Q") +
                         " died on its own: killed by signal 9 (Killed)");
      // The back-off doubles from 0.01 s along a row; a new row starts it
      // again.
      const char* const backoffs[] = {"0.01", "0.02", "0.04", "0.08", "0.16"};
      expected.push_back(restarted + pid + ") after a back-off of " +
                         backoffs[c.outlive ? 0 : k - 1] + " s, " +
                         std::to_string(c.outlive ? 1 : k) + " of " + c.most +
                         " restarts in a row; it had been killed by signal 9 (Killed)");
      ASSERT_TRUE(run.WaitFor([&] { return answers() == static_cast<size_t>(k) + 1; }))
          << c.restart << " kill " << k << "\n"
          << run.Out() << run.Err();
      // The new object by its own id beside the dead one, with its count.
      const std::string json = objects();
      EXPECT_EQ(Field(json, fresh, "pid"), pid) << json;
      EXPECT_EQ(Field(json, fresh, "restarts"), std::to_string(k)) << json;
      EXPECT_EQ(Field(json, dead, "state"), "\"killed\"") << json;
      EXPECT_EQ(Field(json, dead, "restarts"), std::to_string(k - 1)) << json;
    }
    ObjrunResult end = run.Finish(SIGTERM);
    // The last one ended cleanly: the deaths before it do not count.
    EXPECT_EQ(end.exitCode, 0) << c.restart << end.err;
    expected.push_back("objrun: Terminated: stopping the run");
    EXPECT_EQ(Lines(end.err), expected) << c.restart;
    // Each start got the region that R registered, and every life of Q
    // went through Stop (the last) or was killed.
    Strings got = LinesStartingWith(end.out, answer);
    ASSERT_EQ(got.size(), 6u) << end.out;
    EXPECT_EQ(std::count(got.begin(), got.end(), got[0]), 6) << end.out;
    EXPECT_EQ(got[0].substr(got[0].find(", text")), ", text \"three\"");
  }
}

// What objrun and the objects say of an object line whose every object
// exits with status 3 at Start, restarted at most `most` times in a row
// with back-offs of 0.01 s doubling to 0.5 s (a tenth of 0.1 s to 5 s).
std::pair<Strings, Strings> DiesEveryTime(int most) {
  const char* const backoffs[] = {"0.01", "0.02", "0.04", "0.08", "0.16", "0.32", "0.5", "0.5"};
  Strings err;
  Strings out;
  for (int oid = 1; oid <= most + 1; ++oid) {
    const std::string me = "objrun: " + Named(oid, "plain");
    err.push_back(me + " died on its own: exited with status 3");
    err.push_back(oid <= most ? me + " restarted as object " + std::to_string(oid + 1) +
                                    " (pid P) after a back-off of " + backoffs[oid - 1] + " s, " +
                                    std::to_string(oid) + " of " + std::to_string(most) +
                                    " restarts in a row; it had exited with status 3"
                              : me + " stays dead: restarted " + std::to_string(most) +
                                    " times in a row, the most its restart line allows");
    const std::string plain = "plain " + std::to_string(oid) + ": ";
    out.push_back(plain + "Init (region made before main: 0)");
    out.push_back(plain + "Start");
  }
  return {err, out};
}

// An object that exits with status 3 at every Start: started again as
// objects 2 to 8, its back-off doubling to its most, then it stays dead
// with one line, and the run, which has nothing else left, ends with
// status 1. One that exits with 0 has not failed: it is not restarted, and
// the run ends with 0.
TEST(RestartTest, AfterTheMostRestartsInARowItStaysDead) {
  const auto dies = DiesEveryTime(7);
  const struct {
    std::string scenario;
    std::string restart;
    int exitCode;
    Strings err;
    Strings out;
  } cases[] = {
      {"exit3", "restart on-failure 7", 1, dies.first, dies.second},
      {"exit0",
       "restart on-failure",
       0,
       {"objrun: " + Named(1, "plain") + " died on its own: exited with status 0"},
       {"plain 1: Init (region made before main: 0)", "plain 1: Start"}},
  };
  for (const auto& c : cases) {
    ObjrunSession session;
    session.Link("plain", PLAIN_OBJECT);
    session.WriteFile("plain.script", "scenario " + c.scenario + "\n");
    session.WriteFile("run.boot", "object plain\n" + c.restart + "\n");
    ObjrunResult result = RunObjrun(OBJRUN_PATH, {"run.boot"}, Call(session));
    EXPECT_FALSE(result.timedOut) << c.scenario;
    EXPECT_EQ(result.exitCode, c.exitCode) << c.scenario << result.err;
    // The pids are the system's: each shown as P.
    Strings err = Lines(result.err);
    for (std::string& line : err) {
      size_t pid = line.find("(pid ");
      if (pid != std::string::npos) {
        pid += 5;
        line.replace(pid, line.find(')', pid) - pid, "P");
      }
    }
    EXPECT_EQ(err, c.err) << c.scenario;
    EXPECT_EQ(Lines(result.out), c.out) << c.scenario;
  }
}

// A back-off of 100 s (OBJRUN_RESTART_SCALE 1000) is under way when the
// run ends: at SIGTERM at once, and by --idle as if nothing waited. The
// object never came back: the run fails.
TEST(RestartTest, BackoffEndsWithTheRun) {
  const std::string died =
      "objrun: " + Named(1, "plain") + " died on its own: exited with status 3";
  const struct {
    bool signal;
    Strings err;
  } cases[] = {
      {true, {died, "objrun: Terminated: stopping the run"}},
      {false, {died, "objrun: the run phase ended: idle for 0.3 s (--idle)"}},
  };
  for (const auto& c : cases) {
    ObjrunSession session;
    session.Link("plain", PLAIN_OBJECT);
    session.WriteFile("plain.script", "scenario exit3\n");
    session.WriteFile("run.boot", "object plain\nrestart on-failure\n");
    ObjrunResult result;
    if (c.signal) {
      ObjrunProcess run(OBJRUN_PATH, {"run.boot"}, Call(session, "1000"));
      ASSERT_TRUE(run.WaitForLine(died, true)) << run.Err();
      result = run.Finish(SIGTERM);
    } else {
      result = RunObjrun(OBJRUN_PATH, {"run.boot", "--idle", "0.3", "--for", "20", "--report"},
                         Call(session, "1000"));
    }
    EXPECT_FALSE(result.timedOut) << c.signal;
    EXPECT_EQ(result.exitCode, 1) << c.signal << result.err;
    EXPECT_EQ(LinesStartingWith(result.err, "objrun: "), c.err) << c.signal;
  }
}

TEST(RestartTest, RestartScaleMustBeANumberAboveZero) {
  ObjrunSession session;
  session.Link("plain", PLAIN_OBJECT);
  session.WriteFile("run.boot", "object plain\nrestart on-failure\n");
  for (const char* scale : {"0", "-1", "soon"}) {
    ObjrunResult result = RunObjrun(OBJRUN_PATH, {"run.boot"}, Call(session, scale));
    EXPECT_EQ(result.exitCode, 2) << scale;
    EXPECT_EQ(LinesStartingWith(result.err, "objrun: "),
              (Strings{std::string("objrun: OBJRUN_RESTART_SCALE needs a number above 0, not \"") +
                       scale + "\""}));
    EXPECT_EQ(result.out, "") << scale;
  }
}

}  // namespace
