/*
 * Times two ping-pongs against a forked child, one over a word of shared memory and one over a
 * socketpair, and runs a caller's measurement between such timings. RunAnchored drives this:
 * Anchor pins the process and picks a ping-pong, and TailOf turns its sorted nanosecond rounds
 * into microsecond percentiles. The page or sockets must exist before StartEcho forks, since the
 * child reaches them only by inheritance. A ping-pong that cannot be set up gives no rounds and so
 * an all-zero Tail, which the steadiness test and the reported ratios check for.
 */
#include "bench/anchors.h"

#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <new>

#include "platform/transport/wire.h"

namespace bench {
namespace {

// Runs `echo` in a child on `cpu` (-1: anywhere); -1 when fork failed.
template <typename Echo>
pid_t StartEcho(int cpu, Echo echo) {
  pid_t pid = fork();
  if (pid == 0) {
    if (cpu >= 0) PinTo({cpu});
    echo();
    // _exit skips the atexit handlers and stdio flushing inherited from the parent, which would
    // otherwise run twice.
    _exit(0);
  }
  return pid;
}

}  // namespace

void PollBeside(int fd, int idle) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {idle, POLLIN, 0}};
  // No timeout; a poll interrupted by a signal is retried. A hang-up also ends the wait, so the
  // recv that follows can see the end of the connection.
  while (poll(fds, 2, -1) < 0) {
  }
}

std::vector<int64_t> FlagRounds(int echoCpu, bool yield, int warmup, int rounds) {
  constexpr uint32_t Stop = 0xffffffffu;
  // Shared by fork: one page that both processes map.
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return {};
  auto* word = new (page) std::atomic<uint32_t>(0);
  auto pause = [yield] {
    if (yield) {
      sched_yield();
    } else {
      __builtin_ia32_pause();
    }
  };
  pid_t echo = StartEcho(echoCpu, [&] {
    // Each side waits for a value other than its own last write. The parent writes 1, the child
    // answers 2, the parent writes 3: 22000 rounds end at 44000, far below Stop.
    uint32_t wrote = 0;
    for (;;) {
      uint32_t seen = word->load(std::memory_order_acquire);
      if (seen == wrote) {
        pause();
        continue;
      }
      if (seen == Stop) return;
      wrote = seen + 1;
      word->store(wrote, std::memory_order_release);
    }
  });
  std::vector<int64_t> samples;
  if (echo > 0) {
    uint32_t wrote = 0;
    samples = TimeRounds(warmup, rounds, [&] {
      word->store(++wrote, std::memory_order_release);
      uint32_t seen;
      while ((seen = word->load(std::memory_order_acquire)) == wrote) pause();
      wrote = seen;
    });
    word->store(Stop);
    // Reaped here so that no echo is still spinning on its CPU when the figure is measured.
    waitpid(echo, nullptr, 0);
  }
  munmap(page, 4096);
  return samples;
}

std::vector<int64_t> SeqpacketRounds(int echoCpu, uint32_t bytes, bool polled, int warmup,
                                     int rounds) {
  // Framed like the runtime's messages: length, kind, object id, selector.
  uint32_t m[16] = {bytes, 23, 2, 8};
  if (bytes > sizeof(m)) return {};
  int ends[2], idle[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) != 0) return {};
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, idle) != 0) {
    close(ends[0]);
    close(ends[1]);
    return {};
  }
  pid_t echo = StartEcho(echoCpu, [&] {
    // The child must drop its copy of the parent's end, or its recv would never report the close
    // that ends the loop.
    close(ends[0]);
    uint32_t got[16];
    for (;;) {
      if (polled) PollBeside(ends[1], idle[1]);
      if (recv(ends[1], got, sizeof(got), 0) <= 0) return;
      got[1] = wire::KindReady;  // the answer
      send(ends[1], got, bytes, 0);
    }
  });
  close(ends[1]);
  std::vector<int64_t> samples;
  if (echo > 0) {
    samples = TimeRounds(warmup, rounds, [&] {
      send(ends[0], m, bytes, 0);
      if (polled) PollBeside(ends[0], idle[0]);
      recv(ends[0], m, sizeof(m), 0);
    });
  }
  // Closing comes before waitpid: it makes the child's recv return 0, and the child exits only
  // then.
  close(ends[0]);
  if (echo > 0) waitpid(echo, nullptr, 0);
  close(idle[0]);
  close(idle[1]);
  return samples;
}

Tail TailOf(const std::vector<int64_t>& sorted) {
  Tail tail;
  // Percentile indexes from size() - 1, so it must not be given an empty vector.
  if (sorted.empty()) return tail;
  tail.p50 = static_cast<double>(Percentile(sorted, 0.5)) / 1e3;
  tail.p99 = static_cast<double>(Percentile(sorted, 0.99)) / 1e3;
  tail.p999 = static_cast<double>(Percentile(sorted, 0.999)) / 1e3;
  return tail;
}

std::string Anchored::FlagMode(const Placement& place) const {
  if (place.first == place.second) return "yielding";
  // Between the two modes (about 0.11 and 0.45 us).
  return FlagP50() < 0.25 ? "shared core" : "separate cores";
}

namespace {

// One anchor, timed from this process pinned to the placement's first CPU
// (its CPUs given back after).
Tail Anchor(const Placement& place, bool pair) {
  // The affinity is saved because the caller's measurement runs in this process after the anchor
  // and must not inherit its pinning.
  cpu_set_t saved;
  sched_getaffinity(0, sizeof(saved), &saved);
  PinTo({place.first});
  constexpr int FlagRoundsTimed = 20000;
  constexpr int PairRoundsTimed = 2000;  // about 0.15 s of two wake-ups a round
  Tail tail = pair ? TailOf(SeqpacketRounds(place.second, 40, false, 200, PairRoundsTimed))
                   : TailOf(FlagRounds(place.second, place.first == place.second, AnchorWarmup,
                                       FlagRoundsTimed));
  sched_setaffinity(0, sizeof(saved), &saved);
  return tail;
}

Tail Mean(const Tail& a, const Tail& b) {
  return {(a.p50 + b.p50) / 2, (a.p99 + b.p99) / 2, (a.p999 + b.p999) / 2};
}

}  // namespace

bool RunAnchored(const Placement& place, bool withPair, const std::function<bool(Tail*)>& run,
                 Anchored* out) {
  constexpr int MostTries = 3;
  constexpr double MostApart = 0.30;
  for (out->tries = 1; out->tries <= MostTries; ++out->tries) {
    out->flagBefore = Anchor(place, false);
    Tail pairBefore = withPair ? Anchor(place, true) : Tail{};
    out->load = LoadAverage();
    if (!run(&out->figure)) return false;
    Tail pairAfter = withPair ? Anchor(place, true) : Tail{};
    out->flagAfter = Anchor(place, false);
    out->pair = Mean(pairBefore, pairAfter);
    const double low = std::min(out->flagBefore.p50, out->flagAfter.p50);
    const double high = std::max(out->flagBefore.p50, out->flagAfter.p50);
    // Flags of 0.45 and 0.50 differ by 0.05, within 0.135, and pass; 0.11 and 0.45 do not. A zero
    // flag, from a ping-pong that failed, is never steady.
    out->steady = low > 0 && high - low <= MostApart * low;
    if (out->steady) break;
  }
  // Without a break the loop leaves tries at 4. The last try's figure is then kept, with steady
  // false.
  out->tries = std::min(out->tries, MostTries);
  return true;
}

void ReportAnchored(const Placement& place, const Anchored& a,
                    const std::function<void(const std::string&, double)>& set) {
  const double flag = a.FlagP50();
  set("p50_us", a.figure.p50);
  set("p99_us", a.figure.p99);
  set("p999_us", a.figure.p999);
  set("flag_before_us", a.flagBefore.p50);
  set("flag_after_us", a.flagAfter.p50);
  set("flag_p99_us", (a.flagBefore.p99 + a.flagAfter.p99) / 2);
  set("flag_p999_us", (a.flagBefore.p999 + a.flagAfter.p999) / 2);
  if (flag > 0) {
    set("x_flag", a.figure.p50 / flag);
    set("p99_x_flag", a.figure.p99 / flag);
    set("p999_x_flag", a.figure.p999 / flag);
  }
  const std::string mode = a.FlagMode(place);
  set("flag_shared_core", mode == "yielding" ? -1 : mode == "shared core" ? 1 : 0);
  set("flag_tries", a.tries);
  set("flag_steady", a.steady ? 1 : 0);
  // The pair stays zero when it was not requested, and its counters are left out. Its p99 ratio
  // divides by the pair's own p99, whereas the flag ratios all divide by the flag's p50.
  if (a.pair.p50 > 0) {
    set("pair_us", a.pair.p50);
    set("pair_p99_us", a.pair.p99);
    set("pair_p999_us", a.pair.p999);
    set("x_pair", a.figure.p50 / a.pair.p50);
    set("p99_x_pair", a.figure.p99 / a.pair.p99);
  }
  set("load", a.load);
}

double LoadAverage() {
  std::ifstream file("/proc/loadavg");
  double load = -1;
  // A failed parse stores 0 in load, which would pass for an idle machine, hence the explicit -1.
  if (!(file >> load)) return -1;
  return load;
}

}  // namespace bench
