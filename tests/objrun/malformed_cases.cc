/*
 * Builds lists of deliberately bad messages, each paired with the refusal text expected for it.
 * One helper lays out header and payload for every case, small builders fill the payloads, and the
 * payload faults that both destinations refuse alike are built once and joined into both public
 * lists. Nothing is kept between calls: the ids passed in go into the messages and, where a reason
 * names them, into its text. Many sizes and limits are literals, so a change to the wire layouts
 * must be carried into both the numbers and the reasons here.
 */
#include "tests/objrun/malformed_cases.h"

#include <cstring>

#include "platform/transport/wire.h"

namespace {

// A message of `bytes` bytes whose header says `length`, `kind`, `to`, and
// whose payload words follow.
MalformedCase Make(const char* name, uint32_t bytes, uint32_t length, uint32_t kind, uint32_t to,
                   std::vector<uint32_t> payload, const std::string& reason) {
  // `length` is not checked against `bytes`, so a header can lie: the "length word" case sends 16
  // bytes but says 20.
  std::vector<uint32_t> words = {length, kind, to, 0};
  words.insert(words.end(), payload.begin(), payload.end());
  // Only grows, so `words` always covers `bytes`. With 4100 bytes and no payload, 4 words become
  // 1025. With 8 bytes the 4 header words stay, and `bytes` alone cuts the message short.
  if (words.size() * 4 < bytes) words.resize((bytes + 3) / 4, 0);
  return MalformedCase{name, words, bytes, reason};
}

std::vector<uint32_t> Zeros(size_t n) { return std::vector<uint32_t>(n, 0); }

// `words` must be greater than `countIndex`, since neither write is bounds-checked. The count is
// independent of the size, so the two can be made to disagree.
std::vector<uint32_t> Counted(uint32_t leading, uint32_t countIndex, uint32_t count, size_t words) {
  std::vector<uint32_t> payload = Zeros(words);
  payload[0] = leading;
  payload[countIndex] = count;
  return payload;
}

std::vector<uint32_t> ServiceFor(OID oid, bool terminated) {
  std::vector<uint32_t> payload = Zeros(sizeof(wire::RegisterServicePayload) / 4);
  payload[0] = oid;
  payload[1] = 4;
  std::vector<char> name(wire::MaxServiceName + 1, 'x');
  // The 14 bytes are 13 characters and the literal's NUL. Without this copy the whole field is
  // 'x', so no NUL ends the name.
  if (terminated) std::memcpy(name.data(), "Test.Forged.S", 14);
  std::memcpy(payload.data() + 2, name.data(), name.size());
  return payload;
}

// Messages whole and of a known kind whose payload does not fit it: the
// stateless checks refuse them alike wherever they arrive, at objrun or on
// a channel. `self` sends them to `to`.
std::vector<MalformedCase> PayloadCases(OID self, OID to) {
  using namespace wire;
  const uint32_t notify = KindNotify;
  // Each case should break one rule only. A notify grows by 12 bytes an item: count 2 needs 52, so
  // count 14 needs 52 + 12 * 12 = 196, exactly what is sent, leaving the limit of 13 as the only
  // fault.
  return {
      Make("unknown kind", 16, 16, 99, 0, {}, "unknown kind 99"),
      Make("payload length", 36, 36, KindShmAllow, 0, Zeros(5),
           "KindShmAllow needs 32 bytes, got 36"),
      Make("notify count over 13", 196, 196, notify, to, Counted(self, 2, 14, 45),
           "KindNotify count 14 is over 13"),
      Make("notify count and length", 40, 40, notify, to, Counted(self, 2, 2, 6),
           "KindNotify with count 2 needs 52 bytes, got 40"),
      Make("ready too short", 24, 24, KindReady, to, Zeros(2),
           "KindReady needs at least 32 bytes, got 24"),
      Make("ready count and length", 32, 32, KindReady, to, Counted(self, 3, 1, 4),
           "KindReady with count 1 needs 40 bytes, got 32"),
  };
}

}  // namespace

std::vector<MalformedCase> MalformedCases(OID self) {
  using namespace wire;
  const std::string me = std::to_string(self);
  const uint32_t notify = KindNotify;
  std::vector<MalformedCase> cases = {
      Make("empty datagram", 0, 0, 0, 0, {}, "0 bytes, shorter than the 16-byte header"),
      Make("short", 8, 8, KindShmNew, 0, {}, "8 bytes, shorter than the 16-byte header"),
      Make("odd size", 18, 18, KindShmNew, 0, Zeros(1), "18 bytes, not a whole number of words"),
      Make("too long", MaxMessageBytes + 4, MaxMessageBytes + 4, KindShmNew, 0, {},
           "longer than 4096 bytes"),
      Make("length word", 16, 20, KindWithdrawServices, 0, {},
           "length word says 20 bytes, the message has 16"),
      Make("system's kind", 16, 16, KindExit, self, {}, "KindExit is sent only by the system"),
      // Only objrun hands out a descriptor for an id.
      Make("descriptor ahead", 28, 28, KindRegionAhead, 0, Zeros(3),
           "KindRegionAhead is sent only by the system"),
      Make("call to an object", 32, 32, KindShmAllow, self, Zeros(4),
           "KindShmAllow is for the system, not object " + me),
      Make("routed kind to the system", 28, 28, notify, 0, Zeros(3),
           "KindNotify needs an object as destination, not the system"),
      Make("service of another object", 152, 152, KindRegisterService, 0,
           ServiceFor(self + 7, true),
           "KindRegisterService gives entry " + std::to_string(self + 7) +
               ":4, which is not an entry of the sender"),
      Make("service name without NUL", 152, 152, KindRegisterService, 0, ServiceFor(self, false),
           "KindRegisterService: the name is not ended by a NUL within 128 bytes"),
      Make("connected, never connected", 36, 36, KindConnected, 0, {1, 4, self, 6, 0},
           "KindConnected for 1:4 -> " + me + ":6, a connection the service manager did not make"),
      Make("connected for another observer", 36, 36, KindConnected, 0, {1, 4, self + 1, 6, 0},
           "KindConnected gives observer " + std::to_string(self + 1) +
               ":6, which is not an entry of the sender"),
  };
  // Addressed to the sender itself, so the routed kinds have an object as destination and only
  // their payload is wrong.
  std::vector<MalformedCase> payloads = PayloadCases(self, self);
  cases.insert(cases.end(), payloads.begin(), payloads.end());
  return cases;
}

std::vector<MalformedCase> ChannelMalformedCases(OID self, OID peer) {
  using namespace wire;
  const uint32_t notify = KindNotify;
  const std::string entry = std::to_string(peer) + ":77";
  // A well-formed notification of one item from `self`, but to entry 77,
  // which `peer` never announced.
  std::vector<uint32_t> one = Counted(self, 2, 1, NotifyLayout.Bytes(1) / 4);
  one[1] = 4;
  const uint32_t oneBytes = HeaderSize + NotifyLayout.Bytes(1);
  MalformedCase unannounced =
      Make("notify to an entry not announced", oneBytes, oneBytes, notify, 0, one,
           "KindNotify to entry " + entry +
               ", which this object did not announce to the sender as its notify entry");
  // Make leaves word 3, the destination entry, at 0, so it is set here. It must match the 77 in
  // `entry`, or the expected reason would name another entry.
  unannounced.words[3] = 77;
  // These shared cases suit a ring because their length word equals the bytes sent and is a
  // multiple of 4. A case added below must keep to that too.
  std::vector<MalformedCase> cases = PayloadCases(self, peer);
  cases.push_back(Make("a kind for the system", 32, 32, KindShmAllow, 0, Zeros(4),
                       "KindShmAllow is not a message between objects"));
  // No peer can hand this object a descriptor for an id.
  cases.push_back(Make("a descriptor ahead", 28, 28, KindRegionAhead, 0, Zeros(3),
                       "KindRegionAhead is not a message between objects"));
  cases.push_back(unannounced);
  return cases;
}
