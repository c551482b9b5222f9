// objrun's boot-file parser, fed whole files. The file lies in a folder
// of its own, beside two executables, a plain file and a folder, so that
// the fuzzer's "object" lines can name each kind of path.
//
// Properties: a file read without error names at least one object, each an
// executable regular file, and only connections of a subject service (".S")
// to an observer service (".O") of at most 127 characters, each a single
// word, every entry with the number of a line of the file, in order; a file
// refused gets one short line that starts with the file's name, and names a
// line of the file if it names one; no path holds a NUL byte; an object's
// spin budget is unset or within the bound, its CPU none or one of the
// machine's.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz/fuzz_support.h"
#include "objrun/boot_file.h"
#include "platform/os/launch.h"
#include "platform/transport/wire.h"

namespace {

std::string folder;
std::string bootPath;

// Room for a reason and the words it echoes (each cut to 80 characters),
// after the file's name.
constexpr size_t MaxErrorText = 400;

void RemoveFolder() {
  for (const char* name : {"run.boot", "a", "b", "plain"}) unlink((folder + "/" + name).c_str());
  rmdir((folder + "/d").c_str());
  rmdir(folder.c_str());
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

bool IsExecutableFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool IsWord(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '#') {
      return false;
    }
  }
  return true;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

int LinesOf(const uint8_t* data, size_t size) {
  int lines = 0;
  for (size_t i = 0; i < size; ++i) lines += data[i] == '\n' ? 1 : 0;
  return size > 0 && data[size - 1] != '\n' ? lines + 1 : lines;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A file system in memory when there is one: a file on disk rewritten
  // for every run costs most of the run.
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp != nullptr ? tmp : access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string pattern = base + "/boot_file_fuzz.XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  folder = pattern;
  bootPath = folder + "/run.boot";
  WriteFile(folder + "/a", "#!/bin/sh\n", 0755);
  WriteFile(folder + "/b", "#!/bin/sh\n", 0755);
  WriteFile(folder + "/plain", "not a program\n", 0644);
  mkdir((folder + "/d").c_str(), 0755);
  std::atexit(RemoveFolder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WriteFile(bootPath, std::string(reinterpret_cast<const char*>(data), size), 0644);
  BootFile boot;
  std::string error;
  bool read = ReadBootFile(bootPath, &boot, &error);
  int lines = LinesOf(data, size);
  FUZZ_CHECK(boot.name == bootPath);
  if (!read) {
    FUZZ_CHECK(error.rfind(bootPath + ":", 0) == 0);
    FUZZ_CHECK(error.find('\n') == std::string::npos);
    // Words are echoed cut short: however long the file's words, the line
    // stays readable.
    FUZZ_CHECK(error.size() <= bootPath.size() + MaxErrorText);
    size_t at = bootPath.size() + 1;
    if (at < error.size() && error[at] >= '0' && error[at] <= '9') {
      int line = std::atoi(error.c_str() + at);
      FUZZ_CHECK(line >= 1 && line <= lines);
      FUZZ_CHECK(error.find(": ", at) != std::string::npos);
    }
    return 0;
  }
  FUZZ_CHECK(error.empty());
  FUZZ_CHECK(!boot.objects.empty());
  int last = 0;
  for (const BootObject& object : boot.objects) {
    FUZZ_CHECK(object.path.find('\0') == std::string::npos);
    FUZZ_CHECK(IsExecutableFile(object.path));
    FUZZ_CHECK(object.path[0] == '/');
    FUZZ_CHECK(object.line > last && object.line <= lines);
    last = object.line;
    const ObjectPlacement& placement = object.placement;
    FUZZ_CHECK(placement.spinMicros >= -1 &&
               placement.spinMicros <= static_cast<long>(launch::MaxSpinMicros));
    FUZZ_CHECK(placement.cpu >= -1 && placement.cpu < sysconf(_SC_NPROCESSORS_CONF));
  }
  last = 0;
  for (const BootConnect& connect : boot.connects) {
    FUZZ_CHECK(IsWord(connect.subject) && IsWord(connect.observer));
    FUZZ_CHECK(EndsWith(connect.subject, ".S") && EndsWith(connect.observer, ".O"));
    FUZZ_CHECK(connect.subject.size() <= wire::MaxServiceName);
    FUZZ_CHECK(connect.observer.size() <= wire::MaxServiceName);
    FUZZ_CHECK(connect.line > last && connect.line <= lines);
    last = connect.line;
  }
  return 0;
}
