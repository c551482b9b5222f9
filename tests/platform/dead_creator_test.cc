// Regions attached from a creator that has ended, on the object's side, with
// the test as the system: a thread plays objrun at the other end of the
// object's socket, answering each attach with the region's creator and
// keeping the detaches it is told of. When the runtime learns of a peer's
// end (its channel hung up: LinkRules::Ended), what that peer created and
// this process attached is detached at once when no record refers to it,
// else when its last record goes; anything else stays mapped.
//
// Its own program: the system channel is the process's, taken from the
// environment once.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/os/fd_passing.h"
#include "platform/os/memory_map_agent.h"
#include "platform/os/os.h"
#include "platform/runtime/messaging.h"
#include "platform/transport/system_channel.h"
#include "platform/transport/wire.h"
#include "region/rc_region.h"

namespace {

constexpr uint32_t RegionBytes = 4096;
constexpr OID Peer = 7;   // the creator that ends
constexpr OID Other = 8;  // one that lives on

// What the system thread was told, under its lock.
std::mutex told;
std::vector<std::pair<MemoryRegionID, int32_t>> detaches;  // id, args[0]
std::map<MemoryRegionID, int> attaches;

// The creator the system names for region `id`: regions 10.. are Peer's,
// 30.. Other's, and 20.. were made by an object that has ended already.
OID CreatorOf(MemoryRegionID id) {
  if (id >= 30) return Other;
  return id >= 20 ? 0 : Peer;
}

void Serve(int socket) {
  uint32_t nextID = 1000;
  for (;;) {
    uint32_t words[wire::MaxMessageBytes / 4];
    int fd = -1;
    bool truncated = false;
    if (fdpass::ReceiveWithFd(socket, words, sizeof(words), 0, &fd, &truncated) <= 0) break;
    if (fd >= 0) close(fd);
    wire::MessageView view(words);
    auto call = view.As<wire::ShmIdPayload>();
    if (view.Kind() == wire::KindShmDetach) {
      std::lock_guard<std::mutex> lock(told);
      detaches.emplace_back(call.id, call.args[0]);
      continue;
    }
    wire::SysReplyPayload reply{words[1], sSUCCESS, 0, 0};
    int replyFd = -1;
    if (view.Kind() == wire::KindShmNew) {
      reply.value = nextID++;
    } else if (view.Kind() == wire::KindShmAttach) {
      std::lock_guard<std::mutex> lock(told);
      ++attaches[call.id];
      replyFd = memfd_create("attached", MFD_CLOEXEC);
      if (ftruncate(replyFd, RegionBytes) != 0) reply.status = sFAIL;
      reply.value = RegionBytes;
      reply.creator = CreatorOf(call.id);
    }
    wire::Frame answer(wire::KindSysReply, 0, 0, &reply, sizeof(reply));
    fdpass::SendWithFd(socket, answer.Words(), answer.Bytes(), replyFd, 0);
    if (replyFd >= 0) close(replyFd);
  }
}

class DeadCreatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    setenv("OBJRUN_FD", std::to_string(ends[0]).c_str(), 1);
    setenv("OBJRUN_OID", "3", 1);
    ASSERT_NE(SystemChannel::Get(), nullptr);
    system_ = ends[1];
    server_ = new std::thread(Serve, ends[1]);
  }
  static void TearDownTestSuite() {
    shutdown(system_, SHUT_RDWR);
    server_->join();
    delete server_;
    close(system_);
  }

  // Maps region `id` as the observer does (registered in the map of
  // bases) and makes a record on it: the record.
  static RCRegion* Receive(MemoryRegionID id) {
    void* base = messaging::MapAgent().Lookup(id);
    if (base == nullptr) {
      EXPECT_EQ(AttachMemoryRegion(id, &base, nullptr), sSUCCESS) << id;
      messaging::MapAgent().Register(id, base);
    }
    return new RCRegion(id, 0, static_cast<uint8_t*>(base), 64);
  }
  static void Attach(MemoryRegionID id) {
    void* base = nullptr;
    ASSERT_EQ(AttachMemoryRegion(id, &base, nullptr), sSUCCESS) << id;
    messaging::MapAgent().Register(id, base);
  }

  // Whether region `id` is still mapped here, and known to the map.
  static bool Mapped(MemoryRegionID id) {
    uint32_t size = 0;
    bool mapped = GetMemoryRegionSize(id, &size) == sSUCCESS;
    EXPECT_EQ(mapped, messaging::MapAgent().Lookup(id) != nullptr) << id;
    return mapped;
  }

  // The detaches the system was told of since the last look, once it has
  // read everything sent before (a call of its own goes after them).
  static std::vector<std::pair<MemoryRegionID, int32_t>> Detaches() {
    MemoryRegionID id = 0;
    void* base = nullptr;
    EXPECT_EQ(NewSharedMemoryRegion(16, 2, &id, &base), sSUCCESS);
    EXPECT_EQ(DeleteSharedMemoryRegion(id), sSUCCESS);
    std::lock_guard<std::mutex> lock(told);
    return std::move(detaches);
  }
  static int Attaches(MemoryRegionID id) {
    std::lock_guard<std::mutex> lock(told);
    return attaches[id];
  }

  // The runtime's rules hear that the channel of `peer` hung up.
  static void PeerEnded(OID peer) { messaging::Rules().Ended(peer); }

  static int system_;
  static std::thread* server_;
};

int DeadCreatorTest::system_ = -1;
std::thread* DeadCreatorTest::server_ = nullptr;

using Told = std::vector<std::pair<MemoryRegionID, int32_t>>;

TEST_F(DeadCreatorTest, ARegionStaysWhileARecordRefersToItAndGoesWithTheLast) {
  RCRegion* first = Receive(10);
  RCRegion* second = Receive(10);
  Receive(11)->DecRef();  // every record of it gone already
  Attach(12);             // the program's own: no record ever referred to it
  RCRegion* other = Receive(30);
  Detaches();

  PeerEnded(Peer);
  EXPECT_TRUE(Mapped(10)) << "two records refer to it";
  EXPECT_FALSE(Mapped(11)) << "no record refers to it any more";
  EXPECT_TRUE(Mapped(12)) << "the program may use its base without a record";
  EXPECT_TRUE(Mapped(30)) << "its creator lives";
  EXPECT_EQ(Detaches(), (Told{{11, 1}}));

  first->DecRef();
  EXPECT_TRUE(Mapped(10));
  EXPECT_EQ(Detaches(), Told{});
  second->DecRef();
  EXPECT_FALSE(Mapped(10));
  EXPECT_EQ(Detaches(), (Told{{10, 1}}));

  // Sent again later, it is attached afresh, not found at its old base.
  RCRegion* again = Receive(10);
  EXPECT_EQ(Attaches(10), 2);
  EXPECT_TRUE(Mapped(10));
  again->DecRef();

  other->DecRef();
  EXPECT_TRUE(Mapped(30)) << "its creator lives";
  EXPECT_EQ(Detaches(), Told{});
}

// A creator that the system says has ended (0) is never heard of again as
// a peer: its region goes with its last record.
TEST_F(DeadCreatorTest, ARegionWhoseCreatorHadEndedGoesWithItsLastRecord) {
  RCRegion* record = Receive(20);
  EXPECT_TRUE(Mapped(20));
  record->DecRef();
  EXPECT_FALSE(Mapped(20));
  EXPECT_EQ(Detaches(), (Told{{20, 1}}));
}

// What this process created stays its own, whatever ends and whatever
// records of it come and go.
TEST_F(DeadCreatorTest, ARegionCreatedHereIsNeverDetachedSo) {
  MemoryRegionID own = 0;
  void* base = nullptr;
  ASSERT_EQ(NewSharedMemoryRegion(RegionBytes, 2, &own, &base), sSUCCESS);
  messaging::MapAgent().Register(own, base);
  RCRegion* record = Receive(own);
  PeerEnded(SelfOID());
  record->DecRef();
  EXPECT_TRUE(Mapped(own));
  EXPECT_EQ(Detaches(), Told{});
  messaging::MapAgent().Forget(own);
  EXPECT_EQ(DeleteSharedMemoryRegion(own), sSUCCESS);
}

}  // namespace
