// A test program whose observer reports every notification (byte 0, size
// and count of each item), marks each item's byte 1 with 100 + byte 0 and
// asserts readiness again. Settings: keep 1 keeps the first item of every
// notification; die 1 kills the process once it has reported one;
// linger_ms N works silently for N ms inside the notify entry before it
// marks anything; delay_us N works silently, busy, for 0 to 2N us (a
// different time each notification, round after round) before it asserts
// readiness again, so that its ready reaches a subject that spins for N us
// on either side of the moment its budget ends.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "region/rc_region.h"
#include "tests/support/test_peer.h"

namespace {

class Receiver : public TestPeer {
 public:
  Receiver() : TestPeer("receiver", {"keep", "die", "linger_ms", "delay_us"}) {}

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
    BusyFor(Delay());
    Print("AssertReady=" + std::to_string(observer->AssertReady()));
  }

 private:
  // Quarter-microsecond steps from 0 to 2N us, in an order that never
  // repeats a step twice in a row.
  std::chrono::nanoseconds Delay() {
    int steps = 8 * Setting("delay_us", 0) + 1;
    round_ = (round_ + 37) % steps;
    return std::chrono::nanoseconds(250 * round_);
  }
  static void BusyFor(std::chrono::nanoseconds delay) {
    auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until) {
    }
  }

  int round_ = 0;
};

Receiver receiver;

}  // namespace

int main() { return RunTestPeer(&receiver); }
