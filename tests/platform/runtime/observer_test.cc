// OObserver without a system: the test plays the system and the subject's
// side. Regions come from this process (attaching works for its own), so a
// received region is the very memory the test wrote.
#include "platform/runtime/observer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/os/os.h"
#include "platform/runtime/events.h"
#include "platform/runtime/object.h"
#include "platform/runtime/subject.h"
#include "platform/transport/system_channel.h"
#include "region/rc_region.h"
#include "tests/support/message_capture.h"

namespace {

constexpr OID SubjectOID = 2;
const EntryAddress SubjectControl{SubjectOID, 4};
const EntryAddress SubjectReady{SubjectOID, 5};
const EntryAddress ObserverConnect{1, 6};
const EntryAddress ObserverNotify{1, 8};

class ObserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    observer.skipCount = 1;
    observer.minQueue = 2;
    observer.maxQueue = 5;
    ASSERT_EQ(observer.SetNotify(ObserverNotify), oSUCCESS);
  }

  void TearDown() override {
    for (RCRegion* region : regions) region->DecRef();
  }

  void ConnectMessage(const EntryAddress& subject) {
    wire::ConnectPayload connect{subject};
    Words msg = Delivered(wire::KindConnect, 0, ObserverConnect.selector, connect);
    observer.ConnectHandler(msg.data(), oSUCCESS);
  }

  void Acknowledge(OStatus status, const EntryAddress& subject = SubjectControl,
                   const EntryAddress& ready = SubjectReady) {
    wire::ControlAckPayload ack{subject, ready, status};
    Words msg = Delivered(wire::KindControlAck, subject.oid, ObserverConnect.selector, ack);
    observer.ConnectHandler(msg.data(), oSUCCESS);
  }

  void Connect(const EntryAddress& subject = SubjectControl,
               const EntryAddress& ready = SubjectReady) {
    ConnectMessage(subject);
    Acknowledge(oSUCCESS, subject, ready);
    capture.Take();
  }

  // A notification from the subject naming `items`.
  Words Notification(const std::vector<wire::NotifyItem>& items, OID sender = SubjectOID,
                     const EntryAddress& subject = SubjectControl) {
    wire::NotifyPayload notify{subject, 0, {}};
    for (const wire::NotifyItem& item : items) notify.items[notify.count++] = item;
    return Delivered(wire::KindNotify, sender, ObserverNotify.selector, notify,
                     12 + 12 * notify.count);
  }

  static wire::NotifyItem ItemOf(const RCRegion* region) {
    return wire::NotifyItem{region->GetMemoryID(), region->GetOffset(), region->GetSize()};
  }

  // The regions handed back by the ready messages sent since the last call.
  std::vector<wire::ReturnedRegion> HandedBack(int32_t command = wire::ReadyAssert) {
    std::vector<wire::ReturnedRegion> back;
    for (const Words& msg : capture.Take()) {
      EXPECT_EQ(KindOf(msg), wire::KindReady);
      EXPECT_EQ(DestinationOf(msg), SubjectReady);
      auto ready = PayloadOf<wire::ReadyPayload>(msg);
      EXPECT_EQ(ready.observerNotify, ObserverNotify);
      EXPECT_EQ(ready.command, command);
      EXPECT_EQ(msg[0], 32 + 8 * ready.count);
      back.insert(back.end(), ready.regions, ready.regions + ready.count);
    }
    return back;
  }

  RCRegion* NewRegion(uint32_t bytes = 64) {
    regions.push_back(new RCRegion(bytes));
    return regions.back();
  }

  MessageCapture capture;
  OObserver observer;
  std::vector<RCRegion*> regions;
};

TEST_F(ObserverTest, HandshakeSendsTheDeliveryParametersAndReportsTheEnd) {
  ConnectMessage(SubjectControl);
  std::vector<Words> sent = capture.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(KindOf(sent[0]), wire::KindControl);
  EXPECT_EQ(DestinationOf(sent[0]), SubjectControl);
  auto control = PayloadOf<wire::ControlPayload>(sent[0]);
  EXPECT_EQ(control.observerConnect, ObserverConnect);
  EXPECT_EQ(control.observerNotify, ObserverNotify);
  EXPECT_EQ(control.skipCount, 1u);
  EXPECT_EQ(control.minQueue, 2u);
  EXPECT_EQ(control.maxQueue, 5u);
  EXPECT_EQ(observer.NumberOfSubjects(), 0);  // not before the answer
  EXPECT_EQ(observer.AssertReady(), oNOT_CONNECTED_ANY);
  EXPECT_EQ(observer.SetNotify(ObserverNotify), oALREADY_CONNECTED);

  Acknowledge(oSUCCESS);
  sent = capture.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(KindOf(sent[0]), wire::KindConnected);
  EXPECT_EQ(DestinationOf(sent[0]).oid, 0u);
  auto connected = PayloadOf<wire::ConnectedPayload>(sent[0]);
  EXPECT_EQ(connected.subject, SubjectControl);
  EXPECT_EQ(connected.observer, ObserverConnect);
  EXPECT_EQ(connected.status, oSUCCESS);
  EXPECT_EQ(observer.NumberOfSubjects(), 1);
}

TEST_F(ObserverTest, ARefusedHandshakeLeavesNoSubject) {
  ConnectMessage(SubjectControl);
  capture.Take();
  Acknowledge(oNOT_FOUND);
  std::vector<Words> sent = capture.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(PayloadOf<wire::ConnectedPayload>(sent[0]).status, oNOT_FOUND);
  EXPECT_EQ(observer.NumberOfSubjects(), 0);
  EXPECT_EQ(observer.WithdrawReady(), oNOT_CONNECTED_ANY);
}

TEST_F(ObserverTest, ReadyGoesToEverySubjectAndALateSubjectGetsItAtOnce) {
  Connect();
  EXPECT_EQ(observer.AssertReady(), oSUCCESS);
  EXPECT_TRUE(HandedBack().empty());
  EXPECT_EQ(observer.WithdrawReady(), oSUCCESS);
  EXPECT_TRUE(HandedBack(wire::ReadyWithdraw).empty());
  EXPECT_EQ(observer.AssertReady(), oSUCCESS);
  capture.Take();

  // A second subject that connects now is told at once.
  const EntryAddress late{3, 4};
  ConnectMessage(late);
  capture.Take();
  wire::ControlAckPayload ack{late, EntryAddress{3, 5}, oSUCCESS};
  Words msg = Delivered(wire::KindControlAck, 3, ObserverConnect.selector, ack);
  observer.ConnectHandler(msg.data(), oSUCCESS);
  std::vector<Words> sent = capture.Take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(KindOf(sent[0]), wire::KindConnected);
  EXPECT_EQ(KindOf(sent[1]), wire::KindReady);
  EXPECT_EQ(DestinationOf(sent[1]), (EntryAddress{3, 5}));
  EXPECT_EQ(observer.NumberOfSubjects(), 2);
}

TEST_F(ObserverTest, ANotificationMapsTheSameMemoryAndHandsItBackWhenFree) {
  Connect();
  RCRegion* kept = NewRegion(100);
  RCRegion* done = NewRegion(40);
  kept->GetBase()[0] = 0x5a;

  NotifyEvent event(7);
  Words msg = Notification({ItemOf(kept), ItemOf(done)});
  observer.NotifyHandler(msg.data(), &event);
  ASSERT_EQ(event.dataCount, 2);
  EXPECT_EQ(event.observerIndex, 7);
  EXPECT_EQ(event.sender, SubjectControl);
  EXPECT_EQ(event.kind, static_cast<int32_t>(wire::KindNotify));
  EXPECT_EQ(event.unitCount, 1);  // both chunks lie in one unit
  // A region of this process is seen at its own base.
  EXPECT_EQ(event.DataAt(0), kept->GetBase());
  EXPECT_EQ(static_cast<const uint8_t*>(event.DataAt(0))[0], 0x5a);
  RCRegion* received = event.RegionAt(0);
  ASSERT_NE(received, nullptr);
  EXPECT_EQ(received->GetKind(), KindMapped);
  EXPECT_EQ(received->GetSize(), 100u);
  EXPECT_EQ(received->GetRefCount(), 1);
  EXPECT_EQ(event.DataAt(2), nullptr);
  EXPECT_EQ(event.DataAt(-1), nullptr);

  // The program keeps the first; only the second goes back.
  received->IncRef();
  EXPECT_EQ(observer.AssertReady(), oSUCCESS);
  std::vector<wire::ReturnedRegion> back = HandedBack();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].memoryID, done->GetMemoryID());
  EXPECT_EQ(back[0].offset, done->GetOffset());
  EXPECT_EQ(received->GetRefCount(), 2);

  // Once the program lets go, it goes back at the next assert.
  received->DecRef();
  observer.AssertReady();
  back = HandedBack();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].offset, kept->GetOffset());
}

TEST_F(ObserverTest, AtMostThirteenRegionsGoBackAtOneAssert) {
  Connect();
  RCRegion* region = NewRegion();
  for (int i = 0; i < 2; ++i) {
    NotifyEvent event(0);
    Words msg = Notification(std::vector<wire::NotifyItem>(10, ItemOf(region)));
    observer.NotifyHandler(msg.data(), &event);
    ASSERT_EQ(event.dataCount, 10);
  }
  observer.AssertReady();
  EXPECT_EQ(HandedBack().size(), 13u);
  observer.AssertReady();
  EXPECT_EQ(HandedBack().size(), 7u);
}

TEST_F(ObserverTest, DisconnectForgetsTheSubjectAndItsRegions) {
  Connect();
  RCRegion* region = NewRegion();
  NotifyEvent event(0);
  Words msg = Notification({ItemOf(region)});
  observer.NotifyHandler(msg.data(), &event);
  RCRegion* received = event.RegionAt(0);
  ASSERT_NE(received, nullptr);
  received->IncRef();  // the program keeps it
  wire::DisconnectPayload gone{SubjectControl};
  Words disconnect = Delivered(wire::KindDisconnect, 0, ObserverConnect.selector, gone);
  observer.ConnectHandler(disconnect.data(), oSUCCESS);
  EXPECT_EQ(observer.NumberOfSubjects(), 0);
  EXPECT_EQ(received->GetRefCount(), 1);  // only the program's now
  EXPECT_EQ(received->GetBase(), region->GetBase());
  received->DecRef();
}

// Every rejected notification leaves the event as prepared and says why.
TEST_F(ObserverTest, MalformedNotificationsLeaveTheEventAsPrepared) {
  Connect();
  RCRegion* region = NewRegion(64);
  uint32_t unitSize = 0;
  ASSERT_EQ(GetMemoryRegionSize(region->GetMemoryID(), &unitSize), sSUCCESS);
  wire::NotifyItem good = ItemOf(region);
  wire::NotifyItem pastEnd{good.memoryID, unitSize - 8, 16};
  wire::NotifyItem wraps{good.memoryID, 0xfffffff0u, 0x20};
  wire::NotifyItem unknown{9999, 0, 4};

  Words wrongKind = Notification({good});
  wrongKind[1] = wire::KindReady;
  Words shortByOne = Notification({good});
  shortByOne.pop_back();
  shortByOne[0] -= 4;
  Words fourteen = Notification(std::vector<wire::NotifyItem>(13, good));
  fourteen[4 + 2] = 14;
  Words forged = Notification({good}, 3);
  wire::NotifyPayload stranger{EntryAddress{3, 4}, 1, {good}};
  Words unconnected = Delivered(wire::KindNotify, 3, 8, stranger, 24);

  struct Case {
    const char* name;
    Words msg;
    std::string line;
  } cases[] = {
      {"kind", wrongKind, "not a notification"},
      {"length", shortByOne, "malformed notification"},
      {"count", fourteen, "malformed notification"},
      {"sender", forged, "malformed notification"},
      {"unconnected", unconnected, "the sender is not a connected subject"},
      {"past the end", Notification({good, pastEnd}),
       "item 1 lies outside region " + std::to_string(good.memoryID)},
      {"wraps", Notification({wraps}),
       "item 0 lies outside region " + std::to_string(good.memoryID)},
      {"unknown region", Notification({unknown}), "cannot attach region 9999"},
  };
  for (const Case& c : cases) {
    NotifyEvent event(1);
    testing::internal::CaptureStdout();
    observer.NotifyHandler(c.msg.data(), &event);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error ! OObserver::NotifyHandler()\n\t" + c.line + "\n")
        << c.name;
    EXPECT_EQ(event.observerIndex, 1) << c.name;
    EXPECT_EQ(event.sender, (EntryAddress{static_cast<OID>(-1), -1})) << c.name;
    EXPECT_EQ(event.kind, -1) << c.name;
    EXPECT_EQ(event.dataCount, 0) << c.name;
    EXPECT_EQ(event.DataAt(0), nullptr) << c.name;
  }
  EXPECT_EQ(region->GetRefCount(), 1);
  // The items of the three notifications that came from the connected
  // subject go back to it, so that it can drop its references.
  observer.AssertReady();
  EXPECT_EQ(HandedBack().size(), 4u);
}

TEST_F(ObserverTest, AReadyThatCannotBeSentGoesAtTheNextAssert) {
  Connect();
  capture.Detach();  // every send fails
  EXPECT_EQ(observer.AssertReady(), oSUCCESS);
  capture.Attach();
  EXPECT_EQ(observer.AssertReady(), oSUCCESS);
  EXPECT_TRUE(HandedBack().empty()) << "told at last";
  EXPECT_EQ(observer.AssertReady(), oSUCCESS);
  EXPECT_TRUE(capture.All().empty()) << "and only once";

  // What was to go back in the message that failed goes in the next one.
  RCRegion* region = NewRegion();
  NotifyEvent event(0);
  Words msg = Notification({ItemOf(region)});
  observer.NotifyHandler(msg.data(), &event);
  capture.Detach();
  observer.AssertReady();
  capture.Attach();
  observer.AssertReady();
  std::vector<wire::ReturnedRegion> back = HandedBack();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].offset, region->GetOffset());
}

// The ready rule, case by case. An observer with three subjects, two of one
// object (A, A2) and one of another (B), each told ready at its first
// AssertReady; then something happens, then AssertReady or WithdrawReady.
// A ready message goes only to the subjects for which it changes something.
const EntryAddress A2Control{SubjectOID, 14};
const EntryAddress A2Ready{SubjectOID, 15};
const EntryAddress BControl{3, 4};
const EntryAddress BReady{3, 5};

class ReadinessTest;

struct ReadyCase {
  const char* name;
  void (*between)(ReadinessTest& test);
  int32_t command;
  std::vector<EntryAddress> told;  // ready entries that get a message, in order
  uint32_t back;                   // regions handed back in all
};

void PrintTo(const ReadyCase& c, std::ostream* out) { *out << c.name; }

class ReadinessTest : public ObserverTest, public ::testing::WithParamInterface<ReadyCase> {
 public:
  using ObserverTest::Connect;
  using ObserverTest::ItemOf;
  using ObserverTest::Notification;
  using ObserverTest::observer;

  // A message at the notify entry; the first record the observer made of
  // it, if any. The lines of a rejected one are tested above.
  RCRegion* Arrive(const Words& msg) {
    NotifyEvent event(0);
    testing::internal::CaptureStdout();
    observer.NotifyHandler(msg.data(), &event);
    testing::internal::GetCapturedStdout();
    return event.RegionAt(0);
  }
  wire::NotifyItem Item() { return ItemOf(NewRegion()); }
  // The program keeps the record until the test ends.
  void Keep(RCRegion* record) {
    record->IncRef();
    kept_.push_back(record);
  }
  void LetGo() {
    for (RCRegion* record : kept_) record->DecRef();
    kept_.clear();
  }

 protected:
  void SetUp() override {
    ObserverTest::SetUp();
    Connect(SubjectControl, SubjectReady);
    Connect(A2Control, A2Ready);
    Connect(BControl, BReady);
    ASSERT_EQ(observer.AssertReady(), oSUCCESS);
    std::vector<EntryAddress> told;
    for (const Words& msg : capture.Take()) told.push_back(DestinationOf(msg));
    ASSERT_EQ(told, (std::vector<EntryAddress>{SubjectReady, A2Ready, BReady})) << "new ones";
  }
  void TearDown() override {
    LetGo();
    ObserverTest::TearDown();
  }

 private:
  std::vector<RCRegion*> kept_;
};

TEST_P(ReadinessTest, GoesOnlyWhereItChangesSomething) {
  const ReadyCase& c = GetParam();
  c.between(*this);
  capture.Take();
  bool asserting = c.command == wire::ReadyAssert;
  EXPECT_EQ(asserting ? observer.AssertReady() : observer.WithdrawReady(), oSUCCESS);
  std::vector<EntryAddress> told;
  uint32_t back = 0;
  for (const Words& msg : capture.Take()) {
    ASSERT_EQ(KindOf(msg), wire::KindReady);
    auto ready = PayloadOf<wire::ReadyPayload>(msg);
    EXPECT_EQ(ready.command, c.command);
    told.push_back(DestinationOf(msg));
    back += ready.count;
  }
  EXPECT_EQ(told, c.told);
  EXPECT_EQ(back, c.back);
}

const std::vector<EntryAddress> All = {SubjectReady, A2Ready, BReady};

const ReadyCase ReadyCases[] = {
    {"NothingCame", [](ReadinessTest&) {}, wire::ReadyAssert, {}, 0},
    {"ANotified",
     [](ReadinessTest& t) { t.Arrive(t.Notification({t.Item()})); },
     wire::ReadyAssert,
     {SubjectReady},
     1},
    // Nothing goes back, as for a registration that the program keeps.
    {"ANotifiedRegionKept",
     [](ReadinessTest& t) { t.Keep(t.Arrive(t.Notification({t.Item()}))); },
     wire::ReadyAssert,
     {SubjectReady},
     0},
    // A message that cannot be read says only which object sent it: each
    // subject of that object is told.
    {"AMalformed",
     [](ReadinessTest& t) {
       Words msg = t.Notification({t.Item()});
       msg.pop_back();
       msg[0] -= 4;
       t.Arrive(msg);
     },
     wire::ReadyAssert,
     {SubjectReady, A2Ready},
     0},
    {"ANotANotification",
     [](ReadinessTest& t) {
       Words msg = t.Notification({t.Item()});
       msg[1] = wire::KindReady;
       t.Arrive(msg);
     },
     wire::ReadyAssert,
     {SubjectReady, A2Ready},
     0},
    {"AItemOutsideItsRegion",
     [](ReadinessTest& t) {
       wire::NotifyItem item = t.Item();
       item.offset = 0xfffffff0u;
       t.Arrive(t.Notification({item}));
     },
     wire::ReadyAssert,
     {SubjectReady},
     1},
    {"AObjectForAnUnconnectedSubject",
     [](ReadinessTest& t) {
       t.Arrive(t.Notification({t.Item()}, SubjectOID, {SubjectOID, 24}));
     },
     wire::ReadyAssert,
     {SubjectReady, A2Ready},
     0},
    {"AObjectForgingB",
     [](ReadinessTest& t) { t.Arrive(t.Notification({t.Item()}, SubjectOID, BControl)); },
     wire::ReadyAssert,
     {SubjectReady, A2Ready},
     0},
    {"AnObjectWithoutSubjects",
     [](ReadinessTest& t) {
       t.Arrive(t.Notification({t.Item()}, 9, {9, 4}));
     },
     wire::ReadyAssert,
     {},
     0},
    {"BRegionLetGo",
     [](ReadinessTest& t) {
       t.Keep(t.Arrive(t.Notification({t.Item()}, 3, BControl)));
       t.observer.AssertReady();
       t.LetGo();
     },
     wire::ReadyAssert,
     {BReady},
     1},
    {"BRegionStillKept",
     [](ReadinessTest& t) {
       t.Keep(t.Arrive(t.Notification({t.Item()}, 3, BControl)));
       t.observer.AssertReady();
     },
     wire::ReadyAssert,
     {},
     0},
    {"Withdrawn", [](ReadinessTest& t) { t.observer.WithdrawReady(); }, wire::ReadyAssert, All, 0},
    {"WithdrawnThenANotified",
     [](ReadinessTest& t) {
       t.observer.WithdrawReady();
       t.Arrive(t.Notification({t.Item()}));
     },
     wire::ReadyAssert, All, 1},
    // A subject that connects while the observer is ready is told at once.
    {"ConnectedWhileReady",
     [](ReadinessTest& t) {
       t.Connect({4, 4}, {4, 5});
     },
     wire::ReadyAssert,
     {},
     0},
    {"WithdrawWhenReady", [](ReadinessTest&) {}, wire::ReadyWithdraw, All, 0},
    {"WithdrawAfterANotified", [](ReadinessTest& t) { t.Arrive(t.Notification({t.Item()})); },
     wire::ReadyWithdraw, All, 0},
    {"WithdrawAgain",
     [](ReadinessTest& t) { t.observer.WithdrawReady(); },
     wire::ReadyWithdraw,
     {},
     0},
};

INSTANTIATE_TEST_SUITE_P(Rule, ReadinessTest, ::testing::ValuesIn(ReadyCases),
                         [](const ::testing::TestParamInfo<ReadyCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(NotifyEvent, IsPreparedEmpty) {
  NotifyEvent event(3);
  EXPECT_EQ(event.observerIndex, 3);
  EXPECT_EQ(event.sender, (EntryAddress{static_cast<OID>(-1), -1}));
  EXPECT_EQ(event.kind, -1);
  EXPECT_EQ(event.dataCount, 0);
  EXPECT_EQ(event.unitCount, 0);
  for (int32_t i = -1; i <= NotifyEvent::MaxData; ++i) {
    EXPECT_EQ(event.DataAt(i), nullptr) << i;
    EXPECT_EQ(event.RegionAt(i), nullptr) << i;
  }
}

TEST(NotifyEvent, ARecordWithoutReferencesIsNotAnItem) {
  RCRegion idle;  // the pool's kind of record: no reference
  RCRegion* live = new RCRegion(16u);
  NotifyEvent event(0);
  event.data[0] = &idle;
  event.data[1] = live;
  event.dataCount = 2;
  EXPECT_EQ(event.RegionAt(0), nullptr);
  EXPECT_EQ(event.DataAt(0), nullptr);
  EXPECT_EQ(event.RegionAt(1), live);
  EXPECT_EQ(event.DataAt(1), live->GetBase());
  live->DecRef();
}

TEST(ReadyEvent, ReadsOnlyAWellFormedReadyMessage) {
  wire::ReadyPayload ready{EntryAddress{2, 8}, wire::ReadyWithdraw, 0, {}};
  Words good = Delivered(wire::KindReady, 2, 5, ready, 16);
  ReadyEvent event(good.data(), 4);
  EXPECT_EQ(event.index, 4);
  EXPECT_EQ(event.observerAddress, (EntryAddress{2, 8}));
  EXPECT_EQ(event.command, wire::ReadyWithdraw);
  EXPECT_TRUE(event.IsWithdraw());

  Words forged = Delivered(wire::KindReady, 3, 5, ready, 16);
  Words notReady = Delivered(wire::KindNotify, 2, 5, ready, 16);
  for (const Words* msg : {&forged, &notReady}) {
    ReadyEvent bad(msg->data(), 0);
    EXPECT_EQ(bad.command, 0);
    EXPECT_FALSE(bad.IsAssert() || bad.IsWithdraw());
  }
  ReadyEvent none(nullptr, 0);
  EXPECT_EQ(none.command, 0);
}

// A subject whose readies cannot go (it never reads its channel) cannot
// make the observer keep more than MaxKept distinct regions of its own:
// beyond, its notifications are refused with one line; once some go back,
// they are taken again.
TEST_F(ObserverTest, RegionsKeptForOneSubjectAreBounded) {
  Connect();
  capture.Detach();  // every ready fails: nothing goes back
  testing::internal::CaptureStderr();
  int taken = 0;
  for (uint32_t i = 0; i < OObserver::MaxKept + 10; ++i) {
    Words msg = Notification({ItemOf(NewRegion(16))});
    NotifyEvent event(0);
    observer.NotifyHandler(msg.data(), &event);
    taken += event.dataCount;
    observer.AssertReady();
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "object 1: the subject 2:4 has " + std::to_string(OObserver::MaxKept) +
                " regions here not handed back; its notifications are refused until some go "
                "back\n");
  EXPECT_EQ(taken, static_cast<int>(OObserver::MaxKept));
  capture.Attach();
  EXPECT_EQ(observer.AssertReady(), oSUCCESS);
  EXPECT_EQ(HandedBack().size(), wire::MaxItems);
  Words msg = Notification({ItemOf(NewRegion(16))});
  NotifyEvent event(0);
  observer.NotifyHandler(msg.data(), &event);
  EXPECT_EQ(event.dataCount, 1);
}

// A region sent again while the observer has it gets the same record, and
// its sends are counted: all but one go back at once while the program
// holds the record, the last once it lets go. So a subject that streams one
// region to a program that keeps it has one region out, and the observer
// keeps one record, however often it comes.
TEST_F(ObserverTest, ARegionSentAgainSharesItsRecordAndItsSendsGoBack) {
  Connect();
  RCRegion* region = NewRegion(16);
  Words msg = Notification({ItemOf(region), ItemOf(region)});
  NotifyEvent first(0);
  observer.NotifyHandler(msg.data(), &first);
  ASSERT_EQ(first.dataCount, 2);
  EXPECT_EQ(first.RegionAt(0), first.RegionAt(1));
  RCRegion* kept = first.RegionAt(0);
  kept->IncRef();  // the program keeps it
  for (int i = 0; i < 100000; ++i) {
    observer.AssertReady();
    std::vector<wire::ReturnedRegion> back = HandedBack();
    ASSERT_EQ(back.size(), 1u) << "every send but the one the program holds";
    EXPECT_EQ(back[0].memoryID, region->GetMemoryID());
    Words again = Notification({ItemOf(region)});
    NotifyEvent event(0);
    observer.NotifyHandler(again.data(), &event);
    ASSERT_EQ(event.RegionAt(0), kept) << "the same record";
  }
  EXPECT_EQ(kept->GetRefCount(), 2) << "the program's and the observer's";
  kept->DecRef();
  observer.AssertReady();
  EXPECT_EQ(HandedBack().size(), 2u) << "the last two sends, once the program let go";
  observer.AssertReady();
  EXPECT_TRUE(HandedBack().empty());
}

// Regions the program held at their last look are looked at again a slice
// at a time, not all at every AssertReady: one of a thousand held regions
// that the program lets go of goes back within a thousand / 64 asserts, and
// none that it still holds does.
TEST_F(ObserverTest, AHeldRegionLetGoOfGoesBackSoonAfter) {
  Connect();
  constexpr int Held = 1000;
  std::vector<RCRegion*> records;
  for (int i = 0; i < Held; ++i) {
    Words msg = Notification({ItemOf(NewRegion(16))});
    NotifyEvent event(0);
    observer.NotifyHandler(msg.data(), &event);
    ASSERT_EQ(event.dataCount, 1);
    event.RegionAt(0)->IncRef();  // the program keeps it
    records.push_back(event.RegionAt(0));
    observer.AssertReady();
  }
  EXPECT_TRUE(HandedBack().empty());
  const MemoryRegionID id = records[500]->GetMemoryID();
  const uint32_t offset = records[500]->GetOffset();
  records[500]->DecRef();
  std::vector<wire::ReturnedRegion> back;
  for (int i = 0; i < Held / 64 + 1 && back.empty(); ++i) {
    Words msg = Notification({ItemOf(regions[0])});  // so that a ready is due
    NotifyEvent event(0);
    observer.NotifyHandler(msg.data(), &event);
    observer.AssertReady();
    for (const wire::ReturnedRegion& each : HandedBack()) {
      if (each.memoryID != regions[0]->GetMemoryID() || each.offset != regions[0]->GetOffset()) {
        back.push_back(each);
      }
    }
  }
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].memoryID, id);
  EXPECT_EQ(back[0].offset, offset);
  for (int i = 0; i < Held; ++i) {
    if (i != 500) records[static_cast<size_t>(i)]->DecRef();
  }
}

// Subject and observer of one object: the observer calls the control entry
// of the table directly, with the object's own id as the sender.
OSubject* tableSubject = nullptr;
std::vector<OID> controlSenders;

void ControlEntry(void* msg) {
  controlSenders.push_back(static_cast<const uint32_t*>(msg)[2]);
  tableSubject->ControlHandler(msg, oSUCCESS);
}

TEST(DirectControlCall, ReachesTheControlEntryOfTheTable) {
  static const EntryTableRow table[] = {{4, ControlEntry}, {4, nullptr}, {-1, StartupEntry}};
  StartupEntry(const_cast<EntryTableRow*>(table));  // no system: records the table, returns
  ASSERT_EQ(CurrentEntryTable(), table);
  EXPECT_EQ(FindEntry(table, 4), &ControlEntry);
  EXPECT_EQ(FindEntry(table, 5), nullptr);
  EXPECT_EQ(FindEntry(table, -1), nullptr);

  MessageCapture capture;
  OSubject subject;
  tableSubject = &subject;
  ASSERT_EQ(subject.SetReadyEntry(EntryAddress{SelfOID(), 5}), oSUCCESS);
  OObserver observer;
  ASSERT_EQ(observer.SetNotify(EntryAddress{SelfOID(), 8}), oSUCCESS);
  wire::ConnectPayload connect{EntryAddress{SelfOID(), 4}};
  Words msg = Delivered(wire::KindConnect, 0, 6, connect);
  observer.ConnectHandler(msg.data(), oSUCCESS);

  ASSERT_EQ(controlSenders, std::vector<OID>{SelfOID()});
  EXPECT_TRUE(subject.IsConnected(EntryAddress{SelfOID(), 8}));
  // The answer goes through the system, even to this object.
  std::vector<Words> sent = capture.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(KindOf(sent[0]), wire::KindControlAck);
  EXPECT_EQ(DestinationOf(sent[0]), (EntryAddress{SelfOID(), 6}));

  // No control entry for the subject's selector: the handshake fails.
  OObserver lost;
  ASSERT_EQ(lost.SetNotify(EntryAddress{SelfOID(), 9}), oSUCCESS);
  wire::ConnectPayload nowhere{EntryAddress{SelfOID(), 12}};
  Words toNowhere = Delivered(wire::KindConnect, 0, 7, nowhere);
  testing::internal::CaptureStdout();
  lost.ConnectHandler(toNowhere.data(), oSUCCESS);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error ! OObserver::ConnectHandler()\n\tno control entry for the subject in this "
            "object\n");
  sent = capture.Take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(KindOf(sent[0]), wire::KindConnected);
  EXPECT_EQ(PayloadOf<wire::ConnectedPayload>(sent[0]).status, oNOT_FOUND);
  tableSubject = nullptr;
}

}  // namespace
