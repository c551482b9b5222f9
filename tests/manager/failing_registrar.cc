// The demo's registrar in a process where no shared memory can be had: every
// NewSharedMemoryRegion fails, as when the system refuses more regions.
#include "kit/region_peer.h"
#include "platform/os/os.h"

namespace {

sError RefuseNewRegions(ShmCall call, uint32_t) {
  return call == ShmCall::New ? sNO_MEMORY : sSUCCESS;
}

}  // namespace

int main() {
  SetShmCallHookForTesting(RefuseNewRegions);
  return RunObject(RegionPeer::Entries());
}
