/*
 * Keeps the channels in a vector for the round robin and in a map of plain pointers for lookup by
 * peer. Add and Remove must change both together, and Remove also drops the cached last lookup.
 */
#include "platform/transport/peer_channels.h"

#include <utility>

// The map entry is made first, because the move leaves `channel` null.
void PeerChannels::Add(std::unique_ptr<PeerChannel> channel) {
  byPeer_[channel->Peer()] = channel.get();
  channels_.push_back(std::move(channel));
}

PeerChannel* PeerChannels::To(OID peer) const {
  if (last_ != nullptr && last_->Peer() == peer) return last_;
  auto it = byPeer_.find(peer);
  if (it == byPeer_.end()) return nullptr;
  last_ = it->second;
  return last_;
}

void PeerChannels::Remove(OID peer) {
  if (last_ != nullptr && last_->Peer() == peer) last_ = nullptr;
  byPeer_.erase(peer);
  for (size_t i = 0; i < channels_.size(); ++i) {
    if (channels_[i]->Peer() != peer) continue;
    // This destroys the channel, so pointers to it from To or Next are dead afterwards.
    channels_.erase(channels_.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}

PeerChannels::Read PeerChannels::Next(std::vector<uint32_t>* msg) {
  for (size_t n = 0; n < channels_.size(); ++n) {
    // The modulo also absorbs a `next_` past the end: with 3 channels, 3 starts again at 0.
    size_t i = (next_ + n) % channels_.size();
    PeerChannel* channel = channels_[i].get();
    PeerChannel::Receipt receipt = channel->Receive(msg);
    if (receipt == PeerChannel::Receipt::Empty) continue;
    // An end does not advance the round, and the channel is reported again until Remove.
    if (receipt == PeerChannel::Receipt::Message) next_ = i + 1;
    return Read{receipt, channel};
  }
  return Read{PeerChannel::Receipt::Empty, nullptr};
}

bool PeerChannels::AnyData() const {
  for (const auto& channel : channels_) {
    if (channel->HasData()) return true;
  }
  return false;
}

bool PeerChannels::AnyBacklog() const {
  for (const auto& channel : channels_) {
    if (channel->HasBacklog()) return true;
  }
  return false;
}

bool PeerChannels::Flush() {
  bool moved = false;
  for (auto& channel : channels_) {
    if (channel->HasBacklog() && channel->Flush()) moved = true;
  }
  return moved;
}

void PeerChannels::RingAll() {
  for (auto& channel : channels_) channel->RingIfAsleep();
}

bool PeerChannels::PrepareToSleep(size_t* prepared) {
  *prepared = 0;
  bool arrived = false;
  while (*prepared < channels_.size() && !arrived) {
    // The channel that reports an arrival is counted too: if the second of four does, `prepared`
    // is 2 and Awake(2) covers both.
    arrived = channels_[(*prepared)++]->PrepareToSleep();
  }
  return arrived;
}

void PeerChannels::Awake(size_t prepared) {
  for (size_t i = 0; i < prepared && i < channels_.size(); ++i) channels_[i]->Awake();
}
