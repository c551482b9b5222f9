// objrun's own diagnostic lines. The objects share objrun's standard output,
// so everything objrun says goes to standard error, one line each, prefixed
// "objrun: ".
#ifndef TOOLS_REPORT_H_
#define TOOLS_REPORT_H_

#include <cstdint>
#include <string>

#include "platform/types.h"

// Writes "objrun: <text>" and ends the line.
void Report(const std::string& text);

// "KindNotify" for a known kind, else "kind <n>".
std::string KindName(uint32_t kind);

// "<oid>:<selector>".
std::string EntryText(const EntryAddress& entry);

// What a wait status says: "exited with status 3", "killed by signal 9 (Killed)".
std::string WaitStatusText(int status);

// "5", "0.25": a number of seconds as short as it reads.
std::string SecondsText(double seconds);

#endif  // TOOLS_REPORT_H_
