/*
 * Keeps one temporary directory per session, fills it with files and links, and runs objrun there,
 * keeping both output streams for the accessors. Each Run replaces the output of the one before.
 */
#include "tests/support/objrun_session.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/run_objrun.h"

ObjrunSession::ObjrunSession() {
  char pattern[] = "/tmp/objrun-test-XXXXXX";
  const char* made = mkdtemp(pattern);
  // Without a directory of its own the session works in /tmp itself, which the destructor must
  // then leave in place.
  dir_ = made != nullptr ? made : "/tmp";
}

ObjrunSession::~ObjrunSession() {
  std::error_code ignored;
  if (dir_ != "/tmp") std::filesystem::remove_all(dir_, ignored);
}

void ObjrunSession::WriteFile(const std::string& name, const std::string& text) const {
  std::ofstream(dir_ + "/" + name) << text;
}

void ObjrunSession::Link(const std::string& name, const std::string& target) const {
  std::string path = dir_ + "/" + name;
  // symlink fails on an existing name, so the old entry goes first.
  unlink(path.c_str());
  (void)!symlink(target.c_str(), path.c_str());
}

int ObjrunSession::Run(const std::string& objrun, const std::vector<std::string>& args) {
  ObjrunResult result = RunObjrun(objrun, args, ObjrunCall{{{"PROBE_DIR", dir_}}, dir_, ""});
  out_ = result.out;
  err_ = result.err;
  return result.exitCode;
}

int ObjrunSession::RunUntilIdle(const std::string& objrun, const std::string& boot) {
  std::vector<std::string> args = {boot};
  for (const std::string& option : UntilIdle()) args.push_back(option);
  return Run(objrun, args);
}

std::vector<std::string> ObjrunSession::OutLines(const std::string& prefix) const {
  return LinesStartingWith(out_, prefix);
}

std::string ConnectLine(const std::string& subject, const std::string& observer) {
  return "connect " + subject + " " + observer + "\n";
}
