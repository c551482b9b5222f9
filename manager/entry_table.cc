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
    {SelInit, &Lifecycle::Init},
    {SelStart, &Lifecycle::Start},
    {SelStop, &Lifecycle::Stop},
    {SelDestroy, &Lifecycle::Destroy},
    {SelSendRegionControl, &ControlEntry<&Mgr::SendRegionSubject>},
    {SelSendRegionReady, &ReadyEntry<&Mgr::SendRegionSubject, Ready>},
    {SelRequestRegionConnect, &ConnectEntry<&Mgr::RequestRegionObserver>},
    {SelRequestRegionNotify, &NotifyEntry<&Mgr::RequestRegionObserver, Request, 0>},
    {SelRegisterRegionConnect, &ConnectEntry<&Mgr::RegisterRegionObserver>},
    {SelRegisterRegionNotify, &NotifyEntry<&Mgr::RegisterRegionObserver, Register, 1>},
    {-1, &StartupEntry},
};
static_assert(sizeof(EntryTable) / sizeof(EntryTable[0]) == 11, "ten entries and the end row");
