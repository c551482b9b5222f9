/*
 * Stamps both halves of a channel's memory with an empty ring, a zero count and the layout
 * version, and lets an end compare that version with its own build's.
 */
#include "platform/transport/channel_memory.h"

#include <new>

namespace channel {

void Initialize(void* memory) {
  for (uint32_t half = 0; half < 2; ++half) {
    ring::Initialize(RingOf(memory, half));
    // Placement new starts the lifetime of the atomics in the mapped bytes; the stores after it
    // set their values.
    new (WordsOf(memory, half)) SenderWords;
    WordsOf(memory, half)->layout.store(LayoutVersion, std::memory_order_relaxed);
    WordsOf(memory, half)->offered.store(0, std::memory_order_release);
  }
}

std::string CheckLayout(const void* memory) {
  // Both halves: whichever says another version is the one named.
  for (uint32_t half = 0; half < 2; ++half) {
    uint32_t found = WordsOf(memory, half)->layout.load(std::memory_order_acquire);
    if (found != LayoutVersion) {
      return "its memory is laid out as version " + std::to_string(found) +
             ", this object's transport as version " + std::to_string(LayoutVersion);
    }
  }
  return "";
}

}  // namespace channel
