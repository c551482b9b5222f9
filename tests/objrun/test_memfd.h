// Memfds made in a test, as an object hands them to objrun with KindShmNew,
// and what a test asks of a descriptor afterwards.
#ifndef TESTS_OBJRUN_TEST_MEMFD_H_
#define TESTS_OBJRUN_TEST_MEMFD_H_

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

// A memfd of `size` bytes open for reading and writing, sealed with `seals`
// (an object seals against shrinking, which objrun requires); -1 when the
// system refuses one.
inline int NewMemfd(uint32_t size, int seals = F_SEAL_SHRINK) {
  int fd = memfd_create("test-region", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  if (ftruncate(fd, size) != 0 || (seals != 0 && fcntl(fd, F_ADD_SEALS, seals) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether `fd` is an open descriptor of this process.
inline bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Whether descriptors `a` and `b` open the same file.
inline bool SameFile(int a, int b) {
  struct stat x;
  struct stat y;
  return fstat(a, &x) == 0 && fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

#endif  // TESTS_OBJRUN_TEST_MEMFD_H_
