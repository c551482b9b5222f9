#include "platform/os/fd_passing.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fdpass {

ssize_t SendWithFd(int socket, const void* msg, uint32_t bytes, int fd, int flags) {
  iovec io{const_cast<void*>(msg), bytes};
  msghdr header{};
  header.msg_iov = &io;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    header.msg_control = control;
    header.msg_controllen = sizeof(control);
    cmsghdr* cmsg = CMSG_FIRSTHDR(&header);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
  }
  ssize_t sent;
  do {
    sent = sendmsg(socket, &header, flags | MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent;
}

namespace {

// The first descriptor that came with `header`, or -1; any others are
// closed.
int TakePassedFd(msghdr* header) {
  int taken = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(header); c != nullptr; c = CMSG_NXTHDR(header, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      if (taken < 0) {
        taken = fd;
      } else {
        close(fd);
      }
    }
  }
  return taken;
}

}  // namespace

ssize_t ReceiveWithFd(int socket, void* buffer, uint32_t capacity, int flags, int* fd,
                      bool* truncated) {
  *fd = -1;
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
  if (got < 0) return got;
  *fd = TakePassedFd(&header);
  *truncated = (header.msg_flags & MSG_TRUNC) != 0;
  return got;
}

}  // namespace fdpass
