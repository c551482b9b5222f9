// A test program whose subject is connected to its own observer: the
// handshake calls the control entry directly, and a region sent comes back
// to its creator at its own base.
#include <string>

#include "region/rc_region.h"
#include "tests/support/test_peer.h"

namespace {

class Loopback : public TestPeer {
 public:
  Loopback() : TestPeer("loopback") {}

  void OnStart() override {
    Print("AssertReady=" + std::to_string(observer->AssertReady()));
    region_ = new RCRegion(32u);
    region_->GetBase()[0] = 42;
    subject->SetData(Target(), region_);
    subject->Notify(Target());
    Print("sent, count " + std::to_string(region_->GetRefCount()));
  }

  void OnNotify(const NotifyEvent& event) override {
    RCRegion* received = event.RegionAt(0);
    if (received == nullptr) return Print("got nothing");
    bool same = received->GetBase() == region_->GetBase() && received != region_;
    Print("got " + std::to_string(event.dataCount) + ", own base " + (same ? "yes" : "no") +
          ", byte " + std::to_string(static_cast<const uint8_t*>(event.DataAt(0))[0]) +
          ", counts " + std::to_string(region_->GetRefCount()) + " " +
          std::to_string(received->GetRefCount()));
    Print("AssertReady=" + std::to_string(observer->AssertReady()));
  }

  void OnReady(const ReadyEvent& event) override {
    Print("ready " + std::to_string(event.command) + ", count " +
          std::to_string(region_->GetRefCount()));
  }

 private:
  RCRegion* region_ = nullptr;
};

Loopback loopback;

}  // namespace

int main() { return RunTestPeer(&loopback); }
