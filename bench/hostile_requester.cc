// Two hostile requesters of the region manager, run beside the demo by
// bench/hostile_peers.sh: each asks for a registered key as fast as the
// manager takes requests (13 a notification, the next as soon as the
// manager is ready again) and misuses its own end of the answers, so that
// the manager has answers to keep for it. One program; the role is the name
// it is started as (a link), its settings $PROBE_DIR/<role>.script
// (tests/support/test_peer.h):
//   subject NAME   its RequestRegion subject (to mgr::RequestRegionService)
//   observer NAME  its ReceiveRegion observer (from mgr::SendRegionService)
//   max N          the observer's maxQueue
//   key N          the key it asks for (the demo's registrar registers 3)
// Roles:
//   greedy   asks the manager to queue 0xFFFFFFFF answers for it and never
//            says ready: every answer stays queued in the manager
//   hoarder  says ready after every notification but keeps a reference on
//            every region that reaches it, so that its runtime never hands
//            one back to the manager
// Neither prints anything: the demo's output is compared line by line with
// a run without them.
//
// Single-threaded: everything runs inside the object's entries.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "manager/protocol.h"
#include "region/rc_region.h"
#include "tests/support/test_peer.h"

namespace {

class HostileRequester : public TestPeer {
 public:
  HostileRequester(const std::string& role, bool greedy)
      : TestPeer(role, {"key"}), greedy_(greedy) {}

  void OnInit() override {
    // Made once and sent again at every ready: the manager hands each
    // back before the next notification can go.
    const RequestInfo info{Setting("key", 3), EntryAddress{oid, NotifySelector}};
    for (RCRegion*& request : requests_) {
      request = new RCRegion(mgr::RequestItemSize);
      if (request->GetBase() != nullptr) std::memcpy(request->GetBase(), &info, sizeof(info));
    }
    if (greedy_) observer->maxQueue = UINT32_MAX;
  }

  void OnStart() override {
    if (!greedy_) observer->AssertReady();
    Ask();
  }

  void OnReady(const ReadyEvent& event) override {
    if (event.IsAssert()) Ask();
  }

  void OnNotify(const NotifyEvent& event) override {
    for (int32_t i = 0; i < event.dataCount; ++i) {
      RCRegion* region = event.RegionAt(i);
      if (region == nullptr) continue;
      region->IncRef();
      hoard_.push_back(region);
    }
    observer->AssertReady();
  }

 private:
  // One notification of every request: it goes now when the manager is
  // ready, else it waits in the subject's queue for the manager's ready.
  void Ask() {
    for (RCRegion* request : requests_) {
      if (request->GetBase() != nullptr) subject->SetData(request);
    }
    subject->NotifyObservers();
  }

  bool greedy_;
  RCRegion* requests_[NotifyEvent::MaxItems]{};
  std::vector<RCRegion*> hoard_;  // never released: the runtime cannot hand them back
};

}  // namespace

int main(int, char** argv) {
  const char* name = std::strrchr(argv[0], '/');
  name = name == nullptr ? argv[0] : name + 1;
  static HostileRequester peer(name, std::string(name) == "greedy");
  return RunTestPeer(&peer);
}
