#include "platform/runtime/subject.h"

#include <algorithm>
#include <deque>
#include <string>
#include <unordered_map>

#include "platform/os/os.h"
#include "platform/runtime/messaging.h"
#include "platform/runtime/object.h"
#include "platform/transport/counter_page.h"

namespace {

using Regions = std::vector<RCRegion*>;

// Drops the subject's reference on each region of `regions` and forgets them.
void Release(Regions* regions) {
  for (RCRegion* region : *regions) region->DecRef();
  regions->clear();
}

void Report(const char* where, const char* detail) { messaging::ReportError(where, detail); }

// Names one region across objects: its memory id and offset.
uint64_t RegionKey(MemoryRegionID memoryID, uint32_t offset) {
  return (static_cast<uint64_t>(memoryID) << 32) | offset;
}

}  // namespace

// One connected observer: its entries, its flow control and the references
// the subject holds for it.
struct OSubject::Connection {
  enum class State {
    Waiting,    // connected or sent to: nothing more until it asserts readiness
    Ready,      // asserted readiness: the next notification goes at once
    Withdrawn,  // withdrew readiness: nothing is queued for it
  };

  // A distinct region sent and not handed back: the subject's one
  // reference on it, and how many of its sends are still out.
  struct Sent {
    RCRegion* record;
    uint64_t sends;
  };

  EntryAddress subjectControl;   // names this subject in every notification
  EntryAddress observerConnect;  // the observer's registered entry
  EntryAddress observerNotify;   // where notifications go
  uint32_t skipCount;
  uint32_t minQueue;
  uint32_t maxQueue;
  State state = State::Waiting;
  uint32_t toSkip = 0;  // notifications still to skip before the next one kept
  Regions open;         // items of the notification not yet closed
  // Closed notifications, oldest first: their items one after another,
  // each holding one reference, and the item count of each. Two flat
  // queues rather than one of vectors, so that a notification of one
  // region, the manager's answer, costs 9 bytes and no allocation.
  std::deque<RCRegion*> queuedItems;
  std::deque<uint8_t> queuedCounts;
  std::unordered_map<uint64_t, Sent> sent;  // by RegionKey
  bool atOutstandingBound = false;          // said so; cleared once regions come back
  DropReport unsent;                        // notifications that could not be sent
  uint32_t sentCount = 0;                   // notifications, for CountsOf
  uint32_t skippedCount = 0;
  uint32_t droppedCount = 0;
  counters::ConnectionCounts* slot = nullptr;  // in the object's page; null: not counted there

  uint32_t Queued() const { return static_cast<uint32_t>(queuedCounts.size()); }

  // Closes `open` into the queue, taking over its references.
  void Close() {
    queuedItems.insert(queuedItems.end(), open.begin(), open.end());
    queuedCounts.push_back(static_cast<uint8_t>(open.size()));
    open.clear();
  }

  // Forgets the oldest closed notification; its references go when
  // `release`, else they are now the caller's (as many as it had items).
  void PopOldest(bool release) {
    for (uint8_t i = queuedCounts.front(); i > 0; --i) {
      if (release) queuedItems.front()->DecRef();
      queuedItems.pop_front();
    }
    queuedCounts.pop_front();
  }

  void ReleaseQueued() {
    while (!queuedCounts.empty()) PopOldest(true);
  }

  // The queue's reference on `region`, now that it went to the observer:
  // the first send of a region keeps it; a repeat is only counted.
  void Record(RCRegion* region) {
    auto inserted =
        sent.emplace(RegionKey(region->GetMemoryID(), region->GetOffset()), Sent{region, 0});
    ++inserted.first->second.sends;
    if (!inserted.second) region->DecRef();
  }

  // One send of the region the observer handed back; false when no send of
  // it is out (the observer named a region it was never sent). A lookup:
  // a flood of bogus hand-backs costs no scan.
  bool HandBack(const wire::ReturnedRegion& back) {
    auto it = sent.find(RegionKey(back.memoryID, back.offset));
    if (it == sent.end()) return false;
    if (--it->second.sends == 0) {
      it->second.record->DecRef();
      sent.erase(it);
    }
    return true;
  }

  OSubject::Counts Counts() const {
    return OSubject::Counts{state == State::Ready, Queued(), sentCount, skippedCount, droppedCount};
  }

  // Mirrors the counts into the page, where objrun reads them: a few plain
  // stores, made whenever one of them may have changed.
  void MirrorCounts() const {
    if (slot == nullptr) return;
    const OSubject::Counts now = Counts();
    slot->ready = now.ready ? 1 : 0;
    slot->queued = now.queued;
    slot->sent = now.sent;
    slot->skipped = now.skipped;
    slot->dropped = now.dropped;
    slot->used = 1;
  }

  ~Connection() {
    Release(&open);
    ReleaseQueued();
    for (auto& each : sent) each.second.record->DecRef();
  }
};

OSubject::OSubject() : ready_{0, -1}, readySet_(false) {}

OSubject::~OSubject() {
  for (Connection* connection : connections_) delete connection;
}

OStatus OSubject::SetReadyEntry(const EntryAddress& entry) {
  if (!connections_.empty()) return oALREADY_CONNECTED;
  ready_ = entry;
  readySet_ = true;
  return oSUCCESS;
}

void OSubject::ControlHandler(const void* msg, OStatus status) {
  wire::MessageView view(msg);
  if (view.Is(wire::KindDisconnect, sizeof(wire::DisconnectPayload)) && view.Sender() == 0) {
    wire::DisconnectPayload gone;
    view.Read(&gone, sizeof(gone));
    return Disconnect(gone.peer);
  }
  if (view.Is(wire::KindAccept, sizeof(wire::AcceptPayload)) && view.Sender() == 0) {
    toldOfAny_ = true;
    // A connection told of twice still takes one control.
    auto accept = view.As<wire::AcceptPayload>();
    accepted_.emplace(EntryKey(accept.observer), Accepted{false, accept.slot});
    return;
  }
  if (!view.Is(wire::KindControl, sizeof(wire::ControlPayload))) {
    return Report("OSubject::ControlHandler", "not a control message");
  }
  Connect(msg, status);
}

void OSubject::Connect(const void* msg, OStatus status) {
  wire::MessageView view(msg);
  wire::ControlPayload control;
  view.Read(&control, sizeof(control));
  // The observer speaks only for its own entries: the answer goes to the
  // connect entry, so it must be the sender's.
  if (control.observerConnect.oid != view.Sender() || control.observerNotify.oid != view.Sender()) {
    return Report("OSubject::ControlHandler", "observer entries are not the sender's");
  }
  EntryAddress self{SelfOID(), view.Selector()};
  OStatus allowed = TakeConnection(control.observerConnect);
  if (status == oSUCCESS) status = allowed;
  if (status == oSUCCESS && Find(control.observerNotify) != nullptr) status = oALREADY_CONNECTED;
  if (status == oSUCCESS && !readySet_) status = oNOT_FOUND;
  if (status == oSUCCESS) {
    auto* connection = new Connection;
    connection->subjectControl = self;
    connection->observerConnect = control.observerConnect;
    connection->observerNotify = control.observerNotify;
    connection->skipCount = control.skipCount;
    // At least one notification must be queued before one is sent, and the
    // queue must be able to hold as many as the observer waits for.
    connection->minQueue = std::max<uint32_t>(control.minQueue, 1);
    connection->maxQueue = std::max(control.maxQueue, connection->minQueue);
    if (connection->maxQueue > MaxQueue) {
      messaging::ReportLimit("the observer " + wire::EntryText(control.observerNotify) +
                             " asked to queue " + std::to_string(connection->maxQueue) +
                             " notifications; cut to " + std::to_string(MaxQueue));
      connection->maxQueue = MaxQueue;
      connection->minQueue = std::min(connection->minQueue, MaxQueue);
    }
    connection->slot = SlotOf(control.observerConnect);
    connection->MirrorCounts();
    connections_.push_back(connection);
    byNotify_[EntryKey(connection->observerNotify)] = connection;
  }
  // A subject without a ready entry still answers from an entry of its own
  // (its control entry), or the system would drop the refusal on its way.
  wire::ControlAckPayload ack{self, readySet_ ? ready_ : self, status};
  messaging::SendToEntry(wire::KindControlAck, control.observerConnect, &ack, sizeof(ack));
}

OStatus OSubject::TakeConnection(const EntryAddress& observerConnect) {
  if (!toldOfAny_ && !messaging::HasSystem()) return oSUCCESS;
  auto it = accepted_.find(EntryKey(observerConnect));
  if (it == accepted_.end()) return oNOT_FOUND;
  if (it->second.controlled) return oALREADY_CONNECTED;
  it->second.controlled = true;
  return oSUCCESS;
}

counters::ConnectionCounts* OSubject::SlotOf(const EntryAddress& observerConnect) const {
  auto it = accepted_.find(EntryKey(observerConnect));
  return it == accepted_.end() ? nullptr : counters::Slot(it->second.slot);
}

void OSubject::Disconnect(const EntryAddress& observerConnect) {
  accepted_.erase(EntryKey(observerConnect));
  auto kept = std::stable_partition(connections_.begin(), connections_.end(), [&](Connection* c) {
    return c->observerConnect != observerConnect;
  });
  for (auto it = kept; it != connections_.end(); ++it) {
    byNotify_.erase(EntryKey((*it)->observerNotify));
    if ((*it)->slot != nullptr) (*it)->slot->used = 0;
    delete *it;
  }
  connections_.erase(kept, connections_.end());
}

void OSubject::ReadyHandler(const void* msg) {
  wire::ReadyPayload ready;
  if (!messaging::ParseReady(wire::MessageView(msg), &ready)) {
    return Report("OSubject::ReadyHandler", "malformed ready message");
  }
  Connection* connection = Find(ready.observerNotify);
  if (connection == nullptr) {
    return Report("OSubject::ReadyHandler", "the observer is not connected");
  }
  for (uint32_t i = 0; i < ready.count; ++i) {
    // A region that was not sent to this observer is not the subject's to drop.
    connection->HandBack(ready.regions[i]);
  }
  if (connection->sent.size() < MaxOutstanding) connection->atOutstandingBound = false;
  if (ready.command == wire::ReadyAssert) {
    connection->state = Connection::State::Ready;
    Send(connection);
    connection->MirrorCounts();
    return;
  }
  connection->state = Connection::State::Withdrawn;
  Release(&connection->open);
  connection->ReleaseQueued();
  connection->MirrorCounts();
}

OStatus OSubject::SetData(const EntryAddress& observer, RCRegion* region) {
  Connection* connection = Find(observer);
  if (connection == nullptr) {
    // Nothing is queued and nothing will be: the caller may not look at
    // the status (the manager does not, by design), so the object's page
    // counts it where objrun's live view shows it.
    counters::CountLost(observer.oid, observer.selector);
    return oNOT_CONNECTED;
  }
  if (region == nullptr || region->GetBase() == nullptr) return oINVALID_ARG;
  if (connection->state == Connection::State::Withdrawn) return oSUCCESS;
  if (connection->open.size() >= wire::MaxItems) return oNO_MEMORY;
  region->IncRef();
  connection->open.push_back(region);
  return oSUCCESS;
}

OStatus OSubject::Notify(const EntryAddress& observer) {
  Connection* connection = Find(observer);
  if (connection == nullptr) return oNOT_CONNECTED;
  if (!connection->open.empty()) {
    if (connection->toSkip > 0) {
      --connection->toSkip;
      ++connection->skippedCount;
      Release(&connection->open);
    } else {
      connection->toSkip = connection->skipCount;
      connection->Close();
      while (connection->Queued() > connection->maxQueue) {
        connection->PopOldest(true);
        ++connection->droppedCount;
      }
    }
  }
  Send(connection);
  connection->MirrorCounts();
  return oSUCCESS;
}

void OSubject::Send(Connection* connection) {
  if (connection->state != Connection::State::Ready) return;
  if (connection->Queued() < connection->minQueue) return;
  if (connection->sent.size() >= MaxOutstanding) return AtOutstandingBound(connection);
  // Whole notifications, oldest first, as many as one message holds.
  wire::NotifyPayload notify{};
  notify.subject = connection->subjectControl;
  size_t taken = 0;
  auto item = connection->queuedItems.begin();
  for (uint8_t count : connection->queuedCounts) {
    if (notify.count + count > wire::MaxItems) break;
    for (uint8_t i = 0; i < count; ++i, ++item) {
      RCRegion* region = *item;
      notify.items[notify.count++] =
          wire::NotifyItem{region->GetMemoryID(), region->GetOffset(), region->GetSize()};
    }
    ++taken;
  }
  uint32_t bytes = wire::NotifyLayout.Bytes(notify.count);
  bool delivered =
      messaging::SendToEntry(wire::KindNotify, connection->observerNotify, &notify, bytes);
  if (delivered) {
    // The queue's references now keep the sent regions alive.
    for (uint32_t i = 0; i < notify.count; ++i) connection->Record(connection->queuedItems[i]);
  }
  for (size_t i = 0; i < taken; ++i) connection->PopOldest(!delivered);
  if (!delivered) return NotSent(connection, taken);
  connection->sentCount += static_cast<uint32_t>(taken);
  connection->state = Connection::State::Waiting;
}

void OSubject::AtOutstandingBound(Connection* connection) {
  // Not ready until regions come back: the queue drops its oldest.
  if (connection->atOutstandingBound) return;
  connection->atOutstandingBound = true;
  messaging::ReportLimit("the observer " + wire::EntryText(connection->observerNotify) + " holds " +
                         std::to_string(MaxOutstanding) +
                         " regions sent and not handed back; nothing more goes until some "
                         "come back");
}

void OSubject::NotSent(Connection* connection, size_t taken) {
  // A notification that was not sent is as if it had never been: no region
  // of it comes back, and no ready follows it, so the connection stays ready.
  connection->droppedCount += static_cast<uint32_t>(taken);
  uint32_t count = 0;
  if (!connection->unsent.Due(&count)) return;
  messaging::ReportLimit(
      "cannot send " +
      (count == 1 ? std::string("a notification") : std::to_string(count) + " notifications") +
      " to the observer " + wire::EntryText(connection->observerNotify) + "; dropped");
}

OStatus OSubject::SetData(RCRegion* region) {
  if (connections_.empty()) return oNOT_CONNECTED;
  OStatus result = oSUCCESS;
  for (Connection* connection : connections_) {
    OStatus status = SetData(connection->observerNotify, region);
    if (status != oSUCCESS) result = status;
  }
  return result;
}

OStatus OSubject::NotifyObservers() {
  if (connections_.empty()) return oNOT_CONNECTED;
  for (Connection* connection : connections_) Notify(connection->observerNotify);
  return oSUCCESS;
}

EntryAddress OSubject::ObserverAt(int index) const {
  if (index < 0 || index >= NumberOfObservers()) return EntryAddress{0, -1};
  return connections_[static_cast<size_t>(index)]->observerNotify;
}

void RunControlEntry(OSubject* subject, void* msg) {
  subject->ControlHandler(msg, oSUCCESS);
  if (wire::MessageView(msg).Sender() != subject->GetOID()) ReturnFromEntry();
}

OID OSubject::GetOID() const { return SelfOID(); }

bool OSubject::CountsOf(const EntryAddress& observer, Counts* counts) const {
  const Connection* connection = Find(observer);
  if (connection == nullptr) return false;
  *counts = connection->Counts();
  return true;
}

int OSubject::NumberOfObservers() const { return static_cast<int>(connections_.size()); }

bool OSubject::IsConnected(const EntryAddress& observer) const { return Find(observer) != nullptr; }

OSubject::Connection* OSubject::Find(const EntryAddress& observer) const {
  auto found = byNotify_.find(EntryKey(observer));
  return found == byNotify_.end() ? nullptr : found->second;
}
