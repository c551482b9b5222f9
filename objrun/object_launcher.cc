#include "objrun/object_launcher.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "objrun/report.h"
#include "objrun/time_slice.h"
#include "platform/os/launch.h"
#include "platform/os/line.h"

extern char** environ;

namespace {

// Whether the environment entry `entry` ("NAME=value") sets `name`.
bool Sets(const char* entry, const char* name) {
  const size_t length = std::strlen(name);
  return std::strncmp(entry, name, length) == 0 && entry[length] == '=';
}

// objrun's environment, with the object's launch variables in place of any
// that objrun itself was given; the spin budget only when it has one.
std::vector<std::string> ObjectEnvironment(OID oid, int link, int counters, int table,
                                           long spinMicros) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::none_of(std::begin(launch::Variables), std::end(launch::Variables),
                     [entry](const char* name) { return Sets(*entry, name); })) {
      environment.push_back(*entry);
    }
  }
  auto set = [&environment](const char* name, const std::string& value) {
    environment.push_back(std::string(name) + "=" + value);
  };
  set(launch::LinkFd, std::to_string(link));
  set(launch::Oid, std::to_string(oid));
  set(launch::CountersFd, std::to_string(counters));
  set(launch::TableFd, std::to_string(table));
  if (spinMicros > 0) set(launch::SpinMicros, std::to_string(spinMicros));
  return environment;
}

// In the child, before exec: its one CPU, when the boot file names one.
// False when the system refuses it.
bool PinToCpu(int cpu) {
  if (cpu < 0) return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof(set), &set) == 0;
}

// Everything the child needs, built before fork.
struct ChildPlan {
  std::string path;
  std::vector<std::string> environment;
  std::vector<char*> envp;  // into `environment`
  int keep[3];              // the descriptors that go to the object
  int cpu;
  pid_t objrun;
  sigset_t mask;
  std::string pinFailed;
  std::string execFailed;
};

// The child's side of the fork: becomes the object, or ends with 127.
[[noreturn]] void BecomeObject(ChildPlan* plan) {
  setpgid(0, 0);
  // An objrun that is killed takes its objects along. It may have died
  // already, before this child could ask.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != plan->objrun) _exit(127);
  signal(SIGPIPE, SIG_DFL);
  sigprocmask(SIG_SETMASK, &plan->mask, nullptr);
  SetTimeSlice(0);
  if (!PinToCpu(plan->cpu)) {
    os::WriteAll(STDERR_FILENO, plan->pinFailed.data(), plan->pinFailed.size());
    _exit(127);
  }
  // Only the three go to the object: a descriptor that another thread of
  // objrun opened without O_CLOEXEC (a connection the metrics server
  // accepted a moment ago) must not live on in the object.
  close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
  for (int fd : plan->keep) fcntl(fd, F_SETFD, 0);
  char* argv[] = {&plan->path[0], nullptr};
  execve(plan->path.c_str(), argv, plan->envp.data());
  plan->execFailed += std::strerror(errno);
  plan->execFailed += "\n";
  os::WriteAll(STDERR_FILENO, plan->execFailed.data(), plan->execFailed.size());
  _exit(127);
}

}  // namespace

ObjectLauncher::ObjectLauncher(size_t connectLines)
    : counterSlots_(static_cast<uint32_t>(std::min(connectLines, MaxCounterSlots))) {
  sigemptyset(&childMask_);
}

bool ObjectLauncher::Launch(OID oid, const std::string& path, const ObjectPlacement& placement,
                            const std::string& who, Launched* made) const {
  int objectFd = -1;
  made->link = NewSocketLink(&objectFd);
  if (made->link == nullptr) {
    Report("cannot make a link for " + who + ": " + std::strerror(errno));
    return false;
  }
  made->counters = counters::CounterView::Create(counterSlots_);
  if (made->counters != nullptr) made->table = tables::TableView::Create();
  if (made->table == nullptr) {
    Report(std::string("cannot make a ") + (made->counters == nullptr ? "counter" : "table") +
           " page for " + who + ": " + std::strerror(errno));
    close(objectFd);
    made->link.reset();
    return false;
  }
  ChildPlan plan{path,
                 {},
                 {},
                 {objectFd, made->counters->Fd(), made->table->Fd()},
                 placement.cpu,
                 getpid(),
                 childMask_,
                 "",
                 ""};
  plan.environment =
      ObjectEnvironment(oid, objectFd, plan.keep[1], plan.keep[2], placement.spinMicros);
  for (std::string& entry : plan.environment) plan.envp.push_back(&entry[0]);
  plan.envp.push_back(nullptr);
  plan.pinFailed = "objrun: cannot run " + path + " on CPU " + std::to_string(plan.cpu) + "\n";
  plan.execFailed = "objrun: cannot execute " + path + ": ";
  const pid_t pid = fork();
  if (pid == 0) BecomeObject(&plan);
  if (pid < 0) {
    Report("cannot start " + who + ": " + std::strerror(errno));
    close(objectFd);
    made->link.reset();
    return false;
  }
  close(objectFd);
  made->counters->CloseFd();
  made->table->CloseFd();
  made->pid = pid;
  return true;
}
