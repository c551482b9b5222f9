// The entry loop of a real object process, with the test as its system: it
// sends over the object's socket what objrun would (and what objrun would
// never let through) and reads the object's answers and standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/runtime/messaging.h"
#include "platform/transport/wire.h"

namespace {

using Words = std::vector<uint32_t>;

class LoopTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (socket_ >= 0) close(socket_);
    unlink(outPath_.c_str());
  }

  // Starts the loop object; with `system` false, without OBJRUN_FD.
  void Start(bool system) {
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
    char path[] = "/tmp/loop-test-XXXXXX";
    int out = mkstemp(path);
    ASSERT_GE(out, 0);
    outPath_ = path;
    child_ = fork();
    if (child_ == 0) {
      dup2(out, 1);
      dup2(out, 2);
      close(ends[0]);
      if (system) {
        setenv("OBJRUN_FD", std::to_string(ends[1]).c_str(), 1);
        setenv("OBJRUN_OID", "5", 1);
      } else {
        unsetenv("OBJRUN_FD");
      }
      execl(LOOP_OBJECT_PATH, LOOP_OBJECT_PATH, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out);
    close(ends[1]);
    socket_ = ends[0];
  }

  void SendRaw(const Words& words, size_t bytes) {
    ASSERT_EQ(send(socket_, words.data(), bytes, 0), static_cast<ssize_t>(bytes));
  }
  void Send(uint32_t kind, OID sender, int32_t selector, const void* payload = nullptr,
            uint32_t bytes = 0) {
    Words msg = wire::Frame(kind, sender, selector, payload, bytes).ToVector();
    SendRaw(msg, msg.size() * 4);
  }
  // The next message, past the bound of descriptors ahead that the object
  // announces first (not answered).
  Words Receive() {
    for (;;) {
      Words msg(wire::MaxMessageBytes / 4);
      ssize_t got = recv(socket_, msg.data(), wire::MaxMessageBytes, 0);
      msg.resize(got > 0 ? static_cast<size_t>(got) / 4 : 0);
      if (msg.size() < 2 || msg[1] != wire::KindAheadBound) return msg;
    }
  }

  // What the object has written so far (standard output and error).
  std::string Output() const {
    std::ifstream in(outPath_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Waits for the object to end; returns its exit status and its output.
  int Finish(std::string* out) {
    int status = 0;
    waitpid(child_, &status, 0);
    *out = Output();
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  int socket_ = -1;
  pid_t child_ = -1;
  std::string outPath_;
};

TEST_F(LoopTest, OneMessageAtATimeToTheFirstMatchingRow) {
  Start(true);
  Send(wire::KindLifecycle, 3, 0);  // a lifecycle message that is not the system's
  Send(wire::KindLifecycle, 0, 0);
  Words done = Receive();
  ASSERT_EQ(done.size(), 6u);
  EXPECT_EQ(done[1], wire::KindLifecycleDone);
  EXPECT_EQ(done[2], 0u);
  EXPECT_EQ(done[4], 0u);  // selector
  EXPECT_EQ(done[5], 7u);  // what DoInit returned
  // DoInit wrote its line without a flush, into a file: out by its answer
  // only because the runtime buffers standard output by the line.
  EXPECT_EQ(Output(),
            "Error ! OObject::InitHandler()\n\tnot a lifecycle message from the system\n"
            "DoInit\n");

  Send(wire::KindNotify, 2, 10);
  Send(wire::KindNotify, 2, 11);
  Send(wire::KindNotify, 2, 12);
  Words longer = wire::Frame(wire::KindNotify, 2, 12, nullptr, 0).ToVector();
  longer.push_back(0);
  SendRaw(longer, longer.size() * 4);  // word 0 says 16, the datagram is 20
  SendRaw(longer, 10);                 // not whole words
  Send(wire::KindNotify, 2, 99);
  Send(wire::KindSysReply, 0, 0);
  Send(wire::KindExit, 3, 0);

  Send(wire::KindLifecycle, 0, 3);
  Words withdraw = Receive();
  ASSERT_EQ(withdraw.size(), 4u);
  EXPECT_EQ(withdraw[1], wire::KindWithdrawServices);
  done = Receive();
  ASSERT_EQ(done.size(), 6u);
  EXPECT_EQ(done[1], wire::KindLifecycleDone);
  EXPECT_EQ(done[4], 3u);

  Send(wire::KindExit, 0, 0);
  std::string out;
  EXPECT_EQ(Finish(&out), 0);
  EXPECT_EQ(out,
            "Error ! OObject::InitHandler()\n"
            "\tnot a lifecycle message from the system\n"
            "DoInit\n"
            "entry 10 from 2\n"
            "Error ! ReturnFromEntry()\n"
            "\tthe entry of selector 10 ended without calling it\n"
            "entry 11 from 2\n"
            "Error ! ReturnFromEntry()\n"
            "\tthe entry of selector 11 called it 2 times\n"
            "entry 12, first row from 2\n"
            // The second malformed one within the second is only counted:
            // a peer's messages cannot flood the lines.
            "Error ! StartupEntry()\n"
            "\tmalformed message dropped\n"
            "Error ! StartupEntry()\n"
            "\tno entry for selector 99\n"
            "Error ! StartupEntry()\n"
            "\tunexpected message of kind 5 dropped\n"
            "Error ! StartupEntry()\n"
            "\tunexpected message of kind 2 dropped\n"
            "RunObject returned 0\n"
            "static destroyed\n");
}

// Threads that run no entries wake the loop; the wake-up entry runs on the
// loop's thread, once for the rings before it and again for rings during it.
TEST_F(LoopTest, AThreadWakesTheLoopIntoItsWakeUpEntry) {
  Start(true);
  Send(wire::KindNotify, 2, 13);
  Words service = Receive();
  ASSERT_EQ(service.size(), 4u + sizeof(wire::RegisterServicePayload) / 4);
  EXPECT_EQ(service[1], wire::KindRegisterService);
  Send(wire::KindExit, 0, 0);
  std::string out;
  EXPECT_EQ(Finish(&out), 0);
  EXPECT_EQ(out,
            "entry 13, wake-up set: 0 from 2\n"
            "wake-up 1 from 5\n"
            "wake-up 2 from 5\n"
            "RunObject returned 0\n"
            "static destroyed\n");
}

TEST_F(LoopTest, TheLoopEndsWhenTheSystemGoes) {
  Start(true);
  close(socket_);
  socket_ = -1;
  std::string out;
  EXPECT_EQ(Finish(&out), 1);
  EXPECT_EQ(out,
            "Error ! StartupEntry()\n"
            "\tthe system has gone\n"
            "RunObject returned 1\n"
            "static destroyed\n");
}

TEST_F(LoopTest, WithoutASystemTheProgramSaysItRunsUnderObjrunAndFails) {
  Start(false);
  std::string out;
  EXPECT_EQ(Finish(&out), 2);
  EXPECT_EQ(out,
            "runtime_loop_object: an object program runs under objrun, which starts it from a "
            "boot file (objrun BOOTFILE); OBJRUN_FD is not set, so there is no system to run in\n"
            "RunObject returned 2\nstatic destroyed\n");
}

}  // namespace
