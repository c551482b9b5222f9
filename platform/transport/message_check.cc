/*
 * Judges whether a message is well formed and whether the entries it names belong to its sender.
 * CheckObjectMessage tests the framing, then the route its kind may take, then the payload's
 * length; CheckShape does the same without the route. CheckClaimedEntries reads payload fields
 * with no length check of its own, so it has to follow one of those two. A check stops at the
 * first failure with the cause in `reason`, which it leaves untouched on success.
 */
#include "platform/transport/message_check.h"

#include <initializer_list>
#include <utility>

namespace wire {

namespace {

// The payload length of a kind whose payload is fixed; false for the
// counted kinds and unknown ones.
bool FixedPayload(uint32_t kind, uint32_t* bytes) {
  // Zero is a real answer here (a message that is all header), so the return value, not `bytes`,
  // tells whether the kind is fixed.
  switch (kind) {
    case KindLifecycle:
    case KindExit:
    case KindWithdrawServices:
      *bytes = 0;
      return true;
    case KindConnect:
      *bytes = sizeof(ConnectPayload);
      return true;
    case KindAccept:
      *bytes = sizeof(AcceptPayload);
      return true;
    case KindDisconnect:
      *bytes = sizeof(DisconnectPayload);
      return true;
    case KindChannel:
      *bytes = sizeof(ChannelPayload);
      return true;
    case KindChannelEnded:
      *bytes = sizeof(ChannelEndedPayload);
      return true;
    case KindCreatorEnded:
      *bytes = sizeof(CreatorEndedPayload);
      return true;
    case KindSysReply:
      *bytes = sizeof(SysReplyPayload);
      return true;
    case KindLifecycleDone:
      *bytes = sizeof(LifecycleDonePayload);
      return true;
    case KindRegisterService:
      *bytes = sizeof(RegisterServicePayload);
      return true;
    case KindShmNew:
      *bytes = sizeof(ShmNewPayload);
      return true;
    case KindShmAllow:
    case KindShmDelete:
    case KindShmAttach:
    case KindShmDetach:
      *bytes = sizeof(ShmIdPayload);
      return true;
    case KindConnected:
      *bytes = sizeof(ConnectedPayload);
      return true;
    case KindControl:
      *bytes = sizeof(ControlPayload);
      return true;
    case KindControlAck:
      *bytes = sizeof(ControlAckPayload);
      return true;
  }
  // A new kind needs a case here or in CountedLayoutOf as well as in RouteOf: CheckPayload calls a
  // kind that neither function knows unknown, even if it has a route.
  return false;
}

// Kinds whose payload ends in `count` items.
bool CountedLayoutOf(uint32_t kind, CountedLayout* layout) {
  if (kind == KindReady) {
    *layout = ReadyLayout;
    return true;
  }
  if (kind == KindNotify) {
    *layout = NotifyLayout;
    return true;
  }
  return false;
}

bool CheckFraming(const uint32_t* words, uint32_t bytes, bool truncated, std::string* reason) {
  if (truncated) {
    *reason = "longer than " + std::to_string(MaxMessageBytes) + " bytes";
    return false;
  }
  // Has to come before words[0] is read below: a message of 0 bytes is refused without its memory
  // being touched.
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
  // The size the sender wrote must be the size that arrived: 24 bytes whose length word says 28
  // are refused.
  if (words[0] != bytes) {
    *reason = "length word says " + std::to_string(words[0]) + " bytes, the message has " +
              std::to_string(bytes);
    return false;
  }
  return true;
}

// REQUIRES: the framing passed.
bool CheckPayload(const uint32_t* words, uint32_t bytes, std::string* reason) {
  uint32_t kind = words[1];
  uint32_t fixed = 0;
  if (FixedPayload(kind, &fixed)) {
    uint32_t wanted = HeaderSize + fixed;
    // Equality, so trailing bytes are refused as well as missing ones: KindExit passes at exactly
    // 16 bytes, and 20 fails.
    if (bytes == wanted) return true;
    *reason = KindName(kind) + " needs " + std::to_string(wanted) + " bytes, got " +
              std::to_string(bytes);
    return false;
  }
  CountedLayout layout;
  if (!CountedLayoutOf(kind, &layout)) {
    *reason = "unknown kind " + std::to_string(kind);
    return false;
  }
  uint32_t least = HeaderSize + layout.fixedBytes;
  // The count lies in the fixed part, so that part must be there in full before the count is read.
  if (bytes < least) {
    *reason = KindName(kind) + " needs at least " + std::to_string(least) + " bytes, got " +
              std::to_string(bytes);
    return false;
  }
  // countOffset is in bytes from the start of the payload; an offset of 8 would give word (16 + 8)
  // / 4 = 6.
  uint32_t count = words[(HeaderSize + layout.countOffset) / 4];
  // The limit is tested before the count enters the size calculation, so layout.Bytes only sees
  // counts up to MaxItems.
  if (count > MaxItems) {
    *reason =
        KindName(kind) + " count " + std::to_string(count) + " is over " + std::to_string(MaxItems);
    return false;
  }
  uint32_t wanted = HeaderSize + layout.Bytes(count);
  if (bytes == wanted) return true;
  *reason = KindName(kind) + " with count " + std::to_string(count) + " needs " +
            std::to_string(wanted) + " bytes, got " + std::to_string(bytes);
  return false;
}

using Claims = std::initializer_list<std::pair<const char*, EntryAddress>>;

// Only the oid of each claim is compared; the selector is not checked, and appears in the reason
// at most. The first mismatch ends the scan, so the order of the list decides which claim is
// named.
bool AllSenders(uint32_t kind, OID sender, Claims claims, std::string* reason) {
  for (const auto& claim : claims) {
    if (claim.second.oid == sender) continue;
    *reason = KindName(kind) + " gives " + claim.first + " " + EntryText(claim.second) +
              ", which is not an entry of the sender";
    return false;
  }
  return true;
}

}  // namespace

Route RouteOf(uint32_t kind) {
  switch (kind) {
    case KindLifecycle:
    case KindExit:
    case KindConnect:
    case KindAccept:
    case KindDisconnect:
    case KindSysReply:
    case KindChannel:
    case KindCreatorEnded:
      return Route::SystemOnly;
    case KindLifecycleDone:
    case KindRegisterService:
    case KindWithdrawServices:
    case KindShmNew:
    case KindShmAllow:
    case KindShmDelete:
    case KindShmAttach:
    case KindShmDetach:
    case KindConnected:
    case KindChannelEnded:
      return Route::ToSystem;
    case KindControl:
    case KindControlAck:
    case KindReady:
    case KindNotify:
      return Route::ToObject;
  }
  // There is no default case: a number from a peer that matches no kind falls out of the switch to
  // here.
  return Route::Unknown;
}

bool CheckShape(const void* msg, uint32_t bytes, std::string* reason) {
  const auto* words = static_cast<const uint32_t*>(msg);
  // The && keeps CheckPayload's precondition, since it runs only once the framing has passed.
  // Kinds that only the system sends are accepted here.
  return CheckFraming(words, bytes, false, reason) && CheckPayload(words, bytes, reason);
}

bool CheckObjectMessage(const void* msg, uint32_t bytes, bool truncated, std::string* reason) {
  const auto* words = static_cast<const uint32_t*>(msg);
  // Words 1 and 2 are read only after this, when the whole header is known to be present.
  if (!CheckFraming(words, bytes, truncated, reason)) return false;
  uint32_t kind = words[1];
  uint32_t destination = words[2];
  switch (RouteOf(kind)) {
    case Route::Unknown:
      *reason = "unknown kind " + std::to_string(kind);
      return false;
    case Route::SystemOnly:
      *reason = KindName(kind) + " is sent only by the system";
      return false;
    case Route::ToSystem:
      // Destination 0 stands for the system, so a KindShmNew addressed to object 7 is refused
      // here, and a KindNotify addressed to 0 is refused in the next case.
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
  // Comes last, so a kind on the wrong route is reported as that, whatever its length.
  return CheckPayload(words, bytes, reason);
}

bool CheckClaimedEntries(const void* message, OID sender, std::string* reason) {
  MessageView msg(message);
  uint32_t kind = msg.Kind();
  switch (kind) {
    case KindControl: {
      auto control = msg.As<ControlPayload>();
      return AllSenders(kind, sender,
                        {{"observerConnect", control.observerConnect},
                         {"observerNotify", control.observerNotify}},
                        reason);
    }
    case KindControlAck: {
      auto ack = msg.As<ControlAckPayload>();
      return AllSenders(
          kind, sender,
          {{"subjectControl", ack.subjectControl}, {"subjectReady", ack.subjectReady}}, reason);
    }
    // For the two counted kinds a single entry address is checked; the items that follow are not
    // looked at.
    case KindReady:
      return AllSenders(kind, sender, {{"observerNotify", msg.As<EntryAddress>()}}, reason);
    case KindNotify:
      return AllSenders(kind, sender, {{"subject", msg.As<EntryAddress>()}}, reason);
    case KindRegisterService:
      return AllSenders(kind, sender, {{"entry", msg.As<RegisterServicePayload>().entry}}, reason);
    case KindConnected:
      return AllSenders(kind, sender, {{"observer", msg.As<ConnectedPayload>().observer}}, reason);
  }
  // Other kinds pass without their payload being read, so a new kind that names an entry of its
  // sender needs a case above.
  return true;
}

}  // namespace wire
