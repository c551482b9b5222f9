// A test object with no services. It prints every lifecycle message, and,
// by scenario, sends what objrun must drop, ends on its own, or stops
// listening. Two scenarios give it a service, for a peer that dies again
// and again: "hub" registers Hub.S (entry 4) and makes an allowed region at
// Init (id 2 when it is object 1); "crash" registers Crash.O (entry 6),
// reports the handshake of its connection finished at once, and at Start
// attaches region 2, makes an allowed region of its own and exits with 3.
//
// It creates a region from a static constructor, before main, as objects
// do: objrun must serve system calls from the first moment.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <vector>

#include "platform/os/os.h"
#include "tests/objrun/malformed_cases.h"
#include "tests/objrun/raw_object.h"

namespace {

struct EarlyRegion {
  EarlyRegion() {
    void* base = nullptr;
    status = NewSharedMemoryRegion(4096, 2, &id, &base);
  }
  MemoryRegionID id = 0;
  sError status;
};
EarlyRegion earlyRegion;

// The descriptor-checking answers of KindShmNew.
void OfferBadDescriptors(RawObject* self, const std::string& me) {
  wire::ShmNewPayload request{8192, 2};
  std::cout << me << "KindShmNew without a descriptor: "
            << self->Call(wire::KindShmNew, &request, sizeof(request), -1, nullptr, nullptr)
            << std::endl;
  int shortFd = memfd_create("short", MFD_CLOEXEC);
  if (ftruncate(shortFd, 4096) != 0) std::cout << me << "ftruncate failed" << std::endl;
  std::cout << me << "KindShmNew with a memfd shorter than claimed: "
            << self->Call(wire::KindShmNew, &request, sizeof(request), shortFd, nullptr, nullptr)
            << std::endl;
  close(shortFd);
  int unsealedFd = memfd_create("unsealed", MFD_CLOEXEC);
  if (ftruncate(unsealedFd, 8192) != 0) std::cout << me << "ftruncate failed" << std::endl;
  std::cout << me << "KindShmNew with a memfd that can still shrink: "
            << self->Call(wire::KindShmNew, &request, sizeof(request), unsealedFd, nullptr, nullptr)
            << std::endl;
  close(unsealedFd);
  int pipeFds[2];
  if (pipe(pipeFds) != 0) std::cout << me << "pipe failed" << std::endl;
  request.size = 0;
  std::cout << me << "KindShmNew with a pipe: "
            << self->Call(wire::KindShmNew, &request, sizeof(request), pipeFds[0], nullptr, nullptr)
            << std::endl;
  close(pipeFds[0]);
  close(pipeFds[1]);
}

// Hands objrun `count` sealed memfds of 4096 bytes, allowing each region it
// takes and closing every memfd at once, as a careless object would.
void MakeRegions(RawObject* self, const std::string& me, int count) {
  int made = 0;
  int refused = 0;
  sError refusal = sSUCCESS;
  for (int i = 0; i < count; ++i) {
    int fd = memfd_create("flood", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ftruncate(fd, 4096) != 0 ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) {
      std::cout << me << "cannot make a memfd" << std::endl;
      if (fd >= 0) close(fd);
      return;
    }
    wire::ShmNewPayload request{4096, 2};
    uint32_t id = 0;
    sError status = self->Call(wire::KindShmNew, &request, sizeof(request), fd, &id, nullptr);
    close(fd);
    if (status != sSUCCESS) {
      ++refused;
      refusal = status;
      continue;
    }
    wire::ShmIdPayload allow{id, {1, 0, 0}};
    if (self->Call(wire::KindShmAllow, &allow, sizeof(allow), -1, nullptr, nullptr) == sSUCCESS) {
      ++made;
    }
  }
  std::cout << me << "made " << made << " regions, refused " << refused << " with " << refusal
            << std::endl;
}

// The ids that a run of a few objects hands out.
constexpr MemoryRegionID ProbedIds = 400;

// Maps every region of another object that it may attach, then detaches
// `detach` of them (told to objrun).
void AttachOthers(const std::string& me, int detach) {
  std::vector<MemoryRegionID> attached;
  for (MemoryRegionID id = 1; id <= ProbedIds; ++id) {
    void* base = nullptr;
    if (id != earlyRegion.id && AttachMemoryRegion(id, &base, nullptr) == sSUCCESS) {
      attached.push_back(id);
    }
  }
  int detached = 0;
  for (int i = 0; i < detach && i < static_cast<int>(attached.size()); ++i) {
    if (DetachMemoryRegion(attached[static_cast<size_t>(i)]) == sSUCCESS) ++detached;
  }
  std::cout << me << "attached " << attached.size() << " regions of others, detached " << detached
            << std::endl;
}

// How many regions of others objrun still lets it attach.
void ProbeOthers(RawObject* self, const std::string& me) {
  int attachable = 0;
  for (MemoryRegionID id = 1; id <= ProbedIds; ++id) {
    wire::ShmIdPayload attach{id, {0, 0, 0}};
    if (id != earlyRegion.id &&
        self->Call(wire::KindShmAttach, &attach, sizeof(attach), -1, nullptr, nullptr) == 0) {
      ++attachable;
    }
  }
  std::cout << me << "regions of others still attachable: " << attachable << std::endl;
}

// Asks `count` times for its own region without reading, then reads every
// answer: each must carry the region's descriptor.
void AttachWithoutReading(RawObject* self, const std::string& me, int count) {
  wire::ShmIdPayload attach{earlyRegion.id, {0, 0, 0}};
  wire::Frame frame(wire::KindShmAttach, 0, 0, &attach, sizeof(attach));
  for (int i = 0; i < count; ++i) self->SendBytes(frame.Words(), frame.Bytes());
  int carried = 0;
  int failed = 0;
  int bare = 0;
  for (int i = 0; i < count; ++i) {
    Message reply;
    int fd = -1;
    if (!self->ReceiveRaw(&reply, &fd)) break;
    auto answer = PayloadOf<wire::SysReplyPayload>(reply);
    struct stat info;
    bool usable = fd >= 0 && fstat(fd, &info) == 0 && info.st_size == 4096;
    if (fd >= 0) close(fd);
    if (answer.status != sSUCCESS) {
      ++failed;
    } else if (usable) {
      ++carried;
    } else {
      ++bare;
    }
  }
  std::cout << me << count << " attach answers: " << carried << " with the descriptor, " << failed
            << " failed, " << bare << " succeeded without it" << std::endl;
}

// Object-to-object messages to the subject (object 1) and the observer
// (object 2), to which this object is not connected.
void SendToStrangers(RawObject* self) {
  OID me = self->Self();
  wire::ControlPayload control{{me, 6}, {me, 8}, 0, 1, 1};
  self->Send(wire::KindControl, 1, 4, &control, sizeof(control));
  wire::ReadyPayload ready{};
  ready.observerNotify = EntryAddress{me, 8};
  ready.command = wire::ReadyAssert;
  self->Send(wire::KindReady, 1, 5, &ready, offsetof(wire::ReadyPayload, regions));
  wire::NotifyPayload notify{};
  notify.subject = EntryAddress{me, 4};
  self->Send(wire::KindNotify, 2, 8, &notify, offsetof(wire::NotifyPayload, items));
  // Nobody runs as object 9.
  self->Send(wire::KindNotify, 9, 8, &notify, offsetof(wire::NotifyPayload, items));
}

// The CPUs it may run on and the spin budget it was given.
void TellPlacement(const std::string& me) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::string cpus;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) cpus += (cpus.empty() ? "" : ",") + std::to_string(cpu);
    }
  }
  const char* spin = std::getenv("OBJRUN_SPIN_US");
  std::cout << me << "spin " << (spin != nullptr ? spin : "unset") << ", "
            << (CPU_COUNT(&set) == 1 ? "cpu " + cpus : "any cpu") << std::endl;
}

}  // namespace

int main() {
  RawObject self;
  const std::string me = "plain " + std::to_string(self.Self()) + ": ";
  const std::string scenario = Scenario();
  auto lifecycle = [&](int32_t selector) {
    std::cout << me << LifecycleName(selector);
    if (selector == 0) std::cout << " (region made before main: " << earlyRegion.status << ")";
    std::cout << std::endl;
    if (selector == 3 && scenario == "deaf" && self.Self() == 1) {
      // Never answers, never reads again: only SIGKILL ends it.
      for (;;) pause();
    }
    if (selector == 0 && scenario == "placement") TellPlacement(me);
    if (selector == 0 && scenario == "hub") {
      self.RegisterService(4, "Hub.S");
      MakeRegions(&self, me, 1);
    }
    if (selector == 0 && scenario == "crash") self.RegisterService(6, "Crash.O");
    if (selector == 0 && scenario == "regions") {
      if (self.Self() == 1) MakeRegions(&self, me, 300);
      if (self.Self() == 2) AttachOthers(me, 9);
    }
    if (selector != 1) return;
    if (scenario == "malformed") {
      for (const MalformedCase& c : MalformedCases(self.Self())) {
        self.SendBytes(c.words.data(), c.bytes);
      }
      OfferBadDescriptors(&self, me);
      self.Sync();
      std::cout << me << "still running" << std::endl;
    } else if (scenario == "unconnected") {
      SendToStrangers(&self);
      self.Sync();
      std::cout << me << "sent to objects it is not connected to" << std::endl;
    } else if (scenario == "exit3") {
      std::exit(3);
    } else if (scenario == "exit0") {
      std::exit(0);
    } else if (scenario == "crash") {
      void* base = nullptr;
      if (AttachMemoryRegion(2, &base, nullptr) != sSUCCESS) std::cout << me << "attach failed\n";
      MakeRegions(&self, me, 1);
      std::exit(3);
    } else if (scenario == "regions") {
      // Object 1 has flooded objrun with regions at Init; it ends now, and
      // object 2 finds what is left and makes regions of its own.
      if (self.Self() == 1) std::exit(0);
      ProbeOthers(&self, me);
      MakeRegions(&self, me, 20);
    } else if (scenario == "attachflood") {
      AttachWithoutReading(&self, me, 3000);
    }
  };
  auto message = [&](const Message& msg) {
    if (scenario == "crash" && msg[1] == wire::KindConnect) {
      wire::ConnectedPayload done{
          PayloadOf<wire::ConnectPayload>(msg).subject,
          EntryAddress{self.Self(), wire::MessageView(msg.data()).Selector()}, 0};
      self.Send(wire::KindConnected, 0, 0, &done, sizeof(done));
      return;
    }
    std::cout << me << "got kind " << msg[1] << " from " << msg[2] << std::endl;
  };
  int result = self.Run(lifecycle, message);
  std::cout << me << "exit" << std::endl;
  return result;
}
