// The smallest useful peer of the region manager: it registers a region
// under key 1, asks for key 1, and prints what comes back.
#include <cstring>
#include <iostream>

#include "platform/runtime/object.h"
#include "platform/runtime/observer.h"
#include "platform/os/os.h"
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

  void Received(void* msg) {
    NotifyEvent event(0);
    receiver.NotifyHandler(msg, &event);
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
using Lifecycle = LifecycleEntries<&Self>;

const EntryTableRow EntryTable[] = {
    {0, &Lifecycle::Init},
    {1, &Lifecycle::Start},
    {2, &Lifecycle::Stop},
    {3, &Lifecycle::Destroy},
    {4, [](void* m) { RunControlEntry(&self.requests, m); }},
    {5,
     [](void* m) {
       self.requests.ReadyHandler(m);
       ReturnFromEntry();
     }},
    {6, [](void* m) { RunControlEntry(&self.registrations, m); }},
    {7,
     [](void* m) {
       self.registrations.ReadyHandler(m);
       ReturnFromEntry();
     }},
    {8,
     [](void* m) {
       self.receiver.ConnectHandler(m, oSUCCESS);
       ReturnFromEntry();
     }},
    {9,
     [](void* m) {
       self.Received(m);
       ReturnFromEntry();
     }},
    {-1, &StartupEntry},
};

}  // namespace

int main() { return RunObject(EntryTable); }
