// ArrayStack<T>: a bounded last-in-first-out stack over one array obtained
// at construction and released at destruction. The stack owns the array.
//
// Full and empty stacks are not errors to the caller: Push drops the value
// and Pop returns a zero value, each with a diagnostic line. A stack whose
// array could not be obtained holds nothing and never writes.
//
// Single-threaded, like everything in an object.
#ifndef REGION_ARRAY_STACK_H_
#define REGION_ARRAY_STACK_H_

#include <cstdint>
#include <new>

#include "platform/os/line.h"

namespace array_stack_internal {

inline void ReportNoMemory() {
  os::ErrorLines("ArrayStack::ArrayStack( int n )") << "Cannot allocate memory";
}

inline void ReportFull() { os::ErrorLines("ArrayStack<T>::Push()") << "Cannot push any more data"; }

inline void ReportEmpty() { os::ErrorLines("ArrayStack<T>::Pop()") << "No data to pop out"; }

}  // namespace array_stack_internal

template <typename T>
class ArrayStack {
 public:
  // Room for `n` values. A negative `n` gets no array, like a failed
  // allocation: the stack then takes nothing.
  explicit ArrayStack(int n) : count(0), capacity(n), items(nullptr) {
    if (n >= 0) items = new (std::nothrow) T[n];
    if (items == nullptr) array_stack_internal::ReportNoMemory();
  }
  ~ArrayStack() { delete[] items; }
  ArrayStack(const ArrayStack&) = delete;
  ArrayStack& operator=(const ArrayStack&) = delete;

  // Stores `value` on top; on a full stack (or one without an array) writes
  // the Push message and drops it.
  void Push(const T& value) {
    if (items == nullptr || count >= static_cast<uint32_t>(capacity)) {
      array_stack_internal::ReportFull();
      return;
    }
    items[count++] = value;
  }

  // The top value, removed; on an empty stack writes the Pop message and
  // returns T().
  T Pop() {
    if (count == 0) {
      array_stack_internal::ReportEmpty();
      return T();
    }
    return items[--count];
  }

  uint32_t Count() const { return count; }
  int32_t Capacity() const { return capacity; }
  // The value at `index` from the bottom. REQUIRES: index < Count().
  const T& At(uint32_t index) const { return items[index]; }

 private:
  uint32_t count;
  int32_t capacity;
  T* items;
};

#endif  // REGION_ARRAY_STACK_H_
