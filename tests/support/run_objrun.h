// Runs objrun as a child process and captures what it and its objects say.
#ifndef TESTS_SUPPORT_RUN_OBJRUN_H_
#define TESTS_SUPPORT_RUN_OBJRUN_H_

#include <csignal>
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

// The lines of `text` that begin with `prefix`, in order.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix);

// Every line of `text`.
std::vector<std::string> Lines(const std::string& text);

#endif  // TESTS_SUPPORT_RUN_OBJRUN_H_
