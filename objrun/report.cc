/*
 * Turns wait statuses, durations and object ids into text, and writes finished messages to
 * standard error.
 */
#include "objrun/report.h"

#include <sys/wait.h>

#include <cstring>
#include <sstream>

#include "platform/os/line.h"

void Report(const std::string& text) { os::WriteLine(STDERR_FILENO, "objrun: " + text); }

std::string WaitStatusText(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int signal = WTERMSIG(status);
    return "killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
  }
  // Neither exited nor killed, such as a stopped child: the raw number is shown.
  return "ended with wait status " + std::to_string(status);
}

std::string SecondsText(double seconds) {
  std::ostringstream text;
  // Default stream formatting keeps six significant digits and drops trailing zeros;
  // std::to_string would give 0.250000.
  text << seconds;
  return text.str();
}

std::string ObjectText(OID id, const std::string& name) {
  std::string text = "object " + std::to_string(id);
  return name.empty() ? text : text + " (" + name + ")";
}
