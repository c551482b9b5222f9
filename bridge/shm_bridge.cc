#include "bridge/shm_bridge.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/os/line.h"
#include "platform/os/os.h"
#include "platform/runtime/messaging.h"

namespace {

// Registrations kept queued for the bridge while it publishes: a producer
// that streams faster than DDS takes its versions loses the oldest.
constexpr uint32_t ExportMaxQueue = 256;

using Clock = std::chrono::steady_clock;

std::string KeyText(int32_t key) { return "key " + std::to_string(key); }

// The boot file's line that joins the bridge's registrations to the manager.
std::string ConnectToCheck() {
  return std::string("check the boot file's line \"connect ") + BridgeRegisterService + " " +
         ManagerRegisterService + "\"";
}

uint64_t ObserverKey(const EntryAddress& observer) {
  return uint64_t{static_cast<uint32_t>(observer.oid)} << 32 |
         static_cast<uint32_t>(observer.selector);
}

// Maps fresh pages of [data, data + size) for writing in one call, ahead of
// the copy: a write fault takes one new page at a time, and one each would
// cost more than the copy itself at 64 MiB. Only a hint: a kernel without
// it faults as usual. The exporter reads pages that its peer wrote, and a
// read fault there maps up to 16 of them at once (the kernel's fault-around):
// 1 MiB read so takes about 48 us on this VM, against 48 us for a
// MADV_POPULATE_READ and 19 us for the copy after it, so it reads without one.
void Prefault(const uint8_t* data, uint32_t size) {
  constexpr uint32_t Worthwhile = 1 << 16;
  if (size < Worthwhile) return;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t start = reinterpret_cast<uintptr_t>(data) / page * page;
  uintptr_t end = reinterpret_cast<uintptr_t>(data) + size;
  madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
}

// Leaves `bytes` of touched memory at the top of the heap, freed: the next
// allocation of about that size (DDS's serialized sample of the next
// version) takes pages that are already there. The heap keeps what is
// freed (DoStart) and every allocation comes from it.
void WarmHeap(size_t bytes) {
  constexpr size_t Worthwhile = 1 << 16;
  if (bytes < Worthwhile) return;
  bytes += Worthwhile;
  auto* memory = static_cast<volatile uint8_t*>(std::malloc(bytes));
  if (memory == nullptr) return;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (size_t at = 0; at < bytes; at += page) memory[at] = 0;
  std::free(const_cast<uint8_t*>(memory));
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
  if (!config_.exports.empty()) {
    // Large samples from the heap, which keeps what is freed: a version's
    // serialized bytes take the pages of the one before it (WarmHeap).
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, INT32_MAX);
  }
  open_ = dds_.Open(config_, &fault);
  if (!open_) Say(fault + ": nothing crosses");
  if (open_) MakeSparePages();
  // The alarm for copies that wait for the manager: a timerfd that a thread
  // of its own reads, which only wakes the entry loop, as DDS's threads do.
  alarm_ = open_ ? timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC) : -1;
  if (alarm_ >= 0) {
    std::thread([fd = alarm_] {
      uint64_t expirations = 0;
      while (read(fd, &expirations, sizeof(expirations)) == sizeof(expirations) || errno == EINTR) {
        WakeEntryLoop();
      }
    }).detach();
  }
  return oSUCCESS;
}

bool ShmBridge::FitsBudget(uint64_t bytes) const {
  // The count is strict because the new region adds one: with a budget of 16, the sixteenth is
  // allowed and the seventeenth is not. The bytes may reach their limit exactly.
  return made_.size() < config_.budgetRegions && bytesMade_ + bytes <= config_.budgetBytes;
}

void ShmBridge::MakeSparePages() {
  uint64_t page = RegionBytes(1);
  for (const auto& import : config_.imports) {
    // The spare regions are all the same size, so once one does not fit, no later one will.
    if (!FitsBudget(page)) return;
    // Taking the header off the page makes the request fill it exactly. A failure leaves the key
    // without a region, and the first import tries again.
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
    } else if (!dds_.Publish(key, exported_[key] + 1, region.GetData(), size)) {
      Say(refused + "DDS did not take version " + std::to_string(exported_[key] + 1));
    } else {
      // DDS keeps the last version of each key for late joiners: a first
      // version holds its memory, and the next key's takes new pages.
      if (++exported_[key] == 1) WarmHeap(size);
      if (config_.versionLines) {
        Say("exported " + KeyText(key) + " version " + std::to_string(exported_[key]) + " (" +
            std::to_string(size) + " bytes)");
      }
    }
  }
  exports_.AssertReady();
}

void ShmBridge::RegistrationsReady(const ReadyEvent& event) {
  if (event.IsAssert()) Confirm(event.observerAddress);
  NoteSent();
  Woken();
}

void ShmBridge::NoteSent() {
  for (int i = 0; i < registrations_.NumberOfObservers(); ++i) {
    OSubject::Counts counts;
    EntryAddress observer = registrations_.ObserverAt(i);
    if (registrations_.CountsOf(observer, &counts)) sentSeen_[ObserverKey(observer)] = counts.sent;
  }
}

std::map<uint64_t, uint32_t> ShmBridge::Handled() const {
  std::map<uint64_t, uint32_t> handled;
  for (int i = 0; i < registrations_.NumberOfObservers(); ++i) {
    OSubject::Counts counts;
    EntryAddress observer = registrations_.ObserverAt(i);
    if (registrations_.CountsOf(observer, &counts)) {
      handled[ObserverKey(observer)] = counts.sent + counts.queued + counts.dropped;
    }
  }
  return handled;
}

void ShmBridge::AwaitManager(int32_t key, const std::map<uint64_t, uint32_t>& before) {
  Pending& pending = pending_[key];
  pending = Pending{};
  pending.active = true;
  pending.due = Clock::now() + RegisterPatience;
  for (int i = 0; i < registrations_.NumberOfObservers(); ++i) {
    OSubject::Counts counts;
    EntryAddress observer = registrations_.ObserverAt(i);
    if (!registrations_.CountsOf(observer, &counts)) continue;
    // The newest of the queue, it has gone once this many have. An
    // observer that has withdrawn queued nothing: it never takes the copy,
    // and the alarm says so.
    uint64_t from = ObserverKey(observer);
    auto was = before.find(from);
    bool queued =
        was == before.end() || counts.sent + counts.queued + counts.dropped != was->second;
    pending.waiting[from] = queued ? counts.sent + counts.queued : UINT32_MAX;
  }
  Alarm(pending.due);
}

void ShmBridge::Confirm(const EntryAddress& observer) {
  uint64_t from = ObserverKey(observer);
  auto seen = sentSeen_.find(from);
  // What had gone to that observer before this ready came.
  uint32_t before = seen == sentSeen_.end() ? 0 : seen->second;
  for (int32_t key = 0; key < BridgeKeys; ++key) {
    Pending& pending = pending_[key];
    auto waiting = pending.waiting.find(from);
    if (!pending.active || waiting == pending.waiting.end() || before < waiting->second) continue;
    pending.waiting.erase(waiting);
    if (!pending.waiting.empty()) continue;
    pending.active = false;
    const Copy& copy = copies_[key];
    Say("registered " + KeyText(key) + " version " + std::to_string(copy.version) + " from peer " +
        copy.peer + " (" + std::to_string(copy.size) + " bytes) with the manager");
  }
}

void ShmBridge::Alarm(Clock::time_point due) {
  Clock::time_point now = Clock::now();
  if (alarm_ < 0 || (alarmSet_ && alarmAt_ > now && alarmAt_ <= due)) return;
  auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(due - now).count();
  if (wait < 1) wait = 1;  // 0 would disarm it
  itimerspec at{};
  at.it_value.tv_sec = static_cast<time_t>(wait / 1000000000);
  at.it_value.tv_nsec = static_cast<long>(wait % 1000000000);
  alarmSet_ = timerfd_settime(alarm_, 0, &at, nullptr) == 0;
  alarmAt_ = due;
}

void ShmBridge::CheckPatience() {
  Clock::time_point now = Clock::now();
  bool any = false;
  Clock::time_point next{};
  auto due = [&](Clock::time_point at) {
    if (!any || at < next) next = at;
    any = true;
  };
  for (int32_t key = 0; key < BridgeKeys; ++key) {
    Pending& pending = pending_[key];
    if (!pending.active || pending.told) continue;
    if (pending.due > now) {
      due(pending.due);
      continue;
    }
    pending.told = true;
    const Copy& copy = copies_[key];
    Say(KeyText(key) + " version " + std::to_string(copy.version) + " from peer " + copy.peer +
        " is not registered after " + std::to_string(RegisterPatience.count()) +
        " s: the manager has not taken it; " + ConnectToCheck());
  }
  if (unconnectedWait_ && !unconnectedTold_) {
    if (unconnectedDue_ > now) {
      due(unconnectedDue_);
    } else {
      unconnectedTold_ = true;
      Say(unconnectedWhat_ + " waits after " + std::to_string(RegisterPatience.count()) +
          " s: no manager is connected to take it; " + ConnectToCheck());
    }
  }
  if (any) Alarm(next);
}

std::string ShmBridge::PeerName(const KnownWriter& writer) {
  return writer.peer.empty() ? "(unnamed)" : writer.peer;
}

uint64_t ShmBridge::HeirOf(const std::string& peer) const {
  for (const auto& [handle, writer] : writers_) {
    if (!writer.owns && writer.known.peer == peer) return handle;
  }
  return 0;
}

void ShmBridge::WatchWriters() {
  std::map<uint64_t, KnownWriter> now = dds_.Writers();
  // The writers gone first, then the peers whose writer went: another live
  // writer of the same name takes the peer over, or the peer is gone.
  std::map<std::string, std::string> orphaned;  // peer -> the GUID of its writer that went
  for (auto it = writers_.begin(); it != writers_.end();) {
    if (now.count(it->first) != 0) {
      ++it;
      continue;
    }
    if (it->second.owns) {
      peers_.erase(it->second.known.peer);
      orphaned[it->second.known.peer] = it->second.known.guid;
    }
    it = writers_.erase(it);
  }
  for (const auto& [peer, guid] : orphaned) {
    uint64_t heir = HeirOf(peer);
    if (heir == 0) {
      Say("peer " + peer + " is gone: its copies stay");
      continue;
    }
    writers_[heir].owns = true;
    peers_[peer] = heir;
    Say("peer " + peer + " is writer " + writers_[heir].known.guid + " now: writer " + guid +
        " is gone");
  }
  for (const auto& [handle, known] : now) {
    if (writers_.count(handle) != 0) continue;
    Writer& writer = writers_[handle];
    writer.known = known;
    if (known.peer.empty()) {
      Say("writer " + known.guid + " announces no peer name: its samples are refused");
      continue;
    }
    auto peer = peers_.find(known.peer);
    if (peer != peers_.end()) {
      Say("writer " + known.guid + " announces peer " + known.peer + ", which writer " +
          writers_[peer->second].known.guid +
          " is: its samples are refused while that writer lives");
      continue;
    }
    writer.owns = true;
    peers_[known.peer] = handle;
    Say("peer " + known.peer + " joined");
  }
}

void ShmBridge::SayRefused(const std::string& line, const std::string& cause, uint32_t times) {
  for (uint32_t i = 0; i < times; ++i) {
    std::string count;
    if (refusals_.Due(cause, &count)) Say(line + count);
  }
}

void ShmBridge::SayFiltered() {
  dds_.TakeFiltered([this](FilterCause cause, const FilteredSamples& dropped) {
    auto writer = writers_.find(dropped.writer);
    std::string peer = writer == writers_.end() ? "(unknown)" : PeerName(writer->second.known);
    std::string why =
        cause == FilterCause::Range ? "the key is not one of 0 to " + std::to_string(BridgeKeys - 1)
        : cause == FilterCause::Exported ? "this machine exports " + KeyText(dropped.key)
                                         : KeyText(dropped.key) + " is not imported here";
    // DDS's filter sees the key, not the version.
    SayRefused(
        "refused " + KeyText(dropped.key) + " from peer " + peer + ": " + why,
        std::to_string(dropped.writer) + " filter " + std::to_string(static_cast<int>(cause)),
        dropped.count);
  });
}

void ShmBridge::Woken() {
  if (!open_) return;
  if (DdsLink::WritersChanged()) WatchWriters();
  SayFiltered();
  // Until the manager takes registrations the versions wait in DDS, which
  // keeps the last of each key; one that waits too long is said.
  if (registrations_.NumberOfObservers() == 0) {
    if (!unconnectedWait_) {
      dds_.Peek([this](const ArrivedVersion& version) {
        auto writer = writers_.find(version.writer);
        unconnectedWait_ = true;
        unconnectedDue_ = Clock::now() + RegisterPatience;
        unconnectedWhat_ =
            KeyText(version.key) + " version " + std::to_string(version.version) + " from peer " +
            (writer == writers_.end() ? "(unknown)" : PeerName(writer->second.known));
      });
    }
    CheckPatience();
    return;
  }
  unconnectedWait_ = false;
  unconnectedTold_ = false;
  dds_.Take([this](const ArrivedVersion& version) {
    auto writer = writers_.find(version.writer);
    if (writer == writers_.end()) {
      WatchWriters();  // matched since the look above
      writer = writers_.find(version.writer);
    }
    Writer* from = writer == writers_.end() ? nullptr : &writer->second;
    Refused refused = Refusal(version, version.writer, from);
    if (refused.why.empty()) {
      Import(version, from);
      return;
    }
    SayRefused("refused " + KeyText(version.key) + " version " + std::to_string(version.version) +
                   " from peer " + (from == nullptr ? "(unknown)" : PeerName(from->known)) + ": " +
                   refused.why,
               refused.cause);
  });
  SayFiltered();
  MakeSpare();
  CheckPatience();
}

void ShmBridge::MakeSpare() {
  uint64_t bytes = spareWanted_;
  spareWanted_ = 0;
  if (bytes == 0 || spare_.region.IsValid() || !FitsBudget(bytes)) return;
  const int32_t* toCome = nullptr;
  for (const auto& import : config_.imports) {
    if (!copies_[import.first].registered) {
      toCome = &import.first;
      break;
    }
  }
  if (toCome == nullptr) return;
  Copy spare;
  if (!NewCopy(*toCome, static_cast<uint32_t>(bytes - sizeof(RegionHeader)), &spare)) return;
  Prefault(spare.region.GetData(), spare.capacity);
  spare.faulted = true;
  spare_ = spare;
  spareBytes_ = bytes;
}

uint64_t ShmBridge::RegionBytes(uint32_t size) {
  uint32_t page = 4096;
  // Falls back to 4096 when the size cannot be had or is zero, which the division below could not
  // take.
  if (GetPageSize(&page) != 0 || page == 0) page = 4096;
  // Summed in 64 bits, so a size near the 32-bit limit cannot wrap. With 4096-byte pages, a total
  // of 4096 stays one page and 4097 becomes 8192.
  uint64_t bytes = uint64_t{size} + sizeof(RegionHeader);
  return (bytes + page - 1) / page * page;
}

ShmBridge::Refused ShmBridge::Refusal(const ArrivedVersion& version, uint64_t handle,
                                      const Writer* writer) const {
  // The cause of a line is its writer and its text without key and version.
  auto refuse = [handle](const std::string& why, const std::string& cause = "") {
    return Refused{why, std::to_string(handle) + " " + (cause.empty() ? why : cause)};
  };
  if (!version.readable) return refuse("its bytes are not a sample of the bridge's type");
  int32_t key = version.key;
  if (key < 0 || key >= BridgeKeys) {
    return refuse("the key is not one of 0 to " + std::to_string(BridgeKeys - 1));
  }
  if (config_.exports.count(key) != 0) {
    return refuse("this machine exports " + KeyText(key), "this machine exports the key");
  }
  auto import = config_.imports.find(key);
  if (import == config_.imports.end()) {
    return refuse(KeyText(key) + " is not imported here", "the key is not imported here");
  }
  if (writer != nullptr && !writer->owns && writer->known.peer == import->second) {
    auto owner = peers_.find(import->second);
    std::string guid = owner == peers_.end() ? "(none)" : writers_.at(owner->second).known.guid;
    return refuse("writer " + writer->known.guid + " is not peer " + import->second +
                  "'s writer, " + guid);
  }
  if (writer == nullptr || writer->known.peer != import->second) {
    return refuse(KeyText(key) + " is imported from peer " + import->second,
                  "the key is imported from another peer");
  }
  if (version.size > config_.largest) {
    return refuse(std::to_string(version.size) + " bytes pass the largest sample, " +
                  std::to_string(config_.largest));
  }
  auto last = writer->last.find(key);
  if (last != writer->last.end() && version.version <= last->second) {
    return refuse("not newer than version " + std::to_string(last->second) + " from that writer",
                  "not newer");
  }
  if (version.size > copies_[key].capacity || !copies_[key].region.IsValid()) {
    uint64_t bytes = RegionBytes(version.size);
    if (!SpareFits(bytes) && !FitsBudget(bytes)) {
      return refuse("a new region of " + std::to_string(bytes) +
                    " bytes passes the import budget (" + std::to_string(made_.size()) + " of " +
                    std::to_string(config_.budgetRegions) + " regions, " +
                    std::to_string(bytesMade_) + " of " + std::to_string(config_.budgetBytes) +
                    " bytes made)");
    }
  }
  return Refused{};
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
  // Taken from the size actually allocated, not the one asked for, so any rounding up leaves room
  // for later, larger versions in place.
  copy->capacity = region.GetRCRegion()->GetSize() - static_cast<uint32_t>(sizeof(RegionHeader));
  return true;
}

void ShmBridge::Import(const ArrivedVersion& version, Writer* writer) {
  int32_t key = version.key;
  Copy& copy = copies_[key];
  bool inPlace = copy.region.IsValid() && version.size <= copy.capacity;
  Copy fresh;
  if (!inPlace) {
    uint64_t bytes = RegionBytes(version.size);
    if (SpareFits(bytes)) {
      fresh = spare_;
      spare_ = Copy{};
      fresh.region.SetRegionID(key);
    } else if (!NewCopy(key, version.size, &fresh)) {
      return;
    }
    spareWanted_ = bytes;
  }
  Copy& target = inPlace ? copy : fresh;
  // Readers of the copy on this machine see the bytes change as they are
  // written, as with a writer on one machine; the tail of a shorter version
  // is zero.
  if (!target.faulted) Prefault(target.region.GetData(), target.capacity);
  target.faulted = true;
  std::memcpy(target.region.GetData(), version.data, version.size);
  std::memset(target.region.GetData() + version.size, 0, target.capacity - version.size);
  writer->last[key] = version.version;
  if (!inPlace) copy = fresh;
  copy.version = version.version;
  copy.peer = writer->known.peer;
  copy.size = version.size;
  bool registers = !copy.registered;
  // The line first: what the registration sets off on this machine comes after it.
  if (config_.versionLines || registers) {
    Say("imported " + KeyText(key) + " version " + std::to_string(version.version) + " from peer " +
        writer->known.peer + " (" + std::to_string(version.size) + " bytes) " +
        (registers ? "into a new region" : "in place"));
  }
  if (registers) {
    std::map<uint64_t, uint32_t> before = Handled();
    registrations_.SetData(copy.region.GetRCRegion());
    registrations_.NotifyObservers();
    // The manager is woken now, not once the entry ends: the rest of it
    // (the other versions DDS holds, and a region made ahead, which is a
    // call to the system and, at 1 MiB, 20 us) is off the copy's path.
    messaging::RingDoorbells();
    copy.registered = true;
    AwaitManager(key, before);
    NoteSent();
  }
}
