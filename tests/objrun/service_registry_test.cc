// The service registry in-process: who a service name belongs to.
#include "objrun/service_registry.h"

#include <gtest/gtest.h>

namespace {

// Walks one registry through its states in order: three names taken, two refused claims, object 1
// withdrawn, then its name taken by object 2. Each step relies on the entries the earlier ones
// left.
TEST(ServiceRegistryTest, ANameBelongsToTheFirstObjectUntilItWithdraws) {
  ServiceRegistry registry;
  EntryAddress holder{};
  EXPECT_TRUE(registry.Register("A.Out.S", {1, 4}, &holder));
  EXPECT_TRUE(registry.Register("A.In.O", {1, 6}, &holder));
  EXPECT_TRUE(registry.Register("B.In.O", {2, 6}, &holder));

  // A refused Register reports the current owner through `holder`, here {1, 4} and not the {2, 4}
  // that was offered.
  EXPECT_FALSE(registry.Register("A.Out.S", {2, 4}, &holder));
  EXPECT_EQ(holder, (EntryAddress{1, 4}));
  EXPECT_FALSE(registry.Register("A.Out.S", {1, 8}, &holder)) << "its own name again";
  EntryAddress entry{};
  // The refused claims must not have overwritten the entry, so the lookup still gives {1, 4}.
  ASSERT_TRUE(registry.Lookup("A.Out.S", &entry));
  EXPECT_EQ(entry, (EntryAddress{1, 4}));
  // Lookup takes whole names only: a prefix of a registered name finds nothing.
  EXPECT_FALSE(registry.Lookup("A.Out", &entry));
  EXPECT_FALSE(registry.Lookup("", &entry));

  // Withdrawing goes by the first number of the address, so {1, 4} and {1, 6} both go while {2, 6}
  // stays.
  registry.WithdrawAll(1);
  EXPECT_FALSE(registry.Lookup("A.Out.S", &entry));
  EXPECT_FALSE(registry.Lookup("A.In.O", &entry));
  ASSERT_TRUE(registry.Lookup("B.In.O", &entry));
  EXPECT_EQ(entry, (EntryAddress{2, 6}));
  EXPECT_TRUE(registry.Register("A.Out.S", {2, 4}, &holder)) << "free again";
  ASSERT_TRUE(registry.Lookup("A.Out.S", &entry));
  EXPECT_EQ(entry, (EntryAddress{2, 4}));
}

TEST(ServiceRegistryTest, ClosestNameIsOfTheSameEndAndAFewEditsAway) {
  ServiceRegistry registry;
  EntryAddress holder{};
  for (const char* name :
       {"Peer.RequestRegion.RequestInfo.S", "Peer.RegisterRegion.SMMSharedMemRegion.S",
        "SharedMemMgr.RequestRegion.RequestInfo.O", "Ab.S", "Ac.S"}) {
    // Names must be unique but addresses need not be: all five share {1, 4}.
    ASSERT_TRUE(registry.Register(name, {1, 4}, &holder)) << name;
  }
  const struct {
    const char* name;
    const char* closest;
  } cases[] = {
      {"Peer.RequestRegion.ReqestInfo.S", "Peer.RequestRegion.RequestInfo.S"},   // one left out
      {"peer.requestregion.requestinfo.S", "Peer.RequestRegion.RequestInfo.S"},  // 3 of 32
      {"Peer.RequestRegion.RequestInfo.O", ""},                                  // the other end
      {"Peer.RegisterRegion.SharedMemRegion.S", "Peer.RegisterRegion.SMMSharedMemRegion.S"},
      {"Other.RequestRegion.RequestInfo.O", ""},  // 12 of 33: too many
      {"SharedMemMgr.RequestRegion.O", ""},       // 12 left out of 40
      {"Ax.S", ""},                               // 1 of 4: more than a fifth
      {"Abc.S", "Ab.S"},                          // 1 of 5; before "Ac.S" by name
      {"", ""},
  };
  // "Abc.S" is one deletion from both "Ab.S" and "Ac.S", so that row pins down the tie-break.
  for (const auto& c : cases) EXPECT_EQ(registry.Closest(c.name), c.closest) << c.name;
}

}  // namespace
