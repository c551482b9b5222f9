// Two machines on one: two objrun systems, each with its manager, its
// bridge and a peer (bridge_peer.cc, told what to do through its FIFO),
// joined by Cyclone DDS over loopback (and, as root, between two network
// namespaces). Machine A exports, B imports. Every test has a DDS domain of
// its own, and every build a range of them, so that runs at once never see
// each other's samples.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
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
  Machine(const std::string& name, const std::string& config)
      : BridgeMachine(Programs, name, config) {}
};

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
      {"A 12 1 100", B + "refused key 12 version 1 from peer A: the key is not one of 0 to 9"},
      {"A 2 1 100", B + "refused key 2 version 1 from peer A: this machine exports key 2"},
      {"A 7 1 100", B + "refused key 7 version 1 from peer A: key 7 is not imported here"},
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
