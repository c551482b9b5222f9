// The connection table in-process: what the service manager made, which
// objects a connection joins, the handshakes still due, what goes with an
// object that ended.
#include "objrun/connection_table.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<int> LinesOf(const std::vector<Connection>& connections) {
  std::vector<int> lines;
  for (const Connection& c : connections) lines.push_back(c.line);
  return lines;
}

// Objects 1 and 2 joined twice (lines 7 and 3), 1 and 3 once (line 5),
// added out of line order.
class ConnectionTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table.Add({1, 4}, {2, 6}, 7, 2);
    table.Add({3, 4}, {1, 6}, 5, 1);
    table.Add({2, 9}, {1, 10}, 3, 0);
  }

  ConnectionTable table;
};

TEST_F(ConnectionTableTest, FindsExactlyTheEntriesAndJoinsThePairEitherWay) {
  Connection* found = table.Find({1, 4}, {2, 6});
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->line, 7);
  EXPECT_EQ(found->slot, 2u);
  EXPECT_FALSE(found->settled);
  EXPECT_EQ(table.Find({1, 4}, {2, 10}), nullptr);
  EXPECT_EQ(table.Find({2, 6}, {1, 4}), nullptr) << "roles swapped";
  EXPECT_EQ(table.Find({1, 5}, {2, 6}), nullptr);

  EXPECT_TRUE(table.Joined(1, 2));
  EXPECT_TRUE(table.Joined(2, 1));
  EXPECT_TRUE(table.Joined(3, 1));
  EXPECT_FALSE(table.Joined(2, 3));
  EXPECT_FALSE(table.Joined(1, 1));
  EXPECT_EQ(ObjectPair(5, 2), ObjectPair(2, 5));
  EXPECT_EQ(ObjectPair(5, 2).first, 2u);

  EXPECT_EQ(LinesOf(table.All()), (std::vector<int>{3, 5, 7}));
  // The same entries again are the same connection.
  table.Add({1, 4}, {2, 6}, 9, 3);
  EXPECT_EQ(LinesOf(table.All()), (std::vector<int>{3, 5, 7}));
  EXPECT_EQ(table.Find({1, 4}, {2, 6})->line, 7);
}

TEST_F(ConnectionTableTest, HandshakesDueUntilEachObserverReports) {
  EXPECT_FALSE(table.AllSettled());
  EXPECT_EQ(LinesOf(table.Unsettled()), (std::vector<int>{3, 5, 7}));
  table.Settle(table.Find({3, 4}, {1, 6}));
  table.Settle(table.Find({3, 4}, {1, 6}));  // reported twice: once
  EXPECT_TRUE(table.Find({3, 4}, {1, 6})->settled);
  EXPECT_EQ(LinesOf(table.Unsettled()), (std::vector<int>{3, 7}));
  table.Settle(table.Find({1, 4}, {2, 6}));
  EXPECT_FALSE(table.AllSettled());
  table.Settle(table.Find({2, 9}, {1, 10}));
  EXPECT_TRUE(table.AllSettled());
  EXPECT_TRUE(table.Unsettled().empty());
  EXPECT_EQ(LinesOf(table.All()), (std::vector<int>{3, 5, 7}));
}

TEST_F(ConnectionTableTest, AnObjectThatEndsTakesItsConnectionsInEitherRole) {
  table.Settle(table.Find({1, 4}, {2, 6}));
  std::vector<Connection> removed = table.RemoveObject(3);
  EXPECT_EQ(LinesOf(removed), (std::vector<int>{5}));
  EXPECT_FALSE(table.Joined(1, 3));
  EXPECT_TRUE(table.Joined(1, 2));
  EXPECT_EQ(LinesOf(table.Unsettled()), (std::vector<int>{3}));

  // Object 2: the subject of one, the observer of the other; the handshake
  // still due goes with it.
  removed = table.RemoveObject(2);
  EXPECT_EQ(LinesOf(removed), (std::vector<int>{3, 7}));
  EXPECT_TRUE(removed[1].settled);
  EXPECT_FALSE(table.Joined(1, 2));
  EXPECT_TRUE(table.AllSettled());
  EXPECT_TRUE(table.All().empty());
  EXPECT_EQ(table.Find({1, 4}, {2, 6}), nullptr);
  EXPECT_TRUE(table.RemoveObject(2).empty());

  // Made again after the end: a connection like any other.
  table.Add({1, 4}, {4, 6}, 11, 4);
  EXPECT_TRUE(table.Joined(4, 1));
  EXPECT_FALSE(table.AllSettled());
}

}  // namespace
