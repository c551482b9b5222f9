// A DDS participant that is no bridge, for the bridge's tests: it joins the
// domain of the configuration file it is given (bridge/bridge_config.h)
// and writes versions on the bridge's topic as standard input tells it, one
// a line:
//     PEER KEY VERSION SIZE
// from a writer that announces PEER (one writer a name), SIZE data bytes of
// a pattern. It prints "forger: wrote KEY VERSION" once DDS has the sample.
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
  for (std::string line; std::getline(std::cin, line);) {
    std::istringstream in(line);
    std::string peer;
    int32_t key = 0;
    uint64_t version = 0;
    uint32_t size = 0;
    if (!(in >> peer >> key >> version >> size)) continue;
    if (writers.count(peer) == 0) {
      dds_qos_t* qos = NewBridgeQos();
      std::string announce = DdsLink::PeerUserData(peer);
      dds_qset_userdata(qos, announce.data(), announce.size());
      writers[peer] = dds_create_writer(publisher, topic, qos, nullptr);
      dds_delete_qos(qos);
    }
    std::vector<uint8_t> data(size);
    for (uint32_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 13 + version);
    shmbridge_RegionVersion sample{};
    sample.key = key;
    sample.version = version;
    sample.data._maximum = size;
    sample.data._length = size;
    sample.data._buffer = data.data();
    sample.data._release = false;
    dds_return_t wrote = dds_write(writers[peer], &sample);
    std::cout << "forger: " << (wrote >= 0 ? "wrote " : "could not write ") << key << " " << version
              << std::endl;
  }
  dds_delete(participant);
  return 0;
}
