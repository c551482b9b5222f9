// objrun's side of every message an object sends it: it answers the calls
// that objects make to the system (services, shared memory, lifecycle
// answers, which it records in the run's ObjectDirectory for the run to
// read), makes the channels between connected objects (their
// object-to-object messages go there, never through objrun), and drops with a
// line everything that is malformed or not allowed, object-to-object
// messages included.
#ifndef OBJRUN_SYSTEM_CALLS_H_
#define OBJRUN_SYSTEM_CALLS_H_

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "objrun/boot_file.h"
#include "objrun/connection_table.h"
#include "objrun/object_directory.h"
#include "objrun/object_link.h"
#include "objrun/region_table.h"
#include "objrun/service_registry.h"
#include "platform/transport/drop_report.h"

class SystemCalls {
 public:
  // `objects` and `boot` must outlive this. `regionLimit`: the most
  // regions one object may have in the region table.
  SystemCalls(ObjectDirectory* objects, const BootFile* boot, uint32_t regionLimit);
  SystemCalls(const SystemCalls&) = delete;
  SystemCalls& operator=(const SystemCalls&) = delete;

  // A datagram that object `from` sent. Takes its descriptor.
  void Handle(OID from, Datagram* datagram);

  // Once every object has finished Init: reports each connect line that
  // names a service no object registered, one line each with the closest
  // registered name when one is close ("did you mean"; looked for the
  // first MaxSuggestions missing names only). False when there was one: a
  // boot mistake, and the run ends before Start.
  bool CheckConnectNames() const;
  static constexpr size_t MaxSuggestions = 64;

  // The service manager's round: for every connect line (whose names are
  // registered: CheckConnectNames), makes sure a channel joins the two
  // objects, then tells the observer's entry to connect to the subject's.
  void ConnectAll();
  // The same for a restarted object `oid`, once it has finished Init: the
  // connect lines that join one of its services to one of a running
  // object (or to another of its own). A line repeated in the boot file
  // was reported at boot and is skipped without a word.
  void ConnectObject(OID oid);

  // For --idle: a count that changes whenever a message moves on any
  // channel, and whether a channel holds a message not read yet.
  struct ChannelState {
    uint64_t progress = 0;
    bool inTransit = false;
  };
  ChannelState Channels() const;
  // Whether every connection made has reported its handshake finished.
  bool ConnectionsSettled() const;
  // The same for the connections of object `oid`.
  bool ConnectionsSettled(OID oid) const;
  // Reports each connection still waiting for its handshake (`only` not
  // 0: each of object `only`'s).
  void ReportUnsettled(const std::string& seconds, OID only = 0) const;

  // Object `oid` has gone, its link read to its end: its services are
  // withdrawn, its regions dealt with (RegionTable::ObjectGone) and its
  // connections removed. A peer joined to it by a channel acts on the
  // channel's hang-up; only when it died on its own and a peer has no
  // channel to it (it could not be made) does objrun tell that peer with
  // KindDisconnect on its own registered entry, naming the dead object's
  // entry of that connection. Nothing of `oid` is kept after it (its
  // services' prefixes, its count of channels): ask for them before.
  void ObjectGone(OID oid, bool diedOnItsOwn);

  // For the status tables.
  const RegionTable& Regions() const { return regions_; }
  std::vector<Connection> Connections() const { return connections_.All(); }
  // The channels made for object `oid` in the run, those to its dead
  // peers included: the bound of what its backlogs can hold.
  uint32_t ChannelsOf(OID oid) const;
  // The first parts of the services that `oid` registered in the run
  // ("Writer" of "Writer.Data.Region.S"), sorted.
  std::vector<std::string> PrefixesOf(OID oid) const;
  // The channels whose rings objrun made, by (lower oid, higher).
  std::vector<std::pair<OID, OID>> Rings() const;
  // The objects that anything is kept of (RegionTable::ObjectsKept, the
  // channels, the prefixes): an ended one only while the region table
  // keeps it.
  std::set<OID> ObjectsKept() const;

 private:
  // Report for a line that an object's message causes: each line once,
  // then as a count at most once a second (LineLimits), so that an object
  // that floods objrun with what it refuses does not flood its log too.
  void ReportPerMessage(const std::string& text);
  void Drop(OID from, const std::string& reason);
  void Reply(OID to, uint32_t call, sError status, uint32_t value);
  // The answer to an attach that carries `fd` and names the region's
  // `creator`; a failure when the descriptor cannot go along.
  void ReplyWithDescriptor(OID to, uint32_t call, uint32_t value, const SharedDescriptor& fd,
                           OID creator);
  void SendToEntry(const EntryAddress& to, uint32_t kind, const void* payload, uint32_t bytes);

  void HandleSystemCall(OID from, Datagram* d, int fd);
  // Records the answer in the directory, and reports one that is wrong:
  // to a phase never sent, or a status other than 0.
  void LifecycleDone(OID from, const Datagram& d);
  void RegisterService(OID from, const Datagram& d);
  void ShmNew(OID from, const Datagram& d, int fd);
  // Why a KindShmNew came without a descriptor, when objrun can tell (it
  // had no room for one); else empty.
  static std::string MissingMemfdReason();
  void ShmById(OID from, const Datagram& d);
  // Takes the bound an object announced, within objrun's own.
  void AheadBound(OID from, uint32_t regions);
  // Sends what the region table owes: descriptors ahead and withdrawals.
  void SendAhead();
  void Connected(OID from, const Datagram& d);
  // An object-to-object message on the system's link: dropped, with why.
  void Refuse(OID from, const Datagram& d);
  // ConnectAll (`only` 0) and ConnectObject (`only` the object).
  void ConnectLines(OID only);
  // Makes the channel between objects `a` and `b` unless they have one.
  void MakeChannel(OID a, OID b);
  void ChannelEnded(OID from, const Datagram& d);
  // "<boot file>:<line>", and the same followed by the connect line's names.
  std::string Where(int line) const;
  std::string WhereAndWhat(int line) const;

  ObjectDirectory* objects_;
  const BootFile* boot_;
  ServiceRegistry services_;
  RegionTable regions_;
  ConnectionTable connections_;
  // objrun's own mapping of each channel's rings, read for --idle only, by
  // (lower oid, higher), until either object ends.
  std::map<std::pair<OID, OID>, void*> channels_;
  std::map<OID, uint32_t> channelsMade_;           // see ChannelsOf; until the object ends
  std::map<OID, std::set<std::string>> prefixes_;  // see PrefixesOf; until the object ends
  LineLimits lines_;                               // ReportPerMessage
};

#endif  // OBJRUN_SYSTEM_CALLS_H_
