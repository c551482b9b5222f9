// The object side of the runtime, measured under objrun: the round trip of
// one notification and its return between two object processes (on their
// channel), beside
// a plain socketpair ping-pong between two processes, and the same round
// trip with regions of 4 KiB, 1 MiB and 64 MiB (no copy: the time must not
// grow with the size).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "tests/support/objrun_session.h"

namespace {

constexpr int Rounds = 20000;

// Two processes, one SOCK_SEQPACKET pair, a 16-byte message each way.
void BM_SocketpairPingPong(benchmark::State& state) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  pid_t echo = fork();
  if (echo == 0) {
    close(ends[0]);
    uint32_t words[4];
    while (recv(ends[1], words, sizeof(words), 0) > 0) send(ends[1], words, sizeof(words), 0);
    _exit(0);
  }
  close(ends[1]);
  uint32_t words[4] = {16, 23, 0, 8};
  for (auto _ : state) {
    send(ends[0], words, sizeof(words), 0);
    recv(ends[0], words, sizeof(words), 0);
  }
  close(ends[0]);
  waitpid(echo, nullptr, 0);
}
BENCHMARK(BM_SocketpairPingPong)->Unit(benchmark::kMicrosecond);

// One objrun run per size: the objects report the time of `Rounds` round
// trips, and the benchmark's time is their median (the mean, p10 and p90
// as counters).
void BM_NotifyRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    ObjrunSession session;
    session.Link("bench_sender", RUNTIME_BENCH_OBJECTS);
    session.Link("bench_receiver", RUNTIME_BENCH_OBJECTS);
    session.WriteFile("bench_sender.script", "subject Bench.Data.Region.S\nto 2\nsize " +
                                                 std::to_string(state.range(0)) + "\nrounds " +
                                                 std::to_string(Rounds) + "\n");
    session.WriteFile("bench_receiver.script", "observer Bench.Data.Region.O\n");
    session.WriteFile("bench.boot",
                      "object bench_sender\nobject bench_receiver\n"
                      "connect Bench.Data.Region.S Bench.Data.Region.O\n");
    session.Run(OBJRUN_PATH, {"bench.boot", "--for", "3"});
    std::vector<std::string> lines = session.OutLines("bench_sender: rounds ");
    if (lines.size() != 1) {
      state.SkipWithError(("no timing from the objects: " + session.Err()).c_str());
      return;
    }
    std::istringstream words(lines[0]);
    std::string skip;
    int64_t rounds = 0, first = 0, total = 0, median = 0, p10 = 0, p90 = 0;
    words >> skip >> skip >> rounds >> skip >> first >> skip >> total >> skip >> median >> skip >>
        p10 >> skip >> p90;
    state.SetIterationTime(static_cast<double>(median) / 1e9);
    state.counters["mean_us"] = static_cast<double>(total) / 1e3 / static_cast<double>(rounds);
    state.counters["p10_us"] = static_cast<double>(p10) / 1e3;
    state.counters["p90_us"] = static_cast<double>(p90) / 1e3;
    state.counters["first_us"] = static_cast<double>(first) / 1e3;
    state.counters["rounds"] = static_cast<double>(rounds);
  }
}
BENCHMARK(BM_NotifyRoundTrip)
    ->Arg(4 << 10)
    ->Arg(1 << 20)
    ->Arg(64 << 20)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

// manager_bench, which compiles this file in, has a main of its own.
#ifndef SMM_BENCH_OWN_MAIN
BENCHMARK_MAIN();
#endif
