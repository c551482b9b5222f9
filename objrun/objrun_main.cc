// objrun: the system process of the host runtime. Boots the objects of a
// boot file, each as its own process, and runs them until a signal, until
// every object has exited, or for a given time.
#include <sys/resource.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "objrun/boot_file.h"
#include "objrun/report.h"
#include "objrun/system.h"

namespace {

constexpr int UsageError = 2;
// How long objrun waits for an answer, the handshakes and the exits, unless
// OBJRUN_WAIT_SECONDS says otherwise.
constexpr double DefaultWaitSeconds = 5;

const char Help[] =
    "usage: objrun BOOTFILE [--for SECONDS]\n"
    "       objrun --help\n"
    "\n"
    "Runs the objects of BOOTFILE, each as its own process, with objrun as their\n"
    "system: it hands out object ids and shared memory region ids, is the service\n"
    "manager, and routes every message between the objects.\n"
    "\n"
    "The boot file has one directive a line; \"#\" starts a comment and blank lines\n"
    "are ignored:\n"
    "  object  PATH              start the executable PATH (relative to the boot\n"
    "                            file's folder); ids are 1, 2, ... in file order\n"
    "  connect SUBJECT OBSERVER  connect the subject service SUBJECT (a name ending\n"
    "                            in \".S\") to the observer service OBSERVER (ending\n"
    "                            in \".O\"); names have at most 127 characters\n"
    "A bad line (unknown directive, wrong number of words, an object file that is\n"
    "missing or not executable, a wrong or too long service name) is reported with\n"
    "the file and line, and nothing is started.\n"
    "\n"
    "A run: every object is started in file order, then sent Init (in file order,\n"
    "each answer awaited); then every connect line is connected (a name nobody\n"
    "registered is reported and the run goes on); then Start. The run lasts until\n"
    "SIGINT or SIGTERM, until every object has exited, or for --for SECONDS (a\n"
    "decimal number, counted from the end of Start). Then Stop, Destroy and exit go\n"
    "to every object and objrun waits for them (an object that does not exit within\n"
    "5 s is killed). An object that dies on its own is reported, and its peers are\n"
    "disconnected; the others keep running.\n"
    "\n"
    "Every wait (a lifecycle answer, the handshakes of the connect lines, the exits)\n"
    "lasts at most 5 s, or OBJRUN_WAIT_SECONDS from the environment.\n"
    "\n"
    "The objects share objrun's standard output; objrun writes only to standard\n"
    "error, this text included.\n"
    "\n"
    "Exit status: 0 when every object ended with status 0; 1 when one did not (or\n"
    "could not be started); 2 for a bad command line or boot file.\n";

int Usage(const std::string& problem) {
  Report(problem);
  std::cerr << "usage: objrun BOOTFILE [--for SECONDS]; objrun --help tells more" << std::endl;
  return UsageError;
}

bool ParseSeconds(const char* text, double* seconds) {
  if (*text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  *seconds = std::strtod(text, &end);
  return errno == 0 && *end == '\0' && std::isfinite(*seconds) && *seconds >= 0;
}

// Every region is a descriptor held by objrun: allow as many as the system lets.
void RaiseDescriptorLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string bootPath;
  RunTimes times{-1, DefaultWaitSeconds};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cerr << Help << std::flush;
      return 0;
    }
    if (arg == "--for") {
      if (i + 1 == argc) return Usage("--for needs a number of seconds");
      if (!ParseSeconds(argv[++i], &times.forSeconds)) {
        return Usage(std::string("--for needs a number of seconds, not \"") + argv[i] + "\"");
      }
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-') return Usage("unknown option \"" + arg + "\"");
    if (!bootPath.empty()) return Usage("one boot file only, not also \"" + arg + "\"");
    bootPath = arg;
  }
  if (bootPath.empty()) return Usage("no boot file given");
  const char* wait = std::getenv("OBJRUN_WAIT_SECONDS");
  if (wait != nullptr && !ParseSeconds(wait, &times.waitSeconds)) {
    return Usage(std::string("OBJRUN_WAIT_SECONDS needs a number of seconds, not \"") + wait +
                 "\"");
  }

  BootFile boot;
  std::string error;
  if (!ReadBootFile(bootPath, &boot, &error)) {
    Report(error);
    return UsageError;
  }
  RaiseDescriptorLimit();
  System system(boot, times);
  return system.Run();
}
