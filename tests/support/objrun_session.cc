#include "tests/support/objrun_session.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ObjrunSession::ObjrunSession() {
  char pattern[] = "/tmp/objrun-test-XXXXXX";
  const char* made = mkdtemp(pattern);
  dir_ = made != nullptr ? made : "/tmp";
}

ObjrunSession::~ObjrunSession() {
  std::string command = "rm -rf '" + dir_ + "'";
  if (dir_ != "/tmp") (void)!system(command.c_str());
}

void ObjrunSession::WriteFile(const std::string& name, const std::string& text) const {
  std::ofstream(dir_ + "/" + name) << text;
}

void ObjrunSession::Link(const std::string& name, const std::string& target) const {
  std::string path = dir_ + "/" + name;
  unlink(path.c_str());
  (void)!symlink(target.c_str(), path.c_str());
}

int ObjrunSession::Run(const std::string& objrun, const std::vector<std::string>& args,
                       int limitSeconds) {
  std::string outPath = dir_ + "/.stdout";
  std::string errPath = dir_ + "/.stderr";
  pid_t child = fork();
  if (child == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    setenv("PROBE_DIR", dir_.c_str(), 1);
    if (chdir(dir_.c_str()) != 0) _exit(126);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(objrun.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(objrun.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
  int result = -1;
  for (;;) {
    pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) {
      result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  out_ = ReadAll(outPath);
  err_ = ReadAll(errPath);
  return result;
}

std::vector<std::string> ObjrunSession::OutLines(const std::string& prefix) const {
  std::vector<std::string> lines;
  std::istringstream in(out_);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
  }
  return lines;
}
