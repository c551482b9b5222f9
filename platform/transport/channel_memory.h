// The memory of one channel between two objects: one sealed memfd that
// objrun makes (Initialize) and hands to both ends, which map it whole.
//
// It holds the two rings, one each way (ring `half`, 0 or 1, at RingOf:
// the end told sendHalf h sends on ring h and receives on the other), and
// after them the channel's own words: for each half, the notifications its
// sending end has offered the channel (WordsOf). The rings carry bytes
// and know nothing of what the messages are; the count is the runtime's
// ready rule (an observer leaves out a ready while the subject's count has
// not moved: messaging::SentBy), kept by PeerChannel.
//
// Each count has a cache line of its own and is written by one end alone,
// which keeps its own copy privately and only publishes it; the other end
// trusts nothing it reads there but whether it moved.
#ifndef PLATFORM_TRANSPORT_CHANNEL_MEMORY_H_
#define PLATFORM_TRANSPORT_CHANNEL_MEMORY_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/transport/ring.h"

namespace channel {

// What the end that sends on one half publishes besides its ring.
struct SenderWords {
  // Notifications it counted as offered to the channel (PeerChannel::Send),
  // mod 2^32, whether in the ring yet or still in its backlog.
  alignas(64) std::atomic<uint32_t> offered;
};
static_assert(offsetof(SenderWords, offered) == 0, "layout");
static_assert(sizeof(SenderWords) == 64, "layout: a cache line of its own");

// Ring 0, ring 1, then the SenderWords of half 0 and of half 1.
constexpr size_t RingsBytes = 2 * static_cast<size_t>(ring::MemoryBytes);
constexpr size_t Bytes = RingsBytes + 2 * sizeof(SenderWords);
static_assert(RingsBytes % alignof(SenderWords) == 0, "layout: the words on their own lines");
static_assert(Bytes == 131584, "layout: the memory of a channel, as objrun reports it");

inline uint8_t* RingOf(void* memory, uint32_t half) {
  return static_cast<uint8_t*>(memory) + static_cast<size_t>(half) * ring::MemoryBytes;
}
inline SenderWords* WordsOf(void* memory, uint32_t half) {
  return reinterpret_cast<SenderWords*>(static_cast<uint8_t*>(memory) + RingsBytes) + half;
}

// Makes the memory at `memory` (Bytes, zero-filled) a channel with two
// empty rings and both counts at 0.
void Initialize(void* memory);

}  // namespace channel

#endif  // PLATFORM_TRANSPORT_CHANNEL_MEMORY_H_
