// Ping-pongs between two processes: over the ring of a channel between two
// objects, and, written here with nothing but system calls, over the
// mechanisms it was chosen against. The first process times every round
// trip; the benchmark's time is the median, with p10, p90 and p99 as
// counters. Both sides block while they wait: nothing spins.
//
//   BM_SeqpacketPingPong/BYTES        a SOCK_SEQPACKET socketpair, BYTES each
//                                     way (40: a notification of one item),
//                                     blocking recv
//   BM_SeqpacketPolledPingPong/BYTES  the same, each side waiting in poll()
//                                     on the pair and on a second, idle
//                                     socket, as an entry loop waits on a
//                                     channel and on its system channel
//   BM_FutexPingPong                  one word in a memfd, mapped by each
//                                     process; FUTEX_WAIT / FUTEX_WAKE
//   BM_RingPingPong/WAKE              the two rings of a channel between
//                                     objects (platform/transport/ring.h) in a
//                                     memfd, with its Sender and Receiver: a
//                                     40-byte notification of one item one
//                                     way, a 40-byte ready message handing
//                                     one region back the other. A receiver
//                                     whose ring is empty says it may sleep
//                                     and sleeps; a sender wakes it only
//                                     then. WAKE 0: by eventfd, the receiver
//                                     waiting in poll() on it and on an idle
//                                     socket (the system channel); 1: by
//                                     futex on the ring's head (the bytes
//                                     written); 2: by eventfd, the receiver
//                                     waiting in an edge-triggered epoll set
//                                     of both, which needs no read of the
//                                     eventfd (the channel's own doorbell)
//   BM_PinnedPingPong/KIND/PLACE      KIND 0: the seqpacket (40 bytes), 1:
//                                     the futex, 2: the ring + eventfd in
//                                     epoll, 3: a flag in shared memory that
//                                     each side busy-polls, with the pause
//                                     instruction between polls (the floor
//                                     of shared memory: no system call; on
//                                     one CPU each side yields between polls
//                                     instead); the two ends pinned as
//                                     bench::PlacementOf PLACE says
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bench/anchors.h"
#include "bench/bench_samples.h"
#include "platform/transport/channel_memory.h"
#include "platform/transport/ring.h"
#include "platform/transport/wire.h"

namespace {

constexpr int WarmupRounds = 2000;
constexpr int TimedRounds = 20000;

// Reports sorted round trips: the median as the time, p10, p90, p99 and
// p99.9 as counters.
void ReportRounds(benchmark::State& state, const std::vector<int64_t>& samples) {
  state.SetIterationTime(static_cast<double>(bench::Percentile(samples, 0.5)) / 1e9);
  for (auto [name, p] : {std::pair<const char*, double>{"p10_us", 0.1},
                         {"p90_us", 0.9},
                         {"p99_us", 0.99},
                         {"p999_us", 0.999}}) {
    state.counters[name] = static_cast<double>(bench::Percentile(samples, p)) / 1e3;
  }
}

// Times `rounds` calls of `roundTrip` after the warm-up and reports them.
template <typename RoundTrip>
void TimeRounds(benchmark::State& state, RoundTrip roundTrip) {
  ReportRounds(state, bench::TimeRounds(WarmupRounds, TimedRounds, roundTrip));
}

// The echoing child's CPU (-1: anywhere), set by a pinned benchmark.
int echoCpu = -1;

// Runs `echo` in a child process; returns its pid (-1 when fork failed).
template <typename Echo>
pid_t StartEcho(Echo echo) {
  pid_t pid = fork();
  if (pid == 0) {
    if (echoCpu >= 0) bench::PinTo({echoCpu});
    echo();
    _exit(0);
  }
  return pid;
}

// A message of `bytes` bytes (at most 64) framed like the runtime's: length,
// kind, object id, selector, then a payload.
struct Message {
  uint32_t words[16];
};

Message Framed(uint32_t bytes, uint32_t kind) {
  Message m{};
  m.words[0] = bytes;
  m.words[1] = kind;
  m.words[2] = 2;
  m.words[3] = 8;
  return m;
}

void SeqpacketPingPong(benchmark::State& state, bool polled, uint32_t bytes) {
  for (auto _ : state) {
    std::vector<int64_t> samples =
        bench::SeqpacketRounds(echoCpu, bytes, polled, WarmupRounds, TimedRounds);
    if (samples.empty()) return state.SkipWithError("socketpair or fork");
    ReportRounds(state, samples);
  }
}

void BM_SeqpacketPingPong(benchmark::State& state) {
  SeqpacketPingPong(state, false, static_cast<uint32_t>(state.range(0)));
}
BENCHMARK(BM_SeqpacketPingPong)
    ->Arg(16)
    ->Arg(40)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_SeqpacketPolledPingPong(benchmark::State& state) {
  SeqpacketPingPong(state, true, static_cast<uint32_t>(state.range(0)));
}
BENCHMARK(BM_SeqpacketPolledPingPong)
    ->Arg(40)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
}
static_assert(sizeof(std::atomic<uint32_t>) == 4 && std::atomic<uint32_t>::is_always_lock_free,
              "a futex word is a plain 32-bit word");

// A memfd of `bytes` bytes, or -1.
int SharedFile(const char* name, size_t bytes) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd >= 0 && ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A mapping of its own of the memfd `fd`, as another process would make it.
void* Map(int fd, size_t bytes) {
  void* at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return at == MAP_FAILED ? nullptr : at;
}

// One word: the first process makes it odd, the second even again; each
// waits with FUTEX_WAIT while the word is what it last wrote.
void FutexPingPong(benchmark::State& state) {
  constexpr uint32_t Stop = 0xffffffffu;
  int fd = SharedFile("bench-futex", 4096);
  auto* word = fd < 0 ? nullptr : static_cast<std::atomic<uint32_t>*>(Map(fd, 4096));
  if (word == nullptr) return state.SkipWithError("memfd");
  word->store(0);
  pid_t echo = StartEcho([&] {
    auto* own = static_cast<std::atomic<uint32_t>*>(Map(fd, 4096));
    if (own == nullptr) return;
    uint32_t wrote = 0;
    for (;;) {
      uint32_t seen = own->load(std::memory_order_acquire);
      if (seen == wrote) {
        Futex(own, FUTEX_WAIT, wrote);
        continue;
      }
      if (seen == Stop) return;
      wrote = seen + 1;
      own->store(wrote, std::memory_order_release);
      Futex(own, FUTEX_WAKE, 1);
    }
  });
  uint32_t wrote = 0;
  for (auto _ : state) {
    TimeRounds(state, [&] {
      word->store(++wrote, std::memory_order_release);
      Futex(word, FUTEX_WAKE, 1);
      uint32_t seen;
      while ((seen = word->load(std::memory_order_acquire)) == wrote)
        Futex(word, FUTEX_WAIT, wrote);
      wrote = seen;
    });
  }
  word->store(Stop);
  Futex(word, FUTEX_WAKE, 1);
  waitpid(echo, nullptr, 0);
  munmap(word, 4096);
  close(fd);
}
void BM_FutexPingPong(benchmark::State& state) { FutexPingPong(state); }
BENCHMARK(BM_FutexPingPong)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

enum class Wake { EventfdPoll = 0, Futex = 1, EventfdEpoll = 2 };

// One end's view of the two rings of a channel and of its wake-ups: the
// rings it receives from and sends into, the eventfds of each (-1 to wake
// by futex), and the idle descriptor that stands for the system channel.
class RingEnd {
 public:
  // `half`: the ring it sends on.
  RingEnd(void* channelMemory, uint32_t half, Wake wake, int inEfd, int outEfd, int idle)
      : inHeader_(reinterpret_cast<ring::Header*>(channel::RingOf(channelMemory, 1 - half))),
        outHeader_(reinterpret_cast<ring::Header*>(channel::RingOf(channelMemory, half))),
        in_(channel::RingOf(channelMemory, 1 - half)),
        out_(channel::RingOf(channelMemory, half)),
        offered_(channel::WordsOf(channelMemory, half)),
        wake_(wake),
        inEfd_(inEfd),
        outEfd_(outEfd),
        idle_(idle) {
    if (wake_ != Wake::EventfdEpoll) return;
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    epoll_event readable{EPOLLIN | EPOLLET, {}};
    epoll_ctl(epoll_, EPOLL_CTL_ADD, inEfd_, &readable);
    readable.events = EPOLLIN;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, idle_, &readable);
  }
  ~RingEnd() {
    if (epoll_ >= 0) close(epoll_);
  }
  RingEnd(const RingEnd&) = delete;
  RingEnd& operator=(const RingEnd&) = delete;

  // False when the message did not go in (the ring full or broken).
  bool Send(const void* msg, uint32_t bytes) {
    // As the channel does for a notification.
    offered_->offered.store(++offeredCount_, std::memory_order_release);
    if (out_.Send(msg, bytes) != ring::Sender::Result::Sent) return false;
    if (!out_.TakeWake()) return true;
    if (wake_ == Wake::Futex) {
      Futex(&outHeader_->head, FUTEX_WAKE, 1);
    } else {
      uint64_t one = 1;
      (void)!write(outEfd_, &one, sizeof(one));
    }
    return true;
  }

  // Blocks until a message is in; copies it to `words` (room for
  // wire::MaxMessageBytes) and returns its bytes, 0 for a broken ring.
  uint32_t Receive(uint32_t* words) {
    for (;;) {
      uint32_t bytes = 0;
      ring::Receiver::Result got = in_.Receive(words, &bytes);
      if (got == ring::Receiver::Result::Message) return bytes;
      if (got == ring::Receiver::Result::Broken) return 0;
      if (!in_.PrepareToSleep()) Sleep();
      in_.Awake();
    }
  }

 private:
  void Sleep() {
    if (wake_ == Wake::Futex) {
      // The published tail is this receiver's own count: the wait returns
      // at once unless the head still equals it.
      Futex(&inHeader_->head, FUTEX_WAIT, inHeader_->tail.load(std::memory_order_relaxed));
      return;
    }
    if (wake_ == Wake::EventfdEpoll) {
      // Edge-triggered: every write is an edge, so the counter is never
      // read; one written while nobody waited makes the next wait return.
      epoll_event events[2];
      while (epoll_wait(epoll_, events, 2, -1) < 0) {
      }
      return;
    }
    // A wake-up written after the receiver saw the message is left in the
    // counter: the next sleep returns at once and looks again.
    bench::PollBeside(inEfd_, idle_);
    uint64_t count;
    (void)!read(inEfd_, &count, sizeof(count));
  }

  ring::Header* inHeader_;
  ring::Header* outHeader_;
  ring::Receiver in_;
  ring::Sender out_;
  channel::SenderWords* offered_;
  uint32_t offeredCount_ = 0;
  const Wake wake_;
  int epoll_ = -1;
  int inEfd_;
  int outEfd_;
  int idle_;
};

void RingPingPong(benchmark::State& state, Wake wake) {
  const bool byFutex = wake == Wake::Futex;
  constexpr size_t Bytes = channel::Bytes;
  constexpr uint32_t Notify = 16 + 24;  // header, subject entry, count, one item
  int fd = SharedFile("bench-ring", Bytes);
  int idle[2];
  int efd[2] = {-1, -1};
  if (!byFutex) {
    efd[0] = eventfd(0, EFD_CLOEXEC);
    efd[1] = eventfd(0, EFD_CLOEXEC);
  }
  void* rings = fd < 0 ? nullptr : Map(fd, Bytes);
  if (rings == nullptr || socketpair(AF_UNIX, SOCK_SEQPACKET, 0, idle) != 0 ||
      (!byFutex && (efd[0] < 0 || efd[1] < 0))) {
    return state.SkipWithError("memfd, socketpair or eventfd");
  }
  channel::Initialize(rings);
  // Ring 0 carries notifications to the second process, ring 1 its answers.
  pid_t echo = StartEcho([&] {
    void* own = Map(fd, Bytes);
    if (own == nullptr) return;
    RingEnd end(own, 1, wake, efd[0], efd[1], idle[1]);
    std::vector<uint32_t> words(wire::MaxMessageBytes / 4);
    while (end.Receive(words.data()) == Notify) {
      // The answer: a ready message of the same length. One message is in
      // flight at a time, so the ring always has room.
      words[1] = wire::KindReady;
      end.Send(words.data(), Notify);
    }
  });
  RingEnd end(rings, 0, wake, efd[1], efd[0], idle[0]);
  Message m = Framed(Notify, 23);
  std::vector<uint32_t> answer(wire::MaxMessageBytes / 4);
  // A ring that the checks call broken returns at once: its rounds would
  // time nothing.
  bool answered = true;
  for (auto _ : state) {
    TimeRounds(state, [&] {
      end.Send(&m, Notify);
      answered &= end.Receive(answer.data()) == Notify;
    });
  }
  Message stop = Framed(wire::HeaderSize, 0);
  end.Send(&stop, wire::HeaderSize);
  waitpid(echo, nullptr, 0);
  if (!answered) state.SkipWithError("an answer was missing or not a ready message");
  munmap(rings, Bytes);
  for (int e : {fd, idle[0], idle[1], efd[0], efd[1]}) {
    if (e >= 0) close(e);
  }
}
void BM_RingPingPong(benchmark::State& state) {
  RingPingPong(state, static_cast<Wake>(state.range(0)));
}
BENCHMARK(BM_RingPingPong)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The busy-polled flag (bench/anchors.h); with `yield`, each side gives the
// CPU to the other between looks.
void BusyFlagPingPong(benchmark::State& state, bool yield) {
  for (auto _ : state) {
    std::vector<int64_t> samples = bench::FlagRounds(echoCpu, yield, WarmupRounds, TimedRounds);
    if (samples.empty()) return state.SkipWithError("shared memory or fork");
    ReportRounds(state, samples);
  }
}

void BM_PinnedPingPong(benchmark::State& state) {
  bench::Placement place;
  if (!bench::PlacementOf(state.range(1), &place)) {
    return state.SkipWithError("the placements need CPUs 2 and 3 (or those SMM_BENCH_CPUS names)");
  }
  cpu_set_t saved;
  sched_getaffinity(0, sizeof(saved), &saved);
  bench::PinTo({place.first});
  echoCpu = place.second;
  switch (state.range(0)) {
    case 0:
      SeqpacketPingPong(state, false, 40);
      break;
    case 1:
      FutexPingPong(state);
      break;
    case 2:
      RingPingPong(state, Wake::EventfdEpoll);
      break;
    default:
      // Two pollers on one CPU that only paused would pass the flag once a
      // time slice.
      BusyFlagPingPong(state, place.first == place.second);
      break;
  }
  echoCpu = -1;
  sched_setaffinity(0, sizeof(saved), &saved);
}
BENCHMARK(BM_PinnedPingPong)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
