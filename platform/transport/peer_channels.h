// The set of this object's channels to its peers (platform/transport/
// peer_channel.h), one a peer, in the order they were opened: the entry
// loop reads them round robin, one message at a time, so that no peer
// keeps it from the others, and finds each by its peer for every send,
// every count the ready rule asks after and every epoll event.
//
// The set owns its channels: a channel ends (Remove) when its peer has
// hung up and its ring has been read to the end.
//
// Single-threaded, like everything in an object.
#ifndef PLATFORM_TRANSPORT_PEER_CHANNELS_H_
#define PLATFORM_TRANSPORT_PEER_CHANNELS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/os/types.h"
#include "platform/transport/peer_channel.h"

class PeerChannels {
 public:
  PeerChannels() = default;
  PeerChannels(const PeerChannels&) = delete;
  PeerChannels& operator=(const PeerChannels&) = delete;

  // Takes `channel`, whose peer has no channel here yet.
  void Add(std::unique_ptr<PeerChannel> channel);
  // The channel to `peer`, or null.
  PeerChannel* To(OID peer) const;
  // Forgets and closes the channel to `peer`.
  void Remove(OID peer);
  bool Empty() const { return channels_.empty(); }

  // What the next channel in the round has: a message (`msg`, and the
  // channel it came from), its end (the peer hung up and its ring is read:
  // the channel is still in the set), or Empty when no channel has either.
  struct Read {
    PeerChannel::Receipt receipt;
    PeerChannel* channel;
  };
  Read Next(std::vector<uint32_t>* msg);

  // Whether a ring holds a message (or garbage the channel reports).
  bool AnyData() const;
  bool AnyBacklog() const;
  // Moves every backlog into its ring as far as it fits; true when any
  // moved.
  bool Flush();
  // Rings every peer that was sent to and may be asleep.
  void RingAll();
  // Says to each channel in turn that the loop would sleep, until one has
  // had something come in between (then true). `prepared` gets how many
  // were told, for Awake.
  bool PrepareToSleep(size_t* prepared);
  void Awake(size_t prepared);

 private:
  size_t next_ = 0;
  std::vector<std::unique_ptr<PeerChannel>> channels_;  // round robin order
  std::unordered_map<OID, PeerChannel*> byPeer_;        // the same channels by peer
  // The channel To found last: a loop that answers one peer asks for the
  // same one for each send and each count, and finds it without a hash.
  mutable PeerChannel* last_ = nullptr;
};

#endif  // PLATFORM_TRANSPORT_PEER_CHANNELS_H_
