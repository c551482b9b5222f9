// The lifecycle objrun drives every object through: Init, Start, Stop and
// Destroy, each a KindLifecycle to its selector (wire::LifecycleInit...),
// each answered by the object with KindLifecycleDone. An object's
// lifecycle::State is what objrun has sent it and which answer it waits
// for; the handler of the system calls records the answers there, and the
// run reads them.
#ifndef OBJRUN_LIFECYCLE_H_
#define OBJRUN_LIFECYCLE_H_

#include <cstdint>

#include "platform/transport/wire.h"

namespace lifecycle {

// The phases, in the order of a whole run; the value is the selector.
enum class Phase : int32_t {
  Init = wire::LifecycleInit,
  Start = wire::LifecycleStart,
  Stop = wire::LifecycleStop,
  Destroy = wire::LifecycleDestroy,
};

constexpr int32_t SelectorOf(Phase phase) { return static_cast<int32_t>(phase); }

// "Init", "Start", "Stop", "Destroy"; "a lifecycle message" for any other
// selector (an object may answer anything).
const char* Name(int32_t selector);
inline const char* Name(Phase phase) { return Name(SelectorOf(phase)); }

// What became of a lifecycle answer.
enum class Answer {
  Awaited,    // the answer the object was waiting to give: the wait ends
  Late,       // to a phase sent before whose wait has ended (and was reported)
  NotSent,    // to a phase the object was never sent
  Forgotten,  // from an object the run no longer has: nothing to say
};

// What objrun has sent one object and which answer it waits for.
class State {
 public:
  // `phase` is sent: its answer is awaited (and no earlier one any more).
  void Sent(Phase phase) {
    awaiting_ = SelectorOf(phase);
    sent_ |= Bit(phase);
  }
  bool WasSent(Phase phase) const { return (sent_ & Bit(phase)) != 0; }
  bool Awaits(Phase phase) const { return awaiting_ == SelectorOf(phase); }
  bool AwaitsAny() const { return awaiting_ >= 0; }
  // The wait for the answer is over, answered or not.
  void StopWaiting() { awaiting_ = -1; }
  // The object answered `selector`: the wait ends when it was the awaited one.
  Answer Answered(int32_t selector);

 private:
  static constexpr uint32_t Bit(Phase phase) { return 1u << SelectorOf(phase); }

  int32_t awaiting_ = -1;  // the selector whose answer is due; -1: none
  uint32_t sent_ = 0;      // a bit for each phase sent (Bit)
};

}  // namespace lifecycle

#endif  // OBJRUN_LIFECYCLE_H_
