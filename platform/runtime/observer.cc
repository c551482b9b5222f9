#include "platform/runtime/observer.h"

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "platform/os/memory_map_agent.h"
#include "platform/os/os.h"
#include "platform/runtime/messaging.h"
#include "platform/runtime/object.h"

namespace {

void Report(const std::string& detail) {
  messaging::ReportError("OObserver::NotifyHandler", detail);
}

void ReportConnect(const char* detail) {
  messaging::ReportError("OObserver::ConnectHandler", detail);
}

// Drops the observer's own reference on a received region (none for an
// item that could not be used).
void Drop(RCRegion* record) {
  if (record != nullptr) record->DecRef();
}

// Regions kept from one subject and held by the program at their last look
// that one AssertReady looks at again.
constexpr size_t HeldLookedAtOnce = 64;

// Tells the system how a handshake that it started has ended.
void SendConnected(const EntryAddress& subject, const EntryAddress& observer, OStatus status) {
  wire::ConnectedPayload connected{subject, observer, status};
  messaging::SendToSystem(wire::KindConnected, &connected, sizeof(connected));
}

}  // namespace

// One subject this observer is connected to, or is connecting to.
struct OObserver::Link {
  // What the subject was last told, as far as it still holds. An assert
  // goes only to a subject that is not `Ready` or that gets regions back; a
  // withdraw only to one that is not `Withdrawn`.
  enum class Told {
    NotReady,   // new, or its notification came since it was told ready
    Ready,      // told ready, and nothing came from it since
    Withdrawn,  // told to withdraw, and not told ready since
  };

  EntryAddress subject{0, -1};  // the subject's control entry
  EntryAddress ready{0, -1};    // the subject's ready entry, once acknowledged
  bool connected = false;
  Told told = Told::NotReady;
  // messaging::SentBy of the subject's object just before the last ready
  // went: while it has not moved, the subject has sent no notification
  // since.
  uint32_t sentAtReady = 0;
  // An assert came while a notification of the subject was on its way:
  // owed once that notification has been handled (SettleOwed).
  bool owed = false;
  // The regions received from the subject and not handed back yet, by
  // memory id, offset and size. `record` is the observer's own record on
  // the region (the one every later send of it gets too), or null for an
  // item of a notification that could not be used (it goes back all the
  // same); `sends` counts the sends not handed back (64 bits: it cannot
  // wrap).
  struct KeptKey {
    MemoryRegionID memoryID;
    uint32_t offset;
    uint32_t size;
    bool operator<(const KeptKey& other) const {
      return std::tie(memoryID, offset, size) < std::tie(other.memoryID, other.offset, other.size);
    }
  };
  struct Kept {
    RCRegion* record;
    uint64_t sends;
  };
  using KeptMap = std::map<KeptKey, Kept>;
  using RecentSet = std::set<KeptKey>;
  KeptMap kept;
  // Regions received since their last look at an AssertReady: each is
  // looked at then. The others were held by the program at their last
  // look (the rows of the registry keep every region they take); a slice
  // of them, round robin from `cursor`, is looked at again each time, so
  // that one the program lets go of goes back soon after and a ready costs
  // no walk of every region kept.
  std::set<KeptKey> recent;
  KeptKey cursor{0, 0, 0};
  bool atKeptBound = false;  // said so; cleared once some go back
  // Nodes of `kept` and `recent` that went, kept for the next to come: a
  // region that goes back and forth takes and frees no memory each time.
  // At most SpareNodes of each.
  static constexpr size_t SpareNodes = 2 * wire::MaxItems;
  std::vector<KeptMap::node_type> spareKept;
  std::vector<RecentSet::node_type> spareRecent;
  // The recent keys that one ready looked at in full (HandBack), reused.
  std::vector<KeptKey> looked;

  // The entry of `key` in `kept`, made (empty) if there is none.
  Kept& KeepOf(const KeptKey& key) {
    auto at = kept.lower_bound(key);
    if (at != kept.end() && !(key < at->first)) return at->second;
    if (spareKept.empty()) return kept.emplace_hint(at, key, Kept{nullptr, 0})->second;
    KeptMap::node_type node = std::move(spareKept.back());
    spareKept.pop_back();
    node.key() = key;
    node.mapped() = Kept{nullptr, 0};
    return kept.insert(at, std::move(node))->second;
  }
  void Forget(KeptMap::iterator at) {
    if (spareKept.size() < SpareNodes) {
      spareKept.push_back(kept.extract(at));
    } else {
      kept.erase(at);
    }
  }
  void AddRecent(const KeptKey& key) {
    auto at = recent.lower_bound(key);
    if (at != recent.end() && !(key < *at)) return;
    if (spareRecent.empty()) {
      recent.emplace_hint(at, key);
      return;
    }
    RecentSet::node_type node = std::move(spareRecent.back());
    spareRecent.pop_back();
    node.value() = key;
    recent.insert(at, std::move(node));
  }
  void ForgetRecent(const KeptKey& key) {
    auto at = recent.find(key);
    if (at == recent.end()) return;
    if (spareRecent.size() < SpareNodes) {
      spareRecent.push_back(recent.extract(at));
    } else {
      recent.erase(at);
    }
  }

  static KeptKey KeyOf(const wire::NotifyItem& item) {
    return KeptKey{item.memoryID, item.offset, item.size};
  }
  // Distinct regions of `notify` that are not kept yet.
  uint32_t NewIn(const wire::NotifyPayload& notify) const {
    KeptKey fresh[wire::MaxItems];
    uint32_t count = 0;
    for (uint32_t i = 0; i < notify.count && i < wire::MaxItems; ++i) {
      KeptKey key = KeyOf(notify.items[i]);
      if (kept.count(key) != 0) continue;
      bool seen = false;
      for (uint32_t j = 0; j < count && !seen; ++j) seen = !(key < fresh[j]) && !(fresh[j] < key);
      if (!seen) fresh[count++] = key;
    }
    return count;
  }
  void DropAll() {
    for (auto& each : kept) Drop(each.second.record);
    kept.clear();
    recent.clear();
    spareKept.clear();
    spareRecent.clear();
  }
};

OObserver::OObserver()
    : skipCount(0),
      minQueue(1),
      maxQueue(1),
      notify_{0, -1},
      connect_{0, -1},
      notifySet_(false),
      asserted_(false) {}

OObserver::~OObserver() {
  for (Link& link : links_) link.DropAll();
}

OStatus OObserver::SetNotify(const EntryAddress& entry) {
  if (!links_.empty()) return oALREADY_CONNECTED;
  notify_ = entry;
  notifySet_ = true;
  return oSUCCESS;
}

void OObserver::ConnectHandler(const void* msg, OStatus status) {
  wire::MessageView view(msg);
  bool fromSystem = view.Sender() == 0;
  if (fromSystem && view.Is(wire::KindConnect, sizeof(wire::ConnectPayload))) {
    wire::ConnectPayload connect;
    view.Read(&connect, sizeof(connect));
    return Connect(connect.subject, view.Selector(), status);
  }
  if (fromSystem && view.Is(wire::KindDisconnect, sizeof(wire::DisconnectPayload))) {
    wire::DisconnectPayload gone;
    view.Read(&gone, sizeof(gone));
    return Disconnect(gone.peer);
  }
  if (view.Is(wire::KindControlAck, sizeof(wire::ControlAckPayload))) return Acknowledged(msg);
  ReportConnect("not a connection message");
}

void OObserver::Connect(const EntryAddress& subject, int32_t connectSelector, OStatus status) {
  connect_ = EntryAddress{SelfOID(), connectSelector};
  if (status == oSUCCESS && FindLink(subject) != nullptr) status = oALREADY_CONNECTED;
  if (status == oSUCCESS && !notifySet_) status = oNOT_FOUND;
  if (status != oSUCCESS) return SendConnected(subject, connect_, status);
  links_.emplace_back();
  links_.back().subject = subject;
  wire::ControlPayload control{connect_, notify_, skipCount, minQueue, maxQueue};
  bool handed = subject.oid == SelfOID()
                    ? CallControlEntry(subject, control)
                    : messaging::SendToEntry(wire::KindControl, subject, &control, sizeof(control));
  if (handed) return;
  links_.pop_back();
  SendConnected(subject, connect_, oNOT_FOUND);
}

bool OObserver::CallControlEntry(const EntryAddress& subject, const wire::ControlPayload& control) {
  void (*entry)(void*) = FindEntry(CurrentEntryTable(), subject.selector);
  if (entry == nullptr) {
    ReportConnect("no control entry for the subject in this object");
    return false;
  }
  // The message as the system would deliver it, sender stamped: the
  // control entry tells this direct call from a message by word 2.
  wire::Frame msg(wire::KindControl, SelfOID(), subject.selector, &control, sizeof(control));
  entry(msg.Words());
  return true;
}

void OObserver::Acknowledged(const void* msg) {
  wire::MessageView view(msg);
  wire::ControlAckPayload ack;
  view.Read(&ack, sizeof(ack));
  Link* link = FindLink(ack.subjectControl);
  if (link == nullptr || link->connected || ack.subjectControl.oid != view.Sender()) {
    return ReportConnect("unexpected acknowledgement");
  }
  OStatus status = ack.status;
  // Ready messages go to the subject's own entry only.
  if (status == oSUCCESS && ack.subjectReady.oid != view.Sender()) status = oINVALID_ARG;
  if (status == oSUCCESS) {
    link->connected = true;
    link->ready = ack.subjectReady;
  } else {
    links_.erase(links_.begin() + (link - links_.data()));
  }
  SendConnected(ack.subjectControl, connect_, status);
  // A subject that comes while the observer is ready need not wait for the
  // next AssertReady.
  if (status == oSUCCESS && asserted_) SendReady(*FindLink(ack.subjectControl), wire::ReadyAssert);
}

void OObserver::Disconnect(const EntryAddress& subject) {
  for (size_t i = 0; i < links_.size();) {
    if (links_[i].subject == subject) {
      // The subject's references went with it; only the observer's own go now.
      links_[i].DropAll();
      links_.erase(links_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
}

void OObserver::NotifyHandler(const void* msg, NotifyEvent* event) {
  wire::MessageView view(msg);
  wire::NotifyPayload notify;
  bool parsed = messaging::ParseNotify(view, &notify);
  Link* link = parsed ? FindLink(notify.subject) : nullptr;
  if (link != nullptr && !link->connected) link = nullptr;
  NotificationCame(link, view.Sender());
  if (event == nullptr) return;
  if (!parsed) {
    bool isNotify = view.Valid() && view.Kind() == wire::KindNotify;
    return Report(isNotify ? "malformed notification" : "not a notification");
  }
  if (link == nullptr) return Report("the sender is not a connected subject");
  if (link->kept.size() + link->NewIn(notify) > MaxKept) {
    if (!link->atKeptBound) {
      link->atKeptBound = true;
      messaging::ReportLimit("the subject " + wire::EntryText(link->subject) + " has " +
                             std::to_string(link->kept.size()) +
                             " regions here not handed back; its notifications are refused "
                             "until some go back");
    }
    return;
  }
  if (!MapItems(*link, notify, event)) KeepToHandBack(*link, notify);
}

void OObserver::NotificationCame(Link* link, OID sender) {
  // Accepted or not, what came was sent on a ready, and the subject waits
  // for the next one. When the message does not say which subject sent it,
  // every subject of the sending object is told again: one ready too many
  // is harmless, one too few would stop a subject for good.
  for (Link& each : links_) {
    bool from = link != nullptr ? &each == link : each.subject.oid == sender;
    if (from && each.told == Link::Told::Ready) each.told = Link::Told::NotReady;
  }
}

bool OObserver::MapItems(Link& link, const wire::NotifyPayload& notify, NotifyEvent* event) {
  MemoryMapAgent& map = messaging::MapAgent();
  uint8_t* addresses[wire::MaxItems];
  // The distinct memory units of the items (at most one an item).
  MemoryRegionID units[wire::MaxItems];
  uint32_t unitCount = 0;
  for (uint32_t i = 0; i < notify.count; ++i) {
    const wire::NotifyItem& item = notify.items[i];
    void* base = map.Lookup(item.memoryID);
    // A region seen before, or created here, keeps the base it has.
    if (base == nullptr) {
      if (AttachMemoryRegion(item.memoryID, &base, nullptr) != sSUCCESS) {
        Report("cannot attach region " + std::to_string(item.memoryID));
        return false;
      }
      map.Register(item.memoryID, base);
    }
    uint32_t regionSize = 0;
    if (GetMemoryRegionSize(item.memoryID, &regionSize) != sSUCCESS || item.offset > regionSize ||
        item.size > regionSize - item.offset) {
      Report("item " + std::to_string(i) + " lies outside region " + std::to_string(item.memoryID));
      return false;
    }
    addresses[i] = static_cast<uint8_t*>(base) + item.offset;
    // The subject wrote the item just before it sent it, and the entry
    // reads it first: its first line comes while the event is made.
    if (item.size > 0) __builtin_prefetch(addresses[i]);
    bool seen = false;
    for (uint32_t u = 0; u < unitCount && !seen; ++u) seen = units[u] == item.memoryID;
    if (!seen) units[unitCount++] = item.memoryID;
  }
  for (uint32_t i = 0; i < notify.count; ++i) {
    const wire::NotifyItem& item = notify.items[i];
    Link::Kept& kept = link.KeepOf(Link::KeyOf(item));
    link.AddRecent(Link::KeyOf(item));
    if (kept.record == nullptr) {
      kept.record = new RCRegion(item.memoryID, item.offset, addresses[i], item.size);
    }
    ++kept.sends;
    event->data[i] = kept.record;
  }
  event->sender = notify.subject;
  event->kind = wire::KindNotify;
  event->dataCount = static_cast<int32_t>(notify.count);
  event->unitCount = static_cast<int32_t>(unitCount);
  return true;
}

void OObserver::KeepToHandBack(Link& link, const wire::NotifyPayload& notify) {
  for (uint32_t i = 0; i < notify.count; ++i) {
    ++link.KeepOf(Link::KeyOf(notify.items[i])).sends;
    link.AddRecent(Link::KeyOf(notify.items[i]));
  }
}

OStatus OObserver::AssertReady() { return SendReadyToAll(wire::ReadyAssert); }

OStatus OObserver::WithdrawReady() { return SendReadyToAll(wire::ReadyWithdraw); }

OStatus OObserver::SendReadyToAll(int32_t command) {
  if (NumberOfSubjects() == 0) return oNOT_CONNECTED_ANY;
  asserted_ = command == wire::ReadyAssert;
  for (Link& link : links_) {
    if (link.connected) SendReady(link, command);
  }
  return oSUCCESS;
}

// One ready, what it hands back, and which of the recent regions had their
// look in full: settled once the ready went, or was left out.
struct OObserver::HandBack {
  using KeptAt = std::map<Link::KeptKey, Link::Kept>::iterator;
  wire::ReadyPayload ready{};
  KeptAt handed[wire::MaxItems];
  uint32_t handedSends[wire::MaxItems];
  uint32_t entries = 0;
  // Recent ones that had their look in full: the link's own list, emptied
  // for each ready.
  std::vector<Link::KeptKey>& looked;
  explicit HandBack(Link& link) : looked(link.looked) { looked.clear(); }
};

void OObserver::SendReady(Link& link, int32_t command) {
  bool asserting = command == wire::ReadyAssert;
  if (!asserting && link.told == Link::Told::Withdrawn) return;
  HandBack back(link);
  wire::ReadyPayload& ready = back.ready;
  ready.observerNotify = notify_;
  ready.command = command;
  if (asserting) GatherHandBacks(link, &back);
  // Told ready, nothing to give back and no notification sent by the
  // subject's object since (not even one still on its way): the message
  // would change nothing. Read before the ready goes, the count moves for
  // whatever the subject sends once it has the ready.
  uint32_t sentBefore = messaging::SentBy(link.subject.oid);
  if (asserting && link.told == Link::Told::Ready && ready.count == 0) {
    // A notification on its way, sent on the last ready: the subject waits
    // for the next, which goes once that notification has been handled,
    // with whatever the program then gives back (one ready, not two).
    if (sentBefore != link.sentAtReady) link.owed = true;
    for (const Link::KeptKey& key : back.looked) link.ForgetRecent(key);  // nothing to give
    return;
  }
  uint32_t bytes = wire::ReadyLayout.Bytes(ready.count);
  if (!messaging::SendToEntry(wire::KindReady, link.ready, &ready, bytes)) return;
  link.sentAtReady = sentBefore;
  if (asserting) link.owed = false;
  for (const Link::KeptKey& key : back.looked) link.ForgetRecent(key);
  HandedBack(link, back);
  link.told = asserting ? Link::Told::Ready : Link::Told::Withdrawn;
}

void OObserver::GatherHandBacks(Link& link, HandBack* back) {
  wire::ReadyPayload* ready = &back->ready;
  // What goes back: every send of a region the program no longer holds,
  // and every send but one of a region it still holds (that one keeps the
  // subject's reference, and so the memory, for the program). The regions
  // received since their last look first, then a slice of the others.
  // Takes what `it` has to give while the ready has room; true when all of it.
  auto take = [&](HandBack::KeptAt it) {
    const Link::Kept& kept = it->second;
    bool onlyOurs = kept.record == nullptr || kept.record->GetRefCount() == 1;
    uint64_t spare = onlyOurs ? kept.sends : kept.sends - 1;
    if (spare == 0) return true;
    uint32_t n = 0;
    for (; n < spare && ready->count < wire::MaxItems; ++n) {
      ready->regions[ready->count++] = wire::ReturnedRegion{it->first.memoryID, it->first.offset};
    }
    back->handed[back->entries] = it;
    back->handedSends[back->entries++] = n;
    return n == spare;
  };
  for (auto key = link.recent.begin(); key != link.recent.end(); ++key) {
    if (ready->count == wire::MaxItems) break;
    auto it = link.kept.find(*key);
    if (it == link.kept.end() || take(it)) back->looked.push_back(*key);
  }
  if (link.kept.empty()) return;
  auto it = link.kept.lower_bound(link.cursor);
  for (size_t n = 0; n < HeldLookedAtOnce && n < link.kept.size(); ++n, ++it) {
    if (ready->count == wire::MaxItems) break;
    if (it == link.kept.end()) it = link.kept.begin();
    if (link.recent.count(it->first) == 0) take(it);
  }
  link.cursor = it == link.kept.end() ? Link::KeptKey{0, 0, 0} : it->first;
}

void OObserver::HandedBack(Link& link, const HandBack& back) {
  for (uint32_t i = 0; i < back.entries; ++i) {
    Link::Kept& kept = back.handed[i]->second;
    kept.sends -= back.handedSends[i];
    if (kept.sends > 0) continue;
    Drop(kept.record);
    link.Forget(back.handed[i]);
  }
  if (link.kept.size() + wire::MaxItems <= MaxKept) link.atKeptBound = false;
}

void OObserver::SettleOwed() {
  for (Link& link : links_) {
    if (link.connected && link.owed && link.told != Link::Told::Ready) {
      SendReady(link, wire::ReadyAssert);
    }
  }
}

int OObserver::NumberOfSubjects() const {
  int connected = 0;
  for (const Link& link : links_) connected += link.connected ? 1 : 0;
  return connected;
}

OObserver::Link* OObserver::FindLink(const EntryAddress& subject) {
  for (Link& link : links_) {
    if (link.subject == subject) return &link;
  }
  return nullptr;
}
