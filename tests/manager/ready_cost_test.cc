// What one request costs the manager in messages, driven in-process: the
// test plays the system and every peer, delivers the messages to the
// manager's entries and counts what the manager sends. Regions come from
// this process, so the manager sees them at their own base. The manager's
// services are made once, so one test drives it from start to end.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "manager/protocol.h"
#include "manager/shared_mem_mgr.h"
#include "region/rc_region.h"
#include "tests/support/message_capture.h"

namespace {

SharedMemMgr manager;

// A peer's entries, by the selectors every peer of this test uses.
EntryAddress Entry(OID peer, int32_t selector) { return EntryAddress{peer, selector}; }
constexpr int32_t PeerSubjectControl = 4;  // its RequestRegion (or RegisterRegion) subject
constexpr int32_t PeerSubjectReady = 5;
constexpr int32_t PeerObserverConnect = 6;  // its observer connected to SendRegion
constexpr int32_t PeerObserverNotify = 8;

constexpr OID Registrar = 100;
constexpr int32_t Key = 3;

void Deliver(void (*entry)(void*), Words msg) { entry(msg.data()); }

void (*ManagerEntry(int32_t selector))(void*) { return FindEntry(EntryTable, selector); }

// The peer's subject connected to one of the manager's observers: the
// system's connect message, then the subject's answer to the control.
void ConnectSubject(OID peer, void (*connectEntry)(void*), int32_t connectSelector) {
  wire::ConnectPayload connect{Entry(peer, PeerSubjectControl)};
  Deliver(connectEntry, Delivered(wire::KindConnect, 0, connectSelector, connect));
  wire::ControlAckPayload ack{Entry(peer, PeerSubjectControl), Entry(peer, PeerSubjectReady),
                              oSUCCESS};
  Deliver(connectEntry, Delivered(wire::KindControlAck, peer, connectSelector, ack));
}

// The peer's observer tells the manager's subject that it is ready, handing
// back `back`.
void ObserverReady(OID peer, const std::vector<wire::ReturnedRegion>& back = {}) {
  wire::ReadyPayload ready{Entry(peer, PeerObserverNotify), wire::ReadyAssert, 0, {}};
  for (const wire::ReturnedRegion& region : back) ready.regions[ready.count++] = region;
  Deliver(ManagerEntry(mgr::SelSendRegionReady),
          Delivered(wire::KindReady, peer, mgr::SelSendRegionReady, ready,
                    wire::ReadyLayout.Bytes(ready.count)));
}

// A requester: its RequestRegion subject and its observer of SendRegion.
void ConnectRequester(OID peer) {
  ConnectSubject(peer, ManagerEntry(mgr::SelRequestRegionConnect), mgr::SelRequestRegionConnect);
  wire::ControlPayload control{Entry(peer, PeerObserverConnect), Entry(peer, PeerObserverNotify), 0,
                               1, 16};
  Deliver(ManagerEntry(mgr::SelSendRegionControl),
          Delivered(wire::KindControl, peer, mgr::SelSendRegionControl, control));
  ObserverReady(peer);
}

// A notification of one region from the peer's subject.
Words NotificationOf(OID peer, const RCRegion* region, int32_t selector) {
  wire::NotifyPayload notify{Entry(peer, PeerSubjectControl), 1, {}};
  notify.items[0] = wire::NotifyItem{region->GetMemoryID(), region->GetOffset(), region->GetSize()};
  return Delivered(wire::KindNotify, peer, selector, notify, wire::NotifyLayout.Bytes(1));
}

class ManagerReadyCost : public ::testing::Test {
 protected:
  // Once for the whole program: the manager's services are made once.
  static void SetUpTestSuite() {
    MessageCapture capture;
    manager.DoInit(SystemEvent(nullptr));
    ConnectRequester(2);
    ConnectSubject(Registrar, ManagerEntry(mgr::SelRegisterRegionConnect),
                   mgr::SelRegisterRegionConnect);
    manager.DoStart(SystemEvent(nullptr));
    RCRegion* region = new RCRegion(64u);
    std::memcpy(region->GetBase(), &Key, sizeof(Key));
    Deliver(ManagerEntry(mgr::SelRegisterRegionNotify),
            NotificationOf(Registrar, region, mgr::SelRegisterRegionNotify));
    region->DecRef();  // the manager's row keeps it
  }

  // One request of `peer` for the registered key, from its notification to
  // the return of the answer: what the manager sent meanwhile.
  std::vector<Words> Round(OID peer) {
    RCRegion* request = new RCRegion(mgr::RequestItemSize);
    RequestInfo info{Key, Entry(peer, PeerObserverNotify)};
    std::memcpy(request->GetBase(), &info, sizeof(info));
    capture.Take();
    Deliver(ManagerEntry(mgr::SelRequestRegionNotify),
            NotificationOf(peer, request, mgr::SelRequestRegionNotify));
    std::vector<Words> sent = capture.Take();
    for (const Words& msg : sent) {
      if (KindOf(msg) != wire::KindNotify) continue;
      auto answer = PayloadOf<wire::NotifyPayload>(msg);
      ObserverReady(peer, {wire::ReturnedRegion{answer.items[0].memoryID, answer.items[0].offset}});
    }
    for (const Words& msg : capture.Take()) sent.push_back(msg);
    request->DecRef();
    return sent;
  }

  // Checks that a round was the answer to `peer` and the ready for its next
  // request, nothing else; answers the number of messages.
  size_t CostOfARound(OID peer) {
    std::vector<Words> sent = Round(peer);
    std::vector<std::pair<uint32_t, EntryAddress>> seen;
    for (const Words& msg : sent) seen.emplace_back(KindOf(msg), DestinationOf(msg));
    std::vector<std::pair<uint32_t, EntryAddress>> expected = {
        {wire::KindNotify, Entry(peer, PeerObserverNotify)},
        {wire::KindReady, Entry(peer, PeerSubjectReady)}};
    EXPECT_EQ(seen, expected) << "requester " << peer;
    return sent.size();
  }

  MessageCapture capture;
};

TEST_F(ManagerReadyCost, OneRequestCostsTheSameWithSixteenRequestersAsWithOne) {
  size_t alone = CostOfARound(2);
  for (OID peer = 3; peer < 2 + 16; ++peer) ConnectRequester(peer);
  // A closed loop: each of the sixteen in turn, twice.
  for (int turn = 0; turn < 2; ++turn) {
    for (OID peer = 2; peer < 2 + 16; ++peer) {
      EXPECT_EQ(CostOfARound(peer), alone) << "requester " << peer << ", turn " << turn;
    }
  }
}

}  // namespace

SharedMemMgr& TheSharedMemMgr() { return manager; }
