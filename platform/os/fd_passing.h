// One message with at most one file descriptor over a SOCK_SEQPACKET socket:
// the part of the transport that objects and the system share.
#ifndef PLATFORM_OS_FD_PASSING_H_
#define PLATFORM_OS_FD_PASSING_H_

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

namespace fdpass {

// Room in a control buffer for a few descriptors, so that a sender that
// packs more than one cannot make the first one get lost in a truncated
// control message; the extras are closed.
constexpr int MaxPassedFds = 8;
constexpr size_t ControlBytes = CMSG_SPACE(MaxPassedFds * sizeof(int));

// sendmsg of `bytes` bytes of `msg` with `fd` attached when it is >= 0.
// Retries on EINTR; otherwise returns what sendmsg returned.
ssize_t SendWithFd(int socket, const void* msg, uint32_t bytes, int fd, int flags);

// recvmsg of one datagram into `capacity` bytes at `buffer`, with
// MSG_CMSG_CLOEXEC and `flags`; retries on EINTR. On success (>= 0) `fd`
// gets the first descriptor that came with it or -1 (any others are
// closed) and `truncated` whether the datagram was longer than `capacity`.
// Otherwise returns what recvmsg returned, errno set.
ssize_t ReceiveWithFd(int socket, void* buffer, uint32_t capacity, int flags, int* fd,
                      bool* truncated);

}  // namespace fdpass

#endif  // PLATFORM_OS_FD_PASSING_H_
