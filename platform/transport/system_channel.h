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
// The doorbells of the channels are rung when the loop has nothing left to
// read (before it spins or waits), while it still has after at most
// RingEvery (256) messages read, refused ones included, or RingWithin
// (1 ms) of work, or before a call to the system waits for its reply: once
// per peer for all that was sent since, and only for a peer that said it
// may be asleep.
//
// What a peer's message makes this end say (a refusal) goes through
// LineLimits (drop_report.h): the first of each line as it is, the rest as
// a count at most once a second.
//
// With a spin budget (OBJRUN_SPIN_US, microseconds, set by objrun from
// --spin or the boot file) the loop with nothing to read polls its rings,
// and every SpinPollMicros its epoll set, for up to that long before it says
// it may be asleep: a message that comes within the budget is read with no
// wake-up, and its sender rings nothing. The budget starts anew every time
// the loop runs out of messages.
//
// The channel carries messages and knows no rule of the runtime: which
// connections exist, which entries a peer may notify and what a hang-up
// means to the object are the runtime's, handed over as LinkRules.
#ifndef PLATFORM_TRANSPORT_SYSTEM_CHANNEL_H_
#define PLATFORM_TRANSPORT_SYSTEM_CHANNEL_H_

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/os/fd_passing.h"
#include "platform/os/system_port.h"
#include "platform/os/types.h"
#include "platform/transport/counter_page.h"
#include "platform/transport/drop_report.h"
#include "platform/transport/peer_channel.h"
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
  // The largest spin budget, in microseconds.
  static constexpr unsigned long MaxSpinMicros = 1000000;
  // While spinning, how often the epoll set (system socket, hang-ups) is
  // looked at: each look is a system call, the rings cost none.
  static constexpr unsigned long SpinPollMicros = 5;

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
  void RingDoorbells();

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

 private:
  // A message from the system, with the descriptors that came with it.
  struct Received {
    std::vector<uint32_t> words;
    int fds[fdpass::MaxFds];
    int count = 0;
  };
  // A message this object delivers to itself; with `endedPeer` != 0 the
  // mark after the disconnects of that peer's channel.
  struct Local {
    std::vector<uint32_t> words;
    OID endedPeer = 0;
  };
  SystemChannel(int socket, OID self);

  bool SendToSystem(const void* msg, uint32_t bytes, int fd);
  // Next without the count of what it hands to the entry loop.
  bool Take(std::vector<uint32_t>* msg);
  // One message from the system socket; `wait`: block for it. 1: a
  // message, 0: none now, -1: the system has gone.
  int ReceiveFromSystem(Received* got, bool wait);
  // Reads what the system socket holds now into kept_.
  void DrainSystem();
  // What the channel does with a message from the system before it is
  // kept or delivered: shows it to the rules and takes KindChannel and
  // KindCreatorEnded. False when it is not for the entry loop.
  bool Intercept(Received* got);
  void AddChannel(Received* got);
  // A call to the system, answered by KindSysReply of the same kind.
  sError SystemCall(wire::Kind kind, const void* payload, uint32_t payloadBytes, int sendFd,
                    uint32_t* value, int* replyFd, uint32_t* creator = nullptr);
  // A message from one of the channels, round robin; false when none has one.
  // 1: `msg` is one; -1: none, but something changed; 0: nothing to read.
  int ReadChannels(std::vector<uint32_t>* msg);
  // Empty when a message from `peer` may be used (PeerChannel::CheckMessage,
  // then the rules).
  std::string Problem(PeerChannel* channel, const std::vector<uint32_t>& msg) const;
  void EndChannel(size_t index);
  // One message read (handed to the entry loop, or refused): rings the
  // doorbells when RingEvery messages or RingWithin of work have gone by
  // since they last rang.
  void Read();
  // Rings every channel that was sent to; the loop's work counts from `now`.
  void RingAll(std::chrono::steady_clock::time_point now);
  void Sleep();
  // Polls for up to the spin budget, from `start` on; true when something
  // came to read.
  bool Spin(std::chrono::steady_clock::time_point* start);
  bool AnyData() const;
  // `channel`'s doorbell rang. A ring that brought nothing (the ring is
  // empty, and no message read from it is left to pay for the ring) is
  // counted, and past the bound for a second that doorbell is not watched
  // (muted_).
  void Rang(PeerChannel* channel);
  // Watches again the doorbells whose second has passed.
  void Unmute();
  // Takes what epoll reports within `timeoutMs` (-1: until something
  // comes); true when a peer was found to have hung up.
  bool Wait(int timeoutMs);
  void Flush();
  bool AnyBacklog() const;
  PeerChannel* ChannelTo(OID peer) const;
  void Report(const std::string& line) const;
  // Report for a line that a message causes, through lines_.
  void ReportLimited(const std::string& line);

  int socket_;
  OID self_;
  counters::ObjectCounts* counts_;  // this object's page: sent, received, dropped
  counters::LoopCounts* loop_;      // wake-ups and doorbells
  int epoll_ = -1;
  int wake_ = -1;  // EnableWake's eventfd
  int32_t wakeSelector_ = -1;
  bool woken_ = false;       // epoll saw wake_ readable since the last KindWake
  int lastEvents_ = 0;       // what the last Wait took from epoll
  uint32_t readUnrung_ = 0;  // messages read since the doorbells were last rung
  bool unrung_ = false;      // a channel was sent to since then
  // When the loop began the work since the doorbells last rang: it woke,
  // or rang.
  std::chrono::steady_clock::time_point workSince_{};
  std::chrono::nanoseconds spin_{0};
  bool systemReadable_ = true;  // epoll said so, or not asked yet
  bool systemGone_ = false;
  LinkRules* rules_ = nullptr;
  // Ring messages since the system socket was last looked at, or epoll
  // last said whether it is readable.
  uint32_t sinceSystem_ = 0;
  size_t nextChannel_ = 0;
  std::vector<std::unique_ptr<PeerChannel>> channels_;  // round robin order
  // The same channels by peer: every send, every ready an observer may
  // leave out (SentBy) and every epoll event finds its channel here.
  std::unordered_map<OID, PeerChannel*> byPeer_;
  std::deque<Local> local_;
  uint32_t sentToSelf_ = 0;
  int backlogRetryMs_ = 1;  // the next wait while a backlog makes no way
  // Rings that brought nothing, per peer, in the second since `since`.
  struct IdleRings {
    std::chrono::steady_clock::time_point since{};
    uint32_t count = 0;
    uint32_t readAtRing = 0;  // the channel's MessagesRead at its last ring
    uint32_t paid = 0;        // rings that messages read since have paid for
    DropReport said;
  };
  std::map<OID, IdleRings> idle_;
  std::map<OID, std::chrono::steady_clock::time_point> muted_;  // peer -> watched again at
  std::deque<std::vector<uint32_t>> kept_;
  std::vector<OID> endedCreators_;  // KindCreatorEnded read, not yet acted on
  LineLimits lines_;                // what peers' messages make this end say
};

#endif  // PLATFORM_TRANSPORT_SYSTEM_CHANNEL_H_
