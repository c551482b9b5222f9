// The bridge's configuration: a plain text file named by SHMBRIDGE_CONFIG,
// which objrun passes on to its objects with the rest of its environment.
//
//     # a comment runs from "#" to the end of the line
//     name      A                  this bridge's peer name (importers name it)
//     domain    17                 the DDS domain, 0 to 230
//     lease     2                  seconds, 1 to 3600: how long a silent peer lives
//     interface lo                 the network interface DDS uses
//     peer      127.0.0.1          an address of another bridge (one a line, at least one
//                                  unless multicast is on)
//     multicast on|off             discovery and data by multicast on the interface (off:
//                                  unicast to the peers only)
//     ports     7400               the base of DDS's port numbers (optional)
//     partition site-1             the DDS partition of the versions (optional):
//                                  bridges of one system name the same
//     export    3 5                keys this machine owns and publishes
//     import    4 A                a key this machine takes, and the peer that owns it
//     largest   67108864           the most data bytes of one sample
//     budget    268435456 16       bytes and regions the imports may make, at most
//     versions  on|off             a line for each imported version (on)
//
// A key is 0 to 9 and belongs to one side: exported or imported, not both.
#ifndef BRIDGE_BRIDGE_CONFIG_H_
#define BRIDGE_BRIDGE_CONFIG_H_

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "manager/protocol.h"

constexpr char BridgeConfigVariable[] = "SHMBRIDGE_CONFIG";
// The keys of the registry: the manager's, 0 to mgr::MaxRegions - 1.
constexpr int32_t BridgeKeys = mgr::MaxRegions;

struct BridgeConfig {
  std::string name;
  uint32_t domain = 0;
  uint32_t leaseSeconds = 10;
  std::string interface;
  std::vector<std::string> peers;
  uint32_t portBase = 0;  // 0: Cyclone DDS's own (7400)
  std::string partition;  // empty: DDS's default partition
  std::set<int32_t> exports;
  std::map<int32_t, std::string> imports;  // key -> the exporting peer's name
  uint32_t largest = 0;
  uint64_t budgetBytes = 0;
  uint32_t budgetRegions = 0;
  bool versionLines = true;
  bool multicast = false;  // DDS may use multicast: the peer lines are then optional
};

// Reads the file at `path`. False with `fault` set to "PATH:LINE: why" (or
// "PATH: why" for the file as a whole) when it cannot be used.
bool ReadBridgeConfig(const std::string& path, BridgeConfig* config, std::string* fault);

// The Cyclone DDS configuration of `config`, for dds_create_domain: its
// interface and peers, unicast only unless multicast is on, shared memory
// off, and messages as large as one IP packet on the interface carries
// (65500 bytes on loopback, 1472 on an Ethernet MTU of 1500).
std::string CycloneXml(const BridgeConfig& config);

#endif  // BRIDGE_BRIDGE_CONFIG_H_
