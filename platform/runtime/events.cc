/*
 * Decodes a ready message into an event, and gives checked access to the regions of a
 * notification, whose event starts with no items.
 */
#include "platform/runtime/events.h"

#include "platform/runtime/messaging.h"

static_assert(NotifyEvent::MaxItems == static_cast<int32_t>(wire::MaxItems),
              "a NotifyEvent holds every item of one notification");

ReadyEvent::ReadyEvent(const void* msg, int32_t index)
    : index(index), observerAddress{static_cast<OID>(-1), -1}, command(0) {
  wire::ReadyPayload ready;
  // A message that does not parse leaves observerAddress at {-1, -1} and command at 0; the caller
  // gets no other sign.
  if (!messaging::ParseReady(wire::MessageView(msg), &ready)) return;
  observerAddress = ready.observerNotify;
  command = ready.command;
}

bool ReadyEvent::IsAssert() const { return command == wire::ReadyAssert; }

bool ReadyEvent::IsWithdraw() const { return command == wire::ReadyWithdraw; }

NotifyEvent::NotifyEvent(int32_t observerIndex)
    : observerIndex(observerIndex),
      sender{static_cast<OID>(-1), -1},
      kind(-1),
      dataCount(0),
      unitCount(0),
      data{} {}

RCRegion* NotifyEvent::RegionAt(int32_t i) const {
  // The MaxData test keeps the index inside the array even if dataCount were larger.
  if (i < 0 || i >= dataCount || i >= MaxData || data[i] == nullptr) return nullptr;
  // A record without references counts as absent, so DataAt answers null for it too.
  if (data[i]->GetRefCount() < 1) return nullptr;
  return data[i];
}

const void* NotifyEvent::DataAt(int32_t i) const {
  RCRegion* region = RegionAt(i);
  return region == nullptr ? nullptr : region->GetBase();
}
