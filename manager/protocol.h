// The region manager's protocol: what a peer of SharedMemMgr sends where,
// and what comes back. The manager, the peer kit and every program that
// talks to the manager take its names, selectors and sizes from here; it is
// the one header of manager/ that a peer includes.
//
// The manager is one object with three services, which objrun's connect
// lines join to a peer's (subject first, then observer):
//
//   <peer>.RequestRegion.RequestInfo.S          RequestRegionService
//   <peer>.RegisterRegion.SMMSharedMemRegion.S  RegisterRegionService
//   SendRegionService                           <peer>.<name>.SMMSharedMemRegion.O
//
// - A request is an item that begins with a RequestInfo (RequestItemSize
//   bytes): the key, and the notify entry of the peer's observer that is to
//   receive the answer. The manager answers on SendRegion with the region
//   registered under the key, the very memory, one notification to that
//   entry. A key with no region yet holds the request, and the key's
//   registration answers the held requests, oldest first.
// - A registration is an item that is a registered region
//   (SMMSharedMemRegion), its key in the first RegisterItemMinSize bytes of
//   its RegionHeader. It replaces the key's region for later requests.
// - Keys are 0 to MaxRegions - 1. A key out of range, an item shorter than
//   its size above, or a bound of the manager's reached is refused with a
//   line on the manager's standard output, and the rest of its
//   notification is dropped: nothing comes back for them.
// - The manager hands every item back to the sender's subject at its next
//   ready message: a request handed back has been answered or held.
// - The manager's observers ask the peers' subjects for ObserverSkipCount,
//   ObserverMinQueue and ObserverMaxQueue: each notification goes as soon
//   as the manager is ready, and beyond ObserverMaxQueue waiting the peer's
//   subject drops the oldest. What the manager's subject keeps queued for a
//   peer is the peer's observer's own maxQueue.
//
// Only constants, the request's layout and the layouts of region/: no
// code, nothing of the runtime.
#ifndef MANAGER_PROTOCOL_H_
#define MANAGER_PROTOCOL_H_

#include <cstddef>
#include <cstdint>

#include "platform/os/types.h"
#include "region/smm_shared_mem_region.h"

// What a peer sends to ask the manager for the region registered under a
// key. It lies at the start of a request item's memory, in the machine's
// byte order. Outside namespace mgr: it is the payload the service names
// (RequestRegion.RequestInfo), and peers have always written it so.
struct RequestInfo {
  int32_t region_id;       // the key of the wanted region
  EntryAddress requester;  // the notify entry to which the region is sent
};
static_assert(sizeof(RequestInfo) == 12, "RequestInfo is read from shared memory");
static_assert(offsetof(RequestInfo, region_id) == 0, "RequestInfo layout");
static_assert(offsetof(RequestInfo, requester) == 4, "RequestInfo layout");
static_assert(offsetof(RequestInfo, requester) + offsetof(EntryAddress, selector) == 8,
              "RequestInfo layout");

namespace mgr {

// The manager's services, as its object registers them and boot files
// name them.
inline constexpr char SendRegionService[] = "SharedMemMgr.SendRegion.SMMSharedMemRegion.S";
inline constexpr char RequestRegionService[] = "SharedMemMgr.RequestRegion.RequestInfo.O";
inline constexpr char RegisterRegionService[] = "SharedMemMgr.RegisterRegion.SMMSharedMemRegion.O";

// The keys of the registry: 0 to MaxRegions - 1.
inline constexpr int32_t MaxRegions = 10;

// The bytes the manager reads of an item: a request's RequestInfo, and a
// registration's key (the region's data follows the whole RegionHeader).
inline constexpr uint32_t RequestItemSize = sizeof(RequestInfo);
inline constexpr uint32_t RegisterItemMinSize = sizeof(RegionHeader::region_id);
static_assert(RequestItemSize == 12, "the manager reads 12 bytes of a request");
static_assert(offsetof(RegionHeader, region_id) == 0, "the key opens a registered region");
static_assert(RegisterItemMinSize == 4, "the manager reads the 4-byte key of a registration");

// What the manager's two observers ask of the subjects connected to them.
inline constexpr uint32_t ObserverSkipCount = 0;
inline constexpr uint32_t ObserverMinQueue = 1;
inline constexpr uint32_t ObserverMaxQueue = 16;

// The entries of the manager's object. Peers reach them through the
// connections that objrun makes, never by number; the numbers are for its
// entry table and for programs that drive its entries themselves (tests,
// benchmarks, fuzz targets, a peer that forges messages).
enum ManagerSelector : int32_t {
  SelInit = 0,
  SelStart = 1,
  SelStop = 2,
  SelDestroy = 3,
  SelSendRegionControl = 4,
  SelSendRegionReady = 5,
  SelRequestRegionConnect = 6,
  SelRegisterRegionConnect = 7,
  SelRequestRegionNotify = 8,
  SelRegisterRegionNotify = 9,
};

}  // namespace mgr

#endif  // MANAGER_PROTOCOL_H_
