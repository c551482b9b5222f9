// The object side of messages: sending one, taking the next for the entry
// loop, parsing the counted ones that reach a subject or an observer, and
// the runtime's diagnostic lines. Messages are framed and read with
// wire::Frame and wire::MessageView.
//
// This is the runtime's door to the transport below it for messages: the
// rest of the runtime reaches the link to the system and the counter page
// only through this header (the live view's table page has its own,
// published_table.h). The runtime's own rules for what peers may send (the
// connections the system made, the notify entries announced to each peer)
// are kept here and handed to the link.
//
// Single-threaded, like everything in an object.
#ifndef PLATFORM_RUNTIME_MESSAGING_H_
#define PLATFORM_RUNTIME_MESSAGING_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/types.h"
#include "platform/transport/counter_page.h"
#include "platform/transport/drop_report.h"
#include "platform/transport/wire.h"

class LinkRules;
class MemoryMapAgent;

namespace messaging {

// The runtime's rules for what peers may send and what a peer's hang-up
// means, as the link to the system applies them; for a program that drives
// the link itself (a test object that speaks the wire protocol by hand).
LinkRules& Rules();

// The link's wake-up for threads that run no entries (SystemChannel::
// EnableWake): its eventfd, or -1 without a system or a descriptor.
int EnableWake(int32_t selector);

// True when a system started this object. The first call opens the link
// to the system, through which the memory calls then travel too.
bool HasSystem();

// The next message for the entry loop. False when there is no system or
// the system has gone.
bool Next(std::vector<uint32_t>* msg);

// What an entry sends a peer wakes it once the loop has read what it has
// (or before a call to the system waits). An entry that goes on to wait for
// a peer's answer outside the loop rings the doorbells of what it sent now.
void RingDoorbells();

// Sends a message to an entry of another object (or of this one, through
// the system). False when there is no system or the system has gone.
bool SendToEntry(uint32_t kind, const EntryAddress& to, const void* payload, uint32_t payloadBytes);
// Sends a message to the system itself (word 2 is 0).
bool SendToSystem(uint32_t kind, const void* payload, uint32_t payloadBytes);

// A count that moves whenever object `peer` sends this object a
// notification, read on this object's side of the channel from `peer`
// (SystemChannel::SentBy): an observer leaves out a ready only while it has
// not moved.
uint32_t SentBy(OID peer);

// A checked ready message (KindReady): its length matches its count, the
// count is at most wire::MaxItems, the command is wire::ReadyAssert or
// wire::ReadyWithdraw and the observer named in it is the object that sent
// it.
bool ParseReady(const wire::MessageView& msg, wire::ReadyPayload* out);
// A checked notification (KindNotify): its length matches its count, the
// count is at most wire::MaxItems and the subject named in it is the object that sent
// it. Connection is the observer's to check.
bool ParseNotify(const wire::MessageView& msg, wire::NotifyPayload* out);

// The runtime's error lines: "Error ! <where>()" then "\t<detail>". A
// peer's message can cause them, so each pair is said once as it is, then
// at most once a second with the count of those it speaks for after the
// detail: "\t<detail> (N times in the last S s)" (LineLimits). Without a
// system every pair is written.
void ReportError(const char* where, const std::string& detail);
// A bound of what the object keeps for a peer reached, or what it dropped
// for a peer: "object <id>: <line>" on standard error. Callers say each
// bound once and drops at most once a second (DropReport).
void ReportLimit(const std::string& line);

// The messaging layer's handle on the process-wide map of region bases.
MemoryMapAgent& MapAgent();

// Test seam: while set, every message is handed to `sink` instead of the
// system. Null goes back to the system.
using MessageSink = void (*)(const std::vector<uint32_t>& words);
void SetMessageSinkForTesting(MessageSink sink);

}  // namespace messaging

#endif  // PLATFORM_RUNTIME_MESSAGING_H_
