// The bench peers of the region manager's benchmark: one program, whose role
// is the name it is started as. Each peer times itself with the monotonic
// clock (one clock for every process of the machine) and prints one line of
// "name value" pairs per result, after "<role>: ".
//
// Requesters have a subject connected to the manager's RequestRegion
// observer and an observer connected to its SendRegion subject:
//   bench_latency    one request at a time for `key`; prints the median, p99
//                    and mean request-to-delivery time after `warmup` rounds
//                    (`budget_ms` or `samples` rounds, whichever ends first),
//                    the memory id and size of what arrived, and the times
//                    it and the manager slept (voluntary context switches,
//                    /proc/PID/status) over the counted rounds
//   bench_held       `count` requests for key r (r = 1..`rounds`), all held;
//                    then asks for key `go` on behalf of the registrar
//                    (object `go_to`), which registers key r; prints when the
//                    first request was sent and when the first and the
//                    `expect`th (default `count`) answer arrived. With `key`,
//                    every round asks for that key instead, which is
//                    registered: nothing is held and no go is sent. With
//                    `pause_ms`, the go waits that long once all are held,
//                    so that every process of the run has slept as long
//                    before the registration whatever `count` is
//   bench_load_K     (any K) one request at a time for `key`, without end;
//                    counts the answers of `window_ms` after `warmup_ms` and
//                    prints their number, time, median, p99, greatest and
//                    the times it slept in that window; with `lead`
//                    also the CPU ticks that objrun (its parent) and shmmgr
//                    spent in that window, from /proc/PID/stat
//   bench_pipelined  `batch` requests per notification for `key`, a new one
//                    each time the manager is ready, at most `window`
//                    unanswered (below the observer's `max`, so that the
//                    manager never has to drop an answer); counts answers
//                    for `budget_ms` after `warmup`
// The registrar has a subject connected to the manager's RegisterRegion
// observer (and, for bench_held, an observer connected to SendRegion):
//   bench_registrar  registers a region of `size` bytes under `key` at Start;
//                    with `rounds`, registers key r (1..rounds) each time
//                    that region comes back to it, and prints the time at
//                    which it sent each registration
//
// A requester sends a notification only when the manager has said it is
// ready (one notification per ready), so the mgr::ObserverMaxQueue (16) that
// the manager's observer lets its subjects queue are never exceeded and
// nothing is dropped.
// Latencies are whole cycles, timed as a ping-pong is: from the requester's
// first action for a request (the ready that hands the last answer back,
// else its Notify) to the answer in its notify entry. The
// the latency and load requesters touch the first and the last page of
// every region that arrives.
//
// Single-threaded: everything runs inside the object's entries.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_samples.h"
#include "manager/protocol.h"
#include "platform/transport/wire.h"
#include "region/rc_region.h"
#include "region/smm_shared_mem_region.h"
#include "tests/support/test_peer.h"

namespace {

using bench::Now;
using bench::Percentile;

class Requester : public TestPeer {
 public:
  Requester(const char* role, const std::vector<std::string>& keys) : TestPeer(role, keys) {}

  void OnStart() override { observer->AssertReady(); }

  void OnReady(const ReadyEvent& event) override {
    if (!event.IsAssert()) return;
    managerReady_ = true;
    Pump();
  }

  void OnNotify(const NotifyEvent& event) override {
    for (int32_t i = 0; i < event.dataCount; ++i) {
      SMMSharedMemRegion region;
      region.SetRegion(event.RegionAt(i));
      if (region.IsValid()) Answered(region);
    }
    ++answerMessages_;
    // Hands the answers back: the handles above are gone. The next
    // request's cycle starts here, whether it goes now or once the manager
    // is ready.
    cycleAt_ = Now();
    observer->AssertReady();
    Pump();
  }

 protected:
  // Sends what the role sends next, if the manager is ready for it.
  virtual void Pump() = 0;
  // One answer, in order of arrival.
  virtual void Answered(const SMMSharedMemRegion& region) = 0;

  bool ManagerReady() const { return managerReady_; }
  int64_t AnswerMessages() const { return answerMessages_; }
  // When the cycle of the last Send began: the ready before it, or its Notify.
  int64_t NotifiedAt() const { return notifiedAt_; }
  EntryAddress Self() const { return EntryAddress{GetOID(), NotifySelector}; }

  // One notification of `count` (at most 13) requests for `key`, each
  // answered to `to`; each request is a small region of its own, which the
  // subject keeps until the manager hands it back.
  void Send(int32_t key, int count, const EntryAddress& to) {
    for (int i = 0; i < count && i < static_cast<int>(wire::MaxItems); ++i) {
      RCRegion* item = new RCRegion(mgr::RequestItemSize);
      if (item->GetBase() != nullptr) {
        RequestInfo info{key, to};
        std::memcpy(item->GetBase(), &info, sizeof(info));
        subject->SetData(item);
      }
      // The subject holds a reference of its own on what it queued.
      item->DecRef();
    }
    notifiedAt_ = cycleAt_ > 0 ? cycleAt_ : Now();
    cycleAt_ = 0;
    subject->NotifyObservers();
    managerReady_ = false;
  }

  // Reads the first and the last byte of what arrived, as a user of it
  // would reach its first and last page.
  void Touch(const SMMSharedMemRegion& region) {
    RCRegion* record = region.GetRCRegion();
    const volatile uint8_t* base = record->GetBase();
    if (base != nullptr && record->GetSize() > 0) touched_ += base[0] + base[record->GetSize() - 1];
  }

 private:
  bool managerReady_ = false;
  int64_t answerMessages_ = 0;
  int64_t notifiedAt_ = 0;
  int64_t cycleAt_ = 0;  // the ready that began the next request's cycle; 0: none
  uint32_t touched_ = 0;
};

// One request at a time for `key`: the next goes when the answer is in and
// the manager is ready again. Every answer is touched.
class ClosedLoopRequester : public Requester {
 public:
  ClosedLoopRequester(const char* role, const std::vector<std::string>& keys)
      : Requester(role, keys), key_(Setting("key", 0)) {}

 protected:
  // The answer to the request in flight, arrived at `now`, `latency` after
  // the request's Notify.
  virtual void Arrived(const SMMSharedMemRegion& region, int64_t now, int64_t latency) = 0;
  // True once no more requests are to go.
  virtual bool Stopped() const { return false; }

  void Pump() override {
    if (Stopped() || waiting_ || !ManagerReady()) return;
    waiting_ = true;
    Send(key_, 1, Self());
  }

  void Answered(const SMMSharedMemRegion& region) override {
    if (!waiting_ || region.GetRegionID() != key_) return;
    Touch(region);
    int64_t now = Now();
    waiting_ = false;
    Arrived(region, now, now - NotifiedAt());
  }

 private:
  const int32_t key_;
  bool waiting_ = false;
};

class LatencyRequester : public ClosedLoopRequester {
 public:
  LatencyRequester()
      : ClosedLoopRequester("bench_latency", {"key", "warmup", "samples", "budget_ms"}),
        warmup_(Setting("warmup", 100)),
        maxSamples_(static_cast<size_t>(Setting("samples", 20000))),
        budget_(Setting("budget_ms", 1000) * int64_t{1000000}) {}

 protected:
  bool Stopped() const override { return done_; }

  void Arrived(const SMMSharedMemRegion& region, int64_t now, int64_t latency) override {
    // The first rounds attach the memory in every process and fill the
    // allocators' free lists; they are not counted.
    if (++rounds_ <= warmup_) {
      start_ = now;
      // Read once, as the counted rounds begin: the reads are the
      // benchmark's, not the request's, and perf stat counts them all.
      if (rounds_ == warmup_) slept_ = Slept();
      return;
    }
    samples_.push_back(latency);
    if (samples_.size() < maxSamples_ && now - start_ < budget_) return;
    done_ = true;
    Switches slept = Slept();
    int64_t total = 0;
    for (int64_t sample : samples_) total += sample;
    std::sort(samples_.begin(), samples_.end());
    RCRegion* record = region.GetRCRegion();
    Print("samples " + std::to_string(samples_.size()) + " median " +
          std::to_string(Percentile(samples_, 0.5)) + " p99 " +
          std::to_string(Percentile(samples_, 0.99)) + " p999 " +
          std::to_string(Percentile(samples_, 0.999)) + " over_5us " +
          std::to_string(samples_.end() -
                         std::upper_bound(samples_.begin(), samples_.end(), int64_t{5000})) +
          " counted_ns " + std::to_string(total) + " mean " +
          std::to_string(total / static_cast<int64_t>(samples_.size())) + " memory " +
          std::to_string(record->GetMemoryID()) + " size " + std::to_string(record->GetSize()) +
          " switches " + std::to_string(slept.self - slept_.self) + " manager_switches " +
          std::to_string(slept.manager - slept_.manager));
  }

 private:
  struct Switches {
    int64_t self;
    int64_t manager;
  };
  // The times this process and the manager (objrun's child named shmmgr)
  // slept.
  static Switches Slept() {
    static const pid_t manager = bench::FindChild(getppid(), "shmmgr");
    return {bench::Sleeps(getpid()), bench::Sleeps(manager)};
  }

  Switches slept_{0, 0};
  const int warmup_;
  const size_t maxSamples_;
  const int64_t budget_;
  bool done_ = false;
  int64_t start_ = 0;
  int rounds_ = 0;
  std::vector<int64_t> samples_;
};

class HeldRequester : public Requester {
 public:
  HeldRequester()
      : Requester("bench_held",
                  {"count", "rounds", "batch", "go", "go_to", "key", "expect", "pause_ms"}),
        count_(Setting("count", 1000)),
        rounds_(Setting("rounds", 1)),
        batch_(Setting("batch", 13)),
        go_(Setting("go", 0)),
        registrar_{static_cast<OID>(Setting("go_to", 0)), NotifySelector},
        registered_(Setting("key", -1)),
        expect_(Setting("expect", count_)),
        pause_(std::chrono::milliseconds(Setting("pause_ms", 0))) {}

 protected:
  void Pump() override {
    if (round_ > rounds_ || !ManagerReady()) return;
    if (sent_ < count_) {
      int batch = std::min(batch_, count_ - sent_);
      Send(Key(), batch, Self());
      if (sent_ == 0) sentAt_ = NotifiedAt();
      sent_ += batch;
    } else if (!goSent_ && registered_ < 0) {
      // Every request of the round is held now: the manager has been ready
      // again after the last of them.
      goSent_ = true;
      // A blocking sleep: nobody else's work waits on this requester now.
      if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
      Send(go_, 1, registrar_);
    }
  }

  void Answered(const SMMSharedMemRegion& region) override {
    if (region.GetRegionID() != Key() || answers_ >= expect_) {
      ++stray_;
      return;
    }
    int64_t now = Now();
    if (answers_++ == 0) firstAt_ = now;
    if (answers_ < expect_) return;
    Print("key " + std::to_string(Key()) + " answers " + std::to_string(answers_) + " sent " +
          std::to_string(sentAt_) + " first " + std::to_string(firstAt_) + " last " +
          std::to_string(now) + " stray " + std::to_string(stray_));
    ++round_;
    sent_ = 0;
    answers_ = 0;
    goSent_ = false;
  }

 private:
  // The key this round asks for.
  int32_t Key() const { return registered_ < 0 ? round_ : registered_; }

  const int count_;
  const int rounds_;
  const int batch_;
  const int32_t go_;
  const EntryAddress registrar_;
  const int32_t registered_;
  const int expect_;
  const std::chrono::milliseconds pause_;
  int32_t round_ = 1;
  int sent_ = 0;
  int answers_ = 0;
  int stray_ = 0;
  bool goSent_ = false;
  int64_t sentAt_ = 0;
  int64_t firstAt_ = 0;
};

class LoadRequester : public ClosedLoopRequester {
 public:
  explicit LoadRequester(const char* role)
      : ClosedLoopRequester(role, {"key", "warmup_ms", "window_ms", "lead"}),
        warmup_(Setting("warmup_ms", 500) * int64_t{1000000}),
        window_(Setting("window_ms", 1000) * int64_t{1000000}),
        lead_(Setting("lead", 0) != 0) {}

  void OnStart() override {
    startedAt_ = Now();
    Requester::OnStart();
  }

 protected:
  void Arrived(const SMMSharedMemRegion&, int64_t now, int64_t latency) override {
    if (windowAt_ == 0) {
      if (now - startedAt_ < warmup_) return;
      windowAt_ = now;
      switchesAt_ = bench::Sleeps(getpid());
      if (lead_) from_ = ReadTicks();
      return;
    }
    if (done_) return;
    samples_.push_back(latency);
    if (now - windowAt_ < window_) return;
    // The requester goes on asking, so that the others' windows see the
    // same load until they end too.
    done_ = true;
    std::sort(samples_.begin(), samples_.end());
    std::string line = "answers " + std::to_string(samples_.size()) + " ns " +
                       std::to_string(now - windowAt_) + " median " +
                       std::to_string(Percentile(samples_, 0.5)) + " p99 " +
                       std::to_string(Percentile(samples_, 0.99)) + " max " +
                       std::to_string(samples_.empty() ? 0 : samples_.back()) + " switches " +
                       std::to_string(bench::Sleeps(getpid()) - switchesAt_);
    if (lead_) {
      Ticks to = ReadTicks();
      line += " objrun_ticks " + std::to_string(to.objrun - from_.objrun) + " manager_ticks " +
              std::to_string(to.manager - from_.manager) + " hz " +
              std::to_string(sysconf(_SC_CLK_TCK));
    }
    Print(line);
  }

 private:
  struct Ticks {
    int64_t objrun;
    int64_t manager;
  };

  // The CPU that objrun and the manager (objrun's child named shmmgr) have
  // spent so far.
  static Ticks ReadTicks() {
    static const pid_t manager = bench::FindChild(getppid(), "shmmgr");
    return {bench::CpuTicks(getppid()), bench::CpuTicks(manager)};
  }

  const int64_t warmup_;
  const int64_t window_;
  const bool lead_;
  int64_t startedAt_ = 0;
  int64_t windowAt_ = 0;
  int64_t switchesAt_ = 0;  // the times this process slept when the window began
  bool done_ = false;
  Ticks from_{0, 0};
  std::vector<int64_t> samples_;
};

class PipelinedRequester : public Requester {
 public:
  PipelinedRequester()
      : Requester("bench_pipelined", {"key", "batch", "window", "warmup", "budget_ms"}),
        key_(Setting("key", 0)),
        batch_(Setting("batch", 13)),
        window_(Setting("window", 1000)),
        warmup_(Setting("warmup", 2000)),
        budget_(Setting("budget_ms", 1000) * int64_t{1000000}) {}

 protected:
  void Pump() override {
    if (done_ || !ManagerReady() || sent_ - answered_ + batch_ > window_) return;
    Send(key_, batch_, Self());
    sent_ += batch_;
    ++requestMessages_;
    maxOutstanding_ = std::max(maxOutstanding_, sent_ - answered_);
  }

  void Answered(const SMMSharedMemRegion& region) override {
    if (done_ || region.GetRegionID() != key_) return;
    if (++answered_ == warmup_) {
      start_ = Now();
      from_ = {answered_, requestMessages_, AnswerMessages()};
      return;
    }
    if (start_ == 0) return;
    int64_t elapsed = Now() - start_;
    if (elapsed < budget_) return;
    done_ = true;
    Print("answers " + std::to_string(answered_ - from_.answers) + " ns " +
          std::to_string(elapsed) + " request_messages " +
          std::to_string(requestMessages_ - from_.requestMessages) + " answer_messages " +
          std::to_string(AnswerMessages() - from_.answerMessages) + " max_outstanding " +
          std::to_string(maxOutstanding_));
  }

 private:
  struct Counts {
    int64_t answers;
    int64_t requestMessages;
    int64_t answerMessages;
  };

  const int32_t key_;
  const int batch_;
  const int64_t window_;
  const int64_t warmup_;
  const int64_t budget_;
  bool done_ = false;
  int64_t sent_ = 0;
  int64_t answered_ = 0;
  int64_t requestMessages_ = 0;
  int64_t maxOutstanding_ = 0;
  int64_t start_ = 0;
  Counts from_{0, 0, 0};
};

class Registrar : public TestPeer {
 public:
  Registrar()
      : TestPeer("bench_registrar", {"key", "size", "rounds"}),
        key_(Setting("key", 0)),
        size_(static_cast<uint32_t>(Setting("size", 4096))),
        rounds_(Setting("rounds", 0)) {}

  void OnStart() override {
    // Not connected (and so nothing sent) unless the settings name an observer.
    observer->AssertReady();
    // Every region is made before the clock matters.
    for (int32_t key = 1; key <= rounds_; ++key) spares_.push_back(Make(key, 4096));
    main_ = Make(key_, size_);
    RCRegion* record = main_.GetRCRegion();
    if (record == nullptr || record->GetBase() == nullptr) return Print("cannot allocate");
    Register(main_);
    Print("key " + std::to_string(key_) + " memory " + std::to_string(record->GetMemoryID()) +
          " size " + std::to_string(record->GetSize()));
  }

  // The region registered at Start, sent here on a requester's behalf: the
  // signal to register the next key.
  void OnNotify(const NotifyEvent& event) override {
    for (int32_t i = 0; i < event.dataCount; ++i) {
      SMMSharedMemRegion region;
      region.SetRegion(event.RegionAt(i));
      if (region.GetRegionID() != key_ || next_ >= spares_.size()) continue;
      int64_t at = Now();
      Register(spares_[next_]);
      Print("registered " + std::to_string(spares_[next_].GetRegionID()) + " at " +
            std::to_string(at));
      ++next_;
    }
    observer->AssertReady();
  }

 private:
  // A region of `size` bytes in all, its header stamped with `key`.
  static SMMSharedMemRegion Make(int32_t key, uint32_t size) {
    SMMSharedMemRegion region;
    region.Allocate(size - static_cast<uint32_t>(sizeof(RegionHeader)));
    region.SetRegionID(key);
    return region;
  }

  void Register(const SMMSharedMemRegion& region) {
    subject->SetData(region.GetRCRegion());
    subject->NotifyObservers();
  }

  const int32_t key_;
  const uint32_t size_;
  const int32_t rounds_;
  SMMSharedMemRegion main_;
  std::vector<SMMSharedMemRegion> spares_;
  size_t next_ = 0;
};

}  // namespace

int main(int, char** argv) {
  const char* name = std::strrchr(argv[0], '/');
  name = name == nullptr ? argv[0] : name + 1;
  if (std::strcmp(name, "bench_latency") == 0) {
    static LatencyRequester peer;
    return RunTestPeer(&peer);
  }
  if (std::strcmp(name, "bench_held") == 0) {
    static HeldRequester peer;
    return RunTestPeer(&peer);
  }
  if (std::strncmp(name, "bench_load", 10) == 0) {
    static LoadRequester peer(name);
    return RunTestPeer(&peer);
  }
  if (std::strcmp(name, "bench_pipelined") == 0) {
    static PipelinedRequester peer;
    return RunTestPeer(&peer);
  }
  static Registrar peer;
  return RunTestPeer(&peer);
}
