// The stateless checks of a message: what can be told from its bytes alone
// (length, kind, payload length, counts, and the entries in it that claim to
// be the sender's). The one copy, for every receiver: objrun runs them on
// every message an object sends, objects on what reaches their entries.
// Checks that need a receiver's own tables (connected or not, announced
// entries) are the receiver's.
#ifndef PLATFORM_TRANSPORT_MESSAGE_CHECK_H_
#define PLATFORM_TRANSPORT_MESSAGE_CHECK_H_

#include <cstdint>
#include <string>

#include "platform/os/types.h"
#include "platform/transport/wire.h"

namespace wire {

// Who a kind of message is for.
enum class Route {
  ToSystem,    // a call or an answer to the system (destination 0)
  ToObject,    // to a connected object (destination != 0)
  SystemOnly,  // sent only by the system; an object may not send it
  Unknown,
};

Route RouteOf(uint32_t kind);

// True when the `bytes` bytes at `msg` are a whole message: the header,
// whole words, word 0 equal to `bytes`, a known kind and exactly its
// payload (for ready messages and notifications: a count of at most
// MaxItems and the length for that count). Else false with `reason` set.
bool CheckShape(const void* msg, uint32_t bytes, std::string* reason);

// True when a datagram that an object sent is a well-formed message that an
// object may send: its shape (`truncated`: the datagram was longer than
// MaxMessageBytes), a kind an object may send, and the destination its
// route needs. Else false with `reason` set.
bool CheckObjectMessage(const void* msg, uint32_t bytes, bool truncated, std::string* reason);

// True when every entry of the payload that names the sender's own entry
// (a control's observer entries, an acknowledgement's subject entries, a
// ready message's observer, a notification's subject, a registered
// service's entry, a finished handshake's observer) is an entry of object
// `sender`. Else false with `reason` set.
// REQUIRES: CheckShape passed.
bool CheckClaimedEntries(const void* msg, OID sender, std::string* reason);

}  // namespace wire

#endif  // PLATFORM_TRANSPORT_MESSAGE_CHECK_H_
