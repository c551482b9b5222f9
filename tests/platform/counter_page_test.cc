// objrun's view of an object's counter page: the test writes the page as
// the object would (a writable mapping of the same memory) and reads it as
// objrun does.
#include "platform/transport/counter_page.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The fixture maps the view's own descriptor a second time with MAP_SHARED, so whatever a test
// writes through `header` or `slots` is what the view reads next.
class CounterViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    view = counters::CounterView::Create(3);
    ASSERT_NE(view, nullptr);
    bytes = counters::PageBytes(3);
    void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, view->Fd(), 0);
    ASSERT_NE(base, MAP_FAILED);
    header = static_cast<counters::PageHeader*>(base);
    // The slots begin right behind the header, so their place depends on its size.
    slots = reinterpret_cast<counters::ConnectionCounts*>(header + 1);
  }
  void TearDown() override {
    // Still null when SetUp failed before the mapping, since gtest runs TearDown even then.
    if (header != nullptr) munmap(header, bytes);
  }

  std::unique_ptr<counters::CounterView> view;
  size_t bytes = 0;
  counters::PageHeader* header = nullptr;
  counters::ConnectionCounts* slots = nullptr;
};

TEST_F(CounterViewTest, ReadsWhatTheObjectWrote) {
  // Create was asked for 3, yet the slots fill the 4096-byte page: what the header leaves, at 32
  // bytes a slot.
  EXPECT_EQ(view->Slots(), (4096 - sizeof(counters::PageHeader)) / 32);
  // The numbers all differ, so two fields read in each other's place would fail.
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
  // Marked used, but ready is 2 where 1 was still believed, and 17 are queued against the limit of
  // 16 passed below.
  slots[0] = counters::ConnectionCounts{1, 2, 17, 0, 0, 0, {}};
  counters::ConnectionView connection = view->Connection(0, 16);
  EXPECT_FALSE(connection.ready.sane);
  EXPECT_FALSE(connection.queued.sane);
  // A slot the page does not have is never read.
  EXPECT_FALSE(view->Connection(view->Slots(), 16).used);
  EXPECT_FALSE(view->Connection(0xffffffffu, 16).used);
}

TEST_F(CounterViewTest, ThePageCannotBeResizedUnderObjrun) {
  // Both directions must fail: after a shrink, touching a mapped page past the new end would raise
  // SIGBUS.
  EXPECT_NE(ftruncate(view->Fd(), 0), 0);
  EXPECT_NE(ftruncate(view->Fd(), static_cast<off_t>(bytes * 2)), 0);
}

}  // namespace
