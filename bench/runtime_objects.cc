// The two objects of the runtime benchmark, one program with two roles
// (chosen by the name it is started as): the sender's subject sends one
// region of `size` bytes, the receiver's observer hands it straight back
// with AssertReady, `rounds` times. The sender then prints
//   bench_sender: rounds N first NS total NS
// where `first` is the first round trip (it includes attaching the region
// in the receiver) and `total` all of them.
#include <chrono>
#include <cstring>
#include <string>

#include "region/rc_region.h"
#include "tests/support/test_peer.h"

namespace {

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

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
      if (++done_ == 1) first_ = Now() - start_;
      if (done_ == Setting("rounds", 1000)) {
        Print("rounds " + std::to_string(done_) + " first " + std::to_string(first_) + " total " +
              std::to_string(Now() - start_));
        return;
      }
    } else {
      return;
    }
    subject->SetData(Target(), region_);
    subject->Notify(Target());
  }

 private:
  RCRegion* region_ = nullptr;
  int done_ = 0;
  int64_t start_ = 0;
  int64_t first_ = 0;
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
