// What objrun gives each object it starts, in the object's environment:
// the contract between objrun, which writes these variables
// (objrun/object_launcher.cc), and the object's platform, which reads them.
// Both sides include this header, so neither can name a variable the other
// does not know or allow a value the other refuses.
//
// Each value is a decimal number. An object whose environment lacks
// LinkFd or Oid was not started by a system and serves its memory calls
// itself.
#ifndef PLATFORM_OS_LAUNCH_H_
#define PLATFORM_OS_LAUNCH_H_

#include <cstdint>

#include "platform/os/environment.h"
#include "platform/os/types.h"

namespace launch {

// The object's end of its link (SOCK_SEQPACKET) to objrun.
constexpr const char* LinkFd = "OBJRUN_FD";
// The object's id.
constexpr const char* Oid = "OBJRUN_OID";
// The memfd of the object's counter page (platform/transport/counter_page.h).
constexpr const char* CountersFd = "OBJRUN_COUNTERS";
// The memfd of the object's published table (platform/transport/table_page.h).
constexpr const char* TableFd = "OBJRUN_TABLE";
// The object's spin budget in microseconds; absent: it waits in epoll at once.
constexpr const char* SpinMicros = "OBJRUN_SPIN_US";

// Every variable of the contract, for a launcher that replaces any its own
// environment had.
constexpr const char* Variables[] = {LinkFd, Oid, CountersFd, TableFd, SpinMicros};

// The largest spin budget: objrun allows none larger (a boot file's `spin`
// line, --spin) and an object reads none larger.
constexpr unsigned long MaxSpinMicros = 1000000;

// The link and the id that objrun gave this process; false when no system
// started it.
inline bool FromSystem(int* link, OID* oid) {
  unsigned long fd = 0;
  unsigned long id = 0;
  if (!environment::Number(LinkFd, environment::MaxDescriptor, &fd) ||
      !environment::Number(Oid, UINT32_MAX, &id)) {
    return false;
  }
  *link = static_cast<int>(fd);
  *oid = static_cast<OID>(id);
  return true;
}

}  // namespace launch

#endif  // PLATFORM_OS_LAUNCH_H_
