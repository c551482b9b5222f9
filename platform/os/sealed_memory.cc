/*
 * Makes memfds whose size is sealed, and wraps one in a read-only view whose descriptor can be
 * closed before its mapping.
 */
#include "platform/os/sealed_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace os {

int NewSealedMemory(const char* name, size_t bytes) {
  int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  // Sized before sealing: once F_SEAL_GROW is set, ftruncate could no longer enlarge the empty
  // file.
  if (ftruncate(fd, static_cast<off_t>(bytes == 0 ? 1 : bytes)) != 0 ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    // close may overwrite the errno that the caller reads.
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

SealedView::SealedView(const char* name, size_t bytes)
    : fd_(NewSealedMemory(name, bytes)), bytes_(bytes) {
  if (fd_ < 0) return;
  void* base = mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd_, 0);
  if (base == MAP_FAILED) {
    CloseFd();
    return;
  }
  words_ = static_cast<const volatile uint32_t*>(base);
}

SealedView::~SealedView() {
  if (words_ != nullptr) munmap(const_cast<uint32_t*>(words_), bytes_);
  CloseFd();
}

void SealedView::CloseFd() {
  if (fd_ >= 0) close(fd_);
  // Makes a second call, such as the destructor's, do nothing.
  fd_ = -1;
}

}  // namespace os
