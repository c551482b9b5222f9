// The bridge between machines beside a raw Cyclone DDS pair of the same
// sample size, XML and QoS, side by side in one run (bench/side_by_side.h).
// Both sides are timed alike, from the call that hands the bytes over to
// the thread of the application that takes them, woken there:
//
// - BM_BridgeFirstAnswer/SIZE: two objrun systems on this machine over
//   loopback (tests/support/bridge_machine.h); a request held on B, then a
//   registration of a new region of SIZE bytes on A (made and written
//   before the clock starts), from the call to `Register` on A to the
//   region in B's peer's notify entry. The peers stamp both ends with the
//   monotonic clock, which every process of the machine shares. A boot of
//   the two machines gives nine first answers (keys 0 to 8) after WarmUp
//   versions of key 9, which B's peer holds: the bridge's DDS pair, its
//   manager and its peer have all run before the first figure.
// - BM_RawDdsOneWay/SIZE: a sample of the same data size from a writer in
//   this process to a reader in another (bench/dds_raw_reader.cc), from the
//   call to dds_write, its bytes already in the writer's buffer, to the
//   reader's take in its own thread, woken by a waitset. WarmUp samples
//   first, then as many as the bridge's boots give.
//   Each reports p50 (its time), p99 and p99.9 (counters, microseconds),
//   the samples, and the load average at its end.
// - BM_BridgeStream and BM_RawDdsStream: StreamCount versions of 1 MiB
//   written back to back, the bridge's by re-registering one region on A,
//   from the first write to the last version on B (the bridge's: B's bridge
//   has written it into the copy, its line read; raw: the reader's take of
//   the last). `held` counts the versions B's consumer held (a thread of
//   B's peer that reads the copy's sequence word; raw: the samples taken;
//   keep-last-1 lets a slow reader skip), `bytes_per_s` their bytes over
//   that time, `consumer_ms` when B's consumer first held the last bytes.
#include <benchmark/benchmark.h>
#include <dds/dds.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_samples.h"
#include "bench/side_by_side.h"
#include "bridge/bridge_config.h"
#include "bridge/dds_link.h"
#include "bridge_sample.h"
#include "tests/support/bridge_machine.h"

namespace {

constexpr int WarmUp = 20;   // versions or samples of a run left out
constexpr int BootKeys = 9;  // first answers a boot of the machines gives
constexpr int WarmKey = 9;   // the key of the bridge's warm-up versions
constexpr int StreamCount = 200;
constexpr uint32_t StreamBytes = 1 << 20;
constexpr uint32_t Header = 8;  // a region's RegionHeader
constexpr int StreamKey = 9;

// The benchmark's DDS domains, apart from every build's tests.
enum BenchDomain : int { DomainBridge = 200, DomainRaw, DomainBridgeStream, DomainRawStream };

const BridgePrograms Programs = {OBJRUN_PATH, SHMMGR_PATH, SHMBRIDGE_PATH, BRIDGE_PEER_PATH};

// A DDS partition of this run's own, and of each boot of the machines in
// it: two runs at once never see each other's samples, even in one domain,
// nor does a boot see a bridge of the boot before while DDS still lists it.
std::string Partition() {
  static int boots = 0;
  return "bench-" + std::to_string(getpid()) + "-" + std::to_string(++boots);
}

// Boots of the machines for SIZE: about 100 first answers at 4 KiB, fewer
// where each takes longer.
int Boots(uint32_t bytes) { return bytes <= 4096 ? 12 : bytes <= (1 << 20) ? 6 : 2; }

double LoadAverage() {
  double load = -1;
  if (FILE* file = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(file, "%lf", &load) != 1) load = -1;
    std::fclose(file);
  }
  return load;
}

// p50 as the iteration's time, p99 and p99.9 in microseconds, the count and
// the load average beside it.
void Report(benchmark::State& state, std::vector<int64_t> samples) {
  std::sort(samples.begin(), samples.end());
  state.SetIterationTime(static_cast<double>(bench::Percentile(samples, 0.5)) / 1e9);
  state.counters["p99_us"] = static_cast<double>(bench::Percentile(samples, 0.99)) / 1e3;
  state.counters["p999_us"] = static_cast<double>(bench::Percentile(samples, 0.999)) / 1e3;
  state.counters["samples"] = static_cast<double>(samples.size());
  state.counters["load"] = LoadAverage();
}

std::string Config(const std::string& name, int domain, const std::string& partition,
                   const std::string& keys, const std::string& lines) {
  return "name " + name + "\ndomain " + std::to_string(domain) + "\npartition " + partition +
         "\ninterface lo\npeer 127.0.0.1\n" + keys +
         "largest 67108864\nbudget 4294967296 64\nversions " + lines + "\n";
}

// The number at the end of a line "... at NS".
uint64_t Stamp(const std::string& line) {
  return std::strtoull(line.c_str() + line.rfind(' ') + 1, nullptr, 10);
}

// Machines A (exports every key) and B (imports them all), booted.
struct TwoMachines {
  TwoMachines(int domain, const char* linesOfB) {
    std::string imports;
    for (int key = 0; key < BridgeKeys; ++key) imports += "import " + std::to_string(key) + " A\n";
    std::string partition = Partition();
    a = std::make_unique<BridgeMachine>(
        Programs, "A", Config("A", domain, partition, "export 0 1 2 3 4 5 6 7 8 9\n", "off"));
    b = std::make_unique<BridgeMachine>(Programs, "B",
                                        Config("B", domain, partition, imports, linesOfB));
    // Discovered before the first registration, as two machines that have
    // been running are.
    ok = a->Boot("", {{"BRIDGE_PEER_STAMPS", "1"}}) && b->Boot("", {{"BRIDGE_PEER_STAMPS", "1"}}) &&
         b->Wait("shmbridge B: peer A joined");
  }
  std::unique_ptr<BridgeMachine> a;
  std::unique_ptr<BridgeMachine> b;
  bool ok = false;
};

// B's peer holds key `key`, and then version `count` of it, paced by A one
// a millisecond: the versions that the bridge and DDS have carried before
// the figures.
bool WarmUpKey(TwoMachines& m, int key, uint32_t bytes, int count) {
  std::string k = std::to_string(key);
  m.b->Command("request " + k);
  m.b->PeerLine("handed back key " + k);
  m.a->Command("register " + k + " " + std::to_string(bytes) + " 1");
  if (m.b->PeerLine("got key " + k + " at ") == std::string(RegisteredPrefix, '?')) return false;
  std::string rest = std::to_string(count - 1);
  m.b->Command("watch " + k + " " + rest);
  m.a->Command("pace " + k + " " + rest + " 1000");
  return m.b->PeerLine("watched key " + k + " seq ") != std::string(RegisteredPrefix, '?');
}

void BM_BridgeFirstAnswer(benchmark::State& state) {
  const auto bytes = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    std::vector<int64_t> samples;
    for (int boot = 0; boot < Boots(bytes); ++boot) {
      TwoMachines m(DomainBridge, "off");
      if (!m.ok) return state.SkipWithError("the machines did not boot");
      if (!WarmUpKey(m, WarmKey, bytes, WarmUp)) return state.SkipWithError("no warm-up on B");
      for (int key = 0; key < BootKeys; ++key) {
        std::string k = std::to_string(key);
        m.b->Command("request " + k);
        m.b->PeerLine("handed back key " + k);
        m.a->Command("register " + k + " " + std::to_string(bytes) + " " + k);
        uint64_t sent = Stamp(m.a->PeerLine("registered key " + k + " at "));
        uint64_t got = Stamp(m.b->PeerLine("got key " + k + " at "));
        if (got == 0 || sent == 0) return state.SkipWithError("no answer on B");
        samples.push_back(static_cast<int64_t>(got - sent));
      }
    }
    Report(state, samples);
  }
}

// The writer of a raw pair in this process, the reader in another.
class RawPair {
 public:
  explicit RawPair(int domain) {
    std::string reader = Config("RawB", domain, Partition(), "", "off");
    std::string path = session_.Dir() + "/raw.conf";
    session_.WriteFile("raw.conf", reader);
    process_ = std::make_unique<ObjrunProcess>(DDS_RAW_READER_PATH, std::vector<std::string>{path});
    BridgeConfig config;
    std::string fault;
    ReadBridgeConfig(path, &config, &fault);
    domain_ = dds_create_domain(static_cast<dds_domainid_t>(domain), CycloneXml(config).c_str());
    dds_entity_t participant =
        dds_create_participant(static_cast<dds_domainid_t>(domain), nullptr, nullptr);
    dds_entity_t topic = dds_create_topic(participant, &shmbridge_RegionVersion_desc,
                                          "shmbridge_versions", nullptr, nullptr);
    dds_qos_t* qos = NewBridgeQos();
    writer_ = dds_create_writer(PartitionOf(participant, config, true), topic, qos, nullptr);
    dds_delete_qos(qos);
    if (!process_->WaitForLine("raw: ready")) return;
    // Matched before the first sample, as the bridges are before a registration.
    for (int i = 0; i < 10000; ++i) {
      dds_publication_matched_status_t status;
      if (dds_get_publication_matched_status(writer_, &status) == 0 && status.current_count > 0) {
        ok = true;
        return;
      }
      struct timespec pause = {0, 1000000};
      nanosleep(&pause, nullptr);
    }
  }
  ~RawPair() {
    process_->Finish(SIGKILL);
    if (domain_ > 0) dds_delete(domain_);
  }

  // Writes version `version` of `key`; the time of the call to dds_write.
  uint64_t Write(int32_t key, uint64_t version, std::vector<uint8_t>* data) {
    shmbridge_RegionVersion sample{};
    sample.key = key;
    sample.version = version;
    sample.data._maximum = static_cast<uint32_t>(data->size());
    sample.data._length = static_cast<uint32_t>(data->size());
    sample.data._buffer = data->data();
    sample.data._release = false;
    uint64_t now = static_cast<uint64_t>(bench::Now());
    dds_write(writer_, &sample);
    return now;
  }
  // The reader's stamp of version `version` of `key`, once it has it.
  uint64_t Got(int32_t key, uint64_t version) {
    std::string prefix = "raw: got " + std::to_string(key) + " " + std::to_string(version) + " at ";
    std::string found;
    process_->WaitFor([&] {
      auto lines = LinesStartingWith(process_->Out(), prefix);
      if (!lines.empty()) found = lines.back();
      return !lines.empty();
    });
    return found.empty() ? 0 : Stamp(found);
  }
  size_t Delivered(int32_t key, uint64_t from) const {
    size_t count = 0;
    for (const std::string& line :
         LinesStartingWith(process_->Out(), "raw: got " + std::to_string(key) + " ")) {
      uint64_t version = std::strtoull(line.c_str() + line.find(' ', 9) + 1, nullptr, 10);
      count += version >= from ? 1 : 0;
    }
    return count;
  }

  bool ok = false;

 private:
  ObjrunSession session_;  // the scratch directory of the reader's configuration
  std::unique_ptr<ObjrunProcess> process_;
  dds_entity_t domain_ = 0;
  dds_entity_t writer_ = 0;
};

void BM_RawDdsOneWay(benchmark::State& state) {
  const auto bytes = static_cast<uint32_t>(state.range(0));
  std::vector<uint8_t> data(bytes - Header, 7);
  for (auto _ : state) {
    RawPair pair(DomainRaw);
    if (!pair.ok) return state.SkipWithError("the raw pair did not match");
    std::vector<int64_t> samples;
    // Ten keys in turn, as the bridge's boots use ten: the writer keeps the
    // last sample of each, so no more than ten are held at 64 MiB.
    for (int i = 0; i < WarmUp + Boots(bytes) * BootKeys; ++i) {
      int32_t key = i % BridgeKeys;
      uint64_t version = static_cast<uint64_t>(i / BridgeKeys + 1);
      uint64_t sent = pair.Write(key, version, &data);
      uint64_t got = pair.Got(key, version);
      if (got == 0) return state.SkipWithError("no sample");
      if (i >= WarmUp) samples.push_back(static_cast<int64_t>(got - sent));
    }
    Report(state, samples);
  }
}

void SetThroughput(benchmark::State& state, size_t held, uint64_t nanoseconds) {
  state.SetIterationTime(static_cast<double>(nanoseconds) / 1e9);
  state.counters["bytes_per_s"] =
      static_cast<double>(held) * (StreamBytes - Header) / (static_cast<double>(nanoseconds) / 1e9);
  state.counters["held"] = static_cast<double>(held);
  state.counters["load"] = LoadAverage();
}

void BM_BridgeStream(benchmark::State& state) {
  TwoMachines m(DomainBridgeStream, "on");
  if (!m.ok) return state.SkipWithError("the machines did not boot");
  // B's consumer holds the copy of key 9, after WarmUp versions of it.
  if (!WarmUpKey(m, StreamKey, StreamBytes, WarmUp)) return state.SkipWithError("no copy on B");
  std::string key = std::to_string(StreamKey);
  uint64_t last = WarmUp;
  for (auto _ : state) {
    last += StreamCount;
    m.b->Command("watch " + key + " " + std::to_string(StreamCount));
    m.a->Command("stream " + key + " " + std::to_string(StreamCount));
    uint64_t start = Stamp(m.a->PeerLine("streaming key " + key + " at "));
    // The last version in B's copy: B's bridge has written its bytes there.
    bool written = m.b->Wait("shmbridge B: imported key " + key + " version " +
                             std::to_string(last) + " from peer A (1048568 bytes) in place");
    uint64_t end = static_cast<uint64_t>(bench::Now());
    // "watched key K seq N at NS after M versions": the consumer's.
    std::string watched = m.b->PeerLine("watched key " + key + " seq ");
    size_t at = watched.find(" at ");
    if (!written || at == std::string::npos) {
      return state.SkipWithError("the last version did not arrive");
    }
    uint64_t seen = std::strtoull(watched.c_str() + at + 4, nullptr, 10);
    size_t held = std::strtoull(watched.c_str() + watched.find(" after ") + 7, nullptr, 10);
    SetThroughput(state, held, end - start);
    // A producer that rewrites its region before the bridge publishes it
    // sends its newest bytes: the consumer may hold the last bytes before
    // the last version has crossed.
    state.counters["consumer_ms"] = static_cast<double>(seen - start) / 1e6;
  }
}

void BM_RawDdsStream(benchmark::State& state) {
  std::vector<uint8_t> data(StreamBytes - Header, 7);
  RawPair pair(DomainRawStream);
  if (!pair.ok) return state.SkipWithError("the raw pair did not match");
  // As the bridge's stream: WarmUp versions of the key first.
  for (uint64_t v = 1; v <= WarmUp; ++v) {
    pair.Write(StreamKey, v, &data);
    if (pair.Got(StreamKey, v) == 0) return state.SkipWithError("no warm-up sample");
  }
  for (auto _ : state) {
    uint64_t first = WarmUp + 1;
    uint64_t start = pair.Write(StreamKey, first, &data);
    for (uint64_t v = first + 1; v < first + StreamCount; ++v) pair.Write(StreamKey, v, &data);
    uint64_t end = pair.Got(StreamKey, first + StreamCount - 1);
    if (end == 0) return state.SkipWithError("the last version did not arrive");
    SetThroughput(state, pair.Delivered(StreamKey, first), end - start);
  }
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(4096)->Arg(1 << 20)->Arg(64 << 20)->Iterations(1)->UseManualTime();
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_BridgeFirstAnswer)->Apply(Sizes);
BENCHMARK(BM_RawDdsOneWay)->Apply(Sizes);
BENCHMARK(BM_BridgeStream)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawDdsStream)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return RunSideBySide(argc, argv, [](Ratios& r) {
    // 4 KiB: 2.5 blocking, 1.3 when both machines run with --spin 50
    // (SMM_TEST_SPIN=50 in the benchmark's environment).
    const char* spin = std::getenv("SMM_TEST_SPIN");
    bool spins = spin != nullptr && std::atoi(spin) >= 50;
    const char* bounds[] = {spins ? "<= 1.3" : "<= 2.5", "<= 1.3", "<= 1.05"};
    int i = 0;
    for (const char* size : {"4096", "1048576", "67108864"}) {
      std::string bridge = std::string("BM_BridgeFirstAnswer/") + size;
      std::string raw = std::string("BM_RawDdsOneWay/") + size;
      std::string what = std::string("register to B's peer, ") + size + ", p50 / raw DDS";
      r.Time(what.c_str(), bridge.c_str(), raw.c_str(), bounds[i++]);
      for (const char* tail : {"p99_us", "p999_us"}) {
        std::string line =
            std::string("register to B's peer, ") + size + ", " + tail + " / raw DDS";
        r.Counter(line.c_str(), tail, bridge.c_str(), raw.c_str());
      }
    }
    r.Time("200 1 MiB versions, the last on B / raw DDS", "BM_BridgeStream", "BM_RawDdsStream",
           "<= 1.1");
    r.Counter("200 1 MiB versions, versions held on B / raw DDS", "held", "BM_BridgeStream",
              "BM_RawDdsStream");
  });
}
