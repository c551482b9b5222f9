// A test program whose observer takes `count` notifications of one region
// each, region i carrying i mod 256 in its byte 0, keeps them mapped, and
// asserts readiness after each. After the last it prints "got N, ahead H,
// mapped ahead M, wrong W": H the descriptors ahead it holds unmapped
// then, M the regions it mapped from one, W the regions whose byte 0 was
// not their number's.
#include <string>

#include "platform/os/os.h"
#include "region/rc_region.h"
#include "tests/support/test_peer.h"

namespace {

class FirstReceiver : public TestPeer {
 public:
  FirstReceiver() : TestPeer("first_receiver", {"count"}) {}

  void OnStart() override { observer->AssertReady(); }

  void OnNotify(const NotifyEvent& event) override {
    for (int32_t i = 0; i < event.dataCount; ++i) {
      ++got_;
      if (event.RegionAt(i)->GetBase()[0] != static_cast<uint8_t>(got_)) ++wrong_;
    }
    if (got_ == Setting("count", 1)) {
      Print("got " + std::to_string(got_) + ", ahead " + std::to_string(RegionsAheadHeld()) +
            ", mapped ahead " + std::to_string(RegionsMappedAhead()) + ", wrong " +
            std::to_string(wrong_));
    }
    observer->AssertReady();
  }

 private:
  int got_ = 0;
  int wrong_ = 0;
};

FirstReceiver receiver;

}  // namespace

int main() { return RunTestPeer(&receiver); }
