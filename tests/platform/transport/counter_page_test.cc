// objrun's view of an object's counter page: the test writes the page as
// the object would (a writable mapping of the same memory) and reads it as
// objrun does.
#include "platform/transport/counter_page.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

class CounterViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    view = counters::CounterView::Create(3);
    ASSERT_NE(view, nullptr);
    bytes = counters::PageBytes(3);
    void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, view->Fd(), 0);
    ASSERT_NE(base, MAP_FAILED);
    header = static_cast<counters::PageHeader*>(base);
    slots = reinterpret_cast<counters::ConnectionCounts*>(header + 1);
  }
  void TearDown() override {
    if (header != nullptr) munmap(header, bytes);
  }

  std::unique_ptr<counters::CounterView> view;
  size_t bytes = 0;
  counters::PageHeader* header = nullptr;
  counters::ConnectionCounts* slots = nullptr;
};

TEST_F(CounterViewTest, ReadsWhatTheObjectWrote) {
  EXPECT_EQ(view->Slots(), (4096 - sizeof(counters::PageHeader)) / 32);
  header->object = counters::ObjectCounts{7, 5, 2, 3, 11, 13};
  counters::ObjectView object = view->Object(10);
  EXPECT_EQ(object.systemSent.value, 11u);
  EXPECT_EQ(object.systemReceived.value, 13u);
  EXPECT_EQ(object.sent.value, 7u);
  EXPECT_EQ(object.received.value, 5u);
  EXPECT_EQ(object.dropped.value, 2u);
  EXPECT_EQ(object.backlog.value, 3u);
  EXPECT_TRUE(object.backlog.sane);

  EXPECT_FALSE(view->Connection(1, 16).used);
  slots[1] = counters::ConnectionCounts{1, 1, 4, 9, 1, 2, {}};
  counters::ConnectionView connection = view->Connection(1, 16);
  ASSERT_TRUE(connection.used);
  EXPECT_EQ(connection.ready.value, 1u);
  EXPECT_EQ(connection.queued.value, 4u);
  EXPECT_EQ(connection.sent.value, 9u);
  EXPECT_EQ(connection.skipped.value, 1u);
  EXPECT_EQ(connection.dropped.value, 2u);
  EXPECT_TRUE(connection.ready.sane && connection.queued.sane);
}

TEST_F(CounterViewTest, ValuesOutsideTheirBoundsAreNotBelieved) {
  header->object.backlog = 11;
  EXPECT_FALSE(view->Object(10).backlog.sane);
  slots[0] = counters::ConnectionCounts{1, 2, 17, 0, 0, 0, {}};
  counters::ConnectionView connection = view->Connection(0, 16);
  EXPECT_FALSE(connection.ready.sane);
  EXPECT_FALSE(connection.queued.sane);
  // A slot the page does not have is never read.
  EXPECT_FALSE(view->Connection(view->Slots(), 16).used);
  EXPECT_FALSE(view->Connection(0xffffffffu, 16).used);
}

// The lost notifications: every entry of the page is looked at, whatever
// order the object used, and one with a count of 0 is free whatever
// address it holds; nothing the page says sizes what is read.
TEST_F(CounterViewTest, LostNotificationsByAddressAndTheRestTogether) {
  EXPECT_TRUE(view->Lost().observers.empty());
  EXPECT_EQ(view->Lost().other.value, 0u);
  header->lost.entries[0] = counters::LostEntry{3, 8, 2, 0};
  header->lost.entries[1] = counters::LostEntry{4, 9, 0, 0};  // free: an address, no count
  header->lost.entries[counters::MaxLostObservers - 1] = counters::LostEntry{0xffffffffu, -7, 5, 0};
  header->lost.other = 11;
  slots[0] = counters::ConnectionCounts{1, 0, 0, 0, 0, 0, {}};  // beside, not read as lost
  counters::LostView lost = view->Lost();
  ASSERT_EQ(lost.observers.size(), 2u);
  EXPECT_EQ(lost.observers[0].oid, 3u);
  EXPECT_EQ(lost.observers[0].selector, 8);
  EXPECT_EQ(lost.observers[0].count.value, 2u);
  EXPECT_EQ(lost.observers[1].oid, 0xffffffffu);
  EXPECT_EQ(lost.observers[1].selector, -7);
  EXPECT_EQ(lost.observers[1].count.value, 5u);
  EXPECT_EQ(lost.other.value, 11u);
  EXPECT_TRUE(view->Connection(0, 16).used);
}

TEST_F(CounterViewTest, ThePageCannotBeResizedUnderObjrun) {
  EXPECT_NE(ftruncate(view->Fd(), 0), 0);
  EXPECT_NE(ftruncate(view->Fd(), static_cast<off_t>(bytes * 2)), 0);
}

}  // namespace
