// DdsLink: the bridge's one participant in its DDS domain, with the topic
// of versions, a writer when the machine exports and a reader when it
// imports. Reliable, transient-local, the last version of each key kept:
// a late joiner gets the last version of every key, and a writer that
// overwrites an unsent version loses nothing that is still the last.
//
// DDS delivers on threads of its own. The only thing they do here is
// WakeEntryLoop(); Take and Writers run in the object's wake-up entry, on
// the thread that runs every entry.
#ifndef BRIDGE_DDS_LINK_H_
#define BRIDGE_DDS_LINK_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "bridge/bridge_config.h"

struct dds_sample_info;

// One version that arrived, read in place from the bytes DDS received:
// `data` is DDS's, valid only in the callback.
struct ArrivedVersion {
  int32_t key;
  uint64_t version;
  const uint8_t* data;
  uint32_t size;
  uint64_t writer;  // the writer's instance handle in this participant
  bool readable;    // false: the bytes were no sample of the type (the rest is unset)
};

// Reads key, version and the data's length and bytes in place from one
// serialized sample as DDS received it (its 4-byte encapsulation, then the
// @final type in XCDR1 or XCDR2, little-endian); `writer` and `readable`
// are left alone. False when the bytes are not such a sample: nothing read
// from the network is trusted, its length least of all.
bool ReadSampleBytes(const uint8_t* bytes, size_t size, ArrivedVersion* version);

// A writer that this participant has matched, known by its instance handle
// here (one a DDS writer GUID: a restarted bridge's writer is a new one):
// the peer name it announced in its user data (empty when it announced none)
// and its GUID, in hex, for the lines.
struct KnownWriter {
  std::string peer;
  std::string guid;
};

// Why the reader's filter dropped samples before they became instances:
// their key is none of the registry's, this machine exports it, or it does
// not import it.
enum class FilterCause : int { Range = 0, Exported, NotImported };
constexpr int FilterCauses = 3;

// What the filter dropped for one cause since the entry last looked: how
// many, and the first of them (its key and its writer's instance handle).
struct FilteredSamples {
  uint32_t count = 0;
  int32_t key = 0;
  uint64_t writer = 0;
};

class DdsLink {
 public:
  DdsLink() = default;
  ~DdsLink();
  DdsLink(const DdsLink&) = delete;
  DdsLink& operator=(const DdsLink&) = delete;

  // Joins the domain of `config`; the writer announces `config.name`. False
  // with `fault` when DDS refuses.
  bool Open(const BridgeConfig& config, std::string* fault);

  // Publishes one version; DDS copies `data` into its own sample before it
  // returns. False when DDS refused it.
  bool Publish(int32_t key, uint64_t version, const uint8_t* data, uint32_t size);

  // Hands every version that has arrived to `take`, oldest first.
  void Take(const std::function<void(const ArrivedVersion&)>& take);
  // Hands the oldest version waiting in the reader to `look`, leaving it
  // there; false when none waits.
  bool Peek(const std::function<void(const ArrivedVersion&)>& look);
  // Hands what the filter dropped for each cause since the last call to
  // `dropped`, and starts the counts again.
  void TakeFiltered(const std::function<void(FilterCause, const FilteredSamples&)>& dropped);
  // The reader's entity, for a test that asks DDS about its instances.
  int32_t Reader() const { return reader_; }

  // The writers matched now, by instance handle.
  std::map<uint64_t, KnownWriter> Writers() const;
  // Whether the writers matched may have changed since the last call (true
  // at the first): DDS's threads say so before they wake the loop. One
  // flag for the process, which has one link.
  static bool WritersChanged();

  // The peer name in a writer's user data.
  static std::string PeerUserData(const std::string& name) { return "shmbridge peer " + name; }

 private:
  // The reader's content filter, on a DDS thread for each sample that
  // arrives, before DDS makes an instance of its key: only the keys this
  // machine imports pass, so that a writer that floods other keys leaves
  // no state here. It reads the key from the instance handle DDS gives it,
  // so no sample is deserialized for it.
  static bool Filter(const struct dds_sample_info* info, void* link);
  void Dropped(FilterCause cause, int32_t key, uint64_t writer);
  int ReadHistory(const std::function<void(const ArrivedVersion&)>& take, bool keep);

  int32_t domain_ = 0;
  int32_t participant_ = 0;
  int32_t writer_ = 0;
  int32_t reader_ = 0;
  bool created_ = false;
  // The filter's: set before the reader exists, read on DDS's threads.
  uint32_t importMask_ = 0;
  uint32_t exportMask_ = 0;
  std::atomic<int32_t> filterReader_{0};
  // What DDS's threads and the entry share, without a lock: per cause, the
  // drops counted, and the first of them, which the thread whose drop
  // counts from 0 writes and then marks `first`. The entry clears `first`
  // before it reads and takes the count, so a drop that counts from 0 again
  // after the take writes a first of its own; while the count is not 0 no
  // thread writes key or writer.
  struct SharedDrops {
    std::atomic<uint32_t> count{0};
    std::atomic<int32_t> key{0};
    std::atomic<uint64_t> writer{0};
    std::atomic<bool> first{false};
  };
  SharedDrops filtered_[FilterCauses];
};

// The QoS of both ends: reliable, transient-local, keep the last of each key.
// Shared with the benchmark's raw DDS pair, so that both measure the same.
struct dds_qos;
struct dds_qos* NewBridgeQos();

// Makes `config`'s domain (its handle in `domain`, for dds_delete), a
// participant in it and the versions topic: the one way to the topic, for
// the bridge and for the raw DDS pair and the forger beside it. The topic,
// or a negative DDS return code with `fault` saying what was refused
// (`domain` is negative too when the domain was).
int32_t OpenVersionsTopic(const BridgeConfig& config, int32_t* domain, int32_t* participant,
                          std::string* fault);

// What a writer (`publishes`) or a reader of `participant` is made on: a
// publisher or subscriber in `config`'s partition, or the participant
// itself when the configuration names none.
int32_t PartitionOf(int32_t participant, const BridgeConfig& config, bool publishes);

#endif  // BRIDGE_DDS_LINK_H_
