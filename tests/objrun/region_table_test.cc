// The region table in-process, with real memfds: who holds a region through
// create, allow, attach, detach and the end of an object; how long a region
// whose creator let go of it stays (while held, or while an object that held
// it may still name it on a channel); the per-object limit; ids never used
// twice. Last, random operations held against a plain model of those rules,
// descriptors sent ahead among them.
#include "objrun/region_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/objrun/test_memfd.h"

namespace {

using Oids = std::vector<OID>;

class RegionTableTest : public ::testing::Test {
 protected:
  static constexpr uint32_t Limit = 3;
  static constexpr uint32_t Size = 4096;

  ~RegionTableTest() override {
    for (const auto& kept : kept_) close(kept.second);
  }

  // A region of `creator` (allowed when `allow`): its id, 0 on failure. The
  // test keeps its own descriptor of the memory, to compare.
  MemoryRegionID Make(OID creator, bool allow = true) {
    int fd = NewMemfd(Size);
    EXPECT_GE(fd, 0);
    int kept = dup(fd);
    MemoryRegionID id = 0;
    sError status = table.Add(creator, fd, Size, &id);
    EXPECT_EQ(status, sSUCCESS) << "creator " << creator;
    if (status != sSUCCESS) {
      close(kept);
      return 0;
    }
    kept_[id] = kept;
    if (allow) {
      EXPECT_EQ(table.Allow(creator, id), sSUCCESS);
    }
    return id;
  }

  // Attach, checking that a success hands out the region's own memory;
  // `creator` gets the creator it names (0 once it has ended).
  sError Attach(OID caller, MemoryRegionID id, OID* creator = nullptr) {
    SharedDescriptor fd;
    uint32_t size = 0;
    OID named = 0;
    sError status = table.Attach(caller, id, &fd, &size, &named);
    if (creator != nullptr) *creator = named;
    if (status == sSUCCESS) {
      EXPECT_EQ(size, Size);
      EXPECT_TRUE(fd != nullptr && SameFile(fd->Get(), kept_[id])) << "region " << id;
    } else {
      EXPECT_EQ(fd, nullptr);
    }
    return status;
  }

  bool Present(MemoryRegionID id) const {
    for (const status::RegionRow& row : table.Rows()) {
      if (row.id == id) return true;
    }
    return false;
  }

  // The objects that map region `id` now, as the status table shows them.
  Oids Holders(MemoryRegionID id) const {
    for (const status::RegionRow& row : table.Rows()) {
      if (row.id == id) return row.holders;
    }
    ADD_FAILURE() << "region " << id << " is not in the table";
    return {};
  }

  RegionTable table{Limit};

 private:
  std::map<MemoryRegionID, int> kept_;
};

TEST_F(RegionTableTest, HoldersFollowCreateAllowAttachDetachAndDelete) {
  MemoryRegionID id = Make(1, false);
  ASSERT_NE(id, 0u);
  ASSERT_EQ(table.Rows().size(), 1u);
  EXPECT_EQ(table.Rows()[0].size, Size);
  EXPECT_EQ(table.Rows()[0].creator, 1u);
  EXPECT_FALSE(table.Rows()[0].allowed);
  EXPECT_EQ(Holders(id), (Oids{1}));

  // Before Allow only the creator may attach, and only it may allow.
  EXPECT_EQ(Attach(2, id), sDENIED);
  EXPECT_EQ(Attach(1, id), sSUCCESS);
  EXPECT_EQ(table.Allow(2, id), sDENIED);
  EXPECT_EQ(table.Allow(1, id), sSUCCESS);
  EXPECT_TRUE(table.Rows()[0].allowed);
  EXPECT_EQ(Holders(id), (Oids{1}));

  EXPECT_EQ(Attach(2, id), sSUCCESS);
  EXPECT_EQ(Attach(3, id), sSUCCESS);
  EXPECT_EQ(Holders(id), (Oids{1, 2, 3}));
  table.Detached(2, id, false);
  table.Detached(2, id, false);  // twice: nothing more
  EXPECT_EQ(Holders(id), (Oids{1, 3}));

  // The creator lets go; the region stays while 3 maps it, and can still be
  // attached, but its creator can no longer allow or delete it.
  EXPECT_EQ(table.Delete(3, id), sDENIED);
  EXPECT_EQ(table.Delete(1, id), sSUCCESS);
  EXPECT_EQ(Holders(id), (Oids{3}));
  EXPECT_EQ(table.Allow(1, id), sNOT_FOUND);
  EXPECT_EQ(table.Delete(1, id), sNOT_FOUND);
  EXPECT_EQ(Attach(4, id), sSUCCESS);
  EXPECT_EQ(Holders(id), (Oids{3, 4}));
  EXPECT_EQ(table.CountOf(1), 1u);

  table.Detached(3, id, false);
  EXPECT_TRUE(Present(id));
  table.Detached(4, id, false);
  EXPECT_FALSE(Present(id));
  EXPECT_EQ(table.Count(), 0u);
  EXPECT_EQ(table.CountOf(1), 0u);
  EXPECT_EQ(Attach(2, id), sNOT_FOUND);

  for (MemoryRegionID unknown : {MemoryRegionID{0}, MemoryRegionID{99}}) {
    EXPECT_EQ(table.Allow(1, unknown), sNOT_FOUND) << unknown;
    EXPECT_EQ(table.Delete(1, unknown), sNOT_FOUND) << unknown;
    EXPECT_EQ(Attach(1, unknown), sNOT_FOUND) << unknown;
  }
}

TEST_F(RegionTableTest, AnObjectThatEndsHoldsNothingAndItsRegionsStayWhileHeld) {
  MemoryRegionID a = Make(1);
  MemoryRegionID b = Make(2);
  MemoryRegionID hidden = Make(2, false);
  ASSERT_EQ(Attach(2, a), sSUCCESS);
  ASSERT_EQ(Attach(3, a), sSUCCESS);
  ASSERT_EQ(Attach(3, b), sSUCCESS);

  table.ObjectGone(3);
  EXPECT_EQ(Holders(a), (Oids{1, 2}));
  EXPECT_EQ(Holders(b), (Oids{2}));

  // Its creator gone, b stays for object 1, which maps it, and counts
  // against its dead creator; the region it never allowed goes at once.
  ASSERT_EQ(Attach(1, b), sSUCCESS);
  table.ObjectGone(2);
  EXPECT_EQ(Holders(a), (Oids{1}));
  EXPECT_EQ(Holders(b), (Oids{1}));
  EXPECT_FALSE(Present(hidden));
  EXPECT_EQ(table.CountOf(2), 1u);
  EXPECT_EQ(Attach(4, b), sSUCCESS);

  table.Detached(1, b, false);
  EXPECT_EQ(Holders(b), (Oids{4}));
  table.ObjectGone(4);
  EXPECT_FALSE(Present(b));
  EXPECT_EQ(table.CountOf(2), 0u);
  EXPECT_TRUE(Present(a));
}

// A message naming a region goes on a channel objrun does not see; so a
// region stays while an object that held it has a channel whose peer has
// neither read it to its end nor ended.
TEST_F(RegionTableTest, ARegionStaysWhileAnObjectThatHeldItMayStillNameIt) {
  table.ChannelMade(1, 2);
  MemoryRegionID id = Make(1);
  ASSERT_EQ(table.Delete(1, id), sSUCCESS);
  EXPECT_TRUE(Present(id));
  EXPECT_EQ(Holders(id), Oids{});
  // What 1 read of 2's channel says nothing of what 1 may still send.
  table.ChannelEnded(1, 2);
  EXPECT_TRUE(Present(id));
  // Dead, 1 still names it in what 2 has not read yet.
  table.ObjectGone(1);
  EXPECT_TRUE(Present(id));
  EXPECT_EQ(Attach(2, id), sSUCCESS);
  table.Detached(2, id, false);
  EXPECT_TRUE(Present(id));
  table.ChannelEnded(2, 1);
  EXPECT_FALSE(Present(id));
  EXPECT_EQ(table.CountOf(1), 0u);

  // One that attached it and let go may have passed it on: until its peer
  // ends.
  MemoryRegionID passed = Make(3);
  ASSERT_EQ(Attach(4, passed), sSUCCESS);
  table.ChannelMade(4, 5);
  table.Detached(4, passed, false);
  ASSERT_EQ(table.Delete(3, passed), sSUCCESS);
  EXPECT_TRUE(Present(passed));
  table.ObjectGone(5);
  EXPECT_FALSE(Present(passed));

  // Nobody but its creator could have attached one never allowed: it goes
  // at once, channels or not.
  table.ChannelMade(6, 7);
  MemoryRegionID hidden = Make(6, false);
  ASSERT_EQ(table.Delete(6, hidden), sSUCCESS);
  EXPECT_FALSE(Present(hidden));
  EXPECT_EQ(table.Count(), 0u);
}

// An attach names the region's creator until it ends. A detach for good
// (no record of the region left at the detacher, its creator ended) says
// that the detacher names it on no channel any more: the region goes while
// the detacher still has channels, as it does not after a plain detach.
TEST_F(RegionTableTest, ADetachForGoodEndsTheDetachersClaimOnARegion) {
  table.ChannelMade(1, 2);
  table.ChannelMade(2, 3);
  MemoryRegionID plain = Make(1);
  MemoryRegionID forGood = Make(1);
  OID creator = 99;
  ASSERT_EQ(Attach(2, plain, &creator), sSUCCESS);
  EXPECT_EQ(creator, 1u);
  ASSERT_EQ(Attach(2, forGood), sSUCCESS);
  table.ObjectGone(1);
  table.ChannelEnded(2, 1);
  ASSERT_EQ(Attach(3, forGood, &creator), sSUCCESS);
  EXPECT_EQ(creator, 0u) << "its creator has ended";
  table.Detached(3, forGood, true);

  table.Detached(2, plain, false);
  EXPECT_TRUE(Present(plain)) << "2 may still name it to 3";
  table.Detached(2, forGood, true);
  EXPECT_FALSE(Present(forGood));
  EXPECT_EQ(table.CountOf(1), 1u);

  // The creator's own claim is not its to end that way.
  MemoryRegionID own = Make(2);
  ASSERT_EQ(table.Delete(2, own), sSUCCESS);
  table.Detached(2, own, true);
  EXPECT_TRUE(Present(own));
}

TEST_F(RegionTableTest, AnObjectHasAtMostLimitRegionsInTheTable) {
  std::vector<MemoryRegionID> ids;
  for (uint32_t i = 0; i < Limit; ++i) ids.push_back(Make(1));
  int fd = NewMemfd(Size);
  MemoryRegionID id = 0;
  EXPECT_EQ(table.Add(1, fd, Size, &id), sNO_MEMORY);
  EXPECT_FALSE(IsOpen(fd)) << "a refused memfd is closed";
  EXPECT_EQ(table.CountOf(1), Limit);
  EXPECT_NE(Make(2), 0u) << "another object's limit is its own";

  // A region let go of but still held counts; released, it does not.
  ASSERT_EQ(Attach(2, ids[0]), sSUCCESS);
  ASSERT_EQ(table.Delete(1, ids[0]), sSUCCESS);
  EXPECT_EQ(table.CountOf(1), Limit);
  fd = NewMemfd(Size);
  EXPECT_EQ(table.Add(1, fd, Size, &id), sNO_MEMORY);
  table.Detached(2, ids[0], false);
  EXPECT_EQ(table.CountOf(1), Limit - 1);
  EXPECT_NE(Make(1), 0u);
}

// An object that announces more than objrun keeps for one object is sent
// at most objrun's bound.
TEST(RegionTableAheadTest, NoObjectIsSentMoreThanObjrunsBoundWhateverItAnnounces) {
  RegionTable table(2 * RegionTable::MostAhead);
  table.ChannelMade(1, 2);
  EXPECT_FALSE(table.SetAheadBound(2, UINT32_MAX));
  EXPECT_TRUE(table.SetAheadBound(3, RegionTable::MostAhead));
  for (uint32_t i = 0; i <= RegionTable::MostAhead; ++i) {
    MemoryRegionID id = 0;
    ASSERT_EQ(table.Add(1, NewMemfd(4096), 4096, &id), sSUCCESS);
    ASSERT_EQ(table.Allow(1, id), sSUCCESS);
  }
  uint32_t sent = 0;
  for (const RegionTable::Ahead& ahead : table.TakeAhead())
    sent += ahead.to == 2 && !ahead.withdraw;
  EXPECT_EQ(table.AheadSentTo(2), RegionTable::MostAhead);
  EXPECT_EQ(table.TakeBoundsReached(), std::vector<OID>{2});
  EXPECT_GE(sent, RegionTable::MostAhead);
}

TEST_F(RegionTableTest, IdsAreNeverUsedTwice) {
  MemoryRegionID first = Make(1);
  ASSERT_EQ(table.Delete(1, first), sSUCCESS);
  ASSERT_FALSE(Present(first));
  MemoryRegionID second = Make(1);
  MemoryRegionID third = Make(2);
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(third, 3u);
  EXPECT_EQ(Attach(2, first), sNOT_FOUND) << "a stale id names nothing";
}

// The table's rules written plainly: after every operation, a region whose
// creator let go of it is gone exactly when nobody could still reach it.
class Model {
 public:
  explicit Model(uint32_t limit) : limit_(limit) {}

  sError Add(OID creator, MemoryRegionID* id) {
    if (CountOf(creator) >= limit_) return sNO_MEMORY;
    *id = next_++;
    Region& region = regions_[*id];
    region.creator = creator;
    region.everHeld.insert(creator);
    return sSUCCESS;
  }
  sError Allow(OID caller, MemoryRegionID id) {
    Region* region = nullptr;
    sError status = Mine(caller, id, &region);
    if (status == sSUCCESS) region->allowed = true;
    return status;
  }
  sError Delete(OID caller, MemoryRegionID id) {
    Region* region = nullptr;
    sError status = Mine(caller, id, &region);
    if (status == sSUCCESS) region->creatorHolds = false;
    Settle();
    return status;
  }
  sError Attach(OID caller, MemoryRegionID id) {
    auto it = regions_.find(id);
    if (it == regions_.end()) return sNOT_FOUND;
    Region& region = it->second;
    if (!region.allowed && caller != region.creator) return sDENIED;
    // The creator's own hold covers its attach while it has one.
    if (caller != region.creator || !region.creatorHolds) region.attached.insert(caller);
    region.everHeld.insert(caller);
    return sSUCCESS;
  }
  void Detached(OID caller, MemoryRegionID id, bool forGood) {
    auto it = regions_.find(id);
    if (it != regions_.end()) {
      it->second.attached.erase(caller);
      if (forGood && caller != it->second.creator) it->second.everHeld.erase(caller);
    }
    Settle();
  }
  void ChannelMade(OID a, OID b) {
    unread_.insert({a, b});
    unread_.insert({b, a});
  }
  void ChannelEnded(OID reader, OID peer) {
    unread_.erase({peer, reader});
    Settle();
  }
  void ObjectGone(OID oid) {
    gone_.insert(oid);
    for (auto it = unread_.begin(); it != unread_.end();) {
      it = it->second == oid ? unread_.erase(it) : std::next(it);
    }
    for (auto& entry : regions_) {
      entry.second.attached.erase(oid);
      if (entry.second.creator == oid) entry.second.creatorHolds = false;
    }
    for (auto it = pushed_.begin(); it != pushed_.end();) {
      it = it->first.first == oid ? pushed_.erase(it) : std::next(it);
    }
    Settle();
  }

  // Descriptors ahead, as the test saw the table send them: a push is
  // unanswered until its receiver answers or ends, and keeps its region.
  using Push = std::pair<OID, MemoryRegionID>;  // (receiver, region)
  // Why the table may not send region `id` ahead to `to` now; empty when
  // it may: an allowed region, a receiver that neither holds it nor was
  // sent it, within two channels of one of its holders.
  std::string PushProblem(OID to, MemoryRegionID id) const {
    auto it = regions_.find(id);
    if (it == regions_.end()) return "a region not in the table";
    const Region& region = it->second;
    if (!region.allowed) return "a region not allowed";
    if (to == region.creator || region.attached.count(to) != 0) return "one of its holders";
    if (pushed_.count({to, id}) != 0) return "a receiver sent it already";
    std::set<OID> holders = region.attached;
    if (region.creatorHolds) holders.insert(region.creator);
    for (OID holder : holders) {
      if (unread_.count({holder, to}) != 0) return "";
      for (const auto& channel : unread_) {
        if (channel.first == holder && unread_.count({channel.second, to}) != 0) return "";
      }
    }
    return "a receiver more than two channels from every holder";
  }
  void Pushed(OID to, MemoryRegionID id) { pushed_[{to, id}] = false; }
  bool Withdraw(OID to, MemoryRegionID id) {
    auto it = pushed_.find({to, id});
    if (it == pushed_.end() || it->second) return false;
    it->second = true;
    return true;
  }
  void Answered(OID to, MemoryRegionID id, bool mapped) {
    auto it = pushed_.find({to, id});
    if (it != pushed_.end()) {
      pushed_.erase(it);
      if (mapped) {
        regions_[id].attached.insert(to);
        regions_[id].everHeld.insert(to);
      }
    }
    Settle();
  }
  const std::map<Push, bool>& Pushes() const { return pushed_; }
  uint32_t Unanswered(OID to) const {
    uint32_t count = 0;
    for (const auto& push : pushed_) count += push.first.first == to ? 1 : 0;
    return count;
  }
  // A push the table should have withdrawn by now: its region is kept for
  // unanswered pushes alone.
  bool Unwithdrawn(Push* push) const {
    for (const auto& entry : pushed_) {
      if (!entry.second && !Reachable(entry.first.second, false)) {
        *push = entry.first;
        return true;
      }
    }
    return false;
  }

  uint32_t CountOf(OID creator) const {
    uint32_t count = 0;
    for (const auto& entry : regions_) count += entry.second.creator == creator ? 1 : 0;
    return count;
  }
  MemoryRegionID Next() const { return next_; }
  // The creator an attach of region `id` names: 0 once it has ended.
  OID CreatorNamed(MemoryRegionID id) const {
    OID creator = regions_.at(id).creator;
    return gone_.count(creator) != 0 ? 0 : creator;
  }

  // The rows the table should show, holders in order.
  std::vector<status::RegionRow> Rows(uint32_t size) const {
    std::vector<status::RegionRow> rows;
    for (const auto& entry : regions_) {
      const Region& region = entry.second;
      std::set<OID> holders = region.attached;
      if (region.creatorHolds) holders.insert(region.creator);
      rows.push_back({entry.first,
                      size,
                      region.creator,
                      region.allowed,
                      Oids(holders.begin(), holders.end()),
                      {}});
    }
    return rows;
  }

 private:
  struct Region {
    OID creator = 0;
    bool allowed = false;
    bool creatorHolds = true;
    std::set<OID> attached;
    std::set<OID> everHeld;
  };

  // Only the creator that still holds region `id` may allow or delete it.
  sError Mine(OID caller, MemoryRegionID id, Region** region) {
    auto it = regions_.find(id);
    if (it == regions_.end() || !it->second.creatorHolds) return sNOT_FOUND;
    if (it->second.creator != caller) return sDENIED;
    *region = &it->second;
    return sSUCCESS;
  }

  bool MayName(OID oid) const {
    for (const auto& pair : unread_) {
      if (pair.first == oid) return true;
    }
    return false;
  }
  // `pushes`: an unanswered push keeps it too.
  bool Reachable(MemoryRegionID id, bool pushes = true) const {
    const Region& region = regions_.at(id);
    if (region.creatorHolds) return true;
    if (pushes) {
      for (const auto& push : pushed_) {
        if (push.first.second == id) return true;
      }
    }
    if (!region.allowed) return false;
    if (!region.attached.empty()) return true;
    for (OID holder : region.everHeld) {
      if (MayName(holder)) return true;
    }
    return false;
  }
  void Settle() {
    for (auto it = regions_.begin(); it != regions_.end();) {
      it = Reachable(it->first) ? std::next(it) : regions_.erase(it);
    }
  }

  uint32_t limit_;
  std::map<MemoryRegionID, Region> regions_;
  std::set<std::pair<OID, OID>> unread_;  // (writer, reader) of a channel not read to its end
  std::set<OID> gone_;
  std::map<Push, bool> pushed_;  // unanswered; true once withdrawn
  MemoryRegionID next_ = 1;
};

std::string RowsText(const std::vector<status::RegionRow>& rows) {
  std::ostringstream text;
  for (const status::RegionRow& row : rows) {
    text << " [" << row.id << " size " << row.size << " by " << row.creator
         << (row.allowed ? " allowed" : "") << " held by";
    for (OID holder : row.holders) text << " " << holder;
    text << "]";
  }
  return text.str();
}

bool SameRows(const std::vector<status::RegionRow>& a, const std::vector<status::RegionRow>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].id != b[i].id || a[i].size != b[i].size || a[i].creator != b[i].creator ||
        a[i].allowed != b[i].allowed || a[i].holders != b[i].holders) {
      return false;
    }
  }
  return true;
}

// One random run against the model: objects 1..Objects call the table as
// objrun would let them (an object that ended calls nothing; a channel is
// made once per pair). On the first difference the whole case is printed.
void RunAgainstModel(uint32_t seed) {
  constexpr OID Objects = 6;
  constexpr uint32_t Limit = 3;
  constexpr uint32_t Size = 64;
  constexpr int Steps = 300;
  std::mt19937 random(seed);
  auto pick = [&random](uint32_t below) { return static_cast<uint32_t>(random() % below); };
  RegionTable table(Limit);
  Model model(Limit);
  int memory = NewMemfd(Size);
  ASSERT_GE(memory, 0);
  std::set<OID> alive;
  for (OID oid = 1; oid <= Objects; ++oid) alive.insert(oid);
  std::set<std::pair<OID, OID>> channels;
  std::map<OID, uint32_t> bounds;  // of descriptors ahead, as each object set it
  std::ostringstream story;
  story << "seed " << seed << ":";

  for (int step = 0; step < Steps && !alive.empty(); ++step) {
    OID self = *std::next(alive.begin(), pick(static_cast<uint32_t>(alive.size())));
    OID other = 1 + pick(Objects);
    // Ids already released and one never handed out, too.
    auto id = static_cast<MemoryRegionID>(1 + pick(model.Next()));
    sError got = sSUCCESS;
    sError want = sSUCCESS;
    switch (pick(12)) {
      case 0:
      case 1: {
        MemoryRegionID made = 0;
        MemoryRegionID expected = 0;
        got = table.Add(self, dup(memory), Size, &made);
        want = model.Add(self, &expected);
        story << " Add(" << self << ")=" << got << ":" << made;
        if (got == sSUCCESS && want == sSUCCESS && made != expected) {
          ADD_FAILURE() << story.str() << " id " << made << ", the model's " << expected;
          close(memory);
          return;
        }
        break;
      }
      case 2:
        got = table.Allow(self, id);
        want = model.Allow(self, id);
        story << " Allow(" << self << "," << id << ")=" << got;
        break;
      case 3:
        got = table.Delete(self, id);
        want = model.Delete(self, id);
        story << " Delete(" << self << "," << id << ")=" << got;
        break;
      case 4:
      case 5: {
        SharedDescriptor fd;
        uint32_t size = 0;
        OID creator = 0;
        got = table.Attach(self, id, &fd, &size, &creator);
        want = model.Attach(self, id);
        story << " Attach(" << self << "," << id << ")=" << got;
        if (got == sSUCCESS && creator != model.CreatorNamed(id)) {
          ADD_FAILURE() << story.str() << " named creator " << creator << ", the model "
                        << model.CreatorNamed(id);
          close(memory);
          return;
        }
        if (got == sSUCCESS && (size != Size || fd == nullptr || !SameFile(fd->Get(), memory))) {
          ADD_FAILURE() << story.str() << " handed out other memory";
          close(memory);
          return;
        }
        break;
      }
      case 6: {
        bool forGood = pick(2) == 0;
        table.Detached(self, id, forGood);
        model.Detached(self, id, forGood);
        story << " Detached(" << self << "," << id << (forGood ? ",for good)" : ")");
        break;
      }
      case 7:
        if (other == self || alive.count(other) == 0 ||
            !channels.insert({std::min(self, other), std::max(self, other)}).second) {
          continue;
        }
        table.ChannelMade(self, other);
        model.ChannelMade(self, other);
        story << " ChannelMade(" << self << "," << other << ")";
        break;
      case 8:
        table.ChannelEnded(self, other);
        model.ChannelEnded(self, other);
        story << " ChannelEnded(" << self << "," << other << ")";
        break;
      case 9:
        if (pick(3) != 0) continue;  // ends seldom, so that runs go on
        table.ObjectGone(self);
        model.ObjectGone(self);
        alive.erase(self);
        story << " ObjectGone(" << self << ")";
        break;
      case 10: {
        uint32_t bound = pick(4);
        table.SetAheadBound(self, bound);
        bounds[self] = bound;
        story << " SetAheadBound(" << self << "," << bound << ")";
        break;
      }
      case 11: {
        // The answer to an unanswered push, mostly; else to one never sent.
        bool mapped = pick(2) == 0;
        OID to = self;
        if (!model.Pushes().empty() && pick(4) != 0) {
          auto push =
              std::next(model.Pushes().begin(), pick(static_cast<uint32_t>(model.Pushes().size())));
          to = push->first.first;
          id = push->first.second;
        }
        table.AheadTaken(to, id, mapped);
        model.Answered(to, id, mapped);
        story << " AheadTaken(" << to << "," << id << (mapped ? ",mapped)" : ")");
        break;
      }
    }
    // What the step sent ahead, as objrun would send it.
    for (const RegionTable::Ahead& ahead : table.TakeAhead()) {
      std::string problem;
      if (ahead.withdraw) {
        story << " [withdraw " << ahead.id << " from " << ahead.to << "]";
        if (!model.Withdraw(ahead.to, ahead.id)) problem = "withdrew what is not unanswered";
      } else {
        story << " [ahead " << ahead.id << " to " << ahead.to << "]";
        problem = model.PushProblem(ahead.to, ahead.id);
        if (problem.empty() && model.Unanswered(ahead.to) >= bounds[ahead.to]) {
          problem = "past the receiver's bound";
        }
        if (problem.empty() &&
            (ahead.size != Size || ahead.fd == nullptr || !SameFile(ahead.fd->Get(), memory))) {
          problem = "other memory";
        }
        if (problem.empty() && ahead.creator != model.CreatorNamed(ahead.id)) {
          problem = "named creator " + std::to_string(ahead.creator);
        }
        model.Pushed(ahead.to, ahead.id);
      }
      if (!problem.empty()) {
        ADD_FAILURE() << story.str() << "\n  sent ahead to " << problem;
        close(memory);
        return;
      }
    }
    table.TakeBoundsReached();
    Model::Push stale;
    if (model.Unwithdrawn(&stale)) {
      ADD_FAILURE() << story.str() << "\n  region " << stale.second << " kept unwithdrawn for "
                    << stale.first;
      close(memory);
      return;
    }
    std::vector<status::RegionRow> rows = table.Rows();
    std::vector<status::RegionRow> expected = model.Rows(Size);
    bool counts = table.Count() == expected.size();
    for (OID oid = 1; oid <= Objects; ++oid)
      counts = counts && table.CountOf(oid) == model.CountOf(oid);
    if (got != want || !SameRows(rows, expected) || !counts) {
      ADD_FAILURE() << story.str() << "\n  answered " << got << ", the model " << want
                    << "\n  table:" << RowsText(rows) << "\n  model:" << RowsText(expected);
      close(memory);
      return;
    }
  }
  close(memory);
}

TEST(RegionTableModelTest, RandomOperationsMatchThePlainRules) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    RunAgainstModel(seed);
    if (HasFailure()) return;
  }
}

}  // namespace
