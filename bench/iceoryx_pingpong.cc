// A ping-pong over iceoryx (Debian's iceoryx 2.0, its public untyped
// publisher and subscriber), each side busy-polling take(): the zero-copy
// middleware that the spinning cycle of manager_bench is measured beside.
// Written for this comparison on iceoryx's public API alone.
//
//   BM_IceoryxPingPong/BYTES/PLACE  BYTES (16 or 4096) each way, the two
//                                   ends pinned as bench::PlacementOf
//                                   PLACE says (0: two CPUs, 1: one). On
//                                   two CPUs each side pauses between
//                                   polls, on one it yields.
//
// The benchmark starts its own iox-roudi (the daemon through which iceoryx
// processes find each other; it is on no sample's path) and stops it after
// each run; the two ends are children of this process, which never joins
// iceoryx itself. Each run is timed beside the busy flag of the same CPUs,
// before and after (bench/anchors.h); the ratios at the end are each run's
// over its own flag.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/anchors.h"
#include "bench/bench_samples.h"
#include "bench/side_by_side.h"
#include "iceoryx_hoofs/log/logmanager.hpp"
#include "iceoryx_posh/popo/untyped_publisher.hpp"
#include "iceoryx_posh/popo/untyped_subscriber.hpp"
#include "iceoryx_posh/runtime/posh_runtime.hpp"

namespace {

constexpr int Warmup = 2000;
constexpr int Rounds = 20000;
constexpr uint64_t Stop = UINT64_MAX;

// The round's number in the first word, and its low byte in the last: the
// receiver reads both ends of the payload, as a notify entry reads the first
// and last byte of its region.
void Stamp(void* payload, uint32_t bytes, uint64_t round) {
  std::memcpy(payload, &round, sizeof(round));
  static_cast<uint8_t*>(payload)[bytes - 1] = static_cast<uint8_t>(round);
}
uint64_t Read(const void* payload, uint32_t bytes) {
  uint64_t round;
  std::memcpy(&round, payload, sizeof(round));
  return static_cast<const uint8_t*>(payload)[bytes - 1] == static_cast<uint8_t>(round) ? round : 0;
}

// One end: publishes on `out`, takes from `in`.
class End {
 public:
  End(const char* out, const char* in, uint32_t bytes, bool yield)
      : pub_(Service(out)), sub_(Service(in), Options()), bytes_(bytes), yield_(yield) {}

  // Until the other end subscribed to what this one publishes.
  void AwaitPeer() {
    while (!pub_.hasSubscribers()) usleep(1000);
  }
  bool Send(uint64_t round) {
    auto loaned = pub_.loan(bytes_);
    if (loaned.has_error()) return false;
    Stamp(loaned.value(), bytes_, round);
    pub_.publish(loaned.value());
    return true;
  }
  // Polls until a sample comes; its round (0 for a torn payload).
  uint64_t Take() {
    for (;;) {
      auto taken = sub_.take();
      if (!taken.has_error()) {
        uint64_t round = Read(taken.value(), bytes_);
        sub_.release(taken.value());
        return round;
      }
      if (yield_) {
        sched_yield();
      } else {
        __builtin_ia32_pause();
      }
    }
  }

 private:
  static iox::capro::ServiceDescription Service(const char* instance) {
    return {"SmmBench", iox::capro::IdString_t(iox::cxx::TruncateToCapacity, instance), "Payload"};
  }
  static iox::popo::SubscriberOptions Options() {
    iox::popo::SubscriberOptions options;
    options.queueCapacity = 4;  // one sample is in flight at a time
    return options;
  }

  iox::popo::UntypedPublisher pub_;
  iox::popo::UntypedSubscriber sub_;
  const uint32_t bytes_;
  const bool yield_;
};

// A child on `cpu` that runs `body` once its runtime is up.
template <typename Body>
pid_t Child(int cpu, const std::string& name, Body body) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  bench::PinTo({cpu});
  // Its registration notes are no figures.
  iox::log::LogManager::GetLogManager().SetDefaultLogLevel(iox::log::LogLevel::kError);
  iox::runtime::PoshRuntime::initRuntime(
      iox::RuntimeName_t(iox::cxx::TruncateToCapacity, name.c_str()));
  body();
  _exit(0);
}

// The timing end's sorted round trips (ns) through `fd`: their count, then
// the values.
bool ReadAll(int fd, void* into, size_t bytes) {
  auto* at = static_cast<char*>(into);
  while (bytes > 0) {
    ssize_t got = read(fd, at, bytes);
    if (got <= 0) return false;
    at += got;
    bytes -= static_cast<size_t>(got);
  }
  return true;
}

// One ping-pong of `bytes` between the ends of `place`: its tail.
bool PingPong(const bench::Placement& place, uint32_t bytes, bench::Tail* tail) {
  const bool yield = place.first == place.second;
  // A name of its own each run: a runtime that _exit ended leaves its
  // name registered until the daemon stops.
  static int runs = 0;
  const std::string tag = std::to_string(getpid()) + "-" + std::to_string(++runs);
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return false;
  pid_t pong = Child(place.second, "smm-bench-pong-" + tag, [&] {
    End end("Pong", "Ping", bytes, yield);
    end.AwaitPeer();
    for (;;) {
      uint64_t round = end.Take();
      if (round == Stop || !end.Send(round)) return;
    }
  });
  pid_t ping = Child(place.first, "smm-bench-ping-" + tag, [&] {
    End end("Ping", "Pong", bytes, yield);
    end.AwaitPeer();
    uint64_t round = 0;
    bool ok = true;
    std::vector<int64_t> samples = bench::TimeRounds(Warmup, Rounds, [&] {
      ++round;
      ok &= end.Send(round) && end.Take() == round;
    });
    end.Send(Stop);
    if (!ok) samples.clear();
    uint64_t count = samples.size();
    ssize_t ignored = write(pipeEnds[1], &count, sizeof(count));
    ignored = write(pipeEnds[1], samples.data(), samples.size() * sizeof(int64_t));
    (void)ignored;
  });
  close(pipeEnds[1]);
  uint64_t count = 0;
  std::vector<int64_t> samples;
  if (ReadAll(pipeEnds[0], &count, sizeof(count)) && count == Rounds) {
    samples.resize(count);
    if (!ReadAll(pipeEnds[0], samples.data(), count * sizeof(int64_t))) samples.clear();
  }
  close(pipeEnds[0]);
  for (pid_t child : {ping, pong}) {
    if (child > 0) waitpid(child, nullptr, 0);
  }
  if (samples.empty()) return false;
  *tail = bench::TailOf(samples);
  return true;
}

// The daemon, started from PATH with its output in `log`; -1 when it is
// not there or did not stay up.
pid_t StartRoudi(const std::string& log) {
  pid_t pid = fork();
  if (pid == 0) {
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out >= 0) {
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
    }
    execlp("iox-roudi", "iox-roudi", static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid < 0) return -1;
  // Up once it has stayed so for a moment; a second daemon, or a missing
  // one, exits at once.
  usleep(300 * 1000);
  if (waitpid(pid, nullptr, WNOHANG) != 0) return -1;
  return pid;
}

void StopRoudi(pid_t roudi) {
  kill(roudi, SIGTERM);
  waitpid(roudi, nullptr, 0);
}

void BM_IceoryxPingPong(benchmark::State& state) {
  const auto bytes = static_cast<uint32_t>(state.range(0));
  bench::Placement place;
  if (!bench::PlacementOf(state.range(1), &place)) {
    return state.SkipWithError("the placements need CPUs 2 and 3 (or those SMM_BENCH_CPUS names)");
  }
  if (std::system("command -v iox-roudi >/dev/null 2>&1") != 0) {
    return state.SkipWithError("iox-roudi is not installed (scripts/setup.sh: iceoryx)");
  }
  const std::string log = "/tmp/smm-bench-roudi-" + std::to_string(getpid()) + ".log";
  for (auto _ : state) {
    pid_t roudi = StartRoudi(log);
    if (roudi < 0) {
      return state.SkipWithError(
          ("iox-roudi did not stay up (another one running?): " + log).c_str());
    }
    bench::Anchored anchored;
    bool ran = bench::RunAnchored(
        place, false, [&](bench::Tail* tail) { return PingPong(place, bytes, tail); }, &anchored);
    StopRoudi(roudi);
    if (!ran) return state.SkipWithError("the ping-pong gave no rounds, or a wrong sample");
    state.SetIterationTime(anchored.figure.p50 / 1e6);
    bench::ReportAnchored(place, anchored, [&](const std::string& name, double value) {
      state.counters[name] = value;
    });
  }
  unlink(log.c_str());
}
BENCHMARK(BM_IceoryxPingPong)
    ->ArgsProduct({{16, 4096}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return RunSideBySide(argc, argv, [](Ratios& r) {
    for (const char* place : {"0", "1"}) {
      const std::string where = *place == '0' ? " (two CPUs)" : " (one CPU)";
      for (const char* bytes : {"16", "4096"}) {
        const std::string name = std::string("BM_IceoryxPingPong/") + bytes + "/" + place;
        std::string what = std::string("iceoryx ") + bytes + " B / its run's flag" + where;
        r.Anchored(what.c_str(), "x_flag", name.c_str());
        what = std::string("  p99 / its run's flag p50") + where;
        r.Anchored(what.c_str(), "p99_x_flag", name.c_str());
        what = std::string("  p99.9 / its run's flag p50") + where;
        r.Anchored(what.c_str(), "p999_x_flag", name.c_str());
      }
    }
  });
}
