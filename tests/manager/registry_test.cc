// The registry without a system: the test plays the peers. Peer subjects
// send the manager request and registration notifications naming regions
// of this process (the observers map them at their own base), requester
// observers connect to the manager's SendRegion subject, and every message
// the manager sends is captured: the answers (notifications) and the ready
// messages that hand regions back to the peers' subjects.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "manager/protocol.h"
#include "manager/shared_mem_mgr.h"
#include "region/rc_region.h"
#include "tests/support/message_capture.h"

namespace {

SharedMemMgr* current = nullptr;

// Every manager the tests made: the registry is never freed, so they stay
// reachable to the end.
std::vector<SharedMemMgr*>& Managers() {
  static std::vector<SharedMemMgr*> made;
  return made;
}

// The manager's own entries (no system: its object id is 1).
const EntryAddress SendControl{1, mgr::SelSendRegionControl};
const EntryAddress SendReady{1, mgr::SelSendRegionReady};

// Peer subjects that send to the manager, by object id.
constexpr OID RequestSender = 2;
constexpr OID OtherRequestSender = 7;
constexpr OID Registrar = 3;
// Requesters: observers connected to the manager's SendRegion subject.
constexpr OID A = 4;
constexpr OID B = 5;
constexpr OID C = 6;

EntryAddress NotifyOf(OID requester) { return EntryAddress{requester, 8}; }
EntryAddress SubjectOf(OID peer) { return EntryAddress{peer, 4}; }

bool Names(const wire::NotifyItem& item, const RCRegion* region) {
  return item.memoryID == region->GetMemoryID() && item.offset == region->GetOffset();
}
bool Names(const wire::ReturnedRegion& back, const RCRegion* region) {
  return back.memoryID == region->GetMemoryID() && back.offset == region->GetOffset();
}

// One answer the manager sent: to whom, and the region.
struct Answer {
  OID to;
  wire::NotifyItem item;
};

// What the manager sent since the last look.
struct Sent {
  std::vector<Answer> answers;  // in the order sent, one per item
  // Regions handed back, by the peer subject they went to.
  std::vector<std::pair<OID, wire::ReturnedRegion>> handedBack;

  std::vector<OID> AnswerOrder() const {
    std::vector<OID> order;
    for (const Answer& answer : answers) order.push_back(answer.to);
    return order;
  }
  bool HandedBack(OID peer, const RCRegion* region) const {
    for (const auto& back : handedBack) {
      if (back.first == peer && Names(back.second, region)) return true;
    }
    return false;
  }
};

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::internal::CaptureStdout();
    manager = new SharedMemMgr();
    Managers().push_back(manager);
    current = manager;
    manager->DoInit(SystemEvent(nullptr));
    ConnectPeerSubject(SharedMemMgr::RequestRegionObserver(), mgr::SelRequestRegionConnect,
                       RequestSender);
    ConnectPeerSubject(SharedMemMgr::RequestRegionObserver(), mgr::SelRequestRegionConnect,
                       OtherRequestSender);
    ConnectPeerSubject(SharedMemMgr::RegisterRegionObserver(), mgr::SelRegisterRegionConnect,
                       Registrar);
    manager->DoStart(SystemEvent(nullptr));
    for (OID requester : {A, B, C}) ConnectRequester(requester);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "--- SharedMemMgr::SharedMemMgr()\n    invoked.\n");
    capture.Take();
  }

  void TearDown() override {
    for (RCRegion* region : regions) region->DecRef();
  }

  // The system connects `peer`'s subject to one of the manager's observers.
  void ConnectPeerSubject(OObserver* observer, int32_t connectSelector, OID peer) {
    wire::ConnectPayload connect{SubjectOf(peer)};
    observer->ConnectHandler(Delivered(wire::KindConnect, 0, connectSelector, connect).data(),
                             oSUCCESS);
    wire::ControlAckPayload ack{SubjectOf(peer), EntryAddress{peer, 5}, oSUCCESS};
    observer->ConnectHandler(Delivered(wire::KindControlAck, peer, connectSelector, ack).data(),
                             oSUCCESS);
  }

  // `requester`'s observer connects to SendRegion and says it is ready.
  void ConnectRequester(OID requester) {
    wire::ControlPayload control{EntryAddress{requester, 6}, NotifyOf(requester), 0, 1, 16};
    Words msg = Delivered(wire::KindControl, requester, SendControl.selector, control);
    SharedMemMgr::SendRegionSubject()->ControlHandler(msg.data(), oSUCCESS);
    Ready(requester);
  }

  // `requester` asserts readiness, handing back what it was sent.
  void Ready(OID requester, const std::vector<wire::NotifyItem>& back = {}) {
    wire::ReadyPayload ready{NotifyOf(requester), wire::ReadyAssert, 0, {}};
    for (const wire::NotifyItem& item : back) {
      ready.regions[ready.count++] = wire::ReturnedRegion{item.memoryID, item.offset};
    }
    Words msg = Delivered(wire::KindReady, requester, SendReady.selector, ready,
                          wire::ReadyLayout.Bytes(ready.count));
    SharedMemMgr::SendRegionSubject()->ReadyHandler(msg.data());
  }

  RCRegion* NewRegion(uint32_t bytes) {
    regions.push_back(new RCRegion(bytes));
    return regions.back();
  }

  // One notification from `sender` of the given regions, through the
  // observer's NotifyHandler, as the notify entry hands it on.
  NotifyEvent Notification(OObserver* observer, int32_t index, int32_t selector, OID sender,
                           const std::vector<RCRegion*>& items) {
    wire::NotifyPayload notify{SubjectOf(sender), 0, {}};
    for (RCRegion* region : items) {
      notify.items[notify.count++] =
          wire::NotifyItem{region->GetMemoryID(), region->GetOffset(), region->GetSize()};
    }
    Words msg = Delivered(wire::KindNotify, sender, selector, notify,
                          wire::NotifyLayout.Bytes(notify.count));
    NotifyEvent event(index);
    observer->NotifyHandler(msg.data(), &event);
    EXPECT_EQ(event.dataCount, static_cast<int32_t>(items.size()));
    return event;
  }

  // A request notification: one item per {key, requester}. Returns the items.
  std::vector<RCRegion*> Request(OID sender, const std::vector<std::pair<int32_t, OID>>& asks) {
    std::vector<RCRegion*> items;
    for (const auto& ask : asks) {
      RequestInfo info{ask.first, NotifyOf(ask.second)};
      items.push_back(NewRegion(sizeof(info)));
      std::memcpy(items.back()->GetBase(), &info, sizeof(info));
    }
    NotifyEvent event = Notification(SharedMemMgr::RequestRegionObserver(), 0,
                                     mgr::SelRequestRegionNotify, sender, items);
    manager->RequestRegion(event);
    return items;
  }

  // A registration notification: one region of `bytes` per key, the key in
  // its first word. Returns the regions.
  std::vector<RCRegion*> Register(const std::vector<int32_t>& keys, uint32_t bytes = 64) {
    std::vector<RCRegion*> items;
    for (int32_t key : keys) {
      items.push_back(NewRegion(bytes));
      std::memcpy(items.back()->GetBase(), &key, sizeof(key));
    }
    RegisterThese(items);
    return items;
  }

  void RegisterThese(const std::vector<RCRegion*>& items) {
    NotifyEvent event = Notification(SharedMemMgr::RegisterRegionObserver(), 1,
                                     mgr::SelRegisterRegionNotify, Registrar, items);
    manager->RegisterRegion(event);
  }

  Sent Take() {
    Sent sent;
    for (const Words& msg : capture.Take()) {
      EntryAddress to = DestinationOf(msg);
      if (KindOf(msg) == wire::KindNotify) {
        EXPECT_EQ(to, NotifyOf(to.oid));
        auto notify = PayloadOf<wire::NotifyPayload>(msg);
        EXPECT_EQ(notify.subject, SendControl);
        for (uint32_t i = 0; i < notify.count; ++i) {
          sent.answers.push_back(Answer{to.oid, notify.items[i]});
        }
      } else if (KindOf(msg) == wire::KindReady) {
        auto ready = PayloadOf<wire::ReadyPayload>(msg);
        EXPECT_EQ(ready.command, wire::ReadyAssert);
        for (uint32_t i = 0; i < ready.count; ++i) {
          sent.handedBack.push_back({to.oid, ready.regions[i]});
        }
      } else {
        ADD_FAILURE() << "unexpected " << wire::KindName(KindOf(msg));
      }
    }
    return sent;
  }

  static std::string SenderLine(OID sender) {
    return "sender was 0x" + std::to_string(sender) + " (bad)\n";
  }

  MessageCapture capture;
  SharedMemMgr* manager = nullptr;
  std::vector<RCRegion*> regions;  // the test's own reference on each
};

}  // namespace

SharedMemMgr& TheSharedMemMgr() { return *current; }

namespace {

TEST_F(RegistryTest, HeldRequestsAreAnsweredByTheRegistrationOldestFirst) {
  Request(RequestSender, {{5, A}, {5, B}});
  Request(RequestSender, {{5, A}, {5, C}});
  EXPECT_TRUE(Take().answers.empty());

  RCRegion* region = Register({5})[0];
  Sent sent = Take();
  // A's second answer waits for A to be ready again; the others go at once.
  ASSERT_EQ(sent.AnswerOrder(), (std::vector<OID>{A, B, C}));
  for (const Answer& answer : sent.answers) EXPECT_TRUE(Names(answer.item, region));
  Ready(A, {sent.answers[0].item});
  sent = Take();
  ASSERT_EQ(sent.AnswerOrder(), (std::vector<OID>{A}));
  EXPECT_TRUE(Names(sent.answers[0].item, region));

  // Nothing stays held: a later registration under the key sends nothing.
  for (OID requester : {B, C}) Ready(requester);
  Take();
  Register({5});
  EXPECT_TRUE(Take().answers.empty());
}

// The table the manager publishes for the live view follows each request
// and registration: the oldest 8 held requests by sender and item memory,
// the count of all held, the registrar, the replacements and the answers.
TEST_F(RegistryTest, ThePublishedRegistryFollowsRequestsAndRegistrations) {
  const PublishedTable* table = manager->Published();
  ASSERT_NE(table, nullptr);
  auto cell = [&](uint32_t column, uint32_t index = 0) { return table->Get(4, column, index); };
  EXPECT_EQ(table->Get(9, ColKey), 9u);

  std::vector<RCRegion*> held = Request(OtherRequestSender, {{4, A}});
  std::vector<RCRegion*> more =
      Request(RequestSender, std::vector<std::pair<int32_t, OID>>(9, {4, B}));
  held.insert(held.end(), more.begin(), more.end());
  EXPECT_EQ(cell(ColHeld), 10u);
  EXPECT_EQ(cell(ColRegion), 0u);
  EXPECT_EQ(cell(ColRegistrar), 0u);
  for (uint32_t i = 0; i < PublishedHeld; ++i) {
    EXPECT_EQ(cell(ColRequesters, i), i == 0 ? OtherRequestSender : RequestSender) << i;
    EXPECT_EQ(cell(ColRequests, i), held[i]->GetMemoryID()) << i;
  }
  EXPECT_EQ(cell(ColAnswers), 0u);

  RCRegion* first = Register({4}, 100)[0];
  EXPECT_EQ(cell(ColHeld), 0u);
  EXPECT_EQ(cell(ColRequesters, 0), 0u);
  EXPECT_EQ(cell(ColRequests, 7), 0u);
  EXPECT_EQ(cell(ColRegion), first->GetMemoryID());
  EXPECT_EQ(cell(ColSize), first->GetSize());
  EXPECT_EQ(cell(ColRegistrar), Registrar);
  EXPECT_EQ(cell(ColReplaced), 0u);
  EXPECT_EQ(cell(ColAnswers), 10u);

  RCRegion* second = Register({4}, 3000)[0];
  EXPECT_EQ(cell(ColRegion), second->GetMemoryID());
  EXPECT_EQ(cell(ColSize), second->GetSize());
  EXPECT_EQ(cell(ColReplaced), 1u);
  Request(RequestSender, {{4, C}});
  EXPECT_EQ(cell(ColAnswers), 11u);
  EXPECT_EQ(cell(ColHeld), 0u);
  // The other keys are untouched.
  EXPECT_EQ(table->Get(3, ColAnswers), 0u);
  EXPECT_EQ(table->Get(5, ColRegion), 0u);
}

TEST_F(RegistryTest, ARequestForARegisteredKeyIsAnsweredAtOnceAndNotHeld) {
  RCRegion* region = Register({3})[0];
  Request(RequestSender, {{3, B}, {3, A}});
  Sent sent = Take();
  ASSERT_EQ(sent.AnswerOrder(), (std::vector<OID>{B, A}));
  EXPECT_TRUE(Names(sent.answers[0].item, region));
  for (OID requester : {A, B}) Ready(requester);
  Take();
  Register({3});
  EXPECT_TRUE(Take().answers.empty());
}

// The manager keeps nothing of a request: its items go back to the sender
// at the handler's own AssertReady, held or answered.
TEST_F(RegistryTest, RequestItemsGoBackAtTheAssert) {
  Register({2});
  Take();
  std::vector<RCRegion*> items = Request(RequestSender, {{2, A}, {6, B}});
  Sent sent = Take();
  EXPECT_EQ(sent.answers.size(), 1u);
  for (RCRegion* item : items) EXPECT_TRUE(sent.HandedBack(RequestSender, item));
}

// A bad key ends the event: nothing after it is looked at, the registry is
// unchanged, and every item goes back at the assert.
TEST_F(RegistryTest, ABadKeyInARequestEndsTheEvent) {
  struct Case {
    int32_t key;
    std::string lines;
  } cases[] = {
      {10, "region_id: 10 >= MaxRegions: 10 in SharedMemMgr::RequestRegion.\n"},
      {-1, "region_id: -1 < 0 in SharedMemMgr::RequestRegion.\n" + SenderLine(RequestSender)},
      {INT32_MIN,
       "region_id: -2147483648 < 0 in SharedMemMgr::RequestRegion.\n" + SenderLine(RequestSender)},
  };
  Register({9});
  Take();
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    std::vector<RCRegion*> items = Request(RequestSender, {{9, A}, {c.key, B}, {9, C}, {4, C}});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.lines) << c.key;
    Sent sent = Take();
    ASSERT_EQ(sent.AnswerOrder(), (std::vector<OID>{A})) << c.key;
    for (RCRegion* item : items) EXPECT_TRUE(sent.HandedBack(RequestSender, item)) << c.key;
    Ready(A, {sent.answers[0].item});
    Take();
  }
  // Key 4 was never held.
  Register({4});
  EXPECT_TRUE(Take().answers.empty());
}

TEST_F(RegistryTest, ABadKeyInARegistrationEndsTheEventAndItsRegionGoesBack) {
  struct Case {
    int32_t good;
    int32_t bad;
    std::string lines;
  } cases[] = {
      {1, 12, "region_id: 12 >= MaxRegions: 10 in SharedMemMgr::RegisterRegion.\n"},
      {2, -1, "region_id: -1 < 0 in SharedMemMgr::RegisterRegion.\n" + SenderLine(Registrar)},
  };
  for (const Case& c : cases) {
    Request(RequestSender, {{c.good, A}, {4, B}});
    Take();
    testing::internal::CaptureStdout();
    std::vector<RCRegion*> items = Register({c.good, c.bad, 4});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.lines) << c.bad;
    Sent sent = Take();
    ASSERT_EQ(sent.AnswerOrder(), (std::vector<OID>{A})) << c.bad;
    EXPECT_TRUE(Names(sent.answers[0].item, items[0]));
    // The registered region stays with the row; the refused one and the
    // one after it go back at this very assert.
    EXPECT_FALSE(sent.HandedBack(Registrar, items[0]));
    EXPECT_TRUE(sent.HandedBack(Registrar, items[1])) << c.bad;
    EXPECT_TRUE(sent.HandedBack(Registrar, items[2])) << c.bad;
    Ready(A, {sent.answers[0].item});
    Take();
  }
  // B's request for 4 is still held (once per case), and answered now.
  RCRegion* four = Register({4})[0];
  Sent sent = Take();
  ASSERT_EQ(sent.AnswerOrder(), (std::vector<OID>{B}));
  EXPECT_TRUE(Names(sent.answers[0].item, four));
}

TEST_F(RegistryTest, AReplacedRegionKeepsTheRowsReference) {
  RCRegion* first = Register({2})[0];
  Request(RequestSender, {{2, A}});
  Sent sent = Take();
  ASSERT_EQ(sent.answers.size(), 1u);
  EXPECT_TRUE(Names(sent.answers[0].item, first));
  // A hands it back: only the row keeps it now.
  Ready(A, {sent.answers[0].item});

  RCRegion* second = Register({2})[0];
  Request(RequestSender, {{2, B}});
  sent = Take();
  ASSERT_EQ(sent.answers.size(), 1u);
  EXPECT_TRUE(Names(sent.answers[0].item, second));
  EXPECT_FALSE(sent.HandedBack(Registrar, first));
  // However often the observer asserts, neither goes back to the registrar.
  Register({7});
  Register({8});
  sent = Take();
  for (RCRegion* region : {first, second}) {
    EXPECT_FALSE(sent.HandedBack(Registrar, region));
  }
}

TEST_F(RegistryTest, AHeldRequestOfADisconnectedRequesterIsDropped) {
  Request(RequestSender, {{6, A}, {6, B}});
  wire::DisconnectPayload gone{EntryAddress{A, 6}};
  SharedMemMgr::SendRegionSubject()->ControlHandler(
      Delivered(wire::KindDisconnect, 0, SendControl.selector, gone).data(), oSUCCESS);
  Take();
  Register({6});
  EXPECT_EQ(Take().AnswerOrder(), (std::vector<OID>{B}));
  Ready(B);
  Register({6});
  EXPECT_TRUE(Take().answers.empty());
}

// Each sending object may have a bounded number of requests held; beyond it
// a request is refused with a line and ends the event. Answers give the
// room back.
TEST_F(RegistryTest, HeldRequestsAreBoundedPerSendingObject) {
  manager->SetLimitsForTesting(3, MaxKeptRegions);
  Request(RequestSender, {{4, A}, {5, A}});
  testing::internal::CaptureStdout();
  std::vector<RCRegion*> items = Request(RequestSender, {{4, B}, {4, C}, {4, A}});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "held requests: 3 >= MaxHeldRequests: 3 in SharedMemMgr::RequestRegion.\n" +
                SenderLine(RequestSender));
  EXPECT_TRUE(Take().HandedBack(RequestSender, items[1]));
  // Another object's room is its own.
  Request(OtherRequestSender, {{4, C}, {4, C}, {4, C}});
  // A request for a registered key is never held, so never refused.
  Register({2});
  Take();
  testing::internal::CaptureStdout();
  Request(RequestSender, {{2, A}});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(Take().AnswerOrder(), (std::vector<OID>{A}));
  Ready(A);

  Register({4});
  Sent sent = Take();
  EXPECT_EQ(sent.AnswerOrder(), (std::vector<OID>{A, B, C}));
  for (OID requester : {A, B, C}) Ready(requester);
  Take();
  // Two of the sender's three are answered; two more fit, the third not.
  testing::internal::CaptureStdout();
  Request(RequestSender, {{7, A}, {7, B}, {7, C}});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "held requests: 3 >= MaxHeldRequests: 3 in SharedMemMgr::RequestRegion.\n" +
                SenderLine(RequestSender));
  Register({7});
  EXPECT_EQ(Take().AnswerOrder(), (std::vector<OID>{A, B}));
}

// The rows keep every distinct region they were given; a registration that
// would keep one more than the bound is refused, with the line the first
// time only, and its region goes back.
TEST_F(RegistryTest, KeptMemoryRegionsAreBounded) {
  manager->SetLimitsForTesting(MaxHeldRequests, 2);
  // Larger than a unit of the allocator: each lies in a memory region of
  // its own.
  constexpr uint32_t Large = 5000;
  std::vector<RCRegion*> two = Register({1, 2}, Large);
  ASSERT_NE(two[0]->GetMemoryID(), two[1]->GetMemoryID());
  Take();
  Request(RequestSender, {{3, A}});
  testing::internal::CaptureStdout();
  RCRegion* third = Register({3}, Large)[0];
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "kept memory regions: 2 >= MaxKeptRegions: 2 in SharedMemMgr::RegisterRegion.\n" +
                SenderLine(Registrar));
  Sent sent = Take();
  EXPECT_TRUE(sent.answers.empty());
  EXPECT_TRUE(sent.HandedBack(Registrar, third));
  testing::internal::CaptureStdout();
  RCRegion* fourth = Register({4}, Large)[0];
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the bound is said once";
  EXPECT_TRUE(Take().HandedBack(Registrar, fourth));
  // A region kept already costs nothing more.
  RegisterThese({two[0]});
  EXPECT_TRUE(Take().answers.empty());
  std::memcpy(two[1]->GetBase(), "\3\0\0\0", 4);
  RegisterThese({two[1]});
  sent = Take();
  ASSERT_EQ(sent.AnswerOrder(), (std::vector<OID>{A}));
  EXPECT_TRUE(Names(sent.answers[0].item, two[1]));
}

// A registrar that registers the region a row holds, again and again,
// costs one record and one reference: the row's stands for every
// registration, and each one after the first goes back to the registrar at
// the ready that ends it. Every registration counts as a replacement, and
// requests get the region.
TEST_F(RegistryTest, RegisteringTheHeldRegionAgainKeepsNothingMore) {
  RCRegion* region = NewRegion(64);
  const int32_t key = 6;
  std::memcpy(region->GetBase(), &key, sizeof(key));
  RCRegion* record = nullptr;
  for (int i = 0; i < 1000; ++i) {
    NotifyEvent event = Notification(SharedMemMgr::RegisterRegionObserver(), 1,
                                     mgr::SelRegisterRegionNotify, Registrar, {region});
    if (record == nullptr) record = event.RegionAt(0);
    ASSERT_EQ(event.RegionAt(0), record) << "one record for the memory";
    manager->RegisterRegion(event);
    EXPECT_EQ(record->GetRefCount(), 2) << "the observer's and the row's, at registration " << i;
    Sent sent = Take();
    EXPECT_EQ(sent.HandedBack(Registrar, region), i > 0) << "registration " << i;
  }
  ASSERT_NE(manager->Published(), nullptr);
  EXPECT_EQ(manager->Published()->Get(static_cast<uint32_t>(key), ColReplaced), 999u);
  Request(RequestSender, {{key, A}});
  Sent sent = Take();
  ASSERT_EQ(sent.AnswerOrder(), (std::vector<OID>{A}));
  EXPECT_TRUE(Names(sent.answers[0].item, region));
}

}  // namespace
