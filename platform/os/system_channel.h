// The object's end of its link to the system (objrun), and of its channels
// to the objects it is connected to.
//
// objrun starts every object with one end of a SOCK_SEQPACKET socketpair,
// its object id and its doorbell (an eventfd its peers ring) in the
// environment (OBJRUN_FD, OBJRUN_OID, OBJRUN_DOORBELL). Without the first
// two the process runs without a system: Get() answers null and the OS layer
// serves every call inside the process.
//
// Object-to-object messages (control, control ack, ready, notify) go on the
// channel to their destination (platform/os/peer_channel.h), which objrun
// hands over with KindChannel before anything else of a connection; to this
// object itself into a queue of its own, delivered after the running entry;
// everything else, and what has no channel, to the system. Order is kept per
// channel (and on the link to the system), not across them.
//
// A peer that hangs up (its process ended) is read to the end of its ring
// first; then each connection this object had with it gets KindDisconnect
// (word 2 = 0) on this object's own registered entry of it, naming the
// peer's, and the system hears KindChannelEnded once those have been
// handled. After the system's Destroy a hang-up is the run's end and
// disconnects nothing.
#ifndef PLATFORM_OS_SYSTEM_CHANNEL_H_
#define PLATFORM_OS_SYSTEM_CHANNEL_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "platform/os/counter_page.h"
#include "platform/os/fd_passing.h"
#include "platform/os/peer_channel.h"
#include "platform/os/types.h"

class SystemChannel {
 public:
  // The process's channel to the system, or null when no system started it.
  static SystemChannel* Get();

  // This object's id as the system assigned it.
  OID SelfOID() const { return self_; }

  // Sends one message as built by the caller (word 2: destination). False
  // when it could not go (for a channel: dropped at its backlog).
  bool Send(const void* msg, uint32_t bytes, int fd = -1);

  // Sends a call to the system and waits for its KindSysReply. Messages that
  // arrive meanwhile are kept, in order, for the entry loop. `reply` gets
  // the reply's words, `replyFd` a descriptor passed with it (or -1).
  bool Call(const void* msg, uint32_t bytes, int sendFd, std::vector<uint32_t>* reply,
            int* replyFd);

  // The next message for the entry loop: one sent to this object by
  // itself, one kept by Call, else from the channels and the system. False
  // when the system has gone.
  bool Next(std::vector<uint32_t>* msg);

  // The system has gone (its socket closed).
  bool SystemGone() const { return systemGone_; }

  // An eventfd in the loop's epoll set that any thread may write to: Next
  // then hands the entry loop one KindWake to `selector`, after the
  // object's own messages and those kept by Call. Wake-ups that come before
  // it is handed over are one. The descriptor, or -1 when none can be had;
  // a second call only changes the selector.
  int EnableWake(int32_t selector);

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
  // One connection with a peer, as the system announced it: this object's
  // registered entry and the peer's.
  struct Pair {
    EntryAddress mine;
    EntryAddress peer;
    bool subject;  // mine is a subject's control entry (from KindAccept)
  };

  SystemChannel(int socket, OID self, int doorbell);

  bool SendToSystem(const void* msg, uint32_t bytes, int fd);
  // Next without the count of what it hands to the entry loop.
  bool Take(std::vector<uint32_t>* msg);
  // One message from the system socket; `wait`: block for it. 1: a
  // message, 0: none now, -1: the system has gone.
  int ReceiveFromSystem(Received* got, bool wait);
  // Reads what the system socket holds now into kept_.
  void DrainSystem();
  // What the channel does with a message from the system before it is
  // kept or delivered: learns connections and takes KindChannel. False
  // when it is not for the entry loop.
  bool Intercept(Received* got);
  void AddChannel(Received* got);
  // A connection the system told of, for the disconnects at a hang-up.
  void Learn(const Pair& pair);
  // A message from one of the channels, round robin; false when none has one.
  // 1: `msg` is one; -1: none, but something changed; 0: nothing to read.
  int ReadChannels(std::vector<uint32_t>* msg);
  // Empty when a message from `peer` may be used (PeerChannel::CheckMessage,
  // and a control only for a connection the system told of).
  std::string Problem(PeerChannel* channel, const std::vector<uint32_t>& msg) const;
  void EndChannel(size_t index);
  void Sleep();
  // Takes what epoll reports within `timeoutMs` (-1: until something
  // comes); true when a peer was found to have hung up.
  bool Wait(int timeoutMs);
  void Flush();
  bool AnyBacklog() const;
  PeerChannel* ChannelTo(OID peer) const;
  void Report(const std::string& line) const;

  int socket_;
  OID self_;
  counters::ObjectCounts* counts_;  // this object's page: sent, received, dropped
  int doorbell_;
  int epoll_ = -1;
  int wake_ = -1;  // EnableWake's eventfd
  int32_t wakeSelector_ = -1;
  bool woken_ = false;          // epoll saw wake_ readable since the last KindWake
  bool systemReadable_ = true;  // epoll said so, or not asked yet
  bool systemGone_ = false;
  bool ending_ = false;       // the system's Destroy has come
  uint32_t sinceSystem_ = 0;  // ring messages since the system socket was last looked at
  size_t nextChannel_ = 0;
  std::vector<std::unique_ptr<PeerChannel>> channels_;
  std::map<OID, std::vector<Pair>> pairs_;
  std::deque<Local> local_;
  std::deque<std::vector<uint32_t>> kept_;
};

// This process's object id: the system's when there is one, else 1.
OID SelfOID();

#endif  // PLATFORM_OS_SYSTEM_CHANNEL_H_
