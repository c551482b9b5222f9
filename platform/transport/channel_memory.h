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
//
// The memory says the version of its layout (LayoutVersion, in both halves'
// words, written by Initialize and by no one after): an end built for
// another layout refuses the channel when it opens it (CheckLayout), rather
// than read rings it does not understand.
#ifndef PLATFORM_TRANSPORT_CHANNEL_MEMORY_H_
#define PLATFORM_TRANSPORT_CHANNEL_MEMORY_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/transport/ring.h"

namespace channel {

// The layout of the rings and the words after them. 1: the ring's reader
// polled the sender's head; 2: a message's length word is its commit, and
// each message starts on a cache line (platform/transport/ring.h). Memory
// made before there was a version reads 0.
constexpr uint32_t LayoutVersion = 2;

// What the end that sends on one half publishes besides its ring.
struct SenderWords {
  // Notifications it counted as offered to the channel (PeerChannel::Send),
  // mod 2^32, whether in the ring yet or still in its backlog.
  alignas(64) std::atomic<uint32_t> offered;
  // LayoutVersion of whoever made the memory.
  std::atomic<uint32_t> layout;
};
static_assert(offsetof(SenderWords, offered) == 0, "layout");
static_assert(offsetof(SenderWords, layout) == 4, "layout");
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
inline const SenderWords* WordsOf(const void* memory, uint32_t half) {
  return reinterpret_cast<const SenderWords*>(static_cast<const uint8_t*>(memory) + RingsBytes) +
         half;
}

// Makes the memory at `memory` (Bytes, zero-filled) a channel with two
// empty rings and both counts at 0, of layout LayoutVersion.
void Initialize(void* memory);

// Empty when the channel at `memory` is of this build's layout; else the
// reason, naming both versions.
std::string CheckLayout(const void* memory);

}  // namespace channel

#endif  // PLATFORM_TRANSPORT_CHANNEL_MEMORY_H_
