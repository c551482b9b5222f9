// The far end of the benchmark's raw Cyclone DDS pair: a reader of the
// bridge's topic with the bridge's QoS, in the domain of the configuration
// file it is given, on a process of its own. It prints
//     raw: got KEY VERSION at NS
// (the monotonic clock) for each sample as it takes it, and "raw: ready"
// once it has joined. It takes them as an application does, on its own
// thread woken by a waitset on the reader's data, not on DDS's receive
// thread: the time includes that wake-up, as the bridge's includes the
// wake-up of its entry loop.
#include <dds/dds.h>

#include <cstdio>
#include <string>

#include "bench/bench_samples.h"
#include "bridge/bridge_config.h"
#include "bridge/dds_link.h"
#include "bridge_sample.h"

namespace {

void Take(dds_entity_t reader) {
  void* samples[1] = {nullptr};
  dds_sample_info_t info;
  while (dds_take(reader, samples, &info, 1, 1) > 0) {
    unsigned long long now = static_cast<unsigned long long>(bench::Now());
    const auto* sample = static_cast<const shmbridge_RegionVersion*>(samples[0]);
    if (info.valid_data) {
      std::printf("raw: got %d %llu at %llu\n", sample->key,
                  static_cast<unsigned long long>(sample->version), now);
      std::fflush(stdout);
    }
    dds_return_loan(reader, samples, 1);
    samples[0] = nullptr;
  }
}

}  // namespace

int main(int argc, char** argv) {
  BridgeConfig config;
  std::string fault;
  if (argc != 2 || !ReadBridgeConfig(argv[1], &config, &fault)) {
    std::fprintf(stderr, "raw: %s\n", argc != 2 ? "usage: dds_raw_reader CONFIG" : fault.c_str());
    return 2;
  }
  dds_entity_t domain = 0;
  dds_entity_t participant = 0;
  dds_entity_t topic = OpenVersionsTopic(config, &domain, &participant, &fault);
  if (topic < 0) {
    std::fprintf(stderr, "raw: %s\n", fault.c_str());
    return 1;
  }
  dds_qos_t* qos = NewBridgeQos();
  dds_entity_t reader =
      dds_create_reader(PartitionOf(participant, config, false), topic, qos, nullptr);
  dds_delete_qos(qos);
  if (reader < 0) return 1;
  dds_entity_t waitset = dds_create_waitset(participant);
  if (waitset < 0 || dds_set_status_mask(reader, DDS_DATA_AVAILABLE_STATUS) < 0 ||
      dds_waitset_attach(waitset, reader, reader) < 0) {
    return 1;
  }
  std::printf("raw: ready\n");
  std::fflush(stdout);
  // Until the benchmark ends it with a signal.
  for (;;) {
    if (dds_waitset_wait(waitset, nullptr, 0, DDS_INFINITY) > 0) Take(reader);
  }
}
