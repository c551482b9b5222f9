// The importing reader's state under a writer that floods keys it does not
// import: the bridge's own DdsLink in this process, a forging writer
// (dds_forger.cc) in another. DDS keeps an instance for every key its
// reader holds, so the count that matters is the instances DDS knows here
// after the flood: only the imported key's.
#include <dds/dds.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "bridge/bridge_config.h"
#include "bridge/dds_link.h"
#include "bridge_sample.h"

namespace {

// Past the domains of bridge_test.cc and sample_bytes_test.cc.
constexpr int Domain = SMM_BRIDGE_DOMAINS + 12;
constexpr int32_t FloodFrom = 100;
constexpr int32_t FloodKeys = 100000;

std::string ConfigText(const std::string& name, const std::string& keys) {
  return "name " + name + "\ndomain " + std::to_string(Domain) + "\npartition instances-" +
         std::to_string(getpid()) + "\ninterface lo\npeer 127.0.0.1\n" + keys;
}

// Whether DDS in this process has an instance of `key` (in any entity:
// the reader is the only one here).
bool HasInstance(dds_entity_t reader, int32_t key) {
  shmbridge_RegionVersion sample{};
  sample.key = key;
  return dds_lookup_instance(reader, &sample) != 0;
}

TEST(ReaderInstancesTest, AFloodOfKeysNotImportedLeavesNoInstanceInTheReader) {
  std::string dir = ::testing::TempDir();
  std::string mine = dir + "/instances-b-" + std::to_string(getpid()) + ".conf";
  std::string forgers = dir + "/instances-f-" + std::to_string(getpid()) + ".conf";
  std::ofstream(mine) << ConfigText("B", "import 4 A\nexport 2\nlargest 65536\nbudget 1048576 8\n");
  std::ofstream(forgers) << ConfigText("Forger", "largest 1\nbudget 1 1\n");
  BridgeConfig config;
  std::string fault;
  ASSERT_TRUE(ReadBridgeConfig(mine, &config, &fault)) << fault;
  DdsLink link;
  ASSERT_TRUE(link.Open(config, &fault)) << fault;
  FILE* forger = popen((std::string(DDS_FORGER_PATH) + " " + forgers + " >/dev/null").c_str(), "w");
  ASSERT_NE(forger, nullptr);
  std::fputs(("A 4 1 100\nflood A " + std::to_string(FloodFrom) + " " + std::to_string(FloodKeys) +
              " 1 1 8\nflood A 0 10 1 1 8\nA 4 2 100\n")
                 .c_str(),
             forger);
  std::fflush(forger);

  // The same writer's last sample comes after its flood.
  uint64_t last = 0;
  for (int tries = 0; tries < 6000 && last != 2; ++tries) {
    link.Take([&](const ArrivedVersion& version) {
      if (version.readable && version.key == 4) last = version.version;
    });
    if (last != 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(last, 2u);
  uint32_t dropped[FilterCauses] = {};
  link.TakeFiltered([&](FilterCause cause, const FilteredSamples& samples) {
    dropped[static_cast<int>(cause)] = samples.count;
  });
  uint32_t instances = 0;
  for (int32_t key = FloodFrom; key < FloodFrom + FloodKeys; ++key) {
    instances += HasInstance(link.Reader(), key) ? 1 : 0;
  }
  for (int32_t key = 0; key < 10; ++key) {
    EXPECT_EQ(HasInstance(link.Reader(), key), key == 4) << "key " << key;
  }
  EXPECT_EQ(instances, 0u);
  EXPECT_EQ(dropped[static_cast<int>(FilterCause::Range)], static_cast<uint32_t>(FloodKeys));
  EXPECT_EQ(dropped[static_cast<int>(FilterCause::Exported)], 1u);
  EXPECT_EQ(dropped[static_cast<int>(FilterCause::NotImported)], 8u);

  // Taken once: the counts start again, and a later drop is a first of its own.
  int handed = 0;
  link.TakeFiltered([&](FilterCause, const FilteredSamples&) { ++handed; });
  EXPECT_EQ(handed, 0);
  std::fputs("flood A 7 1 1 3 8\nA 4 3 100\n", forger);
  std::fflush(forger);
  for (int tries = 0; tries < 6000 && last != 3; ++tries) {
    link.Take([&](const ArrivedVersion& version) {
      if (version.readable && version.key == 4) last = version.version;
    });
    if (last != 3) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(last, 3u);
  FilteredSamples later[FilterCauses];
  link.TakeFiltered([&](FilterCause cause, const FilteredSamples& samples) {
    later[static_cast<int>(cause)] = samples;
  });
  pclose(forger);
  const FilteredSamples& notImported = later[static_cast<int>(FilterCause::NotImported)];
  EXPECT_EQ(notImported.count, 3u);
  EXPECT_EQ(notImported.key, 7);
  EXPECT_EQ(later[static_cast<int>(FilterCause::Range)].count, 0u);
}

}  // namespace
