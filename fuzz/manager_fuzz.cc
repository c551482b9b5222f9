// The manager's two handlers in-process: RequestRegion and RegisterRegion
// get NotifyEvents whose items are records over real regions, with keys,
// requesters and sizes from the fuzzer, while observers connected to the
// manager's subject take every answer and hand it back at once (so the
// subject sends each answer as it comes).
//
// A fresh manager serves each run. The manager is never freed (its rows
// keep their references for the life of the process), so the target keeps
// every one it made: nothing is lost to the leak checker. That costs some
// 650 bytes a run: a process should run at most a few million.
//
// Properties, against a plain model of the registry (a region per key, the
// requests held per key oldest first): each requester receives exactly the
// regions the model sends it, in order, and the first answers of a
// handler go out in the model's order; every message the manager sends is
// one the system passes; each item's record holds, after the handler, only
// the test's reference and, for an accepted registration, the row's; the
// manager writes only its known refusal lines, one for a bad item.
#include <algorithm>
#include <deque>
#include <map>
#include <memory>

#include "fuzz/fuzz_support.h"
#include "fuzz/sent_messages.h"
#include "manager/protocol.h"
#include "manager/shared_mem_mgr.h"
#include "platform/os/os.h"
#include "platform/runtime/messaging.h"
#include "platform/transport/wire.h"
#include "region/rc_region.h"

namespace {

using fuzz::CheckSent;
using fuzz::Sent;
using fuzz::Words;

SharedMemMgr* current = nullptr;

// One shared region whose slots back the items; 64 bytes a slot.
struct Scratch {
  static constexpr uint32_t Slots = 256;
  static constexpr uint32_t SlotBytes = 64;
  MemoryRegionID id = 0;
  uint8_t* base = nullptr;

  Scratch() {
    void* address = nullptr;
    if (NewSharedMemoryRegion(Slots * SlotBytes, 2, &id, &address) != sSUCCESS) std::abort();
    AllowToAttachMemoryRegion(id, 1, 0, 0);
    base = static_cast<uint8_t*>(address);
  }
};

Scratch& TheScratch() {
  static Scratch* scratch = new Scratch;
  return *scratch;
}

// A region as it travels: what an answer must name.
struct Identity {
  MemoryRegionID id;
  uint32_t offset;
  uint32_t size;
  bool operator==(const Identity& o) const {
    return id == o.id && offset == o.offset && size == o.size;
  }
};

struct EntryLess {
  bool operator()(const EntryAddress& a, const EntryAddress& b) const {
    return EntryKey(a) < EntryKey(b);
  }
};
template <typename Value>
using ByEntry = std::map<EntryAddress, Value, EntryLess>;

class Run {
 public:
  explicit Run(fuzz::Input* in) : in_(*in), scratch_(TheScratch()) {
    static auto* managers = new std::vector<SharedMemMgr*>;
    managers->push_back(new SharedMemMgr);
    current = managers->back();
    current->DoInit(SystemEvent(nullptr));
    FUZZ_CHECK(cout_.TakeLines() ==
               (std::vector<std::string>{"--- SharedMemMgr::SharedMemMgr()", "    invoked."}));
    Sent().clear();
    // Up to three observers, on notify entries the fuzzer picks; a second
    // control for an entry already connected is refused.
    uint32_t observers = in_.Below(4);
    for (uint32_t i = 0; i < observers; ++i) {
      EntryAddress notify{2 + in_.Below(3), 8 + static_cast<int32_t>(in_.Below(2))};
      Connect(EntryAddress{notify.oid, 6}, notify);
    }
  }

  ~Run() {
    // The observers go: the subject drops what it still holds for them.
    for (const auto& observer : connected_) {
      wire::DisconnectPayload gone{observer.second};
      Words msg =
          wire::Frame(wire::KindDisconnect, 0, mgr::SelSendRegionControl, &gone, sizeof(gone))
              .ToVector();
      FindEntry(EntryTable, mgr::SelSendRegionControl)(msg.data());
    }
    Sent().clear();
    // A replaced region keeps the row's reference, which nothing gives back:
    // the target keeps the record known, so the leak checker sees it held.
    static auto* rowReferences = new std::vector<RCRegion*>;
    for (RCRegion* record : registered_) {
      FUZZ_CHECK(record->GetRefCount() == 1);
      rowReferences->push_back(record);
    }
    for (const auto& requester : expected_) {
      FUZZ_CHECK(received_[requester.first].size() == requester.second.size());
    }
  }

  bool Done() const { return in_.Empty(); }

  void Step() {
    bool request = in_.Bit();
    NotifyEvent event(request ? 0 : 1);
    event.sender = EntryAddress{2 + in_.Below(3), 4};
    event.kind = wire::KindNotify;
    event.dataCount = static_cast<int32_t>(in_.Below(wire::MaxItems + 1));
    std::vector<RCRegion*> records;
    for (int32_t i = 0; i < event.dataCount; ++i) {
      records.push_back(request ? RequestItem() : RegistrationItem());
      event.data[i] = records.back();
    }
    std::vector<std::string> lines;
    std::vector<bool> accepted(records.size(), false);
    if (request) {
      ModelRequests(event, &lines);
      current->RequestRegion(event);
    } else {
      ModelRegistrations(event, &lines, &accepted);
      current->RegisterRegion(event);
    }
    std::vector<std::string> written = cout_.TakeLines();
    FUZZ_CHECK(written == lines);
    // Every observer was ready, so the first answer to each went out at
    // once, in the order the manager answered (held ones oldest first).
    std::vector<EntryAddress> firsts;
    for (const EntryAddress& requester : answered_) {
      if (std::find(firsts.begin(), firsts.end(), requester) == firsts.end()) {
        firsts.push_back(requester);
      }
    }
    answered_.clear();
    FUZZ_CHECK(Sent().size() == firsts.size());
    for (size_t i = 0; i < firsts.size(); ++i) {
      wire::MessageView view(Sent()[i].data());
      FUZZ_CHECK(view.Destination() == firsts[i].oid && view.Selector() == firsts[i].selector);
    }
    Deliver();
    for (size_t i = 0; i < records.size(); ++i) {
      if (records[i] == nullptr) continue;
      FUZZ_CHECK(records[i]->GetRefCount() == (accepted[i] ? 2 : 1));
      if (accepted[i]) registered_.push_back(records[i]);
      records[i]->DecRef();
    }
  }

 private:
  void Connect(const EntryAddress& connect, const EntryAddress& notify) {
    wire::ControlPayload control{connect, notify, 0, 1, UINT32_MAX};
    Words msg = wire::Frame(wire::KindControl, notify.oid, mgr::SelSendRegionControl, &control,
                            sizeof(control))
                    .ToVector();
    FindEntry(EntryTable, mgr::SelSendRegionControl)(msg.data());
    FUZZ_CHECK(Sent().size() == 1);
    auto ack = wire::MessageView(Sent()[0].data()).As<wire::ControlAckPayload>();
    bool fresh = connected_.count(notify) == 0;
    FUZZ_CHECK((ack.status == oSUCCESS) == fresh);
    Sent().clear();
    if (!fresh) return;
    connected_[notify] = connect;
    ready_ = ack.subjectReady;
    Ready(notify, {});
  }

  // The observer at `notify` hands `back` back and asserts readiness.
  void Ready(const EntryAddress& notify, const std::vector<wire::ReturnedRegion>& back) {
    wire::ReadyPayload ready{};
    ready.observerNotify = notify;
    ready.command = wire::ReadyAssert;
    for (const wire::ReturnedRegion& region : back) ready.regions[ready.count++] = region;
    Words msg = wire::Frame(wire::KindReady, notify.oid, ready_.selector, &ready,
                            wire::ReadyLayout.Bytes(ready.count))
                    .ToVector();
    FindEntry(EntryTable, mgr::SelSendRegionReady)(msg.data());
  }

  // Takes every notification sent, records its items per requester and
  // hands them back, until the subject has nothing more to send.
  void Deliver() {
    for (int round = 0; round < 1000 && !Sent().empty(); ++round) {
      std::vector<Words> sent;
      sent.swap(Sent());
      for (const Words& words : sent) {
        CheckSent(words);
        wire::MessageView view(words.data());
        FUZZ_CHECK(view.Kind() == wire::KindNotify);
        EntryAddress to{view.Destination(), view.Selector()};
        FUZZ_CHECK(connected_.count(to) == 1);
        auto notify = view.As<wire::NotifyPayload>();
        std::vector<wire::ReturnedRegion> back;
        std::vector<Identity>& got = received_[to];
        const std::vector<Identity>& want = expected_[to];
        for (uint32_t i = 0; i < notify.count; ++i) {
          const wire::NotifyItem& item = notify.items[i];
          got.push_back(Identity{item.memoryID, item.offset, item.size});
          FUZZ_CHECK(got.size() <= want.size() && got.back() == want[got.size() - 1]);
          back.push_back(wire::ReturnedRegion{item.memoryID, item.offset});
        }
        Ready(to, back);
      }
    }
    FUZZ_CHECK(Sent().empty());
  }

  uint8_t* Slot() { return scratch_.base + (slot_++ % Scratch::Slots) * Scratch::SlotBytes; }
  RCRegion* Record(uint8_t* at, uint32_t size) {
    uint32_t offset = static_cast<uint32_t>(at - scratch_.base);
    return new RCRegion(scratch_.id, offset, at, size);
  }
  uint32_t PickSize(uint32_t needed) {
    const uint32_t sizes[] = {0, 1, 3, 4, 8, 11, 12, 16, 64};
    return in_.Below(4) == 0 ? in_.OneOf(sizes) : needed + in_.Below(3);
  }
  int32_t PickKey() {
    const int32_t keys[] = {-1, mgr::MaxRegions, mgr::MaxRegions + 1, INT32_MIN, INT32_MAX};
    return in_.Below(8) == 0 ? in_.OneOf(keys) : static_cast<int32_t>(in_.Below(mgr::MaxRegions));
  }
  EntryAddress PickRequester() {
    if (!connected_.empty() && in_.Below(4) != 0) {
      auto it = connected_.begin();
      std::advance(it, in_.Below(static_cast<uint32_t>(connected_.size())));
      return it->first;
    }
    return EntryAddress{in_.Below(6), static_cast<int32_t>(in_.Below(10))};
  }

  RCRegion* RequestItem() {
    if (in_.Below(16) == 0) return nullptr;
    uint8_t* at = Slot();
    RequestInfo info{PickKey(), PickRequester()};
    std::memcpy(at, &info, sizeof(info));
    return Record(at, PickSize(mgr::RequestItemSize));
  }
  RCRegion* RegistrationItem() {
    if (in_.Below(16) == 0) return nullptr;
    uint8_t* at = Slot();
    int32_t key = PickKey();
    std::memcpy(at, &key, sizeof(key));
    return Record(at, PickSize(mgr::RegisterItemMinSize + in_.Below(32)));
  }

  // The refusal lines of a bad item, as the manager writes them.
  static bool Refused(const NotifyEvent& event, int32_t i, uint32_t needed, const char* handler,
                      int32_t* key, std::vector<std::string>* lines) {
    RCRegion* item = event.data[i];
    uint32_t size = item != nullptr ? item->GetSize() : 0;
    std::string where = std::string(" in SharedMemMgr::") + handler + ".";
    std::ostringstream sender;
    sender << "sender was " << reinterpret_cast<void*>(static_cast<uintptr_t>(event.sender.oid))
           << " (bad)";
    if (item == nullptr || size < needed) {
      lines->push_back("item " + std::to_string(i) + ": size " + std::to_string(size) + " < " +
                       std::to_string(needed) + where);
      lines->push_back(sender.str());
      return true;
    }
    std::memcpy(key, item->GetBase(), sizeof(*key));
    if (*key < 0) {
      lines->push_back("region_id: " + std::to_string(*key) + " < 0" + where);
      lines->push_back(sender.str());
      return true;
    }
    if (*key >= mgr::MaxRegions) {
      lines->push_back("region_id: " + std::to_string(*key) +
                       " >= MaxRegions: " + std::to_string(mgr::MaxRegions) + where);
      return true;
    }
    return false;
  }

  void Answer(const EntryAddress& requester, const Identity& region) {
    if (connected_.count(requester) == 0) return;
    expected_[requester].push_back(region);
    answered_.push_back(requester);
  }

  void ModelRequests(const NotifyEvent& event, std::vector<std::string>* lines) {
    for (int32_t i = 0; i < event.dataCount; ++i) {
      int32_t key = 0;
      if (Refused(event, i, mgr::RequestItemSize, "RequestRegion", &key, lines)) break;
      RequestInfo info;
      std::memcpy(&info, event.data[i]->GetBase(), sizeof(info));
      if (registry_.count(key) != 0) {
        Answer(info.requester, registry_[key]);
      } else {
        held_[key].push_back(info.requester);
      }
    }
  }

  void ModelRegistrations(const NotifyEvent& event, std::vector<std::string>* lines,
                          std::vector<bool>* accepted) {
    for (int32_t i = 0; i < event.dataCount; ++i) {
      int32_t key = 0;
      if (Refused(event, i, mgr::RegisterItemMinSize, "RegisterRegion", &key, lines)) break;
      RCRegion* record = event.data[i];
      (*accepted)[static_cast<size_t>(i)] = true;
      registry_[key] = Identity{record->GetMemoryID(), record->GetOffset(), record->GetSize()};
      for (const EntryAddress& requester : held_[key]) Answer(requester, registry_[key]);
      held_[key].clear();
    }
  }

  fuzz::Input& in_;
  Scratch& scratch_;
  fuzz::StdoutCapture cout_;
  uint32_t slot_ = 0;
  EntryAddress ready_{0, -1};
  ByEntry<EntryAddress> connected_;  // notify entry -> connect entry
  std::map<int32_t, Identity> registry_;
  std::map<int32_t, std::deque<EntryAddress>> held_;
  ByEntry<std::vector<Identity>> expected_;
  ByEntry<std::vector<Identity>> received_;
  std::vector<EntryAddress> answered_;  // by the running handler, in order
  std::vector<RCRegion*> registered_;
};

}  // namespace

SharedMemMgr& TheSharedMemMgr() { return *current; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InstallSink();
  TheScratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  Run run(&in);
  for (int step = 0; step < 32 && !run.Done(); ++step) run.Step();
  return 0;
}
