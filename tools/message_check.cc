/*
 * Decides whether a datagram from an object may be acted on, giving a reason at the first rule it
 * breaks. CheckObjectMessage goes from the outside in: whole datagram, header, length word, kind
 * and destination, then payload size. The order matters, since each step reads only words that
 * earlier steps have shown to be there. What is known of a kind is spread over RouteOf,
 * FixedPayload and CountedLayoutOf, so a new kind has to be entered in RouteOf and in whichever of
 * the other two fits its payload.
 */
#include "tools/message_check.h"

#include "tools/report.h"

namespace {

constexpr uint32_t kHeaderBytes = sizeof(wire::Header);

// The payload length of a kind whose payload is fixed.
uint32_t FixedPayload(uint32_t kind) {
  switch (kind) {
    case wire::KindLifecycleDone:
      return sizeof(wire::LifecycleDonePayload);
    case wire::KindRegisterService:
      return sizeof(wire::RegisterServicePayload);
    case wire::KindWithdrawServices:
      return 0;
    case wire::KindShmNew:
      return sizeof(wire::ShmNewPayload);
    case wire::KindShmAllow:
    case wire::KindShmDelete:
    case wire::KindShmAttach:
      return sizeof(wire::ShmIdPayload);
    case wire::KindConnected:
      return sizeof(wire::ConnectedPayload);
    case wire::KindControl:
      return sizeof(wire::ControlPayload);
    case wire::KindControlAck:
      return sizeof(wire::ControlAckPayload);
  }
  // A kind without a case counts as having no payload, so a fixed kind left out above would pass
  // only as a bare header.
  return 0;
}

// Kinds whose payload ends in `count` items.
bool CountedLayoutOf(uint32_t kind, wire::CountedLayout* layout) {
  if (kind == wire::KindReady) {
    *layout = wire::ReadyLayout;
    return true;
  }
  if (kind == wire::KindNotify) {
    *layout = wire::NotifyLayout;
    return true;
  }
  return false;
}

std::string LengthProblem(uint32_t kind, uint32_t wanted, uint32_t got) {
  return KindName(kind) + " needs " + std::to_string(wanted) + " bytes, got " + std::to_string(got);
}

bool CheckPayload(const Datagram& d, uint32_t kind, std::string* reason) {
  wire::CountedLayout layout;
  if (!CountedLayoutOf(kind, &layout)) {
    // Fixed kinds must match exactly; extra bytes are refused just as missing ones are.
    // KindWithdrawServices, with a payload of 0, is exactly 16 bytes long.
    uint32_t wanted = kHeaderBytes + FixedPayload(kind);
    if (d.bytes == wanted) return true;
    *reason = LengthProblem(kind, wanted, d.bytes);
    return false;
  }
  // The fixed part must have arrived before the count can be read from it.
  uint32_t least = kHeaderBytes + layout.fixedBytes;
  if (d.bytes < least) {
    *reason = KindName(kind) + " needs at least " + std::to_string(least) + " bytes, got " +
              std::to_string(d.bytes);
    return false;
  }
  // A byte offset turned into a word index: with the 16-byte header, a count 8 bytes into the
  // payload would be word 6.
  uint32_t count = d.words[(kHeaderBytes + layout.countOffset) / 4];
  // Bounding the count first keeps the length computed below from wrapping round in 32 bits and
  // matching a short message by chance.
  if (count > wire::MaxItems) {
    *reason = KindName(kind) + " count " + std::to_string(count) + " is over " +
              std::to_string(wire::MaxItems);
    return false;
  }
  uint32_t wanted = kHeaderBytes + layout.Bytes(count);
  if (d.bytes == wanted) return true;
  *reason = KindName(kind) + " with count " + std::to_string(count) + " needs " +
            std::to_string(wanted) + " bytes, got " + std::to_string(d.bytes);
  return false;
}

}  // namespace

KindRoute RouteOf(uint32_t kind) {
  switch (kind) {
    case wire::KindLifecycle:
    case wire::KindExit:
    case wire::KindConnect:
    case wire::KindDisconnect:
    case wire::KindSysReply:
      return KindRoute::kSystemOnly;
    case wire::KindLifecycleDone:
    case wire::KindRegisterService:
    case wire::KindWithdrawServices:
    case wire::KindShmNew:
    case wire::KindShmAllow:
    case wire::KindShmDelete:
    case wire::KindShmAttach:
    case wire::KindConnected:
      return KindRoute::kToSystem;
    case wire::KindControl:
    case wire::KindControlAck:
    case wire::KindReady:
    case wire::KindNotify:
      return KindRoute::kToObject;
  }
  // Reached by any number without a case above, which is how an arbitrary kind word from an object
  // is caught.
  return KindRoute::kUnknown;
}

bool CheckObjectMessage(const Datagram& d, std::string* reason) {
  // Tested first because `bytes` then covers only the part that was kept, and the later length
  // messages would mislead.
  if (d.truncated) {
    *reason = "longer than " + std::to_string(wire::MaxMessageBytes) + " bytes";
    return false;
  }
  // From here on the four header words can be read.
  if (d.bytes < kHeaderBytes) {
    *reason = std::to_string(d.bytes) + " bytes, shorter than the 16-byte header";
    return false;
  }
  if (d.bytes % 4 != 0) {
    *reason = std::to_string(d.bytes) + " bytes, not a whole number of words";
    return false;
  }
  // The length word counts the header too, so it must equal the whole datagram's size.
  if (d.words[0] != d.bytes) {
    *reason = "length word says " + std::to_string(d.words[0]) + " bytes, the message has " +
              std::to_string(d.bytes);
    return false;
  }
  uint32_t kind = d.words[1];
  // In a message from an object this word names the receiver. The router later overwrites it with
  // the sender.
  uint32_t destination = d.words[2];
  switch (RouteOf(kind)) {
    case KindRoute::kUnknown:
      *reason = "unknown kind " + std::to_string(kind);
      return false;
    case KindRoute::kSystemOnly:
      *reason = KindName(kind) + " is sent only by the system";
      return false;
    case KindRoute::kToSystem:
      if (destination != 0) {
        *reason = KindName(kind) + " is for the system, not object " + std::to_string(destination);
        return false;
      }
      break;
    case KindRoute::kToObject:
      if (destination == 0) {
        *reason = KindName(kind) + " needs an object as destination, not the system";
        return false;
      }
      break;
  }
  // Kinds that are unknown or reserved for the system have returned above, so the payload tables
  // are asked only about kinds an object may send.
  return CheckPayload(d, kind, reason);
}
