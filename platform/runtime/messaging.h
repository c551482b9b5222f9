// The object side of messages: sending one, parsing the counted ones that
// reach a subject or an observer, and the runtime's diagnostic lines.
// Messages are framed and read with wire::Frame and wire::MessageView.
//
// Single-threaded, like everything in an object.
#ifndef PLATFORM_RUNTIME_MESSAGING_H_
#define PLATFORM_RUNTIME_MESSAGING_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/types.h"
#include "platform/os/wire.h"

class MemoryMapAgent;

namespace messaging {

// Sends a message to an entry of another object (or of this one, through
// the system). False when there is no system or the system has gone.
bool SendToEntry(uint32_t kind, const EntryAddress& to, const void* payload, uint32_t payloadBytes);
// Sends a message to the system itself (word 2 is 0).
bool SendToSystem(uint32_t kind, const void* payload, uint32_t payloadBytes);

// A checked ready message (KindReady): its length matches its count, the
// count is at most 13, the command is 3 or 4 and the observer named in it is
// the object that sent it.
bool ParseReady(const wire::MessageView& msg, wire::ReadyPayload* out);
// A checked notification (KindNotify): its length matches its count, the
// count is at most 13 and the subject named in it is the object that sent
// it. Connection is the observer's to check.
bool ParseNotify(const wire::MessageView& msg, wire::NotifyPayload* out);

// The runtime's error lines: "Error ! <where>()" then "\t<detail>".
void ReportError(const char* where, const std::string& detail);

// The messaging layer's handle on the process-wide map of region bases.
MemoryMapAgent& MapAgent();

// Test seam: while set, every message is handed to `sink` instead of the
// system. Null goes back to the system.
using MessageSink = void (*)(const std::vector<uint32_t>& words);
void SetMessageSinkForTesting(MessageSink sink);

}  // namespace messaging

#endif  // PLATFORM_RUNTIME_MESSAGING_H_
