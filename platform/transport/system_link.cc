/*
 * Carries whole messages and their descriptors over one socket, and builds blocking calls on top
 * of that. SystemCall frames a payload and passes it to Call, which sends it and then loops on
 * Receive until a reply comes. Messages read in between go to the caller's handler together with
 * their descriptors. Once a receive fails or ends, gone_ stays set.
 */
#include "platform/transport/system_link.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

SystemLink::SystemLink(int socket, counters::ObjectCounts* counts)
    : socket_(socket), counts_(counts) {}

bool SystemLink::Send(const void* msg, uint32_t bytes, int fd) {
  // A partial send counts as a failure, and only complete ones reach systemSent.
  if (fdpass::SendWithFd(socket_, msg, bytes, fd, 0) != static_cast<ssize_t>(bytes)) return false;
  ++counts_->systemSent;
  return true;
}

int SystemLink::Receive(Received* got, bool wait) {
  // Sized anew each time, since DrainSystem reuses one Received after its words were moved out.
  got->words.assign(wire::MaxMessageBytes / 4, 0);
  got->count = 0;
  bool truncated = false;
  ssize_t n = fdpass::ReceiveWithFds(socket_, got->words.data(), wire::MaxMessageBytes,
                                     wait ? 0 : MSG_DONTWAIT, got->fds, &got->count, &truncated);
  if (n < 0 && !wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  if (n <= 0) {
    fdpass::CloseAll(got->fds, &got->count);
    gone_ = true;
    return -1;
  }
  // A datagram that is not whole words keeps its length word honest for
  // the checks downstream: the vector holds only the complete words.
  got->words.resize(static_cast<size_t>(n) / 4);
  // 18 bytes would leave 4 words and 2 stray bytes, so the message is emptied but still returned
  // as 1.
  if (n % 4 != 0 || truncated) got->words.clear();
  return 1;
}

bool SystemLink::Call(const void* msg, uint32_t bytes, int sendFd, std::vector<uint32_t>* reply,
                      int* replyFd, const Others& others) {
  if (replyFd != nullptr) *replyFd = -1;
  if (!Send(msg, bytes, sendFd)) return false;
  for (;;) {
    Received got;
    if (Receive(&got, true) < 0) return false;
    // The size test comes first, as an emptied message has no words to index.
    bool isReply = got.words.size() >= 4 && got.words[1] == wire::KindSysReply && got.words[2] == 0;
    if (!isReply) {
      others(&got);
      continue;
    }
    *reply = std::move(got.words);
    if (replyFd != nullptr && got.count > 0) {
      *replyFd = got.fds[0];
      // Ownership passes to the caller; -1 makes the loop below skip this descriptor.
      got.fds[0] = -1;
    }
    for (int i = 0; i < got.count; ++i) {
      if (got.fds[i] >= 0) close(got.fds[i]);
    }
    return true;
  }
}

sError SystemLink::SystemCall(wire::Kind kind, const void* payload, uint32_t payloadBytes,
                              int sendFd, uint32_t* value, int* replyFd, uint32_t* creator,
                              const Others& others) {
  wire::Frame call(kind, 0, 0, payload, payloadBytes);
  std::vector<uint32_t> reply;
  if (!Call(call.Words(), call.Bytes(), sendFd, &reply, replyFd, others)) return sUNAVAILABLE;
  // The size first: a view reads as far as word 0 says.
  if (reply.size() * 4 != wire::HeaderSize + sizeof(wire::SysReplyPayload)) return sFAIL;
  wire::MessageView view(reply.data());
  if (!view.Is(wire::KindSysReply, sizeof(wire::SysReplyPayload))) return sFAIL;
  auto answer = view.As<wire::SysReplyPayload>();
  if (answer.call != kind) return sFAIL;
  // Written whatever the status is, but not when a check above failed.
  if (value != nullptr) *value = answer.value;
  if (creator != nullptr) *creator = answer.creator;
  return answer.status;
}
