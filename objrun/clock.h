// objrun's clock: every wait, deadline and time of the run is in monotonic
// seconds.
#ifndef OBJRUN_CLOCK_H_
#define OBJRUN_CLOCK_H_

#include <time.h>

inline double Now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

#endif  // OBJRUN_CLOCK_H_
