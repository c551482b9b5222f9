// How the entry loop learns whether an entry ended with ReturnFromEntry:
// the call is the operating system's (os.h), the loop is the runtime's.
// Between Begin and End the object's counter page says it is inside an
// entry, which objrun reads to tell a busy object from an idle one.
#ifndef PLATFORM_RUNTIME_ENTRY_RETURN_H_
#define PLATFORM_RUNTIME_ENTRY_RETURN_H_

namespace entryreturn {

// From now on ReturnFromEntry calls are counted for the entry about to run.
void Begin();
// Stops counting; answers the calls the entry made.
int End();

}  // namespace entryreturn

#endif  // PLATFORM_RUNTIME_ENTRY_RETURN_H_
