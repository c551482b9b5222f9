// How the entry loop learns whether an entry ended with ReturnFromEntry:
// the call is the operating system's (os.h), the loop is the runtime's.
#ifndef PLATFORM_OS_ENTRY_RETURN_H_
#define PLATFORM_OS_ENTRY_RETURN_H_

namespace entryreturn {

// From now on ReturnFromEntry calls are counted for the entry about to run.
void Begin();
// Stops counting; answers the calls the entry made.
int End();

}  // namespace entryreturn

#endif  // PLATFORM_OS_ENTRY_RETURN_H_
