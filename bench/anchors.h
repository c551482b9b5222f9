// The anchors that a pinned figure is measured beside: ping-pongs between
// this process and a child on the same CPUs, with nothing of the system in
// them, timed round by round in this process.
//
//   FlagRounds      one word in shared memory that each side busy-polls
//                   (pause between looks; on one CPU, sched_yield instead,
//                   or the flag would pass once a time slice): the floor of
//                   shared memory, no system call
//   SeqpacketRounds a SOCK_SEQPACKET socketpair, blocking recv (or poll()
//                   beside a second, idle socket): the floor of a blocking
//                   round trip, two wake-ups
//
// Anchored runs the figure between two flags: the flag is timed right
// before and right after, the figure is taken to their mean, and a figure
// whose two flags differ by more than a third of the smaller (the host
// moved a virtual CPU in between) is taken again, up to three times. This
// VM's flag is bimodal by where the host puts the two virtual CPUs: about
// 0.45 us on two separate cores, about 0.11 us on two that share one; the
// mode goes beside each ratio.
#ifndef BENCH_ANCHORS_H_
#define BENCH_ANCHORS_H_

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_samples.h"

namespace bench {

constexpr int AnchorWarmup = 2000;

// The rounds of `roundTrip`, timed one by one after the warm-up, sorted (ns).
template <typename RoundTrip>
std::vector<int64_t> TimeRounds(int warmup, int rounds, RoundTrip roundTrip) {
  for (int i = 0; i < warmup; ++i) roundTrip();
  std::vector<int64_t> samples;
  samples.reserve(static_cast<size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    int64_t start = Now();
    roundTrip();
    samples.push_back(Now() - start);
  }
  std::sort(samples.begin(), samples.end());
  return samples;
}

// Waits until `fd` is readable, beside an idle descriptor, as the entry
// loop waits beside its system channel.
void PollBeside(int fd, int idle);

// The sorted round trips (ns) of `rounds` timed rounds after `warmup`, this
// process on the CPU it is on, the echo on `echoCpu` (-1: anywhere); empty
// when the ping-pong could not be set up.
std::vector<int64_t> FlagRounds(int echoCpu, bool yield, int warmup, int rounds);
std::vector<int64_t> SeqpacketRounds(int echoCpu, uint32_t bytes, bool polled, int warmup,
                                     int rounds);

// p50, p99 and p99.9 of sorted rounds, in microseconds.
struct Tail {
  double p50 = 0, p99 = 0, p999 = 0;
};
Tail TailOf(const std::vector<int64_t>& sorted);

// A figure beside its anchors. `run` measures the figure once and returns
// its tail (false: it failed, and nothing more is tried). The flag
// ping-pong of `place` runs before and after each try; the socketpair's
// too when `withPair`. Counters of `state`-like sinks are set by Report.
struct Anchored {
  Tail figure;
  Tail flagBefore, flagAfter;
  Tail pair;            // the socketpair's, the mean of before and after (withPair)
  int tries = 0;        // 1 unless the flags differed
  bool steady = false;  // the last try's flags agreed within the bound
  double load = 0;      // the 1-minute load average when the figure was taken
  double FlagP50() const { return (flagBefore.p50 + flagAfter.p50) / 2; }
  // "separate cores", "shared core" (the two flag modes of two CPUs) or
  // "yielding" (one CPU).
  std::string FlagMode(const Placement& place) const;
};
bool RunAnchored(const Placement& place, bool withPair, const std::function<bool(Tail*)>& run,
                 Anchored* out);

// The figure's p50, p99 and p99.9 over the flag's mean p50 (x_flag,
// p99_x_flag, p999_x_flag), the figure's own tail, the flags, the mode
// (flag_shared_core: 1 for a shared core, 0 for separate cores, -1 for one
// CPU), the tries and the load, as counters of `set` (name, value).
void ReportAnchored(const Placement& place, const Anchored& a,
                    const std::function<void(const std::string&, double)>& set);

// The 1-minute load average (/proc/loadavg); -1 when it cannot be read.
double LoadAverage();

}  // namespace bench

#endif  // BENCH_ANCHORS_H_
