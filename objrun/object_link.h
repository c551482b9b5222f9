// How objrun moves messages to and from one object. The run uses only this
// interface, so a faster transport (direct channels, shared-memory rings)
// can replace the socket without touching the rest of objrun.
//
// A link never blocks objrun: a message that the object is not reading yet
// waits in the link's backlog, so one stuck object cannot stall the others.
#ifndef OBJRUN_OBJECT_LINK_H_
#define OBJRUN_OBJECT_LINK_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/transport/wire.h"

// One datagram as it arrived. `words` holds `bytes` bytes (at most
// wire::MaxMessageBytes); `truncated` says the datagram was longer.
struct Datagram {
  uint32_t words[wire::MaxMessageBytes / 4];
  uint32_t bytes;
  bool truncated;
  int fd;  // a descriptor that came with it, or -1; owned by whoever holds the datagram
};

// A descriptor that objrun holds, closed when its last holder lets go. The
// region table holds one per region, and a message waiting in a backlog
// shares it: no descriptor is duplicated for a queued message.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};
using SharedDescriptor = std::shared_ptr<const Descriptor>;
using SharedDescriptors = std::vector<SharedDescriptor>;

class ObjectLink {
 public:
  enum class Receipt {
    Message,  // `datagram` holds the next message
    Nothing,  // nothing to read now
    Closed,   // the object has closed its end
  };

  virtual ~ObjectLink() = default;

  // The descriptor to poll: readable when a message (or the end) is there,
  // writable when the backlog may move on.
  virtual int PollFd() const = 0;

  // Reads the next message without waiting. A passed descriptor lands in
  // datagram->fd, owned by the caller.
  virtual Receipt Receive(Datagram* datagram) = 0;

  // Sends `bytes` bytes of `msg`, with descriptor `fd` when not null. When
  // the object is not reading, the message (sharing `fd`) waits in the
  // backlog. When the kernel refuses to pass the descriptor, `instead` (also
  // `bytes` long; required with a descriptor) goes in its place, without
  // one. False when the link is closed or the backlog full.
  bool Send(const void* msg, uint32_t bytes, const SharedDescriptor& fd = nullptr,
            const void* instead = nullptr) {
    return Send(msg, bytes, fd != nullptr ? SharedDescriptors{fd} : SharedDescriptors{}, instead);
  }
  // The same with up to fdpass::MaxFds descriptors; without `instead`, a
  // message whose descriptors the kernel refuses is not sent (false).
  virtual bool Send(const void* msg, uint32_t bytes, const SharedDescriptors& fds,
                    const void* instead) = 0;

  // Whether messages wait in the backlog, and moving them on.
  virtual bool HasBacklog() const = 0;
  virtual void Flush() = 0;

  // Whether a message is on its way: in the backlog, sent but not read by
  // the object yet, or sent by the object and not read by objrun yet.
  virtual bool InTransit() const = 0;

  // The object has ended: from now on Receive answers what was queued at
  // this moment and then Closed, however much more comes (a process that
  // the object started may still hold its end and write).
  virtual void EndAtQueued() = 0;
  // After EndAtQueued's last message: whether more was queued behind it or
  // another process still holds the object's end.
  virtual bool WrittenAfterEnd() const = 0;
};

// A new SOCK_SEQPACKET socketpair: answers objrun's end and puts the
// object's end (close-on-exec) in `objectFd`; null on failure.
std::unique_ptr<ObjectLink> NewSocketLink(int* objectFd);

#endif  // OBJRUN_OBJECT_LINK_H_
