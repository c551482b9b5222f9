// What an object sends while a target runs without a system: captured by
// the messaging layer's test sink, and checked as objrun checks every
// message an object sends.
#ifndef FUZZ_SENT_MESSAGES_H_
#define FUZZ_SENT_MESSAGES_H_

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/os/os.h"
#include "platform/runtime/messaging.h"
#include "platform/transport/wire.h"

namespace fuzz {

using Words = std::vector<uint32_t>;

// Every message sent since the target last cleared it, in order.
inline std::vector<Words>& Sent() {
  static std::vector<Words> sent;
  return sent;
}

// From now on every message goes to Sent().
inline void InstallSink() {
  messaging::SetMessageSinkForTesting([](const Words& words) { Sent().push_back(words); });
}

// A message that objrun would pass from this object: its shape, its route
// and the entries that claim to be the sender's.
inline void CheckSent(const Words& words) {
  std::string reason;
  uint32_t bytes = static_cast<uint32_t>(words.size() * 4);
  bool passes = wire::CheckObjectMessage(words.data(), bytes, false, &reason) &&
                wire::CheckClaimedEntries(words.data(), SelfOID(), &reason);
  if (!passes) std::fprintf(stderr, "sent a message the system refuses: %s\n", reason.c_str());
  FUZZ_CHECK(passes);
}

}  // namespace fuzz

#endif  // FUZZ_SENT_MESSAGES_H_
