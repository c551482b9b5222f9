// How the entry loop waits when it has nothing to read, and when it rings
// what it sent: the one place that decides how the object sleeps.
//
// Doorbells. What the loop's entries send into its peers' rings is rung
// when the loop has nothing left to read (before it spins or waits), while
// it still has after at most RingEvery (256) messages read, refused ones
// included, or RingWithin (1 ms) of work, or before a call to the system
// waits for its reply: once per peer for all that was sent since, and only
// for a peer that said it may be asleep.
//
// Spinning. With a spin budget (OBJRUN_SPIN_US, microseconds, set by objrun
// from --spin or the boot file) the loop with nothing to read polls its
// rings, and every SpinPollMicros its epoll set, for up to that long before
// it says it may be asleep: a message that comes within the budget is read
// with no wake-up, and its sender rings nothing. The budget starts anew
// every time the loop runs out of messages.
//
// Waiting. Then the loop says to each ring that it may be asleep and
// waits in epoll on the system's socket, every channel's hang-up socket
// and doorbell, and the wake-up eventfd of threads that run no entries.
//
// Muting. A peer may ring this object's doorbell of their channel without
// sending anything: up to IdleRingsPerSecond such rings a second cost a
// wake-up each; beyond, that doorbell is not watched for the rest of the
// second (a line says so) and its ring is looked at every MutedPollMs.
//
// Back-off. While a backlog waits for room in a peer's ring, the wait ends
// after BackOff::FirstMs to flush it, twice as long after each look that
// moved nothing, up to BackOff::LastMs: a peer that never reads costs its
// sender a few wake-ups a second, not a thousand.
//
// Single-threaded, like everything in an object.
#ifndef PLATFORM_TRANSPORT_WAIT_STRATEGY_H_
#define PLATFORM_TRANSPORT_WAIT_STRATEGY_H_

#include <chrono>
#include <cstdint>
#include <map>

#include "platform/os/launch.h"
#include "platform/os/types.h"
#include "platform/transport/counter_page.h"
#include "platform/transport/drop_report.h"
#include "platform/transport/peer_channels.h"
#include "platform/transport/system_link.h"

// The backlog's back-off: how long the next wait may last while a backlog
// makes no way, from First doubling at each wait up to Last, and First
// again once a backlog moved.
class BackOff {
 public:
  static constexpr int FirstMs = 1;
  static constexpr int LastMs = 64;
  // The wait to make now; the one after it is twice as long.
  int NextMs() {
    int now = nextMs_;
    nextMs_ = nextMs_ * 2 < LastMs ? nextMs_ * 2 : LastMs;
    return now;
  }
  void Reset() { nextMs_ = FirstMs; }

 private:
  int nextMs_ = FirstMs;
};

class WaitStrategy {
 public:
  // While spinning, how often the epoll set (system socket, hang-ups) is
  // looked at: each look is a system call, the rings cost none.
  static constexpr unsigned long SpinPollMicros = 5;
  // Messages the loop may read before what its entries sent is rung, at
  // most, while it still has messages to read: every message counts, those
  // it refuses (which run no entry) as well, or a peer that keeps the loop
  // busy with refusals would keep every other peer's answers unrung. A
  // manager that answers many peers sends each of them more than one
  // message in a round of their requests, entries apart (an answer, and a
  // ready to every subject that sent since); rung once for the round, each
  // peer wakes once a request: measured with 64 closed-loop requesters, 16
  // entries left them two wake-ups a request, 256 one. While a loop reads
  // this many messages its peers wait on it anyway.
  static constexpr uint32_t RingEvery = 256;
  // Nor may it work longer than this before it rings, whatever the count:
  // a message can cost far more than another (a refusal next to an attach).
  static constexpr std::chrono::microseconds RingWithin{1000};
  static constexpr uint32_t IdleRingsPerSecond = 200;
  static constexpr int MutedPollMs = 10;

  // Watches `link`'s socket; `channels` are watched as they are added
  // (Watch). The spin budget comes from the environment.
  WaitStrategy(OID self, SystemLink* link, PeerChannels* channels, counters::LoopCounts* loop);
  WaitStrategy(const WaitStrategy&) = delete;
  WaitStrategy& operator=(const WaitStrategy&) = delete;

  // Watches, or no longer watches, the hang-up socket and the doorbell of
  // `channel`.
  void Watch(const PeerChannel& channel);
  void Forget(const PeerChannel& channel);

  // The eventfd that threads ring (SystemChannel::EnableWake), made at the
  // first call; -1 when none can be had.
  int EnableWake();
  // True (once) when the eventfd was rung since the last true answer; what
  // it counted is read now, so that a ring after this is one more wake-up.
  bool TakeWake();

  // One message read (handed to the entry loop, or refused): rings the
  // doorbells when RingEvery messages or RingWithin of work have gone by
  // since they last rang.
  void Read();
  // Something went into a peer's ring, to be rung.
  void Sent() { unrung_ = true; }
  // Rings every peer that was sent to and may be asleep, now.
  void RingDoorbells();
  // Moves what the backlogs hold into the rings, as far as they have room.
  void FlushBacklogs();

  // Takes what epoll reports now, without waiting; true when a peer was
  // found to have hung up.
  bool Look() { return Wait(0); }
  // Nothing left to read: rings, spins, then waits until something comes.
  void Sleep();

 private:
  // Rings every channel that was sent to; the loop's work counts from `now`.
  void RingAll(std::chrono::steady_clock::time_point now);
  // Polls for up to the spin budget, from `start` on; true when something
  // came to read.
  bool Spin(std::chrono::steady_clock::time_point* start);
  // The wait's timeout: a muted doorbell's ring is looked at on a timer, a
  // backlog is retried.
  int Timeout();
  // Takes what epoll reports within `timeoutMs` (-1: until something
  // comes); true when a peer was found to have hung up.
  bool Wait(int timeoutMs);
  // `channel`'s doorbell rang. A ring that brought nothing (the ring is
  // empty, and no message read from it is left to pay for the ring) is
  // counted, and past the bound for a second that doorbell is not watched
  // (muted_).
  void Rang(PeerChannel* channel);
  void Mute(PeerChannel* channel, DropReport* said);
  // Watches again the doorbells whose second has passed.
  void Unmute();

  OID self_;
  SystemLink* link_;
  PeerChannels* channels_;
  counters::LoopCounts* loop_;  // wake-ups and doorbells
  int epoll_;
  int wake_ = -1;
  bool woken_ = false;     // epoll saw wake_ readable since the last TakeWake
  int lastEvents_ = 0;     // what the last Wait took from epoll
  bool wokeIdle_ = false;  // woke, and has read nothing since
  std::chrono::nanoseconds spin_;
  uint32_t readUnrung_ = 0;  // messages read since the doorbells were last rung
  bool unrung_ = false;      // a channel was sent to since then
  // When the loop began the work since the doorbells last rang: it woke,
  // or rang.
  std::chrono::steady_clock::time_point workSince_{};
  BackOff backlog_;  // the next wait while a backlog makes no way
  // Rings that brought nothing, per peer, in the second since `since`.
  struct IdleRings {
    std::chrono::steady_clock::time_point since{};
    uint32_t count = 0;
    uint32_t readAtRing = 0;  // the channel's MessagesRead at its last ring
    uint32_t paid = 0;        // rings that messages read since have paid for
    DropReport said;
  };
  std::map<OID, IdleRings> idle_;
  std::map<OID, std::chrono::steady_clock::time_point> muted_;  // peer -> watched again at
};

#endif  // PLATFORM_TRANSPORT_WAIT_STRATEGY_H_
