// The object's link to the system (objrun): its end of a SOCK_SEQPACKET
// socketpair, on which it sends messages and calls to the system and reads
// what the system sends, descriptors and all.
//
// A call (Call) sends and then blocks until the system's KindSysReply; what
// else the system sends in between is handed, in order, to the caller's
// handler, which keeps it for the entry loop. The link also keeps what the
// loop needs to share its attention fairly between the rings and the
// system: whether epoll last said the socket is readable, and how many ring
// messages were read since the socket was last looked at (Starved).
//
// Single-threaded, like everything in an object.
#ifndef PLATFORM_TRANSPORT_SYSTEM_LINK_H_
#define PLATFORM_TRANSPORT_SYSTEM_LINK_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/os/fd_passing.h"
#include "platform/os/types.h"
#include "platform/transport/counter_page.h"
#include "platform/transport/wire.h"

class SystemLink {
 public:
  // Ring messages read before the system socket is looked at again,
  // however busy the channels are: a flood on a channel cannot starve the
  // system.
  static constexpr uint32_t SystemEvery = 64;

  // A message from the system, with the descriptors that came with it
  // (closed by whoever takes them, else by CloseAll).
  struct Received {
    std::vector<uint32_t> words;
    int fds[fdpass::MaxFds];
    int count = 0;
  };
  // What a call does with a message that is not its reply.
  using Others = std::function<void(Received* got)>;

  // `socket`: the descriptor objrun passed (OBJRUN_FD); `counts`: this
  // object's page, where sent and received messages to and from the system
  // are counted.
  SystemLink(int socket, counters::ObjectCounts* counts);
  SystemLink(const SystemLink&) = delete;
  SystemLink& operator=(const SystemLink&) = delete;

  int Socket() const { return socket_; }

  // Sends one message to the system, with `fd` when it is not -1.
  bool Send(const void* msg, uint32_t bytes, int fd);
  // One message from the socket; `wait`: block for it. 1: a message (its
  // words empty when the datagram was no whole words), 0: none now, -1: the
  // system has gone (Gone from then on).
  int Receive(Received* got, bool wait);
  bool Gone() const { return gone_; }

  // Sends a call and waits for its KindSysReply: `reply` gets its words,
  // `replyFd` a descriptor passed with it (or -1). Messages that arrive
  // meanwhile go to `others`, in order. False when the system has gone.
  bool Call(const void* msg, uint32_t bytes, int sendFd, std::vector<uint32_t>* reply, int* replyFd,
            const Others& others);
  // A call of `kind` with `payload`, answered by a KindSysReply of the same
  // kind: its status, with its value, creator and descriptor where asked
  // (null: not wanted). sUNAVAILABLE when the system has gone, sFAIL for a
  // reply that is not one.
  sError SystemCall(wire::Kind kind, const void* payload, uint32_t payloadBytes, int sendFd,
                    uint32_t* value, int* replyFd, uint32_t* creator, const Others& others);

  // Whether the socket may hold something: epoll said so, or was not asked
  // yet.
  bool Readable() const { return readable_; }
  void SetReadable(bool readable) { readable_ = readable; }
  // One ring message read; Starved once SystemEvery have been since the
  // socket was last looked at (Looked).
  void RingMessageRead() { ++sinceLooked_; }
  bool Starved() const { return sinceLooked_ >= SystemEvery; }
  void Looked() { sinceLooked_ = 0; }

 private:
  int socket_;
  counters::ObjectCounts* counts_;
  bool gone_ = false;
  bool readable_ = true;
  uint32_t sinceLooked_ = 0;
};

#endif  // PLATFORM_TRANSPORT_SYSTEM_LINK_H_
