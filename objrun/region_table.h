// The system-wide table of shared memory regions. Every region is a memfd
// that its creator handed over; the table holds one descriptor per region
// and hands it (through the link) to the objects that may attach it.
//
// Identifiers are handed out once (1, 2, ...) and never reused in a run, so
// a stale identifier can never reach another object's memory.
//
// The table knows who holds each region: its creator until it deletes the
// region or ends, and every object that attached it until it reports a
// detach or ends. Messages naming a region travel on the channels between
// objects, which objrun does not see; so a region also stays while any
// object that ever held it may still name it to a peer: while that object
// has a channel whose peer has neither reported it read to its end
// (KindChannelEnded) nor ended, unless it reported that it detached the
// region for good (no record of it left there, its creator ended). A region
// that its creator has let go of is released once none of that holds;
// until then it counts against its creator's limit.
//
// Descriptors ahead: when a region is allowed, and when an object comes to
// hold an allowed region, the table sends its descriptor ahead to each
// object that reads a channel of that holder and has announced a bound,
// and to the readers of those objects' channels (two channels from the
// holder: the manager's requesters, for a registrar's region), so that the
// first notification naming it maps it with no call
// (platform/os/system_port.h). Such an object holds nothing until it
// answers that it mapped it (KindAheadTaken), so that the holders stay the
// objects that map the region; but the region is not released while a
// descriptor sent ahead is unanswered, so that an answer always finds it:
// it is withdrawn (KindRegionWithdrawn) instead, and released once answered.
// At most the receiver's bound are unanswered at a time; at the bound the
// receiver's oldest is withdrawn and the new one not sent: the receiver
// attaches that region by a call if it ever needs it.
#ifndef OBJRUN_REGION_TABLE_H_
#define OBJRUN_REGION_TABLE_H_

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "objrun/object_link.h"
#include "objrun/status_tables.h"
#include "platform/os/types.h"

class RegionTable {
 public:
  // `limit`: the most regions one object may have in the table at a time.
  explicit RegionTable(uint32_t limit) : limit_(limit) {}
  RegionTable(const RegionTable&) = delete;
  RegionTable& operator=(const RegionTable&) = delete;

  // Takes `fd` (closed on failure too). The descriptor must be a regular
  // file (a memfd) open for reading and writing, at least `size` bytes long,
  // sealed against shrinking. sSUCCESS with a fresh `id`; sNO_MEMORY when the
  // creator has `limit` regions in the table already (or every id of the run
  // is handed out); sINVALID for a bad or missing descriptor.
  sError Add(OID creator, int fd, uint32_t size, MemoryRegionID* id);

  // Only the creator may allow other objects to attach, or delete (let go
  // of the region: the table forgets it once nobody else holds it).
  // sNOT_FOUND for an unknown id, or one its creator let go of already;
  // sDENIED for anyone else.
  sError Allow(OID caller, MemoryRegionID id);
  sError Delete(OID caller, MemoryRegionID id);

  // The descriptor, size and creator (0 once the creator has ended) of a
  // region that `caller` may attach: an allowed one, or its own. `caller`
  // holds it from now on. sNOT_FOUND for an unknown id, sDENIED for one not
  // allowed.
  sError Attach(OID caller, MemoryRegionID id, SharedDescriptor* fd, uint32_t* size, OID* creator);

  // `caller` reported that it no longer maps region `id`; `forGood`: nor
  // does any notification of it name the region any more, so it may no
  // longer name it to a peer either (unless it is the creator).
  void Detached(OID caller, MemoryRegionID id, bool forGood);

  // objrun made a channel between objects `a` and `b`.
  void ChannelMade(OID a, OID b);
  // `reader` has read the channel from `peer` to its end: nothing `peer`
  // sent reaches it any more.
  void ChannelEnded(OID reader, OID peer);

  // Object `oid` has ended: it holds nothing any more, reads no channel,
  // and its own regions are let go of (those never allowed are released at
  // once).
  void ObjectGone(OID oid);

  // The objects other than `creator` that map one of its regions now, or
  // were sent the descriptor of one ahead and have not answered.
  std::set<OID> AttachersOf(OID creator) const;

  // The most descriptors ahead objrun keeps unanswered for one object,
  // whatever it announces: each one may hold a released region until it is
  // answered. Sixteen times the objects' own default.
  static constexpr uint32_t MostAhead = 1024;
  // `oid` keeps at most `regions` descriptors ahead unmapped (0: none), or
  // MostAhead when it announced more: then false.
  bool SetAheadBound(OID oid, uint32_t regions);
  // `caller` answered the descriptor of `id` sent ahead: `mapped` (it
  // holds the region from now on) or closed. An answer to nothing sent is
  // ignored.
  void AheadTaken(OID caller, MemoryRegionID id, bool mapped);
  // A descriptor to send ahead (`withdraw` false: `fd`, `size`, `creator`,
  // 0 once it has ended), or the withdrawal of one.
  struct Ahead {
    OID to;
    MemoryRegionID id;
    bool withdraw;
    SharedDescriptor fd;
    uint32_t size;
    OID creator;
  };
  // What is owed since the last call, in order. The sender answers for a
  // push that cannot go with AheadTaken(to, id, false).
  std::vector<Ahead> TakeAhead();
  // The objects whose bound kept a descriptor from them since the last call.
  std::vector<OID> TakeBoundsReached();
  // Descriptors sent ahead to `oid` and not answered.
  uint32_t AheadSentTo(OID oid) const;

  // Regions of `creator` in the table, released ones not counted.
  uint32_t CountOf(OID creator) const;
  // The objects the table keeps anything of (a count of regions, a reader,
  // a holder, a past holder that may still name a region): the objects
  // that run, and an ended one only while its regions stand or a peer
  // still reads its channel. Flat over any number of ended objects.
  std::set<OID> ObjectsKept() const;
  size_t Count() const { return regions_.size(); }
  // Every region in the table, by id, for the status tables: its holders
  // are the objects that map it now (the creator until it deletes it or
  // ends, and everyone that attached it and has not reported a detach).
  std::vector<status::RegionRow> Rows() const;

 private:
  struct Region {
    OID creator;
    SharedDescriptor fd;
    uint32_t size;
    bool attachable;
    bool creatorHolds;  // until Delete or the creator's end
    bool creatorEnded;
    std::set<OID> holders;  // attached it and did not detach
    std::set<OID> held;     // the creator and everyone that ever attached it
    // Sent its descriptor ahead and not answered: the push's number in
    // the receiver's order, 0 once withdrawn.
    std::map<OID, uint64_t> pushed;
  };
  // An object that announced a bound of descriptors ahead.
  struct Receiver {
    uint32_t bound = 0;
    uint32_t unanswered = 0;
    std::map<uint64_t, MemoryRegionID> order;  // unanswered, not withdrawn
  };
  using Iterator = std::map<MemoryRegionID, Region>::iterator;
  static bool UsableDescriptor(int fd, uint32_t size);
  // Releases the region when nobody holds it any more; answers the next one.
  Iterator ReleaseIfUnheld(Iterator it);
  // Region `id` for a call that only its creator may make while it holds
  // it: sNOT_FOUND without such a region, sDENIED when `caller` is not the
  // creator; else sSUCCESS and `*it` the region.
  sError CreatorsCall(OID caller, MemoryRegionID id, Iterator* it);
  void ReleaseUnheld();
  // Whether `oid` may still name a region to a peer that reads it.
  bool MayName(OID oid) const;
  // Who reads the channels of object `oid`.
  struct Readers {
    std::set<OID> peers;
    bool gone = false;  // `oid` has ended
  };
  using ReadersIterator = std::map<OID, Readers>::iterator;
  // `it`'s object has no reader left: forgets it, and when it has ended,
  // forgets it as a past holder too (it can name nothing any more).
  // Answers the next one.
  ReadersIterator Unread(ReadersIterator it);
  // An ended object that can name no region any more.
  void ForgetPastHolder(OID oid);

  // Sends `it`'s descriptor ahead to the readers of `holder`'s channels,
  // and to theirs within `hops` channels of `holder`.
  void PushAround(Iterator it, OID holder, int hops = 2);
  // Sends it to `to` unless `to` holds it, has it, or may not have it.
  void PushTo(Iterator it, OID to);
  void Withdraw(Iterator it, OID to);

  uint32_t limit_;
  std::map<MemoryRegionID, Region> regions_;
  std::map<OID, uint32_t> counts_;  // regions in the table per creator
  // Per object with a reader: who still reads its channel. An object
  // without an entry has none.
  std::map<OID, Readers> readers_;
  MemoryRegionID next_ = 1;
  std::map<OID, Receiver> receivers_;
  uint64_t pushes_ = 0;
  std::vector<Ahead> ahead_;
  std::vector<OID> boundsReached_;
};

#endif  // OBJRUN_REGION_TABLE_H_
