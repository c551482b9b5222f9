#include "platform/runtime/messaging.h"

#include <cstddef>
#include <cstring>
#include <iostream>

#include "platform/os/memory_map_agent.h"
#include "platform/os/message_check.h"
#include "platform/os/system_channel.h"

namespace messaging {

namespace {

MessageSink sinkForTesting = nullptr;

bool Deliver(const wire::Frame& frame) {
  if (sinkForTesting != nullptr) {
    sinkForTesting(frame.ToVector());
    return true;
  }
  SystemChannel* channel = SystemChannel::Get();
  if (channel == nullptr) return false;
  return channel->Send(frame.Words(), frame.Bytes());
}

}  // namespace

bool SendToEntry(uint32_t kind, const EntryAddress& to, const void* payload,
                 uint32_t payloadBytes) {
  return Deliver(wire::Frame(kind, to.oid, to.selector, payload, payloadBytes));
}

bool SendToSystem(uint32_t kind, const void* payload, uint32_t payloadBytes) {
  return Deliver(wire::Frame(kind, 0, 0, payload, payloadBytes));
}

namespace {

// A whole message of `kind` whose entries that claim to be the sender's are.
bool CheckedOfKind(const wire::MessageView& msg, uint32_t kind) {
  std::string reason;
  return msg.Valid() && msg.Kind() == kind && wire::CheckShape(msg.Data(), msg.Length(), &reason) &&
         wire::CheckClaimedEntries(msg.Data(), msg.Sender(), &reason);
}

}  // namespace

bool ParseReady(const wire::MessageView& msg, wire::ReadyPayload* out) {
  if (!CheckedOfKind(msg, wire::KindReady)) return false;
  *out = msg.As<wire::ReadyPayload>();
  return out->command == wire::ReadyAssert || out->command == wire::ReadyWithdraw;
}

bool ParseNotify(const wire::MessageView& msg, wire::NotifyPayload* out) {
  if (!CheckedOfKind(msg, wire::KindNotify)) return false;
  *out = msg.As<wire::NotifyPayload>();
  return true;
}

void ReportError(const char* where, const std::string& detail) {
  std::cout << "Error ! " << where << "()" << std::endl;
  std::cout << "\t" << detail << std::endl;
}

MemoryMapAgent& MapAgent() {
  static MemoryMapAgent agent;
  return agent;
}

void SetMessageSinkForTesting(MessageSink sink) { sinkForTesting = sink; }

}  // namespace messaging
