// The bridge through network faults: two machines in network namespaces of
// the test's own, joined by a wire that can lose, cut or delay frames
// (tests/support/fault_link.h), or with one side's system or bridges
// killed and started again. In every case machine A streams 200 versions of
// a 4 KiB key and of a 1 MiB key while the fault lasts; the fault ends 5 s
// after the last version. Then a request on B gets A's last version, bytes
// intact (the hash B's peer computes), within the lease and 2 s; B's peer
// never held a version older than one it held before; and B's last line of
// its peer says that A is joined. As root only.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/bridge_machine.h"
#include "tests/support/fault_link.h"

namespace {

// This build's range of domains (SMM_BRIDGE_DOMAINS + 0 to 19): the top of
// it, below which bridge_test.cc's are counted.
enum FaultDomain : int {
  DomainLoss = 15,
  DomainCut,
  DomainDelay,
  DomainSystemKilled,
  DomainBridgesRestarted,
};

constexpr int Lease = 2;  // seconds
constexpr int Versions = 200;
constexpr int GapUs = 20000;  // between two versions of a key: a stream of 4 s
constexpr int SmallKey = 3;   // 4 KiB
constexpr int LargeKey = 5;   // 1 MiB
constexpr auto FaultAfterLast = std::chrono::seconds(5);

const BridgePrograms Programs = {OBJRUN_PATH, SHMMGR_PATH, SHMBRIDGE_PATH, BRIDGE_PEER_PATH};

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// What a "holds"/"sent" line of a peer says of a region.
struct Stamp {
  uint64_t seq = 0;
  std::string hash;
  bool ok = false;
};

Stamp ReadStamp(const std::string& line) {
  // "... key K seq N size S hash H"
  Stamp stamp;
  std::istringstream in(line.substr(line.find("seq ")));
  std::string word;
  std::string size;
  std::string hashWord;
  stamp.ok = static_cast<bool>(in >> word >> stamp.seq >> word >> size >> hashWord >> stamp.hash);
  return stamp;
}

class BridgeFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces and nftables rules need root";
    link_ = std::make_unique<FaultLink>(std::to_string(getpid() % 100000));
    if (!link_->Ready()) GTEST_SKIP() << link_->Why();
  }

  // The machines end before their namespaces go.
  void TearDown() override {
    StopWatching();
    b_.reset();
    a_.reset();
    link_.reset();
  }

  // Boots A and B on the link; with `restarts`, objrun starts a bridge
  // again when it dies (the boot file's restart line).
  void Boot(int domain, bool restarts) {
    auto config = [&](const std::string& name, const std::string& interface,
                      const std::string& peer, const std::string& keys) {
      return "name " + name + "\ndomain " + std::to_string(SMM_BRIDGE_DOMAINS + domain) +
             "\npartition test-" + std::to_string(getpid()) + "\nlease " + std::to_string(Lease) +
             "\ninterface " + interface + "\npeer " + peer + "\n" + keys +
             "largest 2097152\nbudget 67108864 16\n";
    };
    a_ = std::make_unique<BridgeMachine>(
        Programs, "A", config("A", link_->InterfaceA(), FaultLink::AddressB(), "export 3 5\n"));
    b_ = std::make_unique<BridgeMachine>(
        Programs, "B",
        config("B", link_->InterfaceB(), FaultLink::AddressA(), "import 3 A\nimport 5 A\n"));
    if (restarts) {
      for (BridgeMachine* m : {a_.get(), b_.get()})
        RestartBridgeOnFailure(m->Dir() + "/machine.boot");
    }
    ASSERT_TRUE(a_->Boot(link_->NamespaceA())) << a_->Out();
    ASSERT_TRUE(BootB());
  }

  bool BootB() { return b_->Boot(link_->NamespaceB()); }

  static void RestartBridgeOnFailure(const std::string& boot) {
    std::ifstream in(boot);
    std::string text;
    for (std::string line; std::getline(in, line);) {
      text += line + "\n";
      if (line == "object " + std::string(SHMBRIDGE_PATH)) text += "restart on-failure 5\n";
    }
    in.close();
    std::ofstream(boot) << text;
  }

  // A registers both keys (a first version, its data unstamped) and B's
  // peer gets them on the clean link.
  void FirstVersions() {
    firstSent_ = Clock::now();
    ASSERT_TRUE(a_->Command("register 3 4096 11"));
    ASSERT_TRUE(a_->Command("register 5 1048576 13"));
    for (int key : {SmallKey, LargeKey}) {
      std::string line = a_->PeerLine("registered key " + std::to_string(key) + " size ");
      unstamped_[key] = line.substr(line.rfind(' ') + 1);
      ASSERT_TRUE(b_->Command("request " + std::to_string(key)));
      ASSERT_TRUE(b_->Wait("peerB: got " + line.substr(RegisteredPrefix))) << b_->Out();
      if (key == SmallKey) firstTook_ = SecondsSince(firstSent_);
    }
  }

  // A streams both keys, interleaved, from its peer's own thread.
  void Stream() {
    for (int key : {SmallKey, LargeKey}) {
      ASSERT_TRUE(a_->Command("pace " + std::to_string(key) + " " + std::to_string(Versions) + " " +
                              std::to_string(GapUs)));
    }
  }

  // Waits for A's peer to say it has sent both last versions; keeps their hashes.
  void WaitForLastVersions() {
    for (int key : {SmallKey, LargeKey}) {
      std::string line = a_->PeerLine("sent key " + std::to_string(key) + " ");
      Stamp stamp = ReadStamp(line);
      ASSERT_TRUE(stamp.ok && stamp.seq == Versions) << line << "\n" << a_->Out();
      last_[key] = stamp.hash;
    }
    lastSent_ = Clock::now();
  }

  void WaitUntilFaultEnds() { std::this_thread::sleep_until(lastSent_ + FaultAfterLast); }

  // Marks on standard output for bench/bridge_faults_rss.sh, which reads
  // the bridges' memory at each.
  static void Mark(const char* what) {
    std::printf("fault: %s\n", what);
    std::fflush(stdout);
  }

  // B's peer prints what it holds of `key`; the test keeps the highest
  // number it has seen and every step back. False when no line came.
  bool Check(int key, Stamp* held = nullptr) {
    if (!b_->Command("check " + std::to_string(key))) return false;
    std::string line = b_->PeerLine("holds key " + std::to_string(key) + " ");
    Stamp stamp = ReadStamp(line);
    if (!stamp.ok) return false;
    if (stamp.hash == unstamped_[key]) stamp.seq = 0;
    std::lock_guard<std::mutex> hold(lock_);
    if (stamp.seq < highest_[key]) {
      regressions_.push_back("key " + std::to_string(key) + ": seq " + std::to_string(stamp.seq) +
                             " after " + std::to_string(highest_[key]));
    }
    if (stamp.seq > highest_[key]) highest_[key] = stamp.seq;
    if (held != nullptr) *held = stamp;
    return true;
  }

  // B's lines of imports of `key` into a new region, so far.
  size_t NewRegions(int key) const {
    size_t count = 0;
    for (const std::string& line : b_->BridgeLines("imported key " + std::to_string(key) + " ")) {
      count += line.size() > 17 && line.compare(line.size() - 17, 17, "into a new region") == 0;
    }
    return count;
  }

  uint64_t Highest(int key) {
    std::lock_guard<std::mutex> hold(lock_);
    return highest_[key];
  }

  // Looks at what B's peer holds about 10 times a second until
  // StopWatching, on a thread of its own (the main thread then uses A only).
  void StartWatching() {
    watching_ = true;
    watcher_ = std::thread([this] {
      while (watching_) {
        if (!Check(SmallKey) || !Check(LargeKey)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }

  void StopWatching() {
    watching_ = false;
    if (watcher_.joinable()) watcher_.join();
  }

  // Waits (30 s at most) until B's peer holds at least `seq` of the large key.
  bool WaitUntilBHolds(uint64_t seq) {
    for (Clock::time_point start = Clock::now(); SecondsSince(start) < 30;) {
      if (Highest(LargeKey) >= seq) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // From `faultEnded` on: requests on B until its peer gets A's last
  // version of each key (30 s at most), then checks how long it took, that
  // no version went back and that B's last line of A says it is joined.
  void ExpectBHoldsTheLastVersions(Clock::time_point faultEnded) {
    for (int key : {SmallKey, LargeKey}) {
      Stamp held;
      while (SecondsSince(faultEnded) < 30) {
        ASSERT_TRUE(b_->Command("request " + std::to_string(key)));
        b_->PeerLine("got key " + std::to_string(key) + " ");
        ASSERT_TRUE(Check(key, &held)) << b_->Out();
        if (held.hash == last_[key]) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      double took = SecondsSince(faultEnded);
      EXPECT_EQ(held.hash, last_[key]) << "key " << key << " seq " << held.seq << "\n" << b_->Out();
      EXPECT_EQ(held.seq, static_cast<uint64_t>(Versions));
      EXPECT_LE(took, Lease + 2.0)
          << "key " << key << ": B held A's last version " << took << " s after the fault ended";
      std::printf("fault: key %d: B held A's last version %.2f s after the fault ended\n", key,
                  took);
    }
    StopWatching();
    std::lock_guard<std::mutex> hold(lock_);
    EXPECT_TRUE(regressions_.empty()) << ::testing::PrintToString(regressions_);
    std::vector<std::string> peerLines = b_->BridgeLines("peer A ");
    ASSERT_FALSE(peerLines.empty()) << b_->Out();
    EXPECT_EQ(peerLines.back(), "shmbridge B: peer A joined") << b_->Out();
  }

  // B's lines of A, in this run of its bridge, alternate: joined, gone,
  // joined...: each time A comes or goes is one line.
  void ExpectOneLineEachTime() {
    std::vector<std::string> peerLines = b_->BridgeLines("peer A ");
    for (size_t i = 0; i < peerLines.size(); ++i) {
      EXPECT_EQ(peerLines[i], i % 2 == 0 ? "shmbridge B: peer A joined"
                                         : "shmbridge B: peer A is gone: its copies stay")
          << i << "\n"
          << b_->Out();
    }
    std::printf("fault: B said A joined or was gone %zu times\n", peerLines.size());
  }

  std::unique_ptr<FaultLink> link_;
  std::unique_ptr<BridgeMachine> a_;
  std::unique_ptr<BridgeMachine> b_;
  std::map<int, std::string> unstamped_;  // the hash of each key's first version
  std::map<int, std::string> last_;       // the hash of each key's last version
  Clock::time_point lastSent_;
  Clock::time_point firstSent_;
  double firstTook_ = 0;  // from A's first registration to B's peer holding it

  std::thread watcher_;
  std::atomic<bool> watching_{false};
  std::mutex lock_;  // what the watcher and the main thread both keep
  std::map<int, uint64_t> highest_;
  std::vector<std::string> regressions_;
};

// 20% of the frames dropped each way while A streams.
TEST_F(BridgeFaultTest, TwentyPercentLossBothWays) {
  ASSERT_NO_FATAL_FAILURE(Boot(DomainLoss, false));
  ASSERT_NO_FATAL_FAILURE(FirstVersions());
  ASSERT_TRUE(link_->Lose(20)) << link_->Why();
  Mark("begins");
  StartWatching();
  ASSERT_NO_FATAL_FAILURE(Stream());
  ASSERT_NO_FATAL_FAILURE(WaitForLastVersions());
  WaitUntilFaultEnds();
  EXPECT_GT(link_->Dropped(), 0);  // the rule was in the way
  ASSERT_TRUE(link_->Heal()) << link_->Why();
  Mark("ends");
  ExpectBHoldsTheLastVersions(Clock::now());
  ExpectOneLineEachTime();
}

// The wire cut for 10 s from the start of the stream (lease 2: B says A is
// gone), then restored.
TEST_F(BridgeFaultTest, ACutOfTenSecondsThenRestored) {
  ASSERT_NO_FATAL_FAILURE(Boot(DomainCut, false));
  ASSERT_NO_FATAL_FAILURE(FirstVersions());
  ASSERT_TRUE(link_->Lose(100)) << link_->Why();
  Mark("begins");
  Clock::time_point cut = Clock::now();
  StartWatching();
  ASSERT_NO_FATAL_FAILURE(Stream());
  ASSERT_NO_FATAL_FAILURE(WaitForLastVersions());
  EXPECT_TRUE(b_->Wait("shmbridge B: peer A is gone: its copies stay")) << b_->Out();
  WaitUntilFaultEnds();
  std::this_thread::sleep_until(cut + std::chrono::seconds(10));
  ASSERT_TRUE(link_->Heal()) << link_->Why();
  Mark("ends");
  ExpectBHoldsTheLastVersions(Clock::now());
  ExpectOneLineEachTime();
}

// 50 ms +- 10 ms each way: the wire through a VDE hub and a wirefilter.
TEST_F(BridgeFaultTest, FiftyMillisecondsOfDelayBothWays) {
  if (!link_->NetemWorks().empty()) std::printf("%s\n", link_->NetemWorks().c_str());
  ASSERT_NO_FATAL_FAILURE(Boot(DomainDelay, false));
  ASSERT_TRUE(link_->Delay(50, 10)) << link_->Why();
  Mark("begins");
  ASSERT_NO_FATAL_FAILURE(FirstVersions());
  // The first version crossed the wirefilter: 40 ms one way at the least.
  EXPECT_GE(firstTook_, 0.040);
  StartWatching();
  ASSERT_NO_FATAL_FAILURE(Stream());
  ASSERT_NO_FATAL_FAILURE(WaitForLastVersions());
  WaitUntilFaultEnds();
  ASSERT_TRUE(link_->Undelay()) << link_->Why();
  Mark("ends");
  ExpectBHoldsTheLastVersions(Clock::now());
  ExpectOneLineEachTime();
}

// B's whole system killed while A streams, and booted again 5 s after the
// last version: the late joiner gets the last of each key.
TEST_F(BridgeFaultTest, BsSystemKilledAndStartedAgain) {
  ASSERT_NO_FATAL_FAILURE(Boot(DomainSystemKilled, false));
  ASSERT_NO_FATAL_FAILURE(FirstVersions());
  Mark("begins");
  StartWatching();
  ASSERT_NO_FATAL_FAILURE(Stream());
  ASSERT_TRUE(WaitUntilBHolds(Versions / 4)) << b_->Out();
  StopWatching();
  b_->Run()->Finish(SIGKILL);
  ASSERT_NO_FATAL_FAILURE(WaitForLastVersions());
  WaitUntilFaultEnds();
  Clock::time_point booted = Clock::now();
  ASSERT_TRUE(BootB()) << b_->Out();
  Mark("ends");
  for (int key : {SmallKey, LargeKey}) ASSERT_TRUE(b_->Command("request " + std::to_string(key)));
  ExpectBHoldsTheLastVersions(booted);
  ExpectOneLineEachTime();
}

// A's bridge killed while A streams (objrun starts it again: a new writer,
// its versions from 1), then B's bridge killed 5 s after the last version
// and started again by objrun: the new bridge takes the last of each key.
TEST_F(BridgeFaultTest, BothBridgesRestartedWhileTheOtherRuns) {
  ASSERT_NO_FATAL_FAILURE(Boot(DomainBridgesRestarted, true));
  ASSERT_NO_FATAL_FAILURE(FirstVersions());
  Mark("begins");
  StartWatching();
  ASSERT_NO_FATAL_FAILURE(Stream());
  ASSERT_TRUE(WaitUntilBHolds(Versions / 4)) << b_->Out();
  ASSERT_TRUE(a_->KillBridge());
  ASSERT_NO_FATAL_FAILURE(WaitForLastVersions());
  WaitUntilFaultEnds();
  StopWatching();
  size_t joined = b_->BridgeLines("peer A joined").size();
  std::map<int, size_t> made;
  for (int key : {SmallKey, LargeKey}) made[key] = NewRegions(key);
  ASSERT_TRUE(b_->KillBridge());
  Clock::time_point killed = Clock::now();
  // The new bridge's line of A, and its own copies of A's last versions:
  // what B's peer gets then is no longer the dead bridge's copy.
  ASSERT_TRUE(b_->Run()->WaitFor([&] {
    return b_->BridgeLines("peer A joined").size() > joined &&
           NewRegions(SmallKey) > made[SmallKey] && NewRegions(LargeKey) > made[LargeKey];
  })) << b_->Out();
  Mark("ends");
  ExpectBHoldsTheLastVersions(killed);
}

}  // namespace
