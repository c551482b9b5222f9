// An honest peer of the region manager for the flood tests, on TestPeer
// (tests/support/test_peer.h): its script's settings
//   subject NAME, observer NAME   its services (a requester's subject goes
//                                 to RequestRegion, a registrar's to
//                                 RegisterRegion; its observer is answered)
//   key N                         the key it asks for, or registers
//   count N                       requests, one at a time: the next once the
//                                 answer is in; 0 (the default): a
//                                 registrar, which registers `key` at Start
// Once every request is answered it prints "<role>: answered N of N" and
// asks no more; an answer that is not the key's, or comes unasked, is
// printed as it is, so that nothing it gets goes unseen.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "manager/protocol.h"
#include "region/rc_region.h"
#include "region/smm_shared_mem_region.h"
#include "tests/support/script.h"
#include "tests/support/test_peer.h"

namespace {

class SteadyRequester : public TestPeer {
 public:
  explicit SteadyRequester(const std::string& role)
      : TestPeer(role, {"key", "count", "after_flood"}),
        key_(Setting("key", 3)),
        count_(Setting("count", 0)),
        afterFlood_(Setting("after_flood", 0) != 0) {}

  void OnStart() override {
    // Begins once a flooder says its flood is on (its marker file), or
    // after 20 s: the requests then meet the flood, however busy the
    // machine is.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (afterFlood_ && access(ScriptPath("flooding").c_str(), F_OK) != 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    observer->AssertReady();
    if (count_ > 0) return Ask();
    SMMSharedMemRegion region;
    region.Allocate(64);
    region.SetRegionID(key_);
    subject->SetData(region.GetRCRegion());
    subject->NotifyObservers();
  }

  void OnNotify(const NotifyEvent& event) override {
    for (int32_t i = 0; i < event.dataCount; ++i) {
      SMMSharedMemRegion region;
      region.SetRegion(event.RegionAt(i));
      if (!region.IsValid() || region.GetRegionID() != key_ || !waiting_) {
        Print("unexpected answer " + std::to_string(region.GetRegionID()));
        continue;
      }
      waiting_ = false;
      if (++answered_ == count_) {
        Print("answered " + std::to_string(answered_) + " of " + std::to_string(count_));
      }
    }
    // Hands the answer back, then asks again.
    observer->AssertReady();
    if (!waiting_ && asked_ < count_) Ask();
  }

 private:
  // One request: it goes when the manager is ready, else waits in the
  // subject's queue for the manager's ready.
  void Ask() {
    auto* item = new RCRegion(mgr::RequestItemSize);
    RequestInfo info{key_, EntryAddress{oid, NotifySelector}};
    std::memcpy(item->GetBase(), &info, sizeof(info));
    subject->SetData(item);
    item->DecRef();  // the subject holds its own until the manager hands it back
    subject->NotifyObservers();
    waiting_ = true;
    ++asked_;
  }

  const int32_t key_;
  const int count_;
  const bool afterFlood_;  // begin once the flooder's marker is there
  int asked_ = 0;
  int answered_ = 0;
  bool waiting_ = false;
};

}  // namespace

int main(int, char** argv) {
  const char* name = std::strrchr(argv[0], '/');
  static SteadyRequester peer(name == nullptr ? argv[0] : name + 1);
  return RunTestPeer(&peer);
}
