// The shape of a message that an object sent: length, kind, destination and
// the kind's exact payload length. Nothing of a message is used before it
// has passed here.
#ifndef TOOLS_MESSAGE_CHECK_H_
#define TOOLS_MESSAGE_CHECK_H_

#include <cstdint>
#include <string>

#include "platform/wire.h"

// Who a kind of message is for.
enum class KindRoute {
  kToSystem,    // a call or an answer to objrun (destination 0)
  kToObject,    // routed to a connected object (destination != 0)
  kSystemOnly,  // sent only by objrun; an object may not send it
  kUnknown,
};

KindRoute RouteOf(uint32_t kind);

// One datagram as it arrived. `words` holds `bytes` bytes (at most
// wire::MaxMessageBytes); `truncated` says the datagram was longer.
struct Datagram {
  uint32_t words[wire::MaxMessageBytes / 4];
  uint32_t bytes;
  bool truncated;
  int fd;  // a descriptor that came with it, or -1; owned by whoever holds the datagram
};

// True when the datagram is a well-formed message an object may send; else
// false with `reason` set.
bool CheckObjectMessage(const Datagram& datagram, std::string* reason);

#endif  // TOOLS_MESSAGE_CHECK_H_
