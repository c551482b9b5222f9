#include "objrun/time_slice.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The kernel's struct sched_attr, which the C library does not declare.
struct SchedAttr {
  uint32_t size;
  uint32_t policy;  // 0: SCHED_OTHER
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime;  // for SCHED_OTHER: the slice asked for
  uint64_t deadline;
  uint64_t period;
};
static_assert(sizeof(SchedAttr) == 48, "the kernel's first version of the layout");

}  // namespace

// A bare system call: the child calls it between fork and exec.
bool SetTimeSlice(uint64_t ns) {
  SchedAttr attr{};
  attr.size = sizeof(attr);
  attr.runtime = ns;
  return syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
}
