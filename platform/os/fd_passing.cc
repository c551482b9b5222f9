/*
 * Sends and receives one message together with open file descriptors, carried as SCM_RIGHTS
 * control data. The single-descriptor functions wrap the ones that take an array. Descriptors
 * handed back belong to the caller, who must close them, for instance with CloseAll.
 */
#include "platform/os/fd_passing.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fdpass {

namespace {

// Takes the first `MaxFds` descriptors that came with `header` into `fds`;
// closes the rest.
int TakePassedFds(msghdr* header, int* fds) {
  int taken = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(header); c != nullptr; c = CMSG_NXTHDR(header, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The length covers the control header too: for three descriptors of 4 bytes, taking off
    // CMSG_LEN(0) leaves 12, and 12 / 4 = 3.
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (taken < MaxFds) {
        fds[taken++] = fd;
      } else {
        // A received descriptor is already open in this process, so one that is not handed on
        // would leak.
        close(fd);
      }
    }
  }
  return taken;
}

}  // namespace

ssize_t SendWithFds(int socket, const void* msg, uint32_t bytes, const int* fds, int count,
                    int flags) {
  if (count < 0 || count > MaxFds) {
    errno = EINVAL;
    return -1;
  }
  iovec io{const_cast<void*>(msg), bytes};
  msghdr header{};
  header.msg_iov = &io;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(MaxFds * sizeof(int))] = {};
  if (count > 0) {
    header.msg_control = control;
    // Set before CMSG_FIRSTHDR, which yields null when the length has no room for a header. It
    // covers just `count` descriptors, not the whole buffer.
    header.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr* cmsg = CMSG_FIRSTHDR(&header);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), fds, count * sizeof(int));
  }
  ssize_t sent;
  do {
    // With MSG_NOSIGNAL a closed peer shows up as EPIPE instead of a SIGPIPE that could end the
    // process.
    sent = sendmsg(socket, &header, flags | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

ssize_t SendWithFd(int socket, const void* msg, uint32_t bytes, int fd, int flags) {
  return SendWithFds(socket, msg, bytes, &fd, fd >= 0 ? 1 : 0, flags);
}

ssize_t ReceiveWithFds(int socket, void* buffer, uint32_t capacity, int flags, int* fds, int* count,
                       bool* truncated) {
  *count = 0;
  *truncated = false;
  iovec io{buffer, capacity};
  msghdr header{};
  header.msg_iov = &io;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[ControlBytes] = {};
  header.msg_control = control;
  header.msg_controllen = sizeof(control);
  ssize_t got;
  do {
    got = recvmsg(socket, &header, flags | MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  // On failure the count stays 0, so callers have nothing to close.
  if (got < 0) return got;
  *count = TakePassedFds(&header, fds);
  *truncated = (header.msg_flags & MSG_TRUNC) != 0;
  return got;
}

ssize_t ReceiveWithFd(int socket, void* buffer, uint32_t capacity, int flags, int* fd,
                      bool* truncated) {
  int fds[MaxFds];
  int count = 0;
  ssize_t got = ReceiveWithFds(socket, buffer, capacity, flags, fds, &count, truncated);
  *fd = count > 0 ? fds[0] : -1;
  // Up to MaxFds descriptors may have come; those after the first are closed here because the
  // caller never sees them.
  for (int i = 1; i < count; ++i) close(fds[i]);
  return got;
}

void CloseAll(int* fds, int* count) {
  for (int i = 0; i < *count; ++i) close(fds[i]);
  *count = 0;
}

}  // namespace fdpass
