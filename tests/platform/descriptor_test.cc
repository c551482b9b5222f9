// The descriptors of shared memory regions on the object's side, with the
// test as the system: a thread plays objrun at the other end of the
// object's socket, keeping what it is sent as objrun does and handing out a
// memfd of its own for every attach. However many regions the object
// creates or attaches, it keeps none of their descriptors: a mapping holds
// its memory by itself.
//
// Its own program: the system channel is the process's, taken from the
// environment once.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/fd_passing.h"
#include "platform/os/os.h"
#include "platform/transport/system_channel.h"
#include "platform/transport/wire.h"

namespace {

constexpr uint32_t RegionBytes = 8192;

// The process's open descriptors, once the system thread has closed its
// copies of the last call's: a round trip of its own makes sure of it.
int OpenDescriptors() {
  MemoryRegionID id = 0;
  void* base = nullptr;
  EXPECT_EQ(NewSharedMemoryRegion(16, 2, &id, &base), sSUCCESS);
  EXPECT_EQ(DeleteSharedMemoryRegion(id), sSUCCESS);
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
  closedir(dir);
  return count - 1;  // the directory's own
}

// objrun's side of the shared memory calls: ids from 1000 up, and a memfd
// made for each attach. It shares the test's descriptor table, so it closes
// its own copies at once: what stays open is the object side's.
void Serve(int socket) {
  uint32_t nextID = 1000;
  for (;;) {
    uint32_t words[wire::MaxMessageBytes / 4];
    int fd = -1;
    bool truncated = false;
    if (fdpass::ReceiveWithFd(socket, words, sizeof(words), 0, &fd, &truncated) <= 0) break;
    if (fd >= 0) close(fd);
    wire::SysReplyPayload reply{words[1], sSUCCESS, 0, 0};
    int replyFd = -1;
    if (words[1] == wire::KindShmNew) {
      reply.value = nextID++;
    } else if (words[1] == wire::KindShmAttach) {
      replyFd = memfd_create("attached", MFD_CLOEXEC);
      if (ftruncate(replyFd, RegionBytes) != 0) reply.status = sFAIL;
      reply.value = RegionBytes;
    }
    wire::Frame answer(wire::KindSysReply, 0, 0, &reply, sizeof(reply));
    fdpass::SendWithFd(socket, answer.Words(), answer.Bytes(), replyFd, 0);
    if (replyFd >= 0) close(replyFd);
  }
}

class DescriptorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    setenv("OBJRUN_FD", std::to_string(ends[0]).c_str(), 1);
    setenv("OBJRUN_OID", "3", 1);
    ASSERT_NE(SystemChannel::Get(), nullptr);
    system_ = ends[1];
    server_ = new std::thread(Serve, ends[1]);
  }
  // The object's end stays open for the process's life (the channel is
  // the process's); ending the system's end ends the thread.
  static void TearDownTestSuite() {
    shutdown(system_, SHUT_RDWR);
    server_->join();
    delete server_;
    close(system_);
  }

  static int system_;
  static std::thread* server_;
};

int DescriptorTest::system_ = -1;
std::thread* DescriptorTest::server_ = nullptr;

TEST_F(DescriptorTest, ACreatedRegionKeepsNoDescriptor) {
  int before = OpenDescriptors();
  std::vector<MemoryRegionID> ids;
  for (int i = 0; i < 50; ++i) {
    MemoryRegionID id = 0;
    void* base = nullptr;
    ASSERT_EQ(NewSharedMemoryRegion(RegionBytes, 2, &id, &base), sSUCCESS);
    static_cast<uint8_t*>(base)[RegionBytes - 1] = 1;
    ids.push_back(id);
  }
  EXPECT_EQ(OpenDescriptors(), before);
  for (MemoryRegionID id : ids) EXPECT_EQ(DeleteSharedMemoryRegion(id), sSUCCESS);
}

TEST_F(DescriptorTest, AnAttachedRegionKeepsNoDescriptorAndStaysUsable) {
  int before = OpenDescriptors();
  std::vector<uint8_t*> bases;
  for (MemoryRegionID id = 1; id <= 50; ++id) {
    void* base = nullptr;
    uint32_t size = 0;
    ASSERT_EQ(AttachMemoryRegion(id, &base, &size), sSUCCESS);
    EXPECT_EQ(size, RegionBytes);
    bases.push_back(static_cast<uint8_t*>(base));
  }
  EXPECT_EQ(OpenDescriptors(), before);
  // The memory is there without the descriptor.
  for (uint8_t* base : bases) {
    base[0] = 7;
    EXPECT_EQ(base[RegionBytes - 1], 0);
  }
  for (MemoryRegionID id = 1; id <= 50; ++id) EXPECT_EQ(DetachMemoryRegion(id), sSUCCESS);
}

}  // namespace
