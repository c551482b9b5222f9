// Objects that objrun starts again when they die (a "restart on-failure"
// line), with real processes: a requester killed again and again and
// answered by the manager after each start, the most restarts in a row,
// back-offs that end with the run, and hundreds of deaths that leave
// objrun's descriptors, mappings and live view as they were.
#include <dirent.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <fstream>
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

// What objrun holds now, from /proc: its descriptors, and its mappings of
// shared memory (memfds: the objects' pages, the channels' rings, regions).
// Its heap's mappings are left out: a sanitizer's allocator maps more as it
// keeps freed memory aside.
struct Holdings {
  int descriptors = 0;
  int mappings = 0;
};

Holdings HoldingsOf(pid_t pid) {
  Holdings now;
  const std::string proc = "/proc/" + std::to_string(pid);
  if (DIR* fds = opendir((proc + "/fd").c_str())) {
    while (dirent* entry = readdir(fds)) {
      if (entry->d_name[0] != '.') ++now.descriptors;
    }
    closedir(fds);
    --now.descriptors;  // the one opendir holds
  }
  std::ifstream maps(proc + "/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/memfd:") != std::string::npos) ++now.mappings;
  }
  return now;
}

// An object that dies at every Start, restarted hundreds of times (its
// line allows a million in a row, back-offs of 0.1 ms to 5 ms at this
// scale): each life registers a service, is connected to a hub that lives
// on (a channel, its rings mapped in objrun), attaches the hub's region
// and makes one of its own, and each has a counter page and a table page.
// After 50 deaths and after 400, objrun holds as many descriptors and
// mappings (give or take the life under way), and its objects table shows
// the last MaxDeadRows dead objects and a count of the rest, never a row
// per death.
TEST(RestartTest, HundredsOfDeathsLeaveObjrunAsItWas) {
  constexpr size_t DeadRows = 16;  // ObjectTable::MaxDeadRows
  ObjrunSession session;
  session.Link("hub", PLAIN_OBJECT);
  session.Link("crash", PLAIN_OBJECT);
  session.WriteFile("hub.script", "scenario hub\n");
  session.WriteFile("crash.script", "scenario crash\n");
  session.WriteFile("run.boot", "object hub\nobject crash\nrestart on-failure 1000000 1\n" +
                                    ConnectLine("Hub.S", "Crash.O"));
  const std::string socket = session.Dir() + "/control";
  ObjrunProcess run(OBJRUN_PATH, {"run.boot", "--control", socket}, Call(session, "0.001"));
  struct Sample {
    Holdings held;
    Strings objects;  // the text table
    std::string json;
    size_t regions = 0;  // rows of the regions table
  };
  // Once object `oid` has been started in place of the one before it.
  auto sampleAt = [&](int oid) {
    Sample sample;
    const std::string marker = " restarted as object " + std::to_string(oid) + " (pid ";
    if (!run.WaitFor([&] { return run.Err().find(marker) != std::string::npos; })) {
      ADD_FAILURE() << "no restart as object " << oid << "\n" << run.Err().substr(0, 4000);
      return sample;
    }
    // Before the status client: its connection is a descriptor of objrun's.
    sample.held = HoldingsOf(run.Pid());
    sample.objects = Lines(RunObjrun(OBJRUN_PATH, {"status", socket, "objects"}).out);
    sample.json = RunObjrun(OBJRUN_PATH, {"status", socket, "objects", "--json"}).out;
    sample.regions = Lines(RunObjrun(OBJRUN_PATH, {"status", socket, "regions"}).out).size();
    return sample;
  };
  auto dead = [](const Sample& sample) {
    return std::count_if(sample.objects.begin(), sample.objects.end(), [](const std::string& row) {
      return row.find("  exited  ") != std::string::npos;
    });
  };
  // "and N more dead objects", the last line of the table; -1: none.
  auto more = [](const Sample& sample) {
    const std::string prefix = "and ";
    if (sample.objects.empty() || sample.objects.back().compare(0, 4, prefix) != 0) return -1L;
    return std::stol(sample.objects.back().substr(prefix.size()));
  };
  const Sample early = sampleAt(52);
  const Sample late = sampleAt(402);
  EXPECT_LE(std::abs(late.held.descriptors - early.held.descriptors), 4)
      << early.held.descriptors << " descriptors after 50 deaths, " << late.held.descriptors
      << " after 400";
  EXPECT_LE(std::abs(late.held.mappings - early.held.mappings), 6)
      << early.held.mappings << " mappings after 50 deaths, " << late.held.mappings << " after 400";
  for (const Sample* sample : {&early, &late}) {
    // The header, the hub, the crasher when it is alive, the dead rows and
    // the count of the rest.
    std::string table;
    for (const std::string& row : sample->objects) table += row + "\n";
    EXPECT_EQ(dead(*sample), static_cast<long>(DeadRows)) << table;
    EXPECT_LE(sample->objects.size(), DeadRows + 4) << table;
    // The header, the hub's two regions, the rings of the channel and the
    // regions of the lives whose channel the hub has not read to its end.
    EXPECT_LE(sample->regions, 10u) << table;
  }
  // Every death is counted: 50 before object 52, 400 before object 402.
  EXPECT_GE(more(early) + static_cast<long>(DeadRows), 50) << early.objects.back();
  EXPECT_GE(more(late) + static_cast<long>(DeadRows), 400) << late.objects.back();
  // The same count beside the JSON objects (asked for a moment later).
  const std::string key = "],\"more_dead_objects\":";
  const size_t count = late.json.find(key);
  ASSERT_NE(count, std::string::npos) << late.json.substr(0, 4000);
  EXPECT_GE(std::stol(late.json.substr(count + key.size())), more(late));
  // A dead row keeps its figures, its services and its restarts: the
  // oldest kept (object N of the crasher's line, which the restarts of
  // objects 2 to N - 1 came before).
  const std::string first = "{\"id\":";
  const size_t at = late.json.find(first, late.json.find("\"crash\"") - 40);
  ASSERT_NE(at, std::string::npos) << late.json.substr(0, 4000);
  const int oldest = std::stoi(late.json.substr(at + first.size()));
  const std::string row = late.json.substr(at, late.json.find('}', at) - at);
  EXPECT_GE(oldest, 402 - static_cast<int>(DeadRows)) << row;
  EXPECT_EQ(Field(late.json, oldest, "state"), "\"exited\"") << row;
  EXPECT_EQ(Field(late.json, oldest, "restarts"), std::to_string(oldest - 2)) << row;
  EXPECT_NE(Field(late.json, oldest, "to_objrun"), "0") << row;
  EXPECT_EQ(Field(late.json, oldest, "services"), "[\"Crash\"]") << row;
  // The crasher may be dead (its restart waits: the run fails) or on its
  // way to Start (it then ends cleanly): either way objrun itself ends.
  ObjrunResult end = run.Finish(SIGTERM);
  EXPECT_FALSE(end.timedOut);
  EXPECT_TRUE(end.exitCode == 0 || end.exitCode == 1) << end.exitCode;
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
