// os::WriteAll, WriteLine and Line on real pipes: what the descriptor takes
// in one call, the rest after partial writes, EINTR and EAGAIN, and the
// place of a line on standard output after what std::cout held.
#include "platform/os/line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the stand-in for write(2) does at one call: write at most `most`
// bytes, or fail with `error` having written nothing.
struct Step {
  size_t most;
  int error;
};
std::vector<Step> script;
std::vector<size_t> calls;  // the size asked for at each call

// Follows `script` one step a call, then writes all it is given.
ssize_t ScriptedWrite(int fd, const void* data, size_t size) {
  calls.push_back(size);
  Step step{size, 0};
  if (!script.empty()) {
    step = script.front();
    script.erase(script.begin());
  }
  if (step.error != 0) {
    errno = step.error;
    return -1;
  }
  return write(fd, data, std::min(size, step.most));
}

// A pipe that a test writes to and then reads back whole.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe2(fds_, O_CLOEXEC), 0); }
  ~Pipe() {
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int In() const { return fds_[1]; }
  // Everything written, once the write end is closed.
  std::string Read() {
    close(fds_[1]);
    fds_[1] = -1;
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(fds_[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, got);
    return text;
  }

 private:
  int fds_[2] = {-1, -1};
};

// WriteAll's calls go to ScriptedWrite while a test runs.
class LineTest : public ::testing::Test {
 protected:
  LineTest() { os::SetWriteForTesting(ScriptedWrite); }
  ~LineTest() override { os::ResetWriteForTesting(); }

  // Sets the script of the next line.
  static void Script(const std::vector<Step>& steps) {
    script = steps;
    calls.clear();
  }
};

const std::string Long(3000, 'x');

TEST_F(LineTest, WhatTheDescriptorTakesGoesInOneWriteWithTheRestAfterEachSetback) {
  static const struct {
    const char* name;
    std::vector<Step> script;
    std::vector<size_t> calls;
  } cases[] = {
      {"taken whole", {}, {3001}},
      {"partial writes", {{1000, 0}, {1, 0}, {1500, 0}}, {3001, 2001, 2000, 500}},
      {"EINTR", {{0, EINTR}, {0, EINTR}}, {3001, 3001, 3001}},
      {"EAGAIN, then partial", {{0, EAGAIN}, {2000, 0}, {0, EAGAIN}}, {3001, 3001, 1001, 1001}},
  };
  for (const auto& c : cases) {
    Pipe pipe;
    Script(c.script);
    EXPECT_TRUE(os::WriteLine(pipe.In(), Long)) << c.name;
    EXPECT_EQ(calls, c.calls) << c.name;
    EXPECT_EQ(pipe.Read(), Long + "\n") << c.name;
  }
}

TEST_F(LineTest, ADescriptorThatRefusesEndsTheLine) {
  static const struct {
    const char* name;
    std::vector<Step> script;
    size_t written;
  } cases[] = {
      {"refused at once", {{0, EBADF}}, 0},
      {"refused after a part", {{1000, 0}, {0, EPIPE}}, 1000},
      {"takes nothing", {{0, 0}}, 0},
  };
  for (const auto& c : cases) {
    Pipe pipe;
    Script(c.script);
    EXPECT_FALSE(os::WriteLine(pipe.In(), Long)) << c.name;
    EXPECT_EQ(calls.size(), c.script.size()) << c.name;
    EXPECT_EQ(pipe.Read(), Long.substr(0, c.written)) << c.name;
  }
}

// The kernel's own partial writes: a non-blocking pipe of one page takes
// a line ten times as long a page at a time, as a reader drains it.
TEST(LineKernelTest, ALineLongerThanANonBlockingPipeWaitsForTheReader) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
  std::string text;
  std::thread reader([&] {
    char buffer[1024];
    for (;;) {
      ssize_t got = read(fds[0], buffer, sizeof(buffer));
      if (got == 0) break;
      if (got > 0) text.append(buffer, got);
      if (got < 0 && errno == EAGAIN) std::this_thread::yield();
    }
  });
  std::string line(40960, 'y');
  EXPECT_TRUE(os::WriteLine(fds[1], line));
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(text, line + "\n");
}

// A message of several lines is one write; the builder formats as a
// stream does and writes when the statement ends.
TEST_F(LineTest, ALineBuiltWithStreamingIsOneWriteOfItsLines) {
  Pipe pipe;
  Script({});
  os::Line(pipe.In(), "Error ! ") << "X"
                                  << "()\n\t" << 42 << ' ' << -1.5 << " " << std::string("end");
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_EQ(pipe.Read(), "Error ! X()\n\t42 -1.5 end\n");
}

// What the program left in std::cout comes out before the line, not after.
TEST(LineKernelTest, ALineOnStandardOutputComesAfterWhatStdCoutHeld) {
  testing::internal::CaptureStdout();
  std::cout << "held, ";
  os::OutLine() << "the line";
  std::cout << "after" << std::endl;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "held, the line\nafter\n");
}

}  // namespace
