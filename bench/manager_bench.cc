// The region manager across processes, through objrun: shmmgr and the bench
// peers of manager_peers.cc, each its own process, booted from a boot file
// written into a scratch directory. The peers time themselves; this program
// reads their lines back and reports them as manual times and counters.
//
//   BM_RequestToDelivery/SIZE   one request for a registered region of SIZE
//                               bytes until it arrives (median; p99 and mean
//                               as counters); the region that arrives must be
//                               the registrar's own memory
//   BM_AnswerHeldRequests       1,000 held requests answered by one
//                               registration: from the registration to the
//                               last answer (median over the rounds of a run)
//   BM_PipelinedRequests/BATCH  requests per second from one requester that
//                               sends BATCH requests per notification as fast
//                               as the manager's flow control allows
//
// main and the transport's plain round trips (BM_SocketpairPingPong and
// BM_NotifyRoundTripThroughObjrun) come from runtime_bench.cc, which is
// compiled into this program so that they are measured in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/objrun_session.h"

namespace {

using Fields = std::map<std::string, int64_t>;

const char Requester[] = "BenchRequester";
const char Registrar[] = "BenchRegistrar";

// The settings file of a bench peer: its services and the lines in `extra`.
std::string PeerSettings(const std::string& name, bool observes, const std::string& extra) {
  std::string text = std::string("subject ") + name +
                     (name == Requester ? ".RequestRegion.RequestInfo.S\n"
                                        : ".RegisterRegion.SMMSharedMemRegion.S\n");
  if (observes) text += "observer " + name + ".ReceiveRegion.SMMSharedMemRegion.O\n";
  return text + extra;
}

// Boots shmmgr (object 1), the requester `role` (object 2) and the registrar
// (object 3) for `seconds`. The requester's observer lets the manager queue
// 1024 answers for it; the registrar receives regions only when `registrarObserves`.
// Returns objrun's exit status.
int RunManager(ObjrunSession* session, const std::string& role, const std::string& requesterConf,
               const std::string& registrarConf, bool registrarObserves,
               const std::string& seconds) {
  session->Link("shmmgr", SHMMGR_PATH);
  session->Link(role, MANAGER_BENCH_PEERS);
  session->Link("bench_registrar", MANAGER_BENCH_PEERS);
  session->WriteFile(role + ".script", PeerSettings(Requester, true, "max 1024\n" + requesterConf));
  session->WriteFile("bench_registrar.script",
                     PeerSettings(Registrar, registrarObserves, "max 16\n" + registrarConf));
  const std::string send = "SharedMemMgr.SendRegion.SMMSharedMemRegion.S";
  std::string boot = "object shmmgr\nobject " + role + "\nobject bench_registrar\n";
  boot += "connect " + std::string(Requester) +
          ".RequestRegion.RequestInfo.S SharedMemMgr.RequestRegion.RequestInfo.O\n";
  boot += "connect " + send + " " + Requester + ".ReceiveRegion.SMMSharedMemRegion.O\n";
  boot += "connect " + std::string(Registrar) +
          ".RegisterRegion.SMMSharedMemRegion.S SharedMemMgr.RegisterRegion.SMMSharedMemRegion.O\n";
  if (registrarObserves) {
    boot += "connect " + send + " " + Registrar + ".ReceiveRegion.SMMSharedMemRegion.O\n";
  }
  session->WriteFile("bench.boot", boot);
  return session->Run(OBJRUN_PATH, {"bench.boot", "--for", seconds});
}

// The "name value" pairs of every line that `role` printed, in order.
std::vector<Fields> Results(const ObjrunSession& session, const std::string& role) {
  std::vector<Fields> results;
  for (const std::string& line : session.OutLines(role + ": ")) {
    std::istringstream words(line.substr(role.size() + 2));
    Fields fields;
    std::string name;
    int64_t value = 0;
    while (words >> name >> value) fields[name] = value;
    results.push_back(fields);
  }
  return results;
}

// What to say when a run gave no figures: objrun's own lines and the
// objects' lines, which name what went wrong.
void Fail(benchmark::State& state, const ObjrunSession& session, const std::string& what) {
  std::string said = session.Err() + session.Out();
  state.SkipWithError((what + "\n" + said.substr(0, 2000)).c_str());
}

double Micros(int64_t ns) { return static_cast<double>(ns) / 1e3; }

void BM_RequestToDelivery(benchmark::State& state) {
  const std::string size = std::to_string(state.range(0));
  for (auto _ : state) {
    ObjrunSession session;
    RunManager(&session, "bench_latency", "key 3\nwarmup 200\nsamples 20000\nbudget_ms 1000\n",
               "key 3\nsize " + size + "\n", false, "2.5");
    std::vector<Fields> latency = Results(session, "bench_latency");
    std::vector<Fields> registered = Results(session, "bench_registrar");
    if (latency.size() != 1 || registered.size() != 1) return Fail(state, session, "no figures");
    Fields& got = latency[0];
    // No copy anywhere: the requester sees the registrar's own memory.
    if (got["memory"] != registered[0]["memory"] || got["size"] != state.range(0)) {
      return Fail(state, session, "the answer is not the registered memory");
    }
    state.SetIterationTime(static_cast<double>(got["median"]) / 1e9);
    state.counters["p99_us"] = Micros(got["p99"]);
    state.counters["mean_us"] = Micros(got["mean"]);
    state.counters["samples"] = static_cast<double>(got["samples"]);
  }
}
BENCHMARK(BM_RequestToDelivery)
    ->Arg(4 << 10)
    ->Arg(1 << 20)
    ->Arg(64 << 20)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_AnswerHeldRequests(benchmark::State& state) {
  constexpr int Rounds = 9;  // keys 1 to 9; key 0 is the go signal
  for (auto _ : state) {
    ObjrunSession session;
    RunManager(&session, "bench_held",
               "count 1000\nbatch 13\nrounds " + std::to_string(Rounds) + "\ngo 0\ngo_to 3\n",
               "key 0\nsize 4096\nrounds " + std::to_string(Rounds) + "\n", true, "2");
    std::vector<Fields> answered = Results(session, "bench_held");
    std::vector<Fields> registered = Results(session, "bench_registrar");
    // The registrar's first line is its go region; one line per round follows.
    if (answered.size() != Rounds || registered.size() != Rounds + 1) {
      return Fail(state, session, "not every round finished");
    }
    std::vector<int64_t> all, first;
    for (int round = 0; round < Rounds; ++round) {
      Fields& got = answered[round];
      int64_t at = registered[round + 1]["at"];
      if (got["answers"] != 1000 || got["stray"] != 0) {
        return Fail(state, session, "answers missing or for another key");
      }
      all.push_back(got["last"] - at);
      first.push_back(got["first"] - at);
    }
    std::sort(all.begin(), all.end());
    std::sort(first.begin(), first.end());
    state.SetIterationTime(static_cast<double>(all[Rounds / 2]) / 1e9);
    state.counters["first_answer_us"] = Micros(first[Rounds / 2]);
    state.counters["per_answer_us"] = Micros(all[Rounds / 2]) / 1000;
    state.counters["min_us"] = Micros(all.front());
    state.counters["max_us"] = Micros(all.back());
  }
}
BENCHMARK(BM_AnswerHeldRequests)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_PipelinedRequests(benchmark::State& state) {
  const std::string batch = std::to_string(state.range(0));
  for (auto _ : state) {
    ObjrunSession session;
    RunManager(&session, "bench_pipelined",
               "key 3\nbatch " + batch + "\nwindow 1000\nwarmup 2000\nbudget_ms 1000\n",
               "key 3\nsize 4096\n", false, "2.5");
    std::vector<Fields> counted = Results(session, "bench_pipelined");
    if (counted.size() != 1) return Fail(state, session, "no figures");
    Fields& got = counted[0];
    double seconds = static_cast<double>(got["ns"]) / 1e9;
    double answers = static_cast<double>(got["answers"]);
    state.SetIterationTime(seconds / answers);
    state.counters["requests_per_s"] = answers / seconds;
    state.counters["requests_per_msg"] = answers / static_cast<double>(got["request_messages"]);
    state.counters["answers_per_msg"] = answers / static_cast<double>(got["answer_messages"]);
    state.counters["max_outstanding"] = static_cast<double>(got["max_outstanding"]);
  }
}
BENCHMARK(BM_PipelinedRequests)
    ->Arg(1)
    ->Arg(13)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
