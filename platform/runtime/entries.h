// The entries of subjects and observers in the form every object has them,
// so that an object's EntryTable is rows only (the lifecycle entries are
// LifecycleEntries in object.h).
//
// Each template argument that names an end is a function that answers it
// (an `OSubject*` or an `OObserver*`), so the ends may live anywhere in the
// program, e.g. {4, &ControlEntry<&Requests>}. A `Then` or `Handler` argument
// is a function that takes the entry's event, such as a CallOn below.
#ifndef PLATFORM_RUNTIME_ENTRIES_H_
#define PLATFORM_RUNTIME_ENTRIES_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "platform/os/os.h"
#include "platform/runtime/events.h"
#include "platform/runtime/object.h"
#include "platform/runtime/observer.h"
#include "platform/runtime/subject.h"

// A subject's control entry: RunControlEntry (which knows when a direct
// call from an observer of this object must not end the entry).
template <auto Subject>
void ControlEntry(void* msg) {
  RunControlEntry(Subject(), msg);
}

// A subject's ready entry: its ReadyHandler, then `Then` (when given) with
// the ReadyEvent of subject 0, then ReturnFromEntry.
template <auto Subject, auto Then = nullptr>
void ReadyEntry(void* msg) {
  Subject()->ReadyHandler(msg);
  if constexpr (!std::is_same_v<decltype(Then), std::nullptr_t>) Then(ReadyEvent(msg, 0));
  ReturnFromEntry();
}

// An observer's connect entry: its ConnectHandler with status oSUCCESS, then
// ReturnFromEntry.
template <auto Observer>
void ConnectEntry(void* msg) {
  Observer()->ConnectHandler(msg, oSUCCESS);
  ReturnFromEntry();
}

// An observer's notify entry: a NotifyEvent for observer `Index`, filled
// by the observer's NotifyHandler, handed to `Handler` (a function taking
// `const NotifyEvent&`), then the readies owed (OObserver::SettleOwed), then
// ReturnFromEntry. The event ends with the entry.
template <auto Observer, auto Handler, int32_t Index = 0>
void NotifyEntry(void* msg) {
  NotifyEvent event(Index);
  Observer()->NotifyHandler(msg, &event);
  Handler(event);
  Observer()->SettleOwed();
  ReturnFromEntry();
}

namespace entries_internal {
// The event type that a handler `void (Class::*)(const Event&)` takes.
template <typename Method>
struct EventOf;
template <typename Class, typename Event>
struct EventOf<void (Class::*)(const Event&)> {
  using Type = Event;
};
}  // namespace entries_internal

// `Method` of the object that `Self` answers, as the `Handler` of a
// NotifyEntry or the `Then` of a ReadyEntry: e.g.
// &CallOn<&TheManager, &Manager::RequestRegion>.
template <auto Self, auto Method>
void CallOn(const typename entries_internal::EventOf<decltype(Method)>::Type& event) {
  (Self().*Method)(event);
}

#endif  // PLATFORM_RUNTIME_ENTRIES_H_
