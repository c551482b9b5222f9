// A peer of the region manager that floods it, for the flood tests and
// bench/hostile_peers.sh. It speaks the wire protocol by hand
// (tests/objrun/wire_peer.h): it plays the handshakes of its two
// connections as a well-behaved peer would (its subject
// "Flood.RequestRegion.RequestInfo.S" to the manager's RequestRegion
// observer, its observer "Flood.ReceiveRegion.SMMSharedMemRegion.O"
// answered by the manager's SendRegion subject), and from Start on writes,
// whenever its ring to the manager has room, what the line "scenario NAME"
// of $PROBE_DIR/<program name>.script says:
//   refusals   a notification to the manager's entry 77, which the manager
//              never announced to it: refused by the manager's end of the
//              channel, no entry runs
//   readies    a ready assert for its observer, handing nothing back
//   handbacks  first notifications of 13 requests for key 3 and readies, until the manager holds
//              OSubject::MaxOutstanding regions sent to it, none handed
//              back; then ready asserts that hand back 13 regions it was
//              never sent
//   attach     a notification of 13 items in a region of its own that it
//              never allowed anyone to attach: the manager asks the system
//              for it and is refused each time
// It reads its ring throughout (the manager's readies and answers), and
// keeps answering the lifecycle, so that the run ends as usual; at the end
// it prints "flooder N: wrote M messages".
#include <fstream>
#include <iostream>
#include <string>

#include "manager/protocol.h"
#include "platform/runtime/subject.h"
#include "tests/objrun/wire_peer.h"
#include "tests/support/script.h"

namespace {

// The manager's entry that the refusals go to: none it announced.
constexpr int32_t UnannouncedSelector = 77;
// Memory ids of the bogus hand-backs: far above what a test run numbers.
constexpr MemoryRegionID BogusMemory = 0x7fff0000;

class Flooder : public WirePeer {
 public:
  explicit Flooder(RawObject* self)
      : WirePeer(self, "Flood.RequestRegion.RequestInfo.S",
                 "Flood.ReceiveRegion.SMMSharedMemRegion.O"),
        scenario_(Scenario()) {}

 private:
  void Init() override {
    if (scenario_ != "handbacks" && scenario_ != "attach") return;
    // A page for every item: requests for the key the manager may read, or
    // (attach) memory it may never attach.
    region_ = MakeRequestPage(scenario_ == "handbacks");
    if (region_ == 0) std::cout << "flooder " << Self() << ": cannot make its region" << std::endl;
  }

  // The items of the manager's notifications: the answers it counts.
  static constexpr uint64_t FloodUnderWay = 8192;
  bool marked_ = false;

  void Heard(const Message& msg) override {
    if (msg[1] == wire::KindNotify) answers_ += PayloadOf<wire::NotifyPayload>(msg).count;
  }

  // Writes until the ring to the manager is full; once it has written
  // FloodUnderWay, says so in a marker file, for requesters that begin
  // only once the flood is on (steady_requester.cc).
  void Strike() override {
    if (!marked_ && Written() >= FloodUnderWay) {
      marked_ = true;
      std::ofstream(ScriptPath("flooding")).put('\n');
    }
    const bool handbacks = scenario_ == "handbacks";
    const bool hoarding = handbacks && answers_ < OSubject::MaxOutstanding;
    const EntryAddress& notifyEntry = ManagerNotify();
    const EntryAddress& readyEntry = ManagerReady();
    wire::ReadyPayload ready = ReadyAssert();
    if (scenario_ == "refusals" && notifyEntry.oid != 0) {
      wire::NotifyPayload notify = Notification(0, 0);
      while (Write(wire::KindNotify, UnannouncedSelector, &notify, wire::NotifyLayout.Bytes(0))) {
      }
    } else if (scenario_ == "readies" && readyEntry.oid != 0) {
      while (Write(wire::KindReady, readyEntry.selector, &ready, wire::ReadyLayout.Bytes(0))) {
      }
    } else if (hoarding && region_ != 0 && notifyEntry.oid != 0 && readyEntry.oid != 0) {
      wire::NotifyPayload notify = Notification(wire::MaxItems, region_);
      // A notification of requests, then a ready that lets their answers go.
      if (Write(wire::KindNotify, notifyEntry.selector, &notify,
                wire::NotifyLayout.Bytes(wire::MaxItems))) {
        Write(wire::KindReady, readyEntry.selector, &ready, wire::ReadyLayout.Bytes(0));
      }
    } else if (handbacks && readyEntry.oid != 0) {
      ready.count = wire::MaxItems;
      for (uint32_t i = 0; i < wire::MaxItems; ++i) {
        ready.regions[i] = wire::ReturnedRegion{BogusMemory + i, 0};
      }
      while (Write(wire::KindReady, readyEntry.selector, &ready,
                   wire::ReadyLayout.Bytes(wire::MaxItems))) {
      }
    } else if (scenario_ == "attach" && region_ != 0 && notifyEntry.oid != 0) {
      wire::NotifyPayload notify = Notification(wire::MaxItems, region_);
      while (Write(wire::KindNotify, notifyEntry.selector, &notify,
                   wire::NotifyLayout.Bytes(wire::MaxItems))) {
      }
    }
  }

  const std::string scenario_;
  MemoryRegionID region_ = 0;
  uint32_t answers_ = 0;  // items of the manager's notifications
};

}  // namespace

int main() {
  RawObject self;
  Flooder flooder(&self);
  int status = flooder.Run();
  std::cout << "flooder " << self.Self() << ": wrote " << flooder.Written() << " messages"
            << std::endl;
  return status;
}
