#include "objrun/boot_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/os/decimal.h"
#include "platform/os/launch.h"
#include "platform/transport/wire.h"

namespace {

// Words longer than this are cut where a line echoes them, so that a
// runaway word cannot flood the terminal.
constexpr size_t EchoedLength = 80;

// `word` as a line shows it: whole when short, else its beginning and "...".
std::string Echo(const std::string& word) {
  return word.size() <= EchoedLength ? word : word.substr(0, EchoedLength) + "...";
}

std::vector<std::string> Words(const std::string& line) {
  std::string text = line.substr(0, line.find('#'));
  // A boot file written on another system may end its lines with "\r".
  for (char& c : text) {
    if (c == '\r') c = ' ';
  }
  std::istringstream in(text);
  std::vector<std::string> words;
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool EndsWith(const std::string& text, const char* suffix) {
  size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// Empty when `path` is a file objrun can execute, else why not.
std::string ExecutableProblem(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    return "cannot use object \"" + Echo(path) + "\": " + std::strerror(errno);
  }
  if (!S_ISREG(info.st_mode)) return "object \"" + Echo(path) + "\" is not a regular file";
  if (access(path.c_str(), X_OK) != 0) return "object \"" + Echo(path) + "\" is not executable";
  return "";
}

// Empty when `name` may stand where a service of `suffix` belongs.
std::string ServiceNameProblem(const std::string& name, const char* suffix, const char* role) {
  if (name.size() > wire::MaxServiceName) {
    return "service name \"" + name.substr(0, 20) + "...\" is longer than " +
           std::to_string(wire::MaxServiceName) + " characters";
  }
  if (!EndsWith(name, suffix)) {
    return "\"" + Echo(name) + "\" is not " + role + " service name (it must end in \"" + suffix +
           "\")";
  }
  return "";
}

std::string WordCountProblem(const std::string& directive, size_t wanted, size_t got) {
  return "\"" + Echo(directive) + "\" takes " + std::to_string(wanted) +
         (wanted == 1 ? " word" : " words") + " after it, got " + std::to_string(got);
}

// A whole decimal number from 0 to `most`.
bool ReadNumber(const std::string& word, long most, long* value) {
  uint64_t number = 0;
  if (most < 0 || !os::ParseDecimal(word, 0, static_cast<uint64_t>(most), &number)) return false;
  *value = static_cast<long>(number);
  return true;
}

// The lines that say how the object above them runs ("spin", "cpu"). Empty
// when the line is good; `known` false when it is none of them.
std::string ParsePlacement(const std::vector<std::string>& words, BootFile* boot, bool* known) {
  const std::string& directive = words[0];
  *known = directive == "spin" || directive == "cpu";
  if (!*known) return "";
  if (words.size() != 2) return WordCountProblem(directive, 1, words.size() - 1);
  if (boot->objects.empty()) return "\"" + directive + "\" must follow an \"object\" line";
  ObjectPlacement& placement = boot->objects.back().placement;
  long value = 0;
  if (directive == "spin") {
    long most = static_cast<long>(launch::MaxSpinMicros);
    if (!ReadNumber(words[1], most, &value)) {
      return "spin takes microseconds from 0 to " + std::to_string(most) + ", not \"" +
             Echo(words[1]) + "\"";
    }
    placement.spinMicros = value;
    return "";
  }
  long cpus = sysconf(_SC_NPROCESSORS_CONF);
  if (!ReadNumber(words[1], cpus - 1, &value)) {
    return "cpu takes a CPU from 0 to " + std::to_string(cpus - 1) + ", not \"" + Echo(words[1]) +
           "\"";
  }
  placement.cpu = static_cast<int>(value);
  return "";
}

// "restart on-failure [MAX [SECONDS]]", for the object above it. Empty when
// the line is good.
std::string ParseRestart(const std::vector<std::string>& words, BootFile* boot) {
  if (words.size() < 2 || words.size() > 4) {
    return "\"restart\" takes 1 to 3 words after it, got " + std::to_string(words.size() - 1);
  }
  if (boot->objects.empty()) return "\"restart\" must follow an \"object\" line";
  if (words[1] != "on-failure") {
    return "restart takes \"on-failure\" (the one policy), not \"" + Echo(words[1]) + "\"";
  }
  RestartPolicy policy;
  policy.onFailure = true;
  long value = 0;
  if (words.size() > 2) {
    if (!ReadNumber(words[2], RestartPolicy::MostAllowed, &value) || value < 1) {
      return "restart on-failure takes restarts in a row from 1 to " +
             std::to_string(RestartPolicy::MostAllowed) + ", not \"" + Echo(words[2]) + "\"";
    }
    policy.most = static_cast<uint32_t>(value);
  }
  if (words.size() > 3) {
    if (!ReadNumber(words[3], RestartPolicy::LivedSecondsAllowed, &value) || value < 1) {
      return "restart on-failure takes seconds from 1 to " +
             std::to_string(RestartPolicy::LivedSecondsAllowed) + ", not \"" + Echo(words[3]) +
             "\"";
    }
    policy.livedSeconds = static_cast<uint32_t>(value);
  }
  boot->objects.back().restart = policy;
  return "";
}

// Empty when the line is good; fills `boot` with what it asks for.
std::string ParseLine(const std::vector<std::string>& words, const std::string& folder, int line,
                      BootFile* boot) {
  const std::string& directive = words[0];
  if (directive == "object") {
    if (words.size() != 2) return WordCountProblem(directive, 1, words.size() - 1);
    std::string path = words[1][0] == '/' ? words[1] : folder + "/" + words[1];
    std::string problem = ExecutableProblem(path);
    if (!problem.empty()) return problem;
    boot->objects.push_back(BootObject{path, line, ObjectPlacement{}, RestartPolicy{}});
    return "";
  }
  if (directive == "connect") {
    if (words.size() != 3) return WordCountProblem(directive, 2, words.size() - 1);
    std::string problem = ServiceNameProblem(words[1], ".S", "a subject");
    if (problem.empty()) problem = ServiceNameProblem(words[2], ".O", "an observer");
    if (!problem.empty()) return problem;
    boot->connects.push_back(BootConnect{words[1], words[2], line});
    return "";
  }
  if (directive == "restart") return ParseRestart(words, boot);
  bool known = false;
  std::string problem = ParsePlacement(words, boot, &known);
  if (known) return problem;
  return "unknown directive \"" + Echo(directive) +
         "\" (known: object, connect, spin, cpu, restart)";
}

}  // namespace

bool ReadBootFile(const std::string& path, BootFile* boot, std::string* error) {
  *boot = BootFile{};
  boot->name = path;
  struct stat info;
  if (stat(path.c_str(), &info) != 0) {
    *error = path + ": cannot read the boot file: " + std::strerror(errno);
    return false;
  }
  std::ifstream in(path);
  if (!S_ISREG(info.st_mode) || !in) {
    *error = path + ": cannot read the boot file: not a readable file";
    return false;
  }
  std::string folder = FolderOf(path);
  std::string text;
  int line = 0;
  while (std::getline(in, text)) {
    ++line;
    // A NUL would end the path or name where the system reads it, unlike
    // where the line shows it.
    if (text.find('\0') != std::string::npos) {
      *error = path + ":" + std::to_string(line) + ": the line holds a NUL byte";
      return false;
    }
    std::vector<std::string> words = Words(text);
    if (words.empty()) continue;
    std::string problem = ParseLine(words, folder, line, boot);
    if (!problem.empty()) {
      *error = path + ":" + std::to_string(line) + ": " + problem;
      return false;
    }
  }
  if (in.bad()) {
    *error = path + ": cannot read the boot file";
    return false;
  }
  if (boot->objects.empty()) {
    *error = path + ": no object to run (the file has no \"object\" line)";
    return false;
  }
  return true;
}

void DefaultSpin(long spinMicros, BootFile* boot) {
  for (BootObject& object : boot->objects) {
    if (object.placement.spinMicros < 0) object.placement.spinMicros = spinMicros;
  }
}
