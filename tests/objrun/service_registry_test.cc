// The service registry in-process: who a service name belongs to.
#include "objrun/service_registry.h"

#include <gtest/gtest.h>

namespace {

TEST(ServiceRegistryTest, ANameBelongsToTheFirstObjectUntilItWithdraws) {
  ServiceRegistry registry;
  EntryAddress holder{};
  EXPECT_TRUE(registry.Register("A.Out.S", {1, 4}, &holder));
  EXPECT_TRUE(registry.Register("A.In.O", {1, 6}, &holder));
  EXPECT_TRUE(registry.Register("B.In.O", {2, 6}, &holder));

  EXPECT_FALSE(registry.Register("A.Out.S", {2, 4}, &holder));
  EXPECT_EQ(holder, (EntryAddress{1, 4}));
  EXPECT_FALSE(registry.Register("A.Out.S", {1, 8}, &holder)) << "its own name again";
  EntryAddress entry{};
  ASSERT_TRUE(registry.Lookup("A.Out.S", &entry));
  EXPECT_EQ(entry, (EntryAddress{1, 4}));
  EXPECT_FALSE(registry.Lookup("A.Out", &entry));
  EXPECT_FALSE(registry.Lookup("", &entry));

  registry.WithdrawAll(1);
  EXPECT_FALSE(registry.Lookup("A.Out.S", &entry));
  EXPECT_FALSE(registry.Lookup("A.In.O", &entry));
  ASSERT_TRUE(registry.Lookup("B.In.O", &entry));
  EXPECT_EQ(entry, (EntryAddress{2, 6}));
  EXPECT_TRUE(registry.Register("A.Out.S", {2, 4}, &holder)) << "free again";
  ASSERT_TRUE(registry.Lookup("A.Out.S", &entry));
  EXPECT_EQ(entry, (EntryAddress{2, 4}));
}

}  // namespace
