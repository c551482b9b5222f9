// Shared memory that no holder can resize: a memfd of a fixed size, sealed
// against shrinking and growing (and against further seals), so that one
// process cannot cut the memory under another's mapping (an access past
// the new end would be SIGBUS). Regions, the counter and table pages and
// the channels' rings are all made this way.
#ifndef PLATFORM_OS_SEALED_MEMORY_H_
#define PLATFORM_OS_SEALED_MEMORY_H_

#include <cstddef>
#include <cstdint>

namespace os {

// A close-on-exec memfd named `name` of exactly `bytes` bytes (at least 1),
// sealed; the caller owns it. -1 when it cannot be made (errno says why),
// with nothing left open.
int NewSealedMemory(const char* name, size_t bytes);

// A sealed memory that this process makes for another and only reads
// itself (objrun's view of an object's counter or table page): mapped
// read-only, with its descriptor kept until the other process has it.
class SealedView {
 public:
  // Null words when the memory or its mapping cannot be had.
  SealedView(const char* name, size_t bytes);
  ~SealedView();
  SealedView(const SealedView&) = delete;
  SealedView& operator=(const SealedView&) = delete;

  bool Valid() const { return words_ != nullptr; }
  // The descriptor to hand over; -1 once closed.
  int Fd() const { return fd_; }
  // The other process has the descriptor: only the mapping is needed.
  void CloseFd();
  const volatile uint32_t* Words() const { return words_; }
  size_t Bytes() const { return bytes_; }

 private:
  int fd_;
  const volatile uint32_t* words_ = nullptr;
  size_t bytes_;
};

}  // namespace os

#endif  // PLATFORM_OS_SEALED_MEMORY_H_
