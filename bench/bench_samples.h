// What the ping-pong benchmarks and the load benchmark share: the median and
// spread of a set of timed rounds, and the CPU time of other processes read
// from /proc.
#ifndef BENCH_BENCH_SAMPLES_H_
#define BENCH_BENCH_SAMPLES_H_

#include <dirent.h>
#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace bench {

inline int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The value at fraction `p` of sorted `samples` (nearest rank).
inline int64_t Percentile(const std::vector<int64_t>& samples, double p) {
  size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(samples.size())));
  return samples[std::min(samples.size(), std::max<size_t>(rank, 1)) - 1];
}

// /proc/PID/stat of `pid`: its command name, and the fields after it (which
// may itself hold spaces and parentheses), field 3 (state) first. Empty when
// it cannot be read.
struct Stat {
  std::string comm;
  std::vector<std::string> fields;
};
inline Stat ReadStat(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  Stat stat;
  size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return stat;
  stat.comm = text.substr(open + 1, close - open - 1);
  std::istringstream words(text.substr(close + 1));
  for (std::string word; words >> word;) stat.fields.push_back(word);
  return stat;
}

// utime + stime of `pid` (fields 14 and 15 of /proc/PID/stat) in clock
// ticks (sysconf(_SC_CLK_TCK) a second); -1 when it cannot be read.
inline int64_t CpuTicks(pid_t pid) {
  Stat stat = ReadStat(pid);
  if (stat.fields.size() < 13) return -1;
  return std::atoll(stat.fields[11].c_str()) + std::atoll(stat.fields[12].c_str());
}

// voluntary_ctxt_switches of `pid` (from /proc/PID/status): the times it
// blocked, so the wake-ups it needed (a process preempted on a shared CPU
// switches too, but is not woken); -1 when it cannot be read.
inline int64_t Sleeps(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
      return std::atoll(line.substr(line.find(':') + 1).c_str());
    }
  }
  return -1;
}

// Where the pinned benchmarks run. This machine's CPUs are each a core of
// its own (lscpu lists no SMT siblings), so CPUs 2 and 3 share nothing but
// the last-level cache; objrun and the registrar keep off them, on 0 and 1.
struct Placement {
  int first;   // the requester, or the ping-pong's timing end
  int second;  // the manager, or the echoing end
};
constexpr int RegistrarCpu = 1;
const std::vector<int> ObjrunCpus = {0, 1};
constexpr int ManagerCpu = 3;

inline int Cpus() { return static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)); }

// Placement 0: both ends on different CPUs (2 and 3); 1: both on CPU 2.
// SMM_BENCH_CPUS=A,B puts them on A and B instead (both on A), for a
// machine whose CPUs 2 and 3 are busy with something else. False when the
// machine lacks a CPU of the pair.
inline bool PlacementOf(int64_t which, Placement* place) {
  int first = 2, second = 3;
  if (const char* cpus = std::getenv("SMM_BENCH_CPUS")) {
    if (std::sscanf(cpus, "%d,%d", &first, &second) != 2 || first < 0 || second < 0) return false;
  }
  if (std::max(first, second) >= Cpus()) return false;
  *place = which == 0 ? Placement{first, second} : Placement{first, first};
  return true;
}

// Requester `i` (from 1) of a load: the CPUs other than the manager's, in
// turn, from CPU 2 (the N=1 pair is the ping-pongs' pair).
inline int LoadCpu(int i) {
  std::vector<int> others;
  for (int cpu = 0; cpu < Cpus(); ++cpu) {
    if (cpu != ManagerCpu) others.push_back(cpu);
  }
  return others[(static_cast<size_t>(i) - 1 + 2) % others.size()];
}

inline bool PinTo(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof(set), &set) == 0;
}

// The child of `parent` whose command name is `comm`; -1 when there is none.
inline pid_t FindChild(pid_t parent, const std::string& comm) {
  // The parent's own list of its children first: a few files read, where a
  // walk of /proc reads one a process (and a counted run counts them).
  std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                         "/children");
  for (pid_t child; children >> child;) {
    if (ReadStat(child).comm == comm) return child;
  }
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return -1;
  pid_t found = -1;
  while (dirent* entry = readdir(proc)) {
    pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    Stat stat = ReadStat(pid);
    if (stat.comm == comm && stat.fields.size() > 1 &&
        std::atoi(stat.fields[1].c_str()) == parent) {
      found = pid;
      break;
    }
  }
  closedir(proc);
  return found;
}

}  // namespace bench

#endif  // BENCH_BENCH_SAMPLES_H_
