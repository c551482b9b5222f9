#include "kit/region_peer.h"

#include <cstring>

#include "platform/os/line.h"
#include "platform/os/os.h"
#include "platform/runtime/entries.h"

namespace {

enum PeerSelector : int32_t {
  SelRequestControl = 4,
  SelRequestReady = 5,
  SelRegisterControl = 6,
  SelRegisterReady = 7,
  SelReceiveConnect = 8,
  SelReceiveNotify = 9,
};

RegionPeer* thePeer = nullptr;

OObject& ThePeer() { return *thePeer; }
using Lifecycle = LifecycleEntries<&ThePeer>;

// Notifications that `subject` dropped so far, over its connections.
uint32_t DroppedBy(const OSubject& subject) {
  uint32_t dropped = 0;
  for (int i = 0; i < subject.NumberOfObservers(); ++i) {
    OSubject::Counts counts;
    if (subject.CountsOf(subject.ObserverAt(i), &counts)) dropped += counts.dropped;
  }
  return dropped;
}

}  // namespace

RegionPeer::RegionPeer(const std::string& name) : name_(name) {
  receiver_.maxQueue = DefaultMaxQueue;
  thePeer = this;
}

RegionPeer::~RegionPeer() {
  for (SentRequest& request : sent_) request.record->DecRef();
  thePeer = nullptr;
}

OStatus RegionPeer::DoInit(const SystemEvent&) {
  RegisterServiceEntry({oid, SelRequestControl}, (name_ + ".RequestRegion.RequestInfo.S").c_str());
  RegisterServiceEntry({oid, SelRegisterControl},
                       (name_ + ".RegisterRegion.SMMSharedMemRegion.S").c_str());
  RegisterServiceEntry({oid, SelReceiveConnect},
                       (name_ + ".ReceiveRegion.SMMSharedMemRegion.O").c_str());
  requests_.SetReadyEntry({oid, SelRequestReady});
  registrations_.SetReadyEntry({oid, SelRegisterReady});
  receiver_.SetNotify({oid, SelReceiveNotify});
  return oSUCCESS;
}

OStatus RegionPeer::DoStart(const SystemEvent&) {
  receiver_.AssertReady();
  OnStart();
  return oSUCCESS;
}

OStatus RegionPeer::DoStop(const SystemEvent&) {
  receiver_.WithdrawReady();
  return oSUCCESS;
}

OStatus RegionPeer::Request(int32_t region_id) {
  // The manager would refuse it with a line and never answer it.
  if (!IsKey(region_id)) return oINVALID_ARG;
  // The request travels as a small region of its own. The creator's
  // reference stays with the peer until the subject has let go of it.
  RCRegion* item = new RCRegion(mgr::RequestItemSize);
  if (item->GetBase() == nullptr) {
    item->DecRef();
    return oNO_MEMORY;
  }
  RequestInfo info{region_id, {oid, SelReceiveNotify}};
  std::memcpy(item->GetBase(), &info, sizeof(info));
  const bool wasWithin = outstanding_ <= receiver_.maxQueue;
  OStatus status = Send(requests_, item);
  if (status != oSUCCESS) {
    item->DecRef();
    return status;
  }
  sent_.push_back({item, region_id});
  ++outstandingFor_[region_id];
  ++outstanding_;
  // What the subject dropped at this Notify will never reach the manager.
  Release(LetGo::Dropped);
  if (wasWithin && outstanding_ > receiver_.maxQueue) WarnOutstanding();
  return oSUCCESS;
}

OStatus RegionPeer::Register(const SMMSharedMemRegion& region) {
  if (!region.IsValid()) return oINVALID_ARG;
  return Send(registrations_, region.GetRCRegion());
}

OStatus RegionPeer::Register(int32_t key, const void* bytes, uint32_t size) {
  if (!IsKey(key) || (bytes == nullptr && size > 0)) return oINVALID_ARG;
  SMMSharedMemRegion& own = own_[key];
  if (!own.IsValid() || own.GetDataSize() < size) {
    // Doubling bounds the regions a key ever takes: every one of them stays
    // in the manager for its whole run.
    const uint32_t old = own.GetDataSize();
    SMMSharedMemRegion fresh;
    fresh.Allocate(old > UINT32_MAX / 2 || size > 2 * old ? size : 2 * old);
    if (!fresh.IsValid()) {
      if (!own.IsValid()) own_.erase(key);
      return oNO_MEMORY;
    }
    if (own.IsValid()) replaced_.push_back(own);
    own.Release();
    own = fresh;
  }
  if (size > 0) std::memcpy(own.GetData(), bytes, size);
  std::memset(own.GetData() + size, 0, own.GetDataSize() - size);
  // Stamped every time: a holder of the memory may have written over it.
  own.SetRegionID(key);
  return Register(own);
}

void RegionPeer::OnReceive(SMMSharedMemRegion&) {}

void RegionPeer::OnHandedBack(int32_t) {}

void RegionPeer::OnRegistrationTaken() {}

OStatus RegionPeer::Send(OSubject& subject, RCRegion* region) {
  OStatus status = subject.SetData(region);
  if (status != oSUCCESS) return status;
  Watch(subject, [&subject] { subject.NotifyObservers(); });
  return oSUCCESS;
}

template <typename Step>
void RegionPeer::Watch(OSubject& subject, Step step) {
  const uint32_t before = DroppedBy(subject);
  step();
  const uint32_t after = DroppedBy(subject);
  if (after > before) WarnDropped(subject, after - before);
}

void RegionPeer::Release(LetGo why) {
  // A record that only the peer holds is one the subject let go of: handed
  // back by the manager at a ready message, or dropped by the subject
  // (past the manager's maxQueue at a Notify, or at a disconnection).
  std::vector<int32_t> handedBack;
  for (auto it = sent_.begin(); it != sent_.end();) {
    if (it->record->GetRefCount() > 1) {
      ++it;
      continue;
    }
    it->record->DecRef();
    if (why == LetGo::HandedBack) {
      handedBack.push_back(it->region_id);
    } else {
      Answered(it->region_id);  // no answer will come
    }
    it = sent_.erase(it);
  }
  // The peer may request again from its callback: sent_ is settled first.
  for (int32_t region_id : handedBack) OnHandedBack(region_id);
}

void RegionPeer::Answered(int32_t region_id) {
  auto it = outstandingFor_.find(region_id);
  if (it == outstandingFor_.end()) return;  // not asked for: no answer of ours
  --outstanding_;
  if (--it->second == 0) outstandingFor_.erase(it);
}

void RegionPeer::WarnDropped(OSubject& subject, uint32_t count) {
  const bool isRequests = &subject == &requests_;
  uint32_t& total = isRequests ? requestsDropped_ : registrationsDropped_;
  total += count;
  os::ErrLine() << name_ << ": warning: " << (isRequests ? "RequestRegion" : "RegisterRegion")
                << " dropped " << count << " queued notification" << (count == 1 ? "" : "s") << ", "
                << total << " so far (past its observer's maxQueue, or unsendable)";
}

void RegionPeer::WarnOutstanding() const {
  os::ErrLine() << name_ << ": warning: " << outstanding_
                << " requests outstanding, more than ReceiveRegion's maxQueue of "
                << receiver_.maxQueue << ": the manager may drop answers";
}

OSubject* RegionPeer::Registrations() { return &thePeer->registrations_; }

OObserver* RegionPeer::Receiver() { return &thePeer->receiver_; }

void RegionPeer::RequestsControl(void* msg) {
  RunControlEntry(&thePeer->requests_, msg);
  // A disconnection drops every request the manager had not handed back.
  thePeer->Release(LetGo::Dropped);
}

void RegionPeer::RequestsReady(void* msg) {
  OSubject& requests = thePeer->requests_;
  thePeer->Watch(requests, [&requests, msg] { requests.ReadyHandler(msg); });
  thePeer->Release(LetGo::HandedBack);
  ReturnFromEntry();
}

void RegionPeer::RegistrationsReady(void* msg) {
  OSubject& registrations = thePeer->registrations_;
  thePeer->Watch(registrations, [&registrations, msg] { registrations.ReadyHandler(msg); });
  if (ReadyEvent(msg, 0).IsAssert()) thePeer->OnRegistrationTaken();
  ReturnFromEntry();
}

void RegionPeer::Received(const NotifyEvent& event) {
  for (int32_t i = 0; i < event.dataCount; ++i) {
    SMMSharedMemRegion region;
    region.SetRegion(event.RegionAt(i));
    if (!region.IsValid()) continue;
    thePeer->Answered(region.GetRegionID());
    thePeer->OnReceive(region);
  }
  thePeer->receiver_.AssertReady();
}

const EntryTableRow* RegionPeer::Entries() {
  static const EntryTableRow table[] = {
      {0, &Lifecycle::Init},
      {1, &Lifecycle::Start},
      {2, &Lifecycle::Stop},
      {3, &Lifecycle::Destroy},
      {SelRequestControl, &RequestsControl},
      {SelRequestReady, &RequestsReady},
      {SelRegisterControl, &ControlEntry<&Registrations>},
      {SelRegisterReady, &RegistrationsReady},
      {SelReceiveConnect, &ConnectEntry<&Receiver>},
      {SelReceiveNotify, &NotifyEntry<&Receiver, &Received>},
      {-1, &StartupEntry},
  };
  return table;
}
