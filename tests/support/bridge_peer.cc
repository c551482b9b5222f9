// A peer of the manager for the bridge's tests and benchmark, told what to
// do while it runs: it reads commands, one a line, from the FIFO
// $PROBE_DIR/<name>.fifo (its name is its executable's base name) on a
// thread of its own, which only wakes the entry loop; the commands run in
// the wake-up entry.
//     request KEY              asks the manager for KEY
//     register KEY BYTES SEED  registers a new region of BYTES bytes (header
//                              included) under KEY, its data a pattern of SEED
//     rewrite KEY SEED         writes the pattern of SEED into the region it
//                              registered under KEY and registers it again
//     stream KEY COUNT         registers that region COUNT times, its first
//                              8 data bytes the number of the time
//     show KEY                 prints the region it was last sent for KEY
//     restamp KEY NEWKEY       stamps NEWKEY into the region it was sent for
//                              KEY and registers it
//     pace KEY COUNT GAP_US    registers the region of KEY again COUNT times,
//                              one each GAP_US microseconds, its first 8
//                              data bytes the number of the time (1, 2, ...
//                              over every pace of KEY), then says "sent";
//                              the reading thread keeps the time, so the
//                              entry loop runs between registrations
//     sent KEY                 prints its own region of KEY, stamped
//     check KEY                prints the region it was last sent for KEY,
//                              stamped: "NAME: holds key K seq N size S hash H"
//     watch KEY SEQ            a consumer of the region it was last sent for
//                              KEY, on a thread of its own: reads its first 8
//                              data bytes every 20 us until they are SEQ,
//                              then says "NAME: watched key K seq N at
//                              NS after M versions" (M: the versions it held,
//                              each seq it read once, not counting the one it
//                              held when told; NS: when it read N), or
//                              "NAME: watched key K: no SEQ within 30 s"
// A region is printed as "NAME: got key K size S hash H" (S data bytes, H
// their FNV-1a hash); with BRIDGE_PEER_STAMPS set, "NAME: got key K at NS"
// and "NAME: registered key K at NS" (the monotonic clock), no hash, and
// "NAME: streaming key K at NS" for a stream (NS: when the call to
// Register, or the stream's first, began; the line goes after it, once
// the manager is rung). "NAME: handed back key
// K" says that the manager has taken a request (answered or held it).
// A stamped region is "key K seq N size S hash H" (N: its first 8 data bytes).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_samples.h"
#include "kit/region_peer.h"
#include "platform/os/os.h"
#include "platform/runtime/messaging.h"

namespace {

constexpr int32_t SelWake = 10;

std::string Hash(const uint8_t* data, uint32_t size) {
  uint64_t h = 1469598103934665603ull;
  for (uint32_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  char text[17];
  std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(h));
  return text;
}

// " at NS": the monotonic clock, which every process of the machine shares.
std::string At() { return " at " + std::to_string(bench::Now()); }

void Fill(uint8_t* data, uint32_t size, uint32_t seed) {
  for (uint32_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 12));
}

class BridgePeer : public RegionPeer {
 public:
  BridgePeer() : RegionPeer("Peer") {}

  void SetName(const std::string& name) { name_ = name; }

  void OnStart() override {
    stamps_ = std::getenv("BRIDGE_PEER_STAMPS") != nullptr;
    if (SetWakeEntry(SelWake) != oSUCCESS) {
      Print("no wake-up");
      return;
    }
    const char* dir = std::getenv("PROBE_DIR");
    std::string path = std::string(dir != nullptr ? dir : ".") + "/" + name_ + ".fifo";
    // Read-write, so that the FIFO never reads as ended between writers.
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      Print("cannot open " + path);
      return;
    }
    std::thread([this, fd] { ReadCommands(fd); }).detach();
    Print("started");
  }

  void OnReceive(SMMSharedMemRegion& region) override {
    int32_t key = region.GetRegionID();
    received_[key] = region;
    if (stamps_) {
      Print("got key " + std::to_string(key) + At());
    } else {
      Print("got " + Describe(region));
    }
  }

  void OnHandedBack(int32_t key) override { Print("handed back key " + std::to_string(key)); }

  // The wake-up entry: every command that has come.
  void RunCommands() {
    std::deque<std::string> commands;
    {
      std::lock_guard<std::mutex> hold(lock_);
      commands.swap(commands_);
    }
    for (const std::string& command : commands) Run(command);
  }

 private:
  void ReadCommands(int fd) {
    std::string pending;
    char buffer[256];
    for (;;) {
      ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n <= 0) return;
      pending.append(buffer, static_cast<size_t>(n));
      size_t end;
      bool any = false;
      while ((end = pending.find('\n')) != std::string::npos) {
        std::string command = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (command.compare(0, 5, "pace ") == 0) {
          std::thread([this, command] { Pace(command); }).detach();
          continue;
        }
        std::lock_guard<std::mutex> hold(lock_);
        commands_.push_back(command);
        any = true;
      }
      if (any) WakeEntryLoop();
    }
  }

  // Hands a line to the entry loop, which says it: one thread prints.
  void SayFromThread(const std::string& line) {
    {
      std::lock_guard<std::mutex> hold(lock_);
      commands_.push_back("say " + line);
    }
    WakeEntryLoop();
  }

  // The consumer of `watch`: the copy's bytes change under it as a bridge
  // writes them in place, so it reads the sequence word atomically.
  void Watch(int32_t key, const uint8_t* data, uint64_t until) {
    const auto* word = reinterpret_cast<const uint64_t*>(data);
    // What it holds when told to watch is not counted.
    uint64_t seen = __atomic_load_n(word, __ATOMIC_ACQUIRE);
    uint64_t versions = 0;
    int64_t end = bench::Now() + 30000000000;
    for (;;) {
      uint64_t seq = __atomic_load_n(word, __ATOMIC_ACQUIRE);
      int64_t now = bench::Now();
      if (seq != seen) {
        seen = seq;
        ++versions;
      }
      std::string k = "watched key " + std::to_string(key);
      if (seq == until) {
        return SayFromThread(k + " seq " + std::to_string(seq) + " at " + std::to_string(now) +
                             " after " + std::to_string(versions) + " versions");
      }
      if (now > end) return SayFromThread(k + ": no " + std::to_string(until) + " within 30 s");
      struct timespec pause = {0, 20000};
      nanosleep(&pause, nullptr);
    }
  }

  // A pace of its own thread: "next KEY" each gap, then "sent KEY".
  void Pace(const std::string& command) {
    std::istringstream in(command);
    std::string verb;
    int64_t key = 0;
    int64_t count = 0;
    int64_t gap = 0;
    in >> verb >> key >> count >> gap;
    for (int64_t i = 0; i <= count; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::microseconds(gap));
      {
        std::lock_guard<std::mutex> hold(lock_);
        commands_.push_back((i < count ? "next " : "sent ") + std::to_string(key));
      }
      WakeEntryLoop();
    }
  }

  void Run(const std::string& command) {
    std::istringstream in(command);
    std::string verb;
    int64_t a = 0;
    int64_t b = 0;
    int64_t c = 0;
    in >> verb >> a >> b >> c;
    int32_t key = static_cast<int32_t>(a);
    if (verb == "request") {
      Request(key);
    } else if (verb == "register") {
      SMMSharedMemRegion region;
      region.Allocate(static_cast<uint32_t>(b) - sizeof(RegionHeader));
      if (!region.IsValid()) return Print("cannot allocate");
      region.SetRegionID(key);
      mine_[key] = region;
      Rewrite(key, static_cast<uint32_t>(c));
    } else if (verb == "rewrite") {
      Rewrite(key, static_cast<uint32_t>(b));
    } else if (verb == "stream") {
      SMMSharedMemRegion& region = mine_[key];
      std::string at = At();
      for (int64_t i = 1; region.IsValid() && i <= b; ++i) {
        std::memcpy(region.GetData(), &i, sizeof(i));
        Register(region);
      }
      messaging::RingDoorbells();
      if (stamps_) Print("streaming key " + std::to_string(key) + at);
      Print("streamed key " + std::to_string(key) + " " + std::to_string(b) + " times");
    } else if (verb == "next") {
      SMMSharedMemRegion& region = mine_[key];
      if (!region.IsValid()) return Print("nothing registered under key " + std::to_string(key));
      uint64_t seq = ++paced_[key];
      std::memcpy(region.GetData(), &seq, sizeof(seq));
      Register(region);
    } else if (verb == "sent") {
      auto it = mine_.find(key);
      if (it != mine_.end() && it->second.IsValid()) Print("sent " + Stamped(it->second));
    } else if (verb == "check") {
      auto it = received_.find(key);
      if (it != received_.end()) Print("holds " + Stamped(it->second));
    } else if (verb == "watch") {
      auto it = received_.find(key);
      if (it == received_.end() || DataBytes(it->second) < sizeof(uint64_t)) {
        return Print("nothing to watch under key " + std::to_string(key));
      }
      const uint8_t* data = it->second.GetData();
      std::thread([this, key, data, b] { Watch(key, data, static_cast<uint64_t>(b)); }).detach();
    } else if (verb == "say") {
      Print(command.substr(4));
    } else if (verb == "show") {
      auto it = received_.find(key);
      if (it != received_.end()) Print(Describe(it->second));
    } else if (verb == "restamp") {
      auto it = received_.find(key);
      if (it == received_.end()) return;
      it->second.SetRegionID(static_cast<int32_t>(b));
      Register(it->second);
      Print("registered the copy of key " + std::to_string(key) + " as key " + std::to_string(b));
    } else {
      Print("unknown command " + command);
    }
  }

  void Rewrite(int32_t key, uint32_t seed) {
    SMMSharedMemRegion& region = mine_[key];
    if (!region.IsValid()) return;
    Fill(region.GetData(), DataBytes(region), seed);
    std::string at = At();
    Register(region);
    if (!stamps_) return Print("registered " + Describe(region));
    // The stamp is the call's; its line (a write to a pipe, about 12 us)
    // goes once the manager is rung, so that it is not timed.
    messaging::RingDoorbells();
    Print("registered key " + std::to_string(key) + at);
  }

  static uint32_t DataBytes(const SMMSharedMemRegion& region) {
    return region.GetRCRegion()->GetSize() - static_cast<uint32_t>(sizeof(RegionHeader));
  }

  static std::string Describe(const SMMSharedMemRegion& region) {
    return "key " + std::to_string(region.GetRegionID()) + " size " +
           std::to_string(DataBytes(region)) + " hash " + Hash(region.GetData(), DataBytes(region));
  }

  static std::string Stamped(const SMMSharedMemRegion& region) {
    uint64_t seq = 0;
    if (DataBytes(region) >= sizeof(seq)) std::memcpy(&seq, region.GetData(), sizeof(seq));
    return "key " + std::to_string(region.GetRegionID()) + " seq " + std::to_string(seq) +
           " size " + std::to_string(DataBytes(region)) + " hash " +
           Hash(region.GetData(), DataBytes(region));
  }

  void Print(const std::string& line) const { std::cout << name_ << ": " << line << std::endl; }

  std::string name_;
  bool stamps_ = false;
  std::mutex lock_;  // commands_ is the only thing the reading thread touches
  std::deque<std::string> commands_;
  std::map<int32_t, SMMSharedMemRegion> mine_;
  std::map<int32_t, SMMSharedMemRegion> received_;
  std::map<int32_t, uint64_t> paced_;  // the last number `next` stamped, by key
};

BridgePeer peer;

void Wake(void*) {
  peer.RunCommands();
  ReturnFromEntry();
}

}  // namespace

int main(int, char** argv) {
  std::string name = argv[0];
  peer.SetName(name.substr(name.rfind('/') + 1));
  std::vector<EntryTableRow> table;
  for (const EntryTableRow* row = RegionPeer::Entries(); row->selector != -1; ++row) {
    table.push_back(*row);
  }
  table.push_back({SelWake, Wake});
  for (const EntryTableRow* row = RegionPeer::Entries();; ++row) {
    if (row->selector == -1) {
      table.push_back(*row);
      break;
    }
  }
  return RunObject(table.data());
}
