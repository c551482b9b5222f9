#include "platform/transport/channel_memory.h"

#include <new>

namespace channel {

void Initialize(void* memory) {
  for (uint32_t half = 0; half < 2; ++half) {
    ring::Initialize(RingOf(memory, half));
    new (WordsOf(memory, half)) SenderWords;
    WordsOf(memory, half)->offered.store(0, std::memory_order_release);
  }
}

}  // namespace channel
