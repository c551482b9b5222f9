// The requester of the demo: asks for key 3 before anybody has registered
// it, writes into the memory it receives, asks again, tells the registrar
// that it wrote (by registering key 5) and, once told that key 3 was
// registered anew (key 7), asks for key 3 a last time.
#include <cstdint>
#include <iostream>

#include "examples/demo_keys.h"
#include "examples/demo_peer.h"
#include "region/rc_region.h"

namespace {

class Requester : public DemoPeer {
 public:
  Requester() : DemoPeer("Requester") {}

 protected:
  void OnStart() override {
    Say() << "asks for key " << SharedKey << "; nobody has registered it yet" << std::endl;
    Ask(SharedKey);
    Ask(ReplacedKey);
  }

  void OnReceive(SMMSharedMemRegion& region) override {
    int32_t key = region.GetRegionID();
    uint32_t memoryID = region.GetRCRegion()->GetMemoryID();
    if (key == ReplacedKey) {
      Say() << "hears that key " << SharedKey << " was registered anew; asks again" << std::endl;
      Ask(SharedKey);
      return;
    }
    if (key != SharedKey) return;
    DemoData* data = reinterpret_cast<DemoData*>(region.GetData());
    switch (answers_++) {
      case 0:
        firstID_ = memoryID;
        Say() << "receives key " << key << ": a region in memory id " << memoryID << ", text \""
              << TextOf(*data) << "\"" << std::endl;
        data->answer = Answer;
        Say() << "writes " << Answer << " into that memory and asks for key " << key << " again"
              << std::endl;
        Ask(SharedKey);
        break;
      case 1:
        Say() << "receives key " << key << " at once: a region in memory id " << memoryID
              << (memoryID == firstID_ ? ", the same memory" : ", other memory") << std::endl;
        SignalWritten();
        break;
      default:
        Say() << "receives key " << key << ": a region in memory id " << memoryID << ", text \""
              << TextOf(*data) << "\"" << (memoryID != firstID_ ? " (replaced)" : " (not replaced)")
              << std::endl;
        break;
    }
  }

 private:
  // Registers key 5, which the registrar is waiting for.
  void SignalWritten() {
    SMMSharedMemRegion signal = NewRegion(WrittenKey, "");
    if (!signal.IsValid()) return;
    Say() << "registers key " << WrittenKey << " to tell the registrar" << std::endl;
    Register(signal);
  }

  int answers_ = 0;
  uint32_t firstID_ = 0;
};

Requester self;

}  // namespace
