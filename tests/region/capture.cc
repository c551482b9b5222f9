/*
 * Hooks the shared memory calls for the lifetime of a recorder, logging each call in order and
 * answering it with the status set for its kind.
 */
#include "tests/region/capture.h"

namespace {

ShmCallRecorder* current = nullptr;

int IndexOf(ShmCall call) { return static_cast<int>(call); }

}  // namespace

ShmCallRecorder::ShmCallRecorder() {
  current = this;
  SetShmCallHookForTesting(&ShmCallRecorder::Hook);
}

ShmCallRecorder::~ShmCallRecorder() {
  // The hook goes first, because Hook uses the current recorder without a null check.
  SetShmCallHookForTesting(nullptr);
  current = nullptr;
}

void ShmCallRecorder::Fail(ShmCall call, sError status) { failures_[IndexOf(call)] = status; }

std::vector<uint32_t> ShmCallRecorder::Calls(ShmCall call) const {
  std::vector<uint32_t> arguments;
  for (const auto& made : calls_) {
    if (made.first == call) arguments.push_back(made.second);
  }
  return arguments;
}

sError ShmCallRecorder::Hook(ShmCall call, uint32_t sizeOrID) {
  // Logged before the status is looked up, so failed calls are recorded too.
  current->calls_.emplace_back(call, sizeOrID);
  return current->failures_[IndexOf(call)];
}
