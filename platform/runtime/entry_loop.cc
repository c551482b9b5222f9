// The start-up entry and the entry loop: one message at a time, each to the
// first row of the EntryTable with its selector, the next read only after
// the entry has ended with ReturnFromEntry (the call is the operating
// system's, os.h; how the loop learns of it is here). While an entry runs
// the object's counter page says so, which objrun reads to tell a busy
// object from an idle one.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/os/line.h"
#include "platform/runtime/messaging.h"
#include "platform/runtime/object.h"

namespace {

// The status of an object program started without a system: the usage
// error of objrun's own command line.
constexpr int NoSystemStatus = 2;

const EntryTableRow* entryTable = nullptr;
int exitStatus = 0;
// The only state that other threads touch: written once by SetWakeEntry.
std::atomic<int> wakeFd{-1};

// ReturnFromEntry calls are counted only while an entry of the loop runs: a
// call outside one (a handler driven directly by a unit test) counts for
// nothing.
bool entryRunning = false;
int returnsInEntry = 0;

void ReportLoop(const std::string& detail) { messaging::ReportError("StartupEntry", detail); }

void ReportReturns(int32_t selector, int returns) {
  std::string entry = "the entry of selector " + std::to_string(selector);
  if (returns == 0) {
    messaging::ReportError("ReturnFromEntry", entry + " ended without calling it");
  } else {
    messaging::ReportError("ReturnFromEntry",
                           entry + " called it " + std::to_string(returns) + " times");
  }
}

void Dispatch(void (*entry)(void*), std::vector<uint32_t>* msg, int32_t selector) {
  entryRunning = true;
  returnsInEntry = 0;
  counters::SetInEntry(true);
  entry(msg->data());
  counters::SetInEntry(false);
  entryRunning = false;
  if (returnsInEntry != 1) ReportReturns(selector, returnsInEntry);
}

// Runs until the system says exit (0) or goes away (1).
int RunLoop() {
  std::vector<uint32_t> msg;
  while (messaging::Next(&msg)) {
    // Word 0 must be the datagram's own size: the handlers read up to it.
    if (!wire::IsWhole(msg)) {
      ReportLoop("malformed message dropped");
      continue;
    }
    uint32_t kind = msg[1];
    OID sender = msg[2];
    int32_t selector = static_cast<int32_t>(msg[3]);
    if (kind == wire::KindExit && sender == 0) return 0;
    if (kind == wire::KindExit || kind == wire::KindSysReply) {
      ReportLoop("unexpected message of kind " + std::to_string(kind) + " dropped");
      continue;
    }
    void (*entry)(void*) = FindEntry(entryTable, selector);
    if (entry == nullptr) {
      ReportLoop("no entry for selector " + std::to_string(selector));
      continue;
    }
    Dispatch(entry, &msg, selector);
  }
  ReportLoop("the system has gone");
  return 1;
}

}  // namespace

void ReturnFromEntry() {
  if (entryRunning) ++returnsInEntry;
}

void StartupEntry(void* table) {
  entryTable = static_cast<const EntryTableRow*>(table);
  exitStatus = messaging::HasSystem() ? RunLoop() : 0;
}

int RunObject(const EntryTableRow* table) {
  const EntryTableRow* row = table;
  while (row->selector != -1) ++row;
  if (row->entry == nullptr) {
    ReportLoop("the table has no start-up entry");
    return 1;
  }
  row->entry(const_cast<EntryTableRow*>(table));
  if (!messaging::HasSystem()) {
    // Started by hand, say from a shell: without this it would end at once
    // with status 0 and look as if it had run.
    os::ErrLine() << program_invocation_short_name
                  << ": an object program runs under objrun, which starts it from a boot file "
                     "(objrun BOOTFILE); OBJRUN_FD is not set, so there is no system to run in";
    return NoSystemStatus;
  }
  return exitStatus;
}

OStatus SetWakeEntry(int32_t selector) {
  int fd = messaging::EnableWake(selector);
  if (fd < 0) return oFAIL;
  wakeFd.store(fd);
  return oSUCCESS;
}

void WakeEntryLoop() {
  int fd = wakeFd.load();
  if (fd < 0) return;
  uint64_t one = 1;
  ssize_t ignored = write(fd, &one, sizeof(one));
  (void)ignored;
}

const EntryTableRow* CurrentEntryTable() { return entryTable; }

void (*FindEntry(const EntryTableRow* table, int32_t selector))(void*) {
  if (table == nullptr) return nullptr;
  for (const EntryTableRow* row = table; row->selector != -1; ++row) {
    if (row->selector == selector) return row->entry;
  }
  return nullptr;
}
