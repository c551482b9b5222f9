/*
 * Connects a peer's program to the region manager through two subjects and one observer. DoInit
 * creates these and ties them to selectors, and Entries maps the same selectors to functions that
 * find the peer through a file-level pointer. Going out, Request and Register put a region on a
 * subject and notify its observers; coming in, Received wraps each delivered region in a handle,
 * passes it to OnReceive and then asserts readiness again.
 */
#include "examples/region_peer.h"

#include <cctype>
#include <cstring>
#include <iostream>

#include "examples/demo_keys.h"
#include "platform/os/os.h"
#include "platform/runtime/entries.h"
#include "region/rc_region.h"
#include "region/request_info.h"

namespace {

// The lifecycle rows of the table take 0 to 3, so these start at 4. A value must agree between the
// table and DoInit; SelReceiveNotify also travels inside each request.
enum PeerSelector : int32_t {
  SelRequestControl = 4,
  SelRequestReady = 5,
  SelRegisterControl = 6,
  SelRegisterReady = 7,
  SelReceiveConnect = 8,
  SelReceiveNotify = 9,
};

// Set by the constructor and dereferenced unchecked by the entries, so the peer has to exist
// before they run; constructing a second peer would redirect them to it.
RegionPeer* thePeer = nullptr;

OObject& ThePeer() { return *thePeer; }
using Lifecycle = LifecycleEntries<&ThePeer>;

}  // namespace

RegionPeer::RegionPeer(const std::string& name) : name_(name) { thePeer = this; }

RegionPeer::~RegionPeer() { thePeer = nullptr; }

OStatus RegionPeer::DoInit(const SystemEvent&) {
  // Request and Register use these subjects without a check, so they may be called only once Init
  // has run.
  requests_ = new OSubject();
  registrations_ = new OSubject();
  receiver_ = new OObserver();
  RegisterServiceEntry({oid, SelRequestControl}, (name_ + ".RequestRegion.RequestInfo.S").c_str());
  RegisterServiceEntry({oid, SelRegisterControl},
                       (name_ + ".RegisterRegion.SMMSharedMemRegion.S").c_str());
  RegisterServiceEntry({oid, SelReceiveConnect},
                       (name_ + ".ReceiveRegion.SMMSharedMemRegion.O").c_str());
  requests_->SetReadyEntry({oid, SelRequestReady});
  registrations_->SetReadyEntry({oid, SelRegisterReady});
  receiver_->SetNotify({oid, SelReceiveNotify});
  // Several answers may be on their way at once.
  receiver_->maxQueue = 16;
  return oSUCCESS;
}

OStatus RegionPeer::DoStart(const SystemEvent&) {
  // Readiness comes first, because OnStart may already send requests whose answers arrive at the
  // receiver.
  receiver_->AssertReady();
  OnStart();
  return oSUCCESS;
}

OStatus RegionPeer::DoStop(const SystemEvent&) {
  receiver_->WithdrawReady();
  return oSUCCESS;
}

void RegionPeer::Request(int32_t region_id) {
  // The request travels as a small region of its own; the subject keeps it
  // until the manager hands it back.
  RCRegion* item = new RCRegion(static_cast<uint32_t>(sizeof(RequestInfo)));
  if (item->GetBase() != nullptr) {
    RequestInfo info{region_id, {oid, SelReceiveNotify}};
    std::memcpy(item->GetBase(), &info, sizeof(info));
    requests_->SetData(item);
    requests_->NotifyObservers();
  } else {
    Say() << "cannot allocate a request for key " << region_id << std::endl;
  }
  // Gives up this function's own reference, whether or not the request was sent.
  item->DecRef();
}

void RegionPeer::Register(const SMMSharedMemRegion& region) {
  if (!region.IsValid()) return;
  registrations_->SetData(region.GetRCRegion());
  registrations_->NotifyObservers();
}

std::ostream& RegionPeer::Say() const {
  std::string prefix = name_;
  for (char& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::cout << prefix << ": ";
}

SMMSharedMemRegion RegionPeer::NewRegion(int32_t key, const char* text) const {
  SMMSharedMemRegion region;
  region.Allocate(sizeof(DemoData));
  if (!region.IsValid()) {
    Say() << "cannot allocate a region for key " << key << std::endl;
    return region;
  }
  region.SetRegionID(key);
  auto* data = reinterpret_cast<DemoData*>(region.GetData());
  std::memset(data, 0, sizeof(*data));
  std::strncpy(data->text, text, sizeof(data->text) - 1);
  return region;
}

OSubject* RegionPeer::Requests() { return thePeer->requests_; }

OSubject* RegionPeer::Registrations() { return thePeer->registrations_; }

OObserver* RegionPeer::Receiver() { return thePeer->receiver_; }

void RegionPeer::Received(const NotifyEvent& event) {
  for (int32_t i = 0; i < event.dataCount; ++i) {
    SMMSharedMemRegion region;
    region.SetRegion(event.RegionAt(i));
    if (region.IsValid()) thePeer->OnReceive(region);
  }
  // Once per notification, after the whole batch: with three valid regions OnReceive runs three
  // times before this call.
  thePeer->receiver_->AssertReady();
}

const EntryTableRow* RegionPeer::Entries() {
  // Static, because the caller is given a pointer to it.
  static const EntryTableRow table[] = {
      {0, &Lifecycle::Init},
      {1, &Lifecycle::Start},
      {2, &Lifecycle::Stop},
      {3, &Lifecycle::Destroy},
      {SelRequestControl, &ControlEntry<&Requests>},
      {SelRequestReady, &ReadyEntry<&Requests>},
      {SelRegisterControl, &ControlEntry<&Registrations>},
      {SelRegisterReady, &ReadyEntry<&Registrations>},
      {SelReceiveConnect, &ConnectEntry<&Receiver>},
      {SelReceiveNotify, &NotifyEntry<&Receiver, &Received>},
      {-1, &StartupEntry},
  };
  return table;
}
