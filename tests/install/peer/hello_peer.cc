// The smallest useful peer of the region manager: it registers a region
// under key 1, asks for key 1, and prints what comes back.
#include <cstring>
#include <iostream>

#include "platform/os/os.h"
#include "platform/runtime/entries.h"
#include "platform/runtime/object.h"
#include "platform/runtime/observer.h"
#include "platform/runtime/subject.h"
#include "region/rc_region.h"
#include "region/request_info.h"
#include "region/smm_shared_mem_region.h"

namespace {

class HelloPeer : public OObject {
 public:
  OStatus DoInit(const SystemEvent&) override {
    RegisterServiceEntry({oid, 4}, "HelloPeer.Request.RequestInfo.S");
    RegisterServiceEntry({oid, 6}, "HelloPeer.Register.SMMSharedMemRegion.S");
    RegisterServiceEntry({oid, 8}, "HelloPeer.Receive.SMMSharedMemRegion.O");
    requests.SetReadyEntry({oid, 5});
    registrations.SetReadyEntry({oid, 7});
    receiver.SetNotify({oid, 9});
    return oSUCCESS;
  }

  OStatus DoStart(const SystemEvent&) override {
    receiver.AssertReady();
    SMMSharedMemRegion region;  // key in the header, data behind it
    region.Allocate(64);
    region.SetRegionID(1);
    std::strcpy(reinterpret_cast<char*>(region.GetData()), "hello, manager");
    registrations.SetData(region.GetRCRegion());
    registrations.NotifyObservers();

    RCRegion* request = new RCRegion(static_cast<uint32_t>(sizeof(RequestInfo)));
    RequestInfo info{1, {oid, 9}};
    std::memcpy(request->GetBase(), &info, sizeof(info));
    requests.SetData(request);
    requests.NotifyObservers();
    request->DecRef();  // the subject keeps its own reference until it comes back
    return oSUCCESS;
  }

  void Received(const NotifyEvent& event) {
    for (int i = 0; i < event.dataCount; ++i) {
      SMMSharedMemRegion region;
      region.SetRegion(event.RegionAt(i));
      std::cout << "hello_peer got key " << region.GetRegionID() << ": "
                << reinterpret_cast<const char*>(region.GetData()) << std::endl;
    }
    receiver.AssertReady();
  }

  OSubject requests;
  OSubject registrations;
  OObserver receiver;
};

HelloPeer self;

HelloPeer& Self() { return self; }
OSubject* Requests() { return &self.requests; }
OSubject* Registrations() { return &self.registrations; }
OObserver* Receiver() { return &self.receiver; }
using Lifecycle = LifecycleEntries<&Self>;

const EntryTableRow EntryTable[] = {
    {0, &Lifecycle::Init},
    {1, &Lifecycle::Start},
    {2, &Lifecycle::Stop},
    {3, &Lifecycle::Destroy},
    {4, &ControlEntry<&Requests>},
    {5, &ReadyEntry<&Requests>},
    {6, &ControlEntry<&Registrations>},
    {7, &ReadyEntry<&Registrations>},
    {8, &ConnectEntry<&Receiver>},
    {9, &NotifyEntry<&Receiver, &CallOn<&Self, &HelloPeer::Received>>},
    {-1, &StartupEntry},
};

}  // namespace

int main() { return RunObject(EntryTable); }
