#include "objrun/object_link.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <vector>

#include "platform/os/fd_passing.h"

namespace {

// Enough for any burst the protocol makes; beyond it an object has stopped
// reading for good and objrun would only grow.
constexpr size_t MaxBacklog = 65536;

class SocketLink : public ObjectLink {
 public:
  explicit SocketLink(int fd) : fd_(fd) {}
  ~SocketLink() override { close(fd_); }
  SocketLink(const SocketLink&) = delete;
  SocketLink& operator=(const SocketLink&) = delete;

  int PollFd() const override { return fd_; }

  Receipt Receive(Datagram* d) override {
    d->fd = -1;
    if (ending_ && endLeft_ == 0) return Receipt::Closed;
    // MSG_TRUNC: the whole length of a longer datagram, for the count of
    // what remains after the object's end.
    ssize_t got = fdpass::ReceiveWithFd(fd_, d->words, sizeof(d->words), MSG_DONTWAIT | MSG_TRUNC,
                                        &d->fd, &d->truncated);
    // An object that ends with input it has not read resets the socket:
    // Linux reports ECONNRESET once, ahead of the datagrams still queued.
    if (got < 0 && errno == ECONNRESET) {
      got = fdpass::ReceiveWithFd(fd_, d->words, sizeof(d->words), MSG_DONTWAIT | MSG_TRUNC, &d->fd,
                                  &d->truncated);
    }
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Nothing left of what was queued at the end: the count was off.
        return ending_ ? Receipt::Closed : Receipt::Nothing;
      }
      return Receipt::Closed;
    }
    // An empty datagram also reads as 0 bytes; only a hung-up peer is the end.
    if (got == 0 && PeerHungUp()) {
      if (d->fd >= 0) close(d->fd);
      d->fd = -1;
      return Receipt::Closed;
    }
    if (ending_) endLeft_ -= std::min(endLeft_, static_cast<size_t>(got));
    d->bytes = static_cast<uint32_t>(std::min(static_cast<size_t>(got), sizeof(d->words)));
    return Receipt::Message;
  }

  using ObjectLink::Send;
  bool Send(const void* msg, uint32_t bytes, const SharedDescriptors& fds,
            const void* instead) override {
    if (broken_) return false;
    if (backlog_.empty()) {
      Attempt attempt = TrySend(msg, bytes, fds, instead);
      if (attempt == Attempt::Sent) return true;
      if (attempt == Attempt::Broken || attempt == Attempt::Refused) return false;
    }
    if (backlog_.size() >= MaxBacklog) return false;
    Pending pending;
    const auto* bytesIn = static_cast<const uint8_t*>(msg);
    pending.bytes.assign(bytesIn, bytesIn + bytes);
    pending.fds = fds;
    if (!fds.empty() && instead != nullptr) {
      const auto* insteadIn = static_cast<const uint8_t*>(instead);
      pending.instead.assign(insteadIn, insteadIn + bytes);
    }
    backlog_.push_back(std::move(pending));
    return true;
  }

  bool HasBacklog() const override { return !backlog_.empty(); }

  bool InTransit() const override {
    // A datagram sent on a unix socket counts against its sender until the
    // receiver has read it.
    int unread = 0;
    int queued = 0;
    return !backlog_.empty() || (ioctl(fd_, SIOCOUTQ, &unread) == 0 && unread > 0) ||
           (ioctl(fd_, SIOCINQ, &queued) == 0 && queued > 0);
  }

  void EndAtQueued() override {
    if (ending_) return;
    ending_ = true;
    int queued = 0;
    // For a SOCK_SEQPACKET socket: the bytes of every queued datagram.
    endLeft_ = ioctl(fd_, SIOCINQ, &queued) == 0 && queued > 0 ? static_cast<size_t>(queued) : 0;
  }

  bool WrittenAfterEnd() const override {
    int queued = 0;
    return (ioctl(fd_, SIOCINQ, &queued) == 0 && queued > 0) || !PeerHungUp();
  }

  void Flush() override {
    while (!backlog_.empty() && !broken_) {
      Pending& front = backlog_.front();
      Attempt attempt = TrySend(front.bytes.data(), static_cast<uint32_t>(front.bytes.size()),
                                front.fds, front.instead.empty() ? nullptr : front.instead.data());
      if (attempt == Attempt::Busy) return;
      backlog_.pop_front();
    }
  }

 private:
  enum class Attempt { Sent, Busy, Broken, Refused };

  struct Pending {
    std::vector<uint8_t> bytes;
    SharedDescriptors fds;         // shared with the region table, never a duplicate
    std::vector<uint8_t> instead;  // with descriptors: what goes when they cannot
  };

  bool PeerHungUp() const {
    pollfd probe{fd_, POLLRDHUP, 0};
    return poll(&probe, 1, 0) > 0 && (probe.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
  }

  Attempt TrySend(const void* msg, uint32_t bytes, const SharedDescriptors& fds,
                  const void* instead) {
    int raw[fdpass::MaxFds] = {-1, -1, -1};
    int count = 0;
    for (const SharedDescriptor& fd : fds) {
      if (count < fdpass::MaxFds) raw[count++] = fd->Get();
    }
    ssize_t sent = fdpass::SendWithFds(fd_, msg, bytes, raw, count, MSG_DONTWAIT);
    if (sent < 0 && count > 0 && errno == ETOOMANYREFS) {
      // Too many descriptors in flight: the message goes, the descriptor
      // does not, and the receiver is told so in the message's own terms.
      if (instead == nullptr) return Attempt::Refused;
      sent = fdpass::SendWithFd(fd_, instead, bytes, -1, MSG_DONTWAIT);
    }
    if (sent == static_cast<ssize_t>(bytes)) return Attempt::Sent;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Attempt::Busy;
    broken_ = true;
    return Attempt::Broken;
  }

  int fd_;
  bool broken_ = false;
  bool ending_ = false;  // EndAtQueued was called
  size_t endLeft_ = 0;   // bytes still to read of what was queued then
  std::deque<Pending> backlog_;
};

}  // namespace

Descriptor::~Descriptor() {
  if (fd_ >= 0) close(fd_);
}

std::unique_ptr<ObjectLink> NewSocketLink(int* objectFd) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
  *objectFd = ends[1];
  return std::make_unique<SocketLink>(ends[0]);
}
