// Runs objrun on a boot file in a scratch directory and captures what the
// objects wrote to standard output and objrun to standard error.
//
// A test writes its boot file (and whatever else its objects read) into
// Dir(), then calls Run. The directory is removed with the session.
#ifndef TESTS_SUPPORT_OBJRUN_SESSION_H_
#define TESTS_SUPPORT_OBJRUN_SESSION_H_

#include <string>
#include <vector>

class ObjrunSession {
 public:
  ObjrunSession();
  ~ObjrunSession();
  ObjrunSession(const ObjrunSession&) = delete;
  ObjrunSession& operator=(const ObjrunSession&) = delete;

  const std::string& Dir() const { return dir_; }
  // Writes `text` to Dir()/name.
  void WriteFile(const std::string& name, const std::string& text) const;
  // Makes Dir()/name a symbolic link to `target`.
  void Link(const std::string& name, const std::string& target) const;

  // Runs `objrun` with `args` (the boot file relative to Dir(), options) in
  // Dir(), with the environment plus PROBE_DIR=Dir(). Returns objrun's exit
  // status (-1 when it had to be killed; see RunObjrun).
  int Run(const std::string& objrun, const std::vector<std::string>& args);
  // Runs `objrun` on the boot file `boot` until the run has gone idle
  // (UntilIdle in run_objrun.h), as Run does.
  int RunUntilIdle(const std::string& objrun, const std::string& boot);

  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }
  // The lines of Out() that begin with `prefix`, in order.
  std::vector<std::string> OutLines(const std::string& prefix = "") const;

 private:
  std::string dir_;
  std::string out_;
  std::string err_;
};

// The connect line of a boot file that joins `subject` to `observer`.
std::string ConnectLine(const std::string& subject, const std::string& observer);

#endif  // TESTS_SUPPORT_OBJRUN_SESSION_H_
