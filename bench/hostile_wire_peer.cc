// Two hostile peers of the region manager that speak the wire protocol by
// hand (tests/objrun/wire_peer.h), run beside the demo by
// bench/hostile_peers.sh. Each plays the handshakes of its connections as a well-behaved peer
// would, and from Start on does what no runtime would. One program; the role is the name it is
// started as (a link), its scenario a line "scenario deaf|storm" of $PROBE_DIR/<role>.script.
//
//   deaf   a requester, "Deaf.RequestRegion.RequestInfo.S" and
//          "Deaf.ReceiveRegion.SMMSharedMemRegion.O": from Start on it never
//          reads its ring again, and writes into its ring to the manager,
//          whenever the ring has room and whatever the manager's readiness,
//          a notification of 13 requests for key 3 (one page of its own, the
//          same item 13 times) and a ready for its observer
//   storm  a subject, "Storm.RequestRegion.RequestInfo.S": from Start on it
//          rings the manager's doorbell of their channel in a tight loop,
//          and writes nothing
//
// Both keep answering the lifecycle, so that the run ends as usual. Neither
// prints anything on standard output.
#include "manager/protocol.h"
#include "tests/objrun/wire_peer.h"

namespace {

// Rings of the storm between two looks at the system socket.
constexpr int RingsPerLook = 4096;

// Both count every message they write as offered (ring::Sender::Offer),
// as no channel would, and neither reads its ring once it strikes.
class Deaf : public WirePeer {
 public:
  explicit Deaf(RawObject* self)
      : WirePeer(self, "Deaf.RequestRegion.RequestInfo.S",
                 "Deaf.ReceiveRegion.SMMSharedMemRegion.O") {}

 private:
  // The request: one page that the manager may map, asked for 13 times a
  // notification. Made now, before anything of a connection can arrive
  // while the call waits for its answer.
  void Init() override { request_ = MakeRequestPage(true); }

  bool ReadsWhileStriking() const override { return false; }
  // A full ring waits a millisecond for room.
  int StrikePauseMs() const override { return 1; }
  bool Offers(uint32_t) const override { return true; }

  void Strike() override {
    const EntryAddress& notifyEntry = ManagerNotify();
    const EntryAddress& readyEntry = ManagerReady();
    if (request_ == 0 || notifyEntry.selector == 0 || readyEntry.selector == 0) return;
    wire::NotifyPayload notify = Notification(wire::MaxItems, request_);
    wire::ReadyPayload ready = ReadyAssert();
    while (Write(wire::KindNotify, notifyEntry.selector, &notify,
                 wire::NotifyLayout.Bytes(wire::MaxItems)) &&
           Write(wire::KindReady, readyEntry.selector, &ready, wire::ReadyLayout.Bytes(0))) {
    }
  }

  MemoryRegionID request_ = 0;
};

class Storm : public WirePeer {
 public:
  explicit Storm(RawObject* self) : WirePeer(self, "Storm.RequestRegion.RequestInfo.S", nullptr) {}

 private:
  bool ReadsWhileStriking() const override { return false; }
  bool Offers(uint32_t) const override { return true; }
  // Between two looks at the system (that wait not at all) it rings, and
  // writes nothing.
  void Strike() override {
    for (int i = 0; i < RingsPerLook; ++i) RingPeer();
  }
};

}  // namespace

int main() {
  RawObject self;
  if (Scenario() == "deaf") return Deaf(&self).Run();
  return Storm(&self).Run();
}
