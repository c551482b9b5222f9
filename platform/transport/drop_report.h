// How often a receiver or sender says that it dropped something of one
// peer: the first drop at once, later ones as a count at most once a
// second, so that a peer that floods cannot flood the log as well. One per
// peer and kind of drop; the counter page keeps the exact count.
#ifndef PLATFORM_TRANSPORT_DROP_REPORT_H_
#define PLATFORM_TRANSPORT_DROP_REPORT_H_

#include <chrono>
#include <cstdint>

class DropReport {
 public:
  // Counts one drop. True when a line is due now; `count` is then the
  // drops it speaks for (this one included) and the count starts again.
  bool Due(uint32_t* count) {
    ++pending_;
    auto now = std::chrono::steady_clock::now();
    if (said_ && now - last_ < std::chrono::seconds(1)) return false;
    said_ = true;
    last_ = now;
    *count = pending_;
    pending_ = 0;
    return true;
  }

 private:
  std::chrono::steady_clock::time_point last_{};
  bool said_ = false;
  uint32_t pending_ = 0;
};

#endif  // PLATFORM_TRANSPORT_DROP_REPORT_H_
