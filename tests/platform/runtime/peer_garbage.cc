// A test program connected as a subject that sends its observer, besides
// one good notification, messages that get past the system's checks but
// that the observer must refuse: a region that does not exist, an item
// beyond the end of its region, and a message of another kind.
#include <string>

#include "platform/os/os.h"
#include "platform/runtime/messaging.h"
#include "platform/transport/system_channel.h"
#include "platform/transport/wire.h"
#include "region/rc_region.h"
#include "tests/support/test_peer.h"

namespace {

class Garbage : public TestPeer {
 public:
  Garbage() : TestPeer("garbage") {}

  void OnStart() override {
    RCRegion* region = new RCRegion(64u);
    region->GetBase()[0] = 7;
    Print("region " + std::to_string(region->GetMemoryID()));
    EntryAddress self{oid, ControlSelector};
    SendNotify(wire::NotifyItem{9999, 0, 4}, self);
    SendNotify(wire::NotifyItem{region->GetMemoryID(), 0xfffffff0u, 0x20}, self);
    wire::ReadyPayload ready{EntryAddress{oid, NotifySelector}, wire::ReadyAssert, 0, {}};
    Send(wire::KindReady, &ready, 16);
    subject->SetData(Target(), region);
    subject->Notify(Target());
    region->DecRef();
  }

 private:
  void SendNotify(const wire::NotifyItem& item, const EntryAddress& self) {
    wire::NotifyPayload notify{self, 1, {item}};
    Send(wire::KindNotify, &notify, 24);
  }
  void Send(uint32_t kind, const void* payload, uint32_t bytes) {
    wire::Frame msg(kind, Target().oid, NotifySelector, payload, bytes);
    SystemChannel::Get()->Send(msg.Words(), msg.Bytes());
  }
};

Garbage garbage;

}  // namespace

int main() { return RunTestPeer(&garbage); }
