// The bridge between machines beside a raw Cyclone DDS pair of the same
// sample size and QoS, side by side in one run (bench/side_by_side.h):
//
// - BM_BridgeFirstAnswer/SIZE: two objrun systems on this machine over
//   loopback (tests/support/bridge_machine.h); a request held on B, then a
//   registration of a new region of SIZE bytes on A, to the answer in B's
//   requester's notify entry. The peers stamp both ends with the monotonic
//   clock, which every process of the machine shares. One key an iteration.
// - BM_RawDdsOneWay/SIZE: a sample of the same data size from a writer in
//   this process to a reader in another (bench/dds_raw_reader.cc), from
//   before dds_write to the reader's take.
// - BM_BridgeStream and BM_RawDdsStream: StreamCount versions of 1 MiB
//   written back to back, the bridge's by re-registering one region on A;
//   counter bytes_per_s is the bytes delivered on B (versions that arrived
//   times their size) over the time to the last version.
#include <benchmark/benchmark.h>
#include <dds/dds.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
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

constexpr int KeysPerRun = 8;
constexpr int StreamCount = 200;
constexpr uint32_t StreamBytes = 1 << 20;
constexpr uint32_t Header = 8;  // a region's RegionHeader
constexpr int StreamKey = 9;

// The benchmark's DDS domains, apart from every build's tests.
enum BenchDomain : int { DomainBridge = 200, DomainRaw, DomainBridgeStream, DomainRawStream };

const BridgePrograms Programs = {OBJRUN_PATH, SHMMGR_PATH, SHMBRIDGE_PATH, BRIDGE_PEER_PATH};

// This run's own DDS partition: two runs at once never see each other's
// samples, even in one domain.
std::string Partition() { return "bench-" + std::to_string(getpid()); }

std::string Config(const std::string& name, int domain, const std::string& keys,
                   const std::string& lines) {
  return "name " + name + "\ndomain " + std::to_string(domain) + "\npartition " + Partition() +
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
    a = std::make_unique<BridgeMachine>(Programs, "A",
                                        Config("A", domain, "export 0 1 2 3 4 5 6 7 8 9\n", "off"));
    b = std::make_unique<BridgeMachine>(Programs, "B", Config("B", domain, imports, linesOfB));
    // Discovered before the first registration, as two machines that have
    // been running are.
    ok = a->Boot("", {{"BRIDGE_PEER_STAMPS", "1"}}) && b->Boot("", {{"BRIDGE_PEER_STAMPS", "1"}}) &&
         b->Wait("shmbridge B: peer A joined");
  }
  std::unique_ptr<BridgeMachine> a;
  std::unique_ptr<BridgeMachine> b;
  bool ok = false;
};

void BM_BridgeFirstAnswer(benchmark::State& state) {
  const auto bytes = static_cast<uint32_t>(state.range(0));
  TwoMachines m(DomainBridge, "off");
  if (!m.ok) return state.SkipWithError("the machines did not boot");
  int key = 0;
  for (auto _ : state) {
    std::string k = std::to_string(key);
    m.b->Command("request " + k);
    m.b->PeerLine("handed back key " + k);
    m.a->Command("register " + k + " " + std::to_string(bytes) + " " + k);
    uint64_t sent = Stamp(m.a->PeerLine("registered key " + k + " at "));
    uint64_t got = Stamp(m.b->PeerLine("got key " + k + " at "));
    if (got == 0 || sent == 0) return state.SkipWithError("no answer on B");
    state.SetIterationTime(static_cast<double>(got - sent) / 1e9);
    ++key;
  }
}

// The writer of a raw pair in this process, the reader in another.
class RawPair {
 public:
  explicit RawPair(int domain) {
    std::string reader = Config("RawB", domain, "", "off");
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

  // Writes version `version` of `key`; the time just before dds_write.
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
  size_t Delivered(int32_t key) const {
    return LinesStartingWith(process_->Out(), "raw: got " + std::to_string(key) + " ").size();
  }

  bool ok = false;

 private:
  ObjrunSession session_;  // the scratch directory of the reader's configuration
  std::unique_ptr<ObjrunProcess> process_;
  dds_entity_t domain_ = 0;
  dds_entity_t writer_ = 0;
};

void BM_RawDdsOneWay(benchmark::State& state) {
  std::vector<uint8_t> data(static_cast<size_t>(state.range(0)) - Header, 7);
  RawPair pair(DomainRaw);
  if (!pair.ok) return state.SkipWithError("the raw pair did not match");
  int key = 0;
  for (auto _ : state) {
    uint64_t sent = pair.Write(key, 1, &data);
    uint64_t got = pair.Got(key, 1);
    if (got == 0) return state.SkipWithError("no sample");
    state.SetIterationTime(static_cast<double>(got - sent) / 1e9);
    ++key;
  }
}

void SetThroughput(benchmark::State& state, size_t delivered, uint64_t nanoseconds) {
  state.SetIterationTime(static_cast<double>(nanoseconds) / 1e9);
  state.counters["bytes_per_s"] = static_cast<double>(delivered) * (StreamBytes - Header) /
                                  (static_cast<double>(nanoseconds) / 1e9);
  state.counters["delivered"] = static_cast<double>(delivered);
}

void BM_BridgeStream(benchmark::State& state) {
  TwoMachines m(DomainBridgeStream, "on");
  if (!m.ok) return state.SkipWithError("the machines did not boot");
  std::string key = std::to_string(StreamKey);
  std::string imported = "shmbridge B: imported key " + key + " version ";
  m.a->Command("register " + key + " " + std::to_string(StreamBytes) + " 1");
  if (!m.b->Wait(imported + "1 from peer A (1048568 bytes) into a new region")) {
    return state.SkipWithError("no first version on B");
  }
  for (auto _ : state) {
    m.a->Command("stream " + key + " " + std::to_string(StreamCount));
    uint64_t start = Stamp(m.a->PeerLine("streaming key " + key + " at "));
    bool last = m.b->Wait(imported + std::to_string(StreamCount + 1) +
                          " from peer A (1048568 bytes) in place");
    uint64_t end = static_cast<uint64_t>(bench::Now());
    if (!last) return state.SkipWithError("the last version did not arrive");
    SetThroughput(state, m.b->BridgeLines("imported key " + key + " version ").size() - 1,
                  end - start);
  }
}

void BM_RawDdsStream(benchmark::State& state) {
  std::vector<uint8_t> data(StreamBytes - Header, 7);
  RawPair pair(DomainRawStream);
  if (!pair.ok) return state.SkipWithError("the raw pair did not match");
  for (auto _ : state) {
    uint64_t start = pair.Write(StreamKey, 1, &data);
    for (uint64_t v = 2; v <= StreamCount; ++v) pair.Write(StreamKey, v, &data);
    uint64_t end = pair.Got(StreamKey, StreamCount);
    if (end == 0) return state.SkipWithError("the last version did not arrive");
    SetThroughput(state, pair.Delivered(StreamKey), end - start);
  }
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(4096)->Arg(1 << 20)->Arg(64 << 20)->Iterations(KeysPerRun)->UseManualTime();
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_BridgeFirstAnswer)->Apply(Sizes);
BENCHMARK(BM_RawDdsOneWay)->Apply(Sizes);
BENCHMARK(BM_BridgeStream)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawDdsStream)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return RunSideBySide(argc, argv, [](Ratios& r) {
    const char* bounds[] = {"<= 5", "<= 3", "<= 1.3"};
    int i = 0;
    for (const char* size : {"4096", "1048576", "67108864"}) {
      std::string bridge = std::string("BM_BridgeFirstAnswer/") + size;
      std::string raw = std::string("BM_RawDdsOneWay/") + size;
      std::string what = std::string("held request answered across, ") + size + " / raw DDS";
      r.Time(what.c_str(), bridge.c_str(), raw.c_str(), bounds[i++]);
    }
    r.Counter("1 MiB versions streamed, bytes/s / raw DDS", "bytes_per_s", "BM_BridgeStream",
              "BM_RawDdsStream", ">= 0.7");
  });
}
