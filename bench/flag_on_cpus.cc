// The shared-memory floor on two given CPUs, for figures taken beside it:
// one word that two processes busy-poll (pause between looks), each
// answering the other's increment, as BM_PinnedPingPong/3/0 of
// ipc_pingpong.cc does on its fixed pair. Prints the p50, p99 and p99.9 of
// ROUNDS round trips (after a tenth of them as warm-up), in nanoseconds.
// With `pair` the anchor of a blocking figure instead: a SOCK_SEQPACKET
// socketpair of 40 bytes (SeqpacketRounds, each side in poll() beside an
// idle socket, as the entry loop waits):
//
//     bench_flag_on_cpus CPU_A CPU_B [ROUNDS] [pair]
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/anchors.h"
#include "bench/bench_samples.h"

namespace {

bool Pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof(set), &set) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_flag_on_cpus CPU_A CPU_B [ROUNDS]\n");
    return 2;
  }
  const int first = std::atoi(argv[1]);
  const int second = std::atoi(argv[2]);
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 200000;
  const bool pair = argc > 4 && std::string(argv[4]) == "pair";
  if (rounds <= 0 || !Pin(first)) return 1;
  std::vector<int64_t> samples = pair
                                     ? bench::SeqpacketRounds(second, 40, true, rounds / 10, rounds)
                                     : bench::FlagRounds(second, false, rounds / 10, rounds);
  if (samples.empty()) return 1;
  auto at = [&](double p) { return static_cast<long long>(bench::Percentile(samples, p)); };
  // The rounds a stall of the pair (an interrupt, the host) held up, and
  // the time counted, for their rate.
  long long over = samples.end() - std::upper_bound(samples.begin(), samples.end(), 5000);
  long long total = 0;
  for (int64_t sample : samples) total += sample;
  std::printf("%s p50 %lld p99 %lld p999 %lld over_5us %lld counted_ns %lld\n",
              pair ? "pair" : "flag", at(0.5), at(0.99), at(0.999), over, total);
  return 0;
}
