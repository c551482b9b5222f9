#include "tests/support/run_objrun.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace {

constexpr int RunSeconds = 30;
// Quiet for this long, with nothing unread, is the end of a test's run: far
// longer than any pause between the messages of a test's objects, even on a
// loaded machine or under the sanitizers.
const char IdleSeconds[] = "0.5";
const char IdleBoundSeconds[] = "20";
// Once objrun is gone its objects see their link end and leave.
constexpr int DrainSeconds = 10;

double Now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

bool HasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

void SetOrUnset(const char* name, const std::string& value) {
  if (value.empty()) {
    unsetenv(name);
  } else {
    setenv(name, value.c_str(), 1);
  }
}

}  // namespace

ObjrunResult RunObjrun(const std::string& objrun, const std::vector<std::string>& args,
                       const ObjrunCall& call) {
  int out[2];
  int err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return ObjrunResult{"", "pipe failed", -1, false};
  std::vector<std::string> words = {objrun};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    for (const auto& variable : call.env) SetOrUnset(variable.first.c_str(), variable.second);
    if (!call.dir.empty() && chdir(call.dir.c_str()) != 0) _exit(126);
    execv(objrun.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);

  ObjrunResult result{"", "", -1, false};
  std::string* sinks[] = {&result.out, &result.err};
  pollfd fds[] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  bool stopped = false;
  double deadline = Now() + RunSeconds;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    double left = deadline - Now();
    if (left <= 0) {
      if (result.timedOut) break;
      result.timedOut = true;
      kill(pid, SIGKILL);
      deadline = Now() + DrainSeconds;
      continue;
    }
    if (poll(fds, 2, static_cast<int>(left * 1000) + 1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
      if (got <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      sinks[i]->append(buffer, static_cast<size_t>(got));
    }
    if (!stopped && !call.stopAt.empty() && HasLine(result.out, call.stopAt)) {
      stopped = true;
      kill(pid, call.stopSignal);
    }
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

std::vector<std::string> UntilIdle() {
  return {"--idle", IdleSeconds, "--for", IdleBoundSeconds};
}

std::vector<std::string> Lines(const std::string& text) { return LinesStartingWith(text, ""); }

std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
  }
  return lines;
}
