// OSubject without a system: the test plays the observer's side by handing
// the subject the messages objrun would deliver and reading what it sends.
#include "platform/runtime/subject.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/transport/wire.h"
#include "region/rc_region.h"
#include "tests/support/message_capture.h"

namespace {

// The numbers are object and selector pairs: the observer is object 2 and the subject lives in
// object 1. Handlers are told the sender's object, so a payload naming entries of another object
// can be caught.
constexpr OID ObserverOID = 2;
const EntryAddress ObserverConnect{ObserverOID, 6};
// This entry is the key for SetData, Notify, IsConnected and CountsOf, while the control ack goes
// to ObserverConnect, which is also what the system names in its accept and disconnect messages.
const EntryAddress ObserverNotify{ObserverOID, 8};
const EntryAddress SubjectControl{1, 4};
const EntryAddress SubjectReady{1, 5};

using Items = std::vector<wire::NotifyItem>;

// Messages go in through ControlHandler and ReadyHandler, and whatever the subject sends lands in
// `capture`. A test usually connects, asserts readiness and sends, in the order whose effect it
// checks. Reading the capture empties it, so each check sees just what was sent since the one
// before.
class SubjectTest : public ::testing::Test {
 protected:
  // The ready entry has to be set before any observer connects: without one a control is answered
  // oNOT_FOUND, and once an observer is connected the call itself is refused.
  void SetUp() override { ASSERT_EQ(subject.SetReadyEntry(SubjectReady), oSUCCESS); }

  // This runs before the fixture's members are destroyed, so the subject may still hold references
  // to regions queued or out. Each DecRef gives up just the one reference that NewRegion left with
  // the test.
  void TearDown() override {
    for (RCRegion* region : regions) region->DecRef();
  }

  // The observer's control message; returns the status of the answer.
  OStatus Connect(uint32_t skipCount, uint32_t minQueue, uint32_t maxQueue) {
    wire::ControlPayload control{ObserverConnect, ObserverNotify, skipCount, minQueue, maxQueue};
    Words msg = Delivered(wire::KindControl, ObserverOID, SubjectControl.selector, control);
    subject.ControlHandler(msg.data(), oSUCCESS);
    // Taking the ack out of the capture matters later: Notifications() expects nothing but
    // notifications there. No answer, several answers or one of another kind gives -1.
    std::vector<Words> sent = capture.Take();
    if (sent.size() != 1 || KindOf(sent[0]) != wire::KindControlAck) return -1;
    EXPECT_EQ(DestinationOf(sent[0]), ObserverConnect);
    return PayloadOf<wire::ControlAckPayload>(sent[0]).status;
  }

  // A ready message from the observer, handing back `back`.
  void Ready(int32_t command, const std::vector<RCRegion*>& back = {}) {
    wire::ReadyPayload ready{ObserverNotify, command, 0, {}};
    for (RCRegion* region : back) {
      ready.regions[ready.count++] =
          wire::ReturnedRegion{region->GetMemoryID(), region->GetOffset()};
    }
    // The payload is 16 fixed bytes and 8 for each region handed back, so two regions make 32. The
    // length has to agree with `count`, or ReadyHandler rejects the message as malformed.
    uint32_t bytes = 16 + 8 * ready.count;
    Words msg = Delivered(wire::KindReady, ObserverOID, SubjectReady.selector, ready, bytes);
    subject.ReadyHandler(msg.data());
  }

  // One notification of the given regions.
  void Send(const std::vector<RCRegion*>& items) {
    // SetData gathers items and Notify closes them into one notification, which goes at once or is
    // queued. A failed ASSERT here leaves this helper but not the test that called it.
    for (RCRegion* region : items) ASSERT_EQ(subject.SetData(ObserverNotify, region), oSUCCESS);
    ASSERT_EQ(subject.Notify(ObserverNotify), oSUCCESS);
  }

  // The items of every notification sent since the last call.
  std::vector<Items> Notifications() {
    std::vector<Items> all;
    for (const Words& msg : capture.Take()) {
      EXPECT_EQ(KindOf(msg), wire::KindNotify);
      EXPECT_EQ(DestinationOf(msg), ObserverNotify);
      auto notify = PayloadOf<wire::NotifyPayload>(msg);
      EXPECT_EQ(notify.subject, SubjectControl);
      // Word 0 is the message's length in bytes: 16 of frame, 12 for the subject's entry and the
      // count, and 12 per item. A notification of one region is therefore 40 bytes, and of three
      // regions 64.
      EXPECT_EQ(msg[0], 16 + 12 + 12 * notify.count);
      all.emplace_back(notify.items, notify.items + notify.count);
    }
    return all;
  }

  // The subject's counts of the observer's connection.
  OSubject::Counts CountsNow() {
    // The counts exist only while the observer is connected; CountsOf returns false otherwise, so
    // call this after a successful Connect.
    OSubject::Counts counts;
    EXPECT_TRUE(subject.CountsOf(ObserverNotify, &counts));
    return counts;
  }

  // A new region starts with one reference, which `regions` keeps until TearDown. In the tests a
  // count of 1 therefore means that the subject holds nothing, and 2 that it holds one reference.
  // The pointer stays usable after the subject lets go.
  RCRegion* NewRegion(uint32_t bytes = 64) {
    regions.push_back(new RCRegion(bytes));
    return regions.back();
  }

  static bool Names(const wire::NotifyItem& item, const RCRegion* region) {
    return item.memoryID == region->GetMemoryID() && item.offset == region->GetOffset() &&
           item.size == region->GetSize();
  }

  // Declared before the subject, the capture is constructed first and destroyed last, so it is
  // there for the subject's whole life.
  MessageCapture capture;
  OSubject subject;
  std::vector<RCRegion*> regions;  // the test's own reference on each
};

// The control is built by hand rather than through Connect, which returns just the status: here
// the entries in the ack matter too, as the observer learns from them where to send its messages.
TEST_F(SubjectTest, HandshakeAnswersWithTheSubjectsEntries) {
  wire::ControlPayload control{ObserverConnect, ObserverNotify, 0, 1, 1};
  Words msg = Delivered(wire::KindControl, ObserverOID, SubjectControl.selector, control);
  subject.ControlHandler(msg.data(), oSUCCESS);
  std::vector<Words> sent = capture.Take();
  ASSERT_EQ(sent.size(), 1u);
  auto ack = PayloadOf<wire::ControlAckPayload>(sent[0]);
  EXPECT_EQ(ack.subjectControl, SubjectControl);
  EXPECT_EQ(ack.subjectReady, SubjectReady);
  EXPECT_EQ(ack.status, oSUCCESS);
  EXPECT_TRUE(subject.IsConnected(ObserverNotify));
  EXPECT_EQ(subject.NumberOfObservers(), 1);
  // The ack has already given the observer this ready entry, so the subject refuses to set it
  // again, even to the same value.
  EXPECT_EQ(subject.SetReadyEntry(SubjectReady), oALREADY_CONNECTED);
  // The same observer again is refused and changes nothing.
  EXPECT_EQ(Connect(0, 1, 1), oALREADY_CONNECTED);
  EXPECT_EQ(subject.NumberOfObservers(), 1);
}

// The message comes from object 2 but its connect entry belongs to object 3. Answering would send
// an ack to an object that never asked, so the subject prints an error, sends nothing and connects
// nobody.
TEST_F(SubjectTest, ControlFromAnObjectForAnothersEntriesIsIgnored) {
  wire::ControlPayload control{EntryAddress{3, 6}, ObserverNotify, 0, 1, 1};
  Words msg = Delivered(wire::KindControl, ObserverOID, SubjectControl.selector, control);
  testing::internal::CaptureStdout();
  subject.ControlHandler(msg.data(), oSUCCESS);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error ! OSubject::ControlHandler()\n\tobserver entries are not the sender's\n");
  EXPECT_TRUE(capture.All().empty());
  EXPECT_FALSE(subject.IsConnected(ObserverNotify));
}

// The other tests connect without an accept. Once the system has announced a connection, the
// subject takes a control only for a connect entry so announced, and keeps to that even after the
// last disconnection.
TEST_F(SubjectTest, TakesOnlyTheFirstControlOfEachConnectionTheSystemMade) {
  auto control = [this](const EntryAddress& connect, int32_t notify) {
    wire::ControlPayload payload{connect, EntryAddress{connect.oid, notify}, 0, 1, 1};
    Words msg = Delivered(wire::KindControl, connect.oid, SubjectControl.selector, payload);
    subject.ControlHandler(msg.data(), oSUCCESS);
    std::vector<Words> sent = capture.Take();
    return sent.size() == 1 ? PayloadOf<wire::ControlAckPayload>(sent[0]).status : -1;
  };
  // Sender 0 is the system. Its accept announces the connection but gets no answer; the ack comes
  // only with the observer's own control.
  wire::AcceptPayload accept{ObserverConnect, 0};
  Words told = Delivered(wire::KindAccept, 0, SubjectControl.selector, accept);
  subject.ControlHandler(told.data(), oSUCCESS);
  EXPECT_TRUE(capture.Take().empty());
  // Only the system tells of a connection.
  wire::AcceptPayload forged{EntryAddress{3, 6}, 0};
  Words fromPeer = Delivered(wire::KindAccept, ObserverOID, SubjectControl.selector, forged);
  testing::internal::CaptureStdout();
  subject.ControlHandler(fromPeer.data(), oSUCCESS);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error ! OSubject::ControlHandler()\n\tnot a control message\n");
  // The order of the cases matters: the first uses up the accept, so the next two are refused
  // although they name other notify entries. The last two fail on the connect entry, {3, 6}
  // showing also that the forged accept left no trace, and {2, 7} that the right object with
  // another selector is not enough.
  const struct {
    EntryAddress connect;
    int32_t notify;
    OStatus status;
  } cases[] = {
      {ObserverConnect, 8, oSUCCESS},
      {ObserverConnect, 9, oALREADY_CONNECTED},  // a later control of that connection
      {ObserverConnect, 10, oALREADY_CONNECTED},
      {EntryAddress{3, 6}, 8, oNOT_FOUND},  // a connection the system did not make
      {EntryAddress{ObserverOID, 7}, 8, oNOT_FOUND},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(control(c.connect, c.notify), c.status) << wire::EntryText(c.connect) << c.notify;
  }
  EXPECT_EQ(subject.NumberOfObservers(), 1);
  EXPECT_TRUE(subject.IsConnected(ObserverNotify));
  // The system's disconnection ends the connection it made, and with it
  // the control it took.
  wire::DisconnectPayload gone{ObserverConnect};
  Words disconnect = Delivered(wire::KindDisconnect, 0, SubjectControl.selector, gone);
  subject.ControlHandler(disconnect.data(), oSUCCESS);
  EXPECT_EQ(subject.NumberOfObservers(), 0);
  // The answer is oNOT_FOUND and not oALREADY_CONNECTED: the disconnection removed the
  // announcement along with the observer, so the same control needs a new accept from the system.
  EXPECT_EQ(control(ObserverConnect, 8), oNOT_FOUND);
}

// It stands outside the fixture because SetUp would set the ready entry. An observer could not
// tell such a subject that it is ready, so the control is refused, but still answered.
TEST(SubjectWithoutReadyEntry, RefusesObservers) {
  MessageCapture capture;
  OSubject subject;
  wire::ControlPayload control{ObserverConnect, ObserverNotify, 0, 1, 1};
  Words msg = Delivered(wire::KindControl, ObserverOID, 4, control);
  subject.ControlHandler(msg.data(), oSUCCESS);
  ASSERT_EQ(capture.All().size(), 1u);
  const Words& sent = capture.All()[0];
  auto ack = PayloadOf<wire::ControlAckPayload>(sent);
  EXPECT_EQ(ack.status, oNOT_FOUND);
  EXPECT_FALSE(subject.IsConnected(ObserverNotify));
  // The refusal names only the subject's own entries, so the system passes
  // it on and the observer hears of it (found by fuzzing: it named {0, -1}).
  EXPECT_EQ(ack.subjectControl, SubjectControl);
  // Just the object is compared, as there is no ready entry whose selector could be expected.
  EXPECT_EQ(ack.subjectReady.oid, SubjectControl.oid);
  std::string reason;
  // These are the checks a message has to pass on its way: the first looks at its form and length,
  // the second at whether the entries it claims belong to the sending object.
  EXPECT_TRUE(wire::CheckObjectMessage(sent.data(), sent[0], false, &reason)) << reason;
  EXPECT_TRUE(wire::CheckClaimedEntries(sent.data(), SubjectControl.oid, &reason)) << reason;
}

// The status oNOT_CONNECTED is 4. A refused SetData must leave the count at 1: the caller would
// otherwise hold a region that nobody ever releases.
TEST_F(SubjectTest, AnObserverNotConnectedGetsFourAndNoReference) {
  RCRegion* region = NewRegion();
  EXPECT_EQ(subject.SetData(ObserverNotify, region), oNOT_CONNECTED);
  EXPECT_EQ(subject.Notify(ObserverNotify), oNOT_CONNECTED);
  EXPECT_EQ(region->GetRefCount(), 1);
  OSubject::Counts counts;
  EXPECT_FALSE(subject.CountsOf(ObserverNotify, &counts));
  EXPECT_TRUE(capture.All().empty());
}

TEST_F(SubjectTest, SendsOnlyToAReadyObserverAndKeepsItsReferenceUntilHandedBack) {
  ASSERT_EQ(Connect(0, 1, 4), oSUCCESS);
  RCRegion* first = NewRegion();
  Send({first});
  // Connected but not yet ready: queued, with the subject's reference.
  EXPECT_TRUE(Notifications().empty());
  EXPECT_EQ(first->GetRefCount(), 2);

  // The assert itself sends what was waiting; no further Notify is needed.
  Ready(wire::ReadyAssert);
  std::vector<Items> sent = Notifications();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 1u);
  EXPECT_TRUE(Names(sent[0][0], first));
  EXPECT_EQ(first->GetRefCount(), 2);  // kept while the observer has it

  // Not ready again until the next assert.
  RCRegion* second = NewRegion();
  Send({second});
  EXPECT_TRUE(Notifications().empty());

  // One ready message does two things: it hands `first` back, dropping the subject's reference,
  // and asserts readiness again, so `second` leaves the queue within the same call.
  Ready(wire::ReadyAssert, {first});
  EXPECT_EQ(first->GetRefCount(), 1);
  sent = Notifications();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(Names(sent[0][0], second));
  EXPECT_EQ(second->GetRefCount(), 2);
}

TEST_F(SubjectTest, ARegionHandedBackThatWasNotSentIsNotDropped) {
  ASSERT_EQ(Connect(0, 1, 1), oSUCCESS);
  RCRegion* stranger = NewRegion();
  // The extra reference makes a wrong drop visible as a count of 1, without freeing the region
  // while the test still looks at it.
  stranger->IncRef();
  Ready(wire::ReadyAssert, {stranger});
  EXPECT_EQ(stranger->GetRefCount(), 2);
  stranger->DecRef();
}

// The observer is ready from the start, so minQueue 3 alone holds back the first two
// notifications. The third one meets it, and all go together in the order they were made.
TEST_F(SubjectTest, MinQueueWaitsAndSendsTheQueuedNotificationsInOneMessage) {
  ASSERT_EQ(Connect(0, 3, 8), oSUCCESS);
  Ready(wire::ReadyAssert);
  RCRegion* a = NewRegion();
  RCRegion* b = NewRegion();
  RCRegion* c = NewRegion();
  Send({a});
  Send({b});
  EXPECT_TRUE(Notifications().empty());
  Send({c});
  std::vector<Items> sent = Notifications();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 3u);
  EXPECT_TRUE(Names(sent[0][0], a));
  EXPECT_TRUE(Names(sent[0][1], b));
  EXPECT_TRUE(Names(sent[0][2], c));
}

// With maxQueue 2 and an observer not yet ready, the third notification pushes out the first and
// the fourth the second, leaving the newest two.
TEST_F(SubjectTest, MaxQueueDropsTheOldestWithItsReference) {
  ASSERT_EQ(Connect(0, 1, 2), oSUCCESS);
  std::vector<RCRegion*> four = {NewRegion(), NewRegion(), NewRegion(), NewRegion()};
  for (RCRegion* region : four) Send({region});
  EXPECT_EQ(four[0]->GetRefCount(), 1);
  EXPECT_EQ(four[1]->GetRefCount(), 1);
  EXPECT_EQ(four[2]->GetRefCount(), 2);
  EXPECT_EQ(four[3]->GetRefCount(), 2);
  OSubject::Counts before = CountsNow();
  EXPECT_FALSE(before.ready);
  EXPECT_EQ(before.queued, 2u);
  EXPECT_EQ(before.dropped, 2u);
  EXPECT_EQ(before.sent, 0u);
  Ready(wire::ReadyAssert);
  std::vector<Items> sent = Notifications();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 2u);
  EXPECT_TRUE(Names(sent[0][0], four[2]));
  EXPECT_TRUE(Names(sent[0][1], four[3]));
  OSubject::Counts after = CountsNow();
  EXPECT_EQ(after.queued, 0u);
  // `sent` does not count messages: one message went, carrying two notifications, and the count is
  // 2.
  EXPECT_EQ(after.sent, 2u);
  EXPECT_EQ(after.dropped, 2u);
}

// skipCount 2 lets one notification through and skips the next two, so of seven, numbers 0, 3 and
// 6 remain. Skipping happens before queueing, and the four skipped ones leave no reference behind.
TEST_F(SubjectTest, SkipCountDeliversOneInEveryThree) {
  ASSERT_EQ(Connect(2, 1, 16), oSUCCESS);
  std::vector<RCRegion*> seven;
  for (int i = 0; i < 7; ++i) {
    seven.push_back(NewRegion());
    Send({seven.back()});
  }
  Ready(wire::ReadyAssert);
  std::vector<Items> sent = Notifications();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 3u);
  EXPECT_TRUE(Names(sent[0][0], seven[0]));
  EXPECT_TRUE(Names(sent[0][1], seven[3]));
  EXPECT_TRUE(Names(sent[0][2], seven[6]));
  for (int i : {1, 2, 4, 5}) EXPECT_EQ(seven[i]->GetRefCount(), 1) << i;
  EXPECT_EQ(CountsNow().skipped, 4u);
  EXPECT_EQ(CountsNow().sent, 3u);
}

TEST_F(SubjectTest, AMessageCarriesAtMostThirteenItemsAndTheRestWaits) {
  ASSERT_EQ(Connect(0, 1, 4), oSUCCESS);
  std::vector<RCRegion*> first, second;
  for (int i = 0; i < 8; ++i) first.push_back(NewRegion());
  for (int i = 0; i < 8; ++i) second.push_back(NewRegion());
  // Both notifications of 8 items would make 16, over the 13 that fit. The subject does not split
  // a notification to fill a message: the first goes alone with 8 items, and the second waits for
  // another assert.
  Send(first);
  Send(second);
  Ready(wire::ReadyAssert);
  std::vector<Items> sent = Notifications();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 8u);
  Ready(wire::ReadyAssert, first);
  sent = Notifications();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 8u);
  EXPECT_TRUE(Names(sent[0][0], second[0]));
  for (RCRegion* region : first) EXPECT_EQ(region->GetRefCount(), 1);
}

TEST_F(SubjectTest, ANotificationHoldsAtMostThirteenItems) {
  ASSERT_EQ(Connect(0, 1, 1), oSUCCESS);
  RCRegion* region = NewRegion();
  // No Notify follows, so all the items belong to one unfinished notification. Naming the same
  // region again is allowed, and each time takes a reference of its own.
  for (int i = 0; i < 13; ++i) ASSERT_EQ(subject.SetData(ObserverNotify, region), oSUCCESS);
  EXPECT_EQ(subject.SetData(ObserverNotify, region), oNO_MEMORY);
  // One reference is the test's and 13 are the items'; the refused fourteenth call took none. The
  // null region is reported as oINVALID_ARG even though the notification is already full.
  EXPECT_EQ(region->GetRefCount(), 14);
  EXPECT_EQ(subject.SetData(ObserverNotify, nullptr), oINVALID_ARG);
}

TEST_F(SubjectTest, WithdrawDropsTheQueueAndQueuesNothingUntilTheNextAssert) {
  ASSERT_EQ(Connect(0, 2, 4), oSUCCESS);
  RCRegion* queued = NewRegion();
  // It stays queued for two reasons, as the observer is not ready and minQueue is 2, so the
  // withdrawal finds something to drop.
  Send({queued});
  Ready(wire::ReadyWithdraw);
  EXPECT_EQ(queued->GetRefCount(), 1);

  RCRegion* late = NewRegion();
  // The caller still gets oSUCCESS, because the observer is connected; the notification is simply
  // not kept, which shows in the count of 1.
  EXPECT_EQ(subject.SetData(ObserverNotify, late), oSUCCESS);
  EXPECT_EQ(subject.Notify(ObserverNotify), oSUCCESS);
  EXPECT_EQ(late->GetRefCount(), 1);

  Ready(wire::ReadyAssert);
  Send({late});
  Send({queued});
  // minQueue still holds after the new assert: `late` alone waits, and `queued` brings the queue
  // to 2, so both go in one message.
  std::vector<Items> sent = Notifications();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].size(), 2u);
}

// The observer never sees it, so nothing of it comes back and no ready
// follows it: the subject drops its references and stays ready.
TEST_F(SubjectTest, ANotificationThatCannotBeSentIsAsIfNeverSent) {
  ASSERT_EQ(Connect(0, 1, 4), oSUCCESS);
  Ready(wire::ReadyAssert);
  RCRegion* lost = NewRegion();
  capture.Detach();  // every send fails
  testing::internal::CaptureStderr();
  Send({lost});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "object 1: cannot send a notification to the observer 2:8; dropped\n");
  capture.Attach();
  EXPECT_EQ(lost->GetRefCount(), 1);
  // A sent notification would have used up the readiness. This one did not go, so it counts as
  // dropped and the next Send needs no new assert.
  EXPECT_TRUE(CountsNow().ready);
  EXPECT_EQ(CountsNow().dropped, 1u);
  EXPECT_EQ(CountsNow().sent, 0u);

  RCRegion* next = NewRegion();
  Send({next});
  std::vector<Items> sent = Notifications();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 1u);
  EXPECT_TRUE(Names(sent[0][0], next));
  EXPECT_EQ(next->GetRefCount(), 2);
}

TEST_F(SubjectTest, DisconnectDropsQueuedAndSentReferences) {
  ASSERT_EQ(Connect(0, 1, 4), oSUCCESS);
  RCRegion* sent = NewRegion();
  RCRegion* queued = NewRegion();
  // One assert allows one message: the first region goes out and the second stays queued. The
  // disconnection thus has to release a reference of either sort.
  Ready(wire::ReadyAssert);
  Send({sent});
  Send({queued});
  EXPECT_EQ(sent->GetRefCount(), 2);
  EXPECT_EQ(queued->GetRefCount(), 2);
  wire::DisconnectPayload gone{ObserverConnect};
  Words msg = Delivered(wire::KindDisconnect, 0, SubjectControl.selector, gone);
  subject.ControlHandler(msg.data(), oSUCCESS);
  EXPECT_EQ(sent->GetRefCount(), 1);
  EXPECT_EQ(queued->GetRefCount(), 1);
  EXPECT_FALSE(subject.IsConnected(ObserverNotify));
  EXPECT_EQ(subject.SetData(ObserverNotify, sent), oNOT_CONNECTED);
}

// The payload is the one that ends the connection in the test above, but the sender is the
// observer's object instead of 0, the system.
TEST_F(SubjectTest, ADisconnectNotFromTheSystemIsIgnored) {
  ASSERT_EQ(Connect(0, 1, 4), oSUCCESS);
  wire::DisconnectPayload gone{ObserverConnect};
  Words msg = Delivered(wire::KindDisconnect, ObserverOID, SubjectControl.selector, gone);
  testing::internal::CaptureStdout();
  subject.ControlHandler(msg.data(), oSUCCESS);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Error ! OSubject::ControlHandler()\n\tnot a control message\n");
  EXPECT_TRUE(subject.IsConnected(ObserverNotify));
}

// Ready messages that must change nothing: no send, no reference dropped.
TEST_F(SubjectTest, MalformedReadyMessagesAreRejected) {
  // The setup leaves one region out and another notification queued. A bad message that was
  // wrongly obeyed would show either as a dropped reference or as a message sent.
  ASSERT_EQ(Connect(0, 1, 4), oSUCCESS);
  RCRegion* region = NewRegion();
  Ready(wire::ReadyAssert);
  Send({region});
  ASSERT_EQ(Notifications().size(), 1u);
  Send({NewRegion()});  // waits for the next assert

  // One region handed back makes 16 + 8 = 24 bytes. The payloads below copy this one and change a
  // single field.
  wire::ReadyPayload good{ObserverNotify, wire::ReadyAssert, 1, {}};
  good.regions[0] = wire::ReturnedRegion{region->GetMemoryID(), region->GetOffset()};
  wire::ReadyPayload tooMany = good;
  tooMany.count = 14;
  wire::ReadyPayload badCommand = good;
  badCommand.command = 5;
  wire::ReadyPayload otherObserver = good;
  otherObserver.observerNotify = EntryAddress{ObserverOID, 9};
  // Most cases break one thing: a length of 16 fits no region and 32 fits two, while the count
  // says one; a count of 14 comes with bytes for 13; sender 3 does not own the entry of object 2.
  // The last is well formed but names an entry that never connected, hence its different line.
  struct Case {
    const char* name;
    uint32_t kind;
    OID sender;
    wire::ReadyPayload payload;
    uint32_t bytes;
    const char* line;
  } cases[] = {
      {"kind", wire::KindNotify, ObserverOID, good, 24, "malformed ready message"},
      {"short", wire::KindReady, ObserverOID, good, 16, "malformed ready message"},
      {"long", wire::KindReady, ObserverOID, good, 32, "malformed ready message"},
      {"count", wire::KindReady, ObserverOID, tooMany, 16 + 8 * 13, "malformed ready message"},
      {"command", wire::KindReady, ObserverOID, badCommand, 24, "malformed ready message"},
      {"sender", wire::KindReady, 3, good, 24, "malformed ready message"},
      {"observer", wire::KindReady, ObserverOID, otherObserver, 24,
       "the observer is not connected"},
  };
  // All cases run against the same subject, so each relies on those before it having changed
  // nothing.
  for (const Case& c : cases) {
    Words msg = Delivered(c.kind, c.sender, SubjectReady.selector, c.payload, c.bytes);
    testing::internal::CaptureStdout();
    subject.ReadyHandler(msg.data());
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string("Error ! OSubject::ReadyHandler()\n\t") + c.line + "\n")
        << c.name;
    EXPECT_EQ(region->GetRefCount(), 2) << c.name;
    EXPECT_TRUE(Notifications().empty()) << c.name;
  }
  // The unaltered message is sent last: it hands the region back and releases the waiting
  // notification, which shows that the cases failed by their own defects and that the subject
  // still works.
  Words msg = Delivered(wire::KindReady, ObserverOID, SubjectReady.selector, good, 24);
  subject.ReadyHandler(msg.data());
  EXPECT_EQ(region->GetRefCount(), 1);
  EXPECT_EQ(Notifications().size(), 1u);
}

// What an observer asks is cut to the subject's own bound: a maxQueue of
// 2^32 - 1 queues at most MaxQueue, the oldest dropped, with one line.
TEST_F(SubjectTest, AnObserversMaxQueueIsCutToTheSubjectsBound) {
  testing::internal::CaptureStderr();
  ASSERT_EQ(Connect(0, 1, 0xFFFFFFFFu), oSUCCESS);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "object 1: the observer 2:8 asked to queue 4294967295 notifications; cut to " +
                std::to_string(OSubject::MaxQueue) + "\n");
  RCRegion* region = NewRegion();
  const uint32_t extra = 100;
  // The observer never asserted readiness, so everything stays queued, and the last 100
  // notifications push out the 100 oldest.
  for (uint32_t i = 0; i < OSubject::MaxQueue + extra; ++i) Send({region});
  EXPECT_EQ(CountsNow().queued, OSubject::MaxQueue);
  EXPECT_EQ(CountsNow().dropped, extra);
  // While queued, each item holds its own reference, even for the same region; dropped items have
  // given theirs back.
  EXPECT_EQ(region->GetRefCount(), 1 + static_cast<int32_t>(OSubject::MaxQueue));
}

// An observer that asserts readiness and never hands anything back is
// treated as not ready once MaxOutstanding distinct regions are out: nothing more
// goes, the queue keeps the newest; regions handed back let it go on.
TEST_F(SubjectTest, RegionsOutAtTheBoundStopSendingUntilSomeComeBack) {
  ASSERT_EQ(Connect(0, 1, 4), oSUCCESS);
  std::vector<RCRegion*> out;
  testing::internal::CaptureStderr();
  // Each round uses a new region and hands nothing back, so the regions out grow by one per round
  // until they reach the bound.
  for (uint32_t i = 0; i < OSubject::MaxOutstanding; ++i) {
    Ready(wire::ReadyAssert);
    out.push_back(NewRegion(16));
    Send({out.back()});
  }
  EXPECT_EQ(Notifications().size(), OSubject::MaxOutstanding);
  // Six more asserts and sends get nothing through. With maxQueue 4, the queue keeps the last four
  // and drops two, and the line about the bound is printed once, not six times.
  for (int i = 0; i < 6; ++i) {
    Ready(wire::ReadyAssert);
    Send({NewRegion(16)});
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "object 1: the observer 2:8 holds " + std::to_string(OSubject::MaxOutstanding) +
                " regions sent and not handed back; nothing more goes until some come back\n");
  EXPECT_TRUE(Notifications().empty());
  EXPECT_EQ(CountsNow().queued, 4u);
  EXPECT_EQ(CountsNow().dropped, 2u);
  // One back: the oldest queued goes.
  Ready(wire::ReadyAssert, {out[0]});
  EXPECT_EQ(out[0]->GetRefCount(), 1);
  std::vector<Items> sent = Notifications();
  ASSERT_EQ(sent.size(), 1u);
  // The last six entries of `regions` are those made after the bound was reached. The first two of
  // them were dropped, so the fourth from the end is the oldest still queued.
  EXPECT_TRUE(Names(sent[0][0], regions[regions.size() - 4])) << "the oldest kept";
}

// One region sent over and over to an observer that keeps it (the manager
// keeps every registered region) costs one entry and one reference, never
// the bound: each send is counted, each hand-back returns one send, and the
// subject lets go of the region with the last send back. A hand-back of a
// region never sent, or of more sends than went, changes nothing.
TEST_F(SubjectTest, RepeatedSendsOfOneRegionAreCountedNotKept) {
  ASSERT_EQ(Connect(0, 1, 4), oSUCCESS);
  RCRegion* region = NewRegion(16);
  RCRegion* other = NewRegion(16);
  // With distinct regions this many sends would pass the bound by 100; with a single one they make
  // one entry with a growing count.
  const uint32_t sends = OSubject::MaxOutstanding + 100;
  testing::internal::CaptureStderr();
  for (uint32_t i = 0; i < sends; ++i) {
    Ready(wire::ReadyAssert);
    Send({region});
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no bound reached";
  EXPECT_EQ(Notifications().size(), sends);
  EXPECT_EQ(region->GetRefCount(), 2) << "the test's and the subject's one";
  Ready(wire::ReadyAssert, {other, other});  // never sent: not the subject's to drop
  EXPECT_EQ(other->GetRefCount(), 1);
  // Starting at 1 hands back one send fewer than went out, so the subject still has to keep its
  // reference.
  for (uint32_t i = 1; i < sends; ++i) Ready(wire::ReadyAssert, {region});
  EXPECT_EQ(region->GetRefCount(), 2) << "one send still out";
  // Two hand-backs arrive for the one send left. The first releases the subject's reference and
  // the second is ignored; dropping again would take the test's own.
  Ready(wire::ReadyAssert, {region, region});
  EXPECT_EQ(region->GetRefCount(), 1) << "the last send back lets it go, once";
  EXPECT_EQ(Notifications().size(), 0u);
}

// An observer that asks the largest queue gets MaxQueue, which holds at
// least as many answers as the manager holds requests for one peer.
TEST_F(SubjectTest, AQueueHoldsTheAnswersOfEveryHeldRequest) {
  testing::internal::CaptureStderr();
  ASSERT_EQ(Connect(0, 1, 200000), oSUCCESS);
  // Nothing printed means that the request was not cut, so MaxQueue is at least 200000.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  RCRegion* region = NewRegion();
  for (uint32_t i = 0; i < 200000; ++i) Send({region});
  EXPECT_EQ(CountsNow().queued, 200000u);
  EXPECT_EQ(CountsNow().dropped, 0u);
  uint32_t items = 0;
  // Each assert lets one message go, with up to 13 of the single-item notifications. 200000 / 13
  // is 15384 rounds, which carry 199992 items, and the one added round takes the last 8. Nothing
  // is handed back, yet the bound on regions out is not met, as it is one region throughout.
  for (int round = 0; round < 200000 / 13 + 1; ++round) {
    Ready(wire::ReadyAssert);
    for (const Items& sent : Notifications()) items += static_cast<uint32_t>(sent.size());
  }
  EXPECT_EQ(items, 200000u);
  EXPECT_EQ(region->GetRefCount(), 2) << "sent 200000 times, one reference";
}

}  // namespace
