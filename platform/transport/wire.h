// The messages between objects and the system (objrun).
//
// A message is a sequence of 32-bit little-endian words, at most
// MaxMessageBytes long: one SOCK_SEQPACKET datagram on the link between an
// object and the system, one record in a ring on a channel between two
// objects. Word 0 is its length in bytes (a multiple of 4, equal to the
// datagram's or the record's size), word 1 its kind, word 2 an object id,
// word 3 the destination selector, then the kind's payload.
//
// Word 2 depends on the direction. As sent it names the destination object
// (0: the system itself). As delivered it names the sender (0: the system),
// written by the receiving side, never taken from the sender: the system
// stamps what it relays with the id of the socket it came on, and the
// receiver of a channel writes the id of the peer at the channel's other
// end. So no object can speak as another.
//
// Every message is checked against its kind's exact length before it is
// used; nothing read from a message is trusted. The kinds' names, routes and
// payload lengths are one table (KindInfo, wire.cc), which the checks below
// read.
#ifndef PLATFORM_TRANSPORT_WIRE_H_
#define PLATFORM_TRANSPORT_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/types.h"

namespace wire {

constexpr uint32_t MaxMessageBytes = 4096;
constexpr uint32_t HeaderSize = 16;
// Items of one notification, and regions handed back by one ready message.
constexpr uint32_t MaxItems = 13;
// Longest service name, without its terminating NUL.
constexpr uint32_t MaxServiceName = 127;

enum Kind : uint32_t {
  // System -> object.
  KindLifecycle = 1,  // to selector 0..3 (Init, Start, Stop, Destroy); no payload
  KindExit = 2,       // leave the entry loop and return from main; no payload
  KindConnect = 3,    // to an observer's connect entry: ConnectPayload
  // To a subject's control entry or an observer's connect entry: DisconnectPayload.
  KindDisconnect = 4,
  KindSysReply = 5,  // answer to a system call: SysReplyPayload (+ an fd for KindShmAttach)
  // To a subject's control entry, ahead of the KindConnect of a connection
  // made: AcceptPayload. The subject takes the first control of that
  // observer entry, and only that one.
  KindAccept = 6,
  // Ahead of everything else of the first connection between two objects:
  // ChannelPayload, with four descriptors (the channel's memory, its
  // hang-up socket, the receiver's doorbell of the channel and the peer's).
  // Taken by the system channel itself, never handed to an entry.
  KindChannel = 7,
  // To the entry set for wake-ups (SetWakeEntry, platform/runtime/object.h):
  // made by the object's own system channel when a thread that runs no
  // entries rang it; never sent by anyone, so no check or route knows it.
  // Word 2 is the object's own id; no payload.
  KindWake = 8,
  // CreatorEndedPayload: an object that created regions this one maps has
  // ended. Sent by the system to each object that attached one of them;
  // taken by the system channel itself, never handed to an entry.
  KindCreatorEnded = 9,

  // Object -> system (word 2 is 0).
  KindLifecycleDone = 10,     // LifecycleDonePayload
  KindRegisterService = 11,   // RegisterServicePayload
  KindWithdrawServices = 12,  // no payload; withdraws every service of the sender
  KindShmNew = 13,            // ShmNewPayload, with the memfd attached (SCM_RIGHTS)
  KindShmAllow = 14,          // ShmIdPayload
  KindShmDelete = 15,         // ShmIdPayload
  KindShmAttach = 16,         // ShmIdPayload; the reply carries the fd
  KindConnected = 17,         // ConnectedPayload: a handshake has finished
  // ShmIdPayload: the sender no longer maps the region; not answered.
  // args[0] 1: no notification of the sender names it any more either (it
  // was detached because no record there refers to it and its creator has
  // ended), so the system need not keep it for one on its way.
  KindShmDetach = 18,
  // ChannelEndedPayload: the channel from that peer, which hung up, has
  // been read to its end and its last messages handled; not answered.
  KindChannelEnded = 19,

  // Object -> object, on the channel between two connected objects (see
  // platform/transport/peer_channel.h); the receiver stamps word 2 with the peer.
  KindControl = 20,     // observer -> subject control entry: ControlPayload
  KindControlAck = 21,  // subject -> observer connect entry: ControlAckPayload
  KindReady = 22,       // observer -> subject ready entry: ReadyPayload
  KindNotify = 23,      // subject -> observer notify entry: NotifyPayload

  // A region's descriptor ahead of its first use (docs/objrun.md, "Regions
  // ahead"). System -> object: RegionAheadPayload with the region's memfd
  // (none when the kernel would not pass it), to an object that announced a
  // bound and shares a channel with one of the region's holders. Taken by
  // the system channel itself, never handed to an entry; the object answers
  // every one with KindAheadTaken.
  KindRegionAhead = 24,
  // System -> object: ShmIdPayload (args 0): close the descriptor of that
  // region sent ahead, if it is still unmapped. Taken by the system channel.
  KindRegionWithdrawn = 25,
  // Object -> system: AheadBoundPayload, the most descriptors ahead the
  // object keeps unmapped at a time (0: none); not answered.
  KindAheadBound = 26,
  // Object -> system: ShmIdPayload, the answer to a KindRegionAhead.
  // args[0] 1: the object mapped it (it holds the region from now on); 0: it
  // closed the descriptor unmapped. Not answered.
  KindAheadTaken = 27,
};

struct Header {
  uint32_t length;
  uint32_t kind;
  uint32_t oid;  // destination (object -> system) or sender (system -> object)
  int32_t selector;
};
static_assert(sizeof(Header) == HeaderSize, "message header is four words");
static_assert(offsetof(Header, length) == 0, "word 0: length");
static_assert(offsetof(Header, kind) == 4, "word 1: kind");
static_assert(offsetof(Header, oid) == 8, "word 2: object id");
static_assert(offsetof(Header, selector) == 12, "word 3: selector");

struct ConnectPayload {
  EntryAddress subject;  // the subject's registered (control) entry
};
static_assert(sizeof(ConnectPayload) == 8, "layout");

struct AcceptPayload {
  EntryAddress observer;  // the observer's registered (connect) entry
  uint32_t slot;          // the connection's slot in the subject's counter page
};
static_assert(sizeof(AcceptPayload) == 12, "layout");
static_assert(offsetof(AcceptPayload, slot) == 8, "layout");

struct ChannelPayload {
  uint32_t peer;      // the object at the other end
  uint32_t sendHalf;  // 0 or 1: the ring of the memory this object sends on
};
static_assert(sizeof(ChannelPayload) == 8, "layout");
static_assert(offsetof(ChannelPayload, sendHalf) == 4, "layout");

struct ChannelEndedPayload {
  uint32_t peer;  // whose channel has been read to its end
};
static_assert(sizeof(ChannelEndedPayload) == 4, "layout");

struct CreatorEndedPayload {
  uint32_t creator;  // the object that ended
};
static_assert(sizeof(CreatorEndedPayload) == 4, "layout");

struct RegionAheadPayload {
  uint32_t id;
  uint32_t size;
  uint32_t creator;  // 0 once it has ended, as in an attach's answer
};
static_assert(sizeof(RegionAheadPayload) == 12, "layout");
static_assert(offsetof(RegionAheadPayload, creator) == 8, "layout");

struct AheadBoundPayload {
  uint32_t regions;
};
static_assert(sizeof(AheadBoundPayload) == 4, "layout");

struct DisconnectPayload {
  EntryAddress peer;  // the registered entry of the peer that went away
};
static_assert(sizeof(DisconnectPayload) == 8, "layout");

struct SysReplyPayload {
  uint32_t call;     // the kind of the call answered
  int32_t status;    // sError of the call
  uint32_t value;    // KindShmNew: the memory id; KindShmAttach: the size
  uint32_t creator;  // KindShmAttach: the region's creator, 0 once it has ended; else 0
};
static_assert(sizeof(SysReplyPayload) == 16, "layout");
static_assert(offsetof(SysReplyPayload, value) == 8, "layout");
static_assert(offsetof(SysReplyPayload, creator) == 12, "layout");

struct LifecycleDonePayload {
  int32_t selector;  // 0..3
  int32_t status;    // what DoInit..DoDestroy returned
};
static_assert(sizeof(LifecycleDonePayload) == 8, "layout");

struct RegisterServicePayload {
  EntryAddress entry;             // entry.oid must be the sender
  char name[MaxServiceName + 1];  // NUL-terminated
};
static_assert(sizeof(RegisterServicePayload) == 136, "layout");
static_assert(offsetof(RegisterServicePayload, name) == 8, "layout");

struct ShmNewPayload {
  uint32_t size;
  int32_t flags;
};
static_assert(sizeof(ShmNewPayload) == 8, "layout");

struct ShmIdPayload {
  uint32_t id;
  int32_t args[3];  // KindShmAllow: mode, arg1, arg2; KindShmDetach: see above; otherwise 0
};
static_assert(sizeof(ShmIdPayload) == 16, "layout");

struct ConnectedPayload {
  EntryAddress subject;   // subject's control entry
  EntryAddress observer;  // observer's connect entry
  int32_t status;
};
static_assert(sizeof(ConnectedPayload) == 20, "layout");

struct ControlPayload {
  EntryAddress observerConnect;  // where the subject answers (ControlAck)
  EntryAddress observerNotify;   // where the subject sends notifications
  uint32_t skipCount;
  uint32_t minQueue;
  uint32_t maxQueue;
};
static_assert(sizeof(ControlPayload) == 28, "layout");

struct ControlAckPayload {
  EntryAddress subjectControl;
  EntryAddress subjectReady;  // where the observer sends ready messages
  int32_t status;
};
static_assert(sizeof(ControlAckPayload) == 20, "layout");

struct ReturnedRegion {
  uint32_t memoryID;
  uint32_t offset;
};
static_assert(sizeof(ReturnedRegion) == 8, "layout");

struct ReadyPayload {
  EntryAddress observerNotify;
  int32_t command;                   // 3 assert, 4 withdraw
  uint32_t count;                    // regions handed back, at most MaxItems
  ReturnedRegion regions[MaxItems];  // only `count` of them are sent
};
static_assert(offsetof(ReadyPayload, count) == 12, "layout");
static_assert(offsetof(ReadyPayload, regions) == 16, "layout");
static_assert(sizeof(ReadyPayload) == 16 + 8 * MaxItems, "layout");

struct NotifyItem {
  uint32_t memoryID;
  uint32_t offset;  // of the first data byte from the start of the region
  uint32_t size;
};
static_assert(sizeof(NotifyItem) == 12, "layout");

struct NotifyPayload {
  EntryAddress subject;        // the sending subject's control entry
  uint32_t count;              // items, at most MaxItems
  NotifyItem items[MaxItems];  // only `count` of them are sent
};
static_assert(offsetof(NotifyPayload, count) == 8, "layout");
static_assert(offsetof(NotifyPayload, items) == 12, "layout");
static_assert(sizeof(NotifyPayload) == 12 + 12 * MaxItems, "layout");

// Where the count of a payload that ends in items lies, and how long the
// payload is for a count: ready messages and notifications, as senders build
// them and receivers check them.
struct CountedLayout {
  uint32_t countOffset;  // within the payload
  uint32_t fixedBytes;   // payload bytes ahead of the items
  uint32_t itemBytes;
  constexpr uint32_t Bytes(uint32_t count) const { return fixedBytes + count * itemBytes; }
};
constexpr CountedLayout ReadyLayout{offsetof(ReadyPayload, count), offsetof(ReadyPayload, regions),
                                    sizeof(ReturnedRegion)};
constexpr CountedLayout NotifyLayout{offsetof(NotifyPayload, count), offsetof(NotifyPayload, items),
                                     sizeof(NotifyItem)};

// Who a kind of message is for.
enum class Route {
  ToSystem,    // a call or an answer to the system (destination 0)
  ToObject,    // to a connected object (destination != 0)
  SystemOnly,  // sent only by the system; an object may not send it
  Unknown,
};

// An entry of a payload that says it is one of the sender's own, by the
// payload field's name.
struct Claim {
  const char* field;
  EntryAddress entry;
};
constexpr uint32_t MaxClaims = 2;

// What a kind of message is. The one table of kinds (wire.cc) holds a row
// for each kind that anyone sends; names, routes and every check of a
// message's shape are read from it.
struct KindInfo {
  uint32_t kind;
  const char* name;  // "KindNotify"
  Route route;
  // The payload's length; for a counted kind (`counted` set) the part
  // ahead of the items.
  uint32_t fixedBytes;
  const CountedLayout* counted;
  // Writes the payload's entries that claim to be the sender's into `out`
  // (at most MaxClaims) and returns how many; null when there are none.
  // REQUIRES: the message passed CheckShape.
  uint32_t (*claims)(const void* msg, Claim* out);
};

// The row of `kind`; null for a kind nobody sends (KindWake included).
const KindInfo* FindKind(uint32_t kind);

inline Route RouteOf(uint32_t kind) {
  const KindInfo* info = FindKind(kind);
  return info != nullptr ? info->route : Route::Unknown;
}

// The lifecycle messages' selectors (KindLifecycle).
constexpr int32_t LifecycleInit = 0;
constexpr int32_t LifecycleStart = 1;
constexpr int32_t LifecycleStop = 2;
constexpr int32_t LifecycleDestroy = 3;

// Ready commands.
constexpr int32_t ReadyAssert = 3;
constexpr int32_t ReadyWithdraw = 4;

// A message being built: the header, then the payload padded to whole
// words. Every sender, objects and objrun alike, frames its messages here.
class Frame {
 public:
  // REQUIRES: payloadBytes <= MaxMessageBytes - HeaderSize.
  Frame(uint32_t kind, uint32_t oid, int32_t selector, const void* payload = nullptr,
        uint32_t payloadBytes = 0);

  uint32_t* Words() { return words_; }
  const uint32_t* Words() const { return words_; }
  uint32_t Bytes() const { return words_[0]; }
  std::vector<uint32_t> ToVector() const { return {words_, words_ + Bytes() / 4}; }

 private:
  uint32_t words_[MaxMessageBytes / 4];
};

// A received message, read without trusting it: every read is checked
// against the length in word 0, which the receiver has already checked
// against the datagram (so word 0 is the size of the buffer). Invalid when
// null, shorter than its header, not whole words or longer than
// MaxMessageBytes.
class MessageView {
 public:
  explicit MessageView(const void* msg);

  bool Valid() const { return valid_; }
  const void* Data() const { return bytes_; }
  uint32_t Length() const { return header_.length; }
  uint32_t Kind() const { return header_.kind; }
  // Word 2 of a message as sent: the object it goes to (0: the system).
  OID Destination() const { return header_.oid; }
  // Word 2 of a message that a receiver got: who sent it (0: the system).
  OID Sender() const { return header_.oid; }
  int32_t Selector() const { return header_.selector; }
  uint32_t PayloadBytes() const { return valid_ ? header_.length - HeaderSize : 0; }

  // True for a valid message of `kind` whose payload is exactly `bytes`.
  bool Is(uint32_t kind, uint32_t bytes) const {
    return valid_ && header_.kind == kind && PayloadBytes() == bytes;
  }
  // Copies the first `bytes` of the payload; false when it is shorter.
  bool Read(void* out, uint32_t bytes) const;
  // The payload as a `Payload`, the part beyond the message zero-filled.
  template <typename Payload>
  Payload As() const {
    Payload payload{};
    uint32_t bytes = PayloadBytes() < sizeof(payload) ? PayloadBytes() : sizeof(payload);
    Read(&payload, bytes);
    return payload;
  }

 private:
  const uint8_t* bytes_;
  Header header_;
  bool valid_;
};

// Whether the words a receiver got hold a header and word 0 is their own
// size, so that a view may read as far as word 0 says.
inline bool IsWhole(const std::vector<uint32_t>& msg) {
  return msg.size() >= HeaderSize / 4 && msg[0] == msg.size() * 4;
}

// The stateless checks of a message: what can be told from its bytes alone
// (length, kind, payload length, counts, and the entries in it that claim to
// be the sender's). The one copy, for every receiver: objrun runs them on
// every message an object sends, objects on what reaches their entries.
// Checks that need a receiver's own tables (connected or not, announced
// entries) are the receiver's.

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

// "KindNotify" for a known kind, else "kind <n>".
std::string KindName(uint32_t kind);
// "<oid>:<selector>".
std::string EntryText(const EntryAddress& entry);

}  // namespace wire

#endif  // PLATFORM_TRANSPORT_WIRE_H_
