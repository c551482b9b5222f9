// What objrun makes of an object's lifecycle answer, after what it sent
// that object: the answer it waits for ends the wait; one to a phase sent
// before is late (its wait's end was reported); any other was never sent.
#include "objrun/lifecycle.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using lifecycle::Answer;
using lifecycle::Phase;

TEST(LifecycleTest, AnAnswerIsAwaitedLateOrNeverSent) {
  struct Case {
    std::vector<Phase> sent;  // in order; the last one's answer awaited
    bool waitOver;            // the wait for the last one has ended
    int32_t selector;
    Answer answer;
  };
  const Case cases[] = {
      {{Phase::Init}, false, 0, Answer::Awaited},
      {{Phase::Init, Phase::Start}, false, 0, Answer::Late},
      {{Phase::Init, Phase::Start}, true, 1, Answer::Late},
      {{Phase::Init}, false, 1, Answer::NotSent},
      {{Phase::Init, Phase::Start, Phase::Stop, Phase::Destroy}, false, 3, Answer::Awaited},
      {{Phase::Init, Phase::Start, Phase::Stop}, false, 4, Answer::NotSent},
      {{Phase::Init}, false, -1, Answer::NotSent},
      // -1 is the mark of no wait: an answer of -1 then ends "the wait".
      {{Phase::Init}, true, -1, Answer::Awaited},
      {{}, false, 0, Answer::NotSent},
  };
  for (const Case& c : cases) {
    lifecycle::State state;
    for (Phase phase : c.sent) state.Sent(phase);
    if (c.waitOver) state.StopWaiting();
    EXPECT_EQ(state.Answered(c.selector), c.answer) << c.sent.size() << " sent, " << c.selector;
    // Whatever it was, no wait is left after it but the one not answered.
    const bool stillWaiting = !c.sent.empty() && !c.waitOver && c.answer != Answer::Awaited;
    EXPECT_EQ(state.AwaitsAny(), stillWaiting);
  }
}

}  // namespace
