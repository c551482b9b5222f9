// SystemCalls in-process: the test plays the objects with a fake run that
// records every message delivered, sends what an object would send on its
// link (real memfds for the shared memory calls), and reads objrun's lines
// from standard error.
#include "objrun/system_calls.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/objrun/malformed_cases.h"
#include "tests/objrun/test_memfd.h"

namespace {

using Lines = std::vector<std::string>;
using Words = std::vector<uint32_t>;
using Oids = std::vector<OID>;

// The run as SystemCalls sees it: objects that run, every message handed
// to them and every lifecycle answer, recorded; each answer is taken as
// `answer` says.
class FakeRun : public ObjectDirectory {
 public:
  struct Delivery {
    OID to;
    Words words;
    SharedDescriptors fds;
    Words instead;  // empty when the message has none
  };

  void Start(OID oid) { running_.insert(oid); }
  void End(OID oid) { running_.erase(oid); }

  bool DeliverAll(OID to, const void* msg, uint32_t bytes, const SharedDescriptors& fds,
                  const void* instead) override {
    const auto* words = static_cast<const uint32_t*>(msg);
    Delivery delivery{to, Words(words, words + bytes / 4), fds, {}};
    if (instead != nullptr) {
      const auto* other = static_cast<const uint32_t*>(instead);
      delivery.instead.assign(other, other + bytes / 4);
    }
    delivered.push_back(delivery);
    return true;
  }
  bool IsRunning(OID oid) const override { return running_.count(oid) != 0; }
  std::string Describe(OID oid) const override {
    return "object " + std::to_string(oid) + " (obj" + std::to_string(oid) + ")";
  }
  lifecycle::Answer LifecycleAnswered(OID from, int32_t selector) override {
    answered.emplace_back(from, selector);
    return answer;
  }

  std::vector<Delivery> delivered;
  std::vector<std::pair<OID, int32_t>> answered;
  lifecycle::Answer answer = lifecycle::Answer::Awaited;

 private:
  std::set<OID> running_;
};

// "KindShmNew 0 1": an answer's call, status and value.
std::string AnswerText(const wire::SysReplyPayload& reply) {
  return wire::KindName(reply.call) + " " + std::to_string(reply.status) + " " +
         std::to_string(reply.value);
}

// A delivered message's kind, selector and payload, the sender (word 2)
// checked to be the system.
template <typename Payload>
Payload Read(const Words& words, uint32_t kind, int32_t selector) {
  wire::MessageView view(words.data());
  EXPECT_TRUE(view.Is(kind, sizeof(Payload)))
      << wire::KindName(view.Kind()) << ", " << view.Length() << " bytes";
  EXPECT_EQ(view.Sender(), 0u);
  EXPECT_EQ(view.Selector(), selector);
  return view.As<Payload>();
}

wire::RegisterServicePayload Service(EntryAddress entry, const char* name) {
  wire::RegisterServicePayload payload{};
  payload.entry = entry;
  std::strncpy(payload.name, name, sizeof(payload.name) - 1);
  return payload;
}

// Objects 1, 2 and 3 run; each object may have Limit regions.
class SystemCallsTest : public ::testing::Test {
 protected:
  static constexpr uint32_t Limit = 2;
  static constexpr uint32_t Size = 4096;

  // objrun writes its lines to the descriptor itself, not through
  // std::cerr: they are caught there.
  SystemCallsTest() {
    testing::internal::CaptureStderr();
    boot.name = "run.boot";
    for (OID oid : {1, 2, 3}) run.Start(oid);
  }
  ~SystemCallsTest() override { testing::internal::GetCapturedStderr(); }

  // What object `from` sends on its link: `bytes` of `words` (a datagram
  // longer than a message arrives cut, and says so), with descriptor `fd`.
  void Send(OID from, const Words& words, uint32_t bytes, int fd = -1) {
    Datagram datagram{};
    datagram.bytes = std::min(bytes, wire::MaxMessageBytes);
    datagram.truncated = bytes > wire::MaxMessageBytes;
    std::memcpy(datagram.words, words.data(), std::min<size_t>(datagram.bytes, words.size() * 4));
    datagram.fd = fd;
    calls.Handle(from, &datagram);
  }
  template <typename Payload>
  void Call(OID from, uint32_t kind, const Payload& payload, int fd = -1) {
    wire::Frame frame(kind, 0, 0, &payload, sizeof(payload));
    Send(from, frame.ToVector(), frame.Bytes(), fd);
  }
  void Call(OID from, uint32_t kind) {
    wire::Frame frame(kind, 0, 0);
    Send(from, frame.ToVector(), frame.Bytes());
  }
  void CallById(OID from, uint32_t kind, MemoryRegionID id, int fd = -1) {
    Call(from, kind, wire::ShmIdPayload{id, {0, 0, 0}}, fd);
  }

  // The one message delivered since the last look: an answer to `to`.
  struct Answer {
    wire::SysReplyPayload reply{};
    SharedDescriptors fds;
    Words instead;
  };
  Answer Reply(OID to) {
    Answer answer;
    EXPECT_EQ(run.delivered.size(), 1u);
    if (run.delivered.empty()) return answer;
    const FakeRun::Delivery& delivery = run.delivered.front();
    EXPECT_EQ(delivery.to, to);
    answer.reply = Read<wire::SysReplyPayload>(delivery.words, wire::KindSysReply, 0);
    answer.fds = delivery.fds;
    answer.instead = delivery.instead;
    run.delivered.clear();
    return answer;
  }

  // A region of `from`, made with KindShmNew: its id.
  MemoryRegionID New(OID from) {
    Call(from, wire::KindShmNew, wire::ShmNewPayload{Size, 0}, NewMemfd(Size));
    wire::SysReplyPayload reply = Reply(from).reply;
    EXPECT_EQ(reply.status, sSUCCESS) << AnswerText(reply);
    return reply.value;
  }

  void Register(OID from, int32_t selector, const char* name) {
    Call(from, wire::KindRegisterService, Service({from, selector}, name));
  }

  // objrun's lines since the last look.
  Lines Printed() {
    Lines lines;
    std::istringstream text(testing::internal::GetCapturedStderr());
    testing::internal::CaptureStderr();
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  BootFile boot;
  FakeRun run;
  SystemCalls calls{&run, &boot, Limit};
};

// Runs `body` while this process has no descriptor free but `spare`.
template <typename Body>
void WithNoDescriptorFree(Body body, int spare = 0) {
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> taken;
  int first = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(first, 0);
  taken.push_back(first);
  struct rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(first) + 4;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
  for (int i = 0; i < spare && taken.size() > 1; ++i) {
    close(taken.back());
    taken.pop_back();
  }
  body();
  for (int fd : taken) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

TEST_F(SystemCallsTest, TheSharedMemoryCallsAreAnsweredWithStatusAndValue) {
  int memory = NewMemfd(Size);
  int kept = dup(memory);
  Call(2, wire::KindShmNew, wire::ShmNewPayload{Size, 0}, memory);
  Answer made = Reply(2);
  EXPECT_EQ(AnswerText(made.reply), "KindShmNew 0 1");
  EXPECT_TRUE(made.fds.empty());

  CallById(3, wire::KindShmAttach, 1);
  Answer denied = Reply(3);
  EXPECT_EQ(AnswerText(denied.reply), "KindShmAttach -6 0") << "not allowed yet";
  EXPECT_TRUE(denied.fds.empty());
  CallById(3, wire::KindShmAllow, 1);
  EXPECT_EQ(AnswerText(Reply(3).reply), "KindShmAllow -6 0");
  CallById(2, wire::KindShmAllow, 1);
  EXPECT_EQ(AnswerText(Reply(2).reply), "KindShmAllow 0 0");

  // The size, the creator's very memory, and the refusal that goes instead
  // should the descriptor not pass.
  CallById(3, wire::KindShmAttach, 1);
  Answer attached = Reply(3);
  EXPECT_EQ(AnswerText(attached.reply), "KindShmAttach 0 4096");
  EXPECT_EQ(attached.reply.creator, 2u);
  ASSERT_EQ(attached.fds.size(), 1u);
  EXPECT_TRUE(SameFile(attached.fds[0]->Get(), kept));
  ASSERT_FALSE(attached.instead.empty());
  EXPECT_EQ(AnswerText(Read<wire::SysReplyPayload>(attached.instead, wire::KindSysReply, 0)),
            "KindShmAttach -4 0");

  CallById(3, wire::KindShmDelete, 1);
  EXPECT_EQ(AnswerText(Reply(3).reply), "KindShmDelete -6 0");
  CallById(2, wire::KindShmDelete, 1);
  EXPECT_EQ(AnswerText(Reply(2).reply), "KindShmDelete 0 0");
  CallById(2, wire::KindShmDelete, 1);
  EXPECT_EQ(AnswerText(Reply(2).reply), "KindShmDelete -5 0");
  // Object 3 still maps it: attachable until it reports the detach.
  CallById(3, wire::KindShmAttach, 1);
  EXPECT_EQ(AnswerText(Reply(3).reply), "KindShmAttach 0 4096");
  CallById(3, wire::KindShmDetach, 1);
  EXPECT_TRUE(run.delivered.empty()) << "a detach is not answered";
  EXPECT_EQ(calls.Regions().Count(), 0u);
  CallById(3, wire::KindShmAttach, 1);
  EXPECT_EQ(AnswerText(Reply(3).reply), "KindShmAttach -5 0");
  CallById(2, wire::KindShmAllow, 9);
  EXPECT_EQ(AnswerText(Reply(2).reply), "KindShmAllow -5 0");

  EXPECT_EQ(Printed(), Lines{});
  close(kept);
}

// A creator's end goes to each running object that maps one of its regions
// (once, however many it maps), and an attach after it names no creator.
TEST_F(SystemCallsTest, ACreatorsEndIsToldToThoseThatMapItsRegions) {
  run.Start(4);
  MemoryRegionID first = New(2);
  MemoryRegionID second = New(2);
  for (MemoryRegionID id : {first, second}) {
    CallById(2, wire::KindShmAllow, id);
    Reply(2);
  }
  for (OID holder : {3, 4}) {
    CallById(holder, wire::KindShmAttach, first);
    Reply(holder);
  }
  CallById(3, wire::KindShmAttach, second);
  Reply(3);
  run.End(4);  // ended, not yet dealt with: told nothing

  run.End(2);
  calls.ObjectGone(2, true);
  ASSERT_EQ(run.delivered.size(), 1u);
  EXPECT_EQ(run.delivered[0].to, 3u);
  EXPECT_EQ(
      Read<wire::CreatorEndedPayload>(run.delivered[0].words, wire::KindCreatorEnded, 0).creator,
      2u);
  run.delivered.clear();
  CallById(1, wire::KindShmAttach, first);
  EXPECT_EQ(Reply(1).reply.creator, 0u) << "its creator has ended";
}

TEST_F(SystemCallsTest, AKindShmNewWithoutAUsableMemfdIsRefusedWithALine) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  close(pipeEnds[1]);
  char file[] = "/tmp/system_calls_test.XXXXXX";
  int plain = mkstemp(file);
  ASSERT_GE(plain, 0);
  unlink(file);
  ASSERT_EQ(ftruncate(plain, Size), 0);
  int sealed = NewMemfd(Size);
  int readOnly = open(("/proc/self/fd/" + std::to_string(sealed)).c_str(), O_RDONLY | O_CLOEXEC);
  close(sealed);
  struct {
    const char* name;
    int fd;
  } cases[] = {
      {"no descriptor", -1},
      {"a pipe", pipeEnds[0]},
      {"a plain file, which cannot be sealed", plain},
      {"a memfd one byte short", NewMemfd(Size - 1)},
      {"a memfd not sealed", NewMemfd(Size, 0)},
      {"a memfd sealed against growing only", NewMemfd(Size, F_SEAL_GROW)},
      {"a memfd open for reading only", readOnly},
  };
  for (const auto& c : cases) {
    if (std::strcmp(c.name, "no descriptor") != 0) {
      ASSERT_GE(c.fd, 0) << c.name;
    }
    Call(2, wire::KindShmNew, wire::ShmNewPayload{Size, 0}, c.fd);
    EXPECT_EQ(AnswerText(Reply(2).reply), "KindShmNew -2 0") << c.name;
    EXPECT_EQ(Printed(), (Lines{"objrun: refused KindShmNew from object 2 (obj2): no memfd of at "
                                "least 4096 bytes, open for reading and writing and sealed against "
                                "shrinking, came with it"}))
        << c.name;
    if (c.fd >= 0) {
      EXPECT_FALSE(IsOpen(c.fd)) << c.name << ": objrun keeps no descriptor";
    }
  }
  EXPECT_EQ(calls.Regions().Count(), 0u);
  EXPECT_EQ(New(2), 1u) << "no id went to a refusal";
}

TEST_F(SystemCallsTest, AKindShmNewBeyondTheObjectsLimitIsRefusedWithALine) {
  for (uint32_t i = 0; i < Limit; ++i) New(2);
  int fd = NewMemfd(Size);
  Call(2, wire::KindShmNew, wire::ShmNewPayload{Size, 0}, fd);
  EXPECT_EQ(AnswerText(Reply(2).reply), "KindShmNew -4 0");
  EXPECT_FALSE(IsOpen(fd));
  EXPECT_EQ(Printed(),
            (Lines{"objrun: refused KindShmNew from object 2 (obj2): it has 2 regions in "
                   "objrun, the most one object may have (--regions)"}));
  EXPECT_EQ(New(3), Limit + 1) << "another object's limit is its own";
}

// A memfd sent while objrun had no descriptor free is lost on its way in:
// the refusal says so, and asks for less memory rather than a better memfd.
// With descriptors free, the same message is one that came without any.
// (Run first, too, so that the sanitizers have seen every call on the way,
// which they cannot check without a descriptor of their own.)
TEST_F(SystemCallsTest, AKindShmNewWhoseMemfdFoundNoFreeDescriptorSaysSo) {
  Call(2, wire::KindShmNew, wire::ShmNewPayload{Size, 0});
  EXPECT_EQ(AnswerText(Reply(2).reply), "KindShmNew -2 0");
  EXPECT_EQ(Printed().size(), 1u);

  WithNoDescriptorFree([&] { Call(2, wire::KindShmNew, wire::ShmNewPayload{Size, 0}); });
  EXPECT_EQ(AnswerText(Reply(2).reply), "KindShmNew -4 0");
  EXPECT_EQ(Printed(), (Lines{"objrun: refused KindShmNew from object 2 (obj2): objrun had no "
                              "descriptor free to take its memfd (Too many open files)"}));
}

TEST_F(SystemCallsTest, ADescriptorWithAnyOtherMessageIsClosedAndTheMessageHandled) {
  int fd = NewMemfd(Size);
  CallById(2, wire::KindShmAllow, 5, fd);
  EXPECT_EQ(AnswerText(Reply(2).reply), "KindShmAllow -5 0");
  EXPECT_FALSE(IsOpen(fd));

  fd = NewMemfd(Size);
  Call(2, wire::KindLifecycleDone, wire::LifecycleDonePayload{1, 0}, fd);
  EXPECT_FALSE(IsOpen(fd));
  EXPECT_EQ(run.answered.size(), 1u);
  EXPECT_TRUE(run.delivered.empty());

  fd = NewMemfd(Size);
  Send(2, {16, 99, 0, 0}, 16, fd);  // dropped, the descriptor too
  EXPECT_FALSE(IsOpen(fd));
  EXPECT_EQ(Printed(), (Lines{"objrun: dropped a message from object 2 (obj2): unknown kind 99"}));
}

// Every lifecycle answer is the run's (recorded in the directory), never
// answered; what is wrong with one is reported, by what the run made of it.
TEST_F(SystemCallsTest, LifecycleAnswersAreRecordedAndTheWrongOnesReported) {
  using lifecycle::Answer;
  struct Case {
    Answer answer;
    int32_t selector;
    int32_t status;
    Lines printed;
  };
  const Case cases[] = {
      {Answer::Awaited, 1, 0, {}},
      {Answer::Awaited, 1, -3, {"objrun: object 2 (obj2) answered Start with status -3"}},
      {Answer::Late, 2, -3, {}},  // its wait's end was reported
      {Answer::NotSent, 3, 0, {"objrun: object 2 (obj2) answered Destroy, which it was not sent"}},
      {Answer::NotSent,
       9,
       0,
       {"objrun: object 2 (obj2) answered a lifecycle message, which it was not sent"}},
      {Answer::Forgotten, 0, 5, {}},
  };
  for (const Case& c : cases) {
    run.answer = c.answer;
    Call(2, wire::KindLifecycleDone, wire::LifecycleDonePayload{c.selector, c.status});
    EXPECT_EQ(run.answered, (std::vector<std::pair<OID, int32_t>>{{2, c.selector}}));
    run.answered.clear();
    EXPECT_TRUE(run.delivered.empty());
    EXPECT_EQ(Printed(), c.printed) << c.selector << " " << c.status;
  }
}

TEST_F(SystemCallsTest, CloseNamesAreLookedForTheFirstMissingNamesOnly) {
  Register(1, 4, "A.Out.S");
  Register(2, 6, "B.In.O");
  const size_t lines = SystemCalls::MaxSuggestions + 2;
  for (size_t i = 0; i < lines; ++i) boot.connects.push_back({"A.Oux.S", "B.In.O", int(i + 1)});
  Printed();
  EXPECT_FALSE(calls.CheckConnectNames());
  Lines expected;
  for (size_t i = 0; i < lines; ++i) {
    expected.push_back("objrun: run.boot:" + std::to_string(i + 1) +
                       ": no object registered the service \"A.Oux.S\"" +
                       (i < SystemCalls::MaxSuggestions ? " (did you mean \"A.Out.S\"?)" : ""));
  }
  EXPECT_EQ(Printed(), expected);
}

TEST_F(SystemCallsTest, ServicesAreConnectedOnOneChannelAndTheHandshakesSettle) {
  boot.connects = {{"A.Out.S", "B.In.O", 3},
                   {"B.Back.S", "A.Back.O", 4},
                   {"A.Out.S", "B.In.O", 5},
                   {"A.Out.S", "C.None.O", 6}};
  Register(1, 4, "A.Out.S");
  Register(1, 10, "A.Back.O");
  Register(2, 6, "B.In.O");
  Register(2, 8, "B.Back.S");
  Register(3, 4, "A.Out.S");
  EXPECT_EQ(Printed(),
            (Lines{"objrun: service \"A.Out.S\" of object 3 (obj3) at 3:4 not registered: "
                   "object 1 (obj1) registered it first, at 1:4"}));
  EXPECT_TRUE(run.delivered.empty()) << "a registration is not answered";

  EXPECT_FALSE(calls.CheckConnectNames());
  EXPECT_EQ(Printed(),
            (Lines{"objrun: run.boot:6: no object registered the service \"C.None.O\""}));
  EXPECT_TRUE(run.delivered.empty()) << "a check, not a connection";

  // The run would end here; the round is still safe to make.
  calls.ConnectAll();
  EXPECT_EQ(Printed(),
            (Lines{"objrun: run.boot:5: \"A.Out.S\" -> \"B.In.O\": the same connection as "
                   "an earlier line; skipped"}));
  const std::vector<FakeRun::Delivery>& sent = run.delivered;
  ASSERT_EQ(sent.size(), 6u);
  // The channel first, to both: the same memory, one socket end each, the
  // two doorbells.
  EXPECT_EQ(sent[0].to, 1u);
  wire::ChannelPayload toA = Read<wire::ChannelPayload>(sent[0].words, wire::KindChannel, 0);
  EXPECT_EQ(toA.peer, 2u);
  EXPECT_EQ(toA.sendHalf, 0u);
  EXPECT_EQ(sent[1].to, 2u);
  wire::ChannelPayload toB = Read<wire::ChannelPayload>(sent[1].words, wire::KindChannel, 0);
  EXPECT_EQ(toB.peer, 1u);
  EXPECT_EQ(toB.sendHalf, 1u);
  ASSERT_EQ(sent[0].fds.size(), 4u);
  ASSERT_EQ(sent[1].fds.size(), 4u);
  EXPECT_EQ(sent[0].fds[0], sent[1].fds[0]);
  EXPECT_NE(sent[0].fds[1], sent[1].fds[1]);
  // A doorbell each way, of this channel alone: each end watches its own
  // and rings the other's.
  EXPECT_NE(sent[0].fds[2], sent[0].fds[3]);
  EXPECT_EQ(sent[0].fds[2], sent[1].fds[3]);
  EXPECT_EQ(sent[0].fds[3], sent[1].fds[2]);
  // Then each connection: the subject's accept ahead of the observer's
  // connect; the second finds the channel made.
  EXPECT_EQ(sent[2].to, 1u);
  wire::AcceptPayload accept = Read<wire::AcceptPayload>(sent[2].words, wire::KindAccept, 4);
  EXPECT_EQ(accept.observer, (EntryAddress{2, 6}));
  EXPECT_EQ(accept.slot, 0u);
  EXPECT_EQ(sent[3].to, 2u);
  EXPECT_EQ(Read<wire::ConnectPayload>(sent[3].words, wire::KindConnect, 6).subject,
            (EntryAddress{1, 4}));
  EXPECT_EQ(sent[4].to, 2u);
  accept = Read<wire::AcceptPayload>(sent[4].words, wire::KindAccept, 8);
  EXPECT_EQ(accept.observer, (EntryAddress{1, 10}));
  EXPECT_EQ(accept.slot, 1u);
  EXPECT_EQ(sent[5].to, 1u);
  EXPECT_EQ(Read<wire::ConnectPayload>(sent[5].words, wire::KindConnect, 10).subject,
            (EntryAddress{2, 8}));
  EXPECT_EQ(calls.Connections().size(), 2u);
  EXPECT_EQ(calls.ChannelsOf(1), 1u);
  EXPECT_EQ(calls.ChannelsOf(3), 0u);
  run.delivered.clear();

  EXPECT_FALSE(calls.ConnectionsSettled());
  Call(2, wire::KindConnected, wire::ConnectedPayload{{1, 4}, {2, 6}, 0});
  EXPECT_FALSE(calls.ConnectionsSettled());
  Call(1, wire::KindConnected, wire::ConnectedPayload{{2, 8}, {1, 10}, 7});
  EXPECT_TRUE(calls.ConnectionsSettled());
  EXPECT_EQ(Printed(),
            (Lines{"objrun: run.boot:4: \"B.Back.S\" -> \"A.Back.O\": the handshake ended "
                   "with status 7"}));
  EXPECT_TRUE(run.delivered.empty());
}

TEST_F(SystemCallsTest, WithdrawnServicesAreFreeForOthers) {
  Register(1, 4, "A.Out.S");
  Call(1, wire::KindWithdrawServices);
  Register(3, 4, "A.Out.S");
  EXPECT_EQ(Printed(), Lines{});
  Register(2, 4, "A.Out.S");
  EXPECT_EQ(Printed(),
            (Lines{"objrun: service \"A.Out.S\" of object 2 (obj2) at 2:4 not registered: "
                   "object 3 (obj3) registered it first, at 3:4"}));
}

// A region allowed goes ahead, with its creator's memory, to the objects
// within two channels of its creator that announced a bound, and only to
// them; at the bound the receiver's oldest is withdrawn and the new one not
// sent, with one line (repeats within the second counted); an answer that
// it was mapped makes a holder.
TEST_F(SystemCallsTest, AllowedRegionsGoAheadToTheCreatorsPeersWithinTheirBound) {
  boot.connects = {{"A.Out.S", "B.In.O", 3}, {"C.Out.S", "B.Other.O", 4}};
  Register(1, 4, "A.Out.S");
  Register(2, 6, "B.In.O");
  Register(2, 8, "B.Other.O");
  Register(3, 4, "C.Out.S");
  calls.ConnectAll();
  run.Start(4);
  Call(2, wire::KindAheadBound, wire::AheadBoundPayload{1});
  Call(3, wire::KindAheadBound, wire::AheadBoundPayload{8});  // a peer of 2, not of 1
  Call(4, wire::KindAheadBound, wire::AheadBoundPayload{8});  // a peer of nobody's
  run.delivered.clear();
  // The reply to the call, then what went ahead: (to, kind, id) each.
  auto allow = [this](MemoryRegionID id) {
    CallById(1, wire::KindShmAllow, id);
    std::vector<FakeRun::Delivery> ahead(run.delivered.begin() + 1, run.delivered.end());
    run.delivered.resize(1);
    EXPECT_EQ(AnswerText(Reply(1).reply), "KindShmAllow 0 0");
    return ahead;
  };
  auto text = [](const std::vector<FakeRun::Delivery>& sent) {
    std::string out;
    for (const FakeRun::Delivery& d : sent) {
      out += std::to_string(d.to) + " " + wire::KindName(d.words[1]) + " " +
             std::to_string(d.words[4]) + ";";
    }
    return out;
  };

  int memory = NewMemfd(Size);
  int kept = dup(memory);
  Call(1, wire::KindShmNew, wire::ShmNewPayload{Size, 0}, memory);
  const MemoryRegionID first = Reply(1).reply.value;
  const MemoryRegionID hidden = New(3);  // never allowed: never sent
  std::vector<FakeRun::Delivery> sent = allow(first);
  const std::string id = std::to_string(first);
  ASSERT_EQ(text(sent), "2 KindRegionAhead " + id + ";3 KindRegionAhead " + id + ";");
  auto ahead = Read<wire::RegionAheadPayload>(sent[0].words, wire::KindRegionAhead, 0);
  EXPECT_EQ(ahead.size, Size);
  EXPECT_EQ(ahead.creator, 1u);
  ASSERT_EQ(sent[0].fds.size(), 1u);
  EXPECT_TRUE(SameFile(sent[0].fds[0]->Get(), kept));
  EXPECT_EQ(sent[0].instead, sent[0].words) << "without its descriptor, answered as closed";
  close(kept);

  const MemoryRegionID second = New(1);
  EXPECT_EQ(text(allow(second)),
            "2 KindRegionWithdrawn " + id + ";3 KindRegionAhead " + std::to_string(second) + ";");
  EXPECT_EQ(Printed(),
            (Lines{"objrun: object 2 (obj2) has 1 region descriptors ahead, the most it keeps "
                   "(KindAheadBound): its oldest withdrawn, a region it is not sent attaches by "
                   "KindShmAttach"}));
  EXPECT_EQ(text(allow(second)), "") << "the withdrawn one is not answered yet";
  EXPECT_EQ(Printed(), Lines{}) << "within the second: counted";

  Call(2, wire::KindAheadTaken, wire::ShmIdPayload{first, {0, 0, 0}});
  EXPECT_TRUE(run.delivered.empty()) << "an answer is not answered";
  EXPECT_EQ(text(allow(second)), "2 KindRegionAhead " + std::to_string(second) + ";");
  // Mapped, object 2 holds it; its peer 3 has it already.
  Call(2, wire::KindAheadTaken, wire::ShmIdPayload{second, {1, 0, 0}});
  EXPECT_TRUE(run.delivered.empty());
  Call(2, wire::KindAheadTaken, wire::ShmIdPayload{hidden, {1, 0, 0}});  // never sent: ignored
  EXPECT_TRUE(run.delivered.empty());
  std::map<MemoryRegionID, Oids> holders;
  for (const status::RegionRow& row : calls.Regions().Rows()) holders[row.id] = row.holders;
  EXPECT_EQ(holders[first], (Oids{1}));
  EXPECT_EQ(holders[second], (Oids{1, 2}));
  EXPECT_EQ(holders[hidden], (Oids{3}));
}

// What an object announces is not what objrun keeps for it: past objrun's
// own bound it is cut to that bound (region_table_test), with one line.
TEST_F(SystemCallsTest, AnAnnouncedBoundPastObjrunsOwnIsCutToItWithALine) {
  Call(2, wire::KindAheadBound, wire::AheadBoundPayload{RegionTable::MostAhead});
  EXPECT_EQ(Printed(), Lines{});
  Call(2, wire::KindAheadBound, wire::AheadBoundPayload{UINT32_MAX});
  EXPECT_EQ(Printed(),
            (Lines{"objrun: object 2 (obj2) asks for 4294967295 region descriptors ahead "
                   "(KindAheadBound); it is sent at most 1024"}));
}

// The dead creator's region is kept until its peer has read their channel to
// the end; its services go with it, and the peer hears of the end from the
// channel, not from objrun.
TEST_F(SystemCallsTest, ADeadObjectsRegionStaysUntilItsPeerHasReadTheChannel) {
  boot.connects = {{"A.Out.S", "B.In.O", 3}};
  Register(1, 4, "A.Out.S");
  Register(2, 6, "B.In.O");
  calls.ConnectAll();
  run.delivered.clear();
  MemoryRegionID id = New(1);
  CallById(1, wire::KindShmAllow, id);
  Reply(1);
  CallById(1, wire::KindShmDelete, id);
  Reply(1);
  EXPECT_EQ(calls.Regions().Count(), 1u);

  run.End(1);
  calls.ObjectGone(1, true);
  EXPECT_TRUE(run.delivered.empty()) << "the peer hears the channel hang up";
  EXPECT_EQ(calls.Regions().Count(), 1u);
  EXPECT_TRUE(calls.Connections().empty());
  Call(2, wire::KindChannelEnded, wire::ChannelEndedPayload{1});
  EXPECT_EQ(calls.Regions().Count(), 0u);
  EXPECT_TRUE(run.delivered.empty());
  Register(3, 4, "A.Out.S");
  EXPECT_EQ(Printed(), Lines{});
}

// An object that dies again and again, each life a new object connected
// to a hub that lives on: each registers a service, gets a channel,
// attaches the hub's region and makes one of its own. Once the hub has
// read each dead one's channel to its end, nothing of the dead is kept:
// the hub's region alone stands, and of the hub a count of its channels.
TEST_F(SystemCallsTest, ObjectsThatDieAgainAndAgainLeaveNothingBehind) {
  boot.connects = {{"Hub.Out.S", "Crash.In.O", 3}};
  Register(1, 4, "Hub.Out.S");
  const MemoryRegionID hubs = New(1);
  CallById(1, wire::KindShmAllow, hubs);
  Reply(1);
  constexpr OID Lives = 200;
  for (OID oid = 2; oid < 2 + Lives; ++oid) {
    run.Start(oid);
    Register(oid, 6, "Crash.In.O");
    calls.ConnectObject(oid);
    Call(oid, wire::KindConnected, wire::ConnectedPayload{{1, 4}, {oid, 6}, 0});
    run.delivered.clear();
    CallById(oid, wire::KindShmAttach, hubs);
    ASSERT_EQ(Reply(oid).reply.status, sSUCCESS) << oid;
    const MemoryRegionID own = New(oid);
    CallById(oid, wire::KindShmAllow, own);
    Reply(oid);
    // While the hub may still read a notification naming them, its own
    // region and the dead object as a past holder of the hub's stay.
    run.End(oid);
    calls.ObjectGone(oid, true);
    EXPECT_EQ(calls.ObjectsKept(), (std::set<OID>{1, oid})) << oid;
    EXPECT_EQ(calls.Regions().Count(), 2u) << oid;
    Call(1, wire::KindChannelEnded, wire::ChannelEndedPayload{oid});
    EXPECT_TRUE(run.delivered.empty()) << oid;
  }
  EXPECT_EQ(calls.ObjectsKept(), std::set<OID>{1});
  EXPECT_EQ(calls.Regions().Count(), 1u);
  EXPECT_TRUE(calls.Rings().empty());
  EXPECT_TRUE(calls.Connections().empty());
  EXPECT_TRUE(calls.PrefixesOf(Lives + 1).empty());
  // A count, not a record per peer: the bound of what its backlogs held.
  EXPECT_EQ(calls.ChannelsOf(1), Lives);
  EXPECT_EQ(Printed(), Lines{});
}

// Without descriptors free no channel can be made: only then does objrun
// tell a peer of an object that died on its own, on the peer's registered
// entry.
TEST_F(SystemCallsTest, APeerWithoutAChannelHearsOfADeathFromObjrun) {
  boot.connects = {{"A.Out.S", "B.In.O", 3}};
  Register(1, 4, "A.Out.S");
  Register(2, 6, "B.In.O");
  // Two spare: the doorbells are made, the memory is not.
  WithNoDescriptorFree([&] { calls.ConnectAll(); }, 2);
  Lines lines = Printed();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("objrun: cannot make the channel between object 1 (obj1) and object 2 "
                           "(obj2): ",
                           0),
            0u)
      << lines[0];
  ASSERT_EQ(run.delivered.size(), 2u) << "accept and connect, no channel";
  run.delivered.clear();

  run.End(1);
  calls.ObjectGone(1, true);
  ASSERT_EQ(run.delivered.size(), 1u);
  EXPECT_EQ(run.delivered[0].to, 2u);
  EXPECT_EQ(Read<wire::DisconnectPayload>(run.delivered[0].words, wire::KindDisconnect, 6).peer,
            (EntryAddress{1, 4}));
}

TEST_F(SystemCallsTest, AnObjectToldToExitIsNotReportedToItsPeers) {
  boot.connects = {{"A.Out.S", "B.In.O", 3}};
  Register(1, 4, "A.Out.S");
  Register(2, 6, "B.In.O");
  // Two spare: the doorbells are made, the memory is not.
  WithNoDescriptorFree([&] { calls.ConnectAll(); }, 2);
  Printed();
  run.delivered.clear();
  run.End(1);
  calls.ObjectGone(1, false);
  EXPECT_TRUE(run.delivered.empty());
}

TEST_F(SystemCallsTest, MalformedAndForbiddenMessagesAreDroppedWithTheirLine) {
  for (const MalformedCase& c : MalformedCases(2)) {
    Send(2, c.words, c.bytes);
    EXPECT_EQ(Printed(), (Lines{"objrun: dropped a message from object 2 (obj2): " + c.reason}))
        << c.name;
    EXPECT_TRUE(run.delivered.empty()) << c.name;
  }

  // Messages between objects have no business on the link to objrun.
  boot.connects = {{"B.Out.S", "C.In.O", 3}};
  Register(2, 4, "B.Out.S");
  Register(3, 6, "C.In.O");
  calls.ConnectAll();
  run.delivered.clear();
  auto notify = [](OID to, OID subject) {
    wire::NotifyPayload payload{};
    payload.subject = {subject, 4};
    return wire::Frame(wire::KindNotify, to, 8, &payload, wire::NotifyLayout.Bytes(0)).ToVector();
  };
  struct {
    Words words;
    std::string reason;
  } cases[] = {
      {notify(9, 2), "KindNotify to object 9, which is not running"},
      {notify(1, 2), "KindNotify to object 1 (obj1): the objects are not connected"},
      {notify(3, 5), "KindNotify gives subject 5:4, which is not an entry of the sender"},
      {notify(3, 2),
       "KindNotify to object 3 (obj3): objrun routes nothing between objects; it goes on their "
       "channel"},
  };
  for (const auto& c : cases) {
    Send(2, c.words, c.words[0]);
    EXPECT_EQ(Printed(), (Lines{"objrun: dropped a message from object 2 (obj2): " + c.reason}));
    EXPECT_TRUE(run.delivered.empty()) << c.reason;
  }
}

}  // namespace
