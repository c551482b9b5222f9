#include "platform/transport/ring.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/transport/wire.h"

namespace {

// A ring in memory that a forked child shares.
class RingTest : public testing::Test {
 protected:
  void SetUp() override {
    memory_ =
        mmap(nullptr, ring::MemoryBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory_, MAP_FAILED);
    ring::Initialize(memory_);
  }
  void TearDown() override { munmap(memory_, ring::MemoryBytes); }

  ring::Header* Shared() { return static_cast<ring::Header*>(memory_); }

  void* memory_ = nullptr;
};

// A message of `bytes` bytes whose payload words count up from `seed`.
std::vector<uint32_t> Message(uint32_t bytes, uint32_t seed) {
  std::vector<uint32_t> words(bytes / 4);
  words[0] = bytes;
  for (size_t i = 1; i < words.size(); ++i) words[i] = seed + static_cast<uint32_t>(i);
  return words;
}

TEST_F(RingTest, AnOnlookerSeesWhatWasWrittenAndWhetherItWaitsButNoBrokenIndexes) {
  ring::Sender sender(memory_);
  ring::Receiver receiver(memory_);
  EXPECT_EQ(ring::Observe(memory_).written, 0u);
  EXPECT_FALSE(ring::Observe(memory_).unread);
  // Written counts whole lines: each message starts on one.
  std::vector<uint32_t> msg = Message(24, 1);
  ASSERT_EQ(sender.Send(msg.data(), 24), ring::Sender::Result::Sent);
  EXPECT_EQ(ring::Observe(memory_).written, ring::LineBytes);
  EXPECT_TRUE(ring::Observe(memory_).unread);
  uint32_t words[wire::MaxMessageBytes / 4];
  uint32_t bytes = 0;
  ASSERT_EQ(receiver.Receive(words, &bytes), ring::Receiver::Result::Message);
  // A receiver that has read to the end has found the ring empty.
  ASSERT_EQ(receiver.Receive(words, &bytes), ring::Receiver::Result::Empty);
  EXPECT_EQ(ring::Observe(memory_).written, ring::LineBytes);
  EXPECT_FALSE(ring::Observe(memory_).unread);
  // A full ring holds messages, not garbage (broken rings:
  // ImpossibleLengthsBreakTheRing).
  std::vector<uint32_t> big = Message(4096, 2);
  const uint32_t fit = (ring::DataBytes - 4) / 4096;
  for (uint32_t n = 0; n < fit; ++n) {
    ASSERT_EQ(sender.Send(big.data(), 4096), ring::Sender::Result::Sent) << n;
  }
  EXPECT_EQ(sender.Send(big.data(), 4096), ring::Sender::Result::Full);
  EXPECT_EQ(ring::Observe(memory_).written, ring::LineBytes + fit * 4096);
  EXPECT_TRUE(ring::Observe(memory_).unread);
}

TEST_F(RingTest, MessagesArriveWholeAndInOrderAcrossTheWrap) {
  ring::Sender sender(memory_);
  ring::Receiver receiver(memory_);
  uint32_t words[wire::MaxMessageBytes / 4];
  uint32_t bytes = 0;
  EXPECT_EQ(receiver.Receive(words, &bytes), ring::Receiver::Result::Empty);
  // Sizes that do not divide the data area, so messages straddle its end.
  const uint32_t sizes[] = {16, 28, 4096, 40, 1020};
  for (uint32_t n = 0; n < 500; ++n) {
    std::vector<uint32_t> msg = Message(sizes[n % 5], n);
    ASSERT_EQ(sender.Send(msg.data(), msg[0]), ring::Sender::Result::Sent) << n;
    ASSERT_EQ(receiver.Receive(words, &bytes), ring::Receiver::Result::Message) << n;
    ASSERT_EQ(bytes, msg[0]);
    ASSERT_EQ(std::memcmp(words, msg.data(), bytes), 0) << n;
  }
  EXPECT_EQ(receiver.Receive(words, &bytes), ring::Receiver::Result::Empty);
}

TEST_F(RingTest, AnEndedRingIsReadUpToTheHeadItHadAndNoFurther) {
  ring::Sender sender(memory_);
  ring::Receiver receiver(memory_);
  uint32_t words[wire::MaxMessageBytes / 4];
  uint32_t bytes = 0;
  for (uint32_t n = 0; n < 3; ++n) {
    std::vector<uint32_t> msg = Message(32, n);
    ASSERT_EQ(sender.Send(msg.data(), msg[0]), ring::Sender::Result::Sent);
  }
  ASSERT_EQ(receiver.Receive(words, &bytes), ring::Receiver::Result::Message);
  receiver.EndAtHead();
  EXPECT_FALSE(receiver.Ended());
  // Written after the end: another process that still maps the memory.
  std::vector<uint32_t> late = Message(32, 99);
  ASSERT_EQ(sender.Send(late.data(), late[0]), ring::Sender::Result::Sent);
  for (uint32_t n = 1; n < 3; ++n) {
    ASSERT_EQ(receiver.Receive(words, &bytes), ring::Receiver::Result::Message) << n;
    EXPECT_EQ(words[1], n + 1);
  }
  EXPECT_TRUE(receiver.Ended());
  EXPECT_FALSE(receiver.HasData());
  EXPECT_EQ(receiver.Receive(words, &bytes), ring::Receiver::Result::Empty);
}

TEST_F(RingTest, AFullRingRefusesUntilTheReceiverHasReadAQuarterOrAll) {
  ring::Sender sender(memory_);
  ring::Receiver receiver(memory_);
  std::vector<uint32_t> msg = Message(4096, 7);
  uint32_t sent = 0;
  while (sender.Send(msg.data(), 4096) == ring::Sender::Result::Sent) ++sent;
  // The word after the last message is kept for the next length word.
  EXPECT_EQ(sent, (ring::DataBytes - 4) / 4096);
  EXPECT_EQ(sender.Send(msg.data(), 4096), ring::Sender::Result::Full);
  uint32_t words[wire::MaxMessageBytes / 4];
  uint32_t bytes = 0;
  for (uint32_t read = 0; read < ring::DataBytes / 4; read += 4096) {
    ASSERT_EQ(receiver.Receive(words, &bytes), ring::Receiver::Result::Message);
  }
  EXPECT_EQ(sender.Send(msg.data(), 4096), ring::Sender::Result::Sent);
  while (receiver.Receive(words, &bytes) == ring::Receiver::Result::Message) {
  }
  // Read to its end: all the room is back.
  for (uint32_t n = 0; n < sent; ++n) {
    ASSERT_EQ(sender.Send(msg.data(), 4096), ring::Sender::Result::Sent) << n;
  }
}

// What a hostile sender can write into the data area, and who must notice:
// a length word that is no message's breaks the ring.
TEST_F(RingTest, ImpossibleLengthsBreakTheRing) {
  struct Case {
    const char* what;
    uint32_t length;
  } cases[] = {
      {"length word not whole words", 17},
      {"length word under a header", 4},
      {"length word over the largest message", wire::MaxMessageBytes + 4},
  };
  for (const Case& c : cases) {
    ring::Initialize(memory_);
    ring::Sender sender(memory_);
    ring::Receiver receiver(memory_);
    std::vector<uint32_t> msg = Message(16, 1);
    ASSERT_EQ(sender.Send(msg.data(), 16), ring::Sender::Result::Sent);
    std::memcpy(static_cast<uint8_t*>(memory_) + sizeof(ring::Header), &c.length, 4);
    // An onlooker sees no message in it, before the receiver has looked.
    EXPECT_FALSE(ring::Observe(memory_).unread) << c.what;
    EXPECT_TRUE(receiver.HasData()) << c.what;
    uint32_t words[wire::MaxMessageBytes / 4];
    uint32_t bytes = 0;
    EXPECT_EQ(receiver.Receive(words, &bytes), ring::Receiver::Result::Broken) << c.what;
    EXPECT_EQ(receiver.Receive(words, &bytes), ring::Receiver::Result::Broken) << c.what;
    EXPECT_FALSE(receiver.HasData()) << c.what;
    // Closed: nothing in it moves any more, whatever the sender writes.
    EXPECT_EQ(Shared()->closed.load(), 1u) << c.what;
    Shared()->head.store(Shared()->tail.load() + 16);
    std::memcpy(static_cast<uint8_t*>(memory_) + sizeof(ring::Header), msg.data(), 16);
    EXPECT_EQ(ring::Observe(memory_).written, 0u) << c.what;
    EXPECT_FALSE(ring::Observe(memory_).unread) << c.what;
  }
}

// The receiver reads no index of the sender's while it lives: a head out of
// bounds, or a length word beyond what the head says was written, is no
// reason to read outside the data area. The onlooker, which has only the
// indexes, sees no message.
TEST_F(RingTest, TheReceiverTrustsTheLengthWordWithinTheDataAreaAndNotTheHead) {
  struct Case {
    const char* what;
    uint32_t head;
    uint32_t length;
  } cases[] = {
      {"head beyond the data area", ring::DataBytes + 16, 16},
      {"length word beyond what was written", 16, 32},
  };
  for (const Case& c : cases) {
    ring::Initialize(memory_);
    ring::Sender sender(memory_);
    ring::Receiver receiver(memory_);
    std::vector<uint32_t> msg = Message(16, 1);
    ASSERT_EQ(sender.Send(msg.data(), 16), ring::Sender::Result::Sent);
    Shared()->head.store(c.head);
    std::memcpy(static_cast<uint8_t*>(memory_) + sizeof(ring::Header), &c.length, 4);
    EXPECT_FALSE(ring::Observe(memory_).unread) << c.what;
    uint32_t words[wire::MaxMessageBytes / 4];
    uint32_t bytes = 0;
    ASSERT_EQ(receiver.Receive(words, &bytes), ring::Receiver::Result::Message) << c.what;
    EXPECT_EQ(bytes, c.length) << c.what;
    EXPECT_EQ(words[1], msg[1]) << c.what;
    EXPECT_EQ(receiver.Receive(words, &bytes), ring::Receiver::Result::Empty) << c.what;
  }
}

// Once the sender has gone, its head is the end: one that claims more than
// the ring holds, or no whole line, or lines that hold no message, break
// the ring, which ends.
TEST_F(RingTest, AGoneSendersImpossibleHeadBreaksTheRing) {
  for (uint32_t claimed : {ring::DataBytes + ring::LineBytes, 32u, 2 * ring::LineBytes}) {
    ring::Initialize(memory_);
    ring::Sender sender(memory_);
    ring::Receiver receiver(memory_);
    std::vector<uint32_t> msg = Message(16, 1);
    ASSERT_EQ(sender.Send(msg.data(), 16), ring::Sender::Result::Sent);
    Shared()->head.store(claimed);
    receiver.EndAtHead();
    uint32_t words[wire::MaxMessageBytes / 4];
    uint32_t bytes = 0;
    ring::Receiver::Result first = receiver.Receive(words, &bytes);
    if (claimed == 2 * ring::LineBytes) {
      // The message is there; the line after it holds none.
      EXPECT_EQ(first, ring::Receiver::Result::Message);
      first = receiver.Receive(words, &bytes);
    }
    EXPECT_EQ(first, ring::Receiver::Result::Broken) << claimed;
    EXPECT_TRUE(receiver.Ended()) << claimed;
    EXPECT_EQ(Shared()->closed.load(), 1u) << claimed;
  }
}

// A sender that rewrites the whole ring, its header too, while the receiver
// reads: whatever the receiver takes is a length it checked, copied from
// inside the data area. The ring ends where a page that cannot be read
// begins, so a read beyond it kills the test. The scribbler goes on until
// the receiver has taken 2000 messages.
TEST(RingGuarded, ASenderScribblingOverTheRingCannotMakeTheReceiverReadOutOfBounds) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t pages = (ring::MemoryBytes + page - 1) / page * page;
  auto* mapped = static_cast<uint8_t*>(
      mmap(nullptr, pages + page, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(mapped, MAP_FAILED);
  ASSERT_EQ(mprotect(mapped + pages, page, PROT_NONE), 0);
  void* memory = mapped + pages - ring::MemoryBytes;
  uint32_t words[wire::MaxMessageBytes / 4 + 1];
  uint32_t bytes = 0;
  // The longest message at the last line of the data area: read on from
  // the start of the data area, never beyond its end.
  ring::Initialize(memory);
  static_cast<ring::Header*>(memory)->tail.store(ring::DataBytes - ring::LineBytes);
  const uint32_t longest = wire::MaxMessageBytes;
  std::memcpy(mapped + pages - ring::LineBytes, &longest, 4);
  ASSERT_EQ(ring::Receiver(memory).Receive(words, &bytes), ring::Receiver::Result::Message);
  EXPECT_EQ(bytes, longest);
  ring::Initialize(memory);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    auto* shared = static_cast<uint32_t*>(memory);
    for (uint32_t state = 12345;;) {
      state = state * 1103515245u + 12345u;
      const uint32_t at = (state >> 8) % (ring::MemoryBytes / 4);
      // Lengths near the bounds as often as anything else.
      const uint32_t choices[] = {state, 16, wire::MaxMessageBytes, wire::MaxMessageBytes + 4, 0};
      __atomic_store_n(&shared[at], choices[(state >> 4) % 5], __ATOMIC_RELAXED);
    }
  }
  words[wire::MaxMessageBytes / 4] = 0xfeedface;
  auto receiver = std::make_unique<ring::Receiver>(memory);
  for (uint32_t messages = 0; messages < 2000;) {
    ring::Receiver::Result result = receiver->Receive(words, &bytes);
    // A broken ring is not read again; a fresh receiver looks further on.
    if (result == ring::Receiver::Result::Broken) {
      receiver = std::make_unique<ring::Receiver>(memory);
    }
    if (result != ring::Receiver::Result::Message) continue;
    ++messages;
    ASSERT_GE(bytes, wire::HeaderSize);
    ASSERT_LE(bytes, wire::MaxMessageBytes);
    ASSERT_EQ(bytes % 4, 0u);
    ASSERT_EQ(words[0], bytes);
  }
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(words[wire::MaxMessageBytes / 4], 0xfeedfaceu);
  munmap(mapped, pages + page);
}

// The sender reads the receiver's count when it needs room: one that says
// more was read than was ever written breaks it.
TEST_F(RingTest, ATailAheadOfTheHeadBreaksTheSender) {
  ring::Sender sender(memory_);
  std::vector<uint32_t> msg = Message(4096, 1);
  while (sender.Send(msg.data(), 4096) == ring::Sender::Result::Sent) {
  }
  Shared()->tail.store(ring::DataBytes);  // read more than was ever written
  EXPECT_EQ(sender.Send(msg.data(), 4096), ring::Sender::Result::Broken);
  EXPECT_TRUE(sender.Broken());
}

TEST_F(RingTest, ASenderWakesAReceiverThatMaySleepOnce) {
  ring::Sender sender(memory_);
  ring::Receiver receiver(memory_);
  EXPECT_FALSE(sender.TakeWake());
  EXPECT_FALSE(receiver.PrepareToSleep());
  // One ring for the sleep: the messages after it, before the receiver is
  // up, ring nothing more.
  EXPECT_TRUE(sender.TakeWake());
  EXPECT_FALSE(sender.TakeWake());
  std::vector<uint32_t> msg = Message(16, 1);
  ASSERT_EQ(sender.Send(msg.data(), 16), ring::Sender::Result::Sent);
  // A message that came in between: the receiver must not sleep.
  EXPECT_TRUE(receiver.PrepareToSleep());
  receiver.Awake();
  EXPECT_FALSE(sender.TakeWake());
}

// Two processes, the receiver reading while the sender writes.
TEST_F(RingTest, AnotherProcessReadsEveryMessage) {
  constexpr uint32_t Count = 20000;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ring::Receiver receiver(memory_);
    uint32_t words[wire::MaxMessageBytes / 4];
    uint32_t bytes = 0;
    for (uint32_t n = 0; n < Count;) {
      ring::Receiver::Result result = receiver.Receive(words, &bytes);
      if (result == ring::Receiver::Result::Empty) continue;
      std::vector<uint32_t> msg = Message(16 + 4 * (n % 50), n);
      if (result != ring::Receiver::Result::Message || bytes != msg[0] ||
          std::memcmp(words, msg.data(), bytes) != 0) {
        _exit(1);
      }
      ++n;
    }
    _exit(0);
  }
  ring::Sender sender(memory_);
  for (uint32_t n = 0; n < Count;) {
    std::vector<uint32_t> msg = Message(16 + 4 * (n % 50), n);
    ring::Sender::Result result = sender.Send(msg.data(), msg[0]);
    ASSERT_NE(result, ring::Sender::Result::Broken);
    if (result == ring::Sender::Result::Sent) ++n;
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
