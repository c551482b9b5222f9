#include "platform/runtime/subject.h"

#include <algorithm>
#include <deque>
#include <string>

#include "platform/os/os.h"
#include "platform/runtime/messaging.h"
#include "platform/runtime/object.h"

namespace {

using Regions = std::vector<RCRegion*>;

// Drops the subject's reference on each region of `regions` and forgets them.
void Release(Regions* regions) {
  for (RCRegion* region : *regions) region->DecRef();
  regions->clear();
}

void Report(const char* where, const char* detail) { messaging::ReportError(where, detail); }

}  // namespace

// One connected observer: its entries, its flow control and the references
// the subject holds for it.
struct OSubject::Connection {
  enum class State {
    Waiting,    // connected or sent to: nothing more until it asserts readiness
    Ready,      // asserted readiness: the next notification goes at once
    Withdrawn,  // withdrew readiness: nothing is queued for it
  };

  EntryAddress subjectControl;   // names this subject in every notification
  EntryAddress observerConnect;  // the observer's registered entry
  EntryAddress observerNotify;   // where notifications go
  uint32_t skipCount;
  uint32_t minQueue;
  uint32_t maxQueue;
  State state = State::Waiting;
  uint32_t toSkip = 0;         // notifications still to skip before the next one kept
  Regions open;                // items of the notification not yet closed
  std::deque<Regions> queued;  // closed notifications, oldest first
  // Sent and not yet handed back, oldest first: regions come back mostly in
  // the order they went, so a search from the front is short, and the
  // bound (MaxOutstanding) keeps the longest one short too.
  Regions sent;
  bool atOutstandingBound = false;  // said so; cleared once regions come back
  DropReport unsent;                // notifications that could not be sent
  uint32_t sentCount = 0;           // notifications, for CountsOf
  uint32_t skippedCount = 0;
  uint32_t droppedCount = 0;
  counters::ConnectionCounts* slot = nullptr;  // in the object's page; null: not counted there

  OSubject::Counts Counts() const {
    return OSubject::Counts{state == State::Ready, static_cast<uint32_t>(queued.size()), sentCount,
                            skippedCount, droppedCount};
  }

  // Mirrors the counts into the page, where objrun reads them: a few plain
  // stores, made whenever one of them may have changed.
  void Publish() const {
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
    for (Regions& notification : queued) Release(&notification);
    Release(&sent);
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
    connection->Publish();
    connections_.push_back(connection);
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
  Regions& sent = connection->sent;
  for (uint32_t i = 0; i < ready.count; ++i) {
    const wire::ReturnedRegion& back = ready.regions[i];
    auto match = std::find_if(sent.begin(), sent.end(), [&](RCRegion* region) {
      return region->GetMemoryID() == back.memoryID && region->GetOffset() == back.offset;
    });
    // A region that was not sent to this observer is not the subject's to drop.
    if (match == sent.end()) continue;
    (*match)->DecRef();
    sent.erase(match);
  }
  if (sent.size() < MaxOutstanding) connection->atOutstandingBound = false;
  if (ready.command == wire::ReadyAssert) {
    connection->state = Connection::State::Ready;
    Send(connection);
    connection->Publish();
    return;
  }
  connection->state = Connection::State::Withdrawn;
  Release(&connection->open);
  for (Regions& notification : connection->queued) Release(&notification);
  connection->queued.clear();
  connection->Publish();
}

OStatus OSubject::SetData(const EntryAddress& observer, RCRegion* region) {
  Connection* connection = Find(observer);
  if (connection == nullptr) return oNOT_CONNECTED;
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
      connection->queued.push_back(std::move(connection->open));
      connection->open.clear();
      while (connection->queued.size() > connection->maxQueue) {
        Release(&connection->queued.front());
        connection->queued.pop_front();
        ++connection->droppedCount;
      }
    }
  }
  Send(connection);
  connection->Publish();
  return oSUCCESS;
}

void OSubject::Send(Connection* connection) {
  if (connection->state != Connection::State::Ready) return;
  if (connection->queued.size() < connection->minQueue) return;
  if (connection->sent.size() >= MaxOutstanding) {
    // Not ready until regions come back: the queue drops its oldest.
    if (!connection->atOutstandingBound) {
      connection->atOutstandingBound = true;
      messaging::ReportLimit("the observer " + wire::EntryText(connection->observerNotify) +
                             " holds " + std::to_string(MaxOutstanding) +
                             " regions sent and not handed back; nothing more goes until some "
                             "come back");
    }
    return;
  }
  // Whole notifications, oldest first, as many as one message holds.
  wire::NotifyPayload notify{};
  notify.subject = connection->subjectControl;
  size_t taken = 0;
  for (const Regions& notification : connection->queued) {
    if (notify.count + notification.size() > wire::MaxItems) break;
    for (RCRegion* region : notification) {
      notify.items[notify.count++] =
          wire::NotifyItem{region->GetMemoryID(), region->GetOffset(), region->GetSize()};
    }
    ++taken;
  }
  uint32_t bytes = wire::NotifyLayout.Bytes(notify.count);
  bool delivered =
      messaging::SendToEntry(wire::KindNotify, connection->observerNotify, &notify, bytes);
  for (size_t i = 0; i < taken; ++i) {
    Regions& notification = connection->queued.front();
    if (delivered) {
      // The references of the queue now keep the sent regions alive.
      connection->sent.insert(connection->sent.end(), notification.begin(), notification.end());
    } else {
      Release(&notification);
    }
    connection->queued.pop_front();
  }
  // A notification that was not sent is as if it had never been: no region
  // of it comes back, and no ready follows it, so the connection stays ready.
  if (!delivered) {
    connection->droppedCount += static_cast<uint32_t>(taken);
    uint32_t count = 0;
    if (connection->unsent.Due(&count)) {
      messaging::ReportLimit(
          "cannot send " +
          (count == 1 ? std::string("a notification") : std::to_string(count) + " notifications") +
          " to the observer " + wire::EntryText(connection->observerNotify) + "; dropped");
    }
    return;
  }
  connection->sentCount += static_cast<uint32_t>(taken);
  connection->state = Connection::State::Waiting;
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
  for (Connection* connection : connections_) {
    if (connection->observerNotify == observer) return connection;
  }
  return nullptr;
}
