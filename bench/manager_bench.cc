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
//   BM_AnswerRegisteredRequests 1,000 requests for a registered key, 13 a
//                               notification: from the first request's
//                               Notify to the last answer (median of rounds)
//   BM_FirstAnswerHeld/COUNT/PAUSE  COUNT held requests answered by one
//                               registration, which waits PAUSE ms once all
//                               are held: from the registration to the
//                               first answer (median of rounds)
//   BM_ClosedLoopRequesters/N   N requesters, each one request at a time:
//                               total requests per second, and the CPU of
//                               the manager and of objrun per request
//
// Pinned, and timed as a ping-pong is (bench::Placement: the requester on
// CPU 2 and the manager on CPU 3, or both on CPU 2; objrun and the
// registrar on CPUs 0 and 1), with a spin budget of SPIN us (0: block):
//   BM_WholeCycle/SIZE/PLACE/SPIN  one request at a time for a region of
//                               SIZE bytes, the whole cycle (median; p99,
//                               and each side's context switches a request)
//   BM_CountedCycle/PLACE/SPIN  the same at 4 KiB under perf stat: system
//                               calls and context switches a request of the
//                               requester and of the manager: the counts of
//                               a run of 20,000 requests less those of a run
//                               of 2,000, over the difference
//   BM_SpinLoad/N/SPIN          N closed-loop requesters, the manager on
//                               CPU 3 alone and the requesters spread over
//                               the other CPUs: requests per second, the
//                               manager's CPU a request, and the times the
//                               requesters slept a request (their median and
//                               greatest)
// With SMM_BENCH_BEFORE set to the build folder of another version of the
// system, BM_WholeCycleBefore/SIZE/PLACE runs its objrun, shmmgr and bench
// peers the same way (pinned by taskset, as it may know no cpu line).
//
// The transport's plain round trips (BM_SocketpairPingPong and
// BM_NotifyRoundTrip) come from runtime_bench.cc and the ping-pongs of the
// channel's ring and its alternatives from ipc_pingpong.cc, which are
// compiled into this program so that they are measured in the same run;
// main (side_by_side_main.cc) adds their ratios at the end.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/anchors.h"
#include "bench/bench_samples.h"
#include "manager/protocol.h"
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
  const std::string requester = Requester;
  const std::string registrar = Registrar;
  std::string boot = "object shmmgr\nobject " + role + "\nobject bench_registrar\n";
  boot += ConnectLine(requester + ".RequestRegion.RequestInfo.S", mgr::RequestRegionService);
  boot += ConnectLine(mgr::SendRegionService, requester + ".ReceiveRegion.SMMSharedMemRegion.O");
  boot +=
      ConnectLine(registrar + ".RegisterRegion.SMMSharedMemRegion.S", mgr::RegisterRegionService);
  if (registrarObserves) {
    boot += ConnectLine(mgr::SendRegionService, registrar + ".ReceiveRegion.SMMSharedMemRegion.O");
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

// Whether the manager refused something in the run (a held request beyond
// its bound, say): then the run does not measure what it says, and fails.
bool Refused(benchmark::State& state, const ObjrunSession& session) {
  if (session.Out().find("Error !") == std::string::npos) return false;
  Fail(state, session, "the manager refused a message");
  return true;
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
    if (Refused(state, session)) return;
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

// The median of `values`.
int64_t Median(std::vector<int64_t> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_AnswerRegisteredRequests(benchmark::State& state) {
  constexpr int Rounds = 9;
  for (auto _ : state) {
    ObjrunSession session;
    RunManager(&session, "bench_held",
               "count 1000\nbatch 13\nrounds " + std::to_string(Rounds) + "\nkey 3\n",
               "key 3\nsize 4096\n", false, "2");
    if (Refused(state, session)) return;
    std::vector<Fields> answered = Results(session, "bench_held");
    if (answered.size() != Rounds) return Fail(state, session, "not every round finished");
    std::vector<int64_t> all;
    for (Fields& got : answered) {
      if (got["answers"] != 1000 || got["stray"] != 0) {
        return Fail(state, session, "answers missing or for another key");
      }
      all.push_back(got["last"] - got["sent"]);
    }
    int64_t median = Median(all);
    state.SetIterationTime(static_cast<double>(median) / 1e9);
    state.counters["per_answer_us"] = Micros(median) / 1000;
    state.counters["min_us"] = Micros(*std::min_element(all.begin(), all.end()));
    state.counters["max_us"] = Micros(*std::max_element(all.begin(), all.end()));
  }
}
BENCHMARK(BM_AnswerRegisteredRequests)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_FirstAnswerHeld(benchmark::State& state) {
  const int64_t held = state.range(0);
  const int64_t pauseMs = state.range(1);
  // Sending 100,000 requests takes about half a second a round.
  const int rounds = held > 1000 ? 3 : 9;
  const std::string count = "rounds " + std::to_string(rounds) + "\n";
  const double seconds = (held > 1000 ? 6.0 : 2.0) + rounds * static_cast<double>(pauseMs) / 1000;
  for (auto _ : state) {
    ObjrunSession session;
    // Only the first answer is awaited: beyond the observer's 1,024 the
    // manager's subject drops the oldest, and the rest of a round's answers
    // arrive during the next round (they are not counted there).
    RunManager(&session, "bench_held",
               "count " + std::to_string(held) + "\nbatch 13\ngo 0\ngo_to 3\nexpect 1\n" +
                   "pause_ms " + std::to_string(pauseMs) + "\n" + count,
               "key 0\nsize 4096\n" + count, true, std::to_string(seconds));
    if (Refused(state, session)) return;
    std::vector<Fields> answered = Results(session, "bench_held");
    std::vector<Fields> registered = Results(session, "bench_registrar");
    if (answered.size() != static_cast<size_t>(rounds) ||
        registered.size() != static_cast<size_t>(rounds) + 1) {
      return Fail(state, session, "not every round finished");
    }
    std::vector<int64_t> first;
    for (int round = 0; round < rounds; ++round) {
      first.push_back(answered[round]["first"] - registered[round + 1]["at"]);
    }
    int64_t median = Median(first);
    state.SetIterationTime(static_cast<double>(median) / 1e9);
    state.counters["min_us"] = Micros(*std::min_element(first.begin(), first.end()));
    state.counters["max_us"] = Micros(*std::max_element(first.begin(), first.end()));
  }
}
// Back to back (pause 0), a round at 10 held finds objrun and the registrar
// just active, while at 100,000 they have slept through the half second of
// requests that never reach them; with a pause of 300 ms before every
// registration, both counts find every process alike asleep.
BENCHMARK(BM_FirstAnswerHeld)
    ->Args({10, 0})
    ->Args({100000, 0})
    ->Args({10, 300})
    ->Args({100000, 300})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// Runs objrun itself on `cpus` (the bench's own CPUs are given back after).
int RunPinned(ObjrunSession* session, const std::string& objrun,
              const std::vector<std::string>& args, const std::vector<int>& cpus) {
  cpu_set_t saved;
  sched_getaffinity(0, sizeof(saved), &saved);
  bench::PinTo(cpus);
  int status = session->Run(objrun, args);
  sched_setaffinity(0, sizeof(saved), &saved);
  return status;
}

// Boots shmmgr, `requesters` load requesters (bench_load_1 ..., the first
// the lead that reads the CPU times) and a registrar of key 3 (4 KiB) for
// `seconds`.
// With `spin` >= 0 the run is placed (bench::LoadCpu) with that spin budget.
void RunLoad(ObjrunSession* session, int requesters, const std::string& seconds, int spin = -1) {
  auto place = [spin](int cpu) {
    return spin < 0 ? std::string()
                    : "cpu " + std::to_string(cpu) + "\nspin " + std::to_string(spin) + "\n";
  };
  session->Link("shmmgr", SHMMGR_PATH);
  session->Link("bench_registrar", MANAGER_BENCH_PEERS);
  std::string boot = "object shmmgr\n" + place(bench::ManagerCpu);
  std::string connect;
  for (int i = 1; i <= requesters; ++i) {
    const std::string role = "bench_load_" + std::to_string(i);
    const std::string name = "BenchLoad" + std::to_string(i);
    session->Link(role, MANAGER_BENCH_PEERS);
    session->WriteFile(role + ".script",
                       "subject " + name + ".RequestRegion.RequestInfo.S\nobserver " + name +
                           ".ReceiveRegion.SMMSharedMemRegion.O\nmax 1024\nkey 3\nwarmup_ms "
                           "500\nwindow_ms 1500\n" +
                           (i == 1 ? "lead 1\n" : ""));
    boot += "object " + role + "\n" + place(bench::LoadCpu(i));
    connect += ConnectLine(name + ".RequestRegion.RequestInfo.S", mgr::RequestRegionService);
    connect += ConnectLine(mgr::SendRegionService, name + ".ReceiveRegion.SMMSharedMemRegion.O");
  }
  session->WriteFile("bench_registrar.script",
                     PeerSettings(Registrar, false, "max 16\nkey 3\nsize 4096\n"));
  boot += "object bench_registrar\n" +
          (spin < 0 ? "" : "cpu " + std::to_string(bench::RegistrarCpu) + "\n") + connect +
          ConnectLine(std::string(Registrar) + ".RegisterRegion.SMMSharedMemRegion.S",
                      mgr::RegisterRegionService);
  session->WriteFile("bench.boot", boot);
  if (spin < 0) {
    session->Run(OBJRUN_PATH, {"bench.boot", "--for", seconds});
  } else {
    RunPinned(session, OBJRUN_PATH, {"bench.boot", "--for", seconds}, bench::ObjrunCpus);
  }
}

// What the requesters of one RunLoad told, summed over them: the lead (the
// first) gives the CPU times over its window.
struct LoadFigures {
  double perSecond = 0;
  std::vector<int64_t> medians, p99s;
  std::vector<double> switches;  // sleeps a request, per requester
  Fields lead;
  double requests = 0;  // of all requesters over the lead's window
  double tick = 0;      // microseconds of one clock tick
};

// Reads the requesters' figures and sets the counters every load reports
// (requests_per_s, manager_us_per_req, median_us) and the iteration time.
// False, with the run failed, when a requester or the CPU times are missing.
bool ReadLoad(benchmark::State& state, const ObjrunSession& session, int requesters,
              LoadFigures* load) {
  for (int i = 1; i <= requesters; ++i) {
    std::vector<Fields> counted = Results(session, "bench_load_" + std::to_string(i));
    if (counted.size() != 1) {
      Fail(state, session, "a requester gave no figures");
      return false;
    }
    Fields& got = counted[0];
    load->perSecond += static_cast<double>(got["answers"]) * 1e9 / static_cast<double>(got["ns"]);
    load->medians.push_back(got["median"]);
    load->p99s.push_back(got["p99"]);
    load->switches.push_back(static_cast<double>(got["switches"]) /
                             static_cast<double>(got["answers"]));
    if (i == 1) load->lead = got;
  }
  if (load->lead["hz"] <= 0 || load->lead["manager_ticks"] < 0) {
    Fail(state, session, "no CPU times from /proc");
    return false;
  }
  // CPU seconds over the lead's window, per request of all requesters.
  load->requests = load->perSecond * static_cast<double>(load->lead["ns"]) / 1e9;
  load->tick = 1e6 / static_cast<double>(load->lead["hz"]);
  state.SetIterationTime(1 / load->perSecond);
  state.counters["requests_per_s"] = load->perSecond;
  state.counters["manager_us_per_req"] =
      static_cast<double>(load->lead["manager_ticks"]) * load->tick / load->requests;
  state.counters["median_us"] = Micros(Median(load->medians));
  return true;
}

void BM_ClosedLoopRequesters(benchmark::State& state) {
  const int requesters = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ObjrunSession session;
    RunLoad(&session, requesters, "3");
    LoadFigures load;
    if (!ReadLoad(state, session, requesters, &load)) return;
    if (load.lead["objrun_ticks"] < 0) return Fail(state, session, "no CPU times from /proc");
    state.counters["objrun_us_per_req"] =
        static_cast<double>(load.lead["objrun_ticks"]) * load.tick / load.requests;
    state.counters["p99_us"] = Micros(Median(load.p99s));
  }
}
BENCHMARK(BM_ClosedLoopRequesters)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The programs of one version of the system.
struct Programs {
  std::string objrun, shmmgr, peers;
  bool knowsPlacement;  // its boot file has cpu and spin lines
};

const Programs& Current() {
  static const Programs programs{OBJRUN_PATH, SHMMGR_PATH, MANAGER_BENCH_PEERS, true};
  return programs;
}

// What BM_CountedCycle counts: every system call and context switch, and
// the events SMM_BENCH_PERF_EVENTS adds (a comma-separated perf list, say
// syscalls:sys_enter_epoll_wait,syscalls:sys_enter_write; bench/count_cycle.sh).
std::string CountedEvents() {
  std::string events = "raw_syscalls:sys_enter,context-switches";
  const char* more = std::getenv("SMM_BENCH_PERF_EVENTS");
  if (more != nullptr && *more != '\0') events += std::string(",") + more;
  return events;
}

// How an object of a pinned run is started: the program itself, or through
// a script that pins it (taskset) and counts it (perf stat, into
// Dir()/NAME.perf). The script execs a link named like the role, so the
// program still knows its role by its name.
void AddObject(ObjrunSession* session, const Programs& programs, const std::string& name,
               const std::string& program, int cpu, int spin, bool counted, std::string* boot) {
  const bool wrapped = counted || !programs.knowsPlacement;
  if (!wrapped) {
    session->Link(name, program);
    *boot +=
        "object " + name + "\ncpu " + std::to_string(cpu) + "\nspin " + std::to_string(spin) + "\n";
    return;
  }
  mkdir((session->Dir() + "/real").c_str(), 0755);
  session->Link("real/" + name, program);
  std::string command = "exec ";
  if (counted) {
    command += "perf stat -x, -o '" + session->Dir() + "/" + name + ".perf' -e " + CountedEvents() +
               " -- ";
  }
  if (!programs.knowsPlacement) command += "taskset -c " + std::to_string(cpu) + " ";
  command += "'" + session->Dir() + "/real/" + name + "'\n";
  session->WriteFile(name, "#!/bin/sh\n" + command);
  chmod((session->Dir() + "/" + name).c_str(), 0755);
  *boot += "object " + name + "\n";
  if (programs.knowsPlacement) {
    *boot += "cpu " + std::to_string(cpu) + "\nspin " + std::to_string(spin) + "\n";
  }
}

// One request at a time for a registered region of `size` bytes, pinned.
int RunCycle(ObjrunSession* session, const Programs& programs, int64_t size,
             const bench::Placement& place, int spin, bool counted, int samples = 20000) {
  std::string boot;
  AddObject(session, programs, "shmmgr", programs.shmmgr, place.second, spin, counted, &boot);
  AddObject(session, programs, "bench_latency", programs.peers, place.first, spin, counted, &boot);
  AddObject(session, programs, "bench_registrar", programs.peers, bench::RegistrarCpu, 0, false,
            &boot);
  session->WriteFile("bench_latency.script",
                     PeerSettings(Requester, true,
                                  "max 1024\nkey 3\nwarmup 200\nsamples " +
                                      std::to_string(samples) + "\nbudget_ms 1000\n"));
  session->WriteFile(
      "bench_registrar.script",
      PeerSettings(Registrar, false, "max 16\nkey 3\nsize " + std::to_string(size) + "\n"));
  boot += ConnectLine(std::string(Requester) + ".RequestRegion.RequestInfo.S",
                      mgr::RequestRegionService);
  boot += ConnectLine(mgr::SendRegionService,
                      std::string(Requester) + ".ReceiveRegion.SMMSharedMemRegion.O");
  boot += ConnectLine(std::string(Registrar) + ".RegisterRegion.SMMSharedMemRegion.S",
                      mgr::RegisterRegionService);
  session->WriteFile("bench.boot", boot);
  std::vector<std::string> args = {"bench.boot", "--for", "2.5"};
  // SMM_BENCH_METRICS=[ADDRESS:]PORT: the cycle with objrun serving
  // --metrics there, for a scraper run beside it (docs/benchmarks.md).
  const char* metrics = std::getenv("SMM_BENCH_METRICS");
  if (metrics != nullptr && *metrics != '\0' && programs.objrun == OBJRUN_PATH) {
    args.insert(args.end(), {"--metrics", metrics});
  }
  return RunPinned(session, programs.objrun, args, bench::ObjrunCpus);
}

// The latency line of a pinned run, checked: one line, and the answer the
// registrar's own memory.
bool CycleFigures(benchmark::State& state, const ObjrunSession& session, int64_t size,
                  Fields* got) {
  std::vector<Fields> latency = Results(session, "bench_latency");
  std::vector<Fields> registered = Results(session, "bench_registrar");
  if (latency.size() != 1 || registered.size() != 1) {
    Fail(state, session, "no figures");
    return false;
  }
  *got = latency[0];
  if ((*got)["memory"] != registered[0]["memory"] || (*got)["size"] != size) {
    Fail(state, session, "the answer is not the registered memory");
    return false;
  }
  return true;
}

// Timed beside its anchors (bench/anchors.h): the busy flag before and
// after, and with no spin budget the socketpair too.
void WholeCycle(benchmark::State& state, const Programs& programs, int spin) {
  const int64_t size = state.range(0);
  bench::Placement place;
  if (!bench::PlacementOf(state.range(1), &place)) {
    return state.SkipWithError("the placements need CPUs 2 and 3 (or those SMM_BENCH_CPUS names)");
  }
  for (auto _ : state) {
    Fields got;
    bench::Anchored anchored;
    auto cycle = [&](bench::Tail* tail) {
      ObjrunSession session;
      RunCycle(&session, programs, size, place, spin, false);
      if (!CycleFigures(state, session, size, &got)) return false;
      *tail = {Micros(got["median"]), Micros(got["p99"]), Micros(got["p999"])};
      return true;
    };
    if (!bench::RunAnchored(place, spin == 0, cycle, &anchored)) return;
    double samples = static_cast<double>(got["samples"]);
    state.SetIterationTime(static_cast<double>(got["median"]) / 1e9);
    bench::ReportAnchored(place, anchored, [&](const std::string& name, double value) {
      state.counters[name] = value;
    });
    state.counters["mean_us"] = Micros(got["mean"]);
    state.counters["samples"] = samples;
    state.counters["requester_switches"] = static_cast<double>(got["switches"]) / samples;
    state.counters["manager_switches"] = static_cast<double>(got["manager_switches"]) / samples;
  }
}

void BM_WholeCycle(benchmark::State& state) {
  WholeCycle(state, Current(), static_cast<int>(state.range(2)));
}
BENCHMARK(BM_WholeCycle)
    ->ArgsProduct({{4 << 10, 1 << 20, 64 << 20}, {0, 1}, {0, 50}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// "event,count" of a perf stat -x, file: the count of each event.
std::map<std::string, double> PerfCounts(const std::string& path) {
  std::map<std::string, double> counts;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
    if (fields.size() >= 3 && !fields[0].empty() && fields[0][0] >= '0' && fields[0][0] <= '9') {
      counts[fields[2]] = std::atof(fields[0].c_str());
    }
  }
  return counts;
}

void BM_CountedCycle(benchmark::State& state) {
  constexpr int64_t Size = 4 << 10;
  bench::Placement place;
  if (!bench::PlacementOf(state.range(0), &place)) {
    return state.SkipWithError("the placements need CPUs 2 and 3 (or those SMM_BENCH_CPUS names)");
  }
  if (std::system("perf stat -e raw_syscalls:sys_enter -- true >/dev/null 2>&1") != 0) {
    return state.SkipWithError("perf stat cannot count system calls here");
  }
  // Two runs, of 20,000 requests (or 1 s of them) and of 2,000: what a
  // process does once (its start, the handshake, the peer's reads of /proc)
  // is in both, and the difference of their counts is that of a known
  // number of requests.
  struct Counted {
    Fields got;
    std::map<std::string, double> counts[2];  // the requester's, the manager's
  };
  const char* sides[2] = {"bench_latency", "shmmgr"};
  auto run = [&](int samples, Counted* out) {
    ObjrunSession session;
    RunCycle(&session, Current(), Size, place, static_cast<int>(state.range(1)), true, samples);
    if (!CycleFigures(state, session, Size, &out->got)) return false;
    for (int side = 0; side < 2; ++side) {
      out->counts[side] = PerfCounts(session.Dir() + "/" + sides[side] + ".perf");
      if (out->counts[side].count("raw_syscalls:sys_enter") == 0 ||
          out->counts[side].count("context-switches") == 0) {
        Fail(state, session, std::string("no perf counts of ") + sides[side]);
        return false;
      }
    }
    return true;
  };
  for (auto _ : state) {
    Counted many, few;
    if (!run(20000, &many) || !run(2000, &few)) return;
    double requests = static_cast<double>(many.got["samples"] - few.got["samples"]);
    if (requests <= 0) return state.SkipWithError("the longer run counted no more requests");
    state.SetIterationTime(static_cast<double>(many.got["median"]) / 1e9);
    state.counters["requests"] = requests;
    for (int side = 0; side < 2; ++side) {
      const std::string who = side == 1 ? "manager" : "requester";
      for (const auto& [event, count] : many.counts[side]) {
        const double each = (count - few.counts[side][event]) / requests;
        if (event == "raw_syscalls:sys_enter") {
          state.counters[who + "_syscalls"] = each;
        } else if (event == "context-switches") {
          state.counters[who + "_switches"] = each;
        } else {
          state.counters[who + "_" + event.substr(event.find(':') + 1)] = each;
        }
      }
    }
  }
}
BENCHMARK(BM_CountedCycle)
    ->ArgsProduct({{0, 1}, {0, 50}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_SpinLoad(benchmark::State& state) {
  const int requesters = static_cast<int>(state.range(0));
  const int spin = static_cast<int>(state.range(1));
  if (bench::Cpus() < 4) return state.SkipWithError("the placement needs CPUs 0 to 3");
  for (auto _ : state) {
    ObjrunSession session;
    RunLoad(&session, requesters, "3", spin);
    LoadFigures load;
    if (!ReadLoad(state, session, requesters, &load)) return;
    std::vector<double>& switches = load.switches;
    std::sort(switches.begin(), switches.end());
    state.counters["requester_switches"] = switches[switches.size() / 2];
    state.counters["requester_switches_max"] = switches.back();
  }
}
BENCHMARK(BM_SpinLoad)
    ->ArgsProduct({{1, 4, 16, 64}, {0, 50}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void WholeCycleBefore(benchmark::State& state, const Programs& before) {
  WholeCycle(state, before, 0);
}

}  // namespace

void RegisterBeforeBenchmarks() {
  const char* dir = std::getenv("SMM_BENCH_BEFORE");
  if (dir == nullptr || *dir == '\0') return;
  static const Programs before{std::string(dir) + "/objrun/objrun",
                               std::string(dir) + "/manager/shmmgr",
                               std::string(dir) + "/bench/bench_manager_peers", false};
  benchmark::RegisterBenchmark("BM_WholeCycleBefore", WholeCycleBefore, before)
      ->ArgsProduct({{4 << 10, 1 << 20, 64 << 20}, {0, 1}})
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
}
