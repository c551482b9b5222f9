/*
 * Builds outgoing messages as vectors of 32-bit words and checks incoming ones before their
 * contents are used. Both send functions go through BuildMessage and then Deliver, which picks the
 * test sink or the system channel. On the way in, a MessageView copies the header out of the raw
 * bytes, and the Parse functions read the payload through it before comparing the object id inside
 * with the one in the header.
 */
#include "platform/messaging.h"

#include <cstddef>
#include <cstring>
#include <iostream>

#include "platform/memory_map_agent.h"
#include "platform/system_channel.h"

namespace messaging {

namespace {

MessageSink sinkForTesting = nullptr;

bool Deliver(const std::vector<uint32_t>& words) {
  if (sinkForTesting != nullptr) {
    sinkForTesting(words);
    return true;
  }
  SystemChannel* channel = SystemChannel::Get();
  if (channel == nullptr) return false;
  return channel->Send(words.data(), static_cast<uint32_t>(words.size() * 4));
}

}  // namespace

MessageView::MessageView(const void* msg)
    : bytes_(static_cast<const uint8_t*>(msg)), header_{0, 0, 0, 0}, valid_(false) {
  if (bytes_ == nullptr) return;
  // Word 0 first: only once it says the header is there may the rest be read.
  uint32_t length = 0;
  std::memcpy(&length, bytes_, sizeof(length));
  // A refused length leaves header_ all zeros and valid_ false, so PayloadBytes() answers 0
  // instead of wrapping below zero.
  if (length < sizeof(wire::Header) || length % 4 != 0 || length > wire::MaxMessageBytes) return;
  std::memcpy(&header_, bytes_, sizeof(header_));
  valid_ = true;
}

bool MessageView::Read(void* out, uint32_t bytes) const {
  if (PayloadBytes() < bytes) return false;
  std::memcpy(out, bytes_ + sizeof(wire::Header), bytes);
  return true;
}

std::vector<uint32_t> BuildMessage(uint32_t kind, OID oid, int32_t selector, const void* payload,
                                   uint32_t payloadBytes) {
  // Rounds the payload up to whole words: 5 bytes take (5 + 3) / 4 * 4 = 8, so with the 16-byte
  // header the length is 24, or 6 words. The vector starts zeroed, so the 3 padding bytes go out
  // as 0.
  uint32_t length = static_cast<uint32_t>(sizeof(wire::Header)) + (payloadBytes + 3) / 4 * 4;
  std::vector<uint32_t> words(length / 4, 0);
  wire::Header header{length, kind, oid, selector};
  std::memcpy(words.data(), &header, sizeof(header));
  if (payloadBytes > 0) std::memcpy(words.data() + 4, payload, payloadBytes);
  return words;
}

bool SendToEntry(uint32_t kind, const EntryAddress& to, const void* payload,
                 uint32_t payloadBytes) {
  return Deliver(BuildMessage(kind, to.oid, to.selector, payload, payloadBytes));
}

bool SendToSystem(uint32_t kind, const void* payload, uint32_t payloadBytes) {
  return Deliver(BuildMessage(kind, 0, 0, payload, payloadBytes));
}

namespace {

// Reads a payload made of a fixed part, which holds the item count, and that
// many items; false unless the length matches exactly.
bool ReadCounted(const MessageView& msg, uint32_t kind, void* out,
                 const wire::CountedLayout& layout) {
  // The fixed part is read first because the count lies inside it. `out` is therefore already
  // written to when a later check fails.
  if (!msg.Valid() || msg.Kind() != kind || !msg.Read(out, layout.fixedBytes)) return false;
  uint32_t count = 0;
  std::memcpy(&count, static_cast<uint8_t*>(out) + layout.countOffset, sizeof(count));
  // Bounds the count before it sizes the second read, which writes that many items into `out`.
  if (count > wire::MaxItems) return false;
  uint32_t bytes = layout.Bytes(count);
  return msg.PayloadBytes() == bytes && msg.Read(out, bytes);
}

}  // namespace

bool ParseReady(const MessageView& msg, wire::ReadyPayload* out) {
  if (!ReadCounted(msg, wire::KindReady, out, wire::ReadyLayout)) return false;
  bool knownCommand = out->command == wire::ReadyAssert || out->command == wire::ReadyWithdraw;
  return knownCommand && out->observerNotify.oid == msg.Sender();
}

bool ParseNotify(const MessageView& msg, wire::NotifyPayload* out) {
  return ReadCounted(msg, wire::KindNotify, out, wire::NotifyLayout) &&
         out->subject.oid == msg.Sender();
}

void ReportError(const char* where, const std::string& detail) {
  std::cout << "Error ! " << where << "()" << std::endl;
  std::cout << "\t" << detail << std::endl;
}

MemoryMapAgent& MapAgent() {
  // Built on the first call; from then on this agent keeps the shared map alive until static
  // destruction.
  static MemoryMapAgent agent;
  return agent;
}

void SetMessageSinkForTesting(MessageSink sink) { sinkForTesting = sink; }

}  // namespace messaging
