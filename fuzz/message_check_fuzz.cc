// The stateless checks of a message, fed every datagram the fuzzer makes:
// CheckShape, CheckObjectMessage and CheckClaimedEntries against the wire
// layouts restated here from wire.h's structs, wire::MessageView's reads,
// and wire::Frame's framing. The input is the datagram itself; one longer
// than MaxMessageBytes arrives truncated, as at objrun's socket.
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/transport/wire.h"

namespace {

using namespace wire;

constexpr uint32_t NoFixedPayload = UINT32_MAX;

// The payload bytes of a kind with a fixed payload; NoFixedPayload for
// the counted kinds and unknown ones.
uint32_t FixedPayloadOf(uint32_t kind) {
  switch (kind) {
    case KindLifecycle:
    case KindExit:
    case KindWithdrawServices:
      return 0;
    case KindConnect:
      return sizeof(ConnectPayload);
    case KindDisconnect:
      return sizeof(DisconnectPayload);
    case KindAccept:
      return sizeof(AcceptPayload);
    case KindChannel:
      return sizeof(ChannelPayload);
    case KindChannelEnded:
      return sizeof(ChannelEndedPayload);
    case KindCreatorEnded:
      return sizeof(CreatorEndedPayload);
    case KindSysReply:
      return sizeof(SysReplyPayload);
    case KindLifecycleDone:
      return sizeof(LifecycleDonePayload);
    case KindRegisterService:
      return sizeof(RegisterServicePayload);
    case KindShmNew:
      return sizeof(ShmNewPayload);
    case KindShmAllow:
    case KindShmDelete:
    case KindShmAttach:
    case KindShmDetach:
    case KindRegionWithdrawn:
    case KindAheadTaken:
      return sizeof(ShmIdPayload);
    case KindRegionAhead:
      return sizeof(RegionAheadPayload);
    case KindAheadBound:
      return sizeof(AheadBoundPayload);
    case KindConnected:
      return sizeof(ConnectedPayload);
    case KindControl:
      return sizeof(ControlPayload);
    case KindControlAck:
      return sizeof(ControlAckPayload);
  }
  return NoFixedPayload;
}

uint32_t WordAt(const uint8_t* msg, uint32_t offset) {
  uint32_t word;
  std::memcpy(&word, msg + offset, sizeof(word));
  return word;
}

// What CheckShape must answer, from the layouts alone.
bool ExpectedShape(const uint8_t* msg, uint32_t bytes) {
  if (bytes < HeaderSize || bytes % 4 != 0 || bytes > MaxMessageBytes) return false;
  if (WordAt(msg, 0) != bytes) return false;
  uint32_t kind = WordAt(msg, 4);
  uint32_t fixed = FixedPayloadOf(kind);
  if (fixed != NoFixedPayload) return bytes == HeaderSize + fixed;
  uint32_t countOffset, fixedBytes, itemBytes;
  if (kind == KindReady) {
    countOffset = offsetof(ReadyPayload, count);
    fixedBytes = offsetof(ReadyPayload, regions);
    itemBytes = sizeof(ReturnedRegion);
  } else if (kind == KindNotify) {
    countOffset = offsetof(NotifyPayload, count);
    fixedBytes = offsetof(NotifyPayload, items);
    itemBytes = sizeof(NotifyItem);
  } else {
    return false;
  }
  if (bytes < HeaderSize + fixedBytes) return false;
  uint32_t count = WordAt(msg, HeaderSize + countOffset);
  return count <= MaxItems && bytes == HeaderSize + fixedBytes + count * itemBytes;
}

// The object ids of the entries that a kind claims to be the sender's,
// read at their payload offsets.
std::vector<uint32_t> ClaimedOids(const uint8_t* msg) {
  const uint32_t p = HeaderSize;
  switch (WordAt(msg, 4)) {
    case KindControl:
      return {WordAt(msg, p + offsetof(ControlPayload, observerConnect)),
              WordAt(msg, p + offsetof(ControlPayload, observerNotify))};
    case KindControlAck:
      return {WordAt(msg, p + offsetof(ControlAckPayload, subjectControl)),
              WordAt(msg, p + offsetof(ControlAckPayload, subjectReady))};
    case KindReady:
      return {WordAt(msg, p + offsetof(ReadyPayload, observerNotify))};
    case KindNotify:
      return {WordAt(msg, p + offsetof(NotifyPayload, subject))};
    case KindRegisterService:
      return {WordAt(msg, p + offsetof(RegisterServicePayload, entry))};
    case KindConnected:
      return {WordAt(msg, p + offsetof(ConnectedPayload, observer))};
  }
  return {};
}

// Reasons are lines for people: never empty, never an echo of the message.
void CheckReason(bool passed, const std::string& reason) {
  if (!passed) FUZZ_CHECK(!reason.empty());
  FUZZ_CHECK(reason.size() < 160);
}

void CheckChecks(const uint8_t* msg, uint32_t bytes, bool truncated) {
  std::string reason;
  bool shape = CheckShape(msg, bytes, &reason);
  CheckReason(shape, reason);
  FUZZ_CHECK(shape == ExpectedShape(msg, bytes));
  if (shape) {
    FUZZ_CHECK(WordAt(msg, 0) == bytes);
    FUZZ_CHECK(RouteOf(WordAt(msg, 4)) != Route::Unknown);
  }

  std::string objectReason;
  bool fromObject = CheckObjectMessage(msg, bytes, truncated, &objectReason);
  CheckReason(fromObject, objectReason);
  bool expected = !truncated && shape;
  if (expected) {
    uint32_t destination = WordAt(msg, 8);
    Route route = RouteOf(WordAt(msg, 4));
    expected = (route == Route::ToSystem && destination == 0) ||
               (route == Route::ToObject && destination != 0);
  }
  FUZZ_CHECK(fromObject == expected);

  if (!shape) return;
  std::vector<uint32_t> claimed = ClaimedOids(msg);
  std::vector<uint32_t> senders = {0, 1, WordAt(msg, 8), WordAt(msg, 8) + 1};
  senders.insert(senders.end(), claimed.begin(), claimed.end());
  for (uint32_t sender : senders) {
    bool all = true;
    for (uint32_t oid : claimed) all = all && oid == sender;
    std::string claimReason;
    bool claims = CheckClaimedEntries(msg, sender, &claimReason);
    CheckReason(claims, claimReason);
    FUZZ_CHECK(claims == all);
  }
}

// A receiver has checked word 0 against the datagram before it builds a
// view, so a view is read only on such buffers.
void CheckView(const uint8_t* msg, uint32_t bytes) {
  if (bytes < 4 || WordAt(msg, 0) != bytes) return;
  MessageView view(msg);
  bool valid = bytes >= HeaderSize && bytes % 4 == 0 && bytes <= MaxMessageBytes;
  FUZZ_CHECK(view.Valid() == valid);
  if (!valid) {
    FUZZ_CHECK(view.PayloadBytes() == 0);
    uint8_t none;
    FUZZ_CHECK(view.Read(&none, 0));
    FUZZ_CHECK(!view.Read(&none, 1));
    return;
  }
  FUZZ_CHECK(view.Data() == msg);
  FUZZ_CHECK(view.Length() == bytes);
  FUZZ_CHECK(view.Kind() == WordAt(msg, 4));
  FUZZ_CHECK(view.Destination() == WordAt(msg, 8) && view.Sender() == WordAt(msg, 8));
  FUZZ_CHECK(static_cast<uint32_t>(view.Selector()) == WordAt(msg, 12));
  uint32_t payload = bytes - HeaderSize;
  FUZZ_CHECK(view.PayloadBytes() == payload);
  FUZZ_CHECK(view.Is(view.Kind(), payload));
  FUZZ_CHECK(!view.Is(view.Kind(), payload + 4));
  FUZZ_CHECK(!view.Is(view.Kind() + 1, payload));

  std::vector<uint8_t> copy(payload + 1, 0xA5);
  FUZZ_CHECK(view.Read(copy.data(), payload));
  FUZZ_CHECK(std::memcmp(copy.data(), msg + HeaderSize, payload) == 0);
  FUZZ_CHECK(copy[payload] == 0xA5);
  FUZZ_CHECK(!view.Read(copy.data(), payload + 1));

  // As<>: the payload, and zeros beyond the message.
  auto notify = view.As<NotifyPayload>();
  const auto* raw = reinterpret_cast<const uint8_t*>(&notify);
  for (uint32_t i = 0; i < sizeof(notify); ++i) {
    FUZZ_CHECK(raw[i] == (i < payload ? msg[HeaderSize + i] : 0));
  }
}

// A frame of the message's header words and payload: whole words, the
// padding zero, and the same verdict of CheckShape as the layouts give.
void CheckFrame(const uint8_t* msg, uint32_t bytes) {
  if (bytes < HeaderSize) return;
  uint32_t payload = bytes - HeaderSize;
  Frame frame(WordAt(msg, 4), WordAt(msg, 8), static_cast<int32_t>(WordAt(msg, 12)),
              msg + HeaderSize, payload);
  uint32_t length = HeaderSize + (payload + 3) / 4 * 4;
  FUZZ_CHECK(frame.Bytes() == length);
  FUZZ_CHECK(frame.ToVector().size() * 4 == length);
  const auto* framed = reinterpret_cast<const uint8_t*>(frame.Words());
  FUZZ_CHECK(std::memcmp(framed + 4, msg + 4, HeaderSize - 4) == 0);
  FUZZ_CHECK(std::memcmp(framed + HeaderSize, msg + HeaderSize, payload) == 0);
  for (uint32_t i = HeaderSize + payload; i < length; ++i) FUZZ_CHECK(framed[i] == 0);
  std::string reason;
  FUZZ_CHECK(CheckShape(framed, length, &reason) == ExpectedShape(framed, length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bool truncated = size > MaxMessageBytes;
  uint32_t bytes = truncated ? MaxMessageBytes : static_cast<uint32_t>(size);
  // Exactly the datagram: a read beyond it is caught.
  std::unique_ptr<uint8_t[]> msg(new uint8_t[bytes]);
  if (bytes > 0) std::memcpy(msg.get(), data, bytes);
  CheckChecks(msg.get(), bytes, truncated);
  CheckView(msg.get(), bytes);
  CheckFrame(msg.get(), bytes);
  if (bytes >= 8) {
    uint32_t kind = WordAt(msg.get(), 4);
    std::string name = KindName(kind);
    bool known = RouteOf(kind) != Route::Unknown;
    FUZZ_CHECK(name == (known ? name : "kind " + std::to_string(kind)));
    FUZZ_CHECK(!known || name.rfind("Kind", 0) == 0);
  }
  return 0;
}
