// A test object for how objrun ends objects and runs: by scenario it ends
// with answers it never read, leaves forked writers on its link, leaves a
// grandchild that escaped its process group (at Start, or at Init:
// "early-escapee"), ignores the end of its link,
// or reads its messages late.
//
// Every line it prints starts with "life N: ".
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "tests/objrun/raw_object.h"

namespace {

// Messages a registrar sends just before it ends.
constexpr uint32_t LastWords = 40;

int LinkFd() { return std::atoi(std::getenv("OBJRUN_FD")); }

void SendRaw(int fd, uint32_t kind, const void* payload, uint32_t bytes) {
  wire::Frame frame(kind, 0, 0, payload, bytes);
  ssize_t ignored = write(fd, frame.Words(), frame.Bytes());
  (void)ignored;
}

// Waits until a message is queued for this object, and leaves it there.
void AwaitInput(int fd) {
  pollfd input{fd, POLLIN, 0};
  while (poll(&input, 1, -1) < 0) {
  }
}

// Ends the process with an answer unread and LastWords calls just sent,
// each refused by objrun with a line that names its size.
[[noreturn]] void EndWithUnreadInput(int fd) {
  wire::ShmIdPayload attach{0, {0, 0, 0}};
  SendRaw(fd, wire::KindShmAttach, &attach, sizeof(attach));
  AwaitInput(fd);
  for (uint32_t size = 1; size <= LastWords; ++size) {
    wire::ShmNewPayload request{size, 2};
    SendRaw(fd, wire::KindShmNew, &request, sizeof(request));
  }
  _exit(0);
}

// Children that write valid calls on the inherited link for as long as
// anyone reads them: more than objrun can answer.
void ForkWriters(int fd) {
  for (int writer = 0; writer < 8; ++writer) {
    if (fork() != 0) continue;
    wire::ShmNewPayload request{7, 2};
    wire::Frame frame(wire::KindShmNew, 0, 0, &request, sizeof(request));
    while (write(fd, frame.Words(), frame.Bytes()) == static_cast<ssize_t>(frame.Bytes())) {
    }
    _exit(0);
  }
}

// A grandchild in a session of its own that outlives its parent and
// ignores the usual signals. Answers its pid.
pid_t ForkEscapee(int fd) {
  int report[2];
  if (pipe(report) != 0) return -1;
  if (fork() == 0) {
    setsid();
    if (fork() == 0) {
      signal(SIGTERM, SIG_IGN);
      signal(SIGHUP, SIG_IGN);
      signal(SIGINT, SIG_IGN);
      pid_t self = getpid();
      ssize_t ignored = write(report[1], &self, sizeof(self));
      (void)ignored;
      // Nothing of the run's is kept open: only its own life keeps it.
      int null = open("/dev/null", O_RDWR);
      for (int std = 0; std < 3; ++std) dup2(null, std);
      close(fd);
      close(report[0]);
      close(report[1]);
      for (;;) pause();
    }
    _exit(0);
  }
  close(report[1]);
  pid_t escapee = -1;
  if (read(report[0], &escapee, sizeof(escapee)) != sizeof(escapee)) escapee = -1;
  close(report[0]);
  return escapee;
}

// Sends a call, leaves its answer unread for `seconds`, and says whether
// anything came behind it meanwhile. The entry loop reads the answer later.
void AnswerLate(int fd, double seconds, const std::string& me) {
  wire::ShmIdPayload attach{0, {0, 0, 0}};
  SendRaw(fd, wire::KindShmAttach, &attach, sizeof(attach));
  AwaitInput(fd);
  usleep(static_cast<useconds_t>(seconds * 1e6));
  // FIONREAD counts the bytes of every queued datagram.
  int queued = 0;
  ioctl(fd, FIONREAD, &queued);
  bool more = static_cast<size_t>(queued) > 4 * sizeof(uint32_t) + sizeof(wire::SysReplyPayload);
  std::cout << me << (more ? "more came while an answer was unread" : "nothing else came")
            << std::endl;
}

}  // namespace

int main() {
  RawObject self;
  const std::string me = "life " + std::to_string(self.Self()) + ": ";
  const std::string scenario = Scenario();
  const int fd = LinkFd();
  auto lifecycle = [&](int32_t selector) {
    std::cout << me << LifecycleName(selector) << std::endl;
    // Before Start, at which the test kills objrun: the line is out by then.
    if (scenario == "deaf" && selector == 0) std::cout << me << "pid " << getpid() << std::endl;
    // For a run that ends before Start: what Init began must not outlive it.
    if (scenario == "early-escapee" && selector == 0) {
      std::cout << me << "grandchild " << ForkEscapee(fd) << std::endl;
    }
    if (selector != 1) return;
    if (scenario == "unread") {
      EndWithUnreadInput(fd);
    } else if (scenario == "writer") {
      ForkWriters(fd);
      std::cout << me << "forked writers" << std::endl;
      _exit(0);
    } else if (scenario == "escapee") {
      std::cout << me << "grandchild " << ForkEscapee(fd) << std::endl;
    } else if (scenario == "late") {
      wire::ShmIdPayload attach{0, {0, 0, 0}};
      SendRaw(fd, wire::KindShmAttach, &attach, sizeof(attach));
    }
  };
  int answers = 0;
  auto message = [&](const Message& msg) {
    if (scenario != "late") {
      std::cout << me << "got kind " << msg[1] << " from " << msg[2] << std::endl;
    } else if (++answers == 1) {
      // In the run phase now: objrun must not take the unread answer for
      // an idle run.
      AnswerLate(fd, 0.6, me);
    }
  };
  int result = self.Run(lifecycle, message);
  if (scenario == "deaf") {
    // The link has ended; this object stays, holding nothing of the run's.
    int null = open("/dev/null", O_RDWR);
    for (int std = 0; std < 3; ++std) dup2(null, std);
    for (;;) pause();
  }
  std::cout << me << "exit" << std::endl;
  return result;
}
