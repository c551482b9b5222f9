/*
 * Turns kinds, entry addresses, wait statuses and durations into the words of objrun's
 * diagnostics. The text functions keep no state and only return strings; callers join them and
 * pass the result to Report, which does the writing.
 */
#include "tools/report.h"

#include <sys/wait.h>

#include <cstring>
#include <iostream>
#include <sstream>

#include "platform/wire.h"

// The line end is added here, so `text` should not bring its own.
void Report(const std::string& text) { std::cerr << "objrun: " << text << std::endl; }

std::string KindName(uint32_t kind) {
  switch (kind) {
    case wire::KindLifecycle:
      return "KindLifecycle";
    case wire::KindExit:
      return "KindExit";
    case wire::KindConnect:
      return "KindConnect";
    case wire::KindDisconnect:
      return "KindDisconnect";
    case wire::KindSysReply:
      return "KindSysReply";
    case wire::KindLifecycleDone:
      return "KindLifecycleDone";
    case wire::KindRegisterService:
      return "KindRegisterService";
    case wire::KindWithdrawServices:
      return "KindWithdrawServices";
    case wire::KindShmNew:
      return "KindShmNew";
    case wire::KindShmAllow:
      return "KindShmAllow";
    case wire::KindShmDelete:
      return "KindShmDelete";
    case wire::KindShmAttach:
      return "KindShmAttach";
    case wire::KindConnected:
      return "KindConnected";
    case wire::KindControl:
      return "KindControl";
    case wire::KindControlAck:
      return "KindControlAck";
    case wire::KindReady:
      return "KindReady";
    case wire::KindNotify:
      return "KindNotify";
  }
  // The number is kept in the text, so kind 99, if it has no case above, reads "kind 99".
  return "kind " + std::to_string(kind);
}

std::string EntryText(const EntryAddress& entry) {
  return std::to_string(entry.oid) + ":" + std::to_string(entry.selector);
}

std::string WaitStatusText(int status) {
  // The exit code may be extracted only after WIFEXITED holds. On Linux a wait status of 768 (3 *
  // 256) gives "exited with status 3".
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int signal = WTERMSIG(status);
    return "killed by signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
  }
  return "ended with wait status " + std::to_string(status);
}

std::string SecondsText(double seconds) {
  // Default stream formatting drops trailing zeros and keeps six significant digits: 5.0 gives
  // "5", where std::to_string would give "5.000000".
  std::ostringstream text;
  text << seconds;
  return text.str();
}
