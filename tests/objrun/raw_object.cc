/*
 * Builds wire frames and exchanges them with objrun over the process's single system channel.
 * Ordinary sends, system calls and the entry loop all go through that channel, while the raw
 * receive and send methods work directly on the socket named by OBJRUN_FD and so miss whatever the
 * channel has already kept. Run drives a test object: its callbacks send and call through the same
 * object, and each lifecycle callback is acknowledged once it returns.
 */
#include "tests/objrun/raw_object.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "platform/os/fd_passing.h"
#include "platform/runtime/messaging.h"
#include "tests/support/script.h"

// Exits with status 2 when there is no channel, so the other methods use channel_ without a null
// check.
RawObject::RawObject() : channel_(SystemChannel::Get()) {
  if (channel_ == nullptr) {
    std::cout << "raw object: not started by objrun" << std::endl;
    std::exit(2);
  }
  channel_->SetRules(&messaging::Rules());
}

void RawObject::Send(uint32_t kind, OID to, int32_t selector, const void* payload, uint32_t bytes) {
  wire::Frame frame(kind, to, selector, payload, bytes);
  SendBytes(frame.Words(), frame.Bytes());
}

bool RawObject::Offer(uint32_t kind, OID to, int32_t selector, const void* payload,
                      uint32_t bytes) {
  wire::Frame frame(kind, to, selector, payload, bytes);
  return channel_->Send(frame.Words(), frame.Bytes());
}

void RawObject::SendBytes(const void* msg, uint32_t bytes, int fd) {
  if (!channel_->Send(msg, bytes, fd)) {
    std::cout << "raw object " << Self() << ": send failed" << std::endl;
  }
}

sError RawObject::Call(uint32_t kind, const void* payload, uint32_t bytes, int fd, uint32_t* value,
                       int* replyFd) {
  wire::Frame frame(kind, 0, 0, payload, bytes);
  Message reply;
  int gotFd = -1;
  // On this path value and replyFd are left untouched, so callers must initialise them or check
  // the status first.
  if (!channel_->Call(frame.Words(), frame.Bytes(), fd, &reply, &gotFd)) return sUNAVAILABLE;
  auto answer = PayloadOf<wire::SysReplyPayload>(reply);
  if (value != nullptr) *value = answer.value;
  if (replyFd != nullptr) {
    *replyFd = gotFd;
  } else if (gotFd >= 0) {
    // A descriptor nobody asked for is closed here; otherwise a loop such as ProbeOthers, with up
    // to 400 attaches, would leak one per success.
    close(gotFd);
  }
  // A reply to a different call counts as sFAIL, though value and replyFd have been filled by
  // then.
  return answer.call == kind ? answer.status : sFAIL;
}

int RawObject::SystemSocket() {
  const char* linkFd = std::getenv("OBJRUN_FD");
  return linkFd == nullptr ? -1 : std::atoi(linkFd);
}

bool RawObject::ReceiveRaw(Message* msg, int* fd) {
  msg->assign(wire::MaxMessageBytes / 4, 0);
  bool truncated = false;
  ssize_t got =
      fdpass::ReceiveWithFd(SystemSocket(), msg->data(), wire::MaxMessageBytes, 0, fd, &truncated);
  if (got <= 0) return false;
  // Converts bytes to whole words: 18 bytes received leave 4 words.
  msg->resize(static_cast<size_t>(got) / 4);
  return true;
}

bool RawObject::ReceiveRawWithFds(Message* msg, int* fds, int* count) {
  msg->assign(wire::MaxMessageBytes / 4, 0);
  bool truncated = false;
  ssize_t got = fdpass::ReceiveWithFds(SystemSocket(), msg->data(), wire::MaxMessageBytes, 0, fds,
                                       count, &truncated);
  if (got <= 0) return false;
  msg->resize(static_cast<size_t>(got) / 4);
  return true;
}

void RawObject::SendOnSystemSocket(const void* msg, uint32_t bytes) {
  if (fdpass::SendWithFd(SystemSocket(), msg, bytes, -1, 0) != static_cast<ssize_t>(bytes)) {
    std::cout << "raw object " << Self() << ": send failed" << std::endl;
  }
}

void RawObject::RegisterService(int32_t selector, const char* name) {
  wire::RegisterServicePayload payload{};
  payload.entry = EntryAddress{Self(), selector};
  std::strncpy(payload.name, name, wire::MaxServiceName);
  Send(wire::KindRegisterService, 0, 0, &payload, sizeof(payload));
}

void RawObject::Sync() {
  // No region has id 0.
  wire::ShmIdPayload payload{0, {0, 0, 0}};
  // The status is ignored because only the wait for the reply matters.
  Call(wire::KindShmAttach, &payload, sizeof(payload), -1, nullptr, nullptr);
}

int RawObject::Run(const std::function<void(int32_t selector)>& lifecycle,
                   const std::function<void(const Message& msg)>& message) {
  Message msg;
  while (channel_->Next(&msg)) {
    // A message under four words is treated as kind 0, which keeps msg[1] from being read past its
    // end.
    uint32_t kind = msg.size() >= 4 ? msg[1] : 0;
    if (kind == wire::KindExit) return 0;
    if (kind == wire::KindLifecycle) {
      auto selector = static_cast<int32_t>(msg[3]);
      lifecycle(selector);
      // Sent only after the callback returns, so whatever the callback sent goes first, and one
      // that exits, as in scenario exit3, never acknowledges.
      wire::LifecycleDonePayload done{selector, 0};
      Send(wire::KindLifecycleDone, 0, 0, &done, sizeof(done));
      continue;
    }
    message(msg);
  }
  return 1;
}

std::string Scenario() {
  // Read once: the objects ask at every message.
  static const std::string scenario = [] {
    std::vector<ScriptLine> script =
        ReadScript(ScriptPath(program_invocation_short_name), {{"scenario", 1, 1}});
    if (script.size() > 1)
      FailScript(ScriptPath(program_invocation_short_name), "one scenario only");
    return script.empty() ? std::string() : script[0].Word(0);
  }();
  return scenario;
}

const char* LifecycleName(int32_t selector) {
  static const char* const names[] = {"Init", "Start", "Stop", "Destroy"};
  return selector >= 0 && selector < 4 ? names[selector] : "?";
}

std::string Hex(unsigned value) {
  // Room for the prefix, five digits and the terminator; snprintf cuts anything longer. 5 gives
  // 0x05.
  char text[8];
  std::snprintf(text, sizeof(text), "0x%02x", value);
  return text;
}
