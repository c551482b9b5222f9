// OObject: the base of the one object of an object program, and the entry
// table through which the system reaches it.
//
// The system delivers one message at a time; the entry loop finds the row of
// the message's selector in the object's EntryTable (first match, the row
// with selector -1 ends the table), calls the entry and reads the next
// message only after the entry has ended with ReturnFromEntry.
//
// Start-up order. This is the one place that states it; the rest of the
// platform and the region library point here. An object program's static
// objects come into being in this order before main, and go in the
// reverse order after it, whatever the order in which its files are linked
// and whichever object files the linker keeps:
//
// 1. The platform's process-wide objects. Each is made by the function that
//    reaches it, at its first use, so it is there for the first static that
//    needs it; none is destroyed, so static destructors may still use them:
//    - the table of this process's mappings (platform/os/os_memory.cc) and
//      the map of region bases (MemoryMapAgent): at their first use, a
//      memory call or an agent;
//    - the link to the system, which is also the memory calls' port: at the
//      first memory call (os::System reaches the transport's OpenSystemPort
//      by name, and whatever links platform/os links the transport:
//      platform/os/system_port.h), or else when the program's object is
//      made (3), whichever comes first;
//    - standard output's line buffering: as the link opens
//      (os::LineBufferedOutput), before the program's object prints
//      anything and before this object can send or receive a message; what
//      was written before is flushed then.
// 2. unitAllocator, then regionPool (region/rc_region.h): the first of the
//    counted initializers that the header puts in every file that includes
//    it (as <iostream> does for the standard streams) makes both, ahead of
//    every static object of that file; the last one destroys regionPool and
//    then unitAllocator, whose units are deleted while the map of bases
//    (1) still holds them. The allocator's agent is the map's first user
//    when nothing came before.
// 3. The program's one object (an OObject; SharedMemMgr prints its banner).
//    Its file includes rc_region.h through this header (events.h), so it
//    comes after (2); OObject's constructor opens the link, so (1) is
//    complete before the object's own constructor runs.
//
// No priority constructor and no linker attribute is involved: each step
// holds because whatever needs an object makes it, or includes the header
// that does.
#ifndef PLATFORM_RUNTIME_OBJECT_H_
#define PLATFORM_RUNTIME_OBJECT_H_

#include <cstdint>

#include "platform/os/os.h"
#include "platform/os/types.h"
#include "platform/runtime/events.h"

// One row of an object's entry table.
struct EntryTableRow {
  int32_t selector;
  void (*entry)(void* msg);
};

// The start-up entry, for the table's last row (selector -1). Given the
// table itself, it counts the rows ahead of the -1 row, hands the table to
// the system and runs the entry loop until the system says exit.
void StartupEntry(void* table);

// What an object's main() returns: finds the -1 row and calls its entry with
// the table. The process's static constructors have run by then; its static
// destructors run when main returns. Without a system (no OBJRUN_FD: the
// program was not started by objrun) the start-up entry only records the
// table; RunObject then says on standard error that the program runs under
// objrun and answers 2. Standard output is line buffered once the link to
// the system is open ("Start-up order" above), so that the lines of a run's
// objects come out in order.
int RunObject(const EntryTableRow* table);

// Ends the running entry: the system delivers the next message only after
// it. An entry that the runtime calls directly (not through a message) must
// not call it.
void ReturnFromEntry();

// The table handed to the system, for the runtime's direct calls of an
// entry within one object; null before the start-up entry ran.
const EntryTableRow* CurrentEntryTable();
// The entry of `selector` in `table`: first match, null at the -1 row.
void (*FindEntry(const EntryTableRow* table, int32_t selector))(void*);

// Wake-ups from threads that run no entries.
//
// One thread runs every entry. A library that runs threads of its own (a
// network engine's receive threads) never calls the runtime from them:
// they keep what they have under their own lock and call WakeEntryLoop().
// The entry loop then runs the entry set by SetWakeEntry once, on its own
// thread, with a KindWake message (word 2 the object's own id, no payload),
// after the entry running now and the object's messages to itself; that
// entry takes all that the threads left and ends with ReturnFromEntry like
// any other. Wake-ups that come before it runs are one; one that comes
// while it runs runs it again. The loop sees a wake-up wherever it looks at
// the system's socket, and when it would sleep; a spin budget, when there
// is one, polls it too.
//
// SetWakeEntry: from an entry (DoInit, say), before any thread may wake the
// loop. oFAIL without a system (no loop runs) or without a descriptor.
OStatus SetWakeEntry(int32_t selector);
// Safe from any thread (and a signal handler): one write to an eventfd.
// Does nothing before SetWakeEntry.
void WakeEntryLoop();

class OObject {
 public:
  // Takes the object's id from the system.
  OObject();
  virtual ~OObject();
  OObject(const OObject&) = delete;
  OObject& operator=(const OObject&) = delete;

  virtual OStatus DoInit(const SystemEvent& event);
  virtual OStatus DoStart(const SystemEvent& event);
  virtual OStatus DoStop(const SystemEvent& event);
  virtual OStatus DoDestroy(const SystemEvent& event);

  // Run DoInit..DoDestroy and answer the system with the status returned.
  // DestroyHandler withdraws the object's service entries between DoDestroy
  // and the answer.
  void InitHandler(const SystemEvent& event);
  void StartHandler(const SystemEvent& event);
  void StopHandler(const SystemEvent& event);
  void DestroyHandler(const SystemEvent& event);

  // Registers `entry` under `name` (at most 127 characters) with the
  // service manager.
  OStatus RegisterServiceEntry(const EntryAddress& entry, const char* name);
  // Withdraws every service entry of this object.
  OStatus CleanUpServiceEntriesOf();

  OID GetOID() const { return oid; }

 protected:
  OID oid;
};

// The four lifecycle entries in the form every object has them, for its
// EntryTable: build the SystemEvent, pass it to the object's handler, end the
// entry. `Self` is a function that answers the object (so the one instance
// may live in any file), e.g. {0, &LifecycleEntries<&TheObject>::Init}.
template <auto Self>
struct LifecycleEntries {
  static void Init(void* msg) { Run(&OObject::InitHandler, msg); }
  static void Start(void* msg) { Run(&OObject::StartHandler, msg); }
  static void Stop(void* msg) { Run(&OObject::StopHandler, msg); }
  static void Destroy(void* msg) { Run(&OObject::DestroyHandler, msg); }

 private:
  static void Run(void (OObject::*handler)(const SystemEvent&), void* msg) {
    OObject& object = Self();
    (object.*handler)(SystemEvent(msg));
    ReturnFromEntry();
  }
};

#endif  // PLATFORM_RUNTIME_OBJECT_H_
