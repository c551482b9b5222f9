// The object's end of its link to the system (objrun).
//
// objrun starts every object with one end of a SOCK_SEQPACKET socketpair and
// its object id in the environment (OBJRUN_FD, OBJRUN_OID). Without them the
// process runs without a system: Get() answers null and the OS layer serves
// every call inside the process.
//
// All traffic goes through the Transport interface, so a faster path
// (direct channels, shared-memory rings) can replace the socket without
// touching the objects.
#ifndef PLATFORM_OS_SYSTEM_CHANNEL_H_
#define PLATFORM_OS_SYSTEM_CHANNEL_H_

#include <cstdint>
#include <deque>
#include <vector>

#include "platform/os/types.h"

// Moves whole messages, each optionally with one file descriptor.
class Transport {
 public:
  virtual ~Transport() = default;
  // Sends one message of `bytes` bytes; `fd` >= 0 travels with it.
  virtual bool Send(const void* msg, uint32_t bytes, int fd) = 0;
  // Blocks for the next message. `fd` receives a passed descriptor or -1.
  // False when the peer has gone.
  virtual bool Receive(std::vector<uint32_t>* msg, int* fd) = 0;
};

class SystemChannel {
 public:
  // The process's channel to the system, or null when no system started it.
  static SystemChannel* Get();

  // This object's id as the system assigned it.
  OID SelfOID() const { return self_; }

  // Sends one message as built by the caller (word 2: destination).
  bool Send(const void* msg, uint32_t bytes, int fd = -1);

  // Sends a call to the system and waits for its KindSysReply. Messages that
  // arrive meanwhile are kept, in order, for the entry loop. `reply` gets
  // the reply's words, `replyFd` a descriptor passed with it (or -1).
  bool Call(const void* msg, uint32_t bytes, int sendFd, std::vector<uint32_t>* reply,
            int* replyFd);

  // The next message for the entry loop: one kept by Call, else from the
  // transport. False when the system has gone.
  bool Next(std::vector<uint32_t>* msg);

 private:
  SystemChannel(Transport* transport, OID self);
  Transport* transport_;
  OID self_;
  std::deque<std::vector<uint32_t>> kept_;
};

// This process's object id: the system's when there is one, else 1.
OID SelfOID();

#endif  // PLATFORM_OS_SYSTEM_CHANNEL_H_
