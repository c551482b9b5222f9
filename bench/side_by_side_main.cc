// main of manager_bench: runs the benchmarks, then prints the ratios between
// figures of this one run, with the bound that the direct data path is to
// meet beside each. A ratio whose figures were not run (a
// --benchmark_filter) is left out.
//
// A figure of one process's state against another's drifts with the
// machine (the frequency of its cores, their idle states, the host's other
// guests), so unless told otherwise every benchmark runs Repetitions times,
// the repetitions of all benchmarks in random order: each ratio is the
// median of one figure's repetitions over the median of the other's (most
// figures are medians themselves), and the spread beside it the least and
// the greatest ratio of one repetition to the other's in the same place.
//
// --benchmark_format=json shows the runs as JSON on standard output, as the
// library's own main does, and the ratios go to standard error so that
// standard output stays one document.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int Repetitions = 5;

// One figure over the repetitions of a run.
struct Figure {
  std::vector<double> times;  // seconds an iteration (the manual time: mostly a median)
  std::map<std::string, std::vector<double>> counters;
};

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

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

// Shows the runs through `shown`, and keeps every repetition of each figure
// by its name without the "/iterations:1/manual_time/repeats:5" that the
// options add.
class KeepingReporter : public benchmark::BenchmarkReporter {
 public:
  explicit KeepingReporter(std::unique_ptr<benchmark::BenchmarkReporter> shown)
      : shown_(std::move(shown)) {}

  bool ReportContext(const Context& context) override { return shown_->ReportContext(context); }
  void Finalize() override { shown_->Finalize(); }

  void ReportRuns(const std::vector<Run>& runs) override {
    shown_->ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0 || run.run_type != Run::RT_Iteration) continue;
      std::string name = run.benchmark_name();
      name = name.substr(0, std::min(name.find("/iterations:"), name.find("/repeats:")));
      Figure& figure = figures[name];
      figure.times.push_back(run.real_accumulated_time / static_cast<double>(run.iterations));
      for (const auto& counter : run.counters)
        figure.counters[counter.first].push_back(counter.second.value);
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
    std::fprintf(out_, "\nRatios of this run (median over median; least - greatest) %8s bound\n",
                 "");
  }

  // The time of `a` over that of `b`.
  void Time(const char* what, const char* a, const char* b, const char* bound = "") {
    const Figure* x = Find(a);
    const Figure* y = Find(b);
    if (x != nullptr && y != nullptr) Print(what, x->times, y->times, bound);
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
    Print(what, x->counters.at(counter), y->counters.at(counter), bound);
  }

 private:
  const Figure* Find(const char* name) const {
    auto it = figures_.find(name);
    return it == figures_.end() ? nullptr : &it->second;
  }
  void Print(const char* what, const std::vector<double>& a, const std::vector<double>& b,
             const char* bound) const {
    std::vector<double> each;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) each.push_back(a[i] / b[i]);
    std::fprintf(out_, "  %-56s %6.2f  (%.2f - %.2f)  %s\n", what, Median(a) / Median(b),
                 *std::min_element(each.begin(), each.end()),
                 *std::max_element(each.begin(), each.end()), bound);
  }

  const std::map<std::string, Figure>& figures_;
  FILE* out_;
};

// The arguments with the repetitions and their interleaving added, unless
// the command line sets them.
std::vector<char*> WithRepetitions(int argc, char** argv) {
  static char repetitions[] = "--benchmark_repetitions=5";
  static char interleaving[] = "--benchmark_enable_random_interleaving=true";
  static_assert(Repetitions == 5, "the option above says so");
  std::vector<char*> args(argv, argv + argc);
  bool setsRepetitions = false;
  bool setsInterleaving = false;
  for (int i = 1; i < argc; ++i) {
    setsRepetitions |= std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    setsInterleaving |= std::strncmp(argv[i], "--benchmark_enable_random_interleaving", 38) == 0;
  }
  if (!setsRepetitions) args.push_back(repetitions);
  if (!setsInterleaving) args.push_back(interleaving);
  args.push_back(nullptr);
  return args;
}

}  // namespace

// manager_bench.cc: the runs of another version of the system, when asked.
void RegisterBeforeBenchmarks();

int main(int argc, char** argv) {
  const std::string format = OutputFormat(argc, argv);
  std::vector<char*> args = WithRepetitions(argc, argv);
  int count = static_cast<int>(args.size()) - 1;
  RegisterBeforeBenchmarks();
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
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
  // The pinned cycles, beside the pinned ping-pongs of the same placement
  // (PLACE 0: two CPUs, 1: one; bench::PlacementOf).
  for (const char* place : {"0", "1"}) {
    const std::string where = *place == '0' ? " (two CPUs)" : " (one CPU)";
    const std::string pinnedPair = std::string("BM_PinnedPingPong/0/") + place;
    const std::string flag = std::string("BM_PinnedPingPong/3/") + place;
    for (const char* size : {"4096", "1048576", "67108864"}) {
      const std::string cycle = std::string("BM_WholeCycle/") + size + "/" + place;
      std::string what = std::string("whole cycle ") + size + ", blocking / seqpacket" + where;
      r.Time(what.c_str(), (cycle + "/0").c_str(), pinnedPair.c_str(),
             *place == '0' ? "<= 1.0" : "");
      what = std::string("whole cycle ") + size + ", spin 50 / busy flag" + where;
      r.Time(what.c_str(), (cycle + "/50").c_str(), flag.c_str(),
             *place == '0' ? "<= 4, or 2.5 us" : "");
      what = std::string("whole cycle ") + size + ", blocking / the version before" + where;
      r.Time(what.c_str(), (cycle + "/0").c_str(),
             (std::string("BM_WholeCycleBefore/") + size + "/" + place).c_str());
    }
  }
  for (const char* n : {"1", "4", "16", "64"}) {
    const std::string load = std::string("BM_SpinLoad/") + n;
    std::string what = std::string("requests/s, spin 50 / blocking, N=") + n;
    r.Counter(what.c_str(), "requests_per_s", (load + "/50").c_str(), (load + "/0").c_str());
    what = std::string("manager CPU a request, spin 50 / blocking, N=") + n;
    r.Counter(what.c_str(), "manager_us_per_req", (load + "/50").c_str(), (load + "/0").c_str());
  }
  r.Counter("1,000 held / 1,000 registered, an answer", "per_answer_us", "BM_AnswerHeldRequests",
            "BM_AnswerRegisteredRequests", "<= 1.2");
  r.Time("first answer, 100,000 held / 10 held, alike asleep", "BM_FirstAnswerHeld/100000/300",
         "BM_FirstAnswerHeld/10/300", "<= 2");
  r.Time("first answer, 100,000 held / 10 held, back to back", "BM_FirstAnswerHeld/100000/0",
         "BM_FirstAnswerHeld/10/0");
  return 0;
}
