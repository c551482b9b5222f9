// Captures what the runtime sends while a test runs without a system, and
// builds the messages a system would deliver (sender stamped in word 2).
#ifndef TESTS_SUPPORT_MESSAGE_CAPTURE_H_
#define TESTS_SUPPORT_MESSAGE_CAPTURE_H_

#include <cstdint>
#include <cstring>
#include <ostream>
#include <vector>

#include "platform/runtime/messaging.h"
#include "platform/transport/wire.h"

using Words = std::vector<uint32_t>;

// Every message sent while one exists, in order. One at a time.
class MessageCapture {
 public:
  MessageCapture() {
    Sent().clear();
    Attach();
  }
  ~MessageCapture() { Detach(); }
  MessageCapture(const MessageCapture&) = delete;
  MessageCapture& operator=(const MessageCapture&) = delete;

  // Until Attach, every send fails, as in a process without a system.
  void Detach() const { messaging::SetMessageSinkForTesting(nullptr); }
  void Attach() const {
    messaging::SetMessageSinkForTesting([](const Words& words) { Sent().push_back(words); });
  }

  std::vector<Words>& All() const { return Sent(); }
  // Removes and returns the messages sent so far.
  std::vector<Words> Take() const {
    std::vector<Words> taken;
    taken.swap(Sent());
    return taken;
  }

 private:
  static std::vector<Words>& Sent() {
    static std::vector<Words> sent;
    return sent;
  }
};

// A message as the system delivers it: from `sender` to `selector`.
template <typename Payload>
Words Delivered(uint32_t kind, OID sender, int32_t selector, const Payload& payload,
                uint32_t bytes = sizeof(Payload)) {
  return wire::Frame(kind, sender, selector, &payload, bytes).ToVector();
}

// The payload of a sent message, copied out.
template <typename Payload>
Payload PayloadOf(const Words& words) {
  return wire::MessageView(words.data()).As<Payload>();
}

// How test failures show an entry: "<oid>:<selector>".
inline void PrintTo(const EntryAddress& entry, std::ostream* out) {
  *out << wire::EntryText(entry);
}

inline uint32_t KindOf(const Words& words) { return words[1]; }
inline EntryAddress DestinationOf(const Words& words) {
  return EntryAddress{words[2], static_cast<int32_t>(words[3])};
}

#endif  // TESTS_SUPPORT_MESSAGE_CAPTURE_H_
