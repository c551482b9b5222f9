// objrun's side of the shared memory calls, played by a thread of the test
// at the other end of the process's system socket, for the tests that look
// at what the object side does with region descriptors and mappings: ids
// from 1000 up for a new region, a memfd of `regionBytes` made for each
// attach, and every call shown to the test first. It shares the test's
// descriptor table, so it closes its own copies at once: what stays open is
// the object side's.
//
// One per process: the system channel is the process's, taken from the
// environment once. Start it from SetUpTestSuite, stop it from
// TearDownTestSuite.
#ifndef TESTS_PLATFORM_OS_MEMORY_SYSTEM_H_
#define TESTS_PLATFORM_OS_MEMORY_SYSTEM_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/os/fd_passing.h"
#include "platform/transport/system_channel.h"
#include "platform/transport/wire.h"

class MemorySystem {
 public:
  // Sees each call before it is answered; a detach is not answered. It may
  // fill the attach reply's creator. Called on the system's thread.
  using Watch = void (*)(const wire::MessageView& call, wire::SysReplyPayload* reply);

  static void Start(uint32_t regionBytes, Watch watch = nullptr) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    setenv("OBJRUN_FD", std::to_string(ends[0]).c_str(), 1);
    setenv("OBJRUN_OID", "3", 1);
    ASSERT_NE(SystemChannel::Get(), nullptr);
    socket_ = ends[1];
    thread_ = new std::thread(Serve, ends[1], regionBytes, watch);
  }

  // Sends region `id`'s descriptor ahead, as objrun does, and closes the
  // test's `memfd`; the object reads it at its next call.
  static void Push(MemoryRegionID id, int memfd, uint32_t size, OID creator) {
    wire::RegionAheadPayload payload{id, size, creator};
    wire::Frame push(wire::KindRegionAhead, 0, 0, &payload, sizeof(payload));
    ASSERT_EQ(fdpass::SendWithFd(socket_, push.Words(), push.Bytes(), memfd, 0),
              static_cast<ssize_t>(push.Bytes()));
    close(memfd);
  }
  static void Withdraw(MemoryRegionID id) {
    wire::ShmIdPayload payload{id, {0, 0, 0}};
    wire::Frame withdraw(wire::KindRegionWithdrawn, 0, 0, &payload, sizeof(payload));
    ASSERT_EQ(send(socket_, withdraw.Words(), withdraw.Bytes(), 0),
              static_cast<ssize_t>(withdraw.Bytes()));
  }

  // The object's end stays open for the process's life (the channel is the
  // process's); ending the system's end ends the thread.
  static void Stop() {
    shutdown(socket_, SHUT_RDWR);
    thread_->join();
    delete thread_;
    close(socket_);
  }

 private:
  static void Serve(int socket, uint32_t regionBytes, Watch watch) {
    uint32_t nextID = 1000;
    for (;;) {
      uint32_t words[wire::MaxMessageBytes / 4];
      int fd = -1;
      bool truncated = false;
      if (fdpass::ReceiveWithFd(socket, words, sizeof(words), 0, &fd, &truncated) <= 0) break;
      if (fd >= 0) close(fd);
      wire::MessageView call(words);
      wire::SysReplyPayload reply{words[1], sSUCCESS, 0, 0};
      if (watch != nullptr) watch(call, &reply);
      // Not answered: a detach, the bound of descriptors ahead and their answers.
      if (call.Kind() == wire::KindShmDetach || call.Kind() == wire::KindAheadBound ||
          call.Kind() == wire::KindAheadTaken) {
        continue;
      }
      int replyFd = -1;
      if (call.Kind() == wire::KindShmNew) {
        reply.value = nextID++;
      } else if (call.Kind() == wire::KindShmAttach) {
        replyFd = memfd_create("attached", MFD_CLOEXEC);
        if (ftruncate(replyFd, regionBytes) != 0) reply.status = sFAIL;
        reply.value = regionBytes;
      }
      wire::Frame answer(wire::KindSysReply, 0, 0, &reply, sizeof(reply));
      fdpass::SendWithFd(socket, answer.Words(), answer.Bytes(), replyFd, 0);
      if (replyFd >= 0) close(replyFd);
    }
  }

  static inline int socket_ = -1;
  static inline std::thread* thread_ = nullptr;
};

#endif  // TESTS_PLATFORM_OS_MEMORY_SYSTEM_H_
