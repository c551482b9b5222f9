// SharedMemMgr: the registry of shared memory regions, the one object of the
// shmmgr program.
//
// Peers register regions under a key (`region_id`, 0 to mgr::MaxRegions - 1)
// on the RegisterRegion service and ask for a key on the RequestRegion
// service; the manager answers through its SendRegion subject with the very
// region that was registered, the same shared memory. A request for a key
// that has no region yet is held in the key's row and answered, oldest
// first, when a region arrives. The services, the entries' selectors and
// the items are those of manager/protocol.h.
//
// The manager also publishes the registry (each key's region, registrar,
// held requests and answers) in a table for objrun's live view
// (platform/runtime/published_table.h); it reads nothing back from it.
//
// Ownership: each registered row keeps one reference on its region for the
// life of the process; nothing is ever removed from the registry, and the
// subject, the observers and the registry are never freed.
//
// Threading: the system runs one entry at a time; the handlers below are
// called only from the object's entries.
#ifndef MANAGER_SHARED_MEM_MGR_H_
#define MANAGER_SHARED_MEM_MGR_H_

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>

#include "manager/protocol.h"
#include "platform/os/types.h"
#include "platform/runtime/events.h"
#include "platform/runtime/object.h"
#include "platform/runtime/observer.h"
#include "platform/runtime/published_table.h"
#include "platform/runtime/subject.h"

class RCRegion;

// Held requests one object may have in the registry at a time, over all
// keys; a request beyond it is refused with a line. A constant of the build
// (-DSMM_MAX_HELD_REQUESTS=N), like every other setting of the manager.
#ifndef SMM_MAX_HELD_REQUESTS
#define SMM_MAX_HELD_REQUESTS 131072
#endif
constexpr uint32_t MaxHeldRequests = SMM_MAX_HELD_REQUESTS;

// Distinct regions (memory id and offset) that the registry may keep through
// its rows. Every registered region stays kept for the life of the process,
// also once replaced, and a peer can name any offset of its memory, so this
// bounds the records the rows keep and, with them, the manager's mappings
// (well below the system's limit of 65,530 a process); a registration that
// would add a region beyond it is refused, with a line the first time.
// Registering the region a row holds already adds nothing.
#ifndef SMM_MAX_KEPT_REGIONS
#define SMM_MAX_KEPT_REGIONS 32768
#endif
constexpr uint32_t MaxKeptRegions = SMM_MAX_KEPT_REGIONS;

// The runtime's bounds of what a subject and an observer keep for a peer
// must let every honest peer of the registry have its data: a requester's
// queue holds the answers of all the requests it may have held, and every
// region the registry keeps may be out to one requester, or kept from one
// registrar, at once.
static_assert(MaxHeldRequests <= OSubject::MaxQueue, "a requester's queue holds its held requests");
static_assert(MaxKeptRegions + mgr::MaxRegions <= OSubject::MaxOutstanding,
              "every kept region may be out to one requester");
static_assert(MaxKeptRegions + mgr::MaxRegions <= OObserver::MaxKept,
              "every kept region may come from one registrar");

// A request held in a row: where the answer goes, and the object that sent
// the request (whose count of held requests it is in).
struct HeldRequest {
  EntryAddress requester;
  OID from;
  MemoryRegionID memory;  // of the request's item, for the published table
};

// One row of the registry. While `registered` is null, `pending` holds the
// requests for the row's key in order of arrival; once a region is
// registered `pending` stays empty. The row owns one reference on
// `registered` and keeps it when a later registration replaces it; only a
// registration of the very memory it holds (same memory id and offset)
// takes no reference of its own, so a registrar that streams one region
// costs one record.
struct RegionSlot {
  RCRegion* registered = nullptr;
  std::list<HeldRequest> pending;
  OID registrar = 0;      // who registered `registered`
  uint32_t replaced = 0;  // registrations after the first
  uint32_t answers = 0;   // regions sent for the key
};

// The registry as the manager publishes it for objrun's live view, one row
// a key: its columns, in this order.
enum PublishedColumn : uint32_t {
  ColKey,
  ColRegion,     // memory id of the registered region
  ColSize,       // its size, the 8-byte header included (GetDataSize() + 8)
  ColRegistrar,  // object
  ColReplaced,
  ColHeld,        // requests held now
  ColRequesters,  // the oldest PublishedHeld held requests' senders
  ColRequests,    // the memory of their items
  ColAnswers,
};
constexpr uint32_t PublishedHeld = 8;

namespace mgr {

// Where each service's end is in the manager's `subjects` and `observers`:
// its one subject, SendRegion's, and an observer for each of RequestRegion
// and RegisterRegion. An observer's index is also that of its NotifyEvents
// and the N of its line "AssertReady() failed for observer[N]".
enum SubjectIndex : int32_t { SendRegion = 0, SubjectCount };
enum ObserverIndex : int32_t { RequestRegion = 0, RegisterRegion = 1, ObserverCount };

}  // namespace mgr

class SharedMemMgr : public OObject {
 public:
  // Writes the constructor banner and makes the registry's empty rows. The
  // services come into being in DoInit.
  SharedMemMgr();
  ~SharedMemMgr() override;

  // Creates the subject and both observers and registers the services.
  OStatus DoInit(const SystemEvent& event) override;
  // Asserts readiness on both observers.
  OStatus DoStart(const SystemEvent& event) override;
  // Withdraws readiness on both observers.
  OStatus DoStop(const SystemEvent& event) override;
  // Writes its banner; the runtime withdraws the service entries afterwards.
  OStatus DoDestroy(const SystemEvent& event) override;

  void ReadySendRegion(const ReadyEvent& event);
  // Answers or holds every request of a RequestRegion notification.
  void RequestRegion(const NotifyEvent& event);
  // Registers every region of a RegisterRegion notification and answers
  // the requests held for its key.
  void RegisterRegion(const NotifyEvent& event);

  // The object's ends, for the entries of its EntryTable and for tests:
  // SendRegion, then the RequestRegion and RegisterRegion observers; null
  // before DoInit.
  static OSubject* SendRegionSubject();
  static OObserver* RequestRegionObserver();
  static OObserver* RegisterRegionObserver();

  // The published registry; null when it could not be laid out.
  const PublishedTable* Published() const { return published.get(); }

  // Test seam for the bounds of the build (MaxHeldRequests, MaxKeptRegions).
  void SetLimitsForTesting(uint32_t maxHeld, uint32_t maxKept);

 private:
  // Sends `row`'s region to `requester` as one notification.
  void Answer(const EntryAddress& requester, RegionSlot& row);
  // Writes key `id`'s row of the published table anew.
  void Publish(int32_t id);
  // Holds the request in `event`'s item `item` in `row`, unless its sender
  // has reached its bound (then the line, and false).
  bool Hold(RegionSlot& row, const EntryAddress& requester, const NotifyEvent& event, int32_t item);
  // Keeps `region` in a row, unless that would keep one distinct region
  // more than the bound (then the line the first time, and false).
  bool Keep(RCRegion* region, const NotifyEvent& event);

  OSubject* subjects[mgr::SubjectCount];     // by mgr::SubjectIndex
  OObserver* observers[mgr::ObserverCount];  // by mgr::ObserverIndex
  RegionSlot* regions;
  std::map<OID, uint32_t> heldBy;  // held requests of each sending object
  std::set<uint64_t> kept;         // the rows' regions, by memory id and offset
  bool keptBoundSaid = false;
  uint32_t maxHeld;
  uint32_t maxKept;
  std::unique_ptr<PublishedTable> published;
};

// The process's one instance, defined by the program (or a test).
SharedMemMgr& TheSharedMemMgr();

// The object's table of entries (ten and the -1 row), which reach the
// object through TheSharedMemMgr().
extern const EntryTableRow EntryTable[11];

#endif  // MANAGER_SHARED_MEM_MGR_H_
