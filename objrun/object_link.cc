#include "objrun/object_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
  ~SocketLink() override {
    for (Pending& pending : backlog_) {
      if (pending.fd >= 0) close(pending.fd);
    }
    close(fd_);
  }
  SocketLink(const SocketLink&) = delete;
  SocketLink& operator=(const SocketLink&) = delete;

  int PollFd() const override { return fd_; }

  Receipt Receive(Datagram* d) override {
    ssize_t got =
        fdpass::ReceiveWithFd(fd_, d->words, sizeof(d->words), MSG_DONTWAIT, &d->fd, &d->truncated);
    if (got < 0)
      return errno == EAGAIN || errno == EWOULDBLOCK ? Receipt::Nothing : Receipt::Closed;
    // An empty datagram also reads as 0 bytes; only a hung-up peer is the end.
    if (got == 0 && PeerHungUp()) {
      if (d->fd >= 0) close(d->fd);
      d->fd = -1;
      return Receipt::Closed;
    }
    d->bytes = static_cast<uint32_t>(got);
    return Receipt::Message;
  }

  bool Send(const void* msg, uint32_t bytes, int fd) override {
    if (broken_) return false;
    if (backlog_.empty()) {
      Attempt attempt = TrySend(msg, bytes, fd);
      if (attempt == Attempt::Sent) return true;
      if (attempt == Attempt::Broken) return false;
    }
    if (backlog_.size() >= MaxBacklog) return false;
    Pending pending;
    const auto* bytesIn = static_cast<const uint8_t*>(msg);
    pending.bytes.assign(bytesIn, bytesIn + bytes);
    pending.fd = fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
    backlog_.push_back(std::move(pending));
    return true;
  }

  bool HasBacklog() const override { return !backlog_.empty(); }

  void Flush() override {
    while (!backlog_.empty() && !broken_) {
      Pending& front = backlog_.front();
      Attempt attempt =
          TrySend(front.bytes.data(), static_cast<uint32_t>(front.bytes.size()), front.fd);
      if (attempt == Attempt::Busy) return;
      if (front.fd >= 0) close(front.fd);
      backlog_.pop_front();
    }
  }

 private:
  enum class Attempt { Sent, Busy, Broken };

  struct Pending {
    std::vector<uint8_t> bytes;
    int fd;
  };

  bool PeerHungUp() const {
    pollfd probe{fd_, POLLRDHUP, 0};
    return poll(&probe, 1, 0) > 0 && (probe.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
  }

  Attempt TrySend(const void* msg, uint32_t bytes, int fd) {
    ssize_t sent = fdpass::SendWithFd(fd_, msg, bytes, fd, MSG_DONTWAIT);
    if (sent == static_cast<ssize_t>(bytes)) return Attempt::Sent;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Attempt::Busy;
    broken_ = true;
    return Attempt::Broken;
  }

  int fd_;
  bool broken_ = false;
  std::deque<Pending> backlog_;
};

}  // namespace

std::unique_ptr<ObjectLink> NewSocketLink(int* objectFd) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
  *objectFd = ends[1];
  return std::make_unique<SocketLink>(ends[0]);
}
