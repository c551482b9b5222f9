#include "platform/runtime/entry_return.h"

#include "platform/runtime/messaging.h"
#include "platform/runtime/object.h"

namespace {

// Counted only while an entry of the loop runs: a call outside one (a
// handler driven directly by a unit test) counts for nothing.
bool entryRunning = false;
int returnsInEntry = 0;

}  // namespace

namespace entryreturn {

void Begin() {
  entryRunning = true;
  returnsInEntry = 0;
  counters::SetInEntry(true);
}

int End() {
  counters::SetInEntry(false);
  entryRunning = false;
  return returnsInEntry;
}

}  // namespace entryreturn

void ReturnFromEntry() {
  if (entryRunning) ++returnsInEntry;
}
