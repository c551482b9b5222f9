// shmbridge: the bridge object's program (its configuration:
// bridge/bridge_config.h; what it does: bridge/shm_bridge.h).
#include <cstring>
#include <iostream>

#include "bridge/shm_bridge.h"
#include "platform/runtime/entries.h"

namespace {

// Holds the process's one bridge object and connects it to the object runtime. main first lets
// Answer deal with any command-line argument; with none, it hands the entry table to RunObject,
// and from then on the bridge's code is reached through the table's rows. Those rows are plain
// functions and templates, so they find the object through the accessors below.
ShmBridge bridge;

OObject& Self() { return bridge; }
ShmBridge& Bridge() { return bridge; }
using Lifecycle = LifecycleEntries<&Self>;

// Hand-written, as a wake-up carries no event to unpack: it runs Woken, and ReturnFromEntry must
// stay the last call, after the work is done.
void Wake(void*) {
  bridge.Woken();
  ReturnFromEntry();
}

// Each row pairs a selector with its entry. Rows 0 to 3 are the lifecycle; the others use
// BridgeSelector's values, so a new service needs both an enumerator and a row here.
const EntryTableRow table[] = {
    {0, Lifecycle::Init},
    {1, Lifecycle::Start},
    {2, Lifecycle::Stop},
    {3, Lifecycle::Destroy},
    {SelBridgeRegisterControl, &ControlEntry<&ShmBridge::Registrations>},
    {SelBridgeRegisterReady,
     &ReadyEntry<&ShmBridge::Registrations, &CallOn<&Bridge, &ShmBridge::RegistrationsReady>>},
    {SelBridgeExportConnect, &ConnectEntry<&ShmBridge::Exports>},
    {SelBridgeExportNotify,
     &NotifyEntry<&ShmBridge::Exports, &CallOn<&Bridge, &ShmBridge::Export>>},
    {SelBridgeWake, Wake},
    {-1, StartupEntry},
};

const char Usage[] = "usage: shmbridge --help | --version (objrun starts it with no argument)\n";

const char Help[] =
    "\n"
    "shmbridge carries registrations of shared memory regions between machines\n"
    "over Cyclone DDS: each registration of a key that this machine exports is\n"
    "published, and the bridge on a machine that imports the key registers a copy\n"
    "with its own manager, so that the requests held there are answered. It is a\n"
    "copy, not the same memory.\n"
    "\n"
    "It is an object: objrun starts it from a boot file's object line, beside the\n"
    "manager (shmmgr), with no argument. Its services, for the boot file's\n"
    "connect lines:\n"
    "  ShmBridge.Export.SMMSharedMemRegion.O          a peer's registrations to export\n"
    "                                                 (connect it beside the manager's)\n"
    "  ShmBridge.RegisterRegion.SMMSharedMemRegion.S  the imported copies, to connect\n"
    "                                                 to SharedMemMgr.RegisterRegion.\n"
    "                                                 SMMSharedMemRegion.O\n"
    "Its configuration is the file named by SHMBRIDGE_CONFIG, which objrun passes on\n"
    "to its objects: this bridge's name, the DDS domain, the interface, the peers'\n"
    "addresses, the keys exported and imported (and from whom), the largest sample\n"
    "and the imports' budget. docs/bridge.md tells every line of it, what crosses,\n"
    "when, and two machines end to end.\n"
    "\n"
    "--help prints this text and --version the version of the SharedMemMgr package\n"
    "it came with, both on standard output, without objrun. Any other argument is a\n"
    "usage error (exit status 2).\n";

// SMM_VERSION must be a string literal macro, since it is joined to its neighbours at compile
// time.
const char Version[] = "shmbridge (SharedMemMgr) " SMM_VERSION "\n";

// Arguments, which objrun never gives: what a user asks of the program
// from a shell. -1 when there are none and the object runs.
int Answer(int argc, char** argv) {
  if (argc < 2) return -1;
  // From here argc is at least 2, so argv[1] exists; when `alone` is false, argv[2] does too.
  const bool alone = argc == 2;
  if (alone && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::cout << Usage << Help << std::flush;
    return 0;
  }
  if (alone && std::strcmp(argv[1], "--version") == 0) {
    std::cout << Version << std::flush;
    return 0;
  }
  // Names the argument at fault: "shmbridge --help --version" has argc 3, so it quotes argv[2],
  // "--version"; a lone "-x" is quoted from argv[1].
  std::cerr << "shmbridge: " << (alone ? "unknown option \"" : "one option only, not also \"")
            << argv[alone ? 1 : 2] << "\"\n"
            << Usage << "shmbridge --help tells more" << std::endl;
  return 2;
}

}  // namespace

// Outside the unnamed namespace, so that other source files can link to it; `bridge` itself is
// visible only here.
ShmBridge& TheBridge() { return bridge; }

int main(int argc, char** argv) {
  int answered = Answer(argc, argv);
  // 0 and 2 are exit statuses; only -1 goes on to run the object.
  if (answered >= 0) return answered;
  return RunObject(table);
}
