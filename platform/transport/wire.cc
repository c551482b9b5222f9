/*
 * Describes each message kind in one table and builds, reads and checks messages by it. A frame is
 * a four-word header (length, kind, object id, selector) and a payload padded to whole words.
 * Checks run from the outside in: framing, then the route where an object is the sender, then the
 * payload size that the kind demands. The comparison of claimed entries with the sender reads the
 * payload, so it belongs after those checks. Each check returns false at its first failure and
 * puts the reason in the caller's string, which it leaves alone on success.
 */
#include "platform/transport/wire.h"

#include <cassert>
#include <cstring>
#include <string>

namespace wire {

namespace {

// The two members are template arguments, so one body serves each payload that carries two
// entries. `out` must have room for two claims; the names given are the ones a refusal prints.
template <typename Payload, EntryAddress Payload::*First, EntryAddress Payload::*Second>
uint32_t ClaimsTwo(const void* msg, Claim* out, const char* first, const char* second) {
  auto payload = MessageView(msg).As<Payload>();
  out[0] = {first, payload.*First};
  out[1] = {second, payload.*Second};
  return 2;
}

uint32_t ControlClaims(const void* msg, Claim* out) {
  return ClaimsTwo<ControlPayload, &ControlPayload::observerConnect,
                   &ControlPayload::observerNotify>(msg, out, "observerConnect", "observerNotify");
}
uint32_t ControlAckClaims(const void* msg, Claim* out) {
  return ClaimsTwo<ControlAckPayload, &ControlAckPayload::subjectControl,
                   &ControlAckPayload::subjectReady>(msg, out, "subjectControl", "subjectReady");
}
// A ready message's and a notification's payloads begin with the sender's entry.
uint32_t ReadyClaims(const void* msg, Claim* out) {
  out[0] = {"observerNotify", MessageView(msg).As<EntryAddress>()};
  return 1;
}
uint32_t NotifyClaims(const void* msg, Claim* out) {
  out[0] = {"subject", MessageView(msg).As<EntryAddress>()};
  return 1;
}
// Here the entry is read through the payload's own type, as it is not assumed to come first.
uint32_t RegisterServiceClaims(const void* msg, Claim* out) {
  out[0] = {"entry", MessageView(msg).As<RegisterServicePayload>().entry};
  return 1;
}
uint32_t ConnectedClaims(const void* msg, Claim* out) {
  out[0] = {"observer", MessageView(msg).As<ConnectedPayload>().observer};
  return 1;
}

// One more than the highest kind in the table. A kind added above it must move this bound too, or
// its row does not compile as one initializer too many.
constexpr uint32_t KindRows = KindAheadTaken + 1;

// Indexed by kind; the rows of kinds nobody sends (0 and KindWake) are empty.
constexpr KindInfo Kinds[KindRows] = {
    {},
    {KindLifecycle, "KindLifecycle", Route::SystemOnly, 0, nullptr, nullptr},
    {KindExit, "KindExit", Route::SystemOnly, 0, nullptr, nullptr},
    {KindConnect, "KindConnect", Route::SystemOnly, sizeof(ConnectPayload), nullptr, nullptr},
    {KindDisconnect, "KindDisconnect", Route::SystemOnly, sizeof(DisconnectPayload), nullptr,
     nullptr},
    {KindSysReply, "KindSysReply", Route::SystemOnly, sizeof(SysReplyPayload), nullptr, nullptr},
    {KindAccept, "KindAccept", Route::SystemOnly, sizeof(AcceptPayload), nullptr, nullptr},
    {KindChannel, "KindChannel", Route::SystemOnly, sizeof(ChannelPayload), nullptr, nullptr},
    {},
    {KindCreatorEnded, "KindCreatorEnded", Route::SystemOnly, sizeof(CreatorEndedPayload), nullptr,
     nullptr},
    {KindLifecycleDone, "KindLifecycleDone", Route::ToSystem, sizeof(LifecycleDonePayload), nullptr,
     nullptr},
    {KindRegisterService, "KindRegisterService", Route::ToSystem, sizeof(RegisterServicePayload),
     nullptr, RegisterServiceClaims},
    {KindWithdrawServices, "KindWithdrawServices", Route::ToSystem, 0, nullptr, nullptr},
    {KindShmNew, "KindShmNew", Route::ToSystem, sizeof(ShmNewPayload), nullptr, nullptr},
    {KindShmAllow, "KindShmAllow", Route::ToSystem, sizeof(ShmIdPayload), nullptr, nullptr},
    {KindShmDelete, "KindShmDelete", Route::ToSystem, sizeof(ShmIdPayload), nullptr, nullptr},
    {KindShmAttach, "KindShmAttach", Route::ToSystem, sizeof(ShmIdPayload), nullptr, nullptr},
    {KindConnected, "KindConnected", Route::ToSystem, sizeof(ConnectedPayload), nullptr,
     ConnectedClaims},
    {KindShmDetach, "KindShmDetach", Route::ToSystem, sizeof(ShmIdPayload), nullptr, nullptr},
    {KindChannelEnded, "KindChannelEnded", Route::ToSystem, sizeof(ChannelEndedPayload), nullptr,
     nullptr},
    {KindControl, "KindControl", Route::ToObject, sizeof(ControlPayload), nullptr, ControlClaims},
    {KindControlAck, "KindControlAck", Route::ToObject, sizeof(ControlAckPayload), nullptr,
     ControlAckClaims},
    {KindReady, "KindReady", Route::ToObject, ReadyLayout.fixedBytes, &ReadyLayout, ReadyClaims},
    {KindNotify, "KindNotify", Route::ToObject, NotifyLayout.fixedBytes, &NotifyLayout,
     NotifyClaims},
    {KindRegionAhead, "KindRegionAhead", Route::SystemOnly, sizeof(RegionAheadPayload), nullptr,
     nullptr},
    {KindRegionWithdrawn, "KindRegionWithdrawn", Route::SystemOnly, sizeof(ShmIdPayload), nullptr,
     nullptr},
    {KindAheadBound, "KindAheadBound", Route::ToSystem, sizeof(AheadBoundPayload), nullptr,
     nullptr},
    {KindAheadTaken, "KindAheadTaken", Route::ToSystem, sizeof(ShmIdPayload), nullptr, nullptr},
};

// Every row sits at its kind's index, so that a lookup is an index.
constexpr bool RowsInPlace() {
  for (uint32_t kind = 0; kind < KindRows; ++kind) {
    // Nameless rows are skipped here. Leaving out a row in the middle shifts the ones after it,
    // and the first named one of those no longer matches its index.
    if (Kinds[kind].name != nullptr && Kinds[kind].kind != kind) return false;
  }
  // KindWake must stay without a name: FindKind then reports it as unknown, and a message that
  // carries it is refused by CheckPayload.
  return Kinds[KindWake].name == nullptr;
}
static_assert(RowsInPlace(), "the table of kinds is indexed by kind");

}  // namespace

const KindInfo* FindKind(uint32_t kind) {
  // The bound comes first, since the kind may be any number read from a message. The pointer
  // returned is into the constant table and stays valid.
  if (kind >= KindRows || Kinds[kind].name == nullptr) return nullptr;
  return &Kinds[kind];
}

Frame::Frame(uint32_t kind, uint32_t oid, int32_t selector, const void* payload,
             uint32_t payloadBytes) {
  assert(payloadBytes <= MaxMessageBytes - HeaderSize);
  // Where assert is compiled out, a payload that is too long is dropped and only the header is
  // framed, so the copy below cannot run past words_.
  if (payloadBytes > MaxMessageBytes - HeaderSize) payloadBytes = 0;
  // Rounds the payload up to whole words: 5 bytes take 8, for a length of 24. The length word
  // therefore counts the padding, not the exact payload size.
  uint32_t length = HeaderSize + (payloadBytes + 3) / 4 * 4;
  Header header{length, kind, oid, selector};
  std::memcpy(words_, &header, sizeof(header));
  if (payloadBytes > 0) {
    // The padding of the last word is zero, never stack garbage.
    words_[length / 4 - 1] = 0;
    std::memcpy(words_ + HeaderSize / 4, payload, payloadBytes);
  }
}

// Takes the header by copy but keeps a pointer to the message for the payload, so the message must
// outlive the view. The view is not told the buffer's size: the caller must have as many bytes
// there as word 0 says. When word 0 is refused, header_ stays all zero and valid_ false.
MessageView::MessageView(const void* msg)
    : bytes_(static_cast<const uint8_t*>(msg)), header_{0, 0, 0, 0}, valid_(false) {
  if (bytes_ == nullptr) return;
  // Word 0 first: only once it says the header is there may the rest be read.
  uint32_t length = 0;
  // Copied rather than read through a cast pointer, so the message need not be aligned.
  std::memcpy(&length, bytes_, sizeof(length));
  if (length < HeaderSize || length % 4 != 0 || length > MaxMessageBytes) return;
  std::memcpy(&header_, bytes_, sizeof(header_));
  valid_ = true;
}

// Copies the first `bytes` of the payload; a longer payload is fine, which is how a leading entry
// can be read alone. On false `out` is not written.
bool MessageView::Read(void* out, uint32_t bytes) const {
  if (PayloadBytes() < bytes) return false;
  if (bytes > 0) std::memcpy(out, bytes_ + HeaderSize, bytes);
  return true;
}

// Gives text for any number, so that a refusal can name a kind without a row: 99 becomes "kind
// 99".
std::string KindName(uint32_t kind) {
  const KindInfo* info = FindKind(kind);
  return info != nullptr ? info->name : "kind " + std::to_string(kind);
}

// Object id, then selector: entry 3 of object 7 is "7:3".
std::string EntryText(const EntryAddress& entry) {
  return std::to_string(entry.oid) + ":" + std::to_string(entry.selector);
}

namespace {

// The order matters: the length word is read only after the byte count has shown that a whole
// header is there. `truncated` comes from the caller and gets the same reason as a count over the
// maximum.
bool CheckFraming(const uint32_t* words, uint32_t bytes, bool truncated, std::string* reason) {
  if (truncated) {
    *reason = "longer than " + std::to_string(MaxMessageBytes) + " bytes";
    return false;
  }
  if (bytes < HeaderSize) {
    *reason = std::to_string(bytes) + " bytes, shorter than the 16-byte header";
    return false;
  }
  if (bytes % 4 != 0) {
    *reason = std::to_string(bytes) + " bytes, not a whole number of words";
    return false;
  }
  if (bytes > MaxMessageBytes) {
    *reason = "longer than " + std::to_string(MaxMessageBytes) + " bytes";
    return false;
  }
  // The length the sender wrote must be exactly what arrived. Later code may then go by either
  // number.
  if (words[0] != bytes) {
    *reason = "length word says " + std::to_string(words[0]) + " bytes, the message has " +
              std::to_string(bytes);
    return false;
  }
  return true;
}

// REQUIRES: the framing passed.
bool CheckPayload(const uint32_t* words, uint32_t bytes, std::string* reason) {
  const KindInfo* info = FindKind(words[1]);
  if (info == nullptr) {
    *reason = "unknown kind " + std::to_string(words[1]);
    return false;
  }
  // Without a counted layout the size is exact: KindLifecycle has no payload and must be 16 bytes,
  // no more and no less.
  if (info->counted == nullptr) {
    uint32_t wanted = HeaderSize + info->fixedBytes;
    if (bytes == wanted) return true;
    *reason = std::string(info->name) + " needs " + std::to_string(wanted) + " bytes, got " +
              std::to_string(bytes);
    return false;
  }
  const CountedLayout& layout = *info->counted;
  uint32_t least = HeaderSize + layout.fixedBytes;
  // The count is a word of the fixed part, so that part must have arrived before the count is
  // read.
  if (bytes < least) {
    *reason = std::string(info->name) + " needs at least " + std::to_string(least) +
              " bytes, got " + std::to_string(bytes);
    return false;
  }
  // countOffset is in bytes from the start of the payload. An offset of 8, for example, would be
  // word (16 + 8) / 4 = 6.
  uint32_t count = words[(HeaderSize + layout.countOffset) / 4];
  // Bounded before the size is worked out from it, so that a huge count never enters that
  // arithmetic.
  if (count > MaxItems) {
    *reason = std::string(info->name) + " count " + std::to_string(count) + " is over " +
              std::to_string(MaxItems);
    return false;
  }
  // The count and the size must agree exactly: missing items and surplus bytes are both refused.
  uint32_t wanted = HeaderSize + layout.Bytes(count);
  if (bytes == wanted) return true;
  *reason = std::string(info->name) + " with count " + std::to_string(count) + " needs " +
            std::to_string(wanted) + " bytes, got " + std::to_string(bytes);
  return false;
}

}  // namespace

// Checks framing and payload but not who may send the kind or to whom. The payload is looked at
// only if the framing passed, as CheckPayload requires. `msg` is read as 32-bit words and must be
// aligned for them.
bool CheckShape(const void* msg, uint32_t bytes, std::string* reason) {
  const auto* words = static_cast<const uint32_t*>(msg);
  return CheckFraming(words, bytes, false, reason) && CheckPayload(words, bytes, reason);
}

// For a message sent by an object: the route is checked between framing and payload, so a kind the
// sender may not use is refused for that reason, whatever its size.
bool CheckObjectMessage(const void* msg, uint32_t bytes, bool truncated, std::string* reason) {
  const auto* words = static_cast<const uint32_t*>(msg);
  if (!CheckFraming(words, bytes, truncated, reason)) return false;
  uint32_t kind = words[1];
  uint32_t destination = words[2];
  switch (RouteOf(kind)) {
    case Route::Unknown:
      *reason = "unknown kind " + std::to_string(kind);
      return false;
    // The receiver takes these kinds as the system's word; an object must not be able to speak in
    // its name.
    case Route::SystemOnly:
      *reason = KindName(kind) + " is sent only by the system";
      return false;
    case Route::ToSystem:
      // Destination 0 stands for the system. A kind goes either there or to an object, and the
      // opposite case below refuses 0.
      if (destination != 0) {
        *reason = KindName(kind) + " is for the system, not object " + std::to_string(destination);
        return false;
      }
      break;
    case Route::ToObject:
      if (destination == 0) {
        *reason = KindName(kind) + " needs an object as destination, not the system";
        return false;
      }
      break;
  }
  return CheckPayload(words, bytes, reason);
}

// REQUIRES: the message's shape has passed, since the claims are read from its payload. A kind
// that is unknown or claims no entry gives true, so this does not replace the other checks.
bool CheckClaimedEntries(const void* message, OID sender, std::string* reason) {
  MessageView msg(message);
  const KindInfo* info = FindKind(msg.Kind());
  if (info == nullptr || info->claims == nullptr) return true;
  // The claim functions are not told how much room they have; one that writes more claims than now
  // must be matched by MaxClaims.
  Claim claims[MaxClaims];
  uint32_t count = info->claims(message, claims);
  for (uint32_t i = 0; i < count; ++i) {
    // Only the object id is compared, not the selector. If object 7 sends a KindControl with
    // observerConnect 7:1 and observerNotify 9:2, the first passes and the second is refused, with
    // 9:2 in the reason.
    if (claims[i].entry.oid == sender) continue;
    *reason = std::string(info->name) + " gives " + claims[i].field + " " +
              EntryText(claims[i].entry) + ", which is not an entry of the sender";
    return false;
  }
  return true;
}

}  // namespace wire
