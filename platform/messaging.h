// The object side's view of messages: reading a received message without
// trusting it, building and sending one, and the runtime's diagnostic lines.
//
// A received message is read only through MessageView, which checks every
// read against the length in word 0. The entry loop has already checked word
// 0 against the datagram, so word 0 is the size of the buffer.
//
// Single-threaded, like everything in an object.
#ifndef PLATFORM_MESSAGING_H_
#define PLATFORM_MESSAGING_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"
#include "platform/wire.h"

class MemoryMapAgent;

namespace messaging {

// A received message. Invalid when null or shorter than its header.
class MessageView {
 public:
  explicit MessageView(const void* msg);

  bool Valid() const { return valid_; }
  uint32_t Length() const { return header_.length; }
  uint32_t Kind() const { return header_.kind; }
  OID Sender() const { return header_.oid; }
  int32_t Selector() const { return header_.selector; }
  uint32_t PayloadBytes() const { return valid_ ? header_.length - sizeof(wire::Header) : 0; }

  // True for a valid message of `kind` whose payload is exactly `bytes`.
  bool Is(uint32_t kind, uint32_t bytes) const {
    return valid_ && header_.kind == kind && PayloadBytes() == bytes;
  }
  // Copies the first `bytes` of the payload; false when it is shorter.
  bool Read(void* out, uint32_t bytes) const;

 private:
  const uint8_t* bytes_;
  wire::Header header_;
  bool valid_;
};

// A message of `kind` to `selector` of object `oid` with the given payload.
// The words are the caller's to send or to hand to an entry.
std::vector<uint32_t> BuildMessage(uint32_t kind, OID oid, int32_t selector, const void* payload,
                                   uint32_t payloadBytes);

// Sends a message to an entry of another object (or of this one, through
// the system). False when there is no system or the system has gone.
bool SendToEntry(uint32_t kind, const EntryAddress& to, const void* payload, uint32_t payloadBytes);
// Sends a message to the system itself (word 2 is 0).
bool SendToSystem(uint32_t kind, const void* payload, uint32_t payloadBytes);

// A checked ready message (KindReady): its length matches its count, the
// count is at most 13, the command is 3 or 4 and the observer named in it is
// the object that sent it.
bool ParseReady(const MessageView& msg, wire::ReadyPayload* out);
// A checked notification (KindNotify): its length matches its count, the
// count is at most 13 and the subject named in it is the object that sent
// it. Connection is the observer's to check.
bool ParseNotify(const MessageView& msg, wire::NotifyPayload* out);

// The runtime's error lines: "Error ! <where>()" then "\t<detail>".
void ReportError(const char* where, const std::string& detail);

// The messaging layer's handle on the process-wide map of region bases.
MemoryMapAgent& MapAgent();

// Test seam: while set, every message is handed to `sink` instead of the
// system. Null goes back to the system.
using MessageSink = void (*)(const std::vector<uint32_t>& words);
void SetMessageSinkForTesting(MessageSink sink);

}  // namespace messaging

#endif  // PLATFORM_MESSAGING_H_
