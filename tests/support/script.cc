/*
 * Reads a script into lines of words and checks each against the caller's table of verbs. Errors
 * go through FailScript, which prints the place and ends the process with status 2, so callers
 * never see a bad line.
 */
#include "tests/support/script.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <utility>

namespace {

std::string Arguments(size_t n) {
  return std::to_string(n) + (n == 1 ? " argument" : " arguments");
}

std::string Takes(const ScriptVerb& verb) {
  if (verb.minArgs == verb.maxArgs) return Arguments(verb.minArgs);
  if (verb.maxArgs == ScriptVerb::Any) return "at least " + Arguments(verb.minArgs);
  return std::to_string(verb.minArgs) + " to " + Arguments(verb.maxArgs);
}

}  // namespace

ScriptLine::ScriptLine(std::string where, std::vector<std::string> words)
    : where_(std::move(where)), words_(std::move(words)) {}

int32_t ScriptLine::Number(size_t i) const {
  const std::string& word = Word(i);
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so an older error would reject a good
  // number.
  errno = 0;
  long long value = std::strtoll(word.c_str(), &end, 10);
  // "12x" leaves end at the x, and "3000000000" parses but exceeds INT32_MAX; both are refused. An
  // empty word needs its own test, as end then points at the terminator.
  if (word.empty() || *end != '\0' || errno != 0 || value < INT32_MIN || value > INT32_MAX) {
    Fail("\"" + Verb() + "\": \"" + word + "\" is not a number");
  }
  return static_cast<int32_t>(value);
}

std::string ScriptLine::Text(size_t from) const {
  std::string text;
  for (size_t i = from; i < Count(); ++i) text += (i > from ? " " : "") + Word(i);
  return text;
}

ScriptLine ScriptLine::Tail(size_t from) const {
  // The verb is words_[0], so argument `from` sits at 1 + from and becomes the verb of the result:
  // Tail(1) of "at 5 send 7" is "send 7". `from` must not exceed the number of arguments.
  return ScriptLine(where_, std::vector<std::string>(words_.begin() + 1 + from, words_.end()));
}

void ScriptLine::Check(const std::vector<ScriptVerb>& verbs) const {
  std::string known;
  for (const ScriptVerb& verb : verbs) {
    // The first entry with this name decides, so a second entry for the same verb is never
    // consulted.
    if (verb.name == Verb()) {
      if (Count() < verb.minArgs || Count() > verb.maxArgs) {
        Fail("\"" + Verb() + "\" takes " + Takes(verb) + ", got " + std::to_string(Count()));
      }
      return;
    }
    known += (known.empty() ? "" : ", ") + verb.name;
  }
  Fail("unknown verb \"" + Verb() + "\" (known: " + known + ")");
}

void ScriptLine::Fail(const std::string& why) const { FailScript(where_, why); }

void FailScript(const std::string& where, const std::string& why) {
  std::cerr << "script " << where << ": " << why << std::endl;
  std::exit(2);
}

std::string ScriptPath(const std::string& name) {
  const char* dir = std::getenv("PROBE_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/" + name + ".script";
}

std::vector<ScriptLine> ReadScript(const std::string& path, const std::vector<ScriptVerb>& verbs) {
  std::ifstream in(path);
  if (!in) FailScript(path, "cannot read the script");
  std::vector<ScriptLine> lines;
  std::string text;
  // Blank and comment lines are counted too, so that messages give the line's real place in the
  // file.
  for (int number = 1; std::getline(in, text); ++number) {
    // A '#' starts a comment even inside a word; without one, find gives npos and substr keeps the
    // whole line.
    std::istringstream stream(text.substr(0, text.find('#')));
    std::vector<std::string> words;
    for (std::string word; stream >> word;) words.push_back(word);
    if (words.empty()) continue;
    lines.emplace_back(path + ":" + std::to_string(number), std::move(words));
    lines.back().Check(verbs);
  }
  return lines;
}
