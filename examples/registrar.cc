// The registrar of the demo: registers key 3, waits for the requester to
// say that it wrote into that memory (key 5), reads the value back from its
// own mapping, registers key 3 anew, tells the requester (key 7) and tries
// a key that the manager refuses.
#include <cstdint>
#include <cstring>
#include <iostream>

#include "examples/demo_keys.h"
#include "examples/region_peer.h"
#include "region/rc_region.h"

namespace {

class Registrar : public RegionPeer {
 public:
  Registrar() : RegionPeer("Registrar") {}

 protected:
  void OnStart() override {
    Request(WrittenKey);
    first_ = MakeRegion(SharedKey, "hello from the registrar");
    Say() << "registers key " << SharedKey << ": memory id " << MemoryID(first_) << std::endl;
    Register(first_);
  }

  void OnReceive(SMMSharedMemRegion& region) override {
    if (region.GetRegionID() != WrittenKey || !first_.IsValid()) return;
    auto* data = reinterpret_cast<DemoData*>(first_.GetData());
    Say() << "reads back " << data->answer << " from memory id " << MemoryID(first_)
          << ", written by the requester" << std::endl;

    second_ = MakeRegion(SharedKey, "a second region for key 3");
    Say() << "registers key " << SharedKey << " anew: memory id " << MemoryID(second_) << std::endl;
    Register(second_);
    SMMSharedMemRegion signal = MakeRegion(ReplacedKey, "key 3 replaced");
    Register(signal);
    SMMSharedMemRegion bad = MakeRegion(BadKey, "no such key");
    Say() << "registers key " << BadKey << ", which the manager refuses" << std::endl;
    Register(bad);
  }

 private:
  std::ostream& Say() { return std::cout << "registrar: "; }

  static uint32_t MemoryID(const SMMSharedMemRegion& region) {
    return region.GetRCRegion()->GetMemoryID();
  }

  static SMMSharedMemRegion MakeRegion(int32_t key, const char* text) {
    SMMSharedMemRegion region;
    region.Allocate(sizeof(DemoData));
    if (region.IsValid()) {
      region.SetRegionID(key);
      auto* data = reinterpret_cast<DemoData*>(region.GetData());
      std::memset(data, 0, sizeof(*data));
      std::strncpy(data->text, text, sizeof(data->text) - 1);
    }
    return region;
  }

  SMMSharedMemRegion first_;
  SMMSharedMemRegion second_;
};

Registrar self;

}  // namespace

int main() { return RunObject(RegionPeer::Entries()); }
