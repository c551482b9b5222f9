#include "manager/shared_mem_mgr.h"

#include <cstring>
#include <sstream>
#include <string>

#include "platform/os/line.h"
#include "platform/os/os.h"
#include "region/rc_region.h"
#include "region/shared_mem_region.h"
#include "region/smm_shared_mem_region.h"

namespace {

// Each of the object's fixed diagnostic lines is written in one place. The
// lines of one message go out in one write, so that no other object's line
// comes between them.

void Banner(const char* method) {
  os::OutLine() << "--- SharedMemMgr::" << method << "()\n    invoked.";
}

void ReportAssertReadyFailed(int index) {
  os::OutLine() << "\tAssertReady() failed for observer[" << index << "]";
}

void ReportKeyTooLarge(int32_t id, const char* handler) {
  os::OutLine() << "region_id: " << id << " >= MaxRegions: " << mgr::MaxRegions
                << " in SharedMemMgr::" << handler << ".";
}

// "sender was 0x2a (bad)": the line that follows a line about an event,
// in the same message.
std::string SenderLine(const EntryAddress& sender) {
  std::ostringstream line;
  line << "sender was " << reinterpret_cast<void*>(static_cast<uintptr_t>(sender.oid)) << " (bad)";
  return line.str();
}

void ReportNegativeKey(int32_t id, const char* handler, const EntryAddress& sender) {
  os::OutLine() << "region_id: " << id << " < 0 in SharedMemMgr::" << handler << ".\n"
                << SenderLine(sender);
}

// A bound of the registry reached by the sender of the event.
void ReportBound(const char* what, size_t count, const char* bound, uint32_t limit,
                 const char* handler, const EntryAddress& sender) {
  os::OutLine() << what << ": " << count << " >= " << bound << ": " << limit
                << " in SharedMemMgr::" << handler << ".\n"
                << SenderLine(sender);
}

// An item too short to hold what the handler reads from it.
void ReportShortItem(int32_t item, uint32_t size, uint32_t needed, const char* handler,
                     const EntryAddress& sender) {
  os::OutLine() << "item " << item << ": size " << size << " < " << needed
                << " in SharedMemMgr::" << handler << ".\n"
                << SenderLine(sender);
}

// Names a region across objects: its memory id and offset.
uint64_t RegionKey(const RCRegion* region) {
  return (static_cast<uint64_t>(region->GetMemoryID()) << 32) | region->GetOffset();
}

// Item i of `event` holds at least `needed` bytes; otherwise the line.
bool HasItemOf(const NotifyEvent& event, int32_t i, uint32_t needed, const char* handler) {
  RCRegion* item = event.RegionAt(i);
  uint32_t size = item != nullptr ? item->GetSize() : 0;
  if (item != nullptr && size >= needed) return true;
  ReportShortItem(i, size, needed, handler, event.sender);
  return false;
}

// A key that indexes the registry; otherwise the handler's line is written.
bool IsAcceptedKey(int32_t id, const char* handler, const EntryAddress& sender) {
  if (id < 0) {
    ReportNegativeKey(id, handler, sender);
    return false;
  }
  if (id >= mgr::MaxRegions) {
    ReportKeyTooLarge(id, handler);
    return false;
  }
  return true;
}

}  // namespace

SharedMemMgr::SharedMemMgr()
    : subjects{}, observers{}, regions(nullptr), maxHeld(MaxHeldRequests), maxKept(MaxKeptRegions) {
  Banner("SharedMemMgr");
  regions = new RegionSlot[mgr::MaxRegions];
  published = PublishedTable::Create("registry",
                                     {{"key", PublishedTable::Number, 1},
                                      {"region", PublishedTable::Memory, 1},
                                      {"size", PublishedTable::Number, 1},
                                      {"registrar", PublishedTable::Object, 1},
                                      {"replaced", PublishedTable::Number, 1},
                                      {"held", PublishedTable::Number, 1},
                                      {"requesters", PublishedTable::Object, PublishedHeld},
                                      {"requests", PublishedTable::Memory, PublishedHeld},
                                      {"answers", PublishedTable::Number, 1}},
                                     static_cast<uint32_t>(mgr::MaxRegions));
  for (int32_t id = 0; id < mgr::MaxRegions; ++id) Publish(id);
}

void SharedMemMgr::Publish(int32_t id) {
  if (published == nullptr) return;
  const RegionSlot& row = regions[id];
  const auto r = static_cast<uint32_t>(id);
  published->Set(r, ColKey, r);
  published->Set(r, ColRegion, row.registered != nullptr ? row.registered->GetMemoryID() : 0);
  published->Set(r, ColSize, row.registered != nullptr ? row.registered->GetSize() : 0);
  published->Set(r, ColRegistrar, row.registrar);
  published->Set(r, ColReplaced, row.replaced);
  published->Set(r, ColHeld, static_cast<uint32_t>(row.pending.size()));
  auto held = row.pending.begin();
  for (uint32_t i = 0; i < PublishedHeld; ++i) {
    const bool shown = held != row.pending.end();
    published->Set(r, ColRequesters, shown ? held->from : 0, i);
    published->Set(r, ColRequests, shown ? held->memory : 0, i);
    if (shown) ++held;
  }
  published->Set(r, ColAnswers, row.answers);
}

// The registry, the subject and the observers live as long as the process:
// the rows' references are never given back.
SharedMemMgr::~SharedMemMgr() {}

OStatus SharedMemMgr::DoInit(const SystemEvent&) {
  subjects[mgr::SendRegion] = new OSubject();
  observers[mgr::RequestRegion] = new OObserver();
  observers[mgr::RegisterRegion] = new OObserver();

  RegisterServiceEntry(EntryAddress{oid, mgr::SelSendRegionControl}, mgr::SendRegionService);
  RegisterServiceEntry(EntryAddress{oid, mgr::SelRequestRegionConnect}, mgr::RequestRegionService);
  RegisterServiceEntry(EntryAddress{oid, mgr::SelRegisterRegionConnect},
                       mgr::RegisterRegionService);

  subjects[mgr::SendRegion]->SetReadyEntry(EntryAddress{oid, mgr::SelSendRegionReady});
  observers[mgr::RequestRegion]->SetNotify(EntryAddress{oid, mgr::SelRequestRegionNotify});
  observers[mgr::RegisterRegion]->SetNotify(EntryAddress{oid, mgr::SelRegisterRegionNotify});

  // Subjects keep up to 16 notifications queued for the manager while it is
  // busy, and send as soon as one is queued and the manager is ready.
  for (OObserver* observer : observers) {
    observer->skipCount = mgr::ObserverSkipCount;
    observer->minQueue = mgr::ObserverMinQueue;
    observer->maxQueue = mgr::ObserverMaxQueue;
  }
  return oSUCCESS;
}

OStatus SharedMemMgr::DoStart(const SystemEvent&) {
  for (int index = 0; index < mgr::ObserverCount; ++index) {
    if (observers[index]->AssertReady() != oSUCCESS) ReportAssertReadyFailed(index);
  }
  return oSUCCESS;
}

OStatus SharedMemMgr::DoStop(const SystemEvent&) {
  Banner("DoStop");
  observers[mgr::RequestRegion]->WithdrawReady();
  observers[mgr::RegisterRegion]->WithdrawReady();
  return oSUCCESS;
}

OStatus SharedMemMgr::DoDestroy(const SystemEvent&) {
  Banner("DoDestroy");
  return oSUCCESS;
}

void SharedMemMgr::ReadySendRegion(const ReadyEvent&) {}

void SharedMemMgr::SetLimitsForTesting(uint32_t maxHeldRequests, uint32_t maxKeptRegions) {
  maxHeld = maxHeldRequests;
  maxKept = maxKeptRegions;
}

bool SharedMemMgr::Hold(RegionSlot& row, const EntryAddress& requester, const NotifyEvent& event,
                        int32_t item) {
  auto found = heldBy.find(event.sender.oid);
  uint32_t held = found == heldBy.end() ? 0 : found->second;
  if (held >= maxHeld) {
    ReportBound("held requests", held, "MaxHeldRequests", maxHeld, "RequestRegion", event.sender);
    return false;
  }
  heldBy[event.sender.oid] = held + 1;
  RCRegion* region = event.RegionAt(item);
  row.pending.push_back(
      HeldRequest{requester, event.sender.oid, region != nullptr ? region->GetMemoryID() : 0});
  return true;
}

bool SharedMemMgr::Keep(RCRegion* region, const NotifyEvent& event) {
  uint64_t key = RegionKey(region);
  if (kept.count(key) != 0) return true;
  if (kept.size() >= maxKept) {
    // Nothing the rows keep ever goes, so the bound once reached stays
    // reached: said once, not once a registration.
    if (!keptBoundSaid) {
      keptBoundSaid = true;
      ReportBound("kept memory regions", kept.size(), "MaxKeptRegions", maxKept, "RegisterRegion",
                  event.sender);
    }
    return false;
  }
  kept.insert(key);
  return true;
}

void SharedMemMgr::Answer(const EntryAddress& requester, RegionSlot& row) {
  subjects[mgr::SendRegion]->SetData(requester, row.registered);
  subjects[mgr::SendRegion]->Notify(requester);
  ++row.answers;
}

// A bad item ends the handling of the event; readiness is asserted all the
// same, so the service keeps receiving notifications.
void SharedMemMgr::RequestRegion(const NotifyEvent& event) {
  for (int32_t i = 0; i < event.dataCount; ++i) {
    if (!HasItemOf(event, i, mgr::RequestItemSize, "RequestRegion")) break;
    RequestInfo info;
    std::memcpy(&info, event.DataAt(i), sizeof(info));
    if (!IsAcceptedKey(info.region_id, "RequestRegion", event.sender)) break;

    RegionSlot& row = regions[info.region_id];
    if (row.registered == nullptr) {
      if (!Hold(row, info.requester, event, i)) break;
      Publish(info.region_id);
    } else {
      // An answer moves only the row's count of answers (a registered row
      // holds no request): the one cell, not the whole row.
      Answer(info.requester, row);
      if (published != nullptr) {
        published->Set(static_cast<uint32_t>(info.region_id), ColAnswers, row.answers);
      }
    }
  }
  observers[mgr::RequestRegion]->AssertReady();
}

void SharedMemMgr::RegisterRegion(const NotifyEvent& event) {
  for (int32_t i = 0; i < event.dataCount; ++i) {
    if (!HasItemOf(event, i, mgr::RegisterItemMinSize, "RegisterRegion")) break;
    SMMSharedMemRegion handle;
    handle.SetRegion(event.RegionAt(i));
    int32_t id = handle.GetRegionID();
    if (!IsAcceptedKey(id, "RegisterRegion", event.sender)) break;

    RCRegion* region = handle.GetRCRegion();
    if (!Keep(region, event)) break;

    RegionSlot& row = regions[id];
    if (row.registered != nullptr) ++row.replaced;
    if (row.registered != nullptr && RegionKey(row.registered) == RegionKey(region)) {
      // The very memory the row holds: its reference stands for this
      // registration too, and the new record goes back to the registrar at
      // the next ready. A record of another size for it replaces the old
      // one, whose reference is then given back: still one record.
      if (row.registered != region && row.registered->GetSize() != region->GetSize()) {
        RCRegion* old = row.registered;
        row.registered = Acquire(region);
        old->DecRef();
      }
    } else {
      // A region held before is overwritten; the row's reference on it stays.
      row.registered = Acquire(region);
    }
    row.registrar = event.sender.oid;
    // Every held request in this one entry: an answer is a few queue
    // operations (the subject sends at most one message per ready
    // observer), so even 100,000 held take milliseconds; and the manager
    // has no message of its own that would bring it back to answer the
    // rest later.
    while (!row.pending.empty()) {
      const HeldRequest& request = row.pending.front();
      Answer(request.requester, row);
      auto from = heldBy.find(request.from);
      if (--from->second == 0) heldBy.erase(from);
      row.pending.pop_front();
    }
    Publish(id);
  }
  observers[mgr::RegisterRegion]->AssertReady();
}

OSubject* SharedMemMgr::SendRegionSubject() { return TheSharedMemMgr().subjects[mgr::SendRegion]; }

OObserver* SharedMemMgr::RequestRegionObserver() {
  return TheSharedMemMgr().observers[mgr::RequestRegion];
}

OObserver* SharedMemMgr::RegisterRegionObserver() {
  return TheSharedMemMgr().observers[mgr::RegisterRegion];
}
