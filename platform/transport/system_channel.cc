#include "platform/transport/system_channel.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/os/environment.h"
#include "platform/os/fd_passing.h"
#include "platform/os/line.h"
#include "platform/os/os.h"
#include "platform/transport/message_check.h"
#include "platform/transport/table_page.h"
#include "platform/transport/wire.h"

namespace {

// Ring messages read before the system socket is looked at again, however
// busy the channels are: a flood on a channel cannot starve the system.
constexpr uint32_t SystemEvery = 64;
// Messages the loop may read before what its entries sent is rung, at
// most, while it still has messages to read: every message counts, those
// it refuses (which run no entry) as well, or a peer that keeps the loop
// busy with refusals would keep every other peer's answers unrung. A
// manager that answers many peers sends each of them more than one message
// in a round of their requests, entries apart (an answer, and a ready to
// every subject that sent since); rung once for the round, each peer wakes
// once a request: measured with 64 closed-loop requesters, 16 entries left
// them two wake-ups a request, 256 one. While a loop reads this many
// messages its peers wait on it anyway.
constexpr uint32_t RingEvery = 256;
// Nor may it work longer than this before it rings, whatever the count: a
// message can cost far more than another (a refusal next to an attach).
constexpr std::chrono::microseconds RingWithin{1000};
// The clock is read every this many messages, only while something waits
// to be rung: a loop that reads one message between sleeps never reads it
// for this.
constexpr uint32_t ClockEvery = 4;
// Messages to itself that one object may have waiting.
constexpr size_t MaxLocal = 65536;
// While a backlog waits for room in a ring, the loop sleeps at most this
// long (ms) before it looks again, twice as long after each look that moved
// nothing, up to the most: a peer that never reads costs its sender a few
// wake-ups a second, not a thousand.
constexpr int FirstBacklogRetryMs = 1;
constexpr int LastBacklogRetryMs = 64;

// epoll tags: 0 for the system socket; a channel's hang-up socket and
// doorbell carry the peer's id and which of the two it is.
constexpr uint64_t SystemTag = 0;
constexpr uint64_t HangUpRole = 1;
constexpr uint64_t BellRole = 2;
uint64_t TagOf(OID peer, uint64_t role) { return (static_cast<uint64_t>(peer) << 2) | role; }
OID PeerOf(uint64_t tag) { return static_cast<OID>(tag >> 2); }
uint64_t RoleOf(uint64_t tag) { return tag & 3; }

// A peer may ring this object's doorbell of their channel without sending
// anything: up to this many such rings a second cost it a wake-up each;
// beyond, that doorbell is not watched for the rest of the second and the
// channel's ring is looked at every MutedPollMs instead.
constexpr uint32_t IdleRingsPerSecond = 200;
constexpr int MutedPollMs = 10;
// The wake-up: above every peer's tag.
constexpr uint64_t WakeTag = UINT64_MAX;

// The processor's hint that this is a spin-wait loop: it saves power and
// leaves the pipeline to a sibling thread while the loop polls.
inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

std::chrono::nanoseconds SpinBudget() {
  unsigned long micros = 0;
  if (!environment::Number("OBJRUN_SPIN_US", SystemChannel::MaxSpinMicros, &micros)) micros = 0;
  return std::chrono::microseconds(micros);
}

void Watch(int epoll, int fd, uint32_t events, uint64_t tag) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag;
  epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
}

}  // namespace

// The memory calls' port is this channel: the first memory call opens it,
// if nothing did before.
os::SystemPort* os::OpenSystemPort() { return SystemChannel::Get(); }

SystemChannel::SystemChannel(int socket, OID self)
    : socket_(socket),
      self_(self),
      // Maps the pages at once, so that their inherited descriptors are closed.
      counts_(counters::Mine()),
      loop_(counters::MyLoop()),
      epoll_(epoll_create1(EPOLL_CLOEXEC)),
      spin_(SpinBudget()) {
  tables::MapOwnPage();
  Watch(epoll_, socket_, EPOLLIN, SystemTag);
}

SystemChannel* SystemChannel::Get() {
  static SystemChannel* channel = []() -> SystemChannel* {
    unsigned long fd = 0;
    unsigned long oid = 0;
    if (!environment::Number("OBJRUN_FD", environment::MaxDescriptor, &fd) ||
        !environment::Number("OBJRUN_OID", UINT32_MAX, &oid)) {
      return nullptr;
    }
    // From now on the process is one of a run's objects, which share one
    // standard output.
    os::LineBufferedOutput();
    return new SystemChannel(static_cast<int>(fd), static_cast<OID>(oid));
  }();
  return channel;
}

void SystemChannel::ReportLimited(const std::string& line) {
  std::string count;
  if (lines_.Due(line, &count)) Report(line + count);
}

void SystemChannel::Report(const std::string& line) const {
  os::ErrLine() << "object " << self_ << ": " << line;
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
      ReportLimited("dropped a " + wire::KindName(words[1]) +
                    " to itself: " + std::to_string(MaxLocal) + " of its own messages wait");
      ++counts_->dropped;
      return false;
    }
    local_.push_back(Local{{words, words + bytes / 4}, 0});
    if (words[1] == wire::KindNotify) ++sentToSelf_;
    ++counts_->sent;
    return true;
  }
  PeerChannel* channel = ChannelTo(to);
  if (channel == nullptr) return SendToSystem(msg, bytes, fd);
  if (rules_ != nullptr) rules_->ToPeer(to, wire::MessageView(words));
  if (!channel->Send(words, bytes)) return false;
  unrung_ = true;
  ++counts_->sent;
  return true;
}

bool SystemChannel::SendToSystem(const void* msg, uint32_t bytes, int fd) {
  if (fdpass::SendWithFd(socket_, msg, bytes, fd, 0) != static_cast<ssize_t>(bytes)) return false;
  ++counts_->systemSent;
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
  if (view.Is(wire::KindChannel, sizeof(wire::ChannelPayload))) {
    AddChannel(got);
    return false;
  }
  fdpass::CloseAll(got->fds, &got->count);
  if (view.Is(wire::KindCreatorEnded, sizeof(wire::CreatorEndedPayload))) {
    endedCreators_.push_back(view.As<wire::CreatorEndedPayload>().creator);
    return false;
  }
  if (rules_ != nullptr) rules_->FromSystem(view);
  return true;
}

void SystemChannel::AddChannel(Received* got) {
  auto channel = wire::MessageView(got->words.data()).As<wire::ChannelPayload>();
  if (got->count != 4 || channel.peer == 0 || channel.peer == self_ ||
      ChannelTo(channel.peer) != nullptr) {
    fdpass::CloseAll(got->fds, &got->count);
    Report("refused a KindChannel to object " + std::to_string(channel.peer) +
           ": it needs four descriptors, for another object that has no channel yet");
    return;
  }
  PeerChannel* opened = PeerChannel::Open(self_, channel.peer, channel.sendHalf, got->fds[0],
                                          got->fds[1], got->fds[2], got->fds[3]);
  got->count = 0;
  if (opened == nullptr) {
    Report("cannot map the channel to object " + std::to_string(channel.peer));
    return;
  }
  channels_.emplace_back(opened);
  byPeer_[channel.peer] = opened;
  Watch(epoll_, opened->HangUpFd(), EPOLLIN | EPOLLRDHUP, TagOf(channel.peer, HangUpRole));
  Watch(epoll_, opened->BellFd(), EPOLLIN | EPOLLET, TagOf(channel.peer, BellRole));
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
  // The peers must not wait on the reply for what the entry sent them.
  RingDoorbells();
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
  // Whatever its source, a kind that travels between objects is data.
  const bool data = msg->size() > 1 && wire::RouteOf((*msg)[1]) == wire::Route::ToObject;
  ++(data ? counts_->received : counts_->systemReceived);
  return true;
}

bool SystemChannel::Take(std::vector<uint32_t>* msg) {
  // An entry has ended. What it sent waits to be rung until the loop has
  // nothing left to read (Sleep), or it has read RingEvery messages or
  // worked RingWithin since it last rang: a peer that two entries in a row
  // send to is woken once for both.
  Read();
  for (;;) {
    // Between entries, never within a call: an entry may have attached a
    // region and not yet made its records.
    for (OID creator : endedCreators_) CreatorEnded(creator);
    endedCreators_.clear();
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
      ReportLimited("dropped a message from object " + std::to_string(channel->Peer()) + ": " +
                    problem);
      ++counts_->dropped;
      // Refused, it runs no entry, but it kept the loop from the peers
      // that wait to be rung all the same.
      Read();
    }
    return -1;
  }
  return 0;
}

void SystemChannel::EndChannel(size_t index) {
  OID peer = channels_[index]->Peer();
  epoll_ctl(epoll_, EPOLL_CTL_DEL, channels_[index]->HangUpFd(), nullptr);
  epoll_ctl(epoll_, EPOLL_CTL_DEL, channels_[index]->BellFd(), nullptr);
  muted_.erase(peer);
  byPeer_.erase(peer);
  channels_.erase(channels_.begin() + static_cast<std::ptrdiff_t>(index));
  if (rules_ != nullptr) {
    for (std::vector<uint32_t>& words : rules_->Ended(peer)) {
      local_.push_back(Local{std::move(words), 0});
    }
  }
  local_.push_back(Local{{}, peer});
}

void SystemChannel::Read() {
  if (++readUnrung_ >= RingEvery) return RingDoorbells();
  // Only a loop that reads message after message gets here with nothing
  // else to do between: one that sleeps has rung and set the count to 0.
  if (!unrung_ || readUnrung_ % ClockEvery != 0) return;
  auto now = std::chrono::steady_clock::now();
  if (now - workSince_ >= RingWithin) RingAll(now);
}

void SystemChannel::RingAll(std::chrono::steady_clock::time_point now) {
  readUnrung_ = 0;
  unrung_ = false;
  workSince_ = now;
  for (auto& channel : channels_) channel->RingIfAsleep();
}

void SystemChannel::Sleep() {
  // Nothing left to read: whatever was sent rings now, before the loop
  // spins or waits. The loop's work begins again when it wakes.
  RingAll(workSince_);
  std::chrono::steady_clock::time_point spunFrom;
  if (Spin(&spunFrom)) {
    ++loop_->spinHits;
    workSince_ = spunFrom;
    return;
  }
  size_t prepared = 0;
  bool arrived = false;
  while (prepared < channels_.size() && !arrived) arrived = channels_[prepared++]->PrepareToSleep();
  if (!arrived) {
    // A muted doorbell's ring is looked at on a timer, a backlog is retried.
    int timeout = muted_.empty() ? -1 : MutedPollMs;
    if (AnyBacklog()) {
      timeout = timeout < 0 ? backlogRetryMs_ : std::min(timeout, backlogRetryMs_);
      backlogRetryMs_ = std::min(2 * backlogRetryMs_, LastBacklogRetryMs);
    }
    bool hungUp = Wait(timeout);
    if (lastEvents_ > 0) {
      ++loop_->wakeUps;
      // A doorbell rung for what the loop had read already, by a sender
      // that saw the waiting word of an earlier sleep.
      if (!hungUp && !systemReadable_ && !AnyData()) ++loop_->idleWakeUps;
    }
    Unmute();
  }
  for (size_t i = 0; i < prepared; ++i) channels_[i]->Awake();
  workSince_ = std::chrono::steady_clock::now();
}

bool SystemChannel::Spin(std::chrono::steady_clock::time_point* start) {
  if (spin_.count() == 0) return false;
  using Clock = std::chrono::steady_clock;
  *start = Clock::now();
  Clock::time_point nextPoll = *start + std::chrono::microseconds(SpinPollMicros);
  for (;;) {
    if (AnyData()) return true;
    Clock::time_point now = Clock::now();
    bool over = now - *start >= spin_;
    if (over || now >= nextPoll) {
      // What is not a ring (the system socket, the hang-ups, the wake-up
      // of threads that run no entries) is seen only by epoll: looked at
      // without blocking.
      if (Wait(0) || systemReadable_ || woken_) return true;
      if (over) return AnyData();
      nextPoll = now + std::chrono::microseconds(SpinPollMicros);
    }
    CpuPause();
  }
}

void SystemChannel::RingDoorbells() { RingAll(std::chrono::steady_clock::now()); }

bool SystemChannel::AnyData() const {
  for (const auto& channel : channels_) {
    if (channel->HasData()) return true;
  }
  return false;
}

bool SystemChannel::Wait(int timeoutMs) {
  epoll_event events[16];
  int count = epoll_wait(epoll_, events, 16, timeoutMs);
  if (count < 0 && errno != EINTR) systemReadable_ = true;
  lastEvents_ = count;
  // epoll has just said whether the system's socket is readable (unless
  // more was ready than one call takes): the look every SystemEvery ring
  // messages, for a loop too busy to wait, can start its count again.
  if (count >= 0 && count < 16) sinceSystem_ = 0;
  bool hungUp = false;
  for (int i = 0; i < count; ++i) {
    uint64_t tag = events[i].data.u64;
    PeerChannel* channel = tag == SystemTag ? nullptr : ChannelTo(PeerOf(tag));
    if (tag == SystemTag) {
      systemReadable_ = true;
    } else if (tag == WakeTag) {
      woken_ = true;
    } else if (channel == nullptr) {
      continue;
    } else if (RoleOf(tag) == BellRole) {
      // Edge-triggered: the rings say what came; the counter is never read.
      Rang(channel);
    } else {
      // Anything on the hang-up socket ends the channel: only the peer
      // holds the other end, and it writes nothing there.
      channel->HungUp();
      epoll_ctl(epoll_, EPOLL_CTL_DEL, channel->HangUpFd(), nullptr);
      hungUp = true;
    }
  }
  return hungUp;
}

void SystemChannel::Rang(PeerChannel* channel) {
  OID peer = channel->Peer();
  IdleRings& idle = idle_[peer];
  // A peer rings after it writes, but what it rang for may have been read
  // before the ring is heard (found at the look before sleeping, or read
  // with the message before it): each message read pays for one ring that
  // finds the ring empty, up to a second's worth of them.
  const uint32_t read = channel->MessagesRead();
  idle.paid = static_cast<uint32_t>(
      std::min<uint64_t>(uint64_t{idle.paid} + (read - idle.readAtRing), IdleRingsPerSecond));
  idle.readAtRing = read;
  if (channel->HasData()) return;
  if (idle.paid > 0) {
    --idle.paid;
    return;
  }
  auto now = std::chrono::steady_clock::now();
  if (now - idle.since >= std::chrono::seconds(1)) {
    idle.since = now;
    idle.count = 0;
  }
  if (++idle.count <= IdleRingsPerSecond) return;
  epoll_ctl(epoll_, EPOLL_CTL_DEL, channel->BellFd(), nullptr);
  muted_[peer] = idle.since + std::chrono::seconds(1);
  uint32_t times = 0;
  if (idle.said.Due(&times)) {
    Report("object " + std::to_string(peer) + " rings its doorbell without sending anything; " +
           "not heard for the rest of the second (" + std::to_string(times) +
           (times == 1 ? " time)" : " times)"));
  }
}

void SystemChannel::Unmute() {
  auto now = std::chrono::steady_clock::now();
  for (auto it = muted_.begin(); it != muted_.end();) {
    PeerChannel* channel = ChannelTo(it->first);
    if (channel != nullptr && now < it->second) {
      ++it;
      continue;
    }
    if (channel != nullptr) {
      Watch(epoll_, channel->BellFd(), EPOLLIN | EPOLLET, TagOf(it->first, BellRole));
    }
    it = muted_.erase(it);
  }
}

void SystemChannel::Flush() {
  for (auto& channel : channels_) {
    if (channel->HasBacklog() && channel->Flush()) {
      backlogRetryMs_ = FirstBacklogRetryMs;
      unrung_ = true;
    }
  }
}

bool SystemChannel::AnyBacklog() const {
  for (const auto& channel : channels_) {
    if (channel->HasBacklog()) return true;
  }
  return false;
}

uint32_t SystemChannel::SentBy(OID peer) const {
  if (peer == self_) return sentToSelf_;
  PeerChannel* channel = ChannelTo(peer);
  return channel == nullptr ? 0 : channel->OfferedByPeer();
}

PeerChannel* SystemChannel::ChannelTo(OID peer) const {
  auto it = byPeer_.find(peer);
  return it == byPeer_.end() ? nullptr : it->second;
}

std::string SystemChannel::Problem(PeerChannel* channel, const std::vector<uint32_t>& msg) const {
  std::string problem = channel->CheckMessage(msg.data(), static_cast<uint32_t>(msg.size() * 4));
  if (!problem.empty() || rules_ == nullptr) return problem;
  return rules_->Refusal(channel->Peer(), wire::MessageView(msg.data()));
}

sError SystemChannel::SystemCall(wire::Kind kind, const void* payload, uint32_t payloadBytes,
                                 int sendFd, uint32_t* value, int* replyFd, uint32_t* creator) {
  wire::Frame call(kind, 0, 0, payload, payloadBytes);
  std::vector<uint32_t> reply;
  if (!Call(call.Words(), call.Bytes(), sendFd, &reply, replyFd)) return sUNAVAILABLE;
  // The size first: a view reads as far as word 0 says.
  if (reply.size() * 4 != wire::HeaderSize + sizeof(wire::SysReplyPayload)) return sFAIL;
  wire::MessageView view(reply.data());
  if (!view.Is(wire::KindSysReply, sizeof(wire::SysReplyPayload))) return sFAIL;
  auto answer = view.As<wire::SysReplyPayload>();
  if (answer.call != kind) return sFAIL;
  if (value != nullptr) *value = answer.value;
  if (creator != nullptr) *creator = answer.creator;
  return answer.status;
}

sError SystemChannel::NewRegion(int memfd, uint32_t size, int32_t flags, MemoryRegionID* id) {
  wire::ShmNewPayload payload{size, flags};
  return SystemCall(wire::KindShmNew, &payload, sizeof(payload), memfd, id, nullptr);
}

sError SystemChannel::AllowRegion(MemoryRegionID id, int32_t mode, int32_t arg1, int32_t arg2) {
  wire::ShmIdPayload payload{id, {mode, arg1, arg2}};
  return SystemCall(wire::KindShmAllow, &payload, sizeof(payload), -1, nullptr, nullptr);
}

sError SystemChannel::DeleteRegion(MemoryRegionID id) {
  wire::ShmIdPayload payload{id, {0, 0, 0}};
  return SystemCall(wire::KindShmDelete, &payload, sizeof(payload), -1, nullptr, nullptr);
}

sError SystemChannel::AttachRegion(MemoryRegionID id, int* memfd, uint32_t* size, OID* creator) {
  wire::ShmIdPayload payload{id, {0, 0, 0}};
  return SystemCall(wire::KindShmAttach, &payload, sizeof(payload), -1, size, memfd, creator);
}

void SystemChannel::RegionDetached(MemoryRegionID id, bool forGood) {
  wire::ShmIdPayload payload{id, {forGood ? 1 : 0, 0, 0}};
  wire::Frame detach(wire::KindShmDetach, 0, 0, &payload, sizeof(payload));
  Send(detach.Words(), detach.Bytes());
}
