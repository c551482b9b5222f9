/*
 * Carries messages between this object and one peer over a shared mapping, choosing for each send
 * between the ring, the backlog and a drop. Send and Flush both feed the ring and mark it unrung;
 * RingIfAsleep later turns that mark into at most one doorbell write. Receive copies a message out
 * and stamps its sender, but does not validate it: the caller runs CheckMessage before using it.
 * Every path that changes the backlog also adjusts the shared backlog count.
 */
#include "platform/transport/peer_channel.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "platform/os/line.h"
#include "platform/transport/wire.h"

// Any `sendHalf` but 0 or 1 fails before mmap is tried, since it would name a ring outside the
// mapping.
PeerChannel* PeerChannel::Open(OID self, OID peer, uint32_t sendHalf, int memory, int hangUp,
                               int bell, int peerBell, std::string* refused) {
  void* mapped = sendHalf > 1
                     ? MAP_FAILED
                     : mmap(nullptr, channel::Bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
  // The mapping outlives its descriptor, so this closes it on success and failure alike.
  close(memory);
  if (mapped != MAP_FAILED) {
    *refused = channel::CheckLayout(mapped);
    // A refused layout is unmapped and then takes the same exit as a failed mmap, which closes the
    // other three descriptors.
    if (!refused->empty()) {
      munmap(mapped, channel::Bytes);
      mapped = MAP_FAILED;
    }
  }
  if (mapped == MAP_FAILED) {
    close(hangUp);
    close(bell);
    close(peerBell);
    return nullptr;
  }
  return new PeerChannel(self, peer, mapped, sendHalf, hangUp, bell, peerBell);
}

// The two ends must hold opposite halves: with `sendHalf` 0 this one sends on ring 0 and receives
// on ring 1. `offered_` reads through `words_`, so `words_` must stay declared before it.
PeerChannel::PeerChannel(OID self, OID peer, void* memory, uint32_t sendHalf, int hangUp, int bell,
                         int peerBell)
    : self_(self),
      peer_(peer),
      memory_(memory),
      sender_(channel::RingOf(memory, sendHalf)),
      receiver_(channel::RingOf(memory, 1 - sendHalf)),
      words_(channel::WordsOf(memory, sendHalf)),
      peerWords_(channel::WordsOf(memory, 1 - sendHalf)),
      offered_(words_->offered.load(std::memory_order_relaxed)),
      hangUp_(hangUp),
      bell_(bell),
      peerBell_(peerBell) {}

PeerChannel::~PeerChannel() {
  // What still waits is discarded with the channel, so it leaves the object's shared backlog count
  // here.
  counts_->backlog -= static_cast<uint32_t>(backlog_.size());
  munmap(memory_, channel::Bytes);
  close(hangUp_);
  close(bell_);
  close(peerBell_);
}

void PeerChannel::Report(const std::string& line) const { os::ObjectLine(self_) << line; }

bool PeerChannel::RingIfAsleep() {
  if (!unrung_) return false;
  // Cleared even if the peer turns out to be awake: only a later write into the ring calls for
  // another look.
  unrung_ = false;
  if (!sender_.TakeWake()) return false;
  // Every write is an edge for the peer's edge-triggered epoll set, so the
  // peer never reads its doorbell. A counter that someone filled refuses
  // the write: emptied (both ends may read it), it takes the next.
  ++counters::MyLoop()->doorbells;
  uint64_t one = 1;
  if (write(peerBell_, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one))) return true;
  uint64_t rung = 0;
  if (read(peerBell_, &rung, sizeof(rung)) < 0) return true;
  ssize_t ignored = write(peerBell_, &one, sizeof(one));
  (void)ignored;
  return true;
}

bool PeerChannel::Send(const uint32_t* msg, uint32_t bytes) {
  // Notifications are what an observer asks after (SystemChannel::SentBy).
  if (msg[1] == wire::KindNotify) words_->offered.store(++offered_, std::memory_order_release);
  // Older messages go first. The new one may enter the ring only once the backlog is empty, or it
  // would overtake them.
  if (!backlog_.empty()) Flush();
  if (backlog_.empty()) {
    switch (sender_.Send(msg, bytes)) {
      case ring::Sender::Result::Sent:
        unrung_ = true;
        return true;
      case ring::Sender::Result::Broken:
        Dropped(msg[1], 1, "the channel is broken");
        return false;
      case ring::Sender::Result::Full:
        break;
    }
  }
  if (backlog_.size() >= MaxBacklog) {
    Dropped(msg[1], 1,
            std::to_string(MaxBacklog) + " messages wait in the channel's backlog, unread by it");
    return false;
  }
  // A copy, so the caller may reuse `msg` at once; 72 bytes become 18 words.
  backlog_.emplace_back(msg, msg + bytes / 4);
  ++counts_->backlog;
  return true;
}

void PeerChannel::Dropped(uint32_t kind, uint32_t count, const std::string& why) {
  // Counted before the rate limit, so drops that print no line still show in the total.
  counts_->dropped += count;
  uint32_t due = 0;
  if (!drops_.Due(&due)) return;
  // The first drop names the message; later lines count what a second saw.
  std::string what = due == 1 && count == 1 ? "a " + wire::KindName(kind)
                                            : std::to_string(due == 1 ? count : due) + " messages";
  Report("dropped " + what + " to object " + std::to_string(peer_) + ": " + why);
}

bool PeerChannel::Flush() {
  bool sent = false;
  while (!backlog_.empty()) {
    const std::vector<uint32_t>& front = backlog_.front();
    ring::Sender::Result result =
        sender_.Send(front.data(), static_cast<uint32_t>(front.size() * 4));
    if (result == ring::Sender::Result::Full) break;
    if (result == ring::Sender::Result::Broken) {
      // `front` refers into the backlog, so its kind is read before the clear.
      Dropped(front[1], static_cast<uint32_t>(backlog_.size()), "the channel is broken");
      counts_->backlog -= static_cast<uint32_t>(backlog_.size());
      backlog_.clear();
      break;
    }
    sent = true;
    // Removed only after the ring took it; on Full it stays at the front and order is kept.
    backlog_.pop_front();
    --counts_->backlog;
  }
  if (sent) unrung_ = true;
  return sent;
}

PeerChannel::Receipt PeerChannel::Receive(std::vector<uint32_t>* msg) {
  uint32_t bytes = 0;
  switch (receiver_.Receive(buffer_, &bytes)) {
    case ring::Receiver::Result::Message:
      // The peer stored its count of notifications just before it sent
      // this one, and the entry's ready reads it (SystemChannel::SentBy):
      // fetched now, the line comes while the entry runs.
      if (buffer_[1] == wire::KindNotify) __builtin_prefetch(&peerWords_->offered);
      msg->assign(buffer_, buffer_ + bytes / 4);
      // The channel says who sent it, never the bytes.
      (*msg)[2] = peer_;
      ++read_;
      return Receipt::Message;
    case ring::Receiver::Result::Empty:
      // An empty ring means the end only after HungUp has fixed where the peer's messages stop.
      return receiver_.Ended() ? Receipt::Ended : Receipt::Empty;
    case ring::Receiver::Result::Broken:
      break;
  }
  // Later calls find the ring broken again, so the flag keeps this to one line.
  if (!reportedBroken_) {
    reportedBroken_ = true;
    Report("the channel from object " + std::to_string(peer_) + " is broken; closed");
  }
  return Receipt::Ended;
}

// The shape check comes first because the later checks read the kind and entries that it proves
// are there. `peer_`, not word 2 of the message, is the sender whose entries are accepted.
std::string PeerChannel::CheckMessage(const uint32_t* msg, uint32_t bytes) const {
  std::string reason;
  if (!wire::CheckShape(msg, bytes, &reason)) return reason;
  wire::MessageView view(msg);
  if (wire::RouteOf(view.Kind()) != wire::Route::ToObject) {
    return wire::KindName(view.Kind()) + " is not a message between objects";
  }
  if (!wire::CheckClaimedEntries(msg, peer_, &reason)) return reason;
  return "";
}
