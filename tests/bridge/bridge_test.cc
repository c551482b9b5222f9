// Two machines on one: two objrun systems, each with its manager, its
// bridge and a peer (bridge_peer.cc, told what to do through its FIFO),
// joined by Cyclone DDS over loopback (and, as root, between two network
// namespaces). Machine A exports, B imports. Every test has a DDS domain of
// its own, and every build a range of them, so that runs at once never see
// each other's samples.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/bridge_machine.h"
#include "tests/support/run_objrun.h"

namespace {

// The domains of this build's tests: SMM_BRIDGE_DOMAINS + a test's own.
enum TestDomain : int {
  DomainHeld = 0,
  DomainBig,
  DomainLate,
  DomainRestart,
  DomainForged,
  DomainBadConfig,
  DomainNamespaces,
  DomainConfirmed = 20,
  DomainObserved,
  DomainUnconnected,
  DomainFlood,
  DomainTwoWriters,
  DomainUser,
  DomainSpare,
};

// What every configuration of these tests has: the test's domain, and a
// partition of this process's own, so that the same test of another build
// or another checkout that lands in the same domain still sees nothing of it.
std::string Config(const std::string& name, int domain, const std::string& network,
                   const std::string& keys) {
  return "name " + name + "\ndomain " + std::to_string(SMM_BRIDGE_DOMAINS + domain) +
         "\npartition test-" + std::to_string(getpid()) + "\nlease 1\n" + network + keys;
}
const char Loopback[] = "interface lo\npeer 127.0.0.1\n";
const char ExportsOfA[] = "export 3 5\nlargest 67108864\nbudget 1073741824 64\n";
const char ImportsOfB[] =
    "import 3 A\nimport 5 A\nexport 2\nlargest 67108864\nbudget 1073741824 64\n";

const BridgePrograms Programs = {OBJRUN_PATH, SHMMGR_PATH, SHMBRIDGE_PATH, BRIDGE_PEER_PATH};

// One machine of these tests.
class Machine : public BridgeMachine {
 public:
  Machine(const std::string& name, const std::string& config,
          const std::string& bridgeTo = "SharedMemMgr.RegisterRegion.SMMSharedMemRegion.O")
      : BridgeMachine(Programs, name, config, bridgeTo) {}
};

// A DDS writer that is no bridge (dds_forger.cc), told what to write on its
// standard input; its lines go to a file of the machine's directory.
class Forger {
 public:
  Forger(Machine& machine, int domain, const std::string& name) {
    std::string config = machine.Dir() + "/" + name + ".conf";
    out_ = machine.Dir() + "/" + name + ".out";
    std::ofstream(config) << Config(name, domain, Loopback, "largest 1\nbudget 1 1\n");
    in_ = popen((std::string(DDS_FORGER_PATH) + " " + config + " >" + out_).c_str(), "w");
  }
  ~Forger() { Close(); }
  bool Ok() const { return in_ != nullptr; }
  void Send(const std::string& line) {
    std::fputs((line + "\n").c_str(), in_);
    std::fflush(in_);
  }
  // Waits for a line of the forger that starts with `prefix` (30 s at most)
  // and answers it.
  std::string Wait(const std::string& prefix) {
    for (int tries = 0; tries < 3000; ++tries) {
      std::ifstream in(out_);
      for (std::string line; std::getline(in, line);) {
        if (line.compare(0, prefix.size(), prefix) == 0) return line;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }
  // The GUID of its writer that announces `peer`.
  std::string Guid(const std::string& peer) {
    std::string line = Wait("forger: writer " + peer + " ");
    return line.substr(line.rfind(' ') + 1);
  }
  void Close() {
    if (in_ != nullptr) pclose(in_);
    in_ = nullptr;
  }

 private:
  FILE* in_ = nullptr;
  std::string out_;
};

// The number of the lines after the first of a rate-limited line: each must
// read "<line> (N times in the last S s)" with S at least 1; `counted` gets
// the N added up.
bool LaterLinesAreCounts(const std::vector<std::string>& lines, const std::string& line,
                         uint64_t* counted) {
  *counted = lines.empty() ? 0 : 1;
  for (size_t i = 1; i < lines.size(); ++i) {
    unsigned long long times = 0;
    double seconds = 0;
    std::string tail = lines[i].substr(lines[i].find(" (") + 1);
    if (std::sscanf(tail.c_str(), "(%llu times in the last %lf s)", &times, &seconds) != 2 ||
        seconds < 1.0 || lines[i].rfind(line, 0) != 0) {
      return false;
    }
    *counted += times;
  }
  return true;
}

// A held request on B answered by a registration on A with the same bytes;
// a registration of the same region again is the next version, written into
// B's copy in place; a larger region replaces the copy with a new one; a
// copy that a peer of B stamps with a key that B exports is not sent back.
TEST(BridgeTest, HeldRequestOnBIsAnsweredByARegistrationOnA) {
  Machine a("A", Config("A", DomainHeld, Loopback, ExportsOfA));
  Machine b("B", Config("B", DomainHeld, Loopback, ImportsOfB));
  ASSERT_TRUE(a.Boot());
  ASSERT_TRUE(b.Boot());
  ASSERT_TRUE(b.Command("request 3"));
  ASSERT_TRUE(a.Command("register 3 4096 1"));
  std::string first = a.PeerLine("registered key 3 size 4088 hash ");
  std::string hash1 = first.substr(first.rfind(' ') + 1);
  EXPECT_TRUE(b.Wait("peerB: got key 3 size 4088 hash " + hash1)) << b.Out();
  EXPECT_TRUE(
      b.Wait("shmbridge B: imported key 3 version 1 from peer A (4088 bytes) into a new region"));

  ASSERT_TRUE(a.Command("rewrite 3 2"));
  std::string hash2 = a.PeerLine("registered key 3 size 4088 hash ");
  hash2 = hash2.substr(hash2.rfind(' ') + 1);
  ASSERT_NE(hash1, hash2);
  ASSERT_TRUE(b.Wait("shmbridge B: imported key 3 version 2 from peer A (4088 bytes) in place"));
  ASSERT_TRUE(b.Command("show 3"));  // the region B's peer already holds
  EXPECT_TRUE(b.Wait("peerB: key 3 size 4088 hash " + hash2)) << b.Out();

  ASSERT_TRUE(a.Command("register 3 8192 3"));
  std::string hash3 = a.PeerLine("registered key 3 size 8184 hash ");
  hash3 = hash3.substr(hash3.rfind(' ') + 1);
  ASSERT_TRUE(
      b.Wait("shmbridge B: imported key 3 version 3 from peer A (8184 bytes) into a new region"));
  // A copy on its way; the manager has it once the bridge says so.
  ASSERT_TRUE(
      b.Wait("shmbridge B: registered key 3 version 3 from peer A (8184 bytes) with the manager"));
  ASSERT_TRUE(b.Command("request 3"));
  EXPECT_TRUE(b.Wait("peerB: got key 3 size 8184 hash " + hash3)) << b.Out();

  ASSERT_TRUE(b.Command("restamp 3 2"));
  EXPECT_TRUE(b.Wait(
      "shmbridge B: refused to export key 2: its memory is a copy that this bridge imported"));
  EXPECT_TRUE(a.Wait("shmbridge A: exported key 3 version 3 (8184 bytes)"));
  ObjrunResult endB = b.Finish();
  a.Finish();
  EXPECT_EQ(LinesStartingWith(endB.out, "shmbridge B: imported").size(), 3u) << endB.out;
}

// First versions of one size after another: after the first the bridge
// makes a region of that size ahead, and the next goes into it, stamped
// with its own key; what each peer gets is its own key's bytes, and a copy
// made ahead is still a copy that the bridge never exports.
TEST(BridgeTest, FirstVersionsOfOneSizeTakeTheRegionMadeAhead) {
  const char exports[] = "export 3 4 5\nlargest 1048576\nbudget 1 1\n";
  const char imports[] =
      "import 3 A\nimport 4 A\nimport 5 A\nexport 2\nlargest 1048576\n"
      "budget 1073741824 64\n";
  Machine a("A", Config("A", DomainSpare, Loopback, exports));
  Machine b("B", Config("B", DomainSpare, Loopback, imports));
  ASSERT_TRUE(a.Boot());
  ASSERT_TRUE(b.Boot());
  // 3 first, then 5: the region made after 3 waits for the first key to
  // come, and 5 comes before 4.
  for (const char* key : {"3", "5", "4"}) {
    SCOPED_TRACE(std::string("key ") + key);
    ASSERT_TRUE(b.Command(std::string("request ") + key));
    ASSERT_TRUE(b.Wait(std::string("peerB: handed back key ") + key));
    ASSERT_TRUE(a.Command(std::string("register ") + key + " 1048576 " + key));
    std::string sent = a.PeerLine(std::string("registered key ") + key + " size 1048568 hash ");
    EXPECT_TRUE(b.Wait("peerB: got " + sent.substr(RegisteredPrefix))) << b.Out();
  }
  ASSERT_TRUE(b.Command("restamp 5 2"));
  EXPECT_TRUE(b.Wait(
      "shmbridge B: refused to export key 2: its memory is a copy that this bridge imported"));
}

TEST(BridgeTest, SixtyFourMiBArriveWithTheirHash) {
  Machine a("A", Config("A", DomainBig, Loopback, ExportsOfA));
  Machine b("B", Config("B", DomainBig, Loopback, ImportsOfB));
  ASSERT_TRUE(a.Boot());
  ASSERT_TRUE(b.Boot());
  ASSERT_TRUE(b.Command("request 5"));
  ASSERT_TRUE(a.Command("register 5 67108864 9"));
  std::string sent = a.PeerLine("registered key 5 size 67108856 hash ");
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(b.Wait("peerB: got " + sent.substr(RegisteredPrefix))) << b.Out();
}

// B boots after A has registered: the last version is waiting for it.
TEST(BridgeTest, ALateJoiningBGetsTheLastVersion) {
  Machine a("A", Config("A", DomainLate, Loopback, ExportsOfA));
  Machine b("B", Config("B", DomainLate, Loopback, ImportsOfB));
  ASSERT_TRUE(a.Boot());
  ASSERT_TRUE(a.Command("register 3 4096 1"));
  ASSERT_TRUE(a.Command("rewrite 3 4"));
  ASSERT_TRUE(a.Wait("shmbridge A: exported key 3 version 2 (4088 bytes)"));
  a.PeerLine("registered key 3 size 4088 hash ");
  std::string last = a.PeerLine("registered key 3 size 4088 hash ");
  ASSERT_TRUE(b.Boot());
  ASSERT_TRUE(b.Command("request 3"));
  EXPECT_TRUE(b.Wait("peerB: got " + last.substr(RegisteredPrefix))) << b.Out();
  // Only the last version: the line of an import comes before its answer.
  EXPECT_EQ(b.BridgeLines("imported"),
            std::vector<std::string>{
                "shmbridge B: imported key 3 version 2 from peer A (4088 bytes) into a new region"})
      << b.Out();
}

// A's bridge is killed: B says so when its lease ends and answers from the
// copy; A boots again and B takes its versions from 1 again, in place.
TEST(BridgeTest, AnExporterKilledAndRestartedIsTakenAfresh) {
  Machine a("A", Config("A", DomainRestart, Loopback, ExportsOfA));
  Machine b("B", Config("B", DomainRestart, Loopback, ImportsOfB));
  ASSERT_TRUE(a.Boot());
  ASSERT_TRUE(b.Boot());
  ASSERT_TRUE(b.Command("request 3"));
  ASSERT_TRUE(a.Command("register 3 4096 1"));
  std::string first = a.PeerLine("registered key 3 size 4088 hash ");
  ASSERT_TRUE(b.Wait("peerB: got " + first.substr(RegisteredPrefix)));
  ASSERT_TRUE(a.KillBridge());
  EXPECT_TRUE(b.Wait("shmbridge B: peer A is gone: its copies stay")) << b.Out();
  ASSERT_TRUE(b.Command("request 3"));
  ASSERT_TRUE(b.Command("show 3"));
  EXPECT_TRUE(b.Wait("peerB: " + first.substr(RegisteredPrefix)));
  a.Finish();

  ASSERT_TRUE(a.Boot());
  ASSERT_TRUE(a.Command("register 3 4096 5"));
  std::string again = a.PeerLine("registered key 3 size 4088 hash ");
  ASSERT_TRUE(b.Wait("shmbridge B: imported key 3 version 1 from peer A (4088 bytes) in place"))
      << b.Out();
  ASSERT_TRUE(b.Command("show 3"));
  EXPECT_TRUE(b.Wait("peerB: " + again.substr(RegisteredPrefix))) << b.Out();
}

// A DDS writer that is no bridge writes versions one at a time; each row is
// the line B's bridge gives. The regions a refused version would have made
// are never made: the budget's count says so.
TEST(BridgeTest, EveryForgedSampleIsCheckedBeforeAnythingIsMadeOfIt) {
  const char keys[] = "import 4 A\nexport 2\nlargest 65536\nbudget 40000 2\n";
  Machine b("B", Config("B", DomainForged, Loopback, keys));
  ASSERT_TRUE(b.Boot());
  std::string forgerConfig = b.Dir() + "/forger.conf";
  std::ofstream(forgerConfig) << Config("Forger", DomainForged, Loopback,
                                        "largest 1\nbudget 1 1\n");
  FILE* forger =
      popen((std::string(DDS_FORGER_PATH) + " " + forgerConfig + " >/dev/null").c_str(), "w");
  ASSERT_NE(forger, nullptr);
  const std::string B = "shmbridge B: ";
  const struct {
    const char* sample;  // peer key version size
    std::string line;
  } rows[] = {
      {"A 4 1 4088", B + "imported key 4 version 1 from peer A (4088 bytes) into a new region"},
      {"A 4 1 4088",
       B + "refused key 4 version 1 from peer A: not newer than version 1 from that writer"},
      {"A 4 2 70000",
       B + "refused key 4 version 2 from peer A: 70000 bytes pass the largest sample, 65536"},
      {"A 4 3 40000", B + "refused key 4 version 3 from peer A: a new region of 40960 bytes passes "
                          "the import budget (1 of 2 regions, 4096 of 40000 bytes made)"},
      {"A 4 4 8184", B + "imported key 4 version 4 from peer A (8184 bytes) into a new region"},
      {"A 4 5 12280", B + "refused key 4 version 5 from peer A: a new region of 12288 bytes passes "
                          "the import budget (2 of 2 regions, 12288 of 40000 bytes made)"},
      {"Mallory 4 6 100",
       B + "refused key 4 version 6 from peer Mallory: key 4 is imported from peer A"},
      // DDS's filter drops these before they are instances: it has the key, not the version.
      {"A 12 1 100", B + "refused key 12 from peer A: the key is not one of 0 to 9"},
      {"A 2 1 100", B + "refused key 2 from peer A: this machine exports key 2"},
      {"A 7 1 100", B + "refused key 7 from peer A: key 7 is not imported here"},
      {"A 4 6 100", B + "imported key 4 version 6 from peer A (100 bytes) in place"},
  };
  for (const auto& row : rows) {
    std::fputs((std::string(row.sample) + "\n").c_str(), forger);
    std::fflush(forger);
    EXPECT_TRUE(b.Wait(row.line)) << row.sample << "\n" << b.Out();
  }
  pclose(forger);
  ObjrunResult end = b.Finish();
  EXPECT_EQ(LinesStartingWith(end.out, B + "refused").size() +
                LinesStartingWith(end.out, B + "imported").size(),
            sizeof(rows) / sizeof(rows[0]))
      << end.out;
}

// A configuration that cannot be used: one line, and nothing else crosses.
TEST(BridgeTest, ABadConfigurationIsOneLineAndTheBridgeDoesNothingElse) {
  Machine a("A", Config("A", DomainBadConfig, Loopback, ExportsOfA));
  Machine b("B", Config("B", DomainBadConfig, Loopback, "import 3 A\nimport 3 A\n"));
  ASSERT_TRUE(a.Boot());
  ASSERT_TRUE(b.Boot());
  ASSERT_TRUE(a.Command("register 3 4096 1"));
  ASSERT_TRUE(a.Wait("shmbridge A: exported key 3 version 1 (4088 bytes)"));
  ASSERT_TRUE(b.Command("request 3"));
  ASSERT_TRUE(b.Wait("peerB: handed back key 3"));  // held by B's manager
  ObjrunResult end = b.Finish();
  // The run ends as a run with a good bridge does: the line is the only sign.
  EXPECT_EQ(end.exitCode, a.Finish().exitCode);
  std::string conf = b.Dir() + "/bridge.conf";
  EXPECT_EQ(LinesStartingWith(end.out, "shmbridge"),
            std::vector<std::string>{"shmbridge: " + conf +
                                     ":8: key 3 is given twice: one machine owns a key"});
  EXPECT_TRUE(LinesStartingWith(end.out, "peerB: got").empty()) << end.out;
}

// Asked from a shell, without objrun: --help and --version on standard
// output with status 0, any other argument a usage error; with none it is
// the object, which says it runs under objrun.
TEST(BridgeTest, ItAnswersHelpAndVersionWithoutObjrun) {
  ObjrunCall shell;
  shell.env = {{"OBJRUN_FD", ""}, {"SHMBRIDGE_CONFIG", ""}};
  ObjrunResult help = RunObjrun(SHMBRIDGE_PATH, {"--help"}, shell);
  EXPECT_EQ(help.exitCode, 0) << help.err;
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("usage: shmbridge --help | --version", 0), 0u) << help.out;
  for (const char* part :
       {"ShmBridge.Export.SMMSharedMemRegion.O", "ShmBridge.RegisterRegion.SMMSharedMemRegion.S",
        "SHMBRIDGE_CONFIG", "docs/bridge.md"}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  }
  ObjrunResult version = RunObjrun(SHMBRIDGE_PATH, {"--version"}, shell);
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "shmbridge (SharedMemMgr) " SMM_VERSION "\n");
  EXPECT_EQ(version.err, "");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--verbose"}, std::vector<std::string>{"--help", "--version"}}) {
    ObjrunResult bad = RunObjrun(SHMBRIDGE_PATH, args, shell);
    EXPECT_EQ(bad.exitCode, 2) << args.back();
    EXPECT_EQ(bad.out, "");
    EXPECT_NE(bad.err.find("\"" + args.back() + "\"\nusage: shmbridge --help | --version"),
              std::string::npos)
        << bad.err;
  }
  ObjrunResult bare = RunObjrun(SHMBRIDGE_PATH, {}, shell);
  EXPECT_EQ(bare.exitCode, 2);
  EXPECT_NE(bare.err.find("shmbridge: an object program runs under objrun"), std::string::npos)
      << bare.err;
}

// Each time the bridge says that the manager has a new copy, a request
// made after that line gets it: 100 versions, each a new larger region.
TEST(BridgeTest, ARequestAfterTheRegisteredLineGetsTheNewCopy) {
  constexpr int Times = 100;
  const std::string keys = "export 2\nimport 3 A\nlargest 1048576\nbudget 1073741824 " +
                           std::to_string(Times + 8) + "\nversions off\n";
  Machine a("A", Config("A", DomainConfirmed, Loopback, "export 3\nlargest 1048576\nbudget 1 1\n"));
  Machine b("B", Config("B", DomainConfirmed, Loopback, keys));
  ASSERT_TRUE(a.Boot());
  ASSERT_TRUE(b.Boot());
  ASSERT_TRUE(b.Wait("shmbridge B: peer A joined"));
  for (int i = 1; i <= Times; ++i) {
    SCOPED_TRACE("version " + std::to_string(i));
    uint32_t bytes = 4096u * static_cast<uint32_t>(i);
    std::string size = std::to_string(bytes - 8);
    ASSERT_TRUE(a.Command("register 3 " + std::to_string(bytes) + " " + std::to_string(i)));
    std::string sent = a.PeerLine("registered key 3 size " + size + " hash ");
    ASSERT_TRUE(b.Wait("shmbridge B: registered key 3 version " + std::to_string(i) +
                       " from peer A (" + size + " bytes) with the manager"))
        << b.Out();
    ASSERT_TRUE(b.Command("request 3"));
    std::string got = b.PeerLine("got key 3 ");
    ASSERT_EQ(got, "got " + sent.substr(RegisteredPrefix)) << b.Out();
  }
  ObjrunResult end = b.Finish();
  a.Finish();
  EXPECT_TRUE(LinesStartingWith(end.out, "shmbridge B: key").empty()) << end.out;
}

// The registered line waits for the observer's ready after the copy: with
// B's peer as the bridge's observer in place of the manager, the peer's
// line of the copy (written before its ready goes) always comes first.
TEST(BridgeTest, TheRegisteredLineComesOnceTheObserverHasHandledTheCopy) {
  Machine a("A", Config("A", DomainObserved, Loopback, ExportsOfA));
  Machine b("B", Config("B", DomainObserved, Loopback, ImportsOfB),
            "Peer.ReceiveRegion.SMMSharedMemRegion.O");
  ASSERT_TRUE(a.Boot());
  ASSERT_TRUE(b.Boot());
  for (int seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::string bytes = std::to_string(4096 * seed);
    ASSERT_TRUE(a.Command("register 3 " + bytes + " " + std::to_string(seed)));
    std::string sent = a.PeerLine("registered key 3 size ");
    std::string registered = "shmbridge B: registered key 3 version " + std::to_string(seed) +
                             " from peer A (" + std::to_string(4096 * seed - 8) +
                             " bytes) with the manager";
    ASSERT_TRUE(b.Wait(registered)) << b.Out();
    size_t got = b.Out().find("peerB: got " + sent.substr(RegisteredPrefix));
    ASSERT_NE(got, std::string::npos) << b.Out();
    EXPECT_LT(got, b.Out().find(registered)) << b.Out();
  }
}

// A bridge whose registrations go to no manager takes nothing from DDS and
// says so once, naming the connect line, after 5 s.
TEST(BridgeTest, AVersionNoManagerTakesIsOneLineNamingTheConnectLine) {
  Machine a("A", Config("A", DomainUnconnected, Loopback, ExportsOfA));
  Machine b("B", Config("B", DomainUnconnected, Loopback, ImportsOfB), "");
  ASSERT_TRUE(a.Boot());
  ASSERT_TRUE(b.Boot());
  ASSERT_TRUE(b.Wait("shmbridge B: peer A joined"));
  ASSERT_TRUE(a.Command("register 3 4096 1"));
  const std::string line =
      "shmbridge B: key 3 version 1 from peer A waits after 5 s: no manager is connected to take "
      "it; check the boot file's line \"connect ShmBridge.RegisterRegion.SMMSharedMemRegion.S "
      "SharedMemMgr.RegisterRegion.SMMSharedMemRegion.O\"";
  EXPECT_TRUE(b.Wait(line)) << b.Out();
  ASSERT_TRUE(a.Command("rewrite 3 2"));
  ASSERT_TRUE(a.Wait("shmbridge A: exported key 3 version 2 (4088 bytes)"));
  ObjrunResult end = b.Finish();
  a.Finish();
  EXPECT_EQ(LinesStartingWith(end.out, "shmbridge B: key"), std::vector<std::string>{line});
  EXPECT_TRUE(b.BridgeLines("imported").empty()) << end.out;
}

// A writer that floods: 100,000 keys outside 0 to 9 (dropped by DDS's
// filter), then one key's old version again and again (refused by the
// bridge). Each cause says its first line at once and then counts, at most
// once a second; a version that the same writer sends after the flood is
// imported once the flood has been taken.
TEST(BridgeTest, AFloodOfOneCauseIsOneLineAndThenACountAtMostOnceASecond) {
  Machine b("B",
            Config("B", DomainFlood, Loopback, "import 4 A\nlargest 65536\nbudget 1048576 8\n"));
  ASSERT_TRUE(b.Boot());
  Forger forger(b, DomainFlood, "forger");
  ASSERT_TRUE(forger.Ok());
  forger.Send("A 4 1 100");
  const std::string B = "shmbridge B: ";
  ASSERT_TRUE(b.Wait(B + "imported key 4 version 1 from peer A (100 bytes) into a new region"));
  const struct {
    const char* flood;
    const char* after;  // from the same writer, so taken after the flood
    const char* cause;  // in every line of the flood's
    std::string first;
    uint64_t samples;
  } rows[] = {
      {"flood A 100 100000 1 1 8", "A 4 2 100", ": the key is not one of 0 to 9",
       B + "refused key 100 from peer A: the key is not one of 0 to 9", 100000},
      {"flood A 4 1 1 20000 8", "A 4 3 100", ": not newer than version 2 from that writer",
       B + "refused key 4 version 1 from peer A: not newer than version 2 from that writer", 20000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.flood);
    auto start = std::chrono::steady_clock::now();
    forger.Send(row.flood);
    forger.Send(row.after);
    std::string version = std::string(row.after).substr(4);
    version = version.substr(0, version.find(' '));
    ASSERT_TRUE(
        b.Wait(B + "imported key 4 version " + version + " from peer A (100 bytes) in place"))
        << b.Out();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<std::string> lines;
    for (const std::string& line : b.BridgeLines("refused")) {
      if (line.find(row.cause) != std::string::npos) lines.push_back(line);
    }
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], row.first);
    uint64_t counted = 0;
    EXPECT_TRUE(LaterLinesAreCounts(lines, B + "refused key ", &counted)) << b.Out();
    EXPECT_LE(counted, row.samples);
    EXPECT_LE(lines.size(), static_cast<size_t>(seconds) + 2) << b.Out();
  }
}

// Two writers that announce one peer name: the first is the peer, the
// second gets one line naming both and its samples are refused until the
// first is gone; then it is the peer, and "gone" comes with the last.
TEST(BridgeTest, TwoWritersOfOneNameAreOnePeer) {
  Machine b("B", Config("B", DomainTwoWriters, Loopback,
                        "import 4 A\nlargest 65536\nbudget 1048576 8\n"));
  ASSERT_TRUE(b.Boot());
  const std::string B = "shmbridge B: ";
  Forger first(b, DomainTwoWriters, "first");
  first.Send("A 4 1 100");
  ASSERT_TRUE(b.Wait(B + "imported key 4 version 1 from peer A (100 bytes) into a new region"));
  std::string one = first.Guid("A");
  Forger second(b, DomainTwoWriters, "second");
  second.Send("A 4 2 100");
  std::string two = second.Guid("A");
  EXPECT_TRUE(b.Wait(B + "writer " + two + " announces peer A, which writer " + one +
                     " is: its samples are refused while that writer lives"))
      << b.Out();
  EXPECT_TRUE(b.Wait(B + "refused key 4 version 2 from peer A: writer " + two +
                     " is not peer A's writer, " + one))
      << b.Out();
  first.Close();
  EXPECT_TRUE(b.Wait(B + "peer A is writer " + two + " now: writer " + one + " is gone"))
      << b.Out();
  second.Send("A 4 3 100");
  EXPECT_TRUE(b.Wait(B + "imported key 4 version 3 from peer A (100 bytes) in place")) << b.Out();
  second.Close();
  EXPECT_TRUE(b.Wait(B + "peer A is gone: its copies stay")) << b.Out();
  ObjrunResult end = b.Finish();
  EXPECT_EQ(
      LinesStartingWith(end.out, B + "peer A"),
      (std::vector<std::string>{B + "peer A joined",
                                B + "peer A is writer " + two + " now: writer " + one + " is gone",
                                B + "peer A is gone: its copies stay"}))
      << end.out;
}

// A user's own DDS program (user_program.c, plain C on the type that idlc
// makes of bridge_sample.idl) reads what A's bridge publishes, and what it
// publishes as the peer that B's configuration names is imported on B.
TEST(BridgeTest, AUsersOwnDdsProgramReadsAndPublishesOnTheWire) {
  Machine a("A", Config("A", DomainUser, Loopback, ExportsOfA));
  Machine b("B",
            Config("B", DomainUser, Loopback, "import 5 U\nlargest 65536\nbudget 1048576 8\n"));
  ASSERT_TRUE(a.Boot());
  ASSERT_TRUE(b.Boot());
  ASSERT_TRUE(a.Command("register 3 4096 7"));
  std::string sent = a.PeerLine("registered key 3 size 4088 hash ");
  std::string user = std::string("timeout 60 ") + USER_PROGRAM_PATH + " " +
                     std::to_string(SMM_BRIDGE_DOMAINS + DomainUser) + " test-" +
                     std::to_string(getpid());
  auto run = [](const std::string& command) {
    std::string out;
    FILE* program = popen(command.c_str(), "r");
    char line[256];
    while (program != nullptr && std::fgets(line, sizeof(line), program) != nullptr) out += line;
    if (program != nullptr) pclose(program);
    return out;
  };
  EXPECT_EQ(run(user + " read 3"),
            "user: read key 3 version 1 size 4088 hash " + sent.substr(sent.rfind(' ') + 1) + "\n");

  ASSERT_TRUE(b.Command("request 5"));
  std::string wrote = run(user + " write U 5 1 4088 9");
  ASSERT_EQ(wrote.rfind("user: wrote key 5 version 1 size 4088 hash ", 0), 0u) << wrote;
  EXPECT_TRUE(
      b.Wait("shmbridge B: registered key 5 version 1 from peer U (4088 bytes) with the "
             "manager"))
      << b.Out();
  EXPECT_TRUE(b.Wait("peerB: got key 5 size 4088 hash " + wrote.substr(wrote.rfind(' ') + 1, 16)))
      << b.Out();
}

// The held-request case between two network namespaces joined by a veth
// pair, each bridge on its side's interface with the other's address.
TEST(BridgeTest, BetweenTwoNetworkNamespaces) {
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  std::string tag = std::to_string(getpid() % 100000);
  std::string nsA = "smmbr-a" + tag;
  std::string nsB = "smmbr-b" + tag;
  std::string script = "set -e; ip netns add " + nsA + "; ip netns add " + nsB +
                       "; ip link add va" + tag + " type veth peer name vb" + tag +
                       "; ip link set va" + tag + " netns " + nsA + "; ip link set vb" + tag +
                       " netns " + nsB + "; ip -n " + nsA + " addr add 10.231.0.1/30 dev va" + tag +
                       "; ip -n " + nsB + " addr add 10.231.0.2/30 dev vb" + tag + "; for n in " +
                       nsA + " " + nsB + "; do ip -n $n link set lo up; done" + "; ip -n " + nsA +
                       " link set va" + tag + " up; ip -n " + nsB + " link set vb" + tag + " up";
  std::string removal =
      "ip netns del " + nsA + " 2>/dev/null; ip netns del " + nsB + " 2>/dev/null";
  if (std::system(script.c_str()) != 0) {
    std::system(removal.c_str());
    GTEST_SKIP() << "no network namespaces here (ip netns add failed)";
  }
  struct Removal {
    std::string command;
    ~Removal() { std::system(command.c_str()); }
  } remove{removal};
  Machine a(
      "A", Config("A", DomainNamespaces, "interface va" + tag + "\npeer 10.231.0.2\n", ExportsOfA));
  Machine b(
      "B", Config("B", DomainNamespaces, "interface vb" + tag + "\npeer 10.231.0.1\n", ImportsOfB));
  ASSERT_TRUE(a.Boot(nsA));
  ASSERT_TRUE(b.Boot(nsB));
  ASSERT_TRUE(b.Command("request 3"));
  ASSERT_TRUE(a.Command("register 3 4096 1"));
  std::string sent = a.PeerLine("registered key 3 size 4088 hash ");
  EXPECT_TRUE(b.Wait("peerB: got " + sent.substr(RegisteredPrefix))) << b.Out();
}

}  // namespace
