// What the ping-pong benchmarks and the load benchmark share: the median and
// spread of a set of timed rounds, and the CPU time of other processes read
// from /proc.
#ifndef BENCH_BENCH_SAMPLES_H_
#define BENCH_BENCH_SAMPLES_H_

#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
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

// The child of `parent` whose command name is `comm`; -1 when there is none.
inline pid_t FindChild(pid_t parent, const std::string& comm) {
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
