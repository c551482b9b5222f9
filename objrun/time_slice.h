// objrun's share of a core. objrun answers every object's calls to the
// system, so an object that it wakes must not keep it from its core: the
// scheduler may put the woken object on objrun's core and let it run first,
// and an object that then computes for milliseconds (the manager answering
// 100,000 held requests in one entry, say) would hold up objrun, and every
// other object's call to the system, for a whole time slice.
//
// objrun therefore asks for a short slice (a request every user may make,
// on kernels that know it; elsewhere it changes nothing), so that it is
// preferred whenever it has something to do, which is only ever briefly.
// Its objects are started with the default slice again.
#ifndef OBJRUN_TIME_SLICE_H_
#define OBJRUN_TIME_SLICE_H_

#include <cstdint>

// The slice objrun asks for, in nanoseconds.
constexpr uint64_t ObjrunSliceNs = 100000;

// Asks the kernel for a slice of `ns` for this process (0: the default).
// False when the kernel refused; nothing depends on it.
bool SetTimeSlice(uint64_t ns);

#endif  // OBJRUN_TIME_SLICE_H_
