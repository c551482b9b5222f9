// A test program whose observer reports every notification (byte 0, size
// and count of each item), marks each item's byte 1 with 100 + byte 0 and
// asserts readiness again. Settings: keep 1 keeps the first item of every
// notification; die 1 kills the process once it has reported one;
// linger_ms N works silently for N ms inside the notify entry before it
// marks anything.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "region/rc_region.h"
#include "tests/support/test_peer.h"

namespace {

class Receiver : public TestPeer {
 public:
  Receiver() : TestPeer("receiver", {"keep", "die", "linger_ms"}) {}

  void OnStart() override { Print("AssertReady=" + std::to_string(observer->AssertReady())); }

  void OnNotify(const NotifyEvent& event) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(Setting("linger_ms", 0)));
    std::string line = "got " + std::to_string(event.dataCount) + ":";
    for (int32_t i = 0; i < event.dataCount; ++i) {
      RCRegion* region = event.RegionAt(i);
      line += " " + std::to_string(region->GetBase()[0]) + "/" + std::to_string(region->GetSize()) +
              "/" + std::to_string(region->GetRefCount());
      region->GetBase()[1] = static_cast<uint8_t>(100 + region->GetBase()[0]);
    }
    Print(line);
    if (Setting("keep", 0) == 1 && event.dataCount > 0) event.RegionAt(0)->IncRef();
    if (Setting("die", 0) == 1) raise(SIGKILL);
    Print("AssertReady=" + std::to_string(observer->AssertReady()));
  }
};

Receiver receiver;

}  // namespace

int main() { return RunTestPeer(&receiver); }
