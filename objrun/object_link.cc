#include "objrun/object_link.h"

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
constexpr size_t kMaxBacklog = 65536;

class SocketLink : public ObjectLink {
 public:
  explicit SocketLink(int fd) : fd_(fd) {}
  ~SocketLink() override { close(fd_); }
  SocketLink(const SocketLink&) = delete;
  SocketLink& operator=(const SocketLink&) = delete;

  int PollFd() const override { return fd_; }

  Receipt Receive(Datagram* d) override {
    ssize_t got =
        fdpass::ReceiveWithFd(fd_, d->words, sizeof(d->words), MSG_DONTWAIT, &d->fd, &d->truncated);
    if (got < 0)
      return errno == EAGAIN || errno == EWOULDBLOCK ? Receipt::kNothing : Receipt::kClosed;
    // An empty datagram also reads as 0 bytes; only a hung-up peer is the end.
    if (got == 0 && PeerHungUp()) {
      if (d->fd >= 0) close(d->fd);
      d->fd = -1;
      return Receipt::kClosed;
    }
    d->bytes = static_cast<uint32_t>(got);
    return Receipt::kMessage;
  }

  bool Send(const void* msg, uint32_t bytes, const SharedDescriptor& fd,
            const void* instead) override {
    if (broken_) return false;
    if (backlog_.empty()) {
      Attempt attempt = TrySend(msg, bytes, fd, instead);
      if (attempt == Attempt::kSent) return true;
      if (attempt == Attempt::kBroken) return false;
    }
    if (backlog_.size() >= kMaxBacklog) return false;
    Pending pending;
    const auto* bytesIn = static_cast<const uint8_t*>(msg);
    pending.bytes.assign(bytesIn, bytesIn + bytes);
    pending.fd = fd;
    if (fd != nullptr) {
      const auto* insteadIn = static_cast<const uint8_t*>(instead);
      pending.instead.assign(insteadIn, insteadIn + bytes);
    }
    backlog_.push_back(std::move(pending));
    return true;
  }

  bool HasBacklog() const override { return !backlog_.empty(); }

  void Flush() override {
    while (!backlog_.empty() && !broken_) {
      Pending& front = backlog_.front();
      Attempt attempt = TrySend(front.bytes.data(), static_cast<uint32_t>(front.bytes.size()),
                                front.fd, front.instead.data());
      if (attempt == Attempt::kBusy) return;
      backlog_.pop_front();
    }
  }

 private:
  enum class Attempt { kSent, kBusy, kBroken };

  struct Pending {
    std::vector<uint8_t> bytes;
    SharedDescriptor fd;           // shared with the region table, never a duplicate
    std::vector<uint8_t> instead;  // with a descriptor: what goes when it cannot
  };

  bool PeerHungUp() const {
    pollfd probe{fd_, POLLRDHUP, 0};
    return poll(&probe, 1, 0) > 0 && (probe.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
  }

  Attempt TrySend(const void* msg, uint32_t bytes, const SharedDescriptor& fd,
                  const void* instead) {
    ssize_t sent =
        fdpass::SendWithFd(fd_, msg, bytes, fd != nullptr ? fd->Get() : -1, MSG_DONTWAIT);
    if (sent < 0 && fd != nullptr && errno == ETOOMANYREFS) {
      // Too many descriptors in flight: the message goes, the descriptor
      // does not, and the receiver is told so in the message's own terms.
      sent = fdpass::SendWithFd(fd_, instead, bytes, -1, MSG_DONTWAIT);
    }
    if (sent == static_cast<ssize_t>(bytes)) return Attempt::kSent;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Attempt::kBusy;
    broken_ = true;
    return Attempt::kBroken;
  }

  int fd_;
  bool broken_ = false;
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
