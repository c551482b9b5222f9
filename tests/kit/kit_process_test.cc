// The kit's peer under objrun with the real manager: what it counts, what
// it is told back, and the warnings it writes when something is dropped.
#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "manager/protocol.h"
#include "platform/runtime/subject.h"
#include "tests/support/objrun_session.h"
#include "tests/support/run_objrun.h"

namespace {

using Lines = std::vector<std::string>;

const std::string Boot =
    "object shmmgr\nobject kitprobe\n" +
    ConnectLine("KitProbe.RequestRegion.RequestInfo.S", mgr::RequestRegionService) +
    ConnectLine("KitProbe.RegisterRegion.SMMSharedMemRegion.S", mgr::RegisterRegionService) +
    ConnectLine(mgr::SendRegionService, "KitProbe.ReceiveRegion.SMMSharedMemRegion.O");

std::string Took(int handedBack, int outstanding) {
  return "kitprobe: took key 3 (handed back " + std::to_string(handedBack) + ", outstanding " +
         std::to_string(outstanding) + ")";
}

std::string Got(int outstanding) {
  return "kitprobe: got key 3 (outstanding " + std::to_string(outstanding) + ")";
}

std::string Dropped(const std::string& service, int soFar) {
  return "KitProbe: warning: " + service + " dropped 1 queued notification, " +
         std::to_string(soFar) + " so far (past its observer's maxQueue, or unsendable)";
}

struct Case {
  const char* name;
  std::string script;
  Lines out;       // the probe's lines
  Lines warnings;  // the kit's
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The lines of `from` to `to` made by `line`, in order.
template <typename Line>
Lines Range(int from, int to, Line line) {
  Lines lines;
  for (int i = from; from <= to ? i <= to : i >= to; from <= to ? ++i : --i)
    lines.push_back(line(i));
  return lines;
}

Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<Case> Cases() {
  return {
      // Five requests held, then answered by one registration: each is
      // handed back when the manager takes it, and each answer arrives.
      {"HeldRequestsAllAnswered",
       "start request 3 5\ntook 5 register 3 1\n",
       Range(1, 5, [](int h) { return Took(h, 5); }) + Range(4, 0, Got),
       {}},
      // The same with room for two answers in the manager: the warning when
      // the third goes out, and the answers that the manager then dropped
      // stay outstanding.
      {"OutstandingPastMaxQueueWarns",
       "maxqueue 2\nstart request 3 5\ntook 5 register 3 1\n",
       Range(1, 5, [](int h) { return Took(h, 5); }) + Range(4, 2, Got),
       {"KitProbe: warning: 3 requests outstanding, more than ReceiveRegion's maxQueue of 2: the "
        "manager may drop answers"}},
      // Twenty requests at once while the manager's observer keeps 16
      // queued: the three oldest of the queue are dropped, with a line
      // each, and neither handed back nor counted.
      {"RequestSubjectDropsAreToldAndNotCounted",
       "start request 3 1\ntook 1 request 3 20\ntook 18 register 3 1\n",
       Lines{Took(1, 1)} + Range(2, 18, [](int h) { return Took(h, 18); }) + Range(17, 0, Got),
       Range(1, 3, [](int n) { return Dropped("RequestRegion", n); })},
      {"RegisterSubjectDropsAreTold",
       "start request 3 1\ntook 1 register 4 20\n",
       {Took(1, 1)},
       Range(1, 3, [](int n) { return Dropped("RegisterRegion", n); })},
  };
}

// The probe and the manager under objrun, with `options`, run until idle.
void RunProbe(ObjrunSession& session, const std::string& script, Lines options = {}) {
  session.Link("shmmgr", SHMMGR_PATH);
  session.Link("kitprobe", KIT_PROBE_PATH);
  session.WriteFile("kitprobe.script", script);
  session.WriteFile("run.boot", Boot);
  options = Lines{"run.boot"} + UntilIdle() + options;
  ASSERT_EQ(session.Run(OBJRUN_PATH, options), 0) << session.Err();
}

class KitRun : public testing::TestWithParam<Case> {};

TEST_P(KitRun, SaysWhatHappened) {
  const Case& c = GetParam();
  ObjrunSession session;
  ASSERT_NO_FATAL_FAILURE(RunProbe(session, c.script));
  EXPECT_EQ(session.OutLines("kitprobe: "), c.out) << session.Out();
  EXPECT_EQ(LinesStartingWith(session.Err(), "KitProbe: "), c.warnings) << session.Err();
  // The manager's account is its own: nothing but its banners.
  EXPECT_EQ(session.OutLines("---").size(), 3u) << session.Out();
}

INSTANTIATE_TEST_SUITE_P(Kit, KitRun, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Register(key, bytes, size) writes into the peer's own region while the
// bytes fit (the requester sees the same memory with the new bytes, the
// rest zeroed), makes a region of at least twice the data when they do not
// (16376 bytes, where 8185 alone would make 12280), and then reuses that
// one. Key 4, registered after key 3's new region on the same channel,
// tells the probe that the manager has it.
TEST(KitRegisterBytes, ReusesTheRegionWhileTheBytesFit) {
  ObjrunSession session;
  ASSERT_NO_FATAL_FAILURE(RunProbe(session,
                                   "start put 10 5\n"  // 'a': refused by the kit
                                   "start request 4 1\n"
                                   "start put 3 5000\n"  // 'b'
                                   "start request 3 1\n"
                                   "got 1 put 3 8184\n"  // 'c': fits exactly
                                   "got 1 request 3 1\n"
                                   "got 2 put 3 8185\n"  // 'd': one byte too many
                                   "got 2 put 4 1\n"     // 'e'
                                   "got 3 request 3 1\n"
                                   "got 4 put 3 10\n"  // 'f': fits the new region
                                   "got 4 request 3 1\n"));
  EXPECT_EQ(session.OutLines("kitprobe: put"),
            Lines{"kitprobe: put key 10: " + std::to_string(oINVALID_ARG)});
  EXPECT_EQ(session.OutLines("kitprobe: got"),
            (Lines{"kitprobe: got key 3 (outstanding 1)", "kitprobe: got key 3 (outstanding 1)",
                   "kitprobe: got key 4 (outstanding 0)", "kitprobe: got key 3 (outstanding 0)",
                   "kitprobe: got key 3 (outstanding 0)"}))
      << session.Out();
  EXPECT_EQ(session.OutLines("kitdata: "),
            (Lines{"kitdata: key 3: 8184 bytes, first memory, 5000 bytes of 'b' then zeros",
                   "kitdata: key 3: 8184 bytes, same memory, 8184 bytes of 'c' then zeros",
                   "kitdata: key 4: 4088 bytes, first memory, 1 bytes of 'e' then zeros",
                   "kitdata: key 3: 16376 bytes, other memory, 8185 bytes of 'd' then zeros",
                   "kitdata: key 3: 16376 bytes, same memory, 10 bytes of 'f' then zeros"}))
      << session.Out();
  EXPECT_EQ(LinesStartingWith(session.Err(), "KitProbe: "), Lines{}) << session.Err();
}

// A key that is none is refused alike by Request(key) and Register(key,
// bytes, size), with oINVALID_ARG, before anything is sent: the manager
// prints nothing of them, and no request of them stays outstanding. A
// region whose own header holds a bad key still goes to the manager, which
// says so.
TEST(KitBadKeys, RefusedAlikeBeforeAnythingIsSent) {
  ObjrunSession session;
  ASSERT_NO_FATAL_FAILURE(RunProbe(session,
                                   "start request 10 1\n"
                                   "start request -1 1\n"
                                   "start put 10 5\n"
                                   "start put -1 5\n"
                                   "start register 12 1\n"
                                   "start put 3 5\n"
                                   "start request 3 1\n"));
  const std::string invalid = std::to_string(oINVALID_ARG);
  EXPECT_EQ(session.OutLines("kitprobe: request"),
            (Lines{"kitprobe: request key 10: " + invalid, "kitprobe: request key -1: " + invalid}))
      << session.Out();
  EXPECT_EQ(session.OutLines("kitprobe: put"),
            (Lines{"kitprobe: put key 10: " + invalid, "kitprobe: put key -1: " + invalid}))
      << session.Out();
  // The one good request is the one outstanding, and it was answered.
  EXPECT_EQ(session.OutLines("kitprobe: got"), Lines{"kitprobe: got key 3 (outstanding 0)"})
      << session.Out();
  EXPECT_EQ(session.OutLines("region_id: "),
            Lines{"region_id: 12 >= MaxRegions: 10 in SharedMemMgr::RegisterRegion."})
      << session.Out();
}

// Why the reuse: the registry keeps every region it was sent for the whole
// run, and objrun counts each against its creator. Twelve registrations of
// one key under a quota of 6 regions: fresh regions are refused from the
// quota on, the kit's own region takes one, and the last bytes arrive.
TEST(KitRegisterBytes, StaysWithinObjrunsQuotaWhereFreshRegionsDoNot) {
  std::string puts;
  for (int i = 0; i < 12; ++i) puts += "start put 3 100\n";
  const struct {
    const char* name;
    std::string script;
    bool refused;
    Lines data;
  } cases[] = {
      {"put",
       puts + "start request 3 1\n",
       false,
       {"kitdata: key 3: 4088 bytes, first memory, 100 bytes of 'l' then zeros"}},
      {"register", "start register 3 12\n", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ObjrunSession session;
    ASSERT_NO_FATAL_FAILURE(RunProbe(session, c.script, {"--regions", "6"}));
    EXPECT_EQ(LinesStartingWith(session.Err(), "objrun: refused KindShmNew").empty(), !c.refused)
        << session.Err();
    EXPECT_EQ(session.OutLines("kitdata: "), c.data) << session.Out();
  }
}

// A producer that streams one key re-registers the same memory, each time
// once the manager has taken the last: a million registrations cost the
// manager one record and the producer one region out, so no bound is ever
// reached, every registration counts as a replacement, and a request after
// them gets that region with the last bytes. Both spin (a registration is
// then a few microseconds, not two wake-ups), and the run's bound is long
// enough for a slow build; the run ends when it goes idle.
TEST(KitRegisterBytes, AMillionRegistrationsOfOneRegionReachNoBound) {
  constexpr int Registrations = 1000000;
  ObjrunSession session;
  ASSERT_NO_FATAL_FAILURE(RunProbe(session,
                                   "start put 3 100\nstart stream 3 100 " +
                                       std::to_string(Registrations) + "\nstreamed request 3 1\n",
                                   {"--report", "--spin", "50", "--for", "600"}));
  EXPECT_EQ(session.OutLines("kitprobe: "),
            (Lines{"kitprobe: streamed key 3 " + std::to_string(Registrations) + " times",
                   "kitprobe: got key 3 (outstanding 0)", Took(1, 0)}))
      << session.Out();
  EXPECT_EQ(session.OutLines("kitdata: "),
            Lines{"kitdata: key 3: 4088 bytes, first memory, 100 bytes of '" +
                  std::string(1, static_cast<char>('a' + Registrations % 26)) + "' then zeros"})
      << session.Out();
  // Nothing but objrun's report on standard error: no bound line, no warning.
  EXPECT_EQ(LinesStartingWith(session.Err(), "object "), Lines{}) << session.Err();
  EXPECT_EQ(LinesStartingWith(session.Err(), "KitProbe: "), Lines{}) << session.Err();
  // The report's registry: key 3's row counts every registration after the first.
  const Lines rows = LinesStartingWith(session.Err(), "3 ");
  ASSERT_EQ(rows.size(), 1u) << session.Err();
  std::istringstream row(rows[0]);
  std::string key, region, size, registrar, replaced;
  row >> key >> region >> size >> registrar >> replaced;
  EXPECT_EQ(registrar, "kitprobe") << rows[0];
  EXPECT_EQ(replaced, std::to_string(Registrations)) << rows[0];
}

// A requester that asks a queue far longer than the subject's bound gets
// one as long as the manager lets it hold requests: 5,000 held requests,
// each sent once the last was taken, are all answered by one registration.
TEST(KitRun, EveryHeldRequestIsAnsweredIntoALongQueue) {
  constexpr int Held = 5000;
  std::string script = "maxqueue 1048576\nstart request 3 1\n";
  for (int h = 1; h < Held; ++h) script += "took " + std::to_string(h) + " request 3 1\n";
  script += "took " + std::to_string(Held) + " register 3 1\n";
  ObjrunSession session;
  ASSERT_NO_FATAL_FAILURE(RunProbe(session, script));
  EXPECT_EQ(session.OutLines("kitprobe: got "), Range(Held - 1, 0, Got)) << session.Err();
  // What it asked beyond the bound is cut, with one line, and nothing else.
  EXPECT_EQ(LinesStartingWith(session.Err(), "object "),
            Lines{"object 1: the observer 2:9 asked to queue 1048576 notifications; cut to " +
                  std::to_string(OSubject::MaxQueue)})
      << session.Err();
}

}  // namespace
