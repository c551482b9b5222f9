// A region's first arrival: what a region that the receiver has never
// mapped costs against one it has, through objrun, with the peers of
// first_arrival_peers.cc, each its own process.
//
//   BM_FirstArrival/AHEAD/SPIN  one 4 KiB region at a time from the pinger
//                               to the ponger and back, a fresh one (made
//                               and allowed before the clock starts) and the
//                               one the ponger has mapped in turn, in one
//                               run: the medians of each, their ratio, and
//                               p99 and p99.9. AHEAD 1: objrun sends the
//                               fresh region's descriptor ahead; 0: the
//                               ponger asks for none and attaches by a call.
//                               SPIN: the peers' spin budget (0: block).
//                               Each round pauses before its clock starts
//                               (200 us asleep; 20 us busy when spinning,
//                               within the ponger's budget), so that objrun
//                               is done with the fresh region's calls.
//   BM_MapAndFirstTouch         in-process: one mmap of a 4 KiB memfd and
//                               the first read of its page (its munmap not
//                               timed), the floor of any first arrival.
//
// SMM_FIRST_ARRIVAL_CPUS="PONGER,PINGER[,OBJRUN]" ("2,3" when unset) places
// the peers, and objrun on the ponger's CPU unless a third is given: objrun
// must not share the pinger's, where it would preempt the timing end when
// the ponger tells it of a mapping (in a deployment it has a CPU of its
// own).
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_samples.h"
#include "tests/support/objrun_session.h"

namespace {

using Fields = std::map<std::string, int64_t>;

std::vector<int> Cpus() {
  const char* given = std::getenv("SMM_FIRST_ARRIVAL_CPUS");
  std::istringstream text(given != nullptr ? given : "2,3");
  std::vector<int> cpus;
  for (std::string cpu; std::getline(text, cpu, ',');) cpus.push_back(std::atoi(cpu.c_str()));
  while (cpus.size() < 2) cpus.push_back(cpus.empty() ? 2 : cpus[0] + 1);
  if (cpus.size() < 3) cpus.push_back(cpus[0]);
  return cpus;
}

// The "name value" pairs of the last line that `role` printed.
Fields LastLine(const ObjrunSession& session, const std::string& role) {
  Fields fields;
  std::vector<std::string> lines = session.OutLines(role + ": ");
  if (lines.empty()) return fields;
  std::istringstream words(lines.back().substr(role.size() + 2));
  std::string name;
  int64_t value = 0;
  while (words >> name >> value) fields[name] = value;
  return fields;
}

void BM_FirstArrival(benchmark::State& state) {
  const int64_t ahead = state.range(0);
  const int64_t spin = state.range(1);
  const std::vector<int> cpus = Cpus();
  for (auto _ : state) {
    ObjrunSession session;
    session.Link("arrival_pinger", FIRST_ARRIVAL_PEERS);
    session.Link("arrival_ponger", FIRST_ARRIVAL_PEERS);
    session.WriteFile("arrival_pinger.script",
                      std::string("subject Arrival.Ping.S\nobserver Arrival.Pong.O\nto 2\n"
                                  "warmup 300\nsamples 3000\n") +
                          (spin == 0 ? "pause_us 200\nbusy 0\n" : "pause_us 20\nbusy 1\n"));
    session.WriteFile("arrival_ponger.script",
                      "subject Arrival.Pong.S\nobserver Arrival.Ping.O\nto 1\nahead " +
                          std::to_string(ahead) + "\n");
    const std::string place = "spin " + std::to_string(spin) + "\n";
    session.WriteFile("arrival.boot", "object arrival_pinger\ncpu " + std::to_string(cpus[1]) +
                                          "\n" + place + "object arrival_ponger\ncpu " +
                                          std::to_string(cpus[0]) + "\n" + place +
                                          ConnectLine("Arrival.Ping.S", "Arrival.Ping.O") +
                                          ConnectLine("Arrival.Pong.S", "Arrival.Pong.O"));
    cpu_set_t saved;
    sched_getaffinity(0, sizeof(saved), &saved);
    bench::PinTo({cpus[2]});
    session.Run(OBJRUN_PATH, {"arrival.boot", "--for", "10", "--idle", "0.5"});
    sched_setaffinity(0, sizeof(saved), &saved);
    Fields pinger = LastLine(session, "arrival_pinger");
    Fields ponger = LastLine(session, "arrival_ponger");
    if (pinger.count("fresh_p50") == 0 || pinger["mapped_p50"] <= 0) {
      state.SkipWithError(
          ("no figures\n" + (session.Err() + session.Out()).substr(0, 2000)).c_str());
      return;
    }
    state.SetIterationTime(static_cast<double>(pinger["fresh_p50"]) / 1e9);
    for (const char* figure : {"p50", "p99", "p999", "mean"}) {
      for (const char* kind : {"fresh_", "mapped_"}) {
        const std::string name = std::string(kind) + figure;
        state.counters[name + "_us"] = static_cast<double>(pinger[name]) / 1e3;
      }
    }
    state.counters["fresh_per_mapped_p50"] =
        static_cast<double>(pinger["fresh_p50"]) / static_cast<double>(pinger["mapped_p50"]);
    state.counters["mapped_ahead"] = static_cast<double>(ponger["mapped_ahead"]);
  }
}
BENCHMARK(BM_FirstArrival)
    ->ArgsProduct({{1, 0}, {0, 50}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_MapAndFirstTouch(benchmark::State& state) {
  bench::PinTo({Cpus()[0]});
  int fd = memfd_create("first_touch", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, 4096) != 0) {
    state.SkipWithError("no memfd");
    return;
  }
  uint32_t sum = 0;
  for (auto _ : state) {
    const int64_t start = bench::Now();
    void* base = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    sum += *static_cast<volatile uint8_t*>(base);
    state.SetIterationTime(static_cast<double>(bench::Now() - start) / 1e9);
    munmap(base, 4096);
  }
  benchmark::DoNotOptimize(sum);
  close(fd);
}
BENCHMARK(BM_MapAndFirstTouch)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
