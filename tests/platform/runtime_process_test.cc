// The object side of the runtime under objrun: real object processes, real
// shared memory, standard output checked line by line. Each object's lines
// are checked in their own order (prints of different processes may
// interleave); where only one object prints, the whole output is checked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/objrun_session.h"

namespace {

using Lines = std::vector<std::string>;

class RuntimeProcessTest : public ::testing::Test {
 protected:
  // Boots `objects` (each linked into the session's folder under its role)
  // and the connect lines until the run goes idle; returns objrun's status.
  int Run(const std::vector<std::string>& objects, const Lines& connects) {
    std::string boot;
    for (const std::string& role : objects) {
      session.Link(role, std::string(TEST_PEER_DIR) + "/runtime_peer_" + role);
      boot += "object " + role + "\n";
    }
    for (const std::string& line : connects) boot += "connect " + line + "\n";
    session.WriteFile("run.boot", boot);
    return session.RunUntilIdle(OBJRUN_PATH, "run.boot");
  }

  ObjrunSession session;
};

const char* DataLine = "Rt.Data.Region.S Rt.Data.Region.O";

// The sender's lines when it sends one region to the receiver, which marks
// it and hands it back before the run ends.
Lines OneRegionSentAndHandedBack() {
  return {
      "sender: before connection SetData=4 Notify=4 count 1",
      // Queued for the receiver, which is not ready before its Start.
      "sender: sent 1, counts 2",
      // The receiver's Start asserts readiness: the region goes (and is
      // the receiver's to mark).
      "sender: ready 3, counts 2, marks -",
      // Handed back: the receiver's mark is in the sender's memory.
      "sender: ready 3, counts 1, marks 101",
      "sender: stop: counts 1, SetData=0",
  };
}

TEST_F(RuntimeProcessTest, ARegionSentIsTheSameMemoryAndComesBack) {
  session.WriteFile("sender.script", "subject Rt.Data.Region.S\nto 2\n");
  session.WriteFile("receiver.script", "observer Rt.Data.Region.O\n");
  ASSERT_EQ(Run({"sender", "receiver"}, {DataLine}), 0) << session.Err();
  EXPECT_EQ(session.OutLines("sender: "), OneRegionSentAndHandedBack());
  EXPECT_EQ(session.OutLines("receiver: "), (Lines{
                                                "receiver: AssertReady=0",
                                                "receiver: got 1: 1/64/1",
                                                "receiver: AssertReady=0",
                                            }));
  EXPECT_EQ(session.OutLines().size(), 8u) << session.Out();
}

// The receiver spends three times the run's --idle inside its notify
// entry without a word: the run waits for it, so the region comes back
// before the sender's Stop.
TEST_F(RuntimeProcessTest, AnObjectInsideAnEntryKeepsTheRunFromGoingIdle) {
  session.WriteFile("sender.script", "subject Rt.Data.Region.S\nto 2\n");
  session.WriteFile("receiver.script", "observer Rt.Data.Region.O\nlinger_ms 1500\n");
  ASSERT_EQ(Run({"sender", "receiver"}, {DataLine}), 0) << session.Err();
  EXPECT_EQ(session.OutLines("sender: "), OneRegionSentAndHandedBack());
}

// skipCount 1 keeps 1, 3, 5, 7 of eight; maxQueue 3 then drops 1; minQueue 2
// is met when the receiver becomes ready, so 3, 5 and 7 go in one message.
// The receiver keeps the first item, so only the other two come back.
TEST_F(RuntimeProcessTest, FlowControlAndTheReturnOfRegions) {
  session.WriteFile("sender.script", "subject Rt.Data.Region.S\nto 2\ncount 8\n");
  session.WriteFile("receiver.script", "observer Rt.Data.Region.O\nskip 1\nmin 2\nmax 3\nkeep 1\n");
  ASSERT_EQ(Run({"sender", "receiver"}, {DataLine}), 0) << session.Err();
  EXPECT_EQ(session.OutLines("sender: "),
            (Lines{
                "sender: before connection SetData=4 Notify=4 count 1",
                "sender: sent 8, counts 1 1 2 1 2 1 2 1",
                "sender: ready 3, counts 1 1 2 1 2 1 2 1, marks 0 0 - 0 - 0 - 0",
                "sender: ready 3, counts 1 1 2 1 1 1 1 1, marks 0 0 - 0 105 0 107 0",
                "sender: stop: counts 1 1 2 1 1 1 1 1, SetData=0",
            }));
  EXPECT_EQ(session.OutLines("receiver: "), (Lines{
                                                "receiver: AssertReady=0",
                                                "receiver: got 3: 3/64/1 5/64/1 7/64/1",
                                                "receiver: AssertReady=0",
                                            }));
}

TEST_F(RuntimeProcessTest, AKilledObserverIsDisconnectedAndItsReferencesDropped) {
  session.WriteFile("sender.script", "subject Rt.Data.Region.S\nto 2\ncount 2\n");
  session.WriteFile("receiver.script", "observer Rt.Data.Region.O\nmax 2\ndie 1\n");
  EXPECT_NE(Run({"sender", "receiver"}, {DataLine}), 0);
  EXPECT_NE(session.Err().find("signal 9"), std::string::npos) << session.Err();
  EXPECT_EQ(session.OutLines("receiver: "), (Lines{
                                                "receiver: AssertReady=0",
                                                "receiver: got 2: 1/64/1 2/64/1",
                                            }));
  EXPECT_EQ(session.OutLines("sender: "),
            (Lines{
                "sender: before connection SetData=4 Notify=4 count 1",
                "sender: sent 2, counts 2 2",
                "sender: ready 3, counts 2 2, marks - -",
                // The receiver died holding both: the subject let them go.
                "sender: stop: counts 1 1, SetData=4",
            }));
}

TEST_F(RuntimeProcessTest, MalformedNotificationsLeaveTheObserverRunning) {
  session.WriteFile("receiver.script", "observer Rt.Garbage.Region.O\n");
  session.WriteFile("garbage.script", "subject Rt.Garbage.Region.S\nto 1\n");
  ASSERT_EQ(Run({"receiver", "garbage"}, {"Rt.Garbage.Region.S Rt.Garbage.Region.O"}), 0)
      << session.Err();
  Lines garbage = session.OutLines("garbage: region ");
  ASSERT_EQ(garbage.size(), 1u) << session.Out();
  std::string id = garbage[0].substr(std::string("garbage: region ").size());
  EXPECT_EQ(session.Out(), "receiver: AssertReady=0\n" + garbage[0] +
                               "\n"
                               "Error ! OObserver::NotifyHandler()\n"
                               "\tcannot attach region 9999\n"
                               "receiver: got 0:\n"
                               "receiver: AssertReady=0\n"
                               "Error ! OObserver::NotifyHandler()\n"
                               "\titem 0 lies outside region " +
                               id +
                               "\n"
                               "receiver: got 0:\n"
                               "receiver: AssertReady=0\n"
                               "Error ! OObserver::NotifyHandler()\n"
                               "\tnot a notification\n"
                               "receiver: got 0:\n"
                               "receiver: AssertReady=0\n"
                               "receiver: got 1: 7/64/1\n"
                               "receiver: AssertReady=0\n");
}

TEST_F(RuntimeProcessTest, SubjectAndObserverOfOneObject) {
  session.WriteFile("loopback.script",
                    "subject Rt.Loop.Region.S\nobserver Rt.Loop.Region.O\nmax 4\n");
  ASSERT_EQ(Run({"loopback"}, {"Rt.Loop.Region.S Rt.Loop.Region.O"}), 0) << session.Err();
  EXPECT_EQ(session.Out(),
            "loopback: control entry called directly\n"
            "loopback: AssertReady=0\n"
            "loopback: sent, count 2\n"
            "loopback: ready 3, count 2\n"
            "loopback: got 1, own base yes, byte 42, counts 2 1\n"
            "loopback: AssertReady=0\n"
            "loopback: ready 3, count 1\n");
}

}  // namespace
