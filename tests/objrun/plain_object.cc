// A test object with no services. It prints every lifecycle message, and,
// by scenario, sends what objrun must drop, ends on its own, or stops
// listening.
//
// It creates a region from a static constructor, before main, as objects
// do: objrun must serve system calls from the first moment.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "platform/os/os.h"
#include "tests/objrun/malformed_cases.h"
#include "tests/objrun/raw_object.h"

namespace {

struct EarlyRegion {
  EarlyRegion() {
    MemoryRegionID id = 0;
    void* base = nullptr;
    status = NewSharedMemoryRegion(4096, 2, &id, &base);
  }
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
    }
  };
  auto message = [&](const Message& msg) {
    std::cout << me << "got kind " << msg[1] << " from " << msg[2] << std::endl;
  };
  int result = self.Run(lifecycle, message);
  std::cout << me << "exit" << std::endl;
  return result;
}
