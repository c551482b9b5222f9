// A program that links the region library alone, nothing of the runtime:
// one static constructor makes a region and says how the memory call went.
// Under objrun the call must reach objrun, although nothing in the program
// names the transport and nothing ran ahead of the static to open the way.
// It has no entry loop, so it ends before objrun's first message.
#include <iostream>

#include "platform/os/os.h"

namespace {

struct StaticRegion {
  StaticRegion() {
    MemoryRegionID id = 0;
    void* base = nullptr;
    sError status = NewSharedMemoryRegion(4096, RegionMayBeShared, &id, &base);
    if (status == sSUCCESS) status = AllowToAttachMemoryRegion(id, 1, 0, 0);
    std::cout << "bare: region " << id << " made and allowed: " << status << std::endl;
  }
};
StaticRegion staticRegion;

}  // namespace

int main() { return 0; }
