// What bench/side_by_side.h promises.
#include "bench/side_by_side.h"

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

// Runs the registered benchmarks with repetitions, shows the library's usual report, then prints
// ratios between named benchmarks from that same run. RunSideBySide adds the default options and
// hands the library a KeepingReporter, which passes each run on to the real reporter and also
// files its time and counters under a shortened name. Once the run is over, the caller's function
// gets a Ratios over those figures and picks the lines to print. The bounds are text shown beside
// the results; nothing here checks them.
constexpr int Repetitions = 5;

// Takes a copy, so sorting leaves the caller's vector in repetition order, which Ratios::Print
// needs for its pairing. An even count averages the middle two: 1, 2, 4, 10 gives 3. Needs at
// least one value.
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
    // The length without the terminating NUL makes this a prefix match, and the same offset then
    // lands on the value. With the flag given twice, the last one wins.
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
      // Aggregate rows such as the mean or the deviation would otherwise be stored as if they were
      // further repetitions, and zero iterations would break the division below.
      if (run.error_occurred || run.iterations == 0 || run.run_type != Run::RT_Iteration) continue;
      std::string name = run.benchmark_name();
      // A suffix that is absent gives npos, so the smaller position is the first one present, and
      // a name with neither stays whole: "BM_X/16/iterations:1/repeats:5" becomes "BM_X/16".
      name = name.substr(0, std::min(name.find("/iterations:"), name.find("/repeats:")));
      Figure& figure = figures[name];
      // The accumulated time covers all iterations of the run, so this is the time of one.
      figure.times.push_back(run.real_accumulated_time / static_cast<double>(run.iterations));
      for (const auto& counter : run.counters)
        figure.counters[counter.first].push_back(counter.second.value);
    }
  }

  std::map<std::string, Figure> figures;

 private:
  std::unique_ptr<benchmark::BenchmarkReporter> shown_;
};

// The arguments with the repetitions and their interleaving added, unless
// the command line sets them.
std::vector<char*> WithRepetitions(int argc, char** argv) {
  // Static because the returned vector keeps pointers to these arrays after the function ends.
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
  // Ends the list as argv ends; RunSideBySide leaves this entry out of its count.
  args.push_back(nullptr);
  return args;
}

}  // namespace

Ratios::Ratios(const std::map<std::string, Figure>& figures, FILE* out)
    : figures_(figures), out_(out) {
  std::fprintf(out_, "\nRatios of this run (median over median; least - greatest) %8s bound\n", "");
}

// Prints nothing if either benchmark has no figure, for example when a filter left it out.
void Ratios::Time(const char* what, const char* a, const char* b, const char* bound) {
  const Figure* x = Find(a);
  const Figure* y = Find(b);
  if (x != nullptr && y != nullptr) Print(what, x->times, y->times, bound);
}

void Ratios::Counter(const char* what, const char* counter, const char* a, const char* b,
                     const char* bound) {
  const Figure* x = Find(a);
  const Figure* y = Find(b);
  if (x == nullptr || y == nullptr || x->counters.count(counter) == 0 ||
      y->counters.count(counter) == 0) {
    return;
  }
  Print(what, x->counters.at(counter), y->counters.at(counter), bound);
}

// Shows one benchmark's counter as it stands, with no division by a second one.
void Ratios::Anchored(const char* what, const char* counter, const char* a, const char* bound) {
  const Figure* x = Find(a);
  if (x == nullptr || x->counters.count(counter) == 0) return;
  const std::vector<double>& each = x->counters.at(counter);
  std::string modes;
  auto mode = x->counters.find("flag_shared_core");
  if (mode != x->counters.end()) {
    int shared = 0, separate = 0, yielding = 0;
    // The sign carries the mode: 1, 0, 0, 1, 0 gives "3 separate cores, 2 shared core". The
    // yielding label remains only if every repetition was negative.
    for (double m : mode->second) {
      if (m > 0) {
        ++shared;
      } else if (m < 0) {
        ++yielding;
      } else {
        ++separate;
      }
    }
    if (yielding > 0) modes = " [flag yielding]";
    if (shared + separate > 0) {
      modes = " [flag: " + std::to_string(separate) + " separate cores, " + std::to_string(shared) +
              " shared core]";
    }
  }
  std::fprintf(out_, "  %-56s %6.2f  (%.2f - %.2f)  %s%s\n", what, Median(each),
               *std::min_element(each.begin(), each.end()),
               *std::max_element(each.begin(), each.end()), bound, modes.c_str());
}

const Figure* Ratios::Find(const char* name) const {
  auto it = figures_.find(name);
  return it == figures_.end() ? nullptr : &it->second;
}

// The headline divides the medians, while the range comes from ratios paired by repetition. With a
// = 2, 4, 9 and b = 1, 4, 3 it prints 1.33 (1.00 - 3.00). Surplus repetitions of the longer side
// are left out of the range.
void Ratios::Print(const char* what, const std::vector<double>& a, const std::vector<double>& b,
                   const char* bound) const {
  std::vector<double> each;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) each.push_back(a[i] / b[i]);
  std::fprintf(out_, "  %-56s %6.2f  (%.2f - %.2f)  %s\n", what, Median(a) / Median(b),
               *std::min_element(each.begin(), each.end()),
               *std::max_element(each.begin(), each.end()), bound);
}

int RunSideBySide(int argc, char** argv, const std::function<void(Ratios&)>& ratios) {
  const std::string format = OutputFormat(argc, argv);
  std::vector<char*> args = WithRepetitions(argc, argv);
  int count = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&count, args.data());
  // Initialize has removed the options it knows, so whatever remains is a mistake and stops the
  // program before anything runs.
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  KeepingReporter reporter(ReporterFor(format));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::fflush(stdout);
  // For any format but console the ratios go to stderr, so that stdout holds nothing but the
  // report and JSON stays parseable.
  Ratios r(reporter.figures, format == "console" ? stdout : stderr);
  ratios(r);
  return 0;
}
