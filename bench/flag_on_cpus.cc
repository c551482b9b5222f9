// The shared-memory floor on two given CPUs, for figures taken beside it:
// one word that two processes busy-poll (pause between looks), each
// answering the other's increment, as BM_PinnedPingPong/3/0 of
// ipc_pingpong.cc does on its fixed pair. Prints the p50, p99 and p99.9 of
// ROUNDS round trips (after a tenth of them as warm-up), in nanoseconds:
//
//     bench_flag_on_cpus CPU_A CPU_B [ROUNDS]
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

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
  const size_t rounds = argc > 3 ? static_cast<size_t>(std::atol(argv[3])) : 200000;
  constexpr uint32_t Stop = 0xffffffffu;
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return 1;
  auto* word = new (page) std::atomic<uint32_t>(0);
  pid_t echo = fork();
  if (echo == 0) {
    if (!Pin(second)) _exit(1);
    uint32_t wrote = 0;
    for (;;) {
      uint32_t seen = word->load(std::memory_order_acquire);
      if (seen == wrote) {
        __builtin_ia32_pause();
        continue;
      }
      if (seen == Stop) _exit(0);
      wrote = seen + 1;
      word->store(wrote, std::memory_order_release);
    }
  }
  if (echo < 0 || !Pin(first)) return 1;
  std::vector<int64_t> samples;
  samples.reserve(rounds);
  uint32_t wrote = 0;
  for (size_t n = 0; n < rounds + rounds / 10; ++n) {
    int64_t start = bench::Now();
    word->store(++wrote, std::memory_order_release);
    uint32_t seen;
    while ((seen = word->load(std::memory_order_acquire)) == wrote) __builtin_ia32_pause();
    wrote = seen;
    if (n >= rounds / 10) samples.push_back(bench::Now() - start);
  }
  word->store(Stop);
  waitpid(echo, nullptr, 0);
  std::sort(samples.begin(), samples.end());
  auto at = [&](double p) { return static_cast<long long>(bench::Percentile(samples, p)); };
  // The rounds a stall of the pair (an interrupt, the host) held up, and
  // the time counted, for their rate.
  long long over = samples.end() - std::upper_bound(samples.begin(), samples.end(), 5000);
  long long total = 0;
  for (int64_t sample : samples) total += sample;
  std::printf("flag p50 %lld p99 %lld p999 %lld over_5us %lld counted_ns %lld\n", at(0.5), at(0.99),
              at(0.999), over, total);
  return 0;
}
