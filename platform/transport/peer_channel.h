// The direct path between two connected objects: one shared-memory ring
// each way (platform/transport/ring.h), a doorbell each way (an eventfd
// of this channel alone: the peer rings this object's, this object rings
// the peer's), and a hang-up socket whose other end only the peer holds.
// A peer can read or flood only the doorbells of its own channel, so it
// can delay or cost nothing but its own messages.
//
// objrun makes a channel when a connect line first joins two objects and
// hands each end over with KindChannel; after that no object-to-object
// message between them passes through objrun. The channel is the sender's
// identity: the receiving side writes word 2 itself, so no object can speak
// as another, and runs every check on each message before it is used
// (CheckMessage).
//
// Sending rings no doorbell: the sender rings once, with RingIfAsleep, when
// its loop says so (system_channel.h: before it would wait, at the latest),
// and only when the peer said it may be asleep; whatever was sent the peer
// in between costs at most one write.
//
// A receiver that does not read never blocks its sender: what does not fit
// in the ring waits in a backlog of at most MaxBacklog messages on the
// sending side, flushed at every turn of the entry loop; beyond it a message
// is dropped and the send fails. Drops are said on standard error, the
// first at once and later ones at most once a second (DropReport).
#ifndef PLATFORM_TRANSPORT_PEER_CHANNEL_H_
#define PLATFORM_TRANSPORT_PEER_CHANNEL_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/os/types.h"
#include "platform/transport/channel_memory.h"
#include "platform/transport/counter_page.h"
#include "platform/transport/drop_report.h"
#include "platform/transport/ring.h"
#include "platform/transport/wire.h"

class PeerChannel {
 public:
  // Messages that wait for room in the ring, at most.
  static constexpr size_t MaxBacklog = 1024;

  // Takes the four descriptors of a KindChannel: the memory (two rings,
  // closed once mapped), the hang-up socket, this object's doorbell of the
  // channel (which it watches) and the peer's (which it rings). Null (every
  // descriptor closed) when the memory cannot be mapped, or is of another
  // layout than this build's: then `refused` says why
  // (channel::CheckLayout), else it is left empty.
  static PeerChannel* Open(OID self, OID peer, uint32_t sendHalf, int memory, int hangUp, int bell,
                           int peerBell, std::string* refused);
  ~PeerChannel();
  PeerChannel(const PeerChannel&) = delete;
  PeerChannel& operator=(const PeerChannel&) = delete;

  OID Peer() const { return peer_; }
  int HangUpFd() const { return hangUp_; }
  // This object's doorbell of the channel, for its epoll set (edge-triggered:
  // never read).
  int BellFd() const { return bell_; }

  // Sends one checked message to the peer: into the ring, else into the
  // backlog. False (with a line) when it was dropped. The doorbell waits
  // for RingIfAsleep.
  bool Send(const uint32_t* msg, uint32_t bytes);
  // Rings the peer's doorbell when something went into the ring since the
  // last ring and the peer said it may be asleep; true when it wrote.
  bool RingIfAsleep();
  // Moves what the backlog holds into the ring, as far as it fits; true
  // when it moved anything.
  bool Flush();
  bool HasBacklog() const { return !backlog_.empty(); }

  enum class Receipt { Message, Empty, Ended };
  // The next message from the peer, word 2 stamped with its id, or Empty,
  // or Ended once the peer has hung up and its ring is read to the end (or
  // the ring is broken: a line says so).
  Receipt Receive(std::vector<uint32_t>* msg);
  bool HasData() const { return receiver_.HasData(); }
  // Messages read from the peer so far, mod 2^32.
  uint32_t MessagesRead() const { return read_; }
  // Notifications the peer has offered this object, mod 2^32, as the
  // peer's words in the channel's memory say (channel_memory.h): moved
  // whenever the peer sent one. The peer may write anything there: the
  // count tells only whether it moved.
  uint32_t OfferedByPeer() const { return peerWords_->offered.load(std::memory_order_acquire); }
  // Before sleeping; true when something came in between.
  bool PrepareToSleep() { return receiver_.PrepareToSleep(); }
  void Awake() { receiver_.Awake(); }

  // The hang-up socket says the peer has gone: what its ring holds now is
  // the last of it.
  void HungUp() { receiver_.EndAtHead(); }

  // Empty when a message from the peer may be used: its shape, an
  // object-to-object kind and the entries that claim to be the peer's.
  // (Which connections and entries the peer may use is the runtime's
  // check: LinkRules in system_channel.h.)
  std::string CheckMessage(const uint32_t* msg, uint32_t bytes) const;

 private:
  PeerChannel(OID self, OID peer, void* memory, uint32_t sendHalf, int hangUp, int bell,
              int peerBell);
  void Report(const std::string& line) const;
  // `count` messages (the first of kind `kind`) dropped for `why`.
  void Dropped(uint32_t kind, uint32_t count, const std::string& why);

  OID self_;
  OID peer_;
  void* memory_;
  ring::Sender sender_;
  ring::Receiver receiver_;
  channel::SenderWords* words_;            // this end's, in the channel's memory
  const channel::SenderWords* peerWords_;  // the peer's
  uint32_t offered_;  // this end's own count of notifications; words_ only publishes it
  int hangUp_;
  int bell_;
  int peerBell_;
  bool reportedBroken_ = false;
  uint32_t read_ = 0;
  bool unrung_ = false;  // sent into the ring since the last RingIfAsleep
  DropReport drops_;
  std::deque<std::vector<uint32_t>> backlog_;
  // The object's page: what waits in backlog_ is in its backlog count, and
  // what is dropped here in its dropped count.
  counters::ObjectCounts* counts_ = counters::Mine();
  uint32_t buffer_[wire::MaxMessageBytes / 4];  // a message copied out of the ring
};

#endif  // PLATFORM_TRANSPORT_PEER_CHANNEL_H_
