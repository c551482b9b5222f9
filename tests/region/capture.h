// Helpers shared by the region tests: capturing what the code under test
// writes to standard output, and watching or failing the shared memory calls
// it makes.
#ifndef TESTS_REGION_CAPTURE_H_
#define TESTS_REGION_CAPTURE_H_

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/os/os.h"

// Runs `body` and returns everything it wrote to standard output.
template <typename Body>
std::string CaptureStdout(Body body) {
  testing::internal::CaptureStdout();
  body();
  return testing::internal::GetCapturedStdout();
}

// While alive, records every NewSharedMemoryRegion (with its size),
// AllowToAttachMemoryRegion and DeleteSharedMemoryRegion (with the id), and
// makes the calls of one kind fail with a status when asked. One at a time.
class ShmCallRecorder {
 public:
  ShmCallRecorder();
  ~ShmCallRecorder();
  ShmCallRecorder(const ShmCallRecorder&) = delete;
  ShmCallRecorder& operator=(const ShmCallRecorder&) = delete;

  // From now on every call of kind `call` fails with `status` (0: succeeds).
  void Fail(ShmCall call, sError status);
  // The arguments of the calls of kind `call` so far, in order.
  std::vector<uint32_t> Calls(ShmCall call) const;

 private:
  static sError Hook(ShmCall call, uint32_t sizeOrID);
  std::vector<std::pair<ShmCall, uint32_t>> calls_;
  sError failures_[3] = {0, 0, 0};
};

#endif  // TESTS_REGION_CAPTURE_H_
