// main of manager_bench: runs the benchmarks, then prints the ratios between
// figures of this one run (each a median over a median, where both are
// medians), with the bound that the direct data path is to meet beside each.
// A ratio whose figures were not run (a --benchmark_filter) is left out.
// --benchmark_format=json shows the runs as JSON on standard output, as the
// library's own main does, and the ratios go to standard error so that
// standard output stays one document.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Figure {
  double time;  // seconds an iteration (the manual time: mostly a median)
  std::map<std::string, double> counters;
};

// The format that --benchmark_format names (the BENCHMARK_FORMAT variable
// stands in for the flag), read before benchmark::Initialize, which keeps the
// flag's value to itself.
std::string OutputFormat(int argc, char** argv) {
  static const char flag[] = "--benchmark_format=";
  const char* variable = std::getenv("BENCHMARK_FORMAT");
  std::string format = variable != nullptr ? variable : "console";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], flag, sizeof(flag) - 1) == 0) format = argv[i] + sizeof(flag) - 1;
  }
  return format;
}

// JSON for "json"; else the console (csv too, which the library keeps only as
// deprecated), in colour only on a terminal.
std::unique_ptr<benchmark::BenchmarkReporter> ReporterFor(const std::string& format) {
  if (format == "json") return std::make_unique<benchmark::JSONReporter>();
  return std::make_unique<benchmark::ConsoleReporter>(
      isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                            : benchmark::ConsoleReporter::OO_Tabular);
}

// Shows the runs through `shown`, and keeps every figure by its name without
// the "/iterations:1/manual_time" that the options add.
class KeepingReporter : public benchmark::BenchmarkReporter {
 public:
  explicit KeepingReporter(std::unique_ptr<benchmark::BenchmarkReporter> shown)
      : shown_(std::move(shown)) {}

  bool ReportContext(const Context& context) override { return shown_->ReportContext(context); }
  void Finalize() override { shown_->Finalize(); }

  void ReportRuns(const std::vector<Run>& runs) override {
    shown_->ReportRuns(runs);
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

 private:
  std::unique_ptr<benchmark::BenchmarkReporter> shown_;
};

class Ratios {
 public:
  // Prints to `out`.
  Ratios(const std::map<std::string, Figure>& figures, FILE* out) : figures_(figures), out_(out) {
    std::fprintf(out_, "\nRatios of this run%38s bound\n", "");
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
  void Print(const char* what, double ratio, const char* bound) const {
    std::fprintf(out_, "  %-56s %6.2f  %s\n", what, ratio, bound);
  }

  const std::map<std::string, Figure>& figures_;
  FILE* out_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string format = OutputFormat(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  KeepingReporter reporter(ReporterFor(format));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const char* pair = "BM_SeqpacketPingPong/40";
  const char* futex = "BM_FutexPingPong";
  const char* ring = "BM_RingPingPong/0";
  std::fflush(stdout);
  Ratios r(reporter.figures, format == "console" ? stdout : stderr);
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
