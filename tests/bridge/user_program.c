/* A user's own Cyclone DDS program, in plain C, that speaks the bridge's
 * wire as docs/bridge.md states it: the topic "shmbridge_versions" of the
 * type shmbridge::RegionVersion (bridge_sample.idl, compiled by idlc),
 * reliable, transient-local, keep the last of each key, and for a writer
 * the user data "shmbridge peer NAME". It knows nothing else of the bridge.
 *
 *   user_program DOMAIN PARTITION read KEY
 *       prints "user: read key K version V size S hash H" for the first
 *       version of KEY that arrives (H: the FNV-1a hash of the data, in hex)
 *   user_program DOMAIN PARTITION write NAME KEY VERSION SIZE SEED
 *       publishes one version as peer NAME, SIZE data bytes of a pattern of
 *       SEED, waits until a reader has it and prints "user: wrote key K
 *       version V size S hash H"
 *
 * Discovery as the bridges of the tests have it: loopback, unicast.
 */
#include <dds/dds.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "bridge_sample.h"

static const char Xml[] =
    "<CycloneDDS><Domain id=\"any\"><General><Interfaces><NetworkInterface name=\"lo\"/>"
    "</Interfaces><AllowMulticast>false</AllowMulticast></General><Discovery>"
    "<ParticipantIndex>auto</ParticipantIndex><Peers><Peer address=\"127.0.0.1\"/></Peers>"
    "</Discovery></Domain></CycloneDDS>";

static unsigned long long Hash(const uint8_t* data, uint32_t size) {
  unsigned long long h = 1469598103934665603ull;
  for (uint32_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

static dds_qos_t* WireQos(const char* partition) {
  dds_qos_t* qos = dds_create_qos();
  dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, DDS_SECS(10));
  dds_qset_durability(qos, DDS_DURABILITY_TRANSIENT_LOCAL);
  dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 1);
  dds_qset_partition1(qos, partition);
  return qos;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: user_program DOMAIN PARTITION read KEY | write NAME KEY VERSION SIZE SEED\n");
    return 2;
  }
  dds_domainid_t id = (dds_domainid_t)atoi(argv[1]);
  if (dds_create_domain(id, Xml) < 0) return 1;
  dds_entity_t participant = dds_create_participant(id, NULL, NULL);
  dds_entity_t topic = dds_create_topic(participant, &shmbridge_RegionVersion_desc,
                                        "shmbridge_versions", NULL, NULL);
  if (topic < 0) return 1;
  dds_qos_t* qos = WireQos(argv[2]);
  int status = 1;
  if (strcmp(argv[3], "read") == 0) {
    int32_t key = atoi(argv[4]);
    dds_entity_t reader = dds_create_reader(participant, topic, qos, NULL);
    for (int tries = 0; tries < 3000 && status != 0; ++tries) {
      void* samples[1] = {NULL};
      dds_sample_info_t infos[1];
      if (dds_take(reader, samples, infos, 1, 1) > 0) {
        shmbridge_RegionVersion* got = samples[0];
        if (infos[0].valid_data && got->key == key) {
          printf("user: read key %d version %llu size %u hash %016llx\n", got->key,
                 (unsigned long long)got->version, got->data._length,
                 Hash(got->data._buffer, got->data._length));
          status = 0;
        }
        dds_return_loan(reader, samples, 1);
      } else {
        dds_sleepfor(DDS_MSECS(10));
      }
    }
  } else if (strcmp(argv[3], "write") == 0 && argc == 9) {
    char announce[128];
    snprintf(announce, sizeof(announce), "shmbridge peer %s", argv[4]);
    dds_qset_userdata(qos, announce, strlen(announce));
    dds_entity_t writer = dds_create_writer(participant, topic, qos, NULL);
    uint32_t size = (uint32_t)atoi(argv[7]);
    uint32_t seed = (uint32_t)atoi(argv[8]);
    uint8_t* data = malloc(size);
    for (uint32_t i = 0; i < size; ++i) data[i] = (uint8_t)(seed + i * 7);
    shmbridge_RegionVersion sample;
    memset(&sample, 0, sizeof(sample));
    sample.key = atoi(argv[5]);
    sample.version = strtoull(argv[6], NULL, 10);
    sample.data._maximum = sample.data._length = size;
    sample.data._buffer = data;
    dds_publication_matched_status_t matched = {0};
    for (int tries = 0; tries < 3000 && matched.current_count == 0; ++tries) {
      dds_get_publication_matched_status(writer, &matched);
      if (matched.current_count == 0) dds_sleepfor(DDS_MSECS(10));
    }
    if (matched.current_count > 0 && dds_write(writer, &sample) == 0 &&
        dds_wait_for_acks(writer, DDS_SECS(30)) == 0) {
      printf("user: wrote key %d version %llu size %u hash %016llx\n", sample.key,
             (unsigned long long)sample.version, size, Hash(data, size));
      status = 0;
    }
    free(data);
  }
  fflush(stdout);
  dds_delete_qos(qos);
  dds_delete(participant);
  return status;
}
