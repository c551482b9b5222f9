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
#include <utility>
#include <vector>

#include "platform/os/memory_map_agent.h"
#include "platform/os/os.h"
#include "platform/runtime/messaging.h"
#include "platform/transport/wire.h"
#include "region/rc_region.h"
#include "tests/platform/os/memory_system.h"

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

// Keeps what the system is told, and names the creator of each attach.
void Watch(const wire::MessageView& view, wire::SysReplyPayload* reply) {
  auto call = view.As<wire::ShmIdPayload>();
  std::lock_guard<std::mutex> lock(told);
  if (view.Kind() == wire::KindShmDetach) detaches.emplace_back(call.id, call.args[0]);
  if (view.Kind() == wire::KindShmAttach) {
    ++attaches[call.id];
    reply->creator = CreatorOf(call.id);
  }
}

class DeadCreatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { MemorySystem::Start(RegionBytes, Watch); }
  static void TearDownTestSuite() { MemorySystem::Stop(); }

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
};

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

// A descriptor sent ahead takes the creator's end with it: mapped after
// the end, with no call, it goes with its last record all the same.
TEST_F(DeadCreatorTest, ARegionSentAheadOfItsCreatorsEndGoesWithItsLastRecord) {
  int memfd = memfd_create("ahead", MFD_CLOEXEC);
  ASSERT_EQ(ftruncate(memfd, RegionBytes), 0);
  MemorySystem::Push(15, memfd, RegionBytes, Peer);
  Detaches();  // read by now
  ASSERT_EQ(RegionsAheadHeld(), 1u);
  PeerEnded(Peer);
  Detaches();  // of earlier tests' regions of Peer
  RCRegion* record = Receive(15);
  EXPECT_EQ(Attaches(15), 0) << "mapped from the descriptor sent ahead";
  EXPECT_TRUE(Mapped(15));
  record->DecRef();
  EXPECT_FALSE(Mapped(15));
  EXPECT_EQ(Detaches(), (Told{{15, 1}}));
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
