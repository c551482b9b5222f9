// One message with a few file descriptors over a SOCK_SEQPACKET socket: the
// part of the transport that objects and the system share.
#ifndef PLATFORM_OS_FD_PASSING_H_
#define PLATFORM_OS_FD_PASSING_H_

#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

namespace fdpass {

// The most descriptors one message carries (a channel: its memory, its
// hang-up socket and its two doorbells).
constexpr int MaxFds = 4;
// Room in a control buffer for more than that, so that a sender that packs
// more cannot make the first ones get lost in a truncated control message;
// the extras are closed.
constexpr int MaxPassedFds = 8;
constexpr size_t ControlBytes = CMSG_SPACE(MaxPassedFds * sizeof(int));

// sendmsg of `bytes` bytes of `msg` with the `count` (at most MaxFds)
// descriptors of `fds` attached. Retries on EINTR; otherwise returns what
// sendmsg returned.
ssize_t SendWithFds(int socket, const void* msg, uint32_t bytes, const int* fds, int count,
                    int flags);
// The same with `fd` attached when it is >= 0.
ssize_t SendWithFd(int socket, const void* msg, uint32_t bytes, int fd, int flags);

// recvmsg of one datagram into `capacity` bytes at `buffer`, with
// MSG_CMSG_CLOEXEC and `flags`; retries on EINTR. On success (>= 0) `fds`
// gets the first MaxFds descriptors that came with it and `count` how many
// (any others are closed), and `truncated` whether the datagram was longer
// than `capacity`. Otherwise returns what recvmsg returned, errno set, and
// no descriptor.
ssize_t ReceiveWithFds(int socket, void* buffer, uint32_t capacity, int flags, int* fds, int* count,
                       bool* truncated);
// The same keeping only the first descriptor: `fd` gets it or -1.
ssize_t ReceiveWithFd(int socket, void* buffer, uint32_t capacity, int flags, int* fd,
                      bool* truncated);

// Closes the `count` descriptors of `fds` and sets count to 0.
void CloseAll(int* fds, int* count);

}  // namespace fdpass

#endif  // PLATFORM_OS_FD_PASSING_H_
