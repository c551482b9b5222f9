#include "platform/transport/wait_strategy.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/os/environment.h"
#include "platform/os/launch.h"
#include "platform/os/line.h"

namespace {

// The clock is read every this many messages, only while something waits
// to be rung: a loop that reads one message between sleeps never reads it
// for this.
constexpr uint32_t ClockEvery = 4;

// epoll tags: 0 for the system socket; a channel's hang-up socket and
// doorbell carry the peer's id and which of the two it is; the wake-up is
// above every peer's tag.
constexpr uint64_t SystemTag = 0;
constexpr uint64_t HangUpRole = 1;
constexpr uint64_t BellRole = 2;
constexpr uint64_t WakeTag = UINT64_MAX;
uint64_t TagOf(OID peer, uint64_t role) { return (static_cast<uint64_t>(peer) << 2) | role; }
OID PeerOf(uint64_t tag) { return static_cast<OID>(tag >> 2); }
uint64_t RoleOf(uint64_t tag) { return tag & 3; }

// The processor's hint that this is a spin-wait loop: it saves power and
// leaves the pipeline to a sibling thread while the loop polls.
inline void CpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Looks at the rings between two reads of the clock while spinning (a
// look and its pause are a few tens of ns; the budget and SpinPollMicros
// are microseconds).
constexpr uint32_t LooksPerClock = 16;

std::chrono::nanoseconds SpinBudget() {
  unsigned long micros = 0;
  if (!environment::Number(launch::SpinMicros, launch::MaxSpinMicros, &micros)) micros = 0;
  return std::chrono::microseconds(micros);
}

void WatchFd(int epoll, int fd, uint32_t events, uint64_t tag) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag;
  epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
}

// Edge-triggered: the rings say what came; the counter is never read.
void WatchBell(int epoll, const PeerChannel& channel) {
  WatchFd(epoll, channel.BellFd(), EPOLLIN | EPOLLET, TagOf(channel.Peer(), BellRole));
}

}  // namespace

WaitStrategy::WaitStrategy(OID self, SystemLink* link, PeerChannels* channels,
                           counters::LoopCounts* loop)
    : self_(self),
      link_(link),
      channels_(channels),
      loop_(loop),
      epoll_(epoll_create1(EPOLL_CLOEXEC)),
      spin_(SpinBudget()) {
  WatchFd(epoll_, link_->Socket(), EPOLLIN, SystemTag);
}

void WaitStrategy::Watch(const PeerChannel& channel) {
  WatchFd(epoll_, channel.HangUpFd(), EPOLLIN | EPOLLRDHUP, TagOf(channel.Peer(), HangUpRole));
  WatchBell(epoll_, channel);
}

void WaitStrategy::Forget(const PeerChannel& channel) {
  epoll_ctl(epoll_, EPOLL_CTL_DEL, channel.HangUpFd(), nullptr);
  epoll_ctl(epoll_, EPOLL_CTL_DEL, channel.BellFd(), nullptr);
  muted_.erase(channel.Peer());
}

int WaitStrategy::EnableWake() {
  if (wake_ >= 0) return wake_;
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Level-triggered: the count stays until the KindWake is handed over, so a
  // ring that comes while the loop is busy is seen at its next look.
  if (wake_ >= 0) WatchFd(epoll_, wake_, EPOLLIN, WakeTag);
  return wake_;
}

bool WaitStrategy::TakeWake() {
  if (!woken_) return false;
  uint64_t rings = 0;
  ssize_t ignored = read(wake_, &rings, sizeof(rings));
  (void)ignored;
  woken_ = false;
  return true;
}

void WaitStrategy::Read() {
  wokeIdle_ = false;
  if (++readUnrung_ >= RingEvery) return RingDoorbells();
  // Only a loop that reads message after message gets here with nothing
  // else to do between: one that sleeps has rung and set the count to 0.
  if (!unrung_ || readUnrung_ % ClockEvery != 0) return;
  auto now = std::chrono::steady_clock::now();
  if (now - workSince_ >= RingWithin) RingAll(now);
}

void WaitStrategy::RingDoorbells() { RingAll(std::chrono::steady_clock::now()); }

void WaitStrategy::RingAll(std::chrono::steady_clock::time_point now) {
  readUnrung_ = 0;
  unrung_ = false;
  workSince_ = now;
  channels_->RingAll();
}

void WaitStrategy::FlushBacklogs() {
  if (!channels_->Flush()) return;
  backlog_.Reset();
  unrung_ = true;
}

void WaitStrategy::Sleep() {
  // A wake-up after which the loop read nothing (a doorbell rung for what
  // it had read already, by a sender that saw the waiting word of an
  // earlier sleep) is told here, as the loop goes back to sleep, not as it
  // wakes: the look at every ring is off the path of the message that woke
  // it.
  if (wokeIdle_) ++loop_->idleWakeUps;
  wokeIdle_ = false;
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
  if (!channels_->PrepareToSleep(&prepared)) {
    bool hungUp = Wait(Timeout());
    if (lastEvents_ > 0) {
      ++loop_->wakeUps;
      // Idle unless a message is read (Read) before the next sleep; a
      // hang-up or the system's socket is something to do.
      wokeIdle_ = !hungUp && !link_->Readable();
    }
    if (!muted_.empty()) Unmute();
  }
  channels_->Awake(prepared);
  workSince_ = std::chrono::steady_clock::now();
}

int WaitStrategy::Timeout() {
  int timeout = muted_.empty() ? -1 : MutedPollMs;
  if (!channels_->AnyBacklog()) return timeout;
  int retry = backlog_.NextMs();
  return timeout < 0 ? retry : std::min(timeout, retry);
}

bool WaitStrategy::Spin(std::chrono::steady_clock::time_point* start) {
  if (spin_.count() == 0) return false;
  using Clock = std::chrono::steady_clock;
  *start = Clock::now();
  Clock::time_point nextPoll = *start + std::chrono::microseconds(SpinPollMicros);
  for (;;) {
    // The rings between two reads of the clock: a read costs as much as
    // many looks, and a message that lands during one waits for it.
    for (uint32_t look = 0; look < LooksPerClock; ++look) {
      if (channels_->AnyData()) return true;
      CpuPause();
    }
    Clock::time_point now = Clock::now();
    bool over = now - *start >= spin_;
    if (over || now >= nextPoll) {
      // What is not a ring (the system socket, the hang-ups, the wake-up
      // of threads that run no entries) is seen only by epoll: looked at
      // without blocking.
      if (Wait(0) || link_->Readable() || woken_) return true;
      if (over) return channels_->AnyData();
      nextPoll = now + std::chrono::microseconds(SpinPollMicros);
    }
  }
}

bool WaitStrategy::Wait(int timeoutMs) {
  epoll_event events[16];
  int count = epoll_wait(epoll_, events, 16, timeoutMs);
  if (count < 0 && errno != EINTR) link_->SetReadable(true);
  lastEvents_ = count;
  // epoll has just said whether the system's socket is readable (unless
  // more was ready than one call takes): the look every SystemEvery ring
  // messages, for a loop too busy to wait, can start its count again.
  if (count >= 0 && count < 16) link_->Looked();
  bool hungUp = false;
  for (int i = 0; i < count; ++i) {
    uint64_t tag = events[i].data.u64;
    PeerChannel* channel = tag == SystemTag ? nullptr : channels_->To(PeerOf(tag));
    if (tag == SystemTag) {
      link_->SetReadable(true);
    } else if (tag == WakeTag) {
      woken_ = true;
    } else if (channel == nullptr) {
      continue;
    } else if (RoleOf(tag) == BellRole) {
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

void WaitStrategy::Rang(PeerChannel* channel) {
  IdleRings& idle = idle_[channel->Peer()];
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
  muted_[channel->Peer()] = idle.since + std::chrono::seconds(1);
  Mute(channel, &idle.said);
}

void WaitStrategy::Mute(PeerChannel* channel, DropReport* said) {
  epoll_ctl(epoll_, EPOLL_CTL_DEL, channel->BellFd(), nullptr);
  uint32_t times = 0;
  if (!said->Due(&times)) return;
  os::ObjectLine(self_) << "object " << channel->Peer()
                        << " rings its doorbell without sending anything; "
                        << "not heard for the rest of the second (" << times
                        << (times == 1 ? " time)" : " times)");
}

void WaitStrategy::Unmute() {
  auto now = std::chrono::steady_clock::now();
  for (auto it = muted_.begin(); it != muted_.end();) {
    PeerChannel* channel = channels_->To(it->first);
    if (channel != nullptr && now < it->second) {
      ++it;
      continue;
    }
    if (channel != nullptr) WatchBell(epoll_, *channel);
    it = muted_.erase(it);
  }
}
