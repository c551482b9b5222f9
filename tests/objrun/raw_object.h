// RawObject: the object side of the wire protocol, spoken directly, for
// the test objects that objrun's tests boot. It uses the platform's system
// channel and OS calls, not the object runtime, so that every message an
// object sends is exactly the one the test wants.
//
// Single-threaded, like every object.
#ifndef TESTS_OBJRUN_RAW_OBJECT_H_
#define TESTS_OBJRUN_RAW_OBJECT_H_

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/os/types.h"
#include "platform/transport/system_channel.h"
#include "platform/transport/wire.h"

using Message = std::vector<uint32_t>;

class RawObject {
 public:
  // Takes the process's channel to objrun; ends the process when there is none.
  RawObject();
  RawObject(const RawObject&) = delete;
  RawObject& operator=(const RawObject&) = delete;

  OID Self() const { return channel_->Self(); }

  // Sends `kind` with `payload` to entry `selector` of object `to` (0: the
  // system).
  void Send(uint32_t kind, OID to, int32_t selector, const void* payload, uint32_t bytes);
  // The same, answering whether it went (for a channel: whether its
  // backlog took it), without a line.
  bool Offer(uint32_t kind, OID to, int32_t selector, const void* payload, uint32_t bytes);
  // Sends `bytes` bytes exactly as given, with `fd` when >= 0.
  void SendBytes(const void* msg, uint32_t bytes, int fd = -1);

  // A system call: sends `kind` with `payload` (and `fd` when >= 0) and
  // waits for the reply. Answers its status; fills `value` and `replyFd`
  // (a descriptor that came with the reply, or -1) when not null.
  sError Call(uint32_t kind, const void* payload, uint32_t bytes, int fd, uint32_t* value,
              int* replyFd);

  // Blocks for the next message straight from the socket, with the
  // descriptor that came with it (or -1) in `fd`. Only for a scenario that
  // has nothing kept by Call. False when the system has gone.
  bool ReceiveRaw(Message* msg, int* fd);
  // The same keeping up to three descriptors (`fds`, `count` of them).
  bool ReceiveRawWithFds(Message* msg, int* fds, int* count);
  // Sends `bytes` bytes straight on the socket to objrun, whatever they
  // are: not on a channel to a peer.
  void SendOnSystemSocket(const void* msg, uint32_t bytes);
  // The descriptor of the socket to objrun.
  static int SystemSocket();

  void RegisterService(int32_t selector, const char* name);

  // A call that changes nothing: when it returns, objrun has handled every
  // message this object sent before it.
  void Sync();

  // The entry loop. A lifecycle message goes to `lifecycle` and is then
  // answered with status 0; every other message goes to `message`. Answers
  // 0 at KindExit, 1 when the system has gone.
  int Run(const std::function<void(int32_t selector)>& lifecycle,
          const std::function<void(const Message& msg)>& message);

 private:
  SystemChannel* channel_;
};

// The payload of `msg` as a `Payload`; zeros where the message is shorter.
template <typename Payload>
Payload PayloadOf(const Message& msg) {
  return msg.size() >= 4 ? wire::MessageView(msg.data()).As<Payload>() : Payload{};
}

// The scenario the object plays, from its script (tests/support/script.h),
// $PROBE_DIR/<program name>.script: at most one line "scenario NAME";
// empty when the script has none.
std::string Scenario();

// "Init", "Start", "Stop", "Destroy".
const char* LifecycleName(int32_t selector);

// "0x5a".
std::string Hex(unsigned value);

using wire::EntryText;

#endif  // TESTS_OBJRUN_RAW_OBJECT_H_
