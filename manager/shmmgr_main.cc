// The shmmgr program: its one object; the EntryTable is the manager
// library's.
//
// The manager's header brings the region module's, whose initializer makes
// the unit allocator and the record pool before the manager below and takes
// them down after it.
#include "manager/shared_mem_mgr.h"
#include "region/rc_region.h"

namespace {

SharedMemMgr self;

}  // namespace

SharedMemMgr& TheSharedMemMgr() { return self; }

int main() { return RunObject(EntryTable); }
