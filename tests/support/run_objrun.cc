/*
 * Forks objrun with its output and error on two pipes and collects both into result_. The waits
 * and Finish all go through ReadUntil, which drains both pipes while it tests a condition, so
 * output arrives only during such a call. RunObjrun wraps the whole cycle: start, an optional wait
 * for a line, then Finish.
 */
#include "tests/support/run_objrun.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace {

// Applies to each wait afresh, and once more to Finish.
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

// The added newlines make this match whole lines only: "a: started" is not found in "a: started
// again", nor while its own newline is still unread.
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

ObjrunProcess::ObjrunProcess(const std::string& objrun, const std::vector<std::string>& args,
                             const ObjrunCall& call) {
  int out[2];
  int err[2];
  if (pipe(out) != 0 || pipe(err) != 0) {
    result_.err = "pipe failed";
    // There is no child here, so Finish must return early and never reach kill with pid_ at -1.
    finished_ = true;
    return;
  }
  std::vector<std::string> words = {objrun};
  words.insert(words.end(), args.begin(), args.end());
  // SMM_TEST_SPIN runs every test's objects with that spin budget: right
  // after objrun's own word (the program, or the word of a program that
  // runs it, as `ip netns exec NS objrun`), so that a test's own --spin
  // wins; never before "status".
  const char* spin = std::getenv("SMM_TEST_SPIN");
  if (spin != nullptr && *spin != '\0') {
    for (size_t i = 0; i < words.size(); ++i) {
      const std::string& word = words[i];
      bool isObjrun =
          word == "objrun" || (word.size() > 7 && word.compare(word.size() - 7, 7, "/objrun") == 0);
      if (!isObjrun) continue;
      if (i + 1 >= words.size() || words[i + 1] != "status") {
        // {"/x/objrun", "m.boot"} with a budget of 50 becomes {"/x/objrun", "--spin", "50",
        // "m.boot"}.
        words.insert(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, {"--spin", spin});
      }
      break;
    }
  }
  std::vector<char*> argv;
  // argv points into the strings of words, so words must not change from here until execv.
  for (std::string& word : words) argv.push_back(&word[0]);
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    for (const auto& variable : call.env) SetOrUnset(variable.first.c_str(), variable.second);
    if (!call.dir.empty() && chdir(call.dir.c_str()) != 0) _exit(126);
    execv(objrun.c_str(), argv.data());
    // _exit skips the exit handlers and stdio buffers that the child copied from the test.
    _exit(127);
  }
  // While the parent held a write end, its reads would never see the end of the stream.
  close(out[1]);
  close(err[1]);
  fds_[0] = out[0];
  fds_[1] = err[0];
}

ObjrunProcess::~ObjrunProcess() {
  if (!finished_) Finish(SIGKILL);
}

bool ObjrunProcess::ReadUntil(double deadline, const std::function<bool()>& done) {
  std::string* sinks[] = {&result_.out, &result_.err};
  pollfd fds[] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
  for (;;) {
    // Tested before polling, so a line captured by an earlier call counts at once, even after both
    // streams have ended.
    if (done()) return true;
    double left = deadline - Now();
    if ((fds[0].fd < 0 && fds[1].fd < 0) || left <= 0) return false;
    // The extra millisecond keeps a remainder such as 0.4 ms from becoming a zero timeout and a
    // busy loop. An interrupted poll is retried, and poll skips descriptors that are -1.
    if (poll(fds, 2, static_cast<int>(left * 1000) + 1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
      if (got <= 0) {
        close(fds[i].fd);
        // The member is cleared too, since later calls build their poll set from it and Finish
        // closes what is left in it.
        fds[i].fd = fds_[i] = -1;
        continue;
      }
      sinks[i]->append(buffer, static_cast<size_t>(got));
    }
  }
}

bool ObjrunProcess::WaitForLine(const std::string& line, bool inErr) {
  const std::string& text = inErr ? result_.err : result_.out;
  return WaitFor([&] { return HasLine(text, line); });
}

bool ObjrunProcess::WaitFor(const std::function<bool()>& done) {
  return ReadUntil(Now() + RunSeconds, done);
}

ObjrunResult ObjrunProcess::Finish(int signal) {
  if (finished_) return result_;
  finished_ = true;
  if (signal != 0) kill(pid_, signal);
  // The end means that every holder of the write ends has closed them, including objects that
  // inherited them, not just that objrun has exited.
  auto ended = [this] { return fds_[0] < 0 && fds_[1] < 0; };
  if (!ReadUntil(Now() + RunSeconds, ended)) {
    result_.timedOut = true;
    kill(pid_, SIGKILL);
    ReadUntil(Now() + DrainSeconds, ended);
  }
  for (int fd : fds_) {
    if (fd >= 0) close(fd);
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  // After death by a signal exitCode keeps its initial -1.
  if (WIFEXITED(status)) result_.exitCode = WEXITSTATUS(status);
  return result_;
}

ObjrunResult RunObjrun(const std::string& objrun, const std::vector<std::string>& args,
                       const ObjrunCall& call) {
  ObjrunProcess run(objrun, args, call);
  int signal = 0;
  // If the line never comes, no signal is sent and Finish waits for objrun to end by itself.
  if (!call.stopAt.empty() && run.WaitForLine(call.stopAt)) signal = call.stopSignal;
  return run.Finish(signal);
}

std::vector<std::string> UntilIdle() { return {"--idle", IdleSeconds, "--for", IdleBoundSeconds}; }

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
