// main of manager_bench: runs the benchmarks, then prints the ratios between
// figures of this one run (each a median over a median, where both are
// medians), with the bound that the direct data path is to meet beside each.
// A ratio whose figures were not run (a --benchmark_filter) is left out.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

struct Figure {
  double time;  // seconds an iteration (the manual time: mostly a median)
  std::map<std::string, double> counters;
};

// Prints as the console does, and keeps every figure by its name without
// the "/iterations:1/manual_time" that the options add.
class KeepingReporter : public benchmark::ConsoleReporter {
 public:
  // In colour only on a terminal.
  KeepingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      std::string name = run.benchmark_name();
      name = name.substr(0, name.find("/iterations:"));
      Figure& figure = figures[name];
      figure.time = run.real_accumulated_time / static_cast<double>(run.iterations);
      for (const auto& counter : run.counters)
        figure.counters[counter.first] = counter.second.value;
    }
  }

  std::map<std::string, Figure> figures;
};

class Ratios {
 public:
  explicit Ratios(const std::map<std::string, Figure>& figures) : figures_(figures) {
    std::printf("\nRatios of this run%38s bound\n", "");
  }

  // The time of `a` over that of `b`.
  void Time(const char* what, const char* a, const char* b, const char* bound = "") {
    const Figure* x = Find(a);
    const Figure* y = Find(b);
    if (x != nullptr && y != nullptr) Print(what, x->time / y->time, bound);
  }
  // Counter `counter` of `a` over the same of `b`.
  void Counter(const char* what, const char* counter, const char* a, const char* b,
               const char* bound = "") {
    const Figure* x = Find(a);
    const Figure* y = Find(b);
    if (x == nullptr || y == nullptr || x->counters.count(counter) == 0 ||
        y->counters.count(counter) == 0) {
      return;
    }
    Print(what, x->counters.at(counter) / y->counters.at(counter), bound);
  }

 private:
  const Figure* Find(const char* name) const {
    auto it = figures_.find(name);
    return it == figures_.end() ? nullptr : &it->second;
  }
  static void Print(const char* what, double ratio, const char* bound) {
    std::printf("  %-56s %6.2f  %s\n", what, ratio, bound);
  }

  const std::map<std::string, Figure>& figures_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const char* pair = "BM_SeqpacketPingPong/40";
  const char* futex = "BM_FutexPingPong";
  const char* ring = "BM_RingPingPong/0";
  Ratios r(reporter.figures);
  r.Time("seqpacket, polled beside a second socket / seqpacket", "BM_SeqpacketPolledPingPong/40",
         pair);
  r.Time("futex over a memfd / seqpacket", futex, pair);
  r.Time("ring + eventfd / seqpacket", ring, pair);
  r.Time("ring + futex / seqpacket", "BM_RingPingPong/1", pair);
  r.Time("ring + eventfd in edge-triggered epoll / seqpacket", "BM_RingPingPong/2", pair);
  r.Time("ring + eventfd / futex", ring, futex);
  r.Time("notify round trip / seqpacket", "BM_NotifyRoundTrip/4096", pair);
  for (const char* size : {"4096", "1048576", "67108864"}) {
    std::string name = std::string("BM_RequestToDelivery/") + size;
    std::string what = std::string("request to delivery ") + size + " / seqpacket";
    r.Time(what.c_str(), name.c_str(), pair, "<= 0.85");
  }
  r.Time("request to delivery 4096 / futex", "BM_RequestToDelivery/4096", futex);
  r.Time("request to delivery 4096 / ring + eventfd", "BM_RequestToDelivery/4096", ring);
  r.Time("request to delivery 64 MiB / 4 KiB", "BM_RequestToDelivery/67108864",
         "BM_RequestToDelivery/4096", "<= 1.1");
  for (const char* n : {"4", "16", "64"}) {
    std::string name = std::string("BM_ClosedLoopRequesters/") + n;
    std::string what = std::string("requests/s, N=") + n + " / N=1";
    r.Counter(what.c_str(), "requests_per_s", name.c_str(), "BM_ClosedLoopRequesters/1",
              *n == '6' ? ">= 0.9" : "");
    what = std::string("manager CPU a request, N=") + n + " / N=1";
    r.Counter(what.c_str(), "manager_us_per_req", name.c_str(), "BM_ClosedLoopRequesters/1",
              *n == '6' ? "<= 1.5" : "");
    what = std::string("median latency, N=") + n + " / N=1";
    r.Counter(what.c_str(), "median_us", name.c_str(), "BM_ClosedLoopRequesters/1");
  }
  r.Counter("1,000 held / 1,000 registered, an answer", "per_answer_us", "BM_AnswerHeldRequests",
            "BM_AnswerRegisteredRequests", "<= 1.2");
  r.Time("first answer, 100,000 held / 10 held", "BM_FirstAnswerHeld/100000",
         "BM_FirstAnswerHeld/10", "<= 2");
  return 0;
}
