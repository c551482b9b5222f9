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

// An assert made while a notification of the subject is still on its way
// makes the subject ready again: #2, queued after the assert, arrives.
TEST_F(RuntimeProcessTest, AnAssertAheadOfANotificationOnItsWayIsNotLeftOut) {
  session.WriteFile("ahead.script",
                    "subject Rt.Ahead.Region.S\nobserver Rt.Ahead.Region.O\nahead 1\n");
  ASSERT_EQ(Run({"ahead"}, {"Rt.Ahead.Region.S Rt.Ahead.Region.O"}), 0) << session.Err();
  EXPECT_EQ(session.OutLines("ahead: "), (Lines{
                                             "ahead: control entry called directly",
                                             "ahead: AssertReady=0",
                                             "ahead: AssertReady ahead=0",
                                             "ahead: got #1",
                                             "ahead: got #2",
                                         }));
}

// The same across two processes: the observer asserts again inside its
// Start entry once the subject has sent #1, which waits unread in its
// channel.
TEST_F(RuntimeProcessTest, AnAssertAheadAcrossProcessesIsNotLeftOut) {
  session.WriteFile("ahead_s.script", "subject Rt.Ahead.Region.S\nto 2\nmarker 1\n");
  session.WriteFile("ahead_o.script", "observer Rt.Ahead.Region.O\nwait 1\n");
  session.Link("ahead_s", std::string(TEST_PEER_DIR) + "/runtime_peer_ahead");
  session.Link("ahead_o", std::string(TEST_PEER_DIR) + "/runtime_peer_ahead");
  session.WriteFile(
      "run.boot", "object ahead_s\nobject ahead_o\nconnect Rt.Ahead.Region.S Rt.Ahead.Region.O\n");
  ASSERT_EQ(session.RunUntilIdle(OBJRUN_PATH, "run.boot"), 0) << session.Err();
  EXPECT_EQ(session.OutLines("ahead_o: "), (Lines{
                                               "ahead_o: AssertReady=0",
                                               "ahead_o: AssertReady again=0",
                                               "ahead_o: got #1",
                                               "ahead_o: got #2",
                                           }));
}

// A subject that spins for 20 us before it sleeps, and an observer that
// sends each ready 0 to 40 us after the notification came: hundreds of
// readies land on either side of the moment the subject stops spinning and
// says it may be asleep. Not one may be lost: every notification arrives.
// With the observer spinning too, and with it blocking at once.
TEST_F(RuntimeProcessTest, AReadyAtTheEndOfTheSpinBudgetIsNeverLost) {
  constexpr int Count = 600;
  for (const char* observerSpin : {"20", "0"}) {
    session.WriteFile("sender.script",
                      "subject Rt.Data.Region.S\nto 2\ncount " + std::to_string(Count) + "\n");
    session.WriteFile("receiver.script", "observer Rt.Data.Region.O\nmax 1000\ndelay_us 20\n");
    session.Link("sender", std::string(TEST_PEER_DIR) + "/runtime_peer_sender");
    session.Link("receiver", std::string(TEST_PEER_DIR) + "/runtime_peer_receiver");
    session.WriteFile("run.boot", std::string("object sender\nspin 20\nobject receiver\nspin ") +
                                      observerSpin + "\nconnect " + DataLine + "\n");
    ASSERT_EQ(session.RunUntilIdle(OBJRUN_PATH, "run.boot"), 0) << session.Err();
    int received = 0;
    for (const std::string& line : session.OutLines("receiver: got ")) {
      received += std::stoi(line.substr(std::string("receiver: got ").size()));
    }
    EXPECT_EQ(received, Count) << "observer's spin " << observerSpin;
  }
}

// A third object holds the doorbell it may ring of its channel with the
// receiver, and drains it or rings it without sending anything while the
// sender's notifications go one message per ready: every one arrives, as
// the third object touches only its own channel.
class DoorbellTest : public RuntimeProcessTest,
                     public ::testing::WithParamInterface<const char*> {};

TEST_P(DoorbellTest, APeerPlayingWithItsDoorbellAffectsOnlyItsOwnChannel) {
  session.WriteFile("sender.script", "subject Rt.Data.Region.S\nto 3\ncount 600\n");
  session.WriteFile("forger.script", std::string("scenario ") + GetParam() + "\n");
  session.WriteFile("receiver.script", "observer Rt.Data.Region.O\nmax 1000\n");
  session.Link("sender", std::string(TEST_PEER_DIR) + "/runtime_peer_sender");
  session.Link("forger", FORGER_OBJECT_PATH);
  session.Link("receiver", std::string(TEST_PEER_DIR) + "/runtime_peer_receiver");
  session.WriteFile("run.boot",
                    "object sender\nobject forger\nobject receiver\n"
                    "connect Rt.Data.Region.S Rt.Data.Region.O\nconnect Test.Data.S "
                    "Rt.Data.Region.O\n");
  ASSERT_EQ(session.RunUntilIdle(OBJRUN_PATH, "run.boot"), 0) << session.Err();
  int received = 0;
  for (const std::string& line : session.OutLines("receiver: got ")) {
    received += std::stoi(line.substr(std::string("receiver: got ").size()));
  }
  EXPECT_EQ(received, 600) << session.Out();
  if (std::string(GetParam()) == "storm") {
    const std::string unheard =
        "object 3: object 2 rings its doorbell without sending anything; not heard for the rest "
        "of the second (";
    EXPECT_NE(session.Err().find(unheard), std::string::npos) << session.Err();
  }
}

INSTANTIATE_TEST_SUITE_P(Drain, DoorbellTest, ::testing::Values("drain", "storm"));

// A sender's ring may come after the receiver has read what it rang for
// (read with the message before it): 400 such rings, faster than 200 a
// second, each after a message of its own, are rings for something all the
// same, and the doorbell stays heard.
TEST_F(RuntimeProcessTest, RingsForMessagesAlreadyReadAreNotIdle) {
  session.WriteFile("forger.script", "scenario late\n");
  session.WriteFile("receiver.script", "observer Rt.Data.Region.O\nmax 1000\n");
  session.Link("forger", FORGER_OBJECT_PATH);
  session.Link("receiver", std::string(TEST_PEER_DIR) + "/runtime_peer_receiver");
  session.WriteFile("run.boot",
                    "object forger\nobject receiver\nconnect Test.Data.S Rt.Data.Region.O\n");
  ASSERT_EQ(session.RunUntilIdle(OBJRUN_PATH, "run.boot"), 0) << session.Err();
  EXPECT_EQ(session.OutLines("receiver: got 0:").size(), 800u) << session.Out();
  EXPECT_EQ(session.Err().find("rings its doorbell"), std::string::npos) << session.Err();
}

}  // namespace
