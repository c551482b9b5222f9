// The shmmgr program: its one object and the EntryTable that binds every
// selector the system may deliver to an entry.
//
// The region module's header comes first: its initializer brings the unit
// allocator and the record pool into being before the manager and takes
// them down after it.
#include "manager/shared_mem_mgr.h"
#include "platform/runtime/object.h"
#include "region/rc_region.h"

namespace {

SharedMemMgr self;

using Lifecycle = LifecycleEntries<&TheSharedMemMgr>;

// Grouped by service; the selector numbers go by kind of entry.
const EntryTableRow EntryTable[] = {
    {SelInit, &Lifecycle::Init},
    {SelStart, &Lifecycle::Start},
    {SelStop, &Lifecycle::Stop},
    {SelDestroy, &Lifecycle::Destroy},
    {SelSendRegionControl, &SharedMemMgr::SendRegionControlEntry},
    {SelSendRegionReady, &SharedMemMgr::SendRegionReadyEntry},
    {SelRequestRegionConnect, &SharedMemMgr::RequestRegionConnectEntry},
    {SelRequestRegionNotify, &SharedMemMgr::RequestRegionNotifyEntry},
    {SelRegisterRegionConnect, &SharedMemMgr::RegisterRegionConnectEntry},
    {SelRegisterRegionNotify, &SharedMemMgr::RegisterRegionNotifyEntry},
    {-1, &StartupEntry},
};
static_assert(sizeof(EntryTable) / sizeof(EntryTable[0]) == 11, "ten entries and the end row");

}  // namespace

SharedMemMgr& TheSharedMemMgr() { return self; }

int main() { return RunObject(EntryTable); }
