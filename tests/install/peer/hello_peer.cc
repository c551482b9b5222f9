// The smallest useful peer of the region manager, on the kit: it registers
// a region under key 1, asks for key 1, and prints what comes back.
#include <cstring>
#include <iostream>

#include "kit/region_peer.h"

namespace {

class HelloPeer : public RegionPeer {
 public:
  HelloPeer() : RegionPeer("HelloPeer") {}

 protected:
  void OnStart() override {
    SMMSharedMemRegion region;  // the key in the header, the data behind it
    region.Allocate(64);
    if (!region.IsValid()) return;
    region.SetRegionID(1);
    std::strcpy(reinterpret_cast<char*>(region.GetData()), "hello, manager");
    Register(region);
    Request(1);
  }

  void OnHandedBack(int32_t key) override {
    std::cout << "hello_peer: the manager took the request for key " << key << std::endl;
  }

  void OnReceive(SMMSharedMemRegion& region) override {
    std::cout << "hello_peer got key " << region.GetRegionID() << ": "
              << reinterpret_cast<const char*>(region.GetData()) << " (" << Outstanding()
              << " outstanding)" << std::endl;
  }
};

HelloPeer self;

}  // namespace

int main() { return RunObject(RegionPeer::Entries()); }
