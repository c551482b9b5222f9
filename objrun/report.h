// objrun's own diagnostic lines. The objects share objrun's standard output,
// so everything objrun says goes to standard error, one line each, prefixed
// "objrun: ".
#ifndef OBJRUN_REPORT_H_
#define OBJRUN_REPORT_H_

#include <cstdint>
#include <string>

#include "platform/transport/wire.h"

// Writes "objrun: <text>" and ends the line, in one write (os::WriteLine):
// a "\n" in `text` starts a further line of the same message.
void Report(const std::string& text);

// How objrun's lines name an object: "object 3 (name)", or "object 3"
// when it has no name to show.
std::string ObjectText(OID id, const std::string& name = std::string());

// What a wait status says: "exited with status 3", "killed by signal 9 (Killed)".
std::string WaitStatusText(int status);

// "5", "0.25": a number of seconds as short as it reads.
std::string SecondsText(double seconds);

#endif  // OBJRUN_REPORT_H_
