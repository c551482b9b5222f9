// ShmBridge: the one object of the shmbridge program, which makes a
// registration on one machine a registration on another, over Cyclone DDS.
//
// Export: peers' registration subjects are connected to its Export observer
// as well as to the manager. Each registration of a key that this machine
// exports is published as the next version of that key: the key, a version
// counted per key from 1, and the region's bytes after its header, which
// DDS serializes straight from the mapping.
//
// Import: each version of a key that this machine imports, from the peer
// that the configuration names for it, becomes a copy that the bridge
// registers with its own manager under the same key. A version that fits
// the copy is written into it in place (registered once, the registry does
// not grow); a larger one goes into a new region, registered, replacing.
// The bridge keeps every region it made for the life of the process: the
// registry never gives one back.
//
// Ownership: the copies are the bridge's own (its creator references); the
// regions it is sent for export are the peers', held only while an entry
// publishes them. DDS runs threads of its own that only wake the entry loop
// (DdsLink); everything else runs in the object's entries, one at a time.
#ifndef BRIDGE_SHM_BRIDGE_H_
#define BRIDGE_SHM_BRIDGE_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bridge/bridge_config.h"
#include "bridge/dds_link.h"
#include "platform/runtime/events.h"
#include "platform/runtime/object.h"
#include "platform/runtime/observer.h"
#include "platform/runtime/subject.h"
#include "platform/transport/drop_report.h"
#include "region/smm_shared_mem_region.h"

// The bridge's services, for boot files.
constexpr char BridgeRegisterService[] = "ShmBridge.RegisterRegion.SMMSharedMemRegion.S";
constexpr char BridgeExportService[] = "ShmBridge.Export.SMMSharedMemRegion.O";
// The manager's service that the bridge's registrations go to.
constexpr char ManagerRegisterService[] = "SharedMemMgr.RegisterRegion.SMMSharedMemRegion.O";
// How long a copy may wait for the manager before the bridge says so.
constexpr std::chrono::seconds RegisterPatience{5};

enum BridgeSelector : int32_t {
  SelBridgeRegisterControl = 4,
  SelBridgeRegisterReady = 5,
  SelBridgeExportConnect = 6,
  SelBridgeExportNotify = 7,
  SelBridgeWake = 8,
};

class ShmBridge : public OObject {
 public:
  ShmBridge() = default;

  // Reads the configuration, registers the services and sets the ends'
  // entries. A configuration that cannot be used: its line, and the bridge
  // does nothing else (its ends answer, nothing crosses).
  OStatus DoInit(const SystemEvent& event) override;
  // Joins the DDS domain and asserts readiness for registrations to export.
  OStatus DoStart(const SystemEvent& event) override;
  OStatus DoStop(const SystemEvent& event) override;

  // Publishes the registrations of a notification on the Export observer.
  void Export(const NotifyEvent& event);
  // The manager is ready for registrations: what waited for it goes now.
  void RegistrationsReady(const ReadyEvent& event);
  // The wake-up entry: peers that came or went, the versions that arrived,
  // what DDS's filter dropped, and copies that waited too long.
  void Woken();

  static OSubject* Registrations();
  static OObserver* Exports();

 private:
  // An import copy of one key.
  struct Copy {
    SMMSharedMemRegion region;
    uint32_t capacity = 0;    // data bytes the region holds
    bool registered = false;  // with the manager; a spare page is not, until used
    uint64_t version = 0;     // the version its bytes are, and the peer's name
    std::string peer;
    uint32_t size = 0;
    bool faulted = false;  // its pages are mapped: a version needs no prefault
  };
  // A copy in a new region sent to the manager and not known to be taken:
  // the manager asserts readiness after it has handled each notification,
  // so the first ready from an observer after the notification went to it
  // says that its row holds the copy. `waiting` has the observers yet to
  // say so, each with the count of notifications sent to it that includes
  // this one (OSubject::Counts::sent). The bridge sends each region once
  // and the manager keeps what it is sent, so no ready of the manager's
  // hands a region back ahead of the notification it follows.
  struct Pending {
    bool active = false;
    bool told = false;  // the line that it waits was said
    std::chrono::steady_clock::time_point due;
    std::map<uint64_t, uint32_t> waiting;
  };
  // A writer matched in the domain, and the last version of each key taken
  // from it. `owns`: it is its peer's writer, the first live one that
  // announced the name; another writer of the same name is refused.
  struct Writer {
    KnownWriter known;
    std::map<int32_t, uint64_t> last;
    bool owns = false;
  };
  // Why a version is refused: the text of its line, and its cause (the
  // check and the writer, not the key or version) for the line limits.
  struct Refused {
    std::string why;
    std::string cause;
  };

  // Empty `why` when `version` may be made a copy; else why not.
  Refused Refusal(const ArrivedVersion& version, uint64_t handle, const Writer* writer) const;
  // A refusal's line, the first of its cause at once and then a count at
  // most once a second (`times` refusals for this one call).
  void SayRefused(const std::string& line, const std::string& cause, uint32_t times = 1);
  // The lines of what DDS's filter dropped since the last look.
  void SayFiltered();
  // The registration of `key`'s copy went to the observers: wait for them.
  // `before`: Handled() before it went.
  void AwaitManager(int32_t key, const std::map<uint64_t, uint32_t>& before);
  // Per observer, the notifications sent, queued or dropped so far.
  std::map<uint64_t, uint32_t> Handled() const;
  // A ready from `observer`: the copies it has now taken are registered.
  void Confirm(const EntryAddress& observer);
  // What the registration subject has sent each observer, as of now.
  void NoteSent();
  // Says which copies (and versions waiting in DDS) have waited past
  // RegisterPatience, and sets the alarm for the next due.
  void CheckPatience();
  void Alarm(std::chrono::steady_clock::time_point due);
  void Import(const ArrivedVersion& version, Writer* writer);
  // A new region for `size` data bytes under `key`, registered; false with a
  // line when none can be had.
  bool NewCopy(int32_t key, uint32_t size, Copy* copy);
  // Bytes of the region that `size` data bytes take: header, whole pages.
  static uint64_t RegionBytes(uint32_t size);
  // Makes a spare page for each imported key while the budget allows, so
  // that a first version that fits needs no call to the system.
  void MakeSparePages();
  // Makes the spare region that the last new copy asked for, when there is
  // none, a first version of some key is still to come and the budget
  // allows: after the copy's registration has gone, off every version's path.
  void MakeSpare();
  // Whether the spare region is there and of `bytes` region bytes.
  bool SpareFits(uint64_t bytes) const { return spare_.region.IsValid() && spareBytes_ == bytes; }
  bool FitsBudget(uint64_t bytes) const;
  bool IsImportMemory(const SMMSharedMemRegion& region) const;
  // The peer a writer announced, for the lines.
  static std::string PeerName(const KnownWriter& writer);
  void WatchWriters();
  // A live writer that announces `peer` and may take it over, if any.
  uint64_t HeirOf(const std::string& peer) const;
  void Say(const std::string& line) const;

  BridgeConfig config_;
  bool usable_ = false;
  bool open_ = false;
  DdsLink dds_;
  OSubject registrations_;
  OObserver exports_;
  uint64_t exported_[BridgeKeys] = {};  // the last version published of each key
  Copy copies_[BridgeKeys];
  // A region made ahead, of the size of the last new copy, its pages mapped:
  // the next first version of that size goes into it with no call to the
  // system and no page to fault. Counted in the budget like every region it
  // made; at most one at a time, so at most one is never used.
  Copy spare_;
  uint64_t spareBytes_ = 0;                // its region bytes
  uint64_t spareWanted_ = 0;               // the region bytes of the spare the entry makes next
  std::vector<SMMSharedMemRegion> made_;   // every import region, kept
  std::set<MemoryRegionID> importMemory_;  // the memory of made_
  uint64_t bytesMade_ = 0;
  std::map<uint64_t, Writer> writers_;     // by instance handle
  std::map<std::string, uint64_t> peers_;  // a peer's writer, by the peer's name
  Pending pending_[BridgeKeys];
  std::map<uint64_t, uint32_t> sentSeen_;  // notifications sent, by observer
  // Versions that wait in DDS while no manager is connected: since when.
  bool unconnectedWait_ = false;
  bool unconnectedTold_ = false;
  std::chrono::steady_clock::time_point unconnectedDue_;
  std::string unconnectedWhat_;  // "key K version V from peer P"
  int alarm_ = -1;               // a timerfd; a thread of its own wakes the loop at it
  std::chrono::steady_clock::time_point alarmAt_;
  bool alarmSet_ = false;
  LineLimits refusals_;
};

// The process's one bridge.
ShmBridge& TheBridge();

#endif  // BRIDGE_SHM_BRIDGE_H_
