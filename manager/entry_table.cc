// The manager's EntryTable: every selector the system may deliver, bound to
// an entry. In the library, so that tests can drive the entries in-process.
#include "manager/shared_mem_mgr.h"
#include "platform/runtime/entries.h"

namespace {

using Lifecycle = LifecycleEntries<&TheSharedMemMgr>;
using Mgr = SharedMemMgr;
constexpr auto Ready = &CallOn<&TheSharedMemMgr, &Mgr::ReadySendRegion>;
constexpr auto Request = &CallOn<&TheSharedMemMgr, &Mgr::RequestRegion>;
constexpr auto Register = &CallOn<&TheSharedMemMgr, &Mgr::RegisterRegion>;

}  // namespace

// Grouped by service; the selector numbers go by kind of entry. An observer
// of this same object reaches the control entry by a direct call, which
// ControlEntry returns to its caller; the ready entry also tells the
// manager of the ready message.
const EntryTableRow EntryTable[] = {
    {mgr::SelInit, &Lifecycle::Init},
    {mgr::SelStart, &Lifecycle::Start},
    {mgr::SelStop, &Lifecycle::Stop},
    {mgr::SelDestroy, &Lifecycle::Destroy},
    {mgr::SelSendRegionControl, &ControlEntry<&Mgr::SendRegionSubject>},
    {mgr::SelSendRegionReady, &ReadyEntry<&Mgr::SendRegionSubject, Ready>},
    {mgr::SelRequestRegionConnect, &ConnectEntry<&Mgr::RequestRegionObserver>},
    {mgr::SelRequestRegionNotify,
     &NotifyEntry<&Mgr::RequestRegionObserver, Request, mgr::RequestRegion>},
    {mgr::SelRegisterRegionConnect, &ConnectEntry<&Mgr::RegisterRegionObserver>},
    {mgr::SelRegisterRegionNotify,
     &NotifyEntry<&Mgr::RegisterRegionObserver, Register, mgr::RegisterRegion>},
    {-1, &StartupEntry},
};
static_assert(sizeof(EntryTable) / sizeof(EntryTable[0]) == 11, "ten entries and the end row");
