// RegionPeer: the part that every peer of the region manager has, in one
// base class: its entries, its two subjects and its observer, wired to the
// manager's three services, one connect line of the boot file each
// (subject, then observer):
//
//   <name>.RequestRegion.RequestInfo.S          mgr::RequestRegionService
//   <name>.RegisterRegion.SMMSharedMemRegion.S  mgr::RegisterRegionService
//   mgr::SendRegionService                      <name>.ReceiveRegion.SMMSharedMemRegion.O
//
// A concrete peer says what it does at Start (OnStart) and, if it asks for
// regions, with each one that reaches it (OnReceive); Request and Register
// do the talking. The kit
// speaks the manager's protocol (manager/protocol.h: its service names and
// items); it does not link the manager.
//
// What it watches for the peer, so that nothing is lost without a word:
// - its observer keeps up to DefaultMaxQueue answers queued in the
//   manager, so that several held requests answered by one registration
//   all arrive (SetMaxQueue changes it);
// - OnHandedBack tells the peer when the manager has handed a request's
//   region back, i.e. has taken the request (answered it or holds it);
// - Outstanding() counts the requests sent and not yet answered;
// - a line on standard error when one of its subjects drops a queued
//   notification (the manager's observers keep at most
//   mgr::ObserverMaxQueue, 16, queued for it), and when its outstanding
//   requests pass its observer's maxQueue.
//
// There is one peer per program: the entries reach it through a global, so
// the peer is one static object of the program, and main() is
//   int main() { return RunObject(RegionPeer::Entries()); }
//
// Threading: one entry at a time, like every object.
#ifndef KIT_REGION_PEER_H_
#define KIT_REGION_PEER_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "manager/protocol.h"
#include "platform/runtime/events.h"
#include "platform/runtime/object.h"
#include "platform/runtime/observer.h"
#include "platform/runtime/subject.h"
#include "region/rc_region.h"
#include "region/smm_shared_mem_region.h"

// The items one notification carries at most (SetData answers oNO_MEMORY
// for one more). Request and Register send one item a notification; a peer
// that adds several to a subject itself must Notify before going beyond.
constexpr int32_t MaxItemsPerNotification = NotifyEvent::MaxItems;

class RegionPeer : public OObject {
 public:
  // Answers queued for the peer in the manager before the oldest is dropped.
  static constexpr uint32_t DefaultMaxQueue = 256;

  // `name` prefixes the peer's service names (above) and its warnings.
  explicit RegionPeer(const std::string& name);
  ~RegionPeer() override;

  // Registers the services and sets the ends' entries.
  OStatus DoInit(const SystemEvent& event) final;
  // Asserts readiness on the observer, then OnStart.
  OStatus DoStart(const SystemEvent& event) final;
  // Withdraws readiness on the observer.
  OStatus DoStop(const SystemEvent& event) final;

  // What the three calls answer, by name (platform/os/types.h):
  //
  //   status          Request(key)     Register(key, bytes, size)  Register(region)
  //   oSUCCESS        sent or queued   sent or queued              sent or queued
  //   oINVALID_ARG    IsKey(key) false IsKey(key) false, or null   an empty handle
  //                                    bytes with a size
  //   oNO_MEMORY      no request item  no new region               -
  //   oNOT_CONNECTED  no manager       no manager                  no manager
  //
  // Any status but oSUCCESS: nothing was sent, and Request counted nothing
  // in Outstanding(). A bad key is refused the same way by the two calls
  // that take one, before anything is made or sent, since the manager would
  // only refuse it with a line and never answer (docs/manager.md).
  // Register(region) sends whatever key the region's header holds: the
  // manager's line for a bad one is its answer to that region.

  // Whether the manager's registry has key `region_id`: 0 to
  // mgr::MaxRegions - 1.
  static bool IsKey(int32_t region_id) { return region_id >= 0 && region_id < mgr::MaxRegions; }

  // Asks the manager for the region registered under `region_id`; it
  // arrives at OnReceive, at once or when somebody registers it. oSUCCESS
  // when the request went to the subject (sent, or queued until the
  // manager is ready); oINVALID_ARG for a key that is none, oNO_MEMORY
  // when its memory cannot be had and oNOT_CONNECTED when the manager is
  // not connected: then nothing is sent or counted.
  OStatus Request(int32_t region_id);
  // Sends `region` (its key already stamped, and not checked here) to the
  // manager for registry. oSUCCESS when sent or queued; oINVALID_ARG for
  // an empty handle, oNOT_CONNECTED without the manager: then nothing is
  // sent.
  OStatus Register(const SMMSharedMemRegion& region);
  // Registers `size` bytes from `bytes` under `key`, the rest of the data
  // zeroed. They go into the peer's own region for the key when they fit
  // its data, and that same memory is registered again: whoever holds it
  // sees the new bytes at once. Else into a new region, of at least twice
  // the old one's data, which becomes the peer's own for the key; the kit
  // keeps the old one too, since the manager and earlier requesters still
  // hold it and its memory must not be reused under them. oINVALID_ARG for
  // a key that is none (IsKey), or null bytes with a size: nothing is made
  // or sent; oNO_MEMORY when a new region cannot be had (the own region is
  // left as it was); else as Register (written in place, the bytes stay
  // there).
  OStatus Register(int32_t key, const void* bytes, uint32_t size);

  // Requests sent and not yet answered. A request that the manager refuses
  // (past its bound of held requests) is never answered and stays counted;
  // one that the peer's own subject dropped is not counted, nor one that
  // Request refused (a bad key goes nowhere).
  uint32_t Outstanding() const { return outstanding_; }
  // The observer's maxQueue, handed to the manager when it connects: set
  // it before (in the constructor of the concrete peer, or before Init).
  void SetMaxQueue(uint32_t maxQueue) { receiver_.maxQueue = maxQueue; }
  uint32_t MaxQueue() const { return receiver_.maxQueue; }

  // The table of the peer's entries (selectors 0 to 9 and -1), for main().
  static const EntryTableRow* Entries();

 protected:
  // Called at Start, once the observer is ready for answers.
  virtual void OnStart() = 0;
  // Called for each region that the manager sent (Outstanding() already
  // counts its answer). GetDataSize() is how many bytes GetData() holds.
  // By default nothing: a peer that only registers need not define it.
  virtual void OnReceive(SMMSharedMemRegion& region);
  // Called when the manager has handed back the request for `region_id`:
  // it has taken the request and answered or held it. Oldest first.
  virtual void OnHandedBack(int32_t region_id);
  // Called when the manager has handled the registrations sent so far and
  // is ready for the next: a producer that streams registers its next
  // version from here, so that none waits in the queue that the manager's
  // observer bounds (mgr::ObserverMaxQueue) and none is dropped. By default
  // nothing.
  virtual void OnRegistrationTaken();

  const std::string& Name() const { return name_; }

 private:
  // A request sent and not yet handed back; the peer keeps a reference on
  // its record to see the subject let go of it.
  struct SentRequest {
    RCRegion* record;
    int32_t region_id;
  };
  // Why the subject may have let go of a request's record.
  enum class LetGo { HandedBack, Dropped };

  // The peer's ends and their handling, for its entries.
  static OSubject* Registrations();
  static OObserver* Receiver();
  static void RequestsControl(void* msg);
  static void RequestsReady(void* msg);
  static void RegistrationsReady(void* msg);
  static void Received(const NotifyEvent& event);

  // SetData and NotifyObservers on `subject`, with the warning for what
  // its queues dropped meanwhile.
  OStatus Send(OSubject& subject, RCRegion* region);
  // Runs `step` on `subject` and warns for what its queues dropped meanwhile.
  template <typename Step>
  void Watch(OSubject& subject, Step step);
  // Forgets the requests whose record only the peer still holds.
  void Release(LetGo why);
  void Answered(int32_t region_id);
  // The warning lines, on standard error.
  void WarnDropped(OSubject& subject, uint32_t count);
  void WarnOutstanding() const;

  std::string name_;
  OSubject requests_;
  OSubject registrations_;
  OObserver receiver_;
  // The regions that Register(key, bytes, size) wrote, by key: the last
  // one of each key (reused while the bytes fit) and those it replaced.
  std::map<int32_t, SMMSharedMemRegion> own_;
  std::vector<SMMSharedMemRegion> replaced_;
  std::vector<SentRequest> sent_;               // oldest first
  std::map<int32_t, uint32_t> outstandingFor_;  // by key
  uint32_t outstanding_ = 0;
  uint32_t requestsDropped_ = 0;       // notifications dropped by requests_
  uint32_t registrationsDropped_ = 0;  // and by registrations_
};

#endif  // KIT_REGION_PEER_H_
