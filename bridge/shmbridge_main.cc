// shmbridge: the bridge object's program (its configuration:
// bridge/bridge_config.h; what it does: bridge/shm_bridge.h).
#include "bridge/shm_bridge.h"
#include "platform/runtime/entries.h"

namespace {

ShmBridge bridge;

// The entry templates take functions as arguments, so the one static bridge is handed to them
// through these two: as an OObject for the lifecycle entries, as a ShmBridge for CallOn.
OObject& Self() { return bridge; }
ShmBridge& Bridge() { return bridge; }
using Lifecycle = LifecycleEntries<&Self>;

// Ends the entry itself, with ReturnFromEntry after Woken has done its work; the argument is
// unused.
void Wake(void*) {
  bridge.Woken();
  ReturnFromEntry();
}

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

}  // namespace

ShmBridge& TheBridge() { return bridge; }

int main() { return RunObject(table); }
