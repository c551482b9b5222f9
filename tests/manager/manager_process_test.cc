// The region manager across real processes: shmmgr and scripted probe
// peers booted by objrun, their standard output checked line by line.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "manager/protocol.h"
#include "tests/manager/probe_services.h"
#include "tests/support/objrun_session.h"

namespace {

using Lines = std::vector<std::string>;

const Lines Banner = {"--- SharedMemMgr::SharedMemMgr()", "    invoked."};
const Lines StopAndDestroy = {"--- SharedMemMgr::DoStop()", "    invoked.",
                              "--- SharedMemMgr::DoDestroy()", "    invoked."};

Lines Concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Boots the manager and the named probes, each connected to all three of the
// manager's services, with the scripts given.
class ManagerRun : public ::testing::Test {
 protected:
  struct Probe {
    std::string name;
    std::string script;
  };

  int Boot(const std::vector<Probe>& probes) {
    session_->Link("shmmgr", SHMMGR_PATH);
    std::string boot = "object shmmgr\n";
    std::string connects;
    for (const auto& probe : probes) {
      session_->Link(probe.name, PROBE_PATH);
      session_->WriteFile(probe.name + ".script", Services(probe.name) + probe.script);
      boot += "object " + probe.name + "\n";
      connects += ConnectLines(probe.name);
    }
    session_->WriteFile("run.boot", boot + connects);
    return session_->RunUntilIdle(OBJRUN_PATH, "run.boot");
  }

  // What the manager wrote: every line without a probe's prefix.
  Lines ManagerLines() const {
    Lines lines;
    for (const auto& line : session_->OutLines()) {
      if (line.rfind("probe ", 0) != 0) lines.push_back(line);
    }
    return lines;
  }

  Lines Of(const std::string& prefix) const { return session_->OutLines(prefix); }

  std::unique_ptr<ObjrunSession> session_ = std::make_unique<ObjrunSession>();
};

TEST_F(ManagerRun, AloneWritesItsBannersAndBothAssertReadyFailures) {
  session_->Link("shmmgr", SHMMGR_PATH);
  session_->WriteFile("run.boot", "object shmmgr\n");
  ASSERT_EQ(session_->RunUntilIdle(OBJRUN_PATH, "run.boot"), 0) << session_->Err();
  EXPECT_EQ(
      session_->OutLines(),
      Concat({Banner,
              {"\tAssertReady() failed for observer[0]", "\tAssertReady() failed for observer[1]"},
              StopAndDestroy}));
}

TEST_F(ManagerRun, OnlyTheUnconnectedObserverFailsAtStart) {
  session_->Link("shmmgr", SHMMGR_PATH);
  session_->Link("A", PROBE_PATH);
  session_->WriteFile("A.script", Services("A"));
  session_->WriteFile("run.boot", "object shmmgr\nobject A\n" +
                                      ConnectLine(Subject("A"), mgr::RegisterRegionService));
  ASSERT_EQ(session_->RunUntilIdle(OBJRUN_PATH, "run.boot"), 0) << session_->Err();
  EXPECT_EQ(session_->OutLines(),
            Concat({Banner, {"\tAssertReady() failed for observer[0]"}, StopAndDestroy}));
}

TEST_F(ManagerRun, ItsOwnObserverReachesTheControlEntryByADirectCall) {
  // The manager's subject connected to its own request observer: the
  // handshake calls the control entry directly, and that call must not end
  // the running entry (the runtime reports an entry that ends twice).
  session_->Link("shmmgr", SHMMGR_PATH);
  session_->WriteFile("run.boot", "object shmmgr\n" + ConnectLine(mgr::SendRegionService,
                                                                  mgr::RequestRegionService));
  ASSERT_EQ(session_->RunUntilIdle(OBJRUN_PATH, "run.boot"), 0) << session_->Err();
  EXPECT_EQ(session_->OutLines(),
            Concat({Banner, {"\tAssertReady() failed for observer[1]"}, StopAndDestroy}));
}

TEST_F(ManagerRun, HeldRequestGetsTheVeryMemoryThatWasRegistered) {
  ASSERT_EQ(Boot({{"A",
                   "start request 3 X\n"
                   "on 3 write 777\n"
                   "on 3 register 8 written\n"},
                  {"B",
                   "start request 8 X\n"
                   "start register 3 three\n"
                   "on 8 readback 3\n"}}),
            0)
      << session_->Err();
  Lines a = Of("probe A: ");
  ASSERT_EQ(a.size(), 1u) << session_->Out();
  EXPECT_EQ(a[0].substr(0, 27), "probe A: X got key 3: memor");
  EXPECT_NE(a[0].find("text \"three\""), std::string::npos) << a[0];
  // B reads, in its own mapping, what A wrote into the region it received.
  EXPECT_EQ(Of("probe B: reads"), Lines{"probe B: reads back 777 from key 3"});
  EXPECT_EQ(ManagerLines(), Concat({Banner, StopAndDestroy}));
}

TEST_F(ManagerRun, HeldRequestsAreAnsweredOldestFirst) {
  // X and Y are two requesters in one process, so their answers arrive in
  // the order the manager sent them.
  struct {
    const char* requests;
    Lines order;
  } cases[] = {
      {"start request 5 X\nstart request 5 Y\nstart request 5 X\n", {"X", "Y", "X"}},
      // X's second answer waits until X is ready again, so Y's overtakes it;
      // newest first would have answered Y before both of X's.
      {"start request 5 X\nstart request 5 X\nstart request 5 Y\n", {"X", "Y", "X"}},
  };
  for (const auto& c : cases) {
    session_ = std::make_unique<ObjrunSession>();
    // B registers key 5 only once the manager has handled A's requests: A's
    // request for key 6 comes after them on the same subject, A answers it
    // by registering key 7, and B's registration waits for key 7.
    std::string a = std::string(c.requests) + "start request 6 Y\non 6 register 7 go\n";
    ASSERT_EQ(
        Boot({{"A", a}, {"B", "start register 6 six\nstart request 7 X\non 7 register 5 five\n"}}),
        0)
        << session_->Err();
    Lines answers = Of("probe A: ");
    Lines a5;
    for (const std::string& line : answers) {
      if (line.find(" got key 5: ") != std::string::npos) a5.push_back(line);
    }
    ASSERT_EQ(a5.size(), c.order.size()) << c.requests << session_->Out();
    for (size_t i = 0; i < a5.size(); ++i) {
      EXPECT_EQ(a5[i].substr(0, 22), "probe A: " + c.order[i] + " got key 5: ") << c.requests << i;
      // Every answer carries the one registered region.
      EXPECT_EQ(a5[i].substr(11), a5[0].substr(11)) << c.requests << i;
    }
  }
}

TEST_F(ManagerRun, RegisteredKeyIsAnsweredAtOnceAndNotHeld) {
  // A asks after B registered; C's later registration under the same key
  // must not answer A again, since nothing was held. Each peer has its own
  // channel to the manager, so the steps are chained by keys: A asks for 2
  // only once it has B's key 8, which B registers after key 2, and C
  // registers anew only once it has A's key 9, which A registers once
  // answered.
  ASSERT_EQ(Boot({{"B", "start register 2 first\nstart register 8 go\n"},
                  {"A", "start request 8 X\non 8 request 2 X\non 2 register 9 go\n"},
                  {"C", "start request 9 X\non 9 register 2 second\n"}}),
            0)
      << session_->Err();
  Lines a = Of("probe A: X got key 2: ");
  ASSERT_EQ(a.size(), 1u) << session_->Out();
  EXPECT_NE(a[0].find("text \"first\""), std::string::npos) << a[0];
  ASSERT_EQ(Of("probe C: X got key 9: ").size(), 1u) << session_->Out();
}

TEST_F(ManagerRun, ALaterRegistrationReplacesTheRegionForLaterRequests) {
  // A's held request gets R1. Only then does B register R2 (told by A's key
  // 8), and only after that does C ask (told by B's key 9).
  ASSERT_EQ(Boot({{"A", "start request 2 X\non 2 register 8 go\n"},
                  {"B",
                   "start request 8 X\nstart register 2 R1\n"
                   "on 8 register 2 R2\non 8 register 9 replaced\n"},
                  {"C", "start request 9 X\non 9 request 2 X\n"}}),
            0)
      << session_->Err();
  Lines a = Of("probe A: ");
  Lines c = Of("probe C: X got key 2");
  ASSERT_EQ(a.size(), 1u) << session_->Out();
  ASSERT_EQ(c.size(), 1u) << session_->Out();
  EXPECT_NE(a[0].find("text \"R1\""), std::string::npos) << a[0];
  EXPECT_NE(c[0].find("text \"R2\""), std::string::npos) << c[0];
}

TEST_F(ManagerRun, KeyNineIsTheLastOneAccepted) {
  ASSERT_EQ(Boot({{"A",
                   "start request 9 X\nstart register 9 nine\n"
                   "start request 10 X\nstart register 10 ten\n"}}),
            0)
      << session_->Err();
  Lines a = Of("probe A: ");
  ASSERT_EQ(a.size(), 1u) << session_->Out();
  EXPECT_NE(a[0].find("got key 9"), std::string::npos) << a[0];
  EXPECT_EQ(ManagerLines(),
            Concat({Banner,
                    {"region_id: 10 >= MaxRegions: 10 in SharedMemMgr::RequestRegion.",
                     "region_id: 10 >= MaxRegions: 10 in SharedMemMgr::RegisterRegion."},
                    StopAndDestroy}));
}

TEST_F(ManagerRun, NegativeKeysAreRefusedWithTheSender) {
  // The probe is object 2 of the run.
  ASSERT_EQ(Boot({{"A",
                   "start register -1 minus\nstart request -1 X\n"
                   "start request 4 X\nstart register 4 four\n"}}),
            0)
      << session_->Err();
  EXPECT_EQ(ManagerLines(),
            Concat({Banner,
                    {"region_id: -1 < 0 in SharedMemMgr::RegisterRegion.", "sender was 0x2 (bad)",
                     "region_id: -1 < 0 in SharedMemMgr::RequestRegion.", "sender was 0x2 (bad)"},
                    StopAndDestroy}));
  // The service goes on after the refusals.
  Lines a = Of("probe A: ");
  ASSERT_EQ(a.size(), 1u) << session_->Out();
  EXPECT_NE(a[0].find("got key 4"), std::string::npos) << a[0];
}

TEST_F(ManagerRun, ABadKeyEndsTheEventButNotTheService) {
  // One registration event with keys 1, 12 and 4: 1 is registered, 12 is
  // refused, 4 is dropped. C's later registration of 4 answers A's request.
  ASSERT_EQ(Boot({{"A", "start request 1 X\nstart request 4 X\n"},
                  {"B", "start registers 1 12 4\n"},
                  {"C", "start register 4 four\n"}}),
            0)
      << session_->Err();
  // B and C reach the manager on channels of their own, so the two answers
  // may come in either order.
  ASSERT_EQ(Of("probe A: ").size(), 2u) << session_->Out();
  Lines one = Of("probe A: X got key 1: ");
  Lines four = Of("probe A: X got key 4: ");
  ASSERT_EQ(one.size(), 1u) << session_->Out();
  ASSERT_EQ(four.size(), 1u) << session_->Out();
  EXPECT_NE(one[0].find("text \"key 1\""), std::string::npos) << one[0];
  EXPECT_NE(four[0].find("text \"four\""), std::string::npos) << four[0];
  EXPECT_EQ(ManagerLines(),
            Concat({Banner,
                    {"region_id: 12 >= MaxRegions: 10 in SharedMemMgr::RegisterRegion."},
                    StopAndDestroy}));
}

TEST_F(ManagerRun, ItemsTooShortAreRefusedWithoutReadingPastThem) {
  struct {
    const char* first;
    const char* line;
  } cases[] = {
      {"start short 8\n", "item 0: size 8 < 12 in SharedMemMgr::RequestRegion."},
      {"start shortregister 2\n", "item 0: size 2 < 4 in SharedMemMgr::RegisterRegion."},
  };
  for (const auto& c : cases) {
    session_ = std::make_unique<ObjrunSession>();
    ASSERT_EQ(Boot({{"A", std::string(c.first) + "start request 6 X\nstart register 6 six\n"}}), 0)
        << session_->Err();
    EXPECT_EQ(ManagerLines(), Concat({Banner, {c.line, "sender was 0x2 (bad)"}, StopAndDestroy}))
        << c.first;
    // The service goes on.
    EXPECT_EQ(Of("probe A: ").size(), 1u) << session_->Out();
  }
}

TEST_F(ManagerRun, MessagesWithNoItemsChangeNothing) {
  // A notification with no items, then a message of a kind that the
  // observer does not accept: both reach the handler with no items, and the
  // service answers the next request.
  ASSERT_EQ(Boot({{"A", "start raw notify " + std::to_string(mgr::SelRequestRegionNotify) +
                            "\nstart raw ready " + std::to_string(mgr::SelRegisterRegionNotify) +
                            "\nstart request 7 X\nstart register 7 seven\n"}}),
            0)
      << session_->Err();
  // The system passed both on; the observer says what it refused.
  EXPECT_EQ(session_->Err().find("dropped"), std::string::npos) << session_->Err();
  EXPECT_EQ(ManagerLines(), Concat({Banner,
                                    {"Error ! OObserver::NotifyHandler()", "\tnot a notification"},
                                    StopAndDestroy}));
  EXPECT_EQ(Of("probe A: ").size(), 1u) << session_->Out();
}

TEST_F(ManagerRun, RequesterThatLeftIsDroppedAtRegistration) {
  Boot({{"A", "start request 6 X\nstart exit\n"},
        {"B", "start register 6 six\n"},
        {"C", "start request 6 X\n"}});
  EXPECT_TRUE(Of("probe A: ").empty()) << session_->Out();
  Lines c = Of("probe C: ");
  ASSERT_EQ(c.size(), 1u) << session_->Out() << session_->Err();
  EXPECT_NE(c[0].find("text \"six\""), std::string::npos) << c[0];
  EXPECT_EQ(ManagerLines(), Concat({Banner, StopAndDestroy}));
}

}  // namespace
