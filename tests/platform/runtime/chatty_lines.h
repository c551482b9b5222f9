// The lines that the chatty test objects write, for the objects and the
// test that reads them back: each object writes Count lines to standard
// error (messaging::ReportLimit: "object <oid>: <detail>") and Count
// messages of two lines to standard output (messaging::ReportError:
// "Error ! Chatty()" then "\t<detail>"), each line a few kilobytes but a
// whole message under PIPE_BUF, so that a pipe takes it in one piece.
#ifndef TESTS_PLATFORM_RUNTIME_CHATTY_LINES_H_
#define TESTS_PLATFORM_RUNTIME_CHATTY_LINES_H_

#include <cstdint>
#include <string>

namespace chatty {

constexpr int Count = 1000;
// What ReportError is told the message is about.
constexpr char Where[] = "Chatty";

// The detail of line `i` of object `oid` on standard error (`toErr`) or
// standard output: its own text, then a filler of 2000 to 3899 letters
// that differ from line to line, so that a piece of one line inside
// another never passes for a line.
inline std::string Detail(uint32_t oid, int i, bool toErr) {
  std::string text =
      "chatty " + std::to_string(oid) + (toErr ? " err " : " out ") + std::to_string(i) + " ";
  const size_t filler = 2000 + static_cast<size_t>(i) * 37 % 1900;
  text.append(filler, static_cast<char>('a' + (oid * 7 + static_cast<uint32_t>(i)) % 26));
  return text;
}

}  // namespace chatty

#endif  // TESTS_PLATFORM_RUNTIME_CHATTY_LINES_H_
