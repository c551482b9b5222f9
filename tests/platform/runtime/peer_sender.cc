// A test program whose subject sends `count` regions of `size` bytes at
// Start, region i carrying i in its byte 0, and reports the references it
// holds and the byte 1 that the receiver writes: of a region that only the
// sender holds (handed back, or never sent), "-" for one still out, whose
// byte 1 the receiver may be writing that moment.
#include <string>
#include <vector>

#include "region/rc_region.h"
#include "tests/support/test_peer.h"

namespace {

class Sender : public TestPeer {
 public:
  Sender() : TestPeer("sender", {"count", "size"}) {}
  // The sender's own references go with it (the allocator outlives it).
  ~Sender() override {
    for (RCRegion* region : regions_) region->DecRef();
  }

  void OnInit() override {
    RCRegion* probe = new RCRegion(16u);
    OStatus set = subject->SetData(Target(), probe);
    OStatus notify = subject->Notify(Target());
    Print("before connection SetData=" + std::to_string(set) + " Notify=" + std::to_string(notify) +
          " count " + std::to_string(probe->GetRefCount()));
    probe->DecRef();
  }

  void OnStart() override {
    int count = Setting("count", 1);
    for (int i = 1; i <= count; ++i) {
      RCRegion* region = new RCRegion(static_cast<uint32_t>(Setting("size", 64)));
      region->GetBase()[0] = static_cast<uint8_t>(i);
      region->GetBase()[1] = 0;
      regions_.push_back(region);
      subject->SetData(Target(), region);
      subject->Notify(Target());
    }
    Print("sent " + std::to_string(count) + ", counts" + Counts());
  }

  void OnReady(const ReadyEvent& event) override {
    Print("ready " + std::to_string(event.command) + ", counts" + Counts() + ", marks" + Marks());
  }

  void OnStop() override {
    std::string counts = Counts();
    OStatus set = subject->SetData(Target(), regions_[0]);
    Print("stop: counts" + counts + ", SetData=" + std::to_string(set));
  }

 private:
  std::string Counts() const {
    std::string text;
    for (RCRegion* region : regions_) text += " " + std::to_string(region->GetRefCount());
    return text;
  }
  // The receiver's mark in each region that only the sender holds now ("-"
  // for one still out): while a region is out, the receiver may be writing
  // its mark at this very moment.
  std::string Marks() const {
    std::string text;
    for (RCRegion* region : regions_) {
      text += " " + (region->GetRefCount() == 1 ? std::to_string(region->GetBase()[1]) : "-");
    }
    return text;
  }

  std::vector<RCRegion*> regions_;  // the sender's own reference on each
};

Sender sender;

}  // namespace

int main() { return RunTestPeer(&sender); }
