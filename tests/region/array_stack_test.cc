/*
 * Drives a bounded stack and the fixed object pool built on it, checking both the results and the
 * exact text printed when a push or pop is refused. The pool's free stack starts with object 0 at
 * the bottom, so objects are handed out from the highest index down and a returned one goes back
 * on top. Destructions are read from a list shared by the whole file, so a test must clear it just
 * before the part it measures.
 */
#include "region/array_stack.h"

#include <gtest/gtest.h>

#include <new>
#include <vector>

#include "region/stack_allocator.h"
#include "tests/region/capture.h"

namespace {

const char PushMessage[] = "Error ! ArrayStack<T>::Push()\n\tCannot push any more data\n";
const char PopMessage[] = "Error ! ArrayStack<T>::Pop()\n\tNo data to pop out\n";
const char NoMemoryMessage[] =
    "Error ! ArrayStack::ArrayStack( int n )\n\tCannot allocate memory\n";

TEST(ArrayStackTest, BoundedLastInFirstOut) {
  ArrayStack<int*> stack(3);
  EXPECT_EQ(stack.Count(), 0u);
  int values[4];
  for (int i = 0; i < 3; ++i) stack.Push(&values[i]);
  EXPECT_EQ(stack.Count(), 3u);
  EXPECT_EQ(CaptureStdout([&] { stack.Push(&values[3]); }), PushMessage);
  EXPECT_EQ(stack.Count(), 3u);
  EXPECT_EQ(stack.At(2), &values[2]);  // the dropped value overwrote nothing
  for (int i = 2; i >= 0; --i) EXPECT_EQ(stack.Pop(), &values[i]);
  int* popped = &values[0];
  // The variable starts non-null, so the null checked below can only have come from Pop.
  EXPECT_EQ(CaptureStdout([&] { popped = stack.Pop(); }), PopMessage);
  EXPECT_EQ(popped, nullptr);
  EXPECT_EQ(stack.Count(), 0u);
}

// An element type whose arrays can never be had, to reach the path where
// the stack's storage cannot be obtained.
struct Unobtainable {
  // A noexcept allocation function that returns null makes the new expression yield null without
  // constructing any element.
  static void* operator new[](size_t, const std::nothrow_t&) noexcept { return nullptr; }
  static void operator delete[](void* p) { ::operator delete[](p); }
  int value = 0;
};

TEST(ArrayStackTest, StackWithoutStorageNeverWrites) {
  std::string out;
  {
    out = CaptureStdout([] {
      ArrayStack<Unobtainable> stack(4);
      stack.Push(Unobtainable{});
      EXPECT_EQ(stack.Count(), 0u);
      // Capacity still reports the requested 4 although nothing can be stored, so it does not tell
      // whether a push will succeed.
      EXPECT_EQ(stack.Capacity(), 4);
      EXPECT_EQ(stack.Pop().value, 0);
    });
  }
  EXPECT_EQ(out, std::string(NoMemoryMessage) + PushMessage + PopMessage);
  // A negative capacity gets no storage either, instead of a huge unsigned
  // bound over nothing.
  out = CaptureStdout([] {
    ArrayStack<int> stack(-1);
    stack.Push(5);
    EXPECT_EQ(stack.Count(), 0u);
  });
  EXPECT_EQ(out, std::string(NoMemoryMessage) + PushMessage);
}

// Records the address of every destruction, in order.
std::vector<const void*> destroyed;
struct Probe {
  ~Probe() { destroyed.push_back(this); }
};

TEST(StackAllocatorTest, HandsOutFromTheLastObjectAndDestroysFromTheLast) {
  destroyed.clear();
  std::vector<const void*> expected;
  {
    StackAllocator<Probe, 4> pool;
    ASSERT_EQ(pool.FreeCount(), 4u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(pool.FreeStack().At(i), pool.Object(i)) << i;
    EXPECT_EQ(pool.Take(), pool.Object(3));
    EXPECT_EQ(pool.Take(), pool.Object(2));
    EXPECT_TRUE(pool.Owns(pool.Object(2)));
    EXPECT_TRUE(pool.Owns(reinterpret_cast<const char*>(pool.Object(3)) + sizeof(Probe) - 1));
    // Ownership is an address range with its end excluded: object 3 is the last, so the address
    // just past it is outside.
    EXPECT_FALSE(pool.Owns(pool.Object(3) + 1));
    EXPECT_FALSE(pool.Owns(&expected));
    // A returned slot is the next one handed out.
    pool.Object(2)->~Probe();
    pool.Give(pool.Object(2));
    EXPECT_EQ(pool.FreeCount(), 3u);
    EXPECT_EQ(pool.Take(), pool.Object(2));
    pool.Give(pool.Object(2));
    // Object 3 is still taken and object 2 was given back, yet both are expected once, in plain
    // index order 3, 2, 1, 0: the pool destroys its slots whatever their state.
    for (int i = 3; i >= 0; --i) expected.push_back(pool.Object(static_cast<uint32_t>(i)));
    destroyed.clear();
  }
  EXPECT_EQ(destroyed, expected);
}

TEST(StackAllocatorTest, FullStackDropsADoubleReturn) {
  StackAllocator<int, 2> pool;
  int* object = pool.Take();
  pool.Give(object);
  EXPECT_EQ(CaptureStdout([&] { pool.Give(object); }), PushMessage);
  EXPECT_EQ(pool.FreeCount(), 2u);
}

}  // namespace
