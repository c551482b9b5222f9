// The boot file: which objects a run starts, in order, and which services
// the service manager connects once they have registered them.
//
//     object  <path of the executable, relative to the boot file's folder>
//     connect <subject service name (".S")> <observer service name (".O")>
//
// One directive a line; "#" starts a comment; blank lines are ignored.
#ifndef OBJRUN_BOOT_FILE_H_
#define OBJRUN_BOOT_FILE_H_

#include <string>
#include <vector>

struct BootObject {
  std::string path;  // resolved against the boot file's folder
  int line;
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

#endif  // OBJRUN_BOOT_FILE_H_
