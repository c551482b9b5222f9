// Many machines on one: the driver of bench/bridge_machines.sh, which makes
// the network (network namespaces on one Linux bridge, a veth each) and
// hands it here as a file, one machine a line: "NAMESPACE INTERFACE ADDRESS
// HOST_VETH" (the interface and its address inside the namespace, the
// veth's other end on the bridge, whose counters this reads).
//
// Each machine is an objrun system in its namespace: the manager, the
// bridge and a peer (tests/support/bridge_peer.cc, driven through its FIFO,
// its registrations stamped with the monotonic clock, which every namespace
// shares). Two layouts, each with unicast peer lists and with multicast:
//
// - star N: machine 0 exports key 0, the N-1 others import it;
// - mesh: 10 machines, machine i exports key i and imports the other 9.
//
// For each it prints the time from the launch to the last importer's "peer
// OWNER joined" line, the time from a registration (the owner's peer's
// stamp, just before Register) to the last importer's "imported ... version
// V" line as this driver reads it (p50 and p99 over repeated registrations
// of one region, 4 KiB and 1 MiB, one at a time), the bytes the veths
// carried, each bridge's CPU time and resident memory, and the machine's
// load. One thread: it reads every machine's output in one epoll loop and
// stamps each line as it comes.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_samples.h"

namespace {

// One machine's place on the network the script made.
struct Place {
  std::string netns;
  std::string interface;
  std::string address;
  std::string hostVeth;
};

struct Options {
  std::string netFile;
  std::string scratch;
  std::string detail;  // per-bridge rows, appended
  int reps = 100;
  int domain = 204;
  std::vector<int> stars = {2, 4, 8, 16};
  bool mesh = true;
  std::vector<std::string> modes = {"unicast", "multicast"};
};

constexpr uint32_t Sizes[] = {4096, 1 << 20};  // region bytes, header included
constexpr int MeshMachines = 10;
constexpr double WaitSeconds = 30;

double Ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

uint64_t Counter(const std::string& veth, const char* which) {
  return std::strtoull(ReadFile("/sys/class/net/" + veth + "/statistics/" + which).c_str(), nullptr,
                       10);
}

// The CPU time of every thread of `pid` so far (ns, from the scheduler's
// own accounts: finer than clock ticks).
int64_t CpuNs(pid_t pid) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(tasks.c_str()), closedir);
  if (!dir) return -1;
  int64_t sum = 0;
  while (dirent* entry = readdir(dir.get())) {
    if (entry->d_name[0] == '.') continue;
    sum += std::atoll(ReadFile(tasks + "/" + entry->d_name + "/schedstat").c_str());
  }
  return sum;
}

// A field of /proc/PID/status in kB (VmRSS, VmHWM).
int64_t StatusKb(pid_t pid, const std::string& field) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atoll(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Busy and all jiffies of the machine (the "cpu" line of /proc/stat).
std::pair<uint64_t, uint64_t> MachineJiffies() {
  std::istringstream in(ReadFile("/proc/stat"));
  std::string cpu;
  uint64_t v[8] = {};
  in >> cpu;
  for (uint64_t& x : v) in >> x;
  uint64_t idle = v[3] + v[4];
  uint64_t all = 0;
  for (uint64_t x : v) all += x;
  return {all - idle, all};
}

// Datagrams the kernel of namespace `netns` dropped so far: UDP's for a
// full receive buffer, and IP datagrams whose fragments it could not
// reassemble (/proc/net/snmp, read inside the namespace).
uint64_t Drops(const std::string& netns) {
  std::string command = "ip netns exec " + netns + " cat /proc/net/snmp";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  std::string text;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) text.append(buffer, n);
  pclose(pipe);
  // Pairs of lines: "Udp: Name ..." then "Udp: value ...".
  std::istringstream in(text);
  std::map<std::string, std::vector<std::string>> rows;
  uint64_t drops = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string head;
    words >> head;
    std::vector<std::string> fields;
    for (std::string word; words >> word;) fields.push_back(word);
    auto names = rows.find(head);
    if (names == rows.end()) {
      rows[head] = fields;
      continue;
    }
    for (size_t i = 0; i < fields.size() && i < names->second.size(); ++i) {
      const std::string& name = names->second[i];
      if ((head == "Udp:" && name == "RcvbufErrors") || (head == "Ip:" && name == "ReasmFails")) {
        drops += std::strtoull(fields[i].c_str(), nullptr, 10);
      }
    }
    rows.erase(names);
  }
  return drops;
}

double LoadAverage() { return std::atof(ReadFile("/proc/loadavg").c_str()); }

// One objrun system in its namespace, and what its lines said, parsed as
// they come.
class Machine {
 public:
  Machine(const std::string& name, const Place& place, const std::string& dir)
      : name_(name), place_(place), dir_(dir) {}
  ~Machine() {
    Stop();
    if (fifo_ >= 0) close(fifo_);
  }
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  const std::string& Name() const { return name_; }
  const Place& Where() const { return place_; }

  bool Launch(const std::string& config) {
    mkdir(dir_.c_str(), 0700);
    std::ofstream(dir_ + "/bridge.conf") << config;
    std::string peer = "peer" + name_;
    std::ofstream(dir_ + "/machine.boot")
        << "object " SHMMGR_PATH "\nobject " SHMBRIDGE_PATH "\nobject " << peer
        << "\n"
           "connect Peer.RequestRegion.RequestInfo.S SharedMemMgr.RequestRegion.RequestInfo.O\n"
           "connect Peer.RegisterRegion.SMMSharedMemRegion.S "
           "SharedMemMgr.RegisterRegion.SMMSharedMemRegion.O\n"
           "connect Peer.RegisterRegion.SMMSharedMemRegion.S "
           "ShmBridge.Export.SMMSharedMemRegion.O\n"
           "connect SharedMemMgr.SendRegion.SMMSharedMemRegion.S "
           "Peer.ReceiveRegion.SMMSharedMemRegion.O\n"
           "connect ShmBridge.RegisterRegion.SMMSharedMemRegion.S "
           "SharedMemMgr.RegisterRegion.SMMSharedMemRegion.O\n";
    unlink((dir_ + "/" + peer).c_str());
    if (symlink(BRIDGE_PEER_PATH, (dir_ + "/" + peer).c_str()) != 0) return false;
    std::string fifo = dir_ + "/" + peer + ".fifo";
    mkfifo(fifo.c_str(), 0600);
    // Open for reading too, so that a write never waits for the peer.
    fifo_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    log_.open(dir_ + "/lines");
    int out[2];
    int err[2];
    if (fifo_ < 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return false;
    launched_ = bench::Now();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(err[1], STDERR_FILENO);
      if (chdir(dir_.c_str()) != 0) _exit(126);
      setenv("PROBE_DIR", dir_.c_str(), 1);
      setenv("SHMBRIDGE_CONFIG", (dir_ + "/bridge.conf").c_str(), 1);
      setenv("BRIDGE_PEER_STAMPS", "1", 1);
      execl("/usr/sbin/ip", "ip", "netns", "exec", place_.netns.c_str(), OBJRUN_PATH,
            "machine.boot", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    fds_[0] = out[0];
    fds_[1] = err[0];
    return pid_ > 0;
  }

  int Fd(int stream) const { return fds_[stream]; }

  // Reads what stream `stream` has; false at its end.
  bool Read(int stream) {
    char buffer[65536];
    ssize_t n = read(fds_[stream], buffer, sizeof(buffer));
    if (n <= 0) {
      close(fds_[stream]);
      fds_[stream] = -1;
      return false;
    }
    int64_t at = bench::Now();
    std::string& pending = pending_[stream];
    pending.append(buffer, static_cast<size_t>(n));
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      log_ << (stream == 0 ? "out " : "err ") << at << " " << line << "\n";
      if (stream == 0) Parse(line, at);
      if (stream == 1 && errors_.size() < 5) errors_.push_back(line);
    }
    return true;
  }

  bool Command(const std::string& command) {
    std::string line = command + "\n";
    return write(fifo_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }

  int64_t Launched() const { return launched_; }
  int64_t Started() const { return started_; }
  // When it said that `peer` joined; 0 until then.
  int64_t Joined(const std::string& peer) const {
    auto it = joined_.find(peer);
    return it == joined_.end() ? 0 : it->second;
  }
  // When it said that it imported `version` of `key`; 0 until then.
  int64_t Imported(int32_t key, uint64_t version) const {
    auto it = imported_.find({key, version});
    return it == imported_.end() ? 0 : it->second;
  }
  // The stamp of its peer's registration number `n` (from 1) of `key`; 0
  // until then.
  int64_t Registered(int32_t key, size_t n) const {
    auto it = registered_.find(key);
    return it == registered_.end() || it->second.size() < n ? 0 : it->second[n - 1];
  }
  int Gone() const { return gone_; }
  const std::vector<std::string>& Oddities() const { return oddities_; }
  const std::vector<std::string>& Errors() const { return errors_; }
  bool Ended() const { return fds_[0] < 0; }

  pid_t BridgePid() {
    if (bridge_ <= 0) bridge_ = bench::FindChild(pid_, "shmbridge");
    return bridge_;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 1000 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(10000);
    if (waitpid(pid_, nullptr, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    for (int& fd : fds_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }

 private:
  void Parse(const std::string& line, int64_t at) {
    std::string bridge = "shmbridge " + name_ + ": ";
    std::string peer = "peer" + name_ + ": ";
    if (line.rfind(bridge, 0) == 0) {
      std::string what = line.substr(bridge.size());
      char who[64];
      int key = 0;
      unsigned long long version = 0;
      if (std::sscanf(what.c_str(), "imported key %d version %llu", &key, &version) == 2) {
        imported_.emplace(std::make_pair(int32_t{key}, uint64_t{version}), at);
      } else if (std::sscanf(what.c_str(), "peer %63s joined", who) == 1 &&
                 what.find(" joined") == what.size() - 7) {
        joined_.emplace(who, at);
      } else if (what.find(" is gone") != std::string::npos) {
        ++gone_;
        oddities_.push_back(line);
      } else if (what.rfind("exported key", 0) != 0) {
        oddities_.push_back(line);
      }
    } else if (line.rfind(peer, 0) == 0) {
      std::string what = line.substr(peer.size());
      int key = 0;
      long long stamp = 0;
      if (what == "started") {
        started_ = at;
      } else if (std::sscanf(what.c_str(), "registered key %d at %lld", &key, &stamp) == 2) {
        registered_[key].push_back(stamp);
      }
    }
  }

  std::string name_;
  Place place_;
  std::string dir_;
  int fifo_ = -1;
  pid_t pid_ = -1;
  pid_t bridge_ = -1;
  int fds_[2] = {-1, -1};
  std::string pending_[2];
  std::ofstream log_;
  int64_t launched_ = 0;
  int64_t started_ = 0;
  std::map<std::string, int64_t> joined_;
  std::map<std::pair<int32_t, uint64_t>, int64_t> imported_;
  std::map<int32_t, std::vector<int64_t>> registered_;
  int gone_ = 0;
  std::vector<std::string> oddities_;
  std::vector<std::string> errors_;
};

// A bridge's costs: CPU (ms) and resident memory (kB).
struct BridgeCost {
  std::string name;
  double cpuMs = 0;
  int64_t rssKb = 0;
  int64_t hwmKb = 0;
  uint64_t sent = 0;      // bytes its namespace sent over the layout's run
  uint64_t received = 0;  // and was sent
};

struct SizeFigures {
  uint32_t bytes = 0;
  std::vector<int64_t> latencies;  // ns, one a version and key
  double ownerWire = 0;            // bytes an owner's veth took from it, a version
  double allWire = 0;              // bytes every veth took, a version
  double ownerCpuMs = 0;           // the owner's bridge, a version (star; -1 in the mesh)
  double allCpuMs = 0;             // every bridge together, a version
};

struct Figures {
  std::string layout;
  std::string mode;
  int machines = 0;
  std::string fault;  // empty: every figure is there
  double bootMs = 0;
  double discoveryMs = 0;
  double discoveryWire = 0;  // bytes until the last match
  double idleWirePerS = 0;
  std::vector<SizeFigures> sizes;
  std::vector<BridgeCost> bridges;  // owners first
  double busyCores = 0;             // the machine's, over the layout's run
  double load = 0;                  // 1-minute load average at its end
  int gone = 0;
  uint64_t drops = 0;  // datagrams the namespaces' kernels dropped (Drops)
};

class Layout {
 public:
  Layout(const Options& options, const std::vector<Place>& places, const std::string& mode,
         const std::string& layout, int machines)
      : options_(options), mode_(mode) {
    figures_.layout = layout;
    figures_.mode = mode;
    figures_.machines = machines;
    std::string dir = options.scratch + "/" + mode + "-" + layout + std::to_string(machines);
    mkdir(dir.c_str(), 0700);
    for (int i = 0; i < machines; ++i) {
      machines_.push_back(std::make_unique<Machine>("M" + std::to_string(i), places[i],
                                                    dir + "/M" + std::to_string(i)));
    }
    // Who owns which key: machine 0 key 0 (star), or machine i key i (mesh).
    for (int i = 0; i < (layout == "mesh" ? machines : 1); ++i) owners_[i] = i;
    // Only this layout's ports of the bridge are up: multicast is flooded
    // to every port that is, and would cost the sender's kernel a copy for
    // each namespace that has no part in it.
    for (size_t i = 0; i < places.size(); ++i) {
      std::string command = "ip link set dev " + places[i].hostVeth +
                            (static_cast<int>(i) < machines ? " up" : " down");
      if (std::system(command.c_str()) != 0) figures_.fault = "cannot run " + command;
    }
  }

  Figures Run() {
    if (!figures_.fault.empty()) return figures_;
    std::vector<std::pair<uint64_t, uint64_t>> counters;
    uint64_t drops = 0;
    for (auto& machine : machines_) {
      drops += Drops(machine->Where().netns);
      counters.emplace_back(Counter(machine->Where().hostVeth, "rx_bytes"),
                            Counter(machine->Where().hostVeth, "tx_bytes"));
    }
    auto jiffies = MachineJiffies();
    int64_t began = bench::Now();
    if (Discover() && Idle()) {
      for (uint32_t bytes : Sizes) {
        if (!Versions(bytes)) break;
      }
    }
    for (size_t i = 0; i < machines_.size(); ++i) {
      Machine* machine = machines_[i].get();
      BridgeCost cost{machine->Name()};
      cost.sent = Counter(machine->Where().hostVeth, "rx_bytes") - counters[i].first;
      cost.received = Counter(machine->Where().hostVeth, "tx_bytes") - counters[i].second;
      pid_t pid = machine->BridgePid();
      if (pid > 0) {
        cost.cpuMs = Ms(CpuNs(pid));
        cost.rssKb = StatusKb(pid, "VmRSS");
        cost.hwmKb = StatusKb(pid, "VmHWM");
      }
      figures_.bridges.push_back(cost);
      figures_.gone += machine->Gone();
      figures_.drops += Drops(machine->Where().netns);
    }
    figures_.drops -= drops;
    auto now = MachineJiffies();
    double seconds = static_cast<double>(bench::Now() - began) / 1e9;
    figures_.busyCores = static_cast<double>(now.first - jiffies.first) /
                         static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
    figures_.load = LoadAverage();
    for (auto& machine : machines_) machine->Stop();
    for (auto& machine : machines_) {
      // Pumped dry by Stop's end: what is left to tell.
      for (const std::string& line : machine->Oddities()) {
        if (oddities_++ < 8) std::fprintf(stderr, "  %s %s\n", Tag().c_str(), line.c_str());
      }
      for (const std::string& line : machine->Errors()) {
        if (oddities_++ < 8) std::fprintf(stderr, "  %s stderr: %s\n", Tag().c_str(), line.c_str());
      }
    }
    return figures_;
  }

 private:
  std::string Tag() const {
    return mode_ + " " + figures_.layout + " " + std::to_string(figures_.machines);
  }

  std::string Config(int i) const {
    const Machine& self = *machines_[i];
    std::ostringstream text;
    text << "name " << self.Name() << "\ndomain " << options_.domain << "\npartition bench-"
         << getpid() << "\ninterface " << self.Where().interface << "\n";
    if (mode_ == "multicast") {
      text << "multicast on\n";
    } else {
      for (const auto& other : machines_) {
        if (other.get() != &self) text << "peer " << other->Where().address << "\n";
      }
    }
    for (const auto& [key, owner] : owners_) {
      if (owner == i) {
        text << "export " << key << "\n";
      } else {
        text << "import " << key << " " << machines_[owner]->Name() << "\n";
      }
    }
    text << "largest 2097152\nbudget 1073741824 64\nversions on\n";
    return text.str();
  }

  uint64_t Wire(const Machine* only = nullptr) const {
    uint64_t sum = 0;
    for (const auto& machine : machines_) {
      // What the namespace sent: what its veth's far end received.
      if (only == nullptr || only == machine.get())
        sum += Counter(machine->Where().hostVeth, "rx_bytes");
    }
    return sum;
  }

  // Reads every machine's lines until `done` holds (true) or the wait or a
  // machine ends (false, the fault said).
  bool Until(const std::function<bool()>& done, const std::string& what,
             double seconds = WaitSeconds) {
    int64_t deadline = bench::Now() + static_cast<int64_t>(seconds * 1e9);
    int poll = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < machines_.size(); ++i) {
      for (int stream = 0; stream < 2; ++stream) {
        if (machines_[i]->Fd(stream) < 0) continue;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i * 2 + static_cast<uint64_t>(stream);
        epoll_ctl(poll, EPOLL_CTL_ADD, machines_[i]->Fd(stream), &event);
      }
    }
    bool held = false;
    for (;;) {
      if ((held = done())) break;
      int64_t left = deadline - bench::Now();
      if (left <= 0) break;
      epoll_event events[32];
      int n = epoll_wait(poll, events, 32, static_cast<int>(left / 1000000 + 1));
      bool ended = false;
      for (int e = 0; e < n; ++e) {
        Machine& machine = *machines_[events[e].data.u64 / 2];
        int stream = static_cast<int>(events[e].data.u64 % 2);
        int fd = machine.Fd(stream);
        if (!machine.Read(stream)) {
          epoll_ctl(poll, EPOLL_CTL_DEL, fd, nullptr);
          ended = ended || stream == 0;
        }
      }
      if (ended) {
        held = done();
        if (!held) figures_.fault = what + ": a machine's objrun ended";
        close(poll);
        return held;
      }
    }
    close(poll);
    if (!held) figures_.fault = what + ": not within " + std::to_string(int(seconds)) + " s";
    return held;
  }

  // Launches every machine at once; true once every importer has matched
  // the owner of each key it imports.
  bool Discover() {
    uint64_t wire = Wire();
    int64_t launched = bench::Now();
    for (int i = 0; i < static_cast<int>(machines_.size()); ++i) {
      if (!machines_[i]->Launch(Config(i))) {
        figures_.fault = "cannot launch " + machines_[i]->Name();
        return false;
      }
    }
    if (!Until(
            [&] {
              for (const auto& machine : machines_) {
                if (machine->Started() == 0) return false;
              }
              return true;
            },
            "boot")) {
      return false;
    }
    int64_t booted = 0;
    for (const auto& machine : machines_) booted = std::max(booted, machine->Started());
    figures_.bootMs = Ms(booted - launched);
    int64_t matched = 0;
    bool ok = Until(
        [&] {
          for (const auto& [key, owner] : owners_) {
            for (int i = 0; i < static_cast<int>(machines_.size()); ++i) {
              if (i == owner) continue;
              int64_t at = machines_[i]->Joined(machines_[owner]->Name());
              if (at == 0) return false;
              matched = std::max(matched, at);
            }
          }
          return true;
        },
        "discovery");
    if (!ok) return false;
    figures_.discoveryMs = Ms(matched - launched);
    figures_.discoveryWire = static_cast<double>(Wire() - wire);
    return true;
  }

  // The wire while nothing is registered: discovery's own upkeep.
  bool Idle() {
    Until([] { return false; }, "", 2.0);  // the last of discovery settles
    uint64_t wire = Wire();
    int64_t start = bench::Now();
    Until([] { return false; }, "", 5.0);
    figures_.fault.clear();
    figures_.idleWirePerS =
        static_cast<double>(Wire() - wire) / (static_cast<double>(bench::Now() - start) / 1e9);
    return true;
  }

  // One registration of each owned key at once, then every importer of
  // each holding it. The first of a size is a new region; the repetitions
  // register it again (the next version, in place on the importers).
  bool Round(uint32_t bytes, bool first, SizeFigures* figures, bool timed) {
    for (const auto& [key, owner] : owners_) {
      ++versions_[key];
      std::string k = std::to_string(key);
      std::string seed = std::to_string(versions_[key] % 250);
      machines_[owner]->Command(first ? "register " + k + " " + std::to_string(bytes) + " " + seed
                                      : "rewrite " + k + " " + seed);
    }
    bool ok = Until(
        [&] {
          for (const auto& [key, owner] : owners_) {
            if (machines_[owner]->Registered(key, versions_[key]) == 0) return false;
            for (int i = 0; i < static_cast<int>(machines_.size()); ++i) {
              if (i != owner && machines_[i]->Imported(key, versions_[key]) == 0) return false;
            }
          }
          return true;
        },
        "version of " + std::to_string(bytes) + " bytes");
    if (!ok || !timed) return ok;
    for (const auto& [key, owner] : owners_) {
      int64_t last = 0;
      for (int i = 0; i < static_cast<int>(machines_.size()); ++i) {
        if (i != owner) last = std::max(last, machines_[i]->Imported(key, versions_[key]));
      }
      figures->latencies.push_back(last - machines_[owner]->Registered(key, versions_[key]));
    }
    return true;
  }

  bool Versions(uint32_t bytes) {
    SizeFigures figures;
    figures.bytes = bytes;
    if (!Round(bytes, true, &figures, false)) return false;
    std::vector<int64_t> cpu;
    for (auto& machine : machines_) cpu.push_back(CpuNs(machine->BridgePid()));
    uint64_t wire = Wire();
    uint64_t ownerWire = 0;
    for (const auto& owner : owners_) ownerWire += Wire(machines_[owner.second].get());
    for (int r = 0; r < options_.reps; ++r) {
      if (!Round(bytes, false, &figures, true)) return false;
    }
    double versions = static_cast<double>(options_.reps) * static_cast<double>(owners_.size());
    figures.allWire = static_cast<double>(Wire() - wire) / versions;
    uint64_t ownerNow = 0;
    for (const auto& owner : owners_) ownerNow += Wire(machines_[owner.second].get());
    figures.ownerWire = static_cast<double>(ownerNow - ownerWire) / versions;
    double owners = 0;
    double all = 0;
    for (size_t i = 0; i < machines_.size(); ++i) {
      double spent = Ms(CpuNs(machines_[i]->BridgePid()) - cpu[i]);
      all += spent;
      if (i == 0) owners += spent;
    }
    // Per version: the owner's bridge publishes it, every other takes it.
    figures.ownerCpuMs = figures_.layout == "mesh" ? -1 : owners / versions;
    figures.allCpuMs = all / versions;
    figures_.sizes.push_back(figures);
    return true;
  }

  const Options& options_;
  std::string mode_;
  Figures figures_;
  std::vector<std::unique_ptr<Machine>> machines_;
  std::map<int32_t, int> owners_;  // key -> machine
  std::map<int32_t, size_t> versions_;
  int oddities_ = 0;
};

std::string Fixed(double value, int digits) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", digits, value);
  return text;
}

std::string Who(const Figures& f) {
  return f.layout == "mesh" ? "mesh " + std::to_string(f.machines)
                            : "star " + std::to_string(f.machines);
}

void Print(const std::vector<Figures>& all, const Options& options) {
  std::printf("\n### %s\n\n", all.front().mode.c_str());
  std::printf(
      "| layout | boot (ms) | discovery (ms) | discovery wire (KiB) | idle wire (B/s) | "
      "4 KiB p50 / p99 (ms) | 1 MiB p50 / p99 (ms) |\n|---|---|---|---|---|---|---|\n");
  for (const Figures& f : all) {
    std::string row = "| " + Who(f) + " | " + Fixed(f.bootMs, 0) + " | " + Fixed(f.discoveryMs, 0) +
                      " | " + Fixed(f.discoveryWire / 1024, 0) + " | " + Fixed(f.idleWirePerS, 0) +
                      " |";
    for (size_t s = 0; s < 2; ++s) {
      if (s < f.sizes.size()) {
        std::vector<int64_t> l = f.sizes[s].latencies;
        std::sort(l.begin(), l.end());
        row += " " + Fixed(Ms(bench::Percentile(l, 0.5)), 2) + " / " +
               Fixed(Ms(bench::Percentile(l, 0.99)), 2) + " |";
      } else {
        row += " - |";
      }
    }
    std::printf("%s\n", row.c_str());
    if (!f.fault.empty()) std::printf("|  | stopped: %s |\n", f.fault.c_str());
  }
  std::printf(
      "\n| layout | wire a 4 KiB version: owner / all (bytes) | wire a 1 MiB version: owner / all "
      "(MiB) | bridge CPU a 4 KiB version: owner / all bridges (ms) | a 1 MiB version (ms) | "
      "bridge CPU in all: owner / importers max (ms) | RSS: owner / importers max (MiB) | "
      "busy cores | load | gone lines | dropped datagrams "
      "|\n|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Figures& f : all) {
    std::string row = "| " + Who(f) + " |";
    for (size_t s = 0; s < 2; ++s) {
      double unit = s == 0 ? 1.0 : 1048576.0;
      row += s < f.sizes.size() ? " " + Fixed(f.sizes[s].ownerWire / unit, s == 0 ? 0 : 2) + " / " +
                                      Fixed(f.sizes[s].allWire / unit, s == 0 ? 0 : 2) + " |"
                                : " - |";
    }
    for (size_t s = 0; s < 2; ++s) {
      if (s >= f.sizes.size()) {
        row += " - |";
        continue;
      }
      const SizeFigures& z = f.sizes[s];
      row += " " + (z.ownerCpuMs < 0 ? std::string("-") : Fixed(z.ownerCpuMs, 3)) + " / " +
             Fixed(z.allCpuMs, 3) + " |";
    }
    // Owners: machine 0 (star) or all (mesh, whose row shows the max twice).
    double ownerCpu = f.bridges.empty() ? 0 : f.bridges[0].cpuMs;
    double importerCpu = 0;
    int64_t ownerRss = f.bridges.empty() ? 0 : f.bridges[0].rssKb;
    int64_t importerRss = 0;
    for (size_t i = f.layout == "mesh" ? 0 : 1; i < f.bridges.size(); ++i) {
      importerCpu = std::max(importerCpu, f.bridges[i].cpuMs);
      importerRss = std::max(importerRss, f.bridges[i].rssKb);
    }
    row += " " + Fixed(ownerCpu, 0) + " / " + Fixed(importerCpu, 0) + " | " +
           Fixed(static_cast<double>(ownerRss) / 1024, 1) + " / " +
           Fixed(static_cast<double>(importerRss) / 1024, 1) + " | " + Fixed(f.busyCores, 1) +
           " | " + Fixed(f.load, 1) + " | " + std::to_string(f.gone) + " | " +
           std::to_string(f.drops) + " |";
    std::printf("%s\n", row.c_str());
  }
  std::fflush(stdout);
  if (options.detail.empty()) return;
  std::ofstream detail(options.detail, std::ios::app);
  for (const Figures& f : all) {
    for (const BridgeCost& b : f.bridges) {
      detail << f.mode << " " << Who(f) << " " << b.name << " cpu_ms " << Fixed(b.cpuMs, 1)
             << " rss_kb " << b.rssKb << " hwm_kb " << b.hwmKb << " sent " << b.sent << " received "
             << b.received << "\n";
    }
  }
}

bool ParseList(const std::string& text, std::vector<int>* list) {
  list->clear();
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    int n = std::atoi(item.c_str());
    if (n < 2) return false;
    list->push_back(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--net") {
      options.netFile = value;
    } else if (flag == "--scratch") {
      options.scratch = value;
    } else if (flag == "--detail") {
      options.detail = value;
    } else if (flag == "--reps") {
      options.reps = std::max(1, std::atoi(value.c_str()));
    } else if (flag == "--domain") {
      options.domain = std::atoi(value.c_str());
    } else if (flag == "--stars") {
      if (!ParseList(value, &options.stars)) options.stars.clear();
    } else if (flag == "--mesh") {
      options.mesh = value == "on";
    } else if (flag == "--modes") {
      options.modes.clear();
      std::istringstream in(value);
      for (std::string mode; std::getline(in, mode, ',');) options.modes.push_back(mode);
    } else {
      std::fprintf(stderr, "bridge_machines: unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  std::vector<Place> places;
  std::istringstream net(ReadFile(options.netFile));
  for (Place p; net >> p.netns >> p.interface >> p.address >> p.hostVeth;) places.push_back(p);
  int most = options.mesh ? MeshMachines : 0;
  for (int n : options.stars) most = std::max(most, n);
  if (options.scratch.empty() || static_cast<int>(places.size()) < most) {
    std::fprintf(stderr,
                 "bridge_machines: --net names %zu machines of the %d needed, or no --scratch\n",
                 places.size(), most);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  std::printf("load average before: %s", ReadFile("/proc/loadavg").c_str());
  for (const std::string& mode : options.modes) {
    std::vector<Figures> all;
    for (int n : options.stars) {
      std::fprintf(stderr, "bridge_machines: %s star %d\n", mode.c_str(), n);
      all.push_back(Layout(options, places, mode, "star", n).Run());
    }
    if (options.mesh) {
      std::fprintf(stderr, "bridge_machines: %s mesh %d\n", mode.c_str(), MeshMachines);
      all.push_back(Layout(options, places, mode, "mesh", MeshMachines).Run());
    }
    Print(all, options);
  }
  return 0;
}
