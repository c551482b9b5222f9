#include "platform/os/system_channel.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/os/fd_passing.h"
#include "platform/os/wire.h"

namespace {

// A SOCK_SEQPACKET socket: one datagram per message, descriptors passed
// with SCM_RIGHTS.
class SocketTransport : public Transport {
 public:
  explicit SocketTransport(int fd) : fd_(fd) {}

  bool Send(const void* msg, uint32_t bytes, int fd) override {
    return fdpass::SendWithFd(fd_, msg, bytes, fd, 0) == static_cast<ssize_t>(bytes);
  }

  bool Receive(std::vector<uint32_t>* msg, int* fd) override {
    msg->assign(wire::MaxMessageBytes / 4, 0);
    bool truncated = false;
    ssize_t got = fdpass::ReceiveWithFd(fd_, msg->data(), wire::MaxMessageBytes, 0, fd, &truncated);
    if (got <= 0) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
      return false;
    }
    // A datagram that is not whole words keeps its length word honest for
    // the checks downstream: the vector holds only the complete words.
    msg->resize(static_cast<size_t>(got) / 4);
    if (got % 4 != 0 || truncated) msg->clear();
    return true;
  }

 private:
  int fd_;
};

bool ParseNumber(const char* text, unsigned long* value) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtoul(text, &end, 10);
  return errno == 0 && *end == '\0';
}

}  // namespace

SystemChannel::SystemChannel(Transport* transport, OID self) : transport_(transport), self_(self) {}

SystemChannel* SystemChannel::Get() {
  static SystemChannel* channel = []() -> SystemChannel* {
    unsigned long fd = 0;
    unsigned long oid = 0;
    if (!ParseNumber(std::getenv("OBJRUN_FD"), &fd) ||
        !ParseNumber(std::getenv("OBJRUN_OID"), &oid)) {
      return nullptr;
    }
    return new SystemChannel(new SocketTransport(static_cast<int>(fd)), static_cast<OID>(oid));
  }();
  return channel;
}

bool SystemChannel::Send(const void* msg, uint32_t bytes, int fd) {
  return transport_->Send(msg, bytes, fd);
}

bool SystemChannel::Call(const void* msg, uint32_t bytes, int sendFd, std::vector<uint32_t>* reply,
                         int* replyFd) {
  if (replyFd != nullptr) *replyFd = -1;
  if (!transport_->Send(msg, bytes, sendFd)) return false;
  for (;;) {
    std::vector<uint32_t> got;
    int fd = -1;
    if (!transport_->Receive(&got, &fd)) return false;
    bool isReply = got.size() >= 4 && got[1] == wire::KindSysReply && got[2] == 0;
    if (isReply) {
      *reply = std::move(got);
      if (replyFd != nullptr) {
        *replyFd = fd;
      } else if (fd >= 0) {
        close(fd);
      }
      return true;
    }
    if (fd >= 0) close(fd);  // only system replies carry descriptors
    kept_.push_back(std::move(got));
  }
}

bool SystemChannel::Next(std::vector<uint32_t>* msg) {
  if (!kept_.empty()) {
    *msg = std::move(kept_.front());
    kept_.pop_front();
    return true;
  }
  int fd = -1;
  if (!transport_->Receive(msg, &fd)) return false;
  if (fd >= 0) close(fd);
  return true;
}

OID SelfOID() {
  SystemChannel* channel = SystemChannel::Get();
  return channel != nullptr ? channel->SelfOID() : 1;
}
