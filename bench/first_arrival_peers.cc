// The peers of first_arrival_bench.cc: one program, whose role is the name
// it is started as. Both print one line of "name value" pairs after
// "<role>: ".
//
//   arrival_pinger  sends the ponger one 4 KiB region at a time and times
//                   the cycle, from its Notify to the ponger's answer in
//                   its notify entry. Rounds alternate: a fresh region (made
//                   and allowed, its byte 0 written, before the clock
//                   starts), then the one region the ponger has mapped
//                   since the start. After `warmup` rounds of each it
//                   counts `samples` of each and prints their p50, p99,
//                   p99.9 and mean (ns), "fresh_" and "mapped_" before each.
//                   The fresh regions are deleted once all are counted (a
//                   call to objrun between rounds would be timed with the
//                   next, whose peer shares objrun's CPU). Every round waits `pause_us` before its
//                   clock starts (busy with `busy 1`, else asleep), after the calls to objrun that
//                   make and delete fresh regions, so that objrun has sent the descriptor and gone
//                   back to waiting, as it has for a region registered before it is asked for.
//   arrival_ponger  reads byte 0 of each region that arrives (its first
//                   touch), sends the same region back and asserts
//                   readiness again. With `ahead 0` it asks objrun for no
//                   descriptor ahead, so that each fresh region is attached
//                   by a call. At Stop it prints how many regions it mapped
//                   from a descriptor sent ahead.
//
// Single-threaded: everything runs inside the object's entries.
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_samples.h"
#include "platform/os/os.h"
#include "region/rc_region.h"
#include "tests/support/test_peer.h"

namespace {

using bench::Now;
using bench::Percentile;

constexpr uint32_t Bytes = 4096;

class Pinger : public TestPeer {
 public:
  Pinger() : TestPeer("arrival_pinger", {"warmup", "samples", "pause_us", "busy"}) {}

  void OnStart() override {
    observer->AssertReady();
    kept_ = Make();
  }

  void OnReady(const ReadyEvent& event) override {
    if (!event.IsAssert()) return;
    ready_ = true;
    Pump();
  }

  void OnNotify(const NotifyEvent& event) override {
    const int64_t now = Now();
    if (event.dataCount != 1 || sentAt_ == 0) return;
    const int64_t cycle = now - sentAt_;
    sentAt_ = 0;
    const int warmup = Setting("warmup", 200);
    const size_t samples = static_cast<size_t>(Setting("samples", 2000));
    std::vector<int64_t>& into = fresh_ ? freshSamples_ : mappedSamples_;
    if (round_ / 2 > warmup && into.size() < samples) into.push_back(cycle);
    answered_ = true;
    observer->AssertReady();
    if (!done_ && freshSamples_.size() == samples && mappedSamples_.size() == samples) {
      done_ = true;
      for (MemoryRegionID id : spent_) DeleteSharedMemoryRegion(id);
      spent_.clear();
      Print(Figures("fresh_", &freshSamples_) + " " + Figures("mapped_", &mappedSamples_));
    }
    Pump();
  }

 private:
  // The next round, once the last is answered and the ponger is ready.
  void Pump() {
    if (done_ || !ready_ || !answered_) return;
    ++round_;
    fresh_ = round_ % 2 == 1;
    RCRegion* region = kept_;
    if (fresh_) {
      region = Make();
      if (region == nullptr) return;
    }
    ready_ = false;
    answered_ = false;
    subject->SetData(Target(), region);
    if (fresh_) {
      spent_.push_back(region->GetMemoryID());
      region->DecRef();  // the subject holds its own until it comes back
    }
    Pause();
    sentAt_ = Now();
    subject->Notify(Target());
  }

  void Pause() const {
    const auto pause = std::chrono::microseconds(Setting("pause_us", 0));
    if (Setting("busy", 0) == 0) {
      std::this_thread::sleep_for(pause);
      return;
    }
    const auto until = std::chrono::steady_clock::now() + pause;
    while (std::chrono::steady_clock::now() < until) {
    }
  }

  // A new region, allowed, its byte 0 written; null (with a line) when it
  // cannot be had.
  RCRegion* Make() {
    MemoryRegionID id = 0;
    void* base = nullptr;
    if (NewSharedMemoryRegion(Bytes, RegionMayBeShared, &id, &base) != sSUCCESS ||
        AllowToAttachMemoryRegion(id, 1, 0, 0) != sSUCCESS) {
      Print("cannot make a region");
      return nullptr;
    }
    static_cast<uint8_t*>(base)[0] = static_cast<uint8_t>(round_);
    return new RCRegion(id, 0, static_cast<uint8_t*>(base), Bytes);
  }

  static std::string Figures(const std::string& prefix, std::vector<int64_t>* samples) {
    std::sort(samples->begin(), samples->end());
    int64_t sum = 0;
    for (int64_t sample : *samples) sum += sample;
    return prefix + "p50 " + std::to_string(Percentile(*samples, 0.5)) + " " + prefix + "p99 " +
           std::to_string(Percentile(*samples, 0.99)) + " " + prefix + "p999 " +
           std::to_string(Percentile(*samples, 0.999)) + " " + prefix + "mean " +
           std::to_string(sum / static_cast<int64_t>(samples->size()));
  }

  RCRegion* kept_ = nullptr;
  std::vector<MemoryRegionID> spent_;
  std::vector<int64_t> freshSamples_;
  std::vector<int64_t> mappedSamples_;
  int round_ = 0;
  bool fresh_ = false;
  bool ready_ = false;
  bool answered_ = true;
  bool done_ = false;
  int64_t sentAt_ = 0;
};

class Ponger : public TestPeer {
 public:
  Ponger() : TestPeer("arrival_ponger", {"ahead"}) {}

  void OnInit() override {
    if (Setting("ahead", 1) == 0) SetRegionsAheadBound(0);
  }
  void OnStart() override { observer->AssertReady(); }

  void OnNotify(const NotifyEvent& event) override {
    for (int32_t i = 0; i < event.dataCount; ++i) {
      RCRegion* region = event.RegionAt(i);
      touched_ += *static_cast<volatile uint8_t*>(region->GetBase());
      subject->SetData(Target(), region);
    }
    subject->Notify(Target());
    observer->AssertReady();
  }

  void OnStop() override {
    Print("mapped_ahead " + std::to_string(RegionsMappedAhead()) + " touched " +
          std::to_string(touched_ % 2));
  }

 private:
  uint32_t touched_ = 0;
};

}  // namespace

int main(int, char** argv) {
  const std::string name = argv[0];
  if (name.find("arrival_ponger") != std::string::npos) {
    static Ponger ponger;
    return RunTestPeer(&ponger);
  }
  static Pinger pinger;
  return RunTestPeer(&pinger);
}
