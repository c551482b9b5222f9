// Both ends of one channel in this process, over memory laid out and
// initialized as objrun makes it (channel::Initialize): what one end sends
// the other reads, and the count of notifications that the ready rule
// reads (messaging::SentBy) moves for what the peer offered, kept in the
// channel's own words beside the rings.
#include "platform/transport/peer_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/transport/channel_memory.h"
#include "platform/transport/peer_channels.h"
#include "platform/transport/wire.h"

namespace {

constexpr OID A = 1;
constexpr OID B = 2;

// The memory of a channel as objrun makes it; with `layout` set, that
// version planted in the words of half `half`, as memory made by a build of
// another layout says it.
int ChannelMemory(uint32_t layout = channel::LayoutVersion, uint32_t half = 0) {
  int memory = memfd_create("channel", MFD_CLOEXEC);
  if (memory < 0 || ftruncate(memory, static_cast<off_t>(channel::Bytes)) != 0) return -1;
  void* mapped = mmap(nullptr, channel::Bytes, PROT_READ | PROT_WRITE, MAP_SHARED, memory, 0);
  if (mapped == MAP_FAILED) return -1;
  channel::Initialize(mapped);
  channel::WordsOf(mapped, half)->layout.store(layout);
  munmap(mapped, channel::Bytes);
  return memory;
}

class PeerChannelTest : public testing::Test {
 protected:
  void SetUp() override {
    int memory = ChannelMemory();
    ASSERT_GE(memory, 0);
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    int bellA = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int bellB = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Each end its own copy of every descriptor, as KindChannel hands them.
    a_.reset(PeerChannel::Open(A, B, 0, dup(memory), ends[0], bellA, dup(bellB), &refused_));
    b_.reset(PeerChannel::Open(B, A, 1, memory, ends[1], bellB, dup(bellA), &refused_));
    ASSERT_NE(a_, nullptr);
    ASSERT_NE(b_, nullptr);
  }

  // A message of `kind` from A to B's entry 4 with no payload but
  // `payload` zero bytes, checked as the link checks it before Send.
  static std::vector<uint32_t> Message(uint32_t kind, uint32_t payload) {
    std::vector<uint8_t> zeros(payload);
    return wire::Frame(kind, B, 4, zeros.data(), payload).ToVector();
  }

  bool Send(PeerChannel* from, const std::vector<uint32_t>& msg) {
    return from->Send(msg.data(), static_cast<uint32_t>(msg.size() * 4));
  }

  std::unique_ptr<PeerChannel> a_;
  std::unique_ptr<PeerChannel> b_;
  std::string refused_;
};

TEST_F(PeerChannelTest, TheCountMovesForEveryNotificationOfferedAndNothingElse) {
  const std::vector<uint32_t> notify = Message(wire::KindNotify, wire::NotifyLayout.Bytes(0));
  const std::vector<uint32_t> ready = Message(wire::KindReady, wire::ReadyLayout.Bytes(0));
  EXPECT_EQ(b_->OfferedByPeer(), 0u);
  EXPECT_EQ(a_->OfferedByPeer(), 0u);
  ASSERT_TRUE(Send(a_.get(), notify));
  ASSERT_TRUE(Send(a_.get(), ready));
  EXPECT_EQ(b_->OfferedByPeer(), 1u);
  // Each end's count is its own: B has sent nothing.
  EXPECT_EQ(a_->OfferedByPeer(), 0u);
  ASSERT_TRUE(Send(b_.get(), notify));
  EXPECT_EQ(a_->OfferedByPeer(), 1u);
  EXPECT_EQ(b_->OfferedByPeer(), 1u);

  // The ring full, a notification waits in the backlog: offered all the
  // same, before B has read it.
  const std::vector<uint32_t> big =
      Message(wire::KindNotify, wire::NotifyLayout.Bytes(wire::MaxItems));
  uint32_t sent = 0;
  while (!a_->HasBacklog()) {
    ASSERT_TRUE(Send(a_.get(), big));
    ++sent;
  }
  EXPECT_EQ(b_->OfferedByPeer(), 1u + sent);

  // What the rings hold is untouched by the counts beside them: B reads
  // every message whole, in order, stamped with A's id.
  std::vector<uint32_t> got;
  ASSERT_EQ(b_->Receive(&got), PeerChannel::Receipt::Message);
  EXPECT_EQ(got[1], wire::KindNotify);
  EXPECT_EQ(got[2], A);
  ASSERT_EQ(b_->Receive(&got), PeerChannel::Receipt::Message);
  EXPECT_EQ(got[1], wire::KindReady);
  std::vector<uint32_t> stamped = big;
  stamped[2] = A;
  uint32_t read = 0;
  while (b_->Receive(&got) == PeerChannel::Receipt::Message) {
    EXPECT_EQ(got, stamped) << read;
    ++read;
  }
  EXPECT_EQ(read + 1, sent);  // the last one still in A's backlog
  EXPECT_TRUE(a_->Flush());
  ASSERT_EQ(b_->Receive(&got), PeerChannel::Receipt::Message);
  EXPECT_EQ(b_->OfferedByPeer(), 1u + sent);
}

// An end refuses memory of another layout than its own, whichever half
// says so, with the reason naming both versions; every descriptor is
// closed.
TEST(PeerChannelLayout, MemoryOfAnotherLayoutIsRefusedNamingBothVersions) {
  for (uint32_t half : {0u, 1u}) {
    for (uint32_t planted : {0u, channel::LayoutVersion - 1, channel::LayoutVersion + 1}) {
      int memory = ChannelMemory(planted, half);
      ASSERT_GE(memory, 0);
      int ends[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
      int bell = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      int peerBell = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      std::string refused;
      std::unique_ptr<PeerChannel> opened(
          PeerChannel::Open(A, B, 0, memory, ends[0], bell, peerBell, &refused));
      EXPECT_EQ(opened, nullptr) << planted;
      EXPECT_EQ(refused, "its memory is laid out as version " + std::to_string(planted) +
                             ", this object's transport as version " +
                             std::to_string(channel::LayoutVersion))
          << half << " " << planted;
      for (int fd : {memory, ends[0], bell, peerBell}) EXPECT_EQ(fcntl(fd, F_GETFD), -1) << fd;
      close(ends[1]);
    }
  }
  // This build's own layout opens, and says nothing.
  int memory = ChannelMemory();
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
  std::string refused;
  std::unique_ptr<PeerChannel> opened(PeerChannel::Open(
      A, B, 0, memory, ends[0], eventfd(0, EFD_CLOEXEC), eventfd(0, EFD_CLOEXEC), &refused));
  EXPECT_NE(opened, nullptr);
  EXPECT_EQ(refused, "");
  close(ends[1]);
}

}  // namespace

// The set finds each channel by its peer, the one it found last too, and
// none once it is removed, whichever was asked for before.
TEST(PeerChannelsTest, FindsEachChannelByItsPeerAndNoneOnceRemoved) {
  auto open = [](OID peer) {
    int memory = ChannelMemory();
    int ends[2];
    if (memory < 0 || socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
      return std::unique_ptr<PeerChannel>();
    }
    close(ends[1]);
    std::string refused;
    return std::unique_ptr<PeerChannel>(
        PeerChannel::Open(A, peer, 0, memory, ends[0], eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK),
                          eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK), &refused));
  };
  PeerChannels set;
  for (OID peer : {B, OID{3}}) {
    std::unique_ptr<PeerChannel> channel = open(peer);
    ASSERT_NE(channel, nullptr);
    set.Add(std::move(channel));
  }
  for (OID peer : {B, B, OID{3}, B}) {
    ASSERT_NE(set.To(peer), nullptr) << peer;
    EXPECT_EQ(set.To(peer)->Peer(), peer);
  }
  EXPECT_EQ(set.To(4), nullptr);
  set.Remove(B);  // the one found last
  EXPECT_EQ(set.To(B), nullptr);
  ASSERT_NE(set.To(3), nullptr);
  EXPECT_EQ(set.To(3)->Peer(), OID{3});
  set.Remove(3);
  EXPECT_EQ(set.To(3), nullptr);
  EXPECT_TRUE(set.Empty());
}
