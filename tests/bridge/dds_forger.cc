// A DDS participant that is no bridge, for the bridge's tests: it joins the
// domain of the configuration file it is given (bridge/bridge_config.h)
// and writes versions on the bridge's topic as standard input tells it, one
// a line:
//     PEER KEY VERSION SIZE
// from a writer that announces PEER (one writer a name), SIZE data bytes of
// a pattern. It prints "forger: wrote KEY VERSION" once DDS has the sample,
// and "forger: writer PEER GUID" (the GUID in hex) for each new writer.
//     flood PEER KEY KEYS VERSION TIMES SIZE
// writes version VERSION of KEYS keys from KEY on, TIMES times each, as
// fast as DDS takes them, and prints "forger: flooded N" once the readers
// have them all.
#include <dds/dds.h>

#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/bridge_config.h"
#include "bridge/dds_link.h"
#include "bridge_sample.h"

int main(int argc, char** argv) {
  BridgeConfig config;
  std::string fault;
  if (argc != 2 || !ReadBridgeConfig(argv[1], &config, &fault)) {
    std::cerr << "forger: " << (argc != 2 ? "usage: dds_forger CONFIG" : fault) << std::endl;
    return 2;
  }
  dds_entity_t domain = 0;
  dds_entity_t participant = 0;
  dds_entity_t topic = OpenVersionsTopic(config, &domain, &participant, &fault);
  if (topic < 0) {
    std::cerr << "forger: " << fault << std::endl;
    return 1;
  }
  dds_entity_t publisher = PartitionOf(participant, config, true);
  std::map<std::string, dds_entity_t> writers;
  auto writerOf = [&](const std::string& peer) {
    if (writers.count(peer) == 0) {
      dds_qos_t* qos = NewBridgeQos();
      std::string announce = DdsLink::PeerUserData(peer);
      dds_qset_userdata(qos, announce.data(), announce.size());
      writers[peer] = dds_create_writer(publisher, topic, qos, nullptr);
      dds_delete_qos(qos);
      dds_guid_t guid{};
      dds_get_guid(writers[peer], &guid);
      std::cout << "forger: writer " << peer << " ";
      for (uint8_t byte : guid.v)
        std::cout << "0123456789abcdef"[byte >> 4] << "0123456789abcdef"[byte & 15];
      std::cout << std::endl;
    }
    return writers[peer];
  };
  auto write = [&](const std::string& peer, int32_t key, uint64_t version, uint32_t size) {
    std::vector<uint8_t> data(size);
    for (uint32_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 13 + version);
    shmbridge_RegionVersion sample{};
    sample.key = key;
    sample.version = version;
    sample.data._maximum = size;
    sample.data._length = size;
    sample.data._buffer = data.data();
    sample.data._release = false;
    return dds_write(writerOf(peer), &sample);
  };
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string peer;
    int32_t key = 0;
    uint64_t version = 0;
    uint32_t size = 0;
    if (line.compare(0, 6, "flood ") == 0) {
      std::string verb;
      int32_t keys = 0;
      uint64_t times = 0;
      if (!(in >> verb >> peer >> key >> keys >> version >> times >> size)) continue;
      uint64_t wrote = 0;
      for (int32_t k = 0; k < keys; ++k) {
        for (uint64_t t = 0; t < times; ++t)
          wrote += write(peer, key + k, version, size) >= 0 ? 1 : 0;
      }
      // Every sample acknowledged by the readers matched now.
      dds_wait_for_acks(writerOf(peer), DDS_SECS(60));
      std::cout << "forger: flooded " << wrote << std::endl;
      continue;
    }
    if (!(in >> peer >> key >> version >> size)) continue;
    dds_return_t wrote = write(peer, key, version, size);
    std::cout << "forger: " << (wrote >= 0 ? "wrote " : "could not write ") << key << " " << version
              << std::endl;
  }
  dds_delete(participant);
  return 0;
}
