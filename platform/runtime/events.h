// What a lifecycle message, a ready message and a notification become when
// they reach an entry. Events live in the entry's frame and end with it.
#ifndef PLATFORM_RUNTIME_EVENTS_H_
#define PLATFORM_RUNTIME_EVENTS_H_

#include <cstdint>

#include "platform/os/types.h"
#include "region/rc_region.h"

// A lifecycle message (Init, Start, Stop, Destroy). Nothing reads it.
class SystemEvent {
 public:
  explicit SystemEvent(const void* msg) : msg_(msg) {}
  const void* Message() const { return msg_; }

 private:
  const void* msg_;
};

// A ready message that reached a subject's ready entry.
class ReadyEvent {
 public:
  // Built from the message; `index` is the subject's index in its object.
  // A message that is not a well-formed ready message gives command 0,
  // neither wire::ReadyAssert nor wire::ReadyWithdraw.
  ReadyEvent(const void* msg, int32_t index);

  bool IsAssert() const;
  bool IsWithdraw() const;

  int32_t index;
  EntryAddress observerAddress;
  int32_t command;  // wire::ReadyAssert or wire::ReadyWithdraw
};

// A notification that reached an observer's notify entry. The observer's
// NotifyHandler fills it; a message that it rejects leaves it as prepared.
// The observer owns one reference on each record in `data` until it hands
// the region back at a later AssertReady.
class NotifyEvent {
 public:
  // Items of one notification, at most; the record keeps one slot more.
  static constexpr int32_t MaxItems = 13;
  static constexpr int32_t MaxData = MaxItems + 1;

  // observerIndex as given; sender {-1, -1}, kind -1, no items.
  explicit NotifyEvent(int32_t observerIndex);

  // Start of item i's memory; null when i is out of range or the record
  // holds no reference.
  const void* DataAt(int32_t i) const;
  // Item i's record; null under the same conditions.
  RCRegion* RegionAt(int32_t i) const;

  int32_t observerIndex;
  EntryAddress sender;  // the control entry of the subject that sent it
  int32_t kind;
  int32_t dataCount;
  int32_t unitCount;
  RCRegion* data[MaxData];
};

#endif  // PLATFORM_RUNTIME_EVENTS_H_
