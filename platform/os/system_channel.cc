#include "platform/os/system_channel.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "platform/os/environment.h"
#include "platform/os/fd_passing.h"
#include "platform/os/message_check.h"
#include "platform/os/wire.h"

namespace {

// Ring messages read before the system socket is looked at again, however
// busy the channels are: a flood on a channel cannot starve the system.
constexpr uint32_t SystemEvery = 64;
// Messages to itself that one object may have waiting.
constexpr size_t MaxLocal = 65536;
// While a backlog waits for room in a ring: how long the loop sleeps at
// most (ms) before it looks again.
constexpr int BacklogRetryMs = 1;

// epoll tags: the system socket, the doorbell, else 2 + the peer's id
// (its hang-up socket).
constexpr uint64_t SystemTag = 0;
constexpr uint64_t DoorbellTag = 1;
constexpr uint64_t PeerTagBase = 2;
// The wake-up: above every peer's tag.
constexpr uint64_t WakeTag = UINT64_MAX;

void Watch(int epoll, int fd, uint32_t events, uint64_t tag) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag;
  epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
}

}  // namespace

SystemChannel::SystemChannel(int socket, OID self, int doorbell)
    : socket_(socket),
      self_(self),
      // Maps the page at once, so that its inherited descriptor is closed.
      counts_(counters::Mine()),
      doorbell_(doorbell),
      epoll_(epoll_create1(EPOLL_CLOEXEC)) {
  Watch(epoll_, socket_, EPOLLIN, SystemTag);
  if (doorbell_ >= 0) Watch(epoll_, doorbell_, EPOLLIN | EPOLLET, DoorbellTag);
}

SystemChannel* SystemChannel::Get() {
  static SystemChannel* channel = []() -> SystemChannel* {
    constexpr unsigned long MaxDescriptor = INT_MAX;
    unsigned long fd = 0;
    unsigned long oid = 0;
    unsigned long doorbell = 0;
    if (!environment::Number("OBJRUN_FD", MaxDescriptor, &fd) ||
        !environment::Number("OBJRUN_OID", UINT32_MAX, &oid)) {
      return nullptr;
    }
    // Without a doorbell no peer can wake this object: it still works with
    // the system alone.
    int bell = environment::Number("OBJRUN_DOORBELL", MaxDescriptor, &doorbell)
                   ? static_cast<int>(doorbell)
                   : -1;
    return new SystemChannel(static_cast<int>(fd), static_cast<OID>(oid), bell);
  }();
  return channel;
}

void SystemChannel::Report(const std::string& line) const {
  std::cerr << "object " << self_ << ": " << line << std::endl;
}

bool SystemChannel::Send(const void* msg, uint32_t bytes, int fd) {
  const auto* words = static_cast<const uint32_t*>(msg);
  std::string reason;
  // Only a well-formed object-to-object message goes direct; anything else
  // goes to the system, which drops it with its own line.
  bool direct = fd < 0 && bytes >= wire::HeaderSize &&
                wire::RouteOf(words[1]) == wire::Route::ToObject && words[2] != 0 &&
                wire::CheckShape(msg, bytes, &reason);
  if (!direct) return SendToSystem(msg, bytes, fd);
  OID to = words[2];
  if (to == self_) {
    if (local_.size() >= MaxLocal) {
      Report("dropped a " + wire::KindName(words[1]) + " to itself: " + std::to_string(MaxLocal) +
             " of its own messages wait");
      ++counts_->dropped;
      return false;
    }
    local_.push_back(Local{{words, words + bytes / 4}, 0});
    ++counts_->sent;
    return true;
  }
  PeerChannel* channel = ChannelTo(to);
  if (channel == nullptr) return SendToSystem(msg, bytes, fd);
  if (words[1] == wire::KindControl) {
    auto control = wire::MessageView(msg).As<wire::ControlPayload>();
    // Announced for a connection the system made, by this object's own
    // connect entry of it, and only a notify entry of its own.
    auto pairs = pairs_.find(to);
    if (pairs != pairs_.end() && control.observerNotify.oid == self_) {
      for (const Pair& pair : pairs->second) {
        if (!pair.subject && pair.mine == control.observerConnect) {
          channel->Announce(control.observerConnect.selector, control.observerNotify.selector);
        }
      }
    }
  }
  if (!channel->Send(words, bytes)) return false;
  ++counts_->sent;
  return true;
}

bool SystemChannel::SendToSystem(const void* msg, uint32_t bytes, int fd) {
  if (fdpass::SendWithFd(socket_, msg, bytes, fd, 0) != static_cast<ssize_t>(bytes)) return false;
  ++counts_->sent;
  return true;
}

int SystemChannel::ReceiveFromSystem(Received* got, bool wait) {
  got->words.assign(wire::MaxMessageBytes / 4, 0);
  got->count = 0;
  bool truncated = false;
  ssize_t n = fdpass::ReceiveWithFds(socket_, got->words.data(), wire::MaxMessageBytes,
                                     wait ? 0 : MSG_DONTWAIT, got->fds, &got->count, &truncated);
  if (n < 0 && !wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  if (n <= 0) {
    fdpass::CloseAll(got->fds, &got->count);
    systemGone_ = true;
    return -1;
  }
  // A datagram that is not whole words keeps its length word honest for
  // the checks downstream: the vector holds only the complete words.
  got->words.resize(static_cast<size_t>(n) / 4);
  if (n % 4 != 0 || truncated) got->words.clear();
  return 1;
}

bool SystemChannel::Intercept(Received* got) {
  const std::vector<uint32_t>& words = got->words;
  if (!wire::IsWhole(words) || words[2] != 0) {
    fdpass::CloseAll(got->fds, &got->count);
    return true;
  }
  wire::MessageView view(words.data());
  EntryAddress mine{self_, view.Selector()};
  if (view.Is(wire::KindChannel, sizeof(wire::ChannelPayload))) {
    AddChannel(got);
    return false;
  }
  fdpass::CloseAll(got->fds, &got->count);
  if (view.Is(wire::KindAccept, sizeof(wire::AcceptPayload))) {
    Learn(Pair{mine, view.As<wire::AcceptPayload>().observer, true});
  } else if (view.Is(wire::KindConnect, sizeof(wire::ConnectPayload))) {
    Learn(Pair{mine, view.As<wire::ConnectPayload>().subject, false});
  } else if (view.Is(wire::KindLifecycle, 0) && view.Selector() == 3) {
    ending_ = true;
  }
  return true;
}

void SystemChannel::Learn(const Pair& pair) {
  if (pair.peer.oid == self_) return;  // within the object: no channel, no hang-up
  std::vector<Pair>& known = pairs_[pair.peer.oid];
  for (const Pair& old : known) {
    if (old.mine == pair.mine && old.peer == pair.peer) return;
  }
  known.push_back(pair);
}

void SystemChannel::AddChannel(Received* got) {
  auto channel = wire::MessageView(got->words.data()).As<wire::ChannelPayload>();
  if (got->count != 3 || channel.peer == 0 || channel.peer == self_ ||
      ChannelTo(channel.peer) != nullptr) {
    fdpass::CloseAll(got->fds, &got->count);
    Report("refused a KindChannel to object " + std::to_string(channel.peer) +
           ": it needs three descriptors, for another object that has no channel yet");
    return;
  }
  PeerChannel* opened = PeerChannel::Open(self_, channel.peer, channel.sendHalf, got->fds[0],
                                          got->fds[1], got->fds[2]);
  got->count = 0;
  if (opened == nullptr) {
    Report("cannot map the channel to object " + std::to_string(channel.peer));
    return;
  }
  channels_.emplace_back(opened);
  Watch(epoll_, opened->HangUpFd(), EPOLLIN | EPOLLRDHUP, PeerTagBase + channel.peer);
}

int SystemChannel::EnableWake(int32_t selector) {
  wakeSelector_ = selector;
  if (wake_ >= 0) return wake_;
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Level-triggered: the count stays until the KindWake is handed over, so a
  // ring that comes while the loop is busy is seen at its next look.
  if (wake_ >= 0) Watch(epoll_, wake_, EPOLLIN, WakeTag);
  return wake_;
}

bool SystemChannel::Call(const void* msg, uint32_t bytes, int sendFd, std::vector<uint32_t>* reply,
                         int* replyFd) {
  if (replyFd != nullptr) *replyFd = -1;
  if (!SendToSystem(msg, bytes, sendFd)) return false;
  for (;;) {
    Received got;
    if (ReceiveFromSystem(&got, true) < 0) return false;
    bool isReply = got.words.size() >= 4 && got.words[1] == wire::KindSysReply && got.words[2] == 0;
    if (isReply) {
      *reply = std::move(got.words);
      if (replyFd != nullptr && got.count > 0) {
        *replyFd = got.fds[0];
        got.fds[0] = -1;
      }
      for (int i = 0; i < got.count; ++i) {
        if (got.fds[i] >= 0) close(got.fds[i]);
      }
      return true;
    }
    if (Intercept(&got)) kept_.push_back(std::move(got.words));
  }
}

void SystemChannel::DrainSystem() {
  for (;;) {
    Received got;
    int result = ReceiveFromSystem(&got, false);
    if (result <= 0) {
      systemReadable_ = false;
      return;
    }
    if (Intercept(&got)) kept_.push_back(std::move(got.words));
  }
}

bool SystemChannel::Next(std::vector<uint32_t>* msg) {
  if (!Take(msg)) return false;
  ++counts_->received;
  return true;
}

bool SystemChannel::Take(std::vector<uint32_t>* msg) {
  for (;;) {
    Flush();
    if (!local_.empty()) {
      Local local = std::move(local_.front());
      local_.pop_front();
      if (local.endedPeer == 0) {
        *msg = std::move(local.words);
        return true;
      }
      wire::ChannelEndedPayload ended{local.endedPeer};
      wire::Frame frame(wire::KindChannelEnded, 0, 0, &ended, sizeof(ended));
      SendToSystem(frame.Words(), frame.Bytes(), -1);
      continue;
    }
    if (!kept_.empty()) {
      *msg = std::move(kept_.front());
      kept_.pop_front();
      return true;
    }
    if (woken_) {
      // Read before the entry runs: a ring during the entry is one more
      // wake-up, never lost.
      uint64_t rings = 0;
      ssize_t ignored = read(wake_, &rings, sizeof(rings));
      (void)ignored;
      woken_ = false;
      *msg = wire::Frame(wire::KindWake, self_, wakeSelector_, nullptr, 0).ToVector();
      return true;
    }
    if (systemGone_) return false;
    // The channels first: what a peer wrote before the system sent
    // something is read before it. The system's socket when they are
    // empty, and every SystemEvery ring messages whatever they hold.
    int read = sinceSystem_ >= SystemEvery ? 0 : ReadChannels(msg);
    if (read > 0) return true;
    if (read < 0) continue;
    if (systemReadable_ || sinceSystem_ >= SystemEvery) {
      // A peer that hung up before the system sent what is there now has
      // its end delivered first: the system may be telling of its death.
      if (!channels_.empty() && Wait(0)) continue;
      sinceSystem_ = 0;
      Received got;
      int result = ReceiveFromSystem(&got, false);
      if (result < 0) return false;
      if (result > 0) {
        if (!Intercept(&got)) continue;
        *msg = std::move(got.words);
        return true;
      }
      systemReadable_ = false;
      continue;
    }
    // A spin budget, when there is one, polls the wake-up here (wake_) with the rings.
    Sleep();
  }
}

int SystemChannel::ReadChannels(std::vector<uint32_t>* msg) {
  for (size_t n = 0; n < channels_.size(); ++n) {
    size_t i = (nextChannel_ + n) % channels_.size();
    PeerChannel* channel = channels_[i].get();
    switch (channel->Receive(msg)) {
      case PeerChannel::Receipt::Empty:
        continue;
      case PeerChannel::Receipt::Ended:
        EndChannel(i);
        return -1;
      case PeerChannel::Receipt::Message:
        break;
    }
    nextChannel_ = i + 1;
    ++sinceSystem_;
    std::string problem = Problem(channel, *msg);
    if (problem.empty()) return 1;
    // What the system sent ahead of the peer's message (a connection it
    // made) may still be unread on its socket: read it, then look again,
    // and deliver the message after it.
    DrainSystem();
    if (Problem(channel, *msg).empty()) {
      kept_.push_back(std::move(*msg));
    } else {
      Report("dropped a message from object " + std::to_string(channel->Peer()) + ": " + problem);
      ++counts_->dropped;
    }
    return -1;
  }
  return 0;
}

void SystemChannel::EndChannel(size_t index) {
  OID peer = channels_[index]->Peer();
  epoll_ctl(epoll_, EPOLL_CTL_DEL, channels_[index]->HangUpFd(), nullptr);
  channels_.erase(channels_.begin() + static_cast<std::ptrdiff_t>(index));
  auto pairs = pairs_.find(peer);
  if (pairs != pairs_.end()) {
    // After Destroy the peer has been told to exit: its end is no death.
    for (const Pair& pair : ending_ ? std::vector<Pair>{} : pairs->second) {
      wire::DisconnectPayload gone{pair.peer};
      wire::Frame frame(wire::KindDisconnect, 0, pair.mine.selector, &gone, sizeof(gone));
      local_.push_back(Local{frame.ToVector(), 0});
    }
    pairs_.erase(pairs);
  }
  local_.push_back(Local{{}, peer});
}

void SystemChannel::Sleep() {
  size_t prepared = 0;
  bool arrived = false;
  while (prepared < channels_.size() && !arrived) arrived = channels_[prepared++]->PrepareToSleep();
  if (!arrived) Wait(AnyBacklog() ? BacklogRetryMs : -1);
  for (size_t i = 0; i < prepared; ++i) channels_[i]->Awake();
}

bool SystemChannel::Wait(int timeoutMs) {
  epoll_event events[16];
  int count = epoll_wait(epoll_, events, 16, timeoutMs);
  if (count < 0 && errno != EINTR) systemReadable_ = true;
  bool hungUp = false;
  for (int i = 0; i < count; ++i) {
    uint64_t tag = events[i].data.u64;
    if (tag == SystemTag) {
      systemReadable_ = true;
    } else if (tag == WakeTag) {
      woken_ = true;
    } else if (tag == DoorbellTag) {
      // Edge-triggered: the rings say what came; the counter is never read.
    } else if (PeerChannel* channel = ChannelTo(static_cast<OID>(tag - PeerTagBase))) {
      // Anything on the hang-up socket ends the channel: only the peer
      // holds the other end, and it writes nothing there.
      channel->HungUp();
      epoll_ctl(epoll_, EPOLL_CTL_DEL, channel->HangUpFd(), nullptr);
      hungUp = true;
    }
  }
  return hungUp;
}

void SystemChannel::Flush() {
  for (auto& channel : channels_) {
    if (channel->HasBacklog()) channel->Flush();
  }
}

bool SystemChannel::AnyBacklog() const {
  for (const auto& channel : channels_) {
    if (channel->HasBacklog()) return true;
  }
  return false;
}

PeerChannel* SystemChannel::ChannelTo(OID peer) const {
  for (const auto& channel : channels_) {
    if (channel->Peer() == peer) return channel.get();
  }
  return nullptr;
}

std::string SystemChannel::Problem(PeerChannel* channel, const std::vector<uint32_t>& msg) const {
  std::string problem = channel->CheckMessage(msg.data(), static_cast<uint32_t>(msg.size() * 4));
  if (!problem.empty() || msg[1] != wire::KindControl) return problem;
  wire::MessageView view(msg.data());
  EntryAddress target{self_, view.Selector()};
  EntryAddress observer = view.As<wire::ControlPayload>().observerConnect;
  auto pairs = pairs_.find(channel->Peer());
  if (pairs != pairs_.end()) {
    for (const Pair& pair : pairs->second) {
      if (pair.subject && pair.mine == target && pair.peer == observer) return "";
    }
  }
  return "KindControl to entry " + wire::EntryText(target) + " for observer entry " +
         wire::EntryText(observer) + ", a connection the service manager did not make";
}

OID SelfOID() {
  SystemChannel* channel = SystemChannel::Get();
  return channel != nullptr ? channel->SelfOID() : 1;
}
