// The two objects of the runtime benchmark, one program with two roles
// (chosen by the name it is started as): the sender's subject sends one
// region of `size` bytes, the receiver's observer hands it straight back
// with AssertReady, `rounds` times. The sender then prints
//   bench_sender: rounds N first NS total NS median NS p10 NS p90 NS
// where `first` is the first round trip (it includes attaching the region
// in the receiver), `total` all of them, and the median and spread are
// those of the round trips after the first.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_samples.h"
#include "region/rc_region.h"
#include "tests/support/test_peer.h"

namespace {

using bench::Now;

class BenchSender : public TestPeer {
 public:
  BenchSender() : TestPeer("bench_sender", {"size", "rounds"}) {}

  // The receiver's first AssertReady starts the clock; every later one
  // hands the region back and ends a round trip.
  void OnReady(const ReadyEvent&) override {
    if (region_ == nullptr) {
      region_ = new RCRegion(static_cast<uint32_t>(Setting("size", 4096)));
      start_ = Now();
    } else if (region_->GetRefCount() == 1) {
      int64_t now = Now();
      if (++done_ == 1) {
        first_ = now - start_;
      } else {
        samples_.push_back(now - sentAt_);
      }
      if (done_ == Setting("rounds", 1000)) {
        std::sort(samples_.begin(), samples_.end());
        Print("rounds " + std::to_string(done_) + " first " + std::to_string(first_) + " total " +
              std::to_string(now - start_) + " median " +
              std::to_string(bench::Percentile(samples_, 0.5)) + " p10 " +
              std::to_string(bench::Percentile(samples_, 0.1)) + " p90 " +
              std::to_string(bench::Percentile(samples_, 0.9)));
        return;
      }
    } else {
      return;
    }
    subject->SetData(Target(), region_);
    sentAt_ = Now();
    subject->Notify(Target());
  }

 private:
  RCRegion* region_ = nullptr;
  int done_ = 0;
  int64_t start_ = 0;
  int64_t first_ = 0;
  int64_t sentAt_ = 0;
  std::vector<int64_t> samples_;
};

class BenchReceiver : public TestPeer {
 public:
  BenchReceiver() : TestPeer("bench_receiver") {}

  void OnStart() override { observer->AssertReady(); }

  void OnNotify(const NotifyEvent& event) override {
    // Touch the data: it is there without a copy, whatever its size.
    const void* data = event.DataAt(0);
    if (data != nullptr) sum_ += *static_cast<const uint8_t*>(data);
    observer->AssertReady();
  }

 private:
  uint32_t sum_ = 0;
};

}  // namespace

int main(int, char** argv) {
  const char* name = std::strrchr(argv[0], '/');
  name = name == nullptr ? argv[0] : name + 1;
  if (std::strcmp(name, "bench_sender") == 0) {
    static BenchSender sender;
    return RunTestPeer(&sender);
  }
  static BenchReceiver receiver;
  return RunTestPeer(&receiver);
}
