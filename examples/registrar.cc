// The registrar of the demo: registers key 3, waits for the requester to
// say that it wrote into that memory (key 5), reads the value back from its
// own mapping, registers key 3 anew, tells the requester (key 7) and tries
// a key that the manager refuses.
#include <cstdint>
#include <iostream>

#include "examples/demo_keys.h"
#include "examples/demo_peer.h"
#include "region/rc_region.h"

namespace {

class Registrar : public DemoPeer {
 public:
  Registrar() : DemoPeer("Registrar") {}

 protected:
  void OnStart() override {
    Ask(WrittenKey);
    first_ = NewRegion(SharedKey, "hello from the registrar");
    if (!first_.IsValid()) return;
    // The key is the registry's; the memory id is the system's number for
    // the memory the region lies in. Said once, since both are small numbers.
    Say() << "registers key " << SharedKey << ": a region in memory id " << MemoryID(first_)
          << " (the system's number for that memory, not a key)" << std::endl;
    Register(first_);
  }

  void OnReceive(SMMSharedMemRegion& region) override {
    if (region.GetRegionID() != WrittenKey || !first_.IsValid()) return;
    auto* data = reinterpret_cast<DemoData*>(first_.GetData());
    Say() << "reads back " << data->answer << " from its region in memory id " << MemoryID(first_)
          << ", written by the requester" << std::endl;

    second_ = NewRegion(SharedKey, "a second region for key 3");
    if (!second_.IsValid()) return;
    Say() << "registers key " << SharedKey << " anew: a region in memory id " << MemoryID(second_)
          << std::endl;
    Register(second_);
    // Register sends nothing for a handle that stayed empty.
    Register(NewRegion(ReplacedKey, "key 3 replaced"));
    SMMSharedMemRegion bad = NewRegion(BadKey, "no such key");
    if (!bad.IsValid()) return;
    Say() << "registers key " << BadKey << ", which the manager refuses" << std::endl;
    Register(bad);
  }

 private:
  static uint32_t MemoryID(const SMMSharedMemRegion& region) {
    return region.GetRCRegion()->GetMemoryID();
  }

  SMMSharedMemRegion first_;
  SMMSharedMemRegion second_;
};

Registrar self;

}  // namespace
