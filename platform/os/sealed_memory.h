// Shared memory that no holder can resize: a memfd of a fixed size, sealed
// against shrinking and growing (and against further seals), so that one
// process cannot cut the memory under another's mapping (an access past
// the new end would be SIGBUS). Regions, the counter and table pages and
// the channels' rings are all made this way.
#ifndef PLATFORM_OS_SEALED_MEMORY_H_
#define PLATFORM_OS_SEALED_MEMORY_H_

#include <cstddef>

namespace os {

// A close-on-exec memfd named `name` of exactly `bytes` bytes (at least 1),
// sealed; the caller owns it. -1 when it cannot be made (errno says why),
// with nothing left open.
int NewSealedMemory(const char* name, size_t bytes);

}  // namespace os

#endif  // PLATFORM_OS_SEALED_MEMORY_H_
