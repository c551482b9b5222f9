// objrun end to end: boot files, and runs of the raw test objects with real
// processes and real shared memory.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "manager/protocol.h"
#include "platform/transport/peer_channel.h"
#include "platform/transport/ring.h"
#include "platform/transport/wire.h"
#include "tests/objrun/malformed_cases.h"
#include "tests/support/objrun_session.h"
#include "tests/support/run_objrun.h"

namespace {

using Strings = std::vector<std::string>;

// The raw test objects' scripts in `dir` (PROBE_DIR) and objrun's bound on
// every wait (OBJRUN_WAIT_SECONDS; empty: unset).
ObjrunCall Call(const std::string& dir, const std::string& stopAt = "",
                const std::string& waitSeconds = "") {
  return ObjrunCall{{{"PROBE_DIR", dir}, {"OBJRUN_WAIT_SECONDS", waitSeconds}}, "", stopAt};
}

class ObjrunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/objrun_process_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    Install(PLAIN_OBJECT, "plain");
    Install(SUBJECT_OBJECT, "subject");
    Install(SUBJECT_OBJECT, "subject2");
    Install(OBSERVER_OBJECT, "observer");
    Install(FORGER_OBJECT, "forger");
    WriteScripts("");
    Install(SHMMGR_OBJECT, "shmmgr");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Install(const char* executable, const std::string& name) {
    ASSERT_EQ(symlink(executable, Path(name).c_str()), 0) << name;
    names_.push_back(name);
  }
  // The script of every raw object: the scenario it plays, if any.
  void WriteScripts(const std::string& scenario) {
    for (const std::string& name : names_) {
      std::ofstream(Path(name + ".script"))
          << (scenario.empty() ? "" : "scenario " + scenario + "\n");
    }
  }
  // The call of a run in which every raw object plays `scenario`.
  ObjrunCall ScriptedCall(const std::string& scenario) {
    WriteScripts(scenario);
    return Call(dir_);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // objrun under a hard limit of `descriptors` open files, as on a machine
  // where that is all there is.
  std::string LimitedObjrun(int descriptors) {
    std::string path = Path("objrun-limited");
    std::ofstream(path) << "#!/bin/sh\nulimit -n " << descriptors << "\nexec " << OBJRUN_PATH
                        << " \"$@\"\n";
    chmod(path.c_str(), 0755);
    return path;
  }
  // How objrun names an object in its lines.
  std::string Named(int oid, const std::string& name) const {
    return "object " + std::to_string(oid) + " (" + Path(name) + ")";
  }

  std::string WriteBoot(const std::string& text) {
    std::string path = Path("boot");
    std::ofstream(path) << text;
    return path;
  }

  ObjrunResult Run(const std::string& boot, const std::string& scenario, const std::string& stopAt,
                   Strings extra = {}, const std::string& waitSeconds = "") {
    Strings args = {WriteBoot(boot)};
    args.insert(args.end(), extra.begin(), extra.end());
    WriteScripts(scenario);
    return RunObjrun(OBJRUN_PATH, args, Call(dir_, stopAt, waitSeconds));
  }

  std::string dir_;
  Strings names_;
};

bool Has(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// The lifecycle lines every object prints from Stop on.
Strings Ending(const std::string& me) { return {me + "Stop", me + "Destroy", me + "exit"}; }

Strings Join(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// `lines` without every copy of `line`, and how many there were: for a line
// whose place among the others depends on which of two channels an object
// reads first.
std::pair<Strings, int> Without(Strings lines, const std::string& line) {
  auto end = std::remove(lines.begin(), lines.end(), line);
  int count = static_cast<int>(lines.end() - end);
  lines.erase(end, lines.end());
  return {lines, count};
}

TEST_F(ObjrunTest, BadBootFileLinesStopEverythingBeforeStart) {
  // If objrun started anything, the marker object would leave its file.
  std::ofstream(Path("marker")) << "#!/bin/sh\ntouch \"$(dirname \"$0\")/started\"\n";
  chmod(Path("marker").c_str(), 0755);
  std::ofstream(Path("data")) << "not a program\n";
  const std::string longName(126, 'x');
  const std::string hugeWord(10 << 20, 'w');
  const long cpus = sysconf(_SC_NPROCESSORS_CONF);
  const struct {
    std::string lines;  // after the marker's line
    int line;
    std::string reason;
  } cases[] = {
      {"spin\n", 2, "\"spin\" takes 1 word after it, got 0"},
      {"cpu 1 2\n", 2, "\"cpu\" takes 1 word after it, got 2"},
      {"spin 1000001\n", 2, "spin takes microseconds from 0 to 1000000, not \"1000001\""},
      {"spin -1\n", 2, "spin takes microseconds from 0 to 1000000, not \"-1\""},
      {"cpu " + std::to_string(cpus) + "\n", 2,
       "cpu takes a CPU from 0 to " + std::to_string(cpus - 1) + ", not \"" + std::to_string(cpus) +
           "\""},
      {"cpu x\n", 2, "cpu takes a CPU from 0 to " + std::to_string(cpus - 1) + ", not \"x\""},
      {"restart\n", 2, "\"restart\" takes 1 to 3 words after it, got 0"},
      {"restart on-failure 1 2 3\n", 2, "\"restart\" takes 1 to 3 words after it, got 4"},
      {"restart always\n", 2, "restart takes \"on-failure\" (the one policy), not \"always\""},
      {"restart on-failure 0\n", 2,
       "restart on-failure takes restarts in a row from 1 to 1000000, not \"0\""},
      {"restart on-failure 1000001\n", 2,
       "restart on-failure takes restarts in a row from 1 to 1000000, not \"1000001\""},
      {"restart on-failure many\n", 2,
       "restart on-failure takes restarts in a row from 1 to 1000000, not \"many\""},
      {"restart on-failure 3 0\n", 2,
       "restart on-failure takes seconds from 1 to 86400, not \"0\""},
      {"restart on-failure 3 86401\n", 2,
       "restart on-failure takes seconds from 1 to 86400, not \"86401\""},
      {"restart on-failure 3 1.5\n", 2,
       "restart on-failure takes seconds from 1 to 86400, not \"1.5\""},
      {"frobnicate x\n", 2,
       "unknown directive \"frobnicate\" (known: object, connect, spin, cpu, restart)"},
      {"\n# a comment\n   \t\nbogus\n", 5,
       "unknown directive \"bogus\" (known: object, connect, spin, cpu, restart)"},
      {"object\n", 2, "\"object\" takes 1 word after it, got 0"},
      {"object plain plain\n", 2, "\"object\" takes 1 word after it, got 2"},
      {"connect A.S\n", 2, "\"connect\" takes 2 words after it, got 1"},
      {"connect A.S B.O C.O\n", 2, "\"connect\" takes 2 words after it, got 3"},
      {"object missing\n", 2,
       "cannot use object \"" + Path("missing") + "\": No such file or directory"},
      {"object data\n", 2, "object \"" + Path("data") + "\" is not executable"},
      {"object .\n", 2, "object \"" + Path(".") + "\" is not a regular file"},
      {"connect A.O B.O\n", 2, "\"A.O\" is not a subject service name (it must end in \".S\")"},
      {"connect A.S B.S\n", 2, "\"B.S\" is not an observer service name (it must end in \".O\")"},
      {"connect A.S B.O # trailing comment\nconnect B.O A.S\n", 3,
       "\"B.O\" is not a subject service name (it must end in \".S\")"},
      {"connect " + longName + "xx.S B.O\n", 2,
       "service name \"xxxxxxxxxxxxxxxxxxxx...\" is longer than 127 characters"},
      {"connect A.S " + longName + "xx.O\n", 2,
       "service name \"xxxxxxxxxxxxxxxxxxxx...\" is longer than 127 characters"},
      {std::string("object pla\0in\n", 13), 2, "the line holds a NUL byte"},
      {std::string("# a comment \0 too\n", 19), 2, "the line holds a NUL byte"},
      // Long words are echoed cut, never whole.
      {hugeWord + "\n", 2,
       "unknown directive \"" + hugeWord.substr(0, 80) +
           "...\" (known: object, connect, spin, cpu, restart)"},
      {"object " + hugeWord + "\n", 2,
       "cannot use object \"" + Path(hugeWord).substr(0, 80) + "...\": File name too long"},
      {"connect A.S " + longName.substr(0, 100) + "\n", 2,
       "\"" + longName.substr(0, 80) +
           "...\" is not an observer service name (it must end in \".O\")"},
  };
  for (const auto& c : cases) {
    ObjrunResult result = Run("object marker\n" + c.lines, "", "");
    std::string expected =
        "objrun: " + Path("boot") + ":" + std::to_string(c.line) + ": " + c.reason;
    const std::string shown = c.lines.substr(0, 100);
    EXPECT_TRUE(Has(result.err, expected)) << shown << "\nstderr: " << result.err.substr(0, 500);
    EXPECT_LT(result.err.size(), 1000u) << shown;
    EXPECT_EQ(result.exitCode, 2) << shown;
    EXPECT_EQ(result.out, "") << shown;
    EXPECT_FALSE(std::filesystem::exists(Path("started"))) << shown;
  }
  ObjrunResult empty = Run("# nothing here\n\n", "", "");
  EXPECT_TRUE(Has(empty.err, "objrun: " + Path("boot") +
                                 ": no object to run (the file has no \"object\" line)"))
      << empty.err;
  EXPECT_EQ(empty.exitCode, 2);
}

TEST_F(ObjrunTest, BadCommandLinesAreUsageErrors) {
  std::string boot = WriteBoot("object plain\n");
  const struct {
    Strings args;
    std::string message;
    std::string waitSeconds = "";
  } cases[] = {
      {{}, "no boot file given"},
      {{boot, "--for"}, "--for needs a number of seconds"},
      {{boot, "--for", "soon"}, "--for needs a number of seconds, not \"soon\""},
      {{boot, "--for", "-1"}, "--for needs a number of seconds, not \"-1\""},
      {{boot, "--verbose"}, "unknown option \"--verbose\""},
      {{boot, "--regions"}, "--regions needs a number of regions"},
      {{boot, "--regions", "0"}, "--regions needs a number of regions (at least 1), not \"0\""},
      {{boot, "--regions", "-3"}, "--regions needs a number of regions (at least 1), not \"-3\""},
      {{boot, "--regions", "4294967296"},
       "--regions needs a number of regions (at least 1), not \"4294967296\""},
      {{boot, boot}, "one boot file only, not also \"" + boot + "\""},
      {{Path("absent")}, Path("absent") + ": cannot read the boot file: No such file or directory"},
      {{dir_}, dir_ + ": cannot read the boot file: not a readable file"},
      {{boot}, "OBJRUN_WAIT_SECONDS needs a number of seconds, not \"a while\"", "a while"},
  };
  for (const auto& c : cases) {
    ObjrunResult result = RunObjrun(OBJRUN_PATH, c.args, Call(dir_, "", c.waitSeconds));
    EXPECT_TRUE(Has(result.err, "objrun: " + c.message)) << c.message << "\nstderr: " << result.err;
    EXPECT_EQ(result.exitCode, 2) << c.message;
    EXPECT_EQ(result.out, "") << c.message;
  }
}

TEST_F(ObjrunTest, HelpDescribesUsageDirectivesRunAndExitStatus) {
  ObjrunResult result = RunObjrun(OBJRUN_PATH, {"--help"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "") << "asked for: on standard output";
  for (const char* part : {"usage: objrun BOOTFILE [--for SECONDS] [--idle SECONDS] [--regions N]",
                           "[--report] [--spin MICROSECONDS]",
                           "objrun status SOCKET",
                           "objrun status --help",
                           "objrun --help | --version",
                           "at most N regions in objrun",
                           "  object  PATH",
                           "  connect SUBJECT OBSERVER",
                           "  spin    MICROSECONDS",
                           "  cpu     N",
                           "  restart on-failure [MAX [SECONDS]]",
                           "--spin MICROSECONDS gives every object",
                           "relative to the boot",
                           "\"#\" starts a comment",
                           "then sent Init",
                           "SIGINT or SIGTERM",
                           "names a service no object registered during Init",
                           "without Start",
                           "Exit status: 0 when every object ended with status 0",
                           "The region manager, shmmgr, is one such object and takes no options",
                           "The live view: with --control SOCKET"}) {
    EXPECT_NE(result.out.find(part), std::string::npos) << part;
  }
}

// The options and forms that --help names, each a "--word" or "objrun WORD".
Strings OptionsNamed(const std::string& text) {
  Strings named;
  for (size_t at = 0; (at = text.find("--", at)) != std::string::npos; at += 2) {
    size_t end = at + 2;
    while (end < text.size() && (std::islower(static_cast<unsigned char>(text[end])) ||
                                 (text[end] == '-' && end > at + 2)))
      ++end;
    if (end > at + 2) named.push_back(text.substr(at, end - at));
  }
  named.push_back("objrun BOOTFILE");
  named.push_back("objrun status SOCKET");
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  return named;
}

// After any mistake of the command line, of either form, the usage shown
// names every option and form that --help names; --version and
// status --help answer on standard output, status --help without looking
// for a socket.
TEST_F(ObjrunTest, EveryUsageErrorNamesEveryOptionAndFormAndTheAnswersAreOnStandardOutput) {
  ObjrunResult help = RunObjrun(OBJRUN_PATH, {"--help"});
  const Strings options = OptionsNamed(help.out);
  for (const char* option : {"--for", "--idle", "--regions", "--control", "--report", "--spin",
                             "--json", "--help", "--version"}) {
    EXPECT_NE(std::find(options.begin(), options.end(), option), options.end()) << option;
  }
  for (const Strings& args : {Strings{WriteBoot("object plain\n"), "--verbose"}, Strings{"-x"},
                              Strings{"status"}, Strings{"status", "socket", "objects", "x"}}) {
    ObjrunResult result = RunObjrun(OBJRUN_PATH, args);
    EXPECT_EQ(result.exitCode, 2) << args.back();
    for (const std::string& option : options) {
      EXPECT_NE(result.err.find(option), std::string::npos)
          << option << " after " << args.back() << ": " << result.err;
    }
  }

  ObjrunResult version = RunObjrun(OBJRUN_PATH, {"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "objrun (SharedMemMgr) " SMM_VERSION "\n");
  EXPECT_EQ(version.err, "");

  const std::string absent = Path("no-such-socket");
  for (const Strings& args : {Strings{"status", "--help"}, Strings{"status", absent, "--help"},
                              Strings{"status", absent, "registry", "-h"}}) {
    ObjrunResult status = RunObjrun(OBJRUN_PATH, args);
    EXPECT_EQ(status.exitCode, 0) << args.size() << ": " << status.err;
    EXPECT_EQ(status.err, "") << args.size();
    EXPECT_EQ(
        status.out.rfind("usage: objrun status SOCKET [objects|connections|regions|lost|NAME] "
                         "[--all]\n                            [--json]\n",
                         0),
        0u)
        << status.out;
    for (const char* part : {"The live view: with --control SOCKET", "--json prints one JSON",
                             "the manager's \"registry\"", "status exits 1 when"}) {
      EXPECT_NE(status.out.find(part), std::string::npos) << part;
    }
  }
}

// --spin reaches every object, a spin line only its own, and a cpu line
// pins that one object; a spin or restart line before its object, or a
// bad --spin, is refused.
TEST_F(ObjrunTest, SpinAndCpuLinesPlaceTheirObjectAlone) {
  const std::string boot = "object plain\nspin 7\ncpu 0\nobject plain\nobject plain\nspin 0\n";
  ObjrunResult result = Run(boot, "placement", "", {"--for", "0", "--spin", "30"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  Strings told;
  for (const std::string& line : Lines(result.out)) {
    if (line.find(": spin ") != std::string::npos) told.push_back(line);
  }
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (Strings{"plain 1: spin 7, cpu 0", "plain 2: spin 30, any cpu",
                           "plain 3: spin unset, any cpu"}));

  for (const char* directive : {"spin 5", "restart on-failure"}) {
    ObjrunResult early = Run(std::string(directive) + "\nobject plain\n", "", "");
    const std::string word(directive, std::strchr(directive, ' '));
    EXPECT_EQ(early.exitCode, 2) << directive;
    EXPECT_EQ(early.err,
              "objrun: " + Path("boot") + ":1: \"" + word + "\" must follow an \"object\" line\n");
  }
  for (const char* bad : {"-1", "1000001", "x", ""}) {
    ObjrunResult refused = Run("object plain\n", "", "", {"--spin", bad});
    EXPECT_EQ(refused.exitCode, 2) << bad;
    EXPECT_TRUE(Has(refused.err, std::string("objrun: --spin needs microseconds from 0 to 1000000, "
                                             "not \"") +
                                     bad + "\""))
        << refused.err;
  }
}

// What objrun was given of the launch variables never reaches an object:
// its own id and spin budget (none, with "spin 0") stand in their place.
TEST_F(ObjrunTest, TheLaunchVariablesObjrunInheritedAreReplaced) {
  WriteScripts("placement");
  ObjrunCall call = Call(dir_);
  call.env.push_back({"OBJRUN_OID", "77"});
  call.env.push_back({"OBJRUN_SPIN_US", "99"});
  ObjrunResult result =
      RunObjrun(OBJRUN_PATH, {WriteBoot("object plain\nspin 0\n"), "--for", "0"}, call);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_TRUE(Has(result.out, "plain 1: spin unset, any cpu")) << result.out;
}

TEST_F(ObjrunTest, LifecycleGoesInFileOrderAndForEndsTheRunCleanly) {
  // The second object by its absolute path; both made a region before main.
  ObjrunResult result =
      Run("object plain\nobject " + Path("plain") + "\n", "", "", {"--for", "0.2"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err, "");
  Strings lines = Lines(result.out);
  ASSERT_EQ(lines.size(), 10u) << result.out;
  Strings ordered(lines.begin(), lines.begin() + 8);
  EXPECT_EQ(ordered, (Strings{"plain 1: Init (region made before main: 0)",
                              "plain 2: Init (region made before main: 0)", "plain 1: Start",
                              "plain 2: Start", "plain 1: Stop", "plain 2: Stop",
                              "plain 1: Destroy", "plain 2: Destroy"}));
  // Both are told to exit at once; they may say so in either order.
  Strings exits(lines.begin() + 8, lines.end());
  std::sort(exits.begin(), exits.end());
  EXPECT_EQ(exits, (Strings{"plain 1: exit", "plain 2: exit"}));
}

TEST_F(ObjrunTest, ServicesAreRegisteredAndConnectLinesDelivered) {
  ObjrunResult result =
      Run("object subject\nobject subject2\nobject observer\n"
          "connect Test.Data.S Test.Data.O\n"
          "connect Test.Data.S Test.Data.O\n",
          "", "observer 3: Start");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  std::string boot = Path("boot");
  EXPECT_EQ(Lines(result.err),
            (Strings{"objrun: service \"Test.Data.S\" of " + Named(2, "subject2") +
                         " at 2:4 not registered: " + Named(1, "subject") +
                         " registered it first, at 1:4",
                     "objrun: " + boot +
                         ":5: \"Test.Data.S\" -> \"Test.Data.O\": the same connection as an "
                         "earlier line; skipped",
                     "objrun: Terminated: stopping the run"}));
  // The observer addressed its control message to object 1 (word 2 = 1);
  // the subject sees it from object 3: objrun stamps the sender.
  EXPECT_EQ(LinesStartingWith(result.out, "subject 1: "),
            Join({"subject 1: Init", "subject 1: kind 6 from 0 at 4, observer 3:6",
                  "subject 1: kind 20 from 3 at 4, notify 3:8", "subject 1: Start"},
                 Ending("subject 1: ")));
  EXPECT_EQ(LinesStartingWith(result.out, "subject 2: "),
            Join({"subject 2: Init", "subject 2: Start"}, Ending("subject 2: ")));
  EXPECT_EQ(LinesStartingWith(result.out, "observer 3: "),
            Join({"observer 3: Init", "observer 3: kind 3 from 0 at 6, subject 1:4",
                  "observer 3: kind 21 from 1 at 6, ready 1:5", "observer 3: Start"},
                 Ending("observer 3: ")));
}

TEST_F(ObjrunTest, ConnectLineNamingNoServiceEndsTheRunBeforeStart) {
  const std::string longest(125, 'n');  // with ".S": 127 characters, the most allowed
  const std::string socket = Path("control.sock");
  ObjrunResult result =
      Run("object subject\nobject observer\n"
          "connect Test.Data.S Test.Data.O\n"
          "connect Test.Dat.S Test.Data.O\n"
          "connect Test.None.S Test.Daat.O\n"
          "connect Test.Data.S Nothing.O\n"
          "connect " +
              longest + ".S Test.Data.O\n",
          "", "", {"--control", socket, "--for", "20"});
  EXPECT_EQ(result.exitCode, 2) << result.err;
  const std::string at = "objrun: " + Path("boot") + ":";
  EXPECT_EQ(Lines(result.err),
            (Strings{at + "4: no object registered the service \"Test.Dat.S\" (did you mean "
                          "\"Test.Data.S\"?)",
                     at + "5: no object registered the service \"Test.None.S\" nor the service "
                          "\"Test.Daat.O\" (did you mean \"Test.Data.O\"?)",
                     at + "6: no object registered the service \"Nothing.O\"",
                     at + "7: no object registered the service \"" + longest + ".S\""}));
  // Past Init, nothing connected, never started: destroyed and told to exit
  // (both at once: in either order).
  Strings lines = Lines(result.out);
  ASSERT_EQ(lines.size(), 6u) << result.out;
  std::sort(lines.begin() + 4, lines.end());
  EXPECT_EQ(lines, (Strings{"subject 1: Init", "observer 2: Init", "subject 1: Destroy",
                            "observer 2: Destroy", "observer 2: exit", "subject 1: exit"}))
      << result.out;
  EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST_F(ObjrunTest, RegionIsAttachableByOthersOnlyAfterAllowAndIsTheSameMemory) {
  ObjrunResult result = Run("object subject\nobject observer\nconnect Test.Data.S Test.Data.O\n",
                            "region", "subject 1: delete: 0");
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(LinesStartingWith(result.out, "subject 1: "),
            Join({"subject 1: Init", "subject 1: kind 6 from 0 at 4, observer 2:6",
                  "subject 1: kind 20 from 2 at 4, notify 2:8", "subject 1: Start",
                  "subject 1: new region: 0",
                  "subject 1: attach of its own region before allowing: 0, with a descriptor",
                  "subject 1: kind 22 from 2 at 5, command 3", "subject 1: allow: 0",
                  "subject 1: kind 22 from 2 at 5, command 3", "subject 1: byte 1 reads 0xa5",
                  "subject 1: delete: 0"},
                 Ending("subject 1: ")));
  // The second notification comes on the channel from the subject, Start
  // on the socket from objrun; the observer may read either first.
  EXPECT_EQ(
      Without(LinesStartingWith(result.out, "observer 2: "), "observer 2: Start"),
      std::make_pair(Join({"observer 2: Init", "observer 2: kind 3 from 0 at 6, subject 1:4",
                           "observer 2: kind 21 from 1 at 6, ready 1:5",
                           "observer 2: kind 23 from 1 at 8, 1 item(s)", "observer 2: attach: -6",
                           "observer 2: allow of another's region: -6",
                           "observer 2: kind 23 from 1 at 8, 1 item(s)",
                           "observer 2: attach: 0, size 4096, byte 0 reads 0x5a",
                           "observer 2: delete of another's region: -6"},
                          Ending("observer 2: ")),
                     1));
}

TEST_F(ObjrunTest, MalformedMessagesAreDroppedAndTheSenderKeepsRunning) {
  ObjrunResult result = Run("object plain\n", "malformed", "", {"--for", "0"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  for (const MalformedCase& c : MalformedCases(1)) {
    EXPECT_TRUE(
        Has(result.err, "objrun: dropped a message from " + Named(1, "plain") + ": " + c.reason))
        << c.name << "\nstderr: " << result.err;
  }
  auto refused = [this](const std::string& bytes) {
    return "objrun: refused KindShmNew from " + Named(1, "plain") + ": no memfd of at least " +
           bytes +
           " bytes, open for reading and writing and sealed against shrinking, came with it";
  };
  EXPECT_EQ(LinesStartingWith(result.err, "objrun: refused"),
            (Strings{refused("8192"), refused("8192"), refused("8192"), refused("0")}));
  EXPECT_EQ(LinesStartingWith(result.out, "plain 1: "),
            Join({"plain 1: Init (region made before main: 0)", "plain 1: Start",
                  "plain 1: KindShmNew without a descriptor: -2",
                  "plain 1: KindShmNew with a memfd shorter than claimed: -2",
                  "plain 1: KindShmNew with a memfd that can still shrink: -2",
                  "plain 1: KindShmNew with a pipe: -2", "plain 1: still running"},
                 Ending("plain 1: ")));
}

TEST_F(ObjrunTest, ObjectToObjectMessagesGoOnlyAlongConnections) {
  ObjrunResult result =
      Run("object subject\nobject observer\nobject plain\nconnect Test.Data.S Test.Data.O\n",
          "unconnected", "", {"--for", "0"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // What goes between connected objects is checked by its receiver, at its
  // end of their channel; the rest reaches objrun, which routes nothing.
  std::string at1from2 = "object 1: dropped a message from object 2: ";
  std::string at2from1 = "object 2: dropped a message from object 1: ";
  std::string from3 = "objrun: dropped a message from " + Named(3, "plain") + ": ";
  EXPECT_EQ(
      LinesStartingWith(result.err, "object "),
      (Strings{
          at1from2 + "KindControl gives observerNotify 3:8, which is not an entry of the sender",
          at1from2 + "KindControl to entry 1:4 for observer entry 2:7, a connection the "
                     "service manager did not make",
          at2from1 + "KindNotify to entry 2:9, which this object did not announce to the "
                     "sender as its notify entry",
      }));
  EXPECT_EQ(LinesStartingWith(result.err, "objrun: dropped"),
            (Strings{
                from3 + "KindControl to " + Named(1, "subject") + ": the objects are not connected",
                from3 + "KindReady to " + Named(1, "subject") + ": the objects are not connected",
                from3 + "KindNotify to " + Named(2, "observer") + ": the objects are not connected",
                from3 + "KindNotify to object 9, which is not running",
            }));
  // Nothing of it arrived: only the genuine control messages did, and the
  // second of them (for entry 9) announced nothing at the observer's end.
  EXPECT_EQ(LinesStartingWith(result.out, "subject 1: "),
            Join({"subject 1: Init", "subject 1: kind 6 from 0 at 4, observer 2:6",
                  "subject 1: kind 20 from 2 at 4, notify 2:8",
                  "subject 1: kind 20 from 2 at 4, notify 2:9", "subject 1: Start",
                  "subject 1: sent to a notify entry nobody announced"},
                 Ending("subject 1: ")));
  EXPECT_EQ(LinesStartingWith(result.out, "observer 2: "),
            Join({"observer 2: Init", "observer 2: kind 3 from 0 at 6, subject 1:4",
                  "observer 2: kind 21 from 1 at 6, ready 1:5",
                  "observer 2: kind 21 from 1 at 6, ready 1:5", "observer 2: Start"},
                 Ending("observer 2: ")));
  EXPECT_EQ(LinesStartingWith(result.out, "plain 3: "),
            Join({"plain 3: Init (region made before main: 0)", "plain 3: Start",
                  "plain 3: sent to objects it is not connected to"},
                 Ending("plain 3: ")));
}

TEST_F(ObjrunTest, ConnectedObjectsTalkOnTheirChannelAndObjrunRoutesNothing) {
  // The same notification on the socket to objrun and on the channel.
  ObjrunResult result = Run("object subject\nobject observer\nconnect Test.Data.S Test.Data.O\n",
                            "direct", "", {"--for", "0"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(Lines(result.err),
            (Strings{"objrun: dropped a message from " + Named(1, "subject") + ": KindNotify to " +
                     Named(2, "observer") +
                     ": objrun routes nothing between objects; it goes on their channel"}));
  EXPECT_EQ(LinesStartingWith(result.out, "subject 1: "),
            Join({"subject 1: Init", "subject 1: kind 6 from 0 at 4, observer 2:6",
                  "subject 1: kind 20 from 2 at 4, notify 2:8", "subject 1: Start",
                  "subject 1: sent on the system socket and on the channel"},
                 Ending("subject 1: ")));
  EXPECT_EQ(LinesStartingWith(result.out, "observer 2: "),
            Join({"observer 2: Init", "observer 2: kind 3 from 0 at 6, subject 1:4",
                  "observer 2: kind 21 from 1 at 6, ready 1:5",
                  "observer 2: kind 23 from 1 at 8, 1 item(s)", "observer 2: Start"},
                 Ending("observer 2: ")));
}

TEST_F(ObjrunTest, ReceiverStampsTheTrueSenderWhateverWord2Says) {
  // The forger writes its ring itself, word 2 = 9 in everything.
  ObjrunResult result = Run("object forger\nobject observer\nconnect Test.Data.S Test.Data.O\n", "",
                            "", {"--for", "0"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(Lines(result.err), (Strings{"object 2: dropped a message from object 1: KindNotify "
                                        "gives subject 9:4, which is not an entry of the sender"}));
  EXPECT_EQ(LinesStartingWith(result.out, "forger 1: "),
            Join({"forger 1: Init", "forger 1: Start",
                  "forger 1: wrote two notifications with word 2 = 9"},
                 Ending("forger 1: ")));
  EXPECT_EQ(LinesStartingWith(result.out, "observer 2: "),
            Join({"observer 2: Init", "observer 2: kind 3 from 0 at 6, subject 1:4",
                  "observer 2: kind 21 from 1 at 6, ready 1:5",
                  "observer 2: kind 23 from 1 at 8, 1 item(s)", "observer 2: Start"},
                 Ending("observer 2: ")));
}

TEST_F(ObjrunTest, MalformedMessagesOnAChannelAreDroppedAndABrokenRingEndsIt) {
  // The forger writes its ring itself: messages whole enough for a ring but
  // not for its peer, one good notification, and then, once told ready,
  // unread bytes that are no message. A broken ring holds nothing on its
  // way: the run ends by --idle, long before --for (--report says why).
  const struct {
    std::string scenario;
    std::string broken;
  } cases[] = {
      {"malformed", "forger 1: wrote a length word of " +
                        std::to_string(wire::MaxMessageBytes + 4) + " bytes in its ring"},
      {"oddword", "forger 1: wrote a length word of 18 bytes in its ring"},
  };
  for (const auto& c : cases) {
    ObjrunResult result = Run("object forger\nobject observer\nconnect Test.Data.S Test.Data.O\n",
                              c.scenario, "", {"--idle", "0.5", "--for", "60", "--report"});
    EXPECT_EQ(result.exitCode, 0) << c.scenario << result.err;
    EXPECT_FALSE(result.timedOut) << c.scenario;
    EXPECT_TRUE(Has(result.err, "objrun: the run phase ended: idle for 0.5 s (--idle)"))
        << c.scenario << result.err;
    // Each dropped with its reason, on standard error, naming the peer; the
    // well-formed one after them still arrives.
    Strings dropped;
    for (const MalformedCase& m : ChannelMalformedCases(1, 2)) {
      dropped.push_back("object 2: dropped a message from object 1: " + m.reason);
    }
    dropped.push_back("object 2: the channel from object 1 is broken; closed");
    EXPECT_EQ(LinesStartingWith(result.err, "object "), dropped) << c.scenario;
    EXPECT_EQ(LinesStartingWith(result.out, "forger 1: "),
              Join({"forger 1: Init", "forger 1: Start",
                    "forger 1: wrote 9 malformed messages and a notification", c.broken},
                   Ending("forger 1: ")))
        << c.scenario;
    // Start comes on the socket from objrun; the observer may read it
    // before or after what waits on the channel.
    EXPECT_EQ(
        Without(LinesStartingWith(result.out, "observer 2: "), "observer 2: Start"),
        std::make_pair(Join({"observer 2: Init", "observer 2: kind 3 from 0 at 6, subject 1:4",
                             "observer 2: kind 21 from 1 at 6, ready 1:5",
                             "observer 2: kind 23 from 1 at 8, 1 item(s)",
                             "observer 2: kind 4 from 0 at 6, peer 1:4"},
                            Ending("observer 2: ")),
                       1))
        << c.scenario;
  }
}

TEST_F(ObjrunTest, EverythingAKilledPeerSentArrivesBeforeItsDisconnect) {
  // 1000 numbered notifications, then SIGKILL at once: read by an observer
  // that keeps up, and by one that holds the first one's entry until the
  // subject has died, so that the other 999 wait unread in the channel when
  // it hangs up.
  const struct {
    std::string scenario;
    Strings held;
  } cases[] = {
      {"burst", {}},
      {"unread", {"observer 2: held its entry until the sender had ended"}},
  };
  const std::string disconnect =
      "observer 2: kind 4 from 0 at 6, peer 1:4, after 1000 notifications in order";
  for (const auto& c : cases) {
    ObjrunResult result = Run("object subject\nobject observer\nconnect Test.Data.S Test.Data.O\n",
                              c.scenario, disconnect, {"--for", "10"});
    EXPECT_FALSE(result.timedOut) << c.scenario;
    EXPECT_EQ(LinesStartingWith(result.err, "objrun: object"),
              (Strings{"objrun: " + Named(1, "subject") +
                       " died on its own: killed by signal 9 (Killed)"}))
        << c.scenario;
    // The run stops at the disconnect, maybe before objrun sent it Start.
    Strings observer = LinesStartingWith(result.out, "observer 2: ");
    observer.erase(std::remove(observer.begin(), observer.end(), "observer 2: Start"),
                   observer.end());
    EXPECT_EQ(observer,
              Join(Join({"observer 2: Init", "observer 2: kind 3 from 0 at 6, subject 1:4",
                         "observer 2: kind 21 from 1 at 6, ready 1:5"},
                        c.held),
                   Join({disconnect}, Ending("observer 2: "))))
        << c.scenario;
  }
}

TEST_F(ObjrunTest, ReceiverThatDoesNotReadNeverBlocksItsSender) {
  // The observer stops reading at its Start; then its subject sends 3000
  // notifications in one entry.
  ObjrunResult result = Run("object observer\nobject subject\nconnect Test.Data.S Test.Data.O\n",
                            "overflow", "", {"--for", "0"}, "1");
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 1);
  // In the ring each message takes whole lines, and the word after the
  // last is kept for the next length word.
  const uint32_t notification = wire::HeaderSize + wire::NotifyLayout.Bytes(1);
  const uint32_t lines = (notification + ring::LineBytes - 1) / ring::LineBytes * ring::LineBytes;
  const uint32_t taken = (ring::DataBytes - 4) / lines + PeerChannel::MaxBacklog;
  const uint32_t refused = 3000 - taken;
  EXPECT_EQ(LinesStartingWith(result.out, "subject 2: "),
            Join({"subject 2: Init", "subject 2: kind 6 from 0 at 4, observer 1:6",
                  "subject 2: kind 20 from 1 at 4, notify 1:8", "subject 2: Start",
                  "subject 2: 3000 sent: " + std::to_string(taken) + " taken, " +
                      std::to_string(refused) + " refused"},
                 Ending("subject 2: ")));
  // One line for the first drop, not one a message: the rest of that
  // second's drops are only counted.
  EXPECT_EQ(LinesStartingWith(result.err, "object 2: "),
            (Strings{"object 2: dropped a KindNotify to object 1: 1024 messages wait in the "
                     "channel's backlog, unread by it"}));
  std::string observer = "objrun: " + Named(1, "observer");
  EXPECT_EQ(LinesStartingWith(result.err, "objrun: "),
            (Strings{observer + " did not answer Start within 1 s",
                     observer + " did not answer Stop within 1 s",
                     observer + " did not answer Destroy within 1 s",
                     observer + " did not exit within 1 s; killed"}));
}

TEST_F(ObjrunTest, KilledObjectIsReportedAndItsPeerDisconnected) {
  ObjrunResult result = Run("object subject\nobject observer\nconnect Test.Data.S Test.Data.O\n",
                            "kill", "observer 2: Start");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(LinesStartingWith(result.err, "objrun: object"),
            (Strings{"objrun: " + Named(1, "subject") +
                     " died on its own: killed by signal 9 (Killed)"}));
  EXPECT_EQ(LinesStartingWith(result.out, "subject 1: "),
            (Strings{"subject 1: Init", "subject 1: kind 6 from 0 at 4, observer 2:6",
                     "subject 1: kind 20 from 2 at 4, notify 2:8", "subject 1: Start"}));
  // The disconnect names the subject's control entry and reaches the
  // observer's connect entry; the observer then goes on to the end.
  EXPECT_EQ(LinesStartingWith(result.out, "observer 2: "),
            Join({"observer 2: Init", "observer 2: kind 3 from 0 at 6, subject 1:4",
                  "observer 2: kind 21 from 1 at 6, ready 1:5",
                  "observer 2: kind 4 from 0 at 6, peer 1:4", "observer 2: Start"},
                 Ending("observer 2: ")));
}

TEST_F(ObjrunTest, RunEndsWhenEveryObjectHasExitedOnItsOwn) {
  ObjrunResult result = Run("object plain\n", "exit3", "");
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(Lines(result.err),
            (Strings{"objrun: " + Named(1, "plain") + " died on its own: exited with status 3"}));
  EXPECT_EQ(Lines(result.out),
            (Strings{"plain 1: Init (region made before main: 0)", "plain 1: Start"}));
}

TEST_F(ObjrunTest, ObjectDeadBeforeTheEndIsNotTakenForOneToldToExit) {
  // It ends before it answers Init, and a run of no time at all may find
  // its end only when the run is over.
  std::ofstream(Path("quitter")) << "#!/bin/sh\nexit 4\n";
  chmod(Path("quitter").c_str(), 0755);
  ObjrunResult result = Run("object quitter\n", "", "", {"--for", "0"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(Lines(result.err),
            (Strings{"objrun: " + Named(1, "quitter") + " died on its own: exited with status 4"}));
  EXPECT_EQ(result.out, "");
}

TEST_F(ObjrunTest, ObjectThatStopsListeningIsWaitedForBoundedlyThenKilled) {
  // The first object hears Destroy and then nothing more.
  ObjrunResult result = Run("object plain\nobject plain\n", "deaf", "", {"--for", "0"}, "1");
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_FALSE(result.timedOut);
  std::string first = "objrun: " + Named(1, "plain");
  EXPECT_EQ(Lines(result.err), (Strings{first + " did not answer Destroy within 1 s",
                                        first + " did not exit within 1 s; killed"}));
  EXPECT_EQ(LinesStartingWith(result.out, "plain 1: "),
            (Strings{"plain 1: Init (region made before main: 0)", "plain 1: Start",
                     "plain 1: Stop", "plain 1: Destroy"}));
  // The other object goes through its whole life all the same.
  EXPECT_EQ(
      LinesStartingWith(result.out, "plain 2: "),
      Join({"plain 2: Init (region made before main: 0)", "plain 2: Start"}, Ending("plain 2: ")));
}

TEST_F(ObjrunTest, HandshakeNeverReportedIsReportedAndTheRunGoesOn) {
  ObjrunResult result = Run("object subject\nobject observer\nconnect Test.Data.S Test.Data.O\n",
                            "unsettled", "", {"--for", "0"}, "1");
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(Lines(result.err),
            (Strings{"objrun: " + Path("boot") +
                     ":3: \"Test.Data.S\" -> \"Test.Data.O\": the handshake did not finish within "
                     "1 s"}));
  EXPECT_EQ(LinesStartingWith(result.out, "observer 2: "),
            Join({"observer 2: Init", "observer 2: kind 3 from 0 at 6, subject 1:4",
                  "observer 2: kind 21 from 1 at 6, ready 1:5", "observer 2: Start"},
                 Ending("observer 2: ")));
}

TEST_F(ObjrunTest, RegionsAreLimitedPerObjectAndReleasedOnceNobodyHoldsThem) {
  // Object 1 offers 300 regions to an objrun of 128 descriptors, allowing
  // each and closing its memfd, and ends; object 2 attached its regions
  // and detached 9 of them before.
  ObjrunResult result =
      RunObjrun(LimitedObjrun(128),
                {WriteBoot("object plain\nobject plain\n"), "--regions", "20", "--for", "0"},
                ScriptedCall("regions"));
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  auto refused = [this](int oid) {
    return "objrun: refused KindShmNew from " + Named(oid, "plain") +
           ": it has 20 regions in objrun, the most one object may have (--regions)";
  };
  Strings refusals = LinesStartingWith(result.err, "objrun: refused");
  EXPECT_EQ(std::count(refusals.begin(), refusals.end(), refused(1)), 281);
  EXPECT_EQ(std::count(refusals.begin(), refusals.end(), refused(2)), 1);
  EXPECT_EQ(refusals.size(), 282u) << result.err.substr(0, 2000);
  EXPECT_TRUE(
      Has(result.err, "objrun: " + Named(1, "plain") + " died on its own: exited with status 0"))
      << result.err;
  // Its region made before main counts too.
  EXPECT_EQ(LinesStartingWith(result.out, "plain 1: "),
            (Strings{"plain 1: Init (region made before main: 0)",
                     "plain 1: made 19 regions, refused 281 with -4", "plain 1: Start"}));
  // Once object 1 has ended, only what object 2 still holds is left; and
  // object 2 makes regions up to its own limit.
  EXPECT_EQ(LinesStartingWith(result.out, "plain 2: "),
            Join({"plain 2: Init (region made before main: 0)",
                  "plain 2: attached 19 regions of others, detached 9", "plain 2: Start",
                  "plain 2: regions of others still attachable: 10",
                  "plain 2: made 19 regions, refused 1 with -4"},
                 Ending("plain 2: ")));
}

TEST_F(ObjrunTest, RegionSentJustBeforeItsCreatorEndedCanStillBeAttached) {
  // The subject sends a region, deletes it and exits; the observer attaches
  // it only after it has heard of the subject's end.
  ObjrunResult result = Run("object subject\nobject observer\nconnect Test.Data.S Test.Data.O\n",
                            "lastwords", "observer 2: Start");
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(LinesStartingWith(result.err, "objrun: object"),
            (Strings{"objrun: " + Named(1, "subject") + " died on its own: exited with status 0"}));
  EXPECT_EQ(LinesStartingWith(result.out, "subject 1: "),
            (Strings{"subject 1: Init", "subject 1: kind 6 from 0 at 4, observer 2:6",
                     "subject 1: kind 20 from 2 at 4, notify 2:8", "subject 1: Start",
                     "subject 1: delete: 0"}));
  // Once nobody holds it and the observer has read the subject's channel to
  // its end, objrun has released it: the observer looks again at Stop.
  EXPECT_EQ(
      LinesStartingWith(result.out, "observer 2: "),
      (Strings{"observer 2: Init", "observer 2: kind 3 from 0 at 6, subject 1:4",
               "observer 2: kind 21 from 1 at 6, ready 1:5",
               "observer 2: kind 23 from 1 at 8, 1 item(s)",
               "observer 2: kind 4 from 0 at 6, peer 1:4",
               "observer 2: attach after the sender ended: 0, byte 0 reads 0x5a",
               "observer 2: Start", "observer 2: Stop", "observer 2: attach after detaching: -5",
               "observer 2: Destroy", "observer 2: exit"}));
}

TEST_F(ObjrunTest, AttachAnswersWaitingUnreadEachCarryTheDescriptor) {
  // 3000 answers wait in objrun's backlog while the object does not read;
  // objrun has 128 descriptors.
  ObjrunResult result = RunObjrun(LimitedObjrun(128), {WriteBoot("object plain\n"), "--for", "0"},
                                  ScriptedCall("attachflood"));
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(LinesStartingWith(result.out, "plain 1: "),
            Join({"plain 1: Init (region made before main: 0)", "plain 1: Start",
                  "plain 1: 3000 attach answers: 3000 with the descriptor, 0 failed, 0 succeeded "
                  "without it"},
                 Ending("plain 1: ")));
}

TEST_F(ObjrunTest, FloodOfControlsOnOneConnectionIsRefusedAndChangesNothing) {
  // 2000 further controls to the manager's subject, each naming a new
  // notify entry of the observer's: only the first is taken.
  ObjrunResult result = Run(std::string("object shmmgr\nobject observer\n") +
                                ConnectLine(mgr::SendRegionService, "Test.Data.O"),
                            "flood", "observer 2: answers: 1 with 0 2000 with 7");
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // The manager still answers its lifecycle and exits.
  EXPECT_EQ(result.err, "objrun: Terminated: stopping the run\n");
  Strings lines = LinesStartingWith(result.out, "observer 2: ");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "observer 2: answers: 1 with 0 2000 with 7"), 1)
      << result.out.substr(0, 2000);
  EXPECT_EQ(Strings(lines.end() - 3, lines.end()), Ending("observer 2: "));
}

}  // namespace
