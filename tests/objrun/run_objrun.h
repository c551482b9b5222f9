// Runs objrun as a child process and captures what it and its objects say.
#ifndef TESTS_OBJRUN_RUN_OBJRUN_H_
#define TESTS_OBJRUN_RUN_OBJRUN_H_

#include <string>
#include <vector>

struct ObjrunResult {
  std::string out;  // the objects' lines
  std::string err;  // objrun's lines
  int exitCode;     // -1 when objrun did not exit normally
  bool timedOut;    // objrun had to be killed
};

// Runs `objrun` with `args` and OBJRUN_TEST_SCENARIO set to `scenario`
// (OBJRUN_WAIT_SECONDS to `waitSeconds` when not empty). When `stopAt` is
// not empty, objrun gets SIGTERM as soon as a line of standard output
// equals it. Bounded: objrun is killed after 30 s.
ObjrunResult RunObjrun(const std::string& objrun, const std::vector<std::string>& args,
                       const std::string& scenario, const std::string& stopAt,
                       const std::string& waitSeconds = "");

// The lines of `text` that begin with `prefix`, in order.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix);

// Every line of `text`.
std::vector<std::string> Lines(const std::string& text);

#endif  // TESTS_OBJRUN_RUN_OBJRUN_H_
