// The object's end of its link to the system (objrun), and of its channels
// to the objects it is connected to.
//
// objrun starts every object with one end of a SOCK_SEQPACKET socketpair
// and its object id in the environment (OBJRUN_FD, OBJRUN_OID). Without
// them the process runs without a system: Get() answers null and the OS layer
// serves every call inside the process. Once open, the channel is the OS
// layer's port to the system (platform/os/system_port.h): the shared memory
// calls travel on it as KindShm* calls answered by KindSysReply.
//
// Object-to-object messages (control, control ack, ready, notify) go on the
// channel to their destination (platform/transport/peer_channel.h), which objrun
// hands over with KindChannel before anything else of a connection; to this
// object itself into a queue of its own, delivered after the running entry;
// everything else, and what has no channel, to the system. Order is kept per
// channel (and on the link to the system), not across them.
//
// A peer that hangs up (its process ended) is read to the end of its ring
// first; then the messages that the runtime's LinkRules give for its end are
// delivered, and the system hears KindChannelEnded once those have been
// handled.
//
// What a peer's message makes this end say (a refusal) goes through
// LineLimits (drop_report.h): the first of each line as it is, the rest as
// a count at most once a second.
//
// The channel composes three parts, each with a header of its own: the
// link to the system (system_link.h), the set of peer channels and their
// round robin (peer_channels.h), and how the loop rings and waits: the
// doorbells, the spin budget, epoll, muting and the backlog's back-off
// (wait_strategy.h). What is left here is the order in which the loop
// takes its messages (Next) and where a message goes (Send).
//
// The channel carries messages and knows no rule of the runtime: which
// connections exist, which entries a peer may notify and what a hang-up
// means to the object are the runtime's, handed over as LinkRules.
#ifndef PLATFORM_TRANSPORT_SYSTEM_CHANNEL_H_
#define PLATFORM_TRANSPORT_SYSTEM_CHANNEL_H_

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/os/system_port.h"
#include "platform/os/types.h"
#include "platform/transport/counter_page.h"
#include "platform/transport/drop_report.h"
#include "platform/transport/peer_channel.h"
#include "platform/transport/peer_channels.h"
#include "platform/transport/system_link.h"
#include "platform/transport/wait_strategy.h"
#include "platform/transport/wire.h"

// What the link to the system must know of the protocol of the layer above
// it. The runtime hands its one instance over with SystemChannel::SetRules
// before it reads the first message; without one every checked message is
// delivered and a hang-up delivers nothing.
class LinkRules {
 public:
  virtual ~LinkRules() = default;
  // Sees every message from the system (word 2 = 0, whole) before it is
  // kept or delivered.
  virtual void FromSystem(const wire::MessageView& msg) = 0;
  // Sees every message this object puts on its channel to `peer`.
  virtual void ToPeer(OID peer, const wire::MessageView& msg) = 0;
  // Empty when a message from `peer`, which passed the stateless checks,
  // may be delivered; else why it is dropped.
  virtual std::string Refusal(OID peer, const wire::MessageView& msg) const = 0;
  // `peer` has hung up and its ring has been read to its end: the messages
  // to deliver to this object for it, in order.
  virtual std::vector<std::vector<uint32_t>> Ended(OID peer) = 0;
};

class SystemChannel : public os::SystemPort {
 public:
  // The process's channel to the system, or null when no system started it.
  static SystemChannel* Get();

  // Not owned; lives as long as the process.
  void SetRules(LinkRules* rules) { rules_ = rules; }

  // This object's id as the system assigned it.
  OID Self() const { return self_; }

  // Sends one message as built by the caller (word 2: destination). False
  // when it could not go (for a channel: dropped at its backlog).
  bool Send(const void* msg, uint32_t bytes, int fd = -1);

  // Sends a call to the system and waits for its KindSysReply. Messages that
  // arrive meanwhile are kept, in order, for the entry loop. `reply` gets
  // the reply's words, `replyFd` a descriptor passed with it (or -1).
  bool Call(const void* msg, uint32_t bytes, int sendFd, std::vector<uint32_t>* reply,
            int* replyFd);

  // Notifications `peer` has sent this object, mod 2^32, as far as this
  // object can tell: what the peer offered its channel, what it sent itself
  // when `peer` is this object, 0 for a peer without a channel. Whatever a
  // peer writes there, the count only says whether it moved.
  uint32_t SentBy(OID peer) const;

  // Rings the doorbell of every channel that was sent to and whose peer
  // may be asleep (the loop does, when an entry ends).
  void RingDoorbells() { wait_.RingDoorbells(); }

  // The next message for the entry loop: one sent to this object by
  // itself, one kept by Call, else from the channels and the system. False
  // when the system has gone.
  bool Next(std::vector<uint32_t>* msg);

  // An eventfd in the loop's epoll set that any thread may write to: Next
  // then hands the entry loop one KindWake to `selector`, after the
  // object's own messages and those kept by Call. Wake-ups that come before
  // it is handed over are one. The descriptor, or -1 when none can be had;
  // a second call only changes the selector.
  int EnableWake(int32_t selector);

  // os::SystemPort: the shared memory calls, each a KindShm* call.
  sError NewRegion(int memfd, uint32_t size, int32_t flags, MemoryRegionID* id) override;
  sError AllowRegion(MemoryRegionID id, int32_t mode, int32_t arg1, int32_t arg2) override;
  sError DeleteRegion(MemoryRegionID id) override;
  sError AttachRegion(MemoryRegionID id, int* memfd, uint32_t* size, OID* creator) override;
  void RegionDetached(MemoryRegionID id, bool forGood) override;
  void AheadTaken(MemoryRegionID id, bool mapped) override;
  void AnnounceAheadBound(uint32_t regions) override;
  void ReadAhead() override { DrainSystem(); }

 private:
  using Received = SystemLink::Received;
  // A message this object delivers to itself; with `endedPeer` != 0 the
  // mark after the disconnects of that peer's channel.
  struct Local {
    std::vector<uint32_t> words;
    OID endedPeer = 0;
  };
  SystemChannel(int socket, OID self);

  // Next without the count of what it hands to the entry loop.
  bool Take(std::vector<uint32_t>* msg);
  // What waits between entries: the regions of creators that ended, the
  // backlogs.
  void BetweenEntries();
  // The next of this object's own messages, of those kept by Call, or the
  // wake-up; false when none waits. A peer's end mark tells the system and
  // takes the next.
  bool TakeWaiting(std::vector<uint32_t>* msg);
  // A message from the system socket. 1: `msg` is one; -1: the system has
  // gone; 0: none for the loop now.
  int TakeFromSystem(std::vector<uint32_t>* msg);
  // Reads what the system socket holds now into kept_.
  void DrainSystem();
  // What the channel does with a message from the system before it is
  // kept or delivered: shows it to the rules and takes KindChannel,
  // KindCreatorEnded and the descriptors ahead (KindRegionAhead,
  // KindRegionWithdrawn, handed to the OS layer). False when it is not for the entry loop.
  bool Intercept(Received* got);
  // Intercepts `got` and keeps what is for the entry loop.
  void Keep(Received* got);
  void AddChannel(Received* got);
  // A call to the system, answered by KindSysReply of the same kind.
  sError SystemCall(wire::Kind kind, const void* payload, uint32_t payloadBytes, int sendFd,
                    uint32_t* value, int* replyFd, uint32_t* creator = nullptr);
  // A message from one of the channels, round robin. 1: `msg` is one; -1:
  // none, but something changed; 0: nothing to read.
  int ReadChannels(std::vector<uint32_t>* msg);
  // Empty when a message from `peer` may be used (PeerChannel::CheckMessage,
  // then the rules).
  std::string Problem(PeerChannel* channel, const std::vector<uint32_t>& msg) const;
  // A message from `channel` that Problem refused at first: delivered after
  // what the system sent ahead of it, else dropped with a line.
  void Refused(PeerChannel* channel, std::vector<uint32_t>* msg, const std::string& problem);
  void EndChannel(PeerChannel* channel);
  bool SendToSelf(const uint32_t* words, uint32_t bytes);
  // Sends one message on the link to the system, the answers to
  // descriptors ahead that wait (SendTaken) first.
  bool SendToSystem(const void* msg, uint32_t bytes, int fd);
  // Sends the answers to descriptors ahead that wait, once the peers are
  // rung.
  void SendTaken();
  void Report(const std::string& line) const;
  // Report for a line that a message causes, through lines_.
  void ReportLimited(const std::string& line);

  OID self_;
  counters::ObjectCounts* counts_;  // this object's page: sent, received, dropped
  SystemLink link_;
  PeerChannels channels_;
  WaitStrategy wait_;
  int32_t wakeSelector_ = -1;
  LinkRules* rules_ = nullptr;
  std::deque<Local> local_;
  uint32_t sentToSelf_ = 0;
  std::deque<std::vector<uint32_t>> kept_;
  std::vector<OID> endedCreators_;         // KindCreatorEnded read, not yet acted on
  std::vector<wire::ShmIdPayload> taken_;  // answers to descriptors ahead, not sent yet
  LineLimits lines_;                       // what peers' messages make this end say
};

#endif  // PLATFORM_TRANSPORT_SYSTEM_CHANNEL_H_
