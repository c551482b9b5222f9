// A one-way ring of messages in shared memory: one sending process, one
// receiving process, no system call on the way. The wake-up (telling a
// receiver that may be asleep) is the caller's.
//
// A message's length word is its commit: the sender writes the body, then a
// 0 where the next message's length word goes, and the length word last
// (release). The receiver polls the length word at its own position: 0 is
// nothing yet, anything else a message, so a message and the word that says
// it is there share a cache line, and the receiver reads no index of the
// sender's on the way. The receiver publishes how far it has read only now
// and then (when it finds the ring empty, and after every quarter of the
// data area): the sender reads that only when its own last look says the
// ring has no room. The head the sender publishes after each message is for
// onlookers (Observe) and for the receiver once the sender has gone
// (EndAtHead).
//
// The two sides trust each other for nothing. Each keeps its own index
// privately and only publishes it; the receiver checks every length word
// before it uses it, and copies each message out of the shared memory
// before it looks at it, so a sender that rewrites the ring under it cannot
// make it read out of bounds or see a message change after its checks
// (every position is masked into the data area). A side that finds the
// other's index or a length word impossible calls the ring broken and stops
// using it.
//
// A message is whole words, between wire::HeaderSize and
// wire::MaxMessageBytes bytes, word 0 its length. It is written where the
// ring has room, from the start of a cache line (LineBytes: a message of up
// to a line crosses in one transfer, its length word with it), wrapping at
// the end of the data area; the word after its last line is kept free for
// the next length word, so the ring holds at most DataBytes - 4 unread
// bytes. The ring knows only those bytes: what a
// message means, and what is counted of them, is the channel's
// (platform/transport/channel_memory.h).
#ifndef PLATFORM_TRANSPORT_RING_H_
#define PLATFORM_TRANSPORT_RING_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace ring {

// Bytes of the data area; a power of two.
constexpr uint32_t DataBytes = 64 * 1024;
// Each message starts on a cache line: the indexes move by whole lines.
constexpr uint32_t LineBytes = 64;

// The start of a ring's memory. Each index has a cache line of its own,
// written by one side only.
struct Header {
  // Bytes ever written (whole lines a message), mod 2^32; the sender's,
  // stored after each message.
  alignas(64) std::atomic<uint32_t> head;
  // Bytes ever read (whole lines a message), mod 2^32; the receiver's,
  // stored now and then.
  alignas(64) std::atomic<uint32_t> tail;
  alignas(64) std::atomic<uint32_t> receiverWaiting;  // 1: the receiver may be asleep
  std::atomic<uint32_t> closed;  // 1: the receiver found the ring broken and reads it no more
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "indexes shared between processes");
static_assert(sizeof(std::atomic<uint32_t>) == 4, "a shared index is one word");
static_assert(offsetof(Header, head) == 0, "layout");
static_assert(offsetof(Header, tail) == 64, "layout");
static_assert(offsetof(Header, receiverWaiting) == 128, "layout");
static_assert(offsetof(Header, closed) == 132, "layout");
static_assert(sizeof(Header) == 192, "layout");

// Bytes of memory one ring needs: the header, then the data area.
constexpr uint32_t MemoryBytes = sizeof(Header) + DataBytes;
// (A channel between two objects lays two rings out one after the other:
// platform/transport/channel_memory.h.)

// Makes the memory at `memory` (MemoryBytes, zero-filled) an empty ring.
void Initialize(void* memory);

// What a process that maps a ring but is neither of its sides can tell of
// it: the bytes ever written (mod 2^32), which move whenever a message is,
// and whether a message waits unread. A broken ring holds no message and
// moves nothing, whatever its indexes say: one its receiver closed (written
// 0 from then on), and one whose next message is none the receiver would
// take (more unread bytes than the ring holds, or a length word that is no
// message's), which the receiver closes when it gets to it.
struct Outlook {
  uint32_t written;
  bool unread;
};
Outlook Observe(const void* memory);

class Sender {
 public:
  enum class Result { Sent, Full, Broken };

  // `memory` is an initialized ring, mapped for as long as the sender lives.
  explicit Sender(void* memory);

  // Writes one message of `bytes` bytes (whole words, word 0 == bytes).
  // Full: no room now (nothing written). Broken: the receiver's index is
  // impossible, or the message is not one.
  Result Send(const void* msg, uint32_t bytes);

  // After Send: whether the receiver said it may be asleep, so that it must
  // be woken. A true answer takes the word down again: the caller rings
  // once, and what it sends before the receiver is up needs no ring more
  // (the receiver reads its ring to the end before it sleeps again).
  bool TakeWake();

  bool Broken() const { return broken_; }

 private:
  Header* header_;
  uint8_t* data_;
  uint32_t head_;  // the sender's own count; the shared one is only published
  uint32_t tail_;  // the receiver's count as the sender last read it
  bool broken_ = false;
};

class Receiver {
 public:
  enum class Result { Message, Empty, Broken };

  explicit Receiver(void* memory);

  // Copies the next message into `words` (room for wire::MaxMessageBytes)
  // and sets `bytes`. Broken: a length word is impossible (or, once the
  // sender has gone, the head it left); the ring is not read again, and its
  // header says so (closed) to whoever maps it.
  Result Receive(uint32_t* words, uint32_t* bytes);

  // Whether a message (or garbage, which Receive reports) is there.
  bool HasData() const;

  // Before sleeping: says so, then answers whether anything arrived in
  // between (then the receiver must not sleep). Awake() when up again.
  bool PrepareToSleep();
  void Awake();

  // The sender has gone: what it wrote up to now is the ring's end, and
  // whatever comes later (from a process that still maps the memory) is
  // not read. Ended() once that end is read.
  void EndAtHead();
  bool Ended() const { return ending_ && (broken_ || tail_ == endHead_); }

  bool Broken() const { return broken_; }

 private:
  // The length word at the receiver's position (0: nothing there yet).
  uint32_t NextWord() const;
  // Stores tail_ for the sender, when it moved since the last time.
  void Publish();
  void Break();

  Header* header_;
  const uint8_t* data_;
  uint32_t tail_;       // the receiver's own count
  uint32_t published_;  // what it last stored for the sender
  bool broken_ = false;
  bool ending_ = false;
  uint32_t endHead_ = 0;  // with ending_: the sender's count when it went
};

}  // namespace ring

#endif  // PLATFORM_TRANSPORT_RING_H_
