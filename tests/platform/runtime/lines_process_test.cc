// Two objects write long diagnostic lines as fast as they can to one
// standard error and one standard output, which objrun hands them and the
// test reads through pipes: every line read is one that an object wrote,
// whole, and each message of two lines comes out with its lines together.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/platform/runtime/chatty_lines.h"
#include "tests/support/objrun_session.h"
#include "tests/support/run_objrun.h"

namespace {

using Written = std::pair<uint32_t, int>;  // object, line
using Known = std::map<std::string, Written>;

constexpr uint32_t Objects = 2;

Known KnownLines(bool toErr) {
  Known known;
  for (uint32_t oid = 1; oid <= Objects; ++oid) {
    for (int i = 0; i < chatty::Count; ++i) {
      std::string line = toErr ? "object " + std::to_string(oid) + ": " : "\t";
      known.emplace(line + chatty::Detail(oid, i, toErr), Written{oid, i});
    }
  }
  return known;
}

// A line for a failure message: its start and its length.
std::string Shown(const std::string& line) {
  const bool cut = line.size() > 60;
  return "\"" + line.substr(0, 60) + (cut ? "...\" (" : "\" (") + std::to_string(line.size()) +
         " bytes)";
}

// What a stream's lines tell: the known lines in the order read, and the
// first line that was not one (empty when all were).
struct Reading {
  std::vector<Written> order;
  std::string stray;
};

// Standard error: each line is one of `known`, or one of objrun's.
Reading ReadErr(const std::string& text, const Known& known) {
  Reading reading;
  for (const std::string& line : Lines(text)) {
    auto it = known.find(line);
    if (it != known.end()) {
      reading.order.push_back(it->second);
    } else if (line.rfind("objrun: ", 0) != 0 || line.find("chatty") != std::string::npos) {
      if (reading.stray.empty()) reading.stray = Shown(line);
    }
  }
  return reading;
}

// Standard output: the messages "Error ! Chatty()" and a known detail line.
Reading ReadOut(const std::string& text, const Known& known) {
  const std::string first = std::string("Error ! ") + chatty::Where + "()";
  Reading reading;
  std::vector<std::string> lines = Lines(text);
  for (size_t at = 0; at < lines.size() && reading.stray.empty(); at += 2) {
    auto it = at + 1 < lines.size() ? known.find(lines[at + 1]) : known.end();
    if (lines[at] != first || it == known.end()) {
      reading.stray = "at line " + std::to_string(at) + ": " + Shown(lines[at]) + " then " +
                      (at + 1 < lines.size() ? Shown(lines[at + 1]) : "nothing");
    } else {
      reading.order.push_back(it->second);
    }
  }
  return reading;
}

// Each object's lines all came, each once and in the order written.
void ExpectEveryLineOnce(const std::vector<Written>& order) {
  std::vector<int> next(Objects + 1, 0);
  for (const Written& line : order) {
    ASSERT_EQ(line.second, next[line.first]) << "object " << line.first;
    ++next[line.first];
  }
  for (uint32_t oid = 1; oid <= Objects; ++oid) EXPECT_EQ(next[oid], chatty::Count) << oid;
}

// The objects wrote at the same time: each one's first line came before
// the other's last. Without it the test would show nothing.
bool Overlapped(const std::vector<Written>& order) {
  size_t first[Objects + 1] = {order.size(), order.size(), order.size()};
  size_t last[Objects + 1] = {0, 0, 0};
  for (size_t at = 0; at < order.size(); ++at) {
    uint32_t oid = order[at].first;
    if (first[oid] == order.size()) first[oid] = at;
    last[oid] = at;
  }
  return first[1] < last[2] && first[2] < last[1];
}

TEST(WholeLinesTest, LinesOfObjectsWritingAtOnceComeOutWhole) {
  ObjrunSession session;
  session.Link("chatty", CHATTY_OBJECT);
  session.WriteFile("run.boot", "object chatty\nobject chatty\n");
  ASSERT_EQ(session.RunUntilIdle(OBJRUN_PATH, "run.boot"), 0) << session.Err().substr(0, 2000);

  Reading err = ReadErr(session.Err(), KnownLines(true));
  EXPECT_EQ(err.stray, "") << "a line on standard error that no object wrote";
  ExpectEveryLineOnce(err.order);
  EXPECT_TRUE(Overlapped(err.order)) << "the objects did not write at the same time";

  Reading out = ReadOut(session.Out(), KnownLines(false));
  EXPECT_EQ(out.stray, "") << "a message on standard output that no object wrote";
  ExpectEveryLineOnce(out.order);
  EXPECT_TRUE(Overlapped(out.order)) << "the objects did not write at the same time";
}

}  // namespace
