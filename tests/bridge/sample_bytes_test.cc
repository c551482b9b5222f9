// The importer's reader of the bytes DDS received: real samples, written by
// Cyclone DDS in XCDR1 and XCDR2 and taken serialized in this process over
// loopback, then the same bytes cut short or with a lying length.
#include <dds/dds.h>
#include <dds/ddsi/ddsi_serdata.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bridge/bridge_config.h"
#include "bridge/dds_link.h"
#include "bridge_sample.h"

namespace {

// Past the domains of bridge_test.cc.
constexpr int Domain = SMM_BRIDGE_DOMAINS + 10;

// The serialized samples that a reader took, by key, once it has `count`.
std::map<int32_t, std::vector<uint8_t>> TakeSerialized(dds_entity_t reader, size_t count) {
  // Keyed by sample key, so a second sample of one key replaces the first and `count` means
  // distinct keys. After 10000 tries the map comes back short, and the caller has to check its
  // size.
  std::map<int32_t, std::vector<uint8_t>> taken;
  for (int tries = 0; tries < 10000 && taken.size() < count; ++tries) {
    ddsi_serdata* samples[4];
    dds_sample_info_t infos[4];
    int32_t n = dds_takecdr(reader, samples, 4, infos, 0);
    for (int32_t i = 0; i < n; ++i) {
      std::vector<uint8_t> bytes(ddsi_serdata_size(samples[i]));
      ddsi_serdata_to_ser(samples[i], 0, bytes.size(), bytes.data());
      ArrivedVersion version{};
      // A sample without valid data carries no payload to read. One that the reader refuses is
      // skipped too, and shows only as a missing key.
      if (infos[i].valid_data && ReadSampleBytes(bytes.data(), bytes.size(), &version)) {
        taken[version.key] = bytes;
      }
      // The take hands over a reference to each sample, so skipped ones are released as well;
      // `bytes` is a copy and outlives this.
      ddsi_serdata_unref(samples[i]);
    }
    if (n <= 0) usleep(1000);  // DDS delivers on its own threads
  }
  return taken;
}

TEST(SampleBytesTest, RealSamplesAreReadAndEveryCutOrLieIsRefused) {
  BridgeConfig config;
  config.domain = Domain;
  config.interface = "lo";
  config.peers = {"127.0.0.1"};
  config.partition = "sample-bytes-" + std::to_string(getpid());
  // Created before the participant, which would otherwise start the domain with the default
  // configuration.
  ASSERT_GT(dds_create_domain(Domain, CycloneXml(config).c_str()), 0);
  dds_entity_t participant = dds_create_participant(Domain, nullptr, nullptr);
  dds_entity_t topic = dds_create_topic(participant, &shmbridge_RegionVersion_desc,
                                        "shmbridge_versions", nullptr, nullptr);
  ASSERT_GT(topic, 0);
  dds_qos_t* qos = NewBridgeQos();
  dds_data_representation_id_t both[] = {DDS_DATA_REPRESENTATION_XCDR1,
                                         DDS_DATA_REPRESENTATION_XCDR2};
  // The reader accepts both encodings; the same QoS object is narrowed to one for each writer
  // below.
  dds_qset_data_representation(qos, 2, both);
  dds_entity_t reader =
      dds_create_reader(PartitionOf(participant, config, false), topic, qos, nullptr);
  std::vector<uint8_t> data(1000);
  // The pattern repeats only every 256 bytes (byte 37 is 259 - 256 = 3), so data read from a
  // shifted start would not match.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  // Key 1 in XCDR1, key 2 in XCDR2.
  for (int32_t key : {1, 2}) {
    dds_data_representation_id_t one[] = {static_cast<dds_data_representation_id_t>(
        key == 1 ? DDS_DATA_REPRESENTATION_XCDR1 : DDS_DATA_REPRESENTATION_XCDR2)};
    dds_qset_data_representation(qos, 1, one);
    dds_entity_t writer =
        dds_create_writer(PartitionOf(participant, config, true), topic, qos, nullptr);
    shmbridge_RegionVersion sample{};
    sample.key = key;
    sample.version = 40 + key;
    sample.data._maximum = sample.data._length = static_cast<uint32_t>(data.size());
    // The sample borrows the vector's memory: `_release` stays false from the zero initialisation.
    sample.data._buffer = data.data();
    ASSERT_EQ(dds_write(writer, &sample), 0);
  }
  dds_delete_qos(qos);
  std::map<int32_t, std::vector<uint8_t>> taken = TakeSerialized(reader, 2);
  // Deletes the reader, writers and topic with it; the taken bytes are copies.
  dds_delete(participant);
  ASSERT_EQ(taken.size(), 2u);

  for (auto& [key, bytes] : taken) {
    SCOPED_TRACE("key " + std::to_string(key));
    EXPECT_EQ(bytes[1], key == 1 ? 0x01 : 0x07);  // CDR_LE, CDR2_LE
    ArrivedVersion version{};
    ASSERT_TRUE(ReadSampleBytes(bytes.data(), bytes.size(), &version));
    EXPECT_EQ(version.version, static_cast<uint64_t>(40 + key));
    ASSERT_EQ(version.size, data.size());
    EXPECT_EQ(std::vector<uint8_t>(version.data, version.data + version.size), data);
    // `version.data` points into `bytes`, so the difference is the payload's offset. Cuts stop at
    // the last data byte, as any padding after it may be missing without loss.
    size_t end = static_cast<size_t>(version.data - bytes.data()) + version.size;
    for (size_t cut = 0; cut < end; ++cut) {
      EXPECT_FALSE(ReadSampleBytes(bytes.data(), cut, &version)) << "cut at " << cut;
    }
    std::vector<uint8_t> lying = bytes;
    // The sequence's 32-bit length stands directly before its first byte.
    size_t count = static_cast<size_t>(version.data - bytes.data()) - 4;
    // 1001 is one more than was written; UINT32_MAX would wrap a bounds check that added an offset
    // in 32 bits.
    for (uint32_t length : {uint32_t{1001}, UINT32_MAX}) {
      std::memcpy(&lying[count], &length, 4);
      EXPECT_FALSE(ReadSampleBytes(lying.data(), lying.size(), &version)) << length;
    }
    for (uint8_t encoding : {0x00, 0x02, 0x06, 0x09}) {  // big-endian, parameter lists, ...
      // Starts again from the intact bytes, so that only the encoding can cause the refusal.
      lying = bytes;
      lying[1] = encoding;
      EXPECT_FALSE(ReadSampleBytes(lying.data(), lying.size(), &version)) << int{encoding};
    }
  }
}

}  // namespace
