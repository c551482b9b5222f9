// A test program whose subject sends `count` regions of 4096 bytes, each
// new: made, allowed and sent on its own, the next one once the receiver is
// ready again, region i carrying i mod 256 in its byte 0. Each region is
// deleted once the receiver is ready after it, so that only the receiver
// maps it then. Every `unsent`-th region another one is made and allowed
// but never sent, and deleted at once: its descriptor may go ahead to the
// receiver, which never maps it. Prints "sent N" after the last.
#include <string>
#include <vector>

#include "platform/os/os.h"
#include "region/rc_region.h"
#include "tests/support/test_peer.h"

namespace {

constexpr uint32_t Bytes = 4096;

class FirstSender : public TestPeer {
 public:
  FirstSender() : TestPeer("first_sender", {"count", "unsent"}) {}

  void OnReady(const ReadyEvent& event) override {
    if (!event.IsAssert()) return;
    for (MemoryRegionID id : pending_) DeleteSharedMemoryRegion(id);
    pending_.clear();
    const int count = Setting("count", 1);
    if (sent_ == count) {
      if (!done_) Print("sent " + std::to_string(sent_));
      done_ = true;
      return;
    }
    ++sent_;
    const int unsent = Setting("unsent", 0);
    if (unsent > 0 && sent_ % unsent == 0) {
      MemoryRegionID never = Make(false);
      if (never != 0) DeleteSharedMemoryRegion(never);
    }
    MemoryRegionID id = Make(true);
    if (id == 0) return;
    pending_.push_back(id);
    subject->Notify(Target());
  }

 private:
  // A region allowed to others, marked, and set for the receiver when
  // `send`: its id, 0 (with a line) when it cannot be had.
  MemoryRegionID Make(bool send) {
    MemoryRegionID id = 0;
    void* base = nullptr;
    if (NewSharedMemoryRegion(Bytes, RegionMayBeShared, &id, &base) != sSUCCESS ||
        AllowToAttachMemoryRegion(id, 1, 0, 0) != sSUCCESS) {
      Print("cannot make region " + std::to_string(sent_));
      return 0;
    }
    static_cast<uint8_t*>(base)[0] = static_cast<uint8_t>(sent_);
    if (send) {
      auto* record = new RCRegion(id, 0, static_cast<uint8_t*>(base), Bytes);
      subject->SetData(Target(), record);
      record->DecRef();
    }
    return id;
  }

  std::vector<MemoryRegionID> pending_;
  int sent_ = 0;
  bool done_ = false;
};

FirstSender sender;

}  // namespace

int main() { return RunTestPeer(&sender); }
