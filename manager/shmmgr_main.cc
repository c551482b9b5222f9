// The shmmgr program: its one object; the EntryTable is the manager
// library's.
//
// The region module's header comes first: its initializer brings the unit
// allocator and the record pool into being before the manager and takes
// them down after it.
#include "manager/shared_mem_mgr.h"
#include "region/rc_region.h"

namespace {

SharedMemMgr self;

}  // namespace

SharedMemMgr& TheSharedMemMgr() { return self; }

int main() { return RunObject(EntryTable); }
