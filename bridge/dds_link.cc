/*
 * Sends versions of regions to other bridges and receives theirs through one DDS topic, with a
 * writer if keys are exported and a reader if keys are imported. Open must come first: it builds
 * both, and without them Publish fails and the reads find nothing. DDS's threads run the filter
 * and the listeners, which only leave notes in atomics and wake the entry loop. The entry then
 * collects: arrived samples by Take or Peek, counts of refused ones by TakeFiltered, and the
 * matched writers by Writers once WritersChanged says so.
 */
#include "bridge/dds_link.h"

#include <dds/dds.h>
#include <dds/ddsi/ddsi_serdata.h>

#include <atomic>
#include <cstring>

#include "bridge_sample.h"  // generated from bridge_sample.idl
#include "platform/runtime/object.h"

namespace {

// DDS matches writers and readers by topic name, so every bridge of a system must use the same
// one.
constexpr char TopicName[] = "shmbridge_versions";
// How long a reliable write may wait for room before DDS refuses it.
constexpr dds_duration_t WriteBlockingTime = DDS_SECS(10);

// DDS's threads: nothing but the wake-up, and a flag that the writers
// changed, so that the entry asks DDS for them only then.
std::atomic<bool> writersChanged{true};

void WakeOnData(dds_entity_t, void*) { WakeEntryLoop(); }
// Called when a writer is matched and also when one is lost. The flag is set before the wake-up:
// the other way round, the entry could look, find nothing changed and sleep again.
void WakeOnMatch(dds_entity_t, const dds_subscription_matched_status_t, void*) {
  writersChanged.store(true);
  WakeEntryLoop();
}

std::string Hex(const uint8_t* bytes, size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// Empty when there is no QoS or no user data. DDS hands out a copy that the caller must free,
// hence the dds_free once the string holds the bytes.
std::string UserData(const dds_qos_t* qos) {
  void* value = nullptr;
  size_t size = 0;
  if (qos == nullptr || !dds_qget_userdata(qos, &value, &size) || value == nullptr) return "";
  std::string text(static_cast<const char*>(value), size);
  dds_free(value);
  return text;
}

}  // namespace

// Writer and reader both start from these settings, because a reliable, transient-local reader
// does not match a writer that offers less. Transient-local with a history of one gives a late
// joiner the newest version of each key and no older ones. The caller deletes the result.
dds_qos_t* NewBridgeQos() {
  dds_qos_t* qos = dds_create_qos();
  dds_qset_reliability(qos, DDS_RELIABILITY_RELIABLE, WriteBlockingTime);
  dds_qset_durability(qos, DDS_DURABILITY_TRANSIENT_LOCAL);
  dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 1);
  return qos;
}

// Without a partition the participant itself serves as the parent. A failure here is not reported:
// the negative handle goes on to the creation of the writer or reader, which then fails in Open.
int32_t PartitionOf(dds_entity_t participant, const BridgeConfig& config, bool publishes) {
  if (config.partition.empty()) return participant;
  dds_qos_t* qos = dds_create_qos();
  dds_qset_partition1(qos, config.partition.c_str());
  dds_entity_t parent = publishes ? dds_create_publisher(participant, qos, nullptr)
                                  : dds_create_subscriber(participant, qos, nullptr);
  dds_delete_qos(qos);
  return parent;
}

// Deleting the domain deletes everything made in it, so the participant, topics, writer and reader
// need no calls of their own. It happens before the members go, which the filter reaches through
// its pointer to this object.
DdsLink::~DdsLink() {
  if (created_) dds_delete(domain_);
}

// Returns the topic, or a negative code with `fault` set. The domain is created explicitly and
// first, since a participant created alone would bring up the domain with the default
// configuration. When a later step fails, `domain` still holds a live handle that the caller must
// delete.
int32_t OpenVersionsTopic(const BridgeConfig& config, int32_t* domain, int32_t* participant,
                          std::string* fault) {
  std::string xml = CycloneXml(config);
  *domain = dds_create_domain(static_cast<dds_domainid_t>(config.domain), xml.c_str());
  if (*domain < 0) {
    *fault = std::string("DDS refused the domain: ") + dds_strretcode(*domain);
    return *domain;
  }
  *participant =
      dds_create_participant(static_cast<dds_domainid_t>(config.domain), nullptr, nullptr);
  // A refused participant's code takes the topic's place, so the one check below reports either
  // failure.
  dds_entity_t topic = *participant < 0
                           ? *participant
                           : dds_create_topic(*participant, &shmbridge_RegionVersion_desc,
                                              TopicName, nullptr, nullptr);
  if (topic < 0) {
    *fault = std::string("DDS refused the participant or topic: ") + dds_strretcode(topic);
  }
  return topic;
}

// Returns true to keep a sample. It is given only the sample's info, not its content, so the key
// is looked up through the instance handle; a key that cannot be found lets the sample through.
bool DdsLink::Filter(const dds_sample_info_t* info, void* arg) {
  DdsLink* link = static_cast<DdsLink*>(arg);
  dds_entity_t reader = link->filterReader_.load();
  // Before the reader's handle is known nothing is dropped: the bridge's
  // own checks refuse what the filter would have.
  if (reader <= 0) return true;
  shmbridge_RegionVersion key{};
  if (dds_instance_get_key(reader, info->instance_handle, &key) < 0) return true;
  // This has to come before the shift below, which is undefined for a negative key or one of 32
  // and more.
  if (key.key < 0 || key.key >= BridgeKeys) {
    link->Dropped(FilterCause::Range, key.key, info->publication_handle);
    return false;
  }
  uint32_t bit = 1u << key.key;
  if ((link->importMask_ & bit) != 0) return true;
  link->Dropped((link->exportMask_ & bit) != 0 ? FilterCause::Exported : FilterCause::NotImported,
                key.key, info->publication_handle);
  return false;
}

// Every drop is counted, but only the one that finds the count at 0 notes its key and writer, so
// these describe the first drop of a batch. `first` is stored last, with release, so that whoever
// sees it true also sees the key and the writer.
void DdsLink::Dropped(FilterCause cause, int32_t key, uint64_t writer) {
  SharedDrops& dropped = filtered_[static_cast<int>(cause)];
  if (dropped.count.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  dropped.key.store(key, std::memory_order_relaxed);
  dropped.writer.store(writer, std::memory_order_relaxed);
  dropped.first.store(true, std::memory_order_release);
  // One wake-up for the first drop since the entry took them: a flood rings once.
  WakeEntryLoop();
}

void DdsLink::TakeFiltered(
    const std::function<void(FilterCause, const FilteredSamples&)>& dropped) {
  for (int i = 0; i < FilterCauses; ++i) {
    SharedDrops& shared = filtered_[i];
    // Not yet written by the drop that counted from 0: its wake-up comes
    // after it is.
    if (!shared.first.exchange(false, std::memory_order_acq_rel)) continue;
    FilteredSamples taken;
    taken.key = shared.key.load(std::memory_order_relaxed);
    taken.writer = shared.writer.load(std::memory_order_relaxed);
    // The count goes back to 0 only after key and writer are read: while it is above 0 no other
    // drop writes them. Drops up to this point are in this batch; the next one starts a new batch
    // and wakes the entry again.
    taken.count = shared.count.exchange(0, std::memory_order_acq_rel);
    dropped(static_cast<FilterCause>(i), taken);
  }
}

bool DdsLink::Open(const BridgeConfig& config, std::string* fault) {
  dds_entity_t topic = OpenVersionsTopic(config, &domain_, &participant_, fault);
  // Set before the topic is checked, so that the destructor removes the domain even when Open
  // fails later.
  created_ = domain_ >= 0;
  if (topic < 0) return false;
  // One bit a key: imports 3 and 5 give 8 + 32 = 40. Both masks are complete before the reader
  // exists, as the filter reads them on DDS's threads without a lock.
  for (int32_t key : config.exports) exportMask_ |= 1u << key;
  for (const auto& import : config.imports) importMask_ |= 1u << import.first;
  if (!config.exports.empty()) {
    dds_qos_t* qos = NewBridgeQos();
    // The peer name travels in the writer's user data, where Writers on the importing side finds
    // it.
    std::string announce = PeerUserData(config.name);
    dds_qset_userdata(qos, announce.data(), announce.size());
    writer_ = dds_create_writer(PartitionOf(participant_, config, true), topic, qos, nullptr);
    dds_delete_qos(qos);
    if (writer_ < 0) {
      *fault = std::string("DDS refused the writer: ") + dds_strretcode(writer_);
      return false;
    }
  }
  if (!config.imports.empty()) {
    dds_qos_t* qos = NewBridgeQos();
    // Its own samples never come back to it, whatever the keys say.
    dds_qset_ignorelocal(qos, DDS_IGNORELOCAL_PARTICIPANT);
    // A topic entity of the reader's own carries the filter (DDS filters
    // per topic entity; the writer's must stay unfiltered).
    dds_entity_t filtered =
        dds_create_topic(participant_, &shmbridge_RegionVersion_desc, TopicName, nullptr, nullptr);
    dds_topic_filter filter{};
    filter.mode = DDS_TOPIC_FILTER_SAMPLEINFO_ARG;
    filter.f.sampleinfo_arg = &DdsLink::Filter;
    // DDS keeps this pointer as long as the topic lives, so the link must stay at its address
    // after Open.
    filter.arg = this;
    if (filtered < 0 || dds_set_topic_filter_extended(filtered, &filter) < 0) {
      dds_delete_qos(qos);
      *fault = std::string("DDS refused the reader's topic: ") +
               dds_strretcode(filtered < 0 ? filtered : DDS_RETCODE_ERROR);
      return false;
    }
    dds_listener_t* listener = dds_create_listener(nullptr);
    dds_lset_data_available(listener, WakeOnData);
    dds_lset_subscription_matched(listener, WakeOnMatch);
    reader_ = dds_create_reader(PartitionOf(participant_, config, false), filtered, qos, listener);
    // The reader has its own copy of the listener, as of the QoS, so both can go even if the
    // creation failed.
    dds_delete_listener(listener);
    dds_delete_qos(qos);
    if (reader_ < 0) {
      *fault = std::string("DDS refused the reader: ") + dds_strretcode(reader_);
      return false;
    }
    filterReader_.store(reader_);
  }
  return true;
}

// False when there is no writer or DDS refuses the sample. The call may block up to
// WriteBlockingTime when DDS has no room. The data is serialized before dds_write returns, so the
// region need stay mapped only during the call.
bool DdsLink::Publish(int32_t key, uint64_t version, const uint8_t* data, uint32_t size) {
  if (writer_ <= 0) return false;
  shmbridge_RegionVersion sample{};
  sample.key = key;
  sample.version = version;
  // The sequence points into the mapped region: DDS serializes from there.
  sample.data._maximum = size;
  sample.data._length = size;
  sample.data._buffer = const_cast<uint8_t*>(data);
  // The buffer remains the caller's: DDS must not free it with the sample.
  sample.data._release = false;
  return dds_write(writer_, &sample) >= 0;
}

// Reads the serialized form by hand: a 4-byte header, then key, padding, version, count and data.
// `version->data` points into `bytes` and lives no longer than they do. On false, key and version
// may already be filled in, so only the result tells whether they count.
bool ReadSampleBytes(const uint8_t* bytes, size_t size, ArrivedVersion* version) {
  constexpr size_t Encapsulation = 4;
  if (size < Encapsulation + 4) return false;
  // The kind is big-endian whatever the byte order of the rest.
  uint16_t kind = static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
  // The alignment of the 8-byte version: 8 in XCDR1 (CDR_LE), 4 in XCDR2 (CDR2_LE).
  size_t align;
  if (kind == 0x0001) {
    align = 8;
  } else if (kind == 0x0007) {
    align = 4;
  } else {
    return false;
  }
  const uint8_t* body = bytes + Encapsulation;
  size_t length = size - Encapsulation;
  size_t at = 4;
  // Rounds up to the alignment: 4 becomes (4 + 7) / 8 * 8 = 8 in XCDR1 and stays 4 in XCDR2, so
  // the data starts at 20 or at 16.
  at = (at + align - 1) / align * align;
  if (length < at + 8 + 4) return false;
  uint32_t count = 0;
  // Copied byte by byte because the fields may be unaligned, and not swapped: both accepted kinds
  // are little-endian, so the host must be as well.
  std::memcpy(&version->key, body, 4);
  std::memcpy(&version->version, body + at, 8);
  std::memcpy(&count, body + at + 8, 4);
  // The check above keeps this subtraction from wrapping. With 30 bytes in XCDR1, 10 are left for
  // data, and a count of 11 is refused.
  if (count > length - (at + 12)) return false;
  version->data = body + at + 12;
  version->size = count;
  return true;
}

// Reads until a batch comes back empty: 40 waiting samples take batches of 16, 16 and 8, then one
// of 0. Samples that arrive meanwhile are taken too.
void DdsLink::Take(const std::function<void(const ArrivedVersion&)>& take) {
  while (ReadHistory(take, false) > 0) {
  }
}

// Looks at one sample at most and leaves it in the reader. True can come without a call of `look`,
// when that sample carries no data.
bool DdsLink::Peek(const std::function<void(const ArrivedVersion&)>& look) {
  return ReadHistory(look, true) > 0;
}

int DdsLink::ReadHistory(const std::function<void(const ArrivedVersion&)>& take, bool keep) {
  if (reader_ <= 0) return 0;
  constexpr int Batch = 16;
  // Serialized, so that the data is copied once, from DDS's own buffer
  // into the copy's region, not deserialized into a sample first.
  ddsi_serdata* samples[Batch];
  dds_sample_info_t infos[Batch];
  int32_t count = keep ? dds_readcdr(reader_, samples, 1, infos, 0)
                       : dds_takecdr(reader_, samples, Batch, infos, 0);
  if (count <= 0) return 0;
  for (int32_t i = 0; i < count; ++i) {
    // An instance that changed state (its writer gone) carries no data.
    if (infos[i].valid_data) {
      uint32_t size = ddsi_serdata_size(samples[i]);
      ddsrt_iovec_t ref;
      ddsi_serdata* held = ddsi_serdata_to_ser_ref(samples[i], 0, size, &ref);
      ArrivedVersion version{-1, 0, nullptr, 0, infos[i].publication_handle, false};
      version.readable =
          ReadSampleBytes(static_cast<const uint8_t*>(ref.iov_base), ref.iov_len, &version);
      // An unreadable sample is passed on too, marked as such and with its writer. The bytes are
      // released right after, so `take` must copy what it wants to keep.
      take(version);
      ddsi_serdata_to_ser_unref(held, &ref);
    }
    // Each sample returned holds a reference, those without data included; skipping one would leak
    // it.
    ddsi_serdata_unref(samples[i]);
  }
  return count;
}

// Reading clears the flag, so a change during the following Writers call is seen next time. It
// starts true, so the first call always asks. The flag is the process's, not the link's.
bool DdsLink::WritersChanged() { return writersChanged.exchange(false); }

std::map<uint64_t, KnownWriter> DdsLink::Writers() const {
  std::map<uint64_t, KnownWriter> writers;
  if (reader_ <= 0) return writers;
  dds_instance_handle_t handles[256];
  dds_return_t count = dds_get_matched_publications(reader_, handles, 256);
  // DDS returns the number of matches, which may exceed the array, so the second test stops at the
  // handles really filled in. An error is negative and gives an empty map.
  for (dds_return_t i = 0; i < count && i < 256; ++i) {
    dds_builtintopic_endpoint_t* endpoint = dds_get_matched_publication_data(reader_, handles[i]);
    // The writer may have gone since the handles were listed.
    if (endpoint == nullptr) continue;
    std::string data = UserData(endpoint->qos);
    std::string prefix = PeerUserData("");
    // A writer without the bridges' prefix stays in the map with an empty peer name.
    std::string peer =
        data.compare(0, prefix.size(), prefix) == 0 ? data.substr(prefix.size()) : "";
    writers[handles[i]] = KnownWriter{peer, Hex(endpoint->key.v, sizeof(endpoint->key.v))};
    dds_builtintopic_free_endpoint(endpoint);
  }
  return writers;
}
