// StackAllocator<T, N>: a fixed pool of N objects of T made once at
// construction, with a stack of the ones that are free. The pool owns the
// objects; a caller that takes one (Take) owns its use until it gives the
// same address back (Give). The one made first is handed out last.
//
// Construction and destruction of the objects in their slots is the
// caller's business (RCRegion's class operator new and operator delete
// build on this): the pool hands out storage holding a T, and at its own
// destruction runs T's destructor on every slot, from the last to the first.
//
// Single-threaded, like everything in an object.
#ifndef REGION_STACK_ALLOCATOR_H_
#define REGION_STACK_ALLOCATOR_H_

#include <cstdint>
#include <new>

#include "region/array_stack.h"

template <typename T, uint32_t N>
class StackAllocator {
 public:
  // N objects made by T's default constructor in index order, each pushed
  // in that order, so the last one is on top.
  StackAllocator() : freeStack(static_cast<int>(N)), objects(nullptr) {
    objects = new (std::nothrow) T[N];
    if (objects == nullptr) return;  // an empty pool: every caller goes to the heap
    for (uint32_t i = 0; i < N; ++i) freeStack.Push(&objects[i]);
  }

  // Destroys the objects from the last to the first, then releases them.
  // A free slot was already destroyed when it was given back; it is made
  // anew first, so that it is destroyed once and a chunk that it named
  // earlier is not handed back a second time.
  virtual ~StackAllocator() {
    if (objects == nullptr) return;
    for (uint32_t i = 0; i < freeStack.Count(); ++i) ::new (freeStack.At(i)) T();
    delete[] objects;  // elements go from the last to the first
  }
  StackAllocator(const StackAllocator&) = delete;
  StackAllocator& operator=(const StackAllocator&) = delete;

  // Number of free objects.
  uint32_t FreeCount() const { return freeStack.Count(); }

  // The free object on top, removed from the stack; null (with the stack's
  // Pop message) when none is free. Check FreeCount first to avoid the
  // message.
  T* Take() { return freeStack.Pop(); }

  // Returns an object that Take handed out. REQUIRES: Owns(object).
  void Give(T* object) { freeStack.Push(object); }

  // True when `p` lies inside the pool's array.
  bool Owns(const void* p) const {
    if (objects == nullptr) return false;
    auto address = reinterpret_cast<uintptr_t>(p);
    auto first = reinterpret_cast<uintptr_t>(objects);
    return address >= first && address < first + sizeof(T) * N;
  }

  // For inspection: the object at `index` of the array, and the free stack
  // from the bottom.
  T* Object(uint32_t index) const { return objects + index; }
  const ArrayStack<T*>& FreeStack() const { return freeStack; }

 private:
  ArrayStack<T*> freeStack;
  T* objects;
};

#endif  // REGION_STACK_ALLOCATOR_H_
