// A registrar that registers one key anew, again and again, as a
// well-behaved one does: the next registration only once the manager has
// said it is ready again (its ready message means the last one was
// handled), every region a new one that it never touches again.
//
// Script ($PROBE_DIR/reregistrar.script, see tests/support/test_peer.h):
//   subject NAME      its RegisterRegion subject
//   key N             the key (3)
//   count N           registrations in all (100000)
//   size N            bytes of each region, header included (128)
//   packed 1          regions from the unit allocator as they are (many
//                     to a memory region), not rounded up to whole pages
//                     as SMMSharedMemRegion::Allocate does
// Prints "reregistrar: registered N ns T" every 10,000 and at the end, and
// "reregistrar: cannot allocate after N" if the memory runs out.
#include <chrono>
#include <string>

#include "region/rc_region.h"
#include "region/smm_shared_mem_region.h"
#include "tests/support/test_peer.h"

namespace {

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class Reregistrar : public TestPeer {
 public:
  Reregistrar()
      : TestPeer("reregistrar", {"key", "count", "size", "packed"}),
        key_(Setting("key", 3)),
        count_(Setting("count", 100000)),
        size_(static_cast<uint32_t>(Setting("size", 128))),
        packed_(Setting("packed", 0) != 0) {}

  void OnStart() override {
    start_ = Now();
    Next();
  }

  void OnReady(const ReadyEvent& event) override {
    if (event.IsAssert()) Next();
  }

 private:
  void Next() {
    if (done_ >= count_ || stopped_) return;
    SMMSharedMemRegion region;
    if (packed_) {
      RCRegion* record = new RCRegion(size_);
      region.SetRegion(record);
      record->DecRef();  // the handle's reference is the one left
    } else {
      region.Allocate(size_ - static_cast<uint32_t>(sizeof(RegionHeader)));
    }
    if (region.GetData() == nullptr) {
      stopped_ = true;
      return Print("cannot allocate after " + std::to_string(done_));
    }
    region.SetRegionID(key_);
    subject->SetData(region.GetRCRegion());
    subject->NotifyObservers();
    if (++done_ % 10000 == 0 || done_ == count_) {
      Print("registered " + std::to_string(done_) + " ns " + std::to_string(Now() - start_));
    }
  }

  const int32_t key_;
  const int count_;
  const uint32_t size_;
  const bool packed_;
  int done_ = 0;
  bool stopped_ = false;
  int64_t start_ = 0;
};

}  // namespace

int main() {
  static Reregistrar peer;
  return RunTestPeer(&peer);
}
