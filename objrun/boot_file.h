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
//
// One directive a line; "#" starts a comment; blank lines are ignored.
#ifndef OBJRUN_BOOT_FILE_H_
#define OBJRUN_BOOT_FILE_H_

#include <string>
#include <vector>

// What the boot file says of how one object runs.
struct ObjectPlacement {
  long spinMicros = -1;  // the spin budget; -1: objrun's (--spin)
  int cpu = -1;          // pinned to this CPU; -1: anywhere
};

struct BootObject {
  std::string path;  // resolved against the boot file's folder
  int line;
  ObjectPlacement placement;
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
