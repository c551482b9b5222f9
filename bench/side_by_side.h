// Benchmarks side by side in one run: every benchmark repeated, the
// repetitions of all of them in random order, and the ratios between
// figures of the run printed at the end, each with the bound it is to meet.
//
// A figure of one process's state against another's drifts with the
// machine (the frequency of its cores, their idle states, the host's other
// guests), so unless told otherwise every benchmark runs Repetitions times,
// the repetitions of all benchmarks in random order: each ratio is the
// median of one figure's repetitions over the median of the other's (most
// figures are medians themselves), and the spread beside it the least and
// the greatest ratio of one repetition to the other's in the same place. A
// ratio whose figures were not run (a --benchmark_filter) is left out.
//
// --benchmark_format=json shows the runs as JSON on standard output, as the
// library's own main does, and the ratios go to standard error so that
// standard output stays one document.
#ifndef BENCH_SIDE_BY_SIDE_H_
#define BENCH_SIDE_BY_SIDE_H_

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

// One figure over the repetitions of a run.
struct Figure {
  std::vector<double> times;  // seconds an iteration (the manual time: mostly a median)
  std::map<std::string, std::vector<double>> counters;
};

class Ratios {
 public:
  // Prints to `out`.
  Ratios(const std::map<std::string, Figure>& figures, FILE* out);

  // The time of `a` over that of `b`.
  void Time(const char* what, const char* a, const char* b, const char* bound = "");
  // Counter `counter` of `a` over the same of `b`.
  void Counter(const char* what, const char* counter, const char* a, const char* b,
               const char* bound = "");
  // Counter `counter` of `a` alone: a ratio that each run took to its own
  // anchor (bench/anchors.h), with the flag's mode in those runs beside it.
  void Anchored(const char* what, const char* counter, const char* a, const char* bound = "");

 private:
  const Figure* Find(const char* name) const;
  void Print(const char* what, const std::vector<double>& a, const std::vector<double>& b,
             const char* bound) const;

  const std::map<std::string, Figure>& figures_;
  FILE* out_;
};

// What a side-by-side benchmark program's main returns: runs the
// benchmarks as the command line says, then `ratios` on their figures.
int RunSideBySide(int argc, char** argv, const std::function<void(Ratios&)>& ratios);

#endif  // BENCH_SIDE_BY_SIDE_H_
