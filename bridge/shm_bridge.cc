#include "bridge/shm_bridge.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/os/line.h"
#include "platform/os/os.h"

namespace {

// Registrations kept queued for the bridge while it publishes: a producer
// that streams faster than DDS takes its versions loses the oldest.
constexpr uint32_t ExportMaxQueue = 256;

std::string KeyText(int32_t key) { return "key " + std::to_string(key); }

// Maps the pages of [data, data + size) in one call, ahead of DDS reading
// them or the copy writing them: a page fault each would cost more than the
// copy itself at 64 MiB. Only a hint: a kernel without it faults as usual.
void Prefault(const uint8_t* data, uint32_t size, int advice) {
  constexpr uint32_t Worthwhile = 1 << 16;
  if (size < Worthwhile) return;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t start = reinterpret_cast<uintptr_t>(data) / page * page;
  uintptr_t end = reinterpret_cast<uintptr_t>(data) + size;
  madvise(reinterpret_cast<void*>(start), end - start, advice);
}

}  // namespace

OSubject* ShmBridge::Registrations() { return &TheBridge().registrations_; }
OObserver* ShmBridge::Exports() { return &TheBridge().exports_; }

void ShmBridge::Say(const std::string& line) const {
  os::OutLine() << "shmbridge " << config_.name << ": " << line;
}

OStatus ShmBridge::DoInit(const SystemEvent&) {
  const char* path = std::getenv(BridgeConfigVariable);
  std::string fault;
  if (path == nullptr || *path == '\0') {
    os::OutLine() << "shmbridge: " << BridgeConfigVariable << " names no configuration file";
  } else if (!ReadBridgeConfig(path, &config_, &fault)) {
    os::OutLine() << "shmbridge: " << fault;
  } else {
    usable_ = true;
  }
  RegisterServiceEntry({oid, SelBridgeRegisterControl}, BridgeRegisterService);
  RegisterServiceEntry({oid, SelBridgeExportConnect}, BridgeExportService);
  registrations_.SetReadyEntry({oid, SelBridgeRegisterReady});
  exports_.SetNotify({oid, SelBridgeExportNotify});
  exports_.skipCount = 0;
  exports_.minQueue = 1;
  exports_.maxQueue = ExportMaxQueue;
  if (usable_ && SetWakeEntry(SelBridgeWake) != oSUCCESS) {
    Say("no wake-up for the entry loop: nothing crosses");
    usable_ = false;
  }
  return oSUCCESS;
}

OStatus ShmBridge::DoStart(const SystemEvent&) {
  exports_.AssertReady();
  if (!usable_) return oSUCCESS;
  std::string fault;
  open_ = dds_.Open(config_, &fault);
  if (!open_) Say(fault + ": nothing crosses");
  if (open_) MakeSparePages();
  return oSUCCESS;
}

bool ShmBridge::FitsBudget(uint64_t bytes) const {
  return made_.size() < config_.budgetRegions && bytesMade_ + bytes <= config_.budgetBytes;
}

void ShmBridge::MakeSparePages() {
  uint64_t page = RegionBytes(1);
  for (const auto& import : config_.imports) {
    if (!FitsBudget(page)) return;
    NewCopy(import.first, static_cast<uint32_t>(page - sizeof(RegionHeader)),
            &copies_[import.first]);
  }
}

OStatus ShmBridge::DoStop(const SystemEvent&) {
  exports_.WithdrawReady();
  return oSUCCESS;
}

bool ShmBridge::IsImportMemory(const SMMSharedMemRegion& region) const {
  return importMemory_.count(region.GetRCRegion()->GetMemoryID()) != 0;
}

void ShmBridge::Export(const NotifyEvent& event) {
  for (int32_t i = 0; open_ && i < event.dataCount; ++i) {
    SMMSharedMemRegion region;
    region.SetRegion(event.RegionAt(i));
    uint32_t bytes = region.GetRCRegion()->GetSize();
    if (bytes < sizeof(RegionHeader)) continue;  // the manager says so
    int32_t key = region.GetRegionID();
    // Registrations of the keys that stay on this machine are the manager's alone.
    if (config_.exports.count(key) == 0) continue;
    uint32_t size = bytes - static_cast<uint32_t>(sizeof(RegionHeader));
    std::string refused = "refused to export " + KeyText(key) + ": ";
    // By memory, not by the key a peer wrote: a copy stamped anew is still a copy.
    if (IsImportMemory(region)) {
      Say(refused + "its memory is a copy that this bridge imported");
    } else if (size > config_.largest) {
      Say(refused + std::to_string(size) + " bytes pass the largest sample, " +
          std::to_string(config_.largest));
    } else if (!Publish(key, region.GetData(), size)) {
      Say(refused + "DDS did not take version " + std::to_string(exported_[key] + 1));
    } else {
      ++exported_[key];
      if (config_.versionLines) {
        Say("exported " + KeyText(key) + " version " + std::to_string(exported_[key]) + " (" +
            std::to_string(size) + " bytes)");
      }
    }
  }
  exports_.AssertReady();
}

bool ShmBridge::Publish(int32_t key, const uint8_t* data, uint32_t size) {
  Prefault(data, size, MADV_POPULATE_READ);
  return dds_.Publish(key, exported_[key] + 1, data, size);
}

void ShmBridge::RegistrationsReady(const ReadyEvent&) { Woken(); }

std::string ShmBridge::PeerName(const KnownWriter& writer) {
  return writer.peer.empty() ? "(unnamed)" : writer.peer;
}

void ShmBridge::WatchWriters() {
  std::map<uint64_t, KnownWriter> now = dds_.Writers();
  for (auto it = writers_.begin(); it != writers_.end();) {
    if (now.count(it->first) != 0) {
      ++it;
      continue;
    }
    Say("peer " + PeerName(it->second.known) + " is gone: its copies stay");
    it = writers_.erase(it);
  }
  for (const auto& [handle, known] : now) {
    if (writers_.count(handle) != 0) continue;
    writers_[handle] = Writer{known, {}};
    Say("peer " + PeerName(known) + " joined");
  }
}

void ShmBridge::Woken() {
  if (!open_) return;
  if (DdsLink::WritersChanged()) WatchWriters();
  // Until the manager takes registrations the versions wait in DDS, which
  // keeps the last of each key.
  if (registrations_.NumberOfObservers() == 0) return;
  dds_.Take([this](const ArrivedVersion& version) {
    auto writer = writers_.find(version.writer);
    if (writer == writers_.end()) {
      WatchWriters();  // matched since the look above
      writer = writers_.find(version.writer);
    }
    Writer* from = writer == writers_.end() ? nullptr : &writer->second;
    std::string why = Refusal(version, from);
    if (why.empty()) {
      Import(version, from);
      return;
    }
    Say("refused " + KeyText(version.key) + " version " + std::to_string(version.version) +
        " from peer " + (from == nullptr ? "(unknown)" : PeerName(from->known)) + ": " + why);
  });
}

uint64_t ShmBridge::RegionBytes(uint32_t size) {
  uint32_t page = 4096;
  if (GetPageSize(&page) != 0 || page == 0) page = 4096;
  uint64_t bytes = uint64_t{size} + sizeof(RegionHeader);
  return (bytes + page - 1) / page * page;
}

std::string ShmBridge::Refusal(const ArrivedVersion& version, const Writer* writer) const {
  if (!version.readable) return "its bytes are not a sample of the bridge's type";
  int32_t key = version.key;
  if (key < 0 || key >= BridgeKeys) {
    return "the key is not one of 0 to " + std::to_string(BridgeKeys - 1);
  }
  if (config_.exports.count(key) != 0) return "this machine exports " + KeyText(key);
  auto import = config_.imports.find(key);
  if (import == config_.imports.end()) return KeyText(key) + " is not imported here";
  if (writer == nullptr || writer->known.peer != import->second) {
    return KeyText(key) + " is imported from peer " + import->second;
  }
  if (version.size > config_.largest) {
    return std::to_string(version.size) + " bytes pass the largest sample, " +
           std::to_string(config_.largest);
  }
  auto last = writer->last.find(key);
  if (last != writer->last.end() && version.version <= last->second) {
    return "not newer than version " + std::to_string(last->second) + " from that writer";
  }
  if (version.size > copies_[key].capacity || !copies_[key].region.IsValid()) {
    uint64_t bytes = RegionBytes(version.size);
    if (!FitsBudget(bytes)) {
      return "a new region of " + std::to_string(bytes) + " bytes passes the import budget (" +
             std::to_string(made_.size()) + " of " + std::to_string(config_.budgetRegions) +
             " regions, " + std::to_string(bytesMade_) + " of " +
             std::to_string(config_.budgetBytes) + " bytes made)";
    }
  }
  return "";
}

bool ShmBridge::NewCopy(int32_t key, uint32_t size, Copy* copy) {
  SMMSharedMemRegion region;
  region.Allocate(size);
  if (!region.IsValid()) {
    Say("cannot make a region of " + std::to_string(size) + " bytes for " + KeyText(key));
    return false;
  }
  region.SetRegionID(key);
  made_.push_back(region);
  importMemory_.insert(region.GetRCRegion()->GetMemoryID());
  bytesMade_ += region.GetRCRegion()->GetSize();
  copy->region = region;
  copy->capacity = region.GetRCRegion()->GetSize() - static_cast<uint32_t>(sizeof(RegionHeader));
  return true;
}

void ShmBridge::Import(const ArrivedVersion& version, Writer* writer) {
  int32_t key = version.key;
  Copy& copy = copies_[key];
  bool inPlace = copy.region.IsValid() && version.size <= copy.capacity;
  Copy fresh;
  if (!inPlace && !NewCopy(key, version.size, &fresh)) return;
  Copy& target = inPlace ? copy : fresh;
  // Readers of the copy on this machine see the bytes change as they are
  // written, as with a writer on one machine; the tail of a shorter version
  // is zero.
  Prefault(target.region.GetData(), target.capacity, MADV_POPULATE_WRITE);
  std::memcpy(target.region.GetData(), version.data, version.size);
  std::memset(target.region.GetData() + version.size, 0, target.capacity - version.size);
  writer->last[key] = version.version;
  if (!inPlace) copy = fresh;
  bool registers = !copy.registered;
  // The line first: what the registration sets off on this machine comes after it.
  if (config_.versionLines || registers) {
    Say("imported " + KeyText(key) + " version " + std::to_string(version.version) + " from peer " +
        writer->known.peer + " (" + std::to_string(version.size) + " bytes) " +
        (registers ? "into a new region" : "in place"));
  }
  if (registers) {
    registrations_.SetData(copy.region.GetRCRegion());
    registrations_.NotifyObservers();
    copy.registered = true;
  }
}
