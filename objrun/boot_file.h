// The boot file: which objects a run starts, in order, and which services
// the service manager connects once they have registered them.
//
//     object  <path of the executable, relative to the boot file's folder>
//     connect <subject service name (".S")> <observer service name (".O")>
//
// and, each for the object line above it:
//
//     spin    <microseconds>   its spin budget, in place of objrun's --spin
//     cpu     <number>         the one CPU its process runs on
//     restart on-failure [MAX [SECONDS]]
//                              started again when it dies (docs/objrun.md)
//
// One directive a line; "#" starts a comment; blank lines are ignored.
#ifndef OBJRUN_BOOT_FILE_H_
#define OBJRUN_BOOT_FILE_H_

#include <cstdint>
#include <string>
#include <vector>

// What the boot file says of how one object runs.
struct ObjectPlacement {
  // The spin budget, at most launch::MaxSpinMicros; -1: objrun's (--spin).
  long spinMicros = -1;
  int cpu = -1;  // pinned to this CPU; -1: anywhere
};

// What the boot file says of an object that dies: by a signal, or by an
// exit with a status other than 0.
struct RestartPolicy {
  static constexpr uint32_t DefaultMost = 5;
  static constexpr uint32_t MostAllowed = 1000000;
  static constexpr uint32_t DefaultLivedSeconds = 60;
  static constexpr uint32_t LivedSecondsAllowed = 86400;

  bool onFailure = false;       // false: a dead object stays dead
  uint32_t most = DefaultMost;  // restarts in a row, at most
  // Once an object has lived this long, its next death starts a new row
  // (and the back-off from its first step).
  uint32_t livedSeconds = DefaultLivedSeconds;
};

struct BootObject {
  std::string path;  // resolved against the boot file's folder
  int line;
  ObjectPlacement placement;
  RestartPolicy restart;
};

struct BootConnect {
  std::string subject;
  std::string observer;
  int line;
};

struct BootFile {
  std::string name;  // the path objrun was given
  std::vector<BootObject> objects;
  std::vector<BootConnect> connects;
};

// Reads and checks the boot file at `path`. A bad line, or a file that
// cannot be read or names no object, answers false with `error` set to
// "<file>:<line>: <reason>" (or "<file>: <reason>").
bool ReadBootFile(const std::string& path, BootFile* boot, std::string* error);

// Gives every object without a spin line of its own the budget `spinMicros`.
void DefaultSpin(long spinMicros, BootFile* boot);

#endif  // OBJRUN_BOOT_FILE_H_
