// Runs objrun as a child process and captures what it and its objects say.
#ifndef TESTS_SUPPORT_RUN_OBJRUN_H_
#define TESTS_SUPPORT_RUN_OBJRUN_H_

#include <sys/types.h>

#include <csignal>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct ObjrunResult {
  std::string out;  // the objects' lines
  std::string err;  // objrun's lines
  int exitCode;     // -1 when objrun did not exit normally
  bool timedOut;    // objrun had to be killed
};

// How to run objrun besides its arguments.
struct ObjrunCall {
  // Environment variables to set for the run; an empty value unsets one.
  std::vector<std::pair<std::string, std::string>> env;
  // The working directory of the run; empty: the caller's.
  std::string dir;
  // When not empty, objrun gets `stopSignal` as soon as a line of standard
  // output equals it.
  std::string stopAt;
  int stopSignal = SIGTERM;
};

// The options that end a run once it has gone idle (see objrun --help),
// bounded: a run that waits for its objects to finish what they do. The
// bound is well below RunObjrun's own.
std::vector<std::string> UntilIdle();

// Runs `objrun` with `args` and captures both streams as they come, so that
// nothing blocks on a full pipe. Bounded: objrun is killed after 30 s.
ObjrunResult RunObjrun(const std::string& objrun, const std::vector<std::string>& args,
                       const ObjrunCall& call = {});

// objrun running while a test looks at it (objrun status), its streams
// captured as they come. Killed, if still running, when destroyed.
class ObjrunProcess {
 public:
  ObjrunProcess(const std::string& objrun, const std::vector<std::string>& args,
                const ObjrunCall& call = {});
  ~ObjrunProcess();
  ObjrunProcess(const ObjrunProcess&) = delete;
  ObjrunProcess& operator=(const ObjrunProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Reads until standard output (`inErr`: standard error) holds a line
  // equal to `line`; false when objrun ended first or 30 s passed.
  bool WaitForLine(const std::string& line, bool inErr = false);
  // The same until `done` holds.
  bool WaitFor(const std::function<bool()>& done);
  // Sends `signal` (0: none) and reads until objrun has ended, killing it
  // after 30 s.
  ObjrunResult Finish(int signal = SIGTERM);
  const std::string& Out() const { return result_.out; }
  const std::string& Err() const { return result_.err; }

 private:
  // Reads both streams until `done` holds, both have ended or `deadline`
  // (monotonic seconds) passes. True when `done` held.
  bool ReadUntil(double deadline, const std::function<bool()>& done);

  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};  // objrun's standard output and error
  ObjrunResult result_{"", "", -1, false};
  bool finished_ = false;
};

// The lines of `text` that begin with `prefix`, in order.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix);

// Every line of `text`.
std::vector<std::string> Lines(const std::string& text);

#endif  // TESTS_SUPPORT_RUN_OBJRUN_H_
