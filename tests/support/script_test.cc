// The reader of the test objects' scripts: what it gives for a good script,
// and that every kind of bad script ends the process with a line on
// standard error and status 2.
#include "tests/support/script.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The bounds cover an open upper limit, a true range and no arguments at all, since the failure
// message words each of these differently.
const std::vector<ScriptVerb> Verbs = {{"start", 1, ScriptVerb::Any}, {"on", 2, 3}, {"exit", 0, 0}};

class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the six X's in place with the name it made.
    char pattern[] = "/tmp/script_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& text) const {
    std::string path = dir_ + "/t.script";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the path is handed to a reader. A second call replaces the file's earlier text.
    std::ofstream(path) << text;
    return path;
  }

  std::string dir_;
};

TEST_F(ScriptTest, GivesVerbsAndArgumentsAndSkipsCommentsAndBlankLines) {
  std::string path = Write(
      "# a comment\n"
      "\n"
      "  start   request 3\tX  # after the words\n"
      "   \t\n"
      "on -4 write 777\n"
      "exit\n");
  std::vector<ScriptLine> lines = ReadScript(path, Verbs);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].Verb(), "start");
  ASSERT_EQ(lines[0].Count(), 3u);
  EXPECT_EQ(lines[0].Word(0), "request");
  EXPECT_EQ(lines[0].Number(1), 3);
  // The script has a tab between "3" and "X". Text joins the split words again, so a single space
  // comes back.
  EXPECT_EQ(lines[0].Text(1), "3 X");
  // Dropping "start" moves each word up by one: "request" becomes the verb, the count goes from 3
  // to 2, and "X" moves from argument 2 to argument 1.
  ScriptLine action = lines[0].Tail(0);
  EXPECT_EQ(action.Verb(), "request");
  EXPECT_EQ(action.Count(), 2u);
  EXPECT_EQ(action.Word(1), "X");
  EXPECT_EQ(lines[1].Number(0), -4);
  EXPECT_EQ(lines[1].Tail(1).Verb(), "write");
  EXPECT_EQ(lines[2].Verb(), "exit");
  EXPECT_EQ(lines[2].Count(), 0u);
}

TEST_F(ScriptTest, EveryBadScriptEndsTheProcessWithALine) {
  const struct {
    const char* text;
    // Used as a regular expression that may match anywhere in the output, so literal parentheses
    // are escaped and the temporary directory can be left out.
    const char* line;  // what standard error must show
  } cases[] = {
      {"start x\nfrobnicate 1\n",
       "t.script:2: unknown verb \"frobnicate\" \\(known: start, on, exit\\)"},
      {"start\n", "t.script:1: \"start\" takes at least 1 argument, got 0"},
      {"on 1\n", "t.script:1: \"on\" takes 2 to 3 arguments, got 1"},
      {"on 1 a b c\n", "t.script:1: \"on\" takes 2 to 3 arguments, got 4"},
      {"exit now\n", "t.script:1: \"exit\" takes 0 arguments, got 1"},
  };
  for (const auto& c : cases) {
    std::string path = Write(c.text);
    // The statement runs in a child process, so its exit leaves this loop running for the next
    // case.
    EXPECT_EXIT(ReadScript(path, Verbs), ::testing::ExitedWithCode(2), c.line) << c.text;
  }
  EXPECT_EXIT(ReadScript(dir_ + "/absent.script", Verbs), ::testing::ExitedWithCode(2),
              "script .*/absent.script: cannot read the script");
}

TEST_F(ScriptTest, AWordWhereANumberBelongsEndsTheProcess) {
  // Reading succeeds for all three lines because verbs and counts are right; a word is tried as a
  // number only when Number is called. The second one is all digits but does not fit in 32 bits.
  std::vector<ScriptLine> lines = ReadScript(Write("on 3x a\non 99999999999 a\non 7 a\n"), Verbs);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EXIT(lines[0].Number(0), ::testing::ExitedWithCode(2),
              "t.script:1: \"on\": \"3x\" is not a number");
  EXPECT_EXIT(lines[1].Number(0), ::testing::ExitedWithCode(2), "\"99999999999\" is not a number");
  EXPECT_EQ(lines[2].Number(0), 7);
}

}  // namespace
