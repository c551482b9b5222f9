// The one way a test object is told what to do: its script, a file of
// lines of words read when the object starts.
//
//     # a comment runs from "#" to the end of the line
//     verb argument...
//
// Blank lines and comments are skipped. The first word of a line is its
// verb, the others its arguments. The object names the verbs it knows and
// how many arguments each takes. A script that is missing, that names
// another verb, that gives a verb too few or too many arguments, or that
// gives a word where a number belongs ends the process at once with a line
// on standard error and exit status 2, so that the test that wrote it fails
// instead of testing something else.
//
// A test object's script is $PROBE_DIR/<name>.script (ScriptPath), where
// <name> is the role it plays (most take it from their program's name).
#ifndef TESTS_SUPPORT_SCRIPT_H_
#define TESTS_SUPPORT_SCRIPT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A verb of a script and the number of arguments it takes.
struct ScriptVerb {
  static constexpr size_t Any = static_cast<size_t>(-1);

  std::string name;
  size_t minArgs;
  size_t maxArgs;  // Any: no bound
};

class ScriptLine {
 public:
  // `where` names the line in failures ("PATH:N").
  ScriptLine(std::string where, std::vector<std::string> words);

  const std::string& Verb() const { return words_[0]; }
  size_t Count() const { return words_.size() - 1; }
  // Argument `i` (0: the word after the verb).
  const std::string& Word(size_t i) const { return words_[i + 1]; }
  // Argument `i` as a number; a word that is not one fails the script.
  int32_t Number(size_t i) const;
  // Arguments `from` to the last, joined by single spaces.
  std::string Text(size_t from) const;
  // Arguments `from` to the last as a line of their own, for a line that
  // carries another line (e.g. "on 3 register 8 text"). REQUIRES: from < Count().
  ScriptLine Tail(size_t from) const;

  // Fails unless the verb is one of `verbs` with a number of arguments it
  // takes.
  void Check(const std::vector<ScriptVerb>& verbs) const;
  // Writes "script PATH:N: <why>" to standard error and ends the process
  // with status 2.
  [[noreturn]] void Fail(const std::string& why) const;

 private:
  std::string where_;
  std::vector<std::string> words_;  // the verb first; never empty
};

// $PROBE_DIR/<name>.script ("./<name>.script" without PROBE_DIR).
std::string ScriptPath(const std::string& name);

// Writes "script <where>: <why>" to standard error and ends the process
// with status 2.
[[noreturn]] void FailScript(const std::string& where, const std::string& why);

// Every line of the script at `path`, each checked against `verbs`; fails
// as the header says.
std::vector<ScriptLine> ReadScript(const std::string& path, const std::vector<ScriptVerb>& verbs);

#endif  // TESTS_SUPPORT_SCRIPT_H_
