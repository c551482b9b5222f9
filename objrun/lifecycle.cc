#include "objrun/lifecycle.h"

namespace lifecycle {

const char* Name(int32_t selector) {
  switch (selector) {
    case SelectorOf(Phase::Init):
      return "Init";
    case SelectorOf(Phase::Start):
      return "Start";
    case SelectorOf(Phase::Stop):
      return "Stop";
    case SelectorOf(Phase::Destroy):
      return "Destroy";
    default:
      return "a lifecycle message";
  }
}

Answer State::Answered(int32_t selector) {
  // An answer of -1 while none is awaited counts as the awaited one, as it
  // always has: it ends no wait, and a status other than 0 is reported.
  if (selector == awaiting_) {
    StopWaiting();
    return Answer::Awaited;
  }
  for (Phase phase : {Phase::Init, Phase::Start, Phase::Stop, Phase::Destroy}) {
    if (selector == SelectorOf(phase) && WasSent(phase)) return Answer::Late;
  }
  return Answer::NotSent;
}

}  // namespace lifecycle
