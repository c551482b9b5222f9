#include "platform/transport/ring.h"

#include <cstring>
#include <new>

#include "platform/transport/wire.h"

namespace ring {

namespace {

constexpr uint32_t Mask = DataBytes - 1;
static_assert((DataBytes & Mask) == 0, "the data area is a power of two");
static_assert(DataBytes >= 2 * wire::MaxMessageBytes, "room for the largest message");
static_assert(DataBytes % LineBytes == 0 && (LineBytes & (LineBytes - 1)) == 0,
              "messages start on whole lines of the data area");
static_assert(sizeof(Header) % LineBytes == 0, "the data area starts on a line");

// Copies `bytes` from the ring at position `at`, wrapping at the end.
void CopyOut(const uint8_t* data, uint32_t at, void* out, uint32_t bytes) {
  uint32_t start = at & Mask;
  uint32_t first = bytes < DataBytes - start ? bytes : DataBytes - start;
  std::memcpy(out, data + start, first);
  std::memcpy(static_cast<uint8_t*>(out) + first, data, bytes - first);
}

void CopyIn(uint8_t* data, uint32_t at, const void* in, uint32_t bytes) {
  uint32_t start = at & Mask;
  uint32_t first = bytes < DataBytes - start ? bytes : DataBytes - start;
  std::memcpy(data + start, in, first);
  std::memcpy(data, static_cast<const uint8_t*>(in) + first, bytes - first);
}

// The word at position `at` (a multiple of 4, so never split by the wrap):
// a length word, which the sender stores last (release) and the receiver
// loads first (acquire).
uint32_t* WordAt(uint8_t* data, uint32_t at) {
  return reinterpret_cast<uint32_t*>(data + (at & Mask));
}
const uint32_t* WordAt(const uint8_t* data, uint32_t at) {
  return reinterpret_cast<const uint32_t*>(data + (at & Mask));
}

// The ring bytes a message of `bytes` takes: it starts on a cache line of
// its own, so that one of at most 64 bytes comes in the line of its length
// word, and the next message's length word is the start of a line.
uint32_t Span(uint32_t bytes) { return (bytes + LineBytes - 1) & ~(LineBytes - 1); }

bool IsMessageLength(uint32_t bytes) {
  return bytes >= wire::HeaderSize && bytes <= wire::MaxMessageBytes && bytes % 4 == 0;
}

// The length of the message at `tail` when `available` (> 0) bytes are
// unread: 0 when they are no message, since the indexes claim more than
// the ring holds, or the length word is no message's or claims more than
// was written.
uint32_t NextLength(const uint8_t* data, uint32_t tail, uint32_t available) {
  if (available > DataBytes || available < 4) return 0;
  uint32_t length = 0;
  CopyOut(data, tail, &length, sizeof(length));
  return IsMessageLength(length) && length <= available ? length : 0;
}

}  // namespace

void Initialize(void* memory) {
  auto* header = new (memory) Header;
  header->head.store(0, std::memory_order_relaxed);
  header->tail.store(0, std::memory_order_relaxed);
  // The first message's length word: nothing there yet.
  *WordAt(static_cast<uint8_t*>(memory) + sizeof(Header), 0) = 0;
  header->closed.store(0, std::memory_order_relaxed);
  header->receiverWaiting.store(0, std::memory_order_release);
}

Outlook Observe(const void* memory) {
  const auto* header = static_cast<const Header*>(memory);
  if (header->closed.load(std::memory_order_acquire) != 0) return Outlook{0, false};
  uint32_t head = header->head.load(std::memory_order_acquire);
  uint32_t tail = header->tail.load(std::memory_order_acquire);
  uint32_t unread = head - tail;
  if (unread == 0) return Outlook{head, false};
  return Outlook{
      head, NextLength(static_cast<const uint8_t*>(memory) + sizeof(Header), tail, unread) != 0};
}

Sender::Sender(void* memory)
    : header_(static_cast<Header*>(memory)),
      data_(static_cast<uint8_t*>(memory) + sizeof(Header)),
      head_(header_->head.load(std::memory_order_relaxed)),
      tail_(header_->tail.load(std::memory_order_relaxed)) {}

Sender::Result Sender::Send(const void* msg, uint32_t bytes) {
  if (broken_) return Result::Broken;
  uint32_t length = 0;
  std::memcpy(&length, msg, sizeof(length));
  if (!IsMessageLength(bytes) || length != bytes) return Result::Broken;
  // Room for the message and the next length word after it. The receiver's
  // count is read again only when the last one read leaves too little.
  const uint32_t span = Span(bytes);
  if (DataBytes - (head_ - tail_) < span + 4) {
    uint32_t tail = header_->tail.load(std::memory_order_acquire);
    // The receiver cannot have read what was never written.
    if (head_ - tail > DataBytes - 4) {
      broken_ = true;
      return Result::Broken;
    }
    tail_ = tail;
    if (DataBytes - (head_ - tail_) < span + 4) return Result::Full;
  }
  CopyIn(data_, head_ + 4, static_cast<const uint8_t*>(msg) + 4, bytes - 4);
  __atomic_store_n(WordAt(data_, head_ + span), 0u, __ATOMIC_RELAXED);
  // The commit: the receiver that sees the length sees the body and the 0
  // after it.
  __atomic_store_n(WordAt(data_, head_), bytes, __ATOMIC_RELEASE);
  head_ += span;
  header_->head.store(head_, std::memory_order_release);
  return Result::Sent;
}

bool Sender::TakeWake() {
  // Pairs with the receiver's fence in PrepareToSleep: either it sees the
  // new length word, or the sender sees it waiting.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (header_->receiverWaiting.load(std::memory_order_relaxed) == 0) return false;
  // Should the receiver say it waits again in between, the ring that
  // follows this store still wakes that wait.
  header_->receiverWaiting.store(0, std::memory_order_relaxed);
  return true;
}

Receiver::Receiver(void* memory)
    : header_(static_cast<Header*>(memory)),
      data_(static_cast<const uint8_t*>(memory) + sizeof(Header)),
      tail_(header_->tail.load(std::memory_order_relaxed)),
      published_(tail_) {}

uint32_t Receiver::NextWord() const {
  return __atomic_load_n(WordAt(data_, tail_), __ATOMIC_ACQUIRE);
}

void Receiver::Publish() {
  if (published_ == tail_) return;
  published_ = tail_;
  header_->tail.store(tail_, std::memory_order_release);
}

void Receiver::Break() {
  broken_ = true;
  // Whoever watches the ring (objrun, for --idle) sees that it moves
  // nothing any more.
  header_->closed.store(1, std::memory_order_release);
}

Receiver::Result Receiver::Receive(uint32_t* words, uint32_t* bytes) {
  if (broken_) return Result::Broken;
  // Once the sender has gone, up to the head it left and no further.
  const uint32_t left = endHead_ - tail_;
  if (ending_ && left == 0) return Result::Empty;
  uint32_t length = NextWord();
  if (length == 0 && !ending_) {
    // Read to the end: the sender may have all the room back.
    Publish();
    return Result::Empty;
  }
  if (!IsMessageLength(length) || (ending_ && Span(length) > left)) {
    Break();
    return Result::Broken;
  }
  CopyOut(data_, tail_, words, length);
  // What was checked is what the message says, whatever the shared copy
  // says now.
  words[0] = length;
  *bytes = length;
  tail_ += Span(length);
  // A quarter of the ring since the sender was last told: it gets that
  // room back while the receiver reads on (and all of it once the receiver
  // finds the ring empty). The next length word is not looked at here: it
  // lies on the line the sender writes next, and the message goes to its
  // entry first.
  if (tail_ - published_ >= DataBytes / 4) Publish();
  return Result::Message;
}

bool Receiver::HasData() const {
  if (broken_) return false;
  return ending_ ? tail_ != endHead_ : NextWord() != 0;
}

void Receiver::EndAtHead() {
  if (ending_) return;
  endHead_ = header_->head.load(std::memory_order_acquire);
  ending_ = true;
  // A head that claims more than the ring holds, or messages the ring
  // does not have, breaks it when it is read (Receive).
  if (endHead_ - tail_ > DataBytes - 4) Break();
}

bool Receiver::PrepareToSleep() {
  Publish();
  header_->receiverWaiting.store(1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  return HasData();
}

void Receiver::Awake() { header_->receiverWaiting.store(0, std::memory_order_relaxed); }

}  // namespace ring
