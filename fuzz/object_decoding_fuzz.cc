// An object's decoding of what reaches its entries, without a system: a
// subject (control and ready entries) and an observer (connect and notify
// entries) of one object get fuzzed messages, and the messages they send
// to their own object are delivered back, in order, as the system would
// (sender stamped). So a run can connect the two, notify real regions and
// hand them back, between the fuzzed messages.
//
// Regions attach only within the process here, so a few real ones are
// made first; the fuzzer picks their ids, offsets and sizes, or any others.
//
// Properties: every message either end sends is one that the system would
// pass (CheckObjectMessage, CheckClaimedEntries for this object); every item
// of a notification that the observer accepted lies within its region, and
// is read; when both ends are gone every region's count is back to the one
// reference its creator holds (and no record leaks).
#include <deque>
#include <memory>

#include "fuzz/fuzz_support.h"
#include "fuzz/sent_messages.h"
#include "platform/os/memory_map_agent.h"
#include "platform/os/os.h"
#include "platform/runtime/entries.h"
#include "platform/runtime/events.h"
#include "platform/runtime/messaging.h"
#include "platform/runtime/object.h"
#include "platform/runtime/observer.h"
#include "platform/runtime/subject.h"
#include "platform/transport/wire.h"
#include "region/rc_region.h"

namespace {

using fuzz::CheckSent;
using fuzz::Sent;
using fuzz::Words;

constexpr int32_t SubjectControlSel = 4;
constexpr int32_t SubjectReadySel = 5;
constexpr int32_t ObserverConnectSel = 6;
constexpr int32_t ObserverNotifySel = 8;

OSubject* currentSubject = nullptr;
OSubject* CurrentSubject() { return currentSubject; }

// The object's entry table: the observer's direct call reaches the
// subject's control entry through it.
const EntryTableRow EntryTable[] = {
    {SubjectControlSel, &ControlEntry<&CurrentSubject>},
    {-1, &StartupEntry},
};

struct Known {
  MemoryRegionID id;
  uint32_t size;
};

// Real regions of this process, made once: unit allocator chunks and a
// region of its own.
struct Regions {
  std::vector<RCRegion*> records;
  std::vector<Known> known;

  Regions() {
    for (uint32_t n : {0u, 12u, 100u, 1000u, 3000u, 6000u}) records.push_back(new RCRegion(n));
    MemoryRegionID id = 0;
    void* base = nullptr;
    if (NewSharedMemoryRegion(64, 2, &id, &base) == sSUCCESS) {
      AllowToAttachMemoryRegion(id, 1, 0, 0);
      records.push_back(new RCRegion(id, 0, static_cast<uint8_t*>(base), 64));
    }
    for (RCRegion* record : records) {
      uint32_t size = 0;
      if (GetMemoryRegionSize(record->GetMemoryID(), &size) == sSUCCESS) {
        known.push_back(Known{record->GetMemoryID(), size});
      }
    }
  }
};

Regions& TheRegions() {
  static Regions* regions = new Regions;
  return *regions;
}

class Run {
 public:
  explicit Run(fuzz::Input* in) : in_(*in), regions_(TheRegions()) {
    subject_ = std::make_unique<OSubject>();
    observer_ = std::make_unique<OObserver>();
    currentSubject = subject_.get();
    observer_->skipCount = in_.Below(3);
    observer_->minQueue = in_.Below(4);
    observer_->maxQueue = in_.Below(20);
    if (!in_.Bit()) subject_->SetReadyEntry(Self(SubjectReadySel));
    if (!in_.Bit()) observer_->SetNotify(Self(ObserverNotifySel));
  }

  ~Run() {
    for (RCRegion* held : held_) held->DecRef();
    observer_.reset();
    subject_.reset();
    currentSubject = nullptr;
    // Both ends gave back every reference they took.
    for (RCRegion* record : regions_.records) FUZZ_CHECK(record->GetRefCount() == 1);
  }

  void Step() {
    switch (in_.Below(11)) {
      case 0:
        return Control(Fuzzed(wire::KindControl, ControlPayload()));
      case 1:
        return Ready(Fuzzed(wire::KindReady, ReadyPayload()));
      case 2:
        return Connect(Fuzzed(wire::KindConnect, ConnectPayload(), true));
      case 3:
        return Connect(Fuzzed(wire::KindControlAck, AckPayload()));
      case 4:
        return Notify(Fuzzed(wire::KindNotify, NotifyPayload()));
      case 5:
        return Disconnect();
      case 6: {
        RCRegion* region = PickRecord();
        subject_->SetData(PickObserver(), region);
        return Collect();
      }
      case 7:
        in_.Bit() ? subject_->Notify(PickObserver()) : subject_->NotifyObservers();
        return Collect();
      case 8:
        in_.Bit() ? observer_->AssertReady() : observer_->WithdrawReady();
        return Collect();
      case 9:
        return Raw();
      default:
        return DeliverNext();
    }
  }

  bool Done() const { return in_.Empty(); }

 private:
  static EntryAddress Self(int32_t selector) { return EntryAddress{SelfOID(), selector}; }

  uint32_t PickOid() {
    const uint32_t oids[] = {0, 1, 2, 3};
    return in_.Bit() ? in_.OneOf(oids) : in_.Word();
  }
  int32_t PickSelector() {
    const int32_t selectors[] = {
        SubjectControlSel, SubjectReadySel, ObserverConnectSel, ObserverNotifySel, 0, -1};
    return in_.Bit() ? in_.OneOf(selectors) : static_cast<int32_t>(in_.Word());
  }
  EntryAddress PickEntry() { return EntryAddress{PickOid(), PickSelector()}; }
  // The system stamps every routed message with its sender's id, never 0,
  // and names only objects' entries in what it sends itself.
  uint32_t PickObjectOid() {
    uint32_t oid = PickOid();
    return oid == 0 ? 1 : oid;
  }
  EntryAddress PickObserver() {
    return in_.Bit() ? EntryAddress{in_.Below(4), ObserverNotifySel} : PickEntry();
  }
  RCRegion* PickRecord() {
    if (in_.Below(8) == 0) return nullptr;
    return regions_.records[in_.Below(static_cast<uint32_t>(regions_.records.size()))];
  }

  // A memory id, offset and size: a real region's, near its bounds, or any.
  wire::NotifyItem PickItem() {
    if (regions_.known.empty() || in_.Below(6) == 0) {
      return wire::NotifyItem{in_.Word(), in_.Word(), in_.Word()};
    }
    const Known& known = regions_.known[in_.Below(static_cast<uint32_t>(regions_.known.size()))];
    const uint32_t deltas[] = {0, 1, 16, UINT32_MAX};
    uint32_t offset = in_.Bit() ? in_.Below(static_cast<uint32_t>(known.size) + 2)
                                : known.size + in_.OneOf(deltas);
    uint32_t size = in_.Bit() ? known.size - offset + in_.OneOf(deltas) : in_.Below(64);
    return wire::NotifyItem{known.id, offset, size};
  }
  uint32_t PickCount() { return in_.Below(8) == 0 ? in_.Word() : in_.Below(wire::MaxItems + 2); }

  std::vector<uint8_t> ControlPayload() {
    wire::ControlPayload control{PickEntry(), PickEntry(), in_.Below(3), in_.Below(4),
                                 in_.Below(20)};
    if (in_.Bit()) {
      control.observerConnect = Self(ObserverConnectSel);
      control.observerNotify = Self(ObserverNotifySel);
    }
    return Bytes(control);
  }
  std::vector<uint8_t> ReadyPayload() {
    wire::ReadyPayload ready{};
    ready.observerNotify = in_.Bit() ? Self(ObserverNotifySel) : PickEntry();
    const int32_t commands[] = {wire::ReadyAssert, wire::ReadyWithdraw, 0, 5};
    ready.command = in_.OneOf(commands);
    ready.count = PickCount();
    for (uint32_t i = 0; i < wire::MaxItems && i < ready.count; ++i) {
      wire::NotifyItem item = PickItem();
      ready.regions[i] = wire::ReturnedRegion{item.memoryID, item.offset};
    }
    return Counted(ready, wire::ReadyLayout, ready.count);
  }
  std::vector<uint8_t> ConnectPayload() {
    wire::ConnectPayload connect{in_.Bit() ? Self(SubjectControlSel)
                                           : EntryAddress{PickObjectOid(), PickSelector()}};
    return Bytes(connect);
  }
  std::vector<uint8_t> AckPayload() {
    wire::ControlAckPayload ack{PickEntry(), PickEntry(), static_cast<int32_t>(in_.Below(8))};
    if (in_.Bit()) {
      ack.subjectControl = Self(SubjectControlSel);
      ack.subjectReady = Self(SubjectReadySel);
    }
    return Bytes(ack);
  }
  std::vector<uint8_t> NotifyPayload() {
    wire::NotifyPayload notify{};
    notify.subject = in_.Bit() ? Self(SubjectControlSel) : PickEntry();
    notify.count = PickCount();
    for (uint32_t i = 0; i < wire::MaxItems && i < notify.count; ++i) {
      notify.items[i] = PickItem();
      // Now and then exactly a region that the subject could have sent.
      if (in_.Below(3) == 0) {
        RCRegion* record = PickRecord();
        if (record != nullptr) {
          notify.items[i] = {record->GetMemoryID(), record->GetOffset(), record->GetSize()};
        }
      }
    }
    return Counted(notify, wire::NotifyLayout, notify.count);
  }

  template <typename Payload>
  static std::vector<uint8_t> Bytes(const Payload& payload) {
    const auto* p = reinterpret_cast<const uint8_t*>(&payload);
    return std::vector<uint8_t>(p, p + sizeof(payload));
  }
  // A counted payload sent with the length its count gives, or one item
  // more or less.
  template <typename Payload>
  std::vector<uint8_t> Counted(const Payload& payload, const wire::CountedLayout& layout,
                               uint32_t count) {
    uint32_t items = count > wire::MaxItems ? wire::MaxItems : count;
    uint32_t bytes = layout.Bytes(items);
    uint8_t shift = in_.Below(8);
    if (shift == 0 && items > 0) bytes -= layout.itemBytes;
    if (shift == 1 && items < wire::MaxItems) bytes += layout.itemBytes;
    if (shift == 2) bytes -= 4;
    std::vector<uint8_t> all = Bytes(payload);
    all.resize(bytes);
    return all;
  }

  // A message as the system delivers it, whole words: the system's own
  // kinds from the system (or, wrongly, from an object), the objects' kinds
  // from an object (mostly the one that the payload names).
  Words Fuzzed(uint32_t kind, std::vector<uint8_t> payload, bool fromSystem = false) {
    uint32_t sender = fromSystem ? (in_.Below(4) == 0 ? PickObjectOid() : 0)
                                 : (in_.Below(4) == 0 ? PickObjectOid() : SelfOID());
    if (!fromSystem && payload.size() >= 4 && in_.Bit()) {
      std::memcpy(&sender, payload.data(), sizeof(sender));
      if (sender == 0) sender = SelfOID();
    }
    return wire::Frame(kind, sender, PickSelector(), payload.data(),
                       static_cast<uint32_t>(payload.size()))
        .ToVector();
  }

  void Control(Words msg) {
    subject_->ControlHandler(msg.data(), oSUCCESS);
    Collect();
  }
  void Ready(Words msg) {
    ReadyEvent event(msg.data(), 0);
    FUZZ_CHECK(event.command == 0 || event.IsAssert() || event.IsWithdraw());
    subject_->ReadyHandler(msg.data());
    Collect();
  }
  void Connect(Words msg) {
    observer_->ConnectHandler(msg.data(), oSUCCESS);
    Collect();
  }
  void Notify(Words msg) {
    NotifyEvent event(0);
    observer_->NotifyHandler(msg.data(), &event);
    CheckEvent(event);
    Collect();
  }
  void Disconnect() {
    wire::DisconnectPayload gone{PickEntry()};
    if (in_.Bit()) gone.peer = in_.Bit() ? Self(ObserverConnectSel) : Self(SubjectControlSel);
    Words msg = wire::Frame(wire::KindDisconnect, in_.Below(4) == 0 ? PickObjectOid() : 0,
                            PickSelector(), &gone, sizeof(gone))
                    .ToVector();
    if (in_.Bit()) {
      subject_->ControlHandler(msg.data(), oSUCCESS);
    } else {
      observer_->ConnectHandler(msg.data(), oSUCCESS);
    }
    Collect();
  }
  // Words straight from the fuzzer to one of the four entries: word 0 their
  // size (what the entry loop guarantees) and word 2 an object's id, as
  // the system stamps it.
  void Raw() {
    uint8_t entry = in_.Below(4);
    size_t words = 4 + in_.Below(60);
    std::vector<uint8_t> bytes = in_.Bytes(words * 4);
    Words msg(words, 0);
    if (!bytes.empty()) std::memcpy(msg.data(), bytes.data(), bytes.size());
    msg[0] = static_cast<uint32_t>(words * 4);
    if (msg[2] == 0) msg[2] = SelfOID();
    Deliver(entry, msg);
  }
  void Deliver(uint8_t entry, Words& msg) {
    switch (entry) {
      case 0:
        return Control(msg);
      case 1:
        return Ready(msg);
      case 2:
        return Connect(msg);
      default:
        return Notify(msg);
    }
  }

  // The next message this object sent to itself, as the system hands it to
  // the entry of its selector (its sender is this object).
  void DeliverNext() {
    if (toSelf_.empty()) return;
    Words msg = toSelf_.front();
    toSelf_.pop_front();
    msg[2] = SelfOID();
    switch (static_cast<int32_t>(msg[3])) {
      case SubjectControlSel:
        return Control(msg);
      case SubjectReadySel:
        return Ready(msg);
      case ObserverConnectSel:
        return Connect(msg);
      case ObserverNotifySel:
        return Notify(msg);
    }
  }

  // Every item the observer accepted lies in its region and can be read;
  // the program keeps some of them for the rest of the run.
  void CheckEvent(const NotifyEvent& event) {
    FUZZ_CHECK(event.dataCount >= 0 && event.dataCount <= static_cast<int32_t>(wire::MaxItems));
    if (event.dataCount == 0) return;
    FUZZ_CHECK(event.kind == static_cast<int32_t>(wire::KindNotify));
    FUZZ_CHECK(event.unitCount >= 1 && event.unitCount <= event.dataCount);
    MemoryMapAgent map;
    for (int32_t i = 0; i < event.dataCount; ++i) {
      RCRegion* record = event.RegionAt(i);
      FUZZ_CHECK(record != nullptr);
      FUZZ_CHECK(record->GetKind() == KindMapped);
      auto* base = static_cast<uint8_t*>(map.Lookup(record->GetMemoryID()));
      uint32_t size = 0;
      FUZZ_CHECK(base != nullptr);
      FUZZ_CHECK(GetMemoryRegionSize(record->GetMemoryID(), &size) == sSUCCESS);
      FUZZ_CHECK(record->GetBase() == base + record->GetOffset());
      FUZZ_CHECK(record->GetOffset() <= size && record->GetSize() <= size - record->GetOffset());
      if (record->GetSize() > 0) {
        volatile uint8_t first = record->GetBase()[0];
        volatile uint8_t last = record->GetBase()[record->GetSize() - 1];
        (void)first;
        (void)last;
      }
      if (in_.Below(4) == 0) {
        record->IncRef();
        held_.push_back(record);
      }
    }
  }

  // Checks what was sent and keeps what went to this object.
  void Collect() {
    for (Words& words : Sent()) {
      CheckSent(words);
      if (words[2] == SelfOID() && toSelf_.size() < 64) toSelf_.push_back(words);
    }
    Sent().clear();
  }

  fuzz::Input& in_;
  Regions& regions_;
  std::unique_ptr<OSubject> subject_;
  std::unique_ptr<OObserver> observer_;
  std::deque<Words> toSelf_;
  std::vector<RCRegion*> held_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::InstallSink();
  // No system: the start-up entry records the table and returns.
  StartupEntry(const_cast<EntryTableRow*>(EntryTable));
  TheRegions();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::StdoutCapture silence;
  fuzz::Input in(data, size);
  Run run(&in);
  for (int step = 0; step < 256 && !run.Done(); ++step) run.Step();
  return 0;
}
