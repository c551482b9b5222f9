// objrun's live view end to end: a run with real object processes and
// --control, asked by `objrun status` while it goes on; --report at its end.
// The runs last until the test stops them (SIGTERM): every step waits for a
// line that says its objects are done.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/os/os.h"
#include "tests/support/objrun_session.h"
#include "tests/support/run_objrun.h"

namespace {

using Strings = std::vector<std::string>;

size_t Count(const std::string& text, const std::string& line) {
  Strings lines = LinesStartingWith(text, line);
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// A socket that nobody listens on any more, left at `path`.
void LeaveStaleSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  close(fd);
}

// A connection to the control socket at `path`; -1 when it cannot be made.
int Connect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

class StatusTest : public ::testing::Test {
 protected:
  std::string Socket() const { return session.Dir() + "/control"; }
  std::string Path(const std::string& name) const { return session.Dir() + "/" + name; }

  // Starts objrun (`program`: one that runs it) on `boot` (the objects
  // linked under their names) with the control socket and `options`; the
  // run lasts until Finish.
  void Start(const std::vector<std::pair<std::string, const char*>>& objects,
             const Strings& connects, const Strings& options = {},
             const std::string& program = OBJRUN_PATH) {
    std::string boot;
    for (const auto& object : objects) {
      session.Link(object.first, object.second);
      boot += "object " + object.first + "\n";
    }
    for (const std::string& line : connects) boot += "connect " + line + "\n";
    session.WriteFile("run.boot", boot);
    Strings args = {"run.boot", "--for", "20", "--control", Socket()};
    args.insert(args.end(), options.begin(), options.end());
    run.reset(new ObjrunProcess(program, args,
                                ObjrunCall{{{"PROBE_DIR", session.Dir()}}, session.Dir(), ""}));
  }

  // The FIFO on which the live object `name` reads its commands, made
  // before the run starts; the test holds it open (for reading too, so that
  // opening it does not wait for the object) until Finish.
  void Steer(const std::string& name) {
    // A live object plays no scenario unless the test wrote it one.
    if (access(Path(name + ".script").c_str(), F_OK) != 0) session.WriteFile(name + ".script", "");
    std::string path = Path(name + ".fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fifos.push_back(fd);
  }
  // Tells live object `index` (of Steer's order) `command` and waits until
  // it is done.
  // Sends `command` and waits until the object says it did it: a line of
  // its own, beyond those it printed for the same command before.
  void Tell(size_t index, const std::string& name, const std::string& command) {
    const std::string did = name + ": did " + command;
    const size_t before = Count(run->Out(), did);
    Send(index, command);
    ASSERT_TRUE(run->WaitFor([&] { return Count(run->Out(), did) > before; }))
        << run->Out() << run->Err();
  }
  void Send(size_t index, const std::string& command) {
    std::string line = command + "\n";
    ASSERT_EQ(write(fifos[index], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  ObjrunResult Status(const Strings& words = {}) {
    Strings args = {"status", Socket()};
    args.insert(args.end(), words.begin(), words.end());
    return RunObjrun(OBJRUN_PATH, args);
  }
  // Asks `objrun status words` until its answer satisfies `done`, for as
  // long as the run may take: for what objects do that prints nothing
  // (what they tell objrun alone).
  bool PollStatus(const Strings& words, const std::function<bool(const std::string&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done(Status(words).out)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  void TearDown() override {
    for (int fd : fifos) close(fd);
  }

  // Ends the live objects' commands and stops the run.
  ObjrunResult Finish() {
    for (int fd : fifos) close(fd);
    fifos.clear();
    return run->Finish(SIGTERM);
  }

  ObjrunSession session;
  std::unique_ptr<ObjrunProcess> run;
  std::vector<int> fifos;
};

// The pid column of the objects table: as wide as its widest entry.
std::string PidCell(pid_t pid, size_t width) {
  std::string text = std::to_string(pid);
  return text + std::string(width - text.size(), ' ');
}

// How many of process `pid`'s descriptors are memfds named `name`.
int MemfdsNamed(pid_t pid, const std::string& name) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(dir.c_str());
  if (fds == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(fds)) {
    char target[256] = {};
    std::string path = dir + "/" + entry->d_name;
    if (readlink(path.c_str(), target, sizeof(target) - 1) > 0 &&
        std::string(target).rfind("/memfd:" + name + " ", 0) == 0) {
      ++count;
    }
  }
  closedir(fds);
  return count;
}

// The pid of objrun's child that runs `name`.
pid_t ChildRunning(pid_t objrun, const std::string& name) {
  std::ifstream children("/proc/" + std::to_string(objrun) + "/task/" + std::to_string(objrun) +
                         "/children");
  for (pid_t pid; children >> pid;) {
    std::ifstream command("/proc/" + std::to_string(pid) + "/cmdline");
    std::string argv0;
    std::getline(command, argv0, '\0');
    if (argv0.size() >= name.size() &&
        argv0.compare(argv0.size() - name.size(), name.size(), name) == 0) {
      return pid;
    }
  }
  return -1;
}

// The creator and holders by name beside their ids.
const char RegionsWithRing[] =
    "id  size    creator   allowed  holders              what\n"
    "1   4096    sender#1  yes      sender#1 receiver#2  -\n"
    "-   131584  objrun    no       sender#1 receiver#2  rings of the channel 1-2\n";

// One region sent and handed back: the counts the runtime wrote in the
// pages, the connection's counts in its subject's slot, the region with
// its holders, and the one notification the sender set for its receiver
// before they were connected, which went nowhere. --report prints the
// same tables when the run phase ends.
TEST_F(StatusTest, TheTablesOfAKnownRunAndTheReportAtItsEnd) {
  session.WriteFile("sender.script", "subject Rt.Data.Region.S\nto 2\n");
  session.WriteFile("receiver.script", "observer Rt.Data.Region.O\n");
  Start({{"sender", SENDER_PEER}, {"receiver", RECEIVER_PEER}},
        {"Rt.Data.Region.S Rt.Data.Region.O"}, {"--report"});
  // The region has come back to the sender, and the receiver's last ready
  // has gone.
  ASSERT_TRUE(run->WaitFor([&] {
    return Count(run->Out(), "sender: ready 3, counts 1, marks 101") == 1 &&
           Count(run->Out(), "receiver: AssertReady=0") == 2;
  })) << run->Out();
  pid_t sender = ChildRunning(run->Pid(), "/sender");
  pid_t receiver = ChildRunning(run->Pid(), "/receiver");
  ASSERT_GT(sender, 0);
  ASSERT_GT(receiver, 0);
  size_t width = std::max(std::to_string(sender).size(), std::to_string(receiver).size());
  std::string pidHeader = "pid" + std::string(width - 3, ' ');
  // Data messages apart from those to and from objrun; the channel's rings
  // as a region that objrun made.
  const std::string tables =
      "objects\n"
      "id  name      services  " +
      pidHeader +
      "  state    sent  received  dropped  backlog  to_objrun  from_objrun  restarts\n"
      "1   sender    Rt        " +
      PidCell(sender, width) +
      "  running  2     3         0        0        6          3            0\n"
      "2   receiver  Rt        " +
      PidCell(receiver, width) +
      "  running  3     2         0        0        6          3            0\n"
      "\n"
      "connections\n"
      "subject           observer          ready  queued  sent  skipped  dropped\n"
      "Rt.Data.Region.S  Rt.Data.Region.O  yes    0       1     0        0\n"
      "\n"
      "regions\n" +
      RegionsWithRing +
      "\n"
      "lost\n"
      "from      observer  observer_name  lost\n"
      "sender#1  2:8       receiver       1\n";
  // Neither publishes a table: neither keeps the table page's descriptor.
  for (pid_t pid : {sender, receiver}) EXPECT_EQ(MemfdsNamed(pid, "table"), 0) << pid;
  ObjrunResult all = Status();
  EXPECT_EQ(all.exitCode, 0) << all.err;
  EXPECT_EQ(all.out, tables);
  EXPECT_EQ(all.err, "");

  ObjrunResult json = Status({"connections", "--json"});
  EXPECT_EQ(json.out,
            "{\"connections\":[{\"subject\":\"Rt.Data.Region.S\",\"observer\":\"Rt.Data.Region.O\","
            "\"ready\":true,\"queued\":0,\"sent\":1,\"skipped\":0,\"dropped\":0}]}\n");
  ObjrunResult regions = Status({"regions"});
  EXPECT_EQ(regions.out, RegionsWithRing);

  ObjrunResult end = Finish();
  EXPECT_EQ(end.exitCode, 0) << end.err;
  // One line says why the run phase ended; the tables follow as status
  // prints them.
  const std::string report = "objrun: the run phase ended: a signal stopped it\n" + tables;
  EXPECT_NE(("\n" + end.err).find("\n" + report), std::string::npos) << end.err;
}

// The regions that process `pid` maps: the distinct memfds named "region"
// in its maps.
size_t RegionsMapped(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::set<std::string> inodes;
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/memfd:region (deleted)") == std::string::npos) continue;
    std::istringstream fields(line);
    std::string range, mode, offset, device, inode;
    fields >> range >> mode >> offset >> device >> inode;
    inodes.insert(inode);
  }
  return inodes.size();
}

// The regions that the regions table of `objrun status` says each object
// holds, by its holder label ("name#id"); the channels' rings not counted.
std::map<std::string, size_t> HoldersCounted(const std::string& table) {
  std::map<std::string, size_t> held;
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
    std::istringstream words(line);
    Strings fields;
    for (std::string word; words >> word;) fields.push_back(word);
    // id, size, creator, allowed, the holders, what ("-").
    for (size_t i = 4; i + 1 < fields.size(); ++i) ++held[fields[i]];
  }
  return held;
}

// 10,000 regions, each new to the receiver when it is sent (most mapped
// from a descriptor sent ahead, the rest attached by a call), and one in
// ten allowed but never sent, whose descriptor may wait in the receiver
// unmapped: objrun's holders are, object by object, the regions it maps,
// and the descriptors the receiver keeps stay within its bound.
TEST_F(StatusTest, HoldersAreEachObjectsMappingsAfterTenThousandFirstArrivals) {
  constexpr int Arrivals = 10000;
  const std::string count = "count " + std::to_string(Arrivals) + "\n";
  session.WriteFile("first_sender.script", "subject Rt.Data.Region.S\nto 2\nunsent 10\n" + count);
  session.WriteFile("first_receiver.script", "observer Rt.Data.Region.O\n" + count);
  Start({{"first_sender", FIRST_SENDER_PEER}, {"first_receiver", FIRST_RECEIVER_PEER}},
        {"Rt.Data.Region.S Rt.Data.Region.O"}, {"--regions", "12000"});
  const std::string sent = "first_sender: sent " + std::to_string(Arrivals);
  const std::string gotPrefix = "first_receiver: got " + std::to_string(Arrivals) + ", ahead ";
  ASSERT_TRUE(run->WaitFor([&] {
    return Count(run->Out(), sent) == 1 && !LinesStartingWith(run->Out(), gotPrefix).empty();
  })) << run->Out()
      << run->Err();
  pid_t sender = ChildRunning(run->Pid(), "/first_sender");
  pid_t receiver = ChildRunning(run->Pid(), "/first_receiver");
  ASSERT_GT(sender, 0);
  ASSERT_GT(receiver, 0);

  // What the receiver told objrun last may still be on its way to it.
  std::string table;
  const bool exact = PollStatus({"regions"}, [&](const std::string& out) {
    table = out;
    std::map<std::string, size_t> held = HoldersCounted(out);
    return held["first_sender#1"] == RegionsMapped(sender) &&
           held["first_receiver#2"] == RegionsMapped(receiver);
  });
  std::map<std::string, size_t> held = HoldersCounted(table);
  EXPECT_TRUE(exact) << "objrun: sender " << held["first_sender#1"] << ", receiver "
                     << held["first_receiver#2"] << "; mapped: sender " << RegionsMapped(sender)
                     << ", receiver " << RegionsMapped(receiver);
  EXPECT_GE(held["first_receiver#2"], static_cast<size_t>(Arrivals));

  // "got 10000, ahead H, mapped ahead M, wrong 0": H within the bound, M
  // most of them.
  std::istringstream got(LinesStartingWith(run->Out(), gotPrefix)[0].substr(gotPrefix.size()));
  unsigned ahead = 0, mapped = 0;
  std::string word;
  got >> ahead >> word >> word >> word >> mapped >> word >> word;
  EXPECT_LE(ahead, DefaultRegionsAhead);
  EXPECT_GT(mapped, static_cast<unsigned>(Arrivals / 2)) << run->Out();
  EXPECT_NE(run->Out().find(", wrong 0"), std::string::npos) << run->Out();
  const int descriptors = MemfdsNamed(receiver, "region");
  EXPECT_LE(descriptors, static_cast<int>(DefaultRegionsAhead));
  EXPECT_EQ(descriptors, static_cast<int>(ahead));

  // The bound was reached, again and again: one line, and its repeats
  // counted at most once a second.
  Strings full = LinesStartingWith(run->Err(),
                                   "objrun: object 2 (./first_receiver) has 64 region "
                                   "descriptors ahead, the most it keeps");
  EXPECT_FALSE(full.empty()) << run->Err();
  EXPECT_LT(full.size(), 25u) << run->Err();
  ObjrunResult end = Finish();
  EXPECT_EQ(end.exitCode, 0) << end.err;
}

// Holders are the objects that map a region now: its creator, and who
// attached it until it detaches or dies.
TEST_F(StatusTest, HoldersFollowAttachDetachAndAKilledHolder) {
  Steer("live1");
  Steer("live2");
  Start({{"live1", LIVE_OBJECT}, {"live2", LIVE_OBJECT}}, {});
  const std::string header = "id  size  creator  allowed  holders  what\n";
  const std::string one = header + "1   4096  live1#1  yes      live1#1  -\n";
  const std::string two = one + "2   4096  live1#1  no       live1#1  -\n";
  const std::string shared =
      "id  size  creator  allowed  holders          what\n"
      "1   4096  live1#1  yes      live1#1 live2#2  -\n"
      "2   4096  live1#1  no       live1#1          -\n";
  struct Step {
    size_t object;
    std::string command;
    std::string regions;  // the regions table after it
  };
  const Step steps[] = {
      {0, "make 1", one},   {0, "make 0", two},      {1, "attach 1", shared},
      {1, "detach 1", two}, {1, "attach 1", shared},
  };
  for (const Step& step : steps) {
    Tell(step.object, step.object == 0 ? "live1" : "live2", step.command);
    EXPECT_EQ(Status({"regions"}).out, step.regions) << step.command;
  }
  Send(1, "die");
  ASSERT_TRUE(run->WaitForLine(
      "objrun: object 2 (./live2) died on its own: killed by signal 9 (Killed)", true))
      << run->Err();
  EXPECT_EQ(Status({"regions"}).out, two);
  Strings objects = Lines(Status({"objects"}).out);
  ASSERT_EQ(objects.size(), 3u);
  EXPECT_NE(objects[1].find("  running  "), std::string::npos) << objects[1];
  EXPECT_NE(objects[2].find("  killed  "), std::string::npos) << objects[2];
  EXPECT_EQ(Finish().exitCode, 1);  // one object did not end cleanly
}

// An object may write anything into its page: what is beyond its bound is
// shown as unknown, the rest as the object reported it.
TEST_F(StatusTest, ALyingCounterPageShowsAsUnknown) {
  session.WriteFile("liar.script", "scenario liar\n");
  Steer("liar");
  Start({{"liar", LIVE_OBJECT}}, {"Live.S Live.O"});
  Tell(0, "liar", "make 0");
  // The subject has not taken the connection (it never got a control).
  EXPECT_EQ(Status({"connections"}).out,
            "subject  observer  ready  queued  sent  skipped  dropped\n"
            "Live.S   Live.O    -      -       -     -        -\n");
  Tell(0, "liar", "lie");
  EXPECT_EQ(Status({"connections"}).out,
            "subject  observer  ready  queued  sent        skipped  dropped\n"
            "Live.S   Live.O    ?      3       4294967295  0        2\n");
  ObjrunResult json = Status({"--json", "objects"});
  EXPECT_NE(json.out.find("\"dropped\":0,\"backlog\":null,"), std::string::npos) << json.out;
  Strings objects = Lines(Status({"objects"}).out);
  ASSERT_EQ(objects.size(), 2u);
  // id name services pid state sent received dropped backlog ... restarts
  std::istringstream words(objects[1]);
  Strings row;
  for (std::string word; words >> word;) row.push_back(word);
  ASSERT_EQ(row.size(), 12u) << objects[1];
  EXPECT_EQ(row[7], "0") << objects[1];
  EXPECT_EQ(row[8], "?") << objects[1];
  EXPECT_EQ(Finish().exitCode, 0);
}

// The number after `"name":` in `json` from `at` on; -1 when there is none.
long NumberAfter(const std::string& json, size_t at, const std::string& name) {
  size_t found = json.find("\"" + name + "\":", at);
  if (found == std::string::npos) return -1;
  return std::strtol(json.c_str() + found + name.size() + 3, nullptr, 10);
}

// The regions table's "what" of region `id`; empty when it has no row.
std::string WhatOf(const std::string& regions, long id) {
  for (const std::string& line : Lines(regions)) {
    if (line.rfind(std::to_string(id) + " ", 0) == 0) return line.substr(line.rfind("  ") + 2);
  }
  return "";
}

Strings Words(const std::string& line) {
  std::istringstream in(line);
  Strings words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The manager publishes its registry: each key's region, registrar, how
// often it was replaced, the requests held (by whom, in which memory) and
// the answers sent; objrun names the objects and labels the regions.
// A probe of the manager (tests/manager/probe.cc) named `name`, playing
// `script`, for Start.
std::pair<std::string, const char*> ManagerProbe(ObjrunSession& session, const std::string& name,
                                                 const std::string& script) {
  session.WriteFile(name + ".script", "subject " + name + ".Items.S\nobserver " + name +
                                          ".X.SMMSharedMemRegion.O\nobserver2 " + name +
                                          ".Y.SMMSharedMemRegion.O\nmax 16\n" + script);
  return std::make_pair(name, static_cast<const char*>(PROBE_PATH));
}

// The connect lines that join the probes `names` to all three of the
// manager's services.
Strings ManagerConnects(const Strings& names) {
  Strings connects;
  for (const std::string& p : names) {
    connects.push_back(p + ".Items.S SharedMemMgr.RequestRegion.RequestInfo.O");
    connects.push_back(p + ".Items.S SharedMemMgr.RegisterRegion.SMMSharedMemRegion.O");
    for (const char* observer : {".X", ".Y"}) {
      connects.push_back("SharedMemMgr.SendRegion.SMMSharedMemRegion.S " + p + observer +
                         ".SMMSharedMemRegion.O");
    }
  }
  return connects;
}

TEST_F(StatusTest, TheManagersRegistryByKey) {
  auto probe = [&](const std::string& name, const std::string& script) {
    return ManagerProbe(session, name, script);
  };
  const Strings connects = ManagerConnects({"A", "B"});
  // A's request for key 6 follows its two for key 4 on the same subject,
  // and B registers key 6 after its other keys: once A has key 6, the
  // manager has handled everything before it.
  Start({{"shmmgr", SHMMGR_PATH},
         probe("A", "start request 4 X\nstart request 4 Y\nstart request 6 X\n"),
         probe("B",
               "start register 2 two\nstart register 2 again\nstart register 3 three\n"
               "start register 6 six\n")},
        connects);
  ASSERT_TRUE(run->WaitFor([&] {
    return !LinesStartingWith(run->Out(), "probe A: X got key 6").empty();
  })) << run->Out()
      << run->Err();

  ObjrunResult json = Status({"registry", "--json"});
  EXPECT_EQ(json.exitCode, 0) << json.err;
  const std::string& j = json.out;
  ASSERT_EQ(j.rfind("{\"published\":[{\"title\":\"registry\",\"publisher\":{\"id\":1,\"name\":"
                    "\"shmmgr\"},\"rows\":[{\"key\":0,\"region\":null,\"size\":0,",
                    0),
            0u)
      << j;
  const size_t key2 = j.find("{\"key\":2,");
  const size_t key4 = j.find("{\"key\":4,");
  const size_t key6 = j.find("{\"key\":6,");
  ASSERT_NE(key2, std::string::npos) << j;
  ASSERT_NE(key4, std::string::npos) << j;
  ASSERT_NE(key6, std::string::npos) << j;
  EXPECT_EQ(j.find("\"registrar\":\"B\",\"replaced\":1,\"held\":0,\"requesters\":[],"
                   "\"requests\":[],\"answers\":0}",
                   key2),
            j.find("\"registrar\"", key2))
      << j;
  EXPECT_EQ(j.find("{\"key\":4,\"region\":null,\"size\":0,\"registrar\":null,\"replaced\":0,"
                   "\"held\":2,\"requesters\":[\"A\",\"A\"],\"requests\":["),
            key4)
      << j;
  EXPECT_EQ(j.find("],\"answers\":0}", key4), j.find("]", j.find("\"requests\"", key4))) << j;
  EXPECT_EQ(j.find("\"registrar\":\"B\",\"replaced\":0,\"held\":0,\"requesters\":[],"
                   "\"requests\":[],\"answers\":1}",
                   key6),
            j.find("\"registrar\"", key6))
      << j;

  // The regions table says which key's region a memory id is, and where
  // the held requests lie.
  const long region2 = NumberAfter(j, key2, "region");
  const long request4 = std::strtol(j.c_str() + j.find("\"requests\":[", key4) + 12, nullptr, 10);
  ASSERT_GT(region2, 0) << j;
  ASSERT_GT(request4, 0) << j;
  const std::string regions = Status({"regions"}).out;
  EXPECT_EQ(WhatOf(regions, region2), "1/registry key 2: region") << regions;
  EXPECT_EQ(WhatOf(regions, request4), "1/registry key 4: requests") << regions;

  // The text table, the same figures, without the keys that have nothing
  // (--all shows them); and in the view of everything.
  Strings text = Lines(Status({"registry"}).out);
  ASSERT_EQ(text.size(), 7u);
  EXPECT_EQ(text[0], "registry, published by object 1 (shmmgr)");
  EXPECT_EQ(text[1], "key  region  size  registrar  replaced  held  requesters  requests  answers");
  Strings keys;
  for (size_t i = 2; i < 6; ++i) keys.push_back(Words(text[i])[0]);
  EXPECT_EQ(keys, (Strings{"2", "3", "4", "6"}));
  EXPECT_EQ(text[6], "and 6 rows with nothing but their key (--all shows them)");
  Strings row4 = Words(text[4]);
  ASSERT_EQ(row4.size(), 11u) << text[4];  // two requesters, two requests
  EXPECT_EQ(Strings(row4.begin(), row4.begin() + 8),
            (Strings{"4", "-", "0", "-", "0", "2", "A", "A"}))
      << text[4];
  EXPECT_EQ(row4[8], std::to_string(request4)) << text[4];
  EXPECT_EQ(row4[10], "0") << text[4];
  Strings every = Lines(Status({"registry", "--all"}).out);
  ASSERT_EQ(every.size(), 12u);
  EXPECT_EQ(every[6], text[4]);
  EXPECT_EQ(Words(every[2]), (Strings{"0", "-", "0", "-", "0", "0", "-", "-", "0"}));
  ObjrunResult all = Status();
  EXPECT_NE(all.out.find("\n\n" + text[0] + "\n" + text[1] + "\n"), std::string::npos) << all.out;
  // Each object by its services' prefix beside its program.
  Strings objects = Lines(Status({"objects"}).out);
  ASSERT_EQ(objects.size(), 4u);
  Strings manager = Words(objects[1]);
  Strings a = Words(objects[2]);
  ASSERT_GE(manager.size(), 3u);
  ASSERT_GE(a.size(), 3u);
  EXPECT_EQ(Strings(manager.begin(), manager.begin() + 3),
            (Strings{"1", "shmmgr", "SharedMemMgr"}));
  EXPECT_EQ(Strings(a.begin(), a.begin() + 3), (Strings{"2", "A", "A"}));

  ObjrunResult none = Status({"nothing"});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.err,
            "objrun status: " + Socket() + ": no object published a table named nothing\n");
  EXPECT_EQ(Finish().exitCode, 0);
}

// The rows of a regions table without their ids, which differ from run to
// run: size, creator, allowed, holders, what.
Strings RowsWithoutIds(const std::string& regions) {
  Strings rows;
  for (const std::string& line : Lines(regions)) {
    Strings words = Words(line);
    if (words.empty() || words[0] == "id") continue;
    std::string row;
    for (size_t i = 1; i < words.size(); ++i) row += words[i] + " ";
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end());
  return rows;
}

// The regions table's rows whose creator is object `creator` (NAME#ID).
Strings RegionsOf(const std::string& regions, int creator) {
  const std::string id = "#" + std::to_string(creator);
  Strings rows;
  for (const std::string& line : Lines(regions)) {
    Strings words = Words(line);
    if (words.size() >= 3 && words[2].size() >= id.size() &&
        words[2].compare(words[2].size() - id.size(), id.size(), id) == 0) {
      rows.push_back(line);
    }
  }
  return rows;
}

// A requester that dies leaves nothing in the manager: 20 requesters each
// ask for a registered key, are answered and are killed, one after another.
// Each death takes the requester's region out of objrun (the manager, which
// attached it, detaches it once it has dropped what it kept of the dead
// requester), and at the end objrun holds what it held with the manager
// and the registrar alone.
TEST_F(StatusTest, RequestersKilledOneAfterAnotherLeaveNoRegionBehind) {
  constexpr int Requesters = 20;
  const auto registrar = [&] { return ManagerProbe(session, "B", "start register 5 five\n"); };
  // objrun's regions of the manager and the registrar alone, once the key is
  // registered (the probe's region and the manager's).
  auto registered = [&](const std::string& json) {
    size_t key5 = json.find("{\"key\":5,");
    return key5 != std::string::npos && NumberAfter(json, key5, "region") > 0;
  };
  Start({{"shmmgr", SHMMGR_PATH}, registrar()}, ManagerConnects({"B"}));
  ASSERT_TRUE(PollStatus({"registry", "--json"}, registered)) << run->Err();
  const Strings alone = RowsWithoutIds(Status({"regions"}).out);
  ASSERT_EQ(Finish().exitCode, 0);

  std::vector<std::pair<std::string, const char*>> objects = {{"shmmgr", SHMMGR_PATH}, registrar()};
  Strings names = {"B"};
  for (int i = 1; i <= Requesters; ++i) {
    const std::string name = "R" + std::to_string(i);
    objects.push_back(ManagerProbe(session, name, "start request 5 X\n"));
    names.push_back(name);
  }
  Start(objects, ManagerConnects(names));
  ASSERT_TRUE(run->WaitFor([&] {
    return LinesStartingWith(run->Out(), "probe R").size() == static_cast<size_t>(Requesters);
  })) << run->Out()
      << run->Err();
  for (int i = 1; i <= Requesters; ++i) {
    const std::string name = "R" + std::to_string(i);
    EXPECT_EQ(LinesStartingWith(run->Out(), "probe " + name + ": X got key 5: ").size(), 1u)
        << run->Out();
    // The shmmgr is object 1, the registrar 2, the requesters from 3 on.
    const int oid = i + 2;
    ASSERT_FALSE(RegionsOf(Status({"regions"}).out, oid).empty()) << "requester " << name;
    const pid_t pid = ChildRunning(run->Pid(), "/" + name);
    ASSERT_GT(pid, 0) << name;
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    ASSERT_TRUE(run->WaitForLine("objrun: object " + std::to_string(oid) + " (./" + name +
                                     ") died on its own: killed by signal 9 (Killed)",
                                 true))
        << run->Err();
    std::string regions;
    ASSERT_TRUE(PollStatus({"regions"},
                           [&](const std::string& out) {
                             regions = out;
                             return RegionsOf(out, oid).empty();
                           }))
        << name << " left:\n"
        << regions;
  }
  std::string regions;
  EXPECT_TRUE(PollStatus({"regions"}, [&](const std::string& out) {
    regions = out;
    return RowsWithoutIds(out) == alone;
  })) << regions;
  EXPECT_EQ(RowsWithoutIds(regions), alone);
  Finish();
}

// A registrar that dies: the manager keeps its region (the registry holds
// a record of it), and the requester it was handed to, which is no peer of
// the registrar and has handed it back, is told of the death by objrun and
// lets it go.
TEST_F(StatusTest, ARegistrarKilledLeavesItsRegionWithTheManagerAlone) {
  Start({{"shmmgr", SHMMGR_PATH},
         ManagerProbe(session, "B", "start register 5 five\n"),
         ManagerProbe(session, "R", "start request 5 X\n")},
        ManagerConnects({"B", "R"}));
  ASSERT_TRUE(run->WaitFor([&] {
    return !LinesStartingWith(run->Out(), "probe R: X got key 5: ").empty();
  })) << run->Out()
      << run->Err();
  // shmmgr is object 1, the registrar 2 and the requester 3.
  // The holders of the registrar's one region: the words between its
  // "allowed" and its "what" (registry key 5: region).
  auto holders = [](const std::string& regions) {
    Strings rows = RegionsOf(regions, 2);
    Strings words = rows.size() == 1 ? Words(rows[0]) : Strings{};
    return words.size() < 8 ? rows : Strings(words.begin() + 4, words.end() - 4);
  };
  std::string regions;
  ASSERT_TRUE(PollStatus({"regions"}, [&](const std::string& out) {
    regions = out;
    return holders(out) == (Strings{"shmmgr#1", "B#2", "R#3"});
  })) << regions;
  const pid_t pid = ChildRunning(run->Pid(), "/B");
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(
      run->WaitForLine("objrun: object 2 (./B) died on its own: killed by signal 9 (Killed)", true))
      << run->Err();
  EXPECT_TRUE(PollStatus({"regions"}, [&](const std::string& out) {
    regions = out;
    return holders(out) == Strings{"shmmgr#1"};
  })) << regions;
  Finish();
}

// A requester whose boot file lacks the connect line from the manager's
// SendRegion subject to its observer asks for a key: the manager answers
// (the registry counts the answer) into a subject that has no such
// observer, and prints nothing, as it should. The manager's page counts the
// answer lost against the requester's address, and the live view shows it
// with the requester's name, in text, JSON and --report.
TEST_F(StatusTest, AnAnswerToARequesterWithoutTheConnectLineShowsAsLost) {
  Strings connects = ManagerConnects({"B"});
  connects.push_back("R.Items.S SharedMemMgr.RequestRegion.RequestInfo.O");
  connects.push_back("R.Items.S SharedMemMgr.RegisterRegion.SMMSharedMemRegion.O");
  // B registers at its Start, which objrun awaits before R's.
  Start({{"shmmgr", SHMMGR_PATH},
         ManagerProbe(session, "B", "start register 5 five\n"),
         ManagerProbe(session, "R", "start request 5 X\n")},
        connects, {"--report"});
  // R is object 3; its observer X's notify entry is 8.
  const std::string lost =
      "from      observer  observer_name  lost\n"
      "shmmgr#1  3:8       R              1\n";
  // The registry counts the answer made, and holds nothing. (objrun reads
  // the pages while the manager writes them: each is waited for.)
  std::string shown;
  auto answered = [&](const std::string& json) {
    shown = json;
    const size_t key5 = json.find("{\"key\":5,");
    return key5 != std::string::npos && NumberAfter(json, key5, "answers") == 1 &&
           NumberAfter(json, key5, "held") == 0;
  };
  ASSERT_TRUE(PollStatus({"registry", "--json"}, answered)) << shown;
  ASSERT_TRUE(PollStatus({"lost"}, [&](const std::string& out) {
    shown = out;
    return out == lost;
  })) << shown;
  EXPECT_EQ(Status({"lost", "--json"}).out,
            "{\"lost\":[{\"from\":1,\"from_name\":\"shmmgr\",\"observer\":{\"oid\":3,"
            "\"selector\":8},\"observer_name\":\"R\",\"lost\":1}]}\n");
  ObjrunResult end = Finish();
  EXPECT_EQ(end.exitCode, 0) << end.err;
  EXPECT_EQ(LinesStartingWith(end.out, "probe R: X got"), Strings{}) << end.out;
  EXPECT_NE(end.err.find("\n\nlost\n" + lost + "\n"), std::string::npos) << end.err;
}

// An object's page counts the first 16 observer addresses apart and the
// rest together; objrun keeps what a dead object's page said.
TEST_F(StatusTest, LostNotificationsBeyondTheAddressesOfThePageAreOneRow) {
  Steer("live1");
  Steer("live2");  // keeps the run going once live1 is dead
  Start({{"live1", LIVE_OBJECT}, {"live2", LIVE_OBJECT}}, {});
  Tell(0, "live1", "lose 1 4 1");
  Tell(0, "live1", "lose 1 4 1");
  Tell(0, "live1", "lose 100 9 20");
  Strings rows = Lines(Status({"lost"}).out);
  ASSERT_EQ(rows.size(), 18u);
  EXPECT_EQ(rows[0], "from     observer  observer_name  lost");
  EXPECT_EQ(rows[1], "live1#1  1:4       live1          2");
  // Ids that name no object of the run are shown, not named.
  EXPECT_EQ(rows[2], "live1#1  100:9     ?              1");
  EXPECT_EQ(rows[16], "live1#1  114:9     ?              1");
  EXPECT_EQ(rows[17], "live1#1  other     -              5");
  Send(0, "die");
  ASSERT_TRUE(run->WaitForLine(
      "objrun: object 1 (./live1) died on its own: killed by signal 9 (Killed)", true))
      << run->Err();
  EXPECT_EQ(Lines(Status({"lost"}).out), rows);
  EXPECT_EQ(Finish().exitCode, 1);
}

TEST_F(StatusTest, AnUnreachableSocketIsOneLineAndStatusOne) {
  LeaveStaleSocket(Path("stale"));
  struct Case {
    std::string path;
    std::string reason;
  };
  for (const Case& c : {Case{Path("gone"), "No such file or directory"},
                        Case{Path("stale"), "Connection refused"}}) {
    ObjrunResult result = RunObjrun(OBJRUN_PATH, {"status", c.path, "objects"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "objrun status: cannot reach " + c.path + ": " + c.reason + "\n");
  }
}

// A server at `path` that is not objrun: it takes one client and writes to
// it without end, `chunk` bytes at a time, `pause` apart, until the client
// hangs up (or, for a client that never would, after far more than any
// answer of objrun's).
class EndlessServer {
 public:
  EndlessServer(const std::string& path, size_t chunk, std::chrono::milliseconds pause)
      : listener_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    listening_ = bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                 listen(listener_, 1) == 0;
    if (listening_) thread_ = std::thread([this, chunk, pause] { Serve(chunk, pause); });
  }
  ~EndlessServer() {
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  bool Listening() const { return listening_; }

 private:
  void Serve(size_t chunk, std::chrono::milliseconds pause) {
    int client = accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    const std::string bytes(chunk, 'x');
    constexpr size_t Most = size_t{256} << 20;
    for (size_t sent = 0; sent < Most; sent += chunk) {
      if (send(client, bytes.data(), chunk, MSG_NOSIGNAL) < 0) break;
      std::this_thread::sleep_for(pause);
    }
    close(client);
  }

  int listener_;
  bool listening_ = false;
  std::thread thread_;
};

// The client reads no more than any objrun answers, and for no longer than
// objrun serves a client: a server that writes without end, and one that
// dribbles a byte at a time, are given up on with a line.
TEST_F(StatusTest, AnEndlessAnswerIsGivenUpOnWithALine) {
  const struct {
    size_t chunk;
    std::chrono::milliseconds pause;
    std::string (*line)(const std::string& path);
  } cases[] = {
      {65536, std::chrono::milliseconds(0),
       [](const std::string& path) { return path + " answered more than 16 MiB; gave up"; }},
      {1, std::chrono::milliseconds(10),
       [](const std::string& path) {
         return "no whole answer from " + path + " within 5 s; gave up";
       }},
  };
  for (const auto& c : cases) {
    const std::string path = Path("endless" + std::to_string(c.chunk));
    EndlessServer server(path, c.chunk, c.pause);
    ASSERT_TRUE(server.Listening()) << path;
    ObjrunResult result = RunObjrun(OBJRUN_PATH, {"status", path});
    EXPECT_FALSE(result.timedOut) << path;
    EXPECT_EQ(result.exitCode, 1) << path;
    EXPECT_EQ(result.out.size(), 0u) << path;
    EXPECT_EQ(result.err, "objrun status: " + c.line(path) + "\n");
  }
}

// The socket is 0600, replaces only a socket nobody listens on, and is gone
// when objrun ends.
TEST_F(StatusTest, TheSocketIsPrivateAndRemovedAtTheEnd) {
  LeaveStaleSocket(Socket());
  Steer("live1");
  Start({{"live1", LIVE_OBJECT}}, {});
  Tell(0, "live1", "make 1");
  struct stat info;
  ASSERT_EQ(lstat(Socket().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // Neither a socket that is listened on nor a file that is not a socket
  // is replaced; nothing is started then.
  session.WriteFile("file", "keep me\n");
  struct Case {
    std::string path;
    std::string reason;
  };
  for (const Case& c :
       {Case{Socket(), "another process listens there"},
        Case{Path("file"), "it exists and is not a socket of this user; not replaced"}}) {
    ObjrunResult second = RunObjrun(OBJRUN_PATH, {Path("run.boot"), "--control", c.path},
                                    ObjrunCall{{{"PROBE_DIR", session.Dir()}}, "", ""});
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.err, "objrun: cannot listen at " + c.path + ": " + c.reason + "\n");
    EXPECT_EQ(second.out, "");
  }
  std::ifstream file(Path("file"));
  std::string kept;
  std::getline(file, kept);
  EXPECT_EQ(kept, "keep me");
  EXPECT_EQ(Status({"regions"}).exitCode, 0);

  EXPECT_EQ(Finish().exitCode, 0);
  EXPECT_NE(lstat(Socket().c_str(), &info), 0);
  EXPECT_EQ(errno, ENOENT);
}

// Clients that never send a request, or never read their answer, hold a
// place for a while and no more: the run and the other clients go on.
TEST_F(StatusTest, ClientsThatDoNotReadStallNothing) {
  Steer("live1");
  Start({{"live1", LIVE_OBJECT}}, {});
  Tell(0, "live1", "make 1");
  int deaf = Connect(Socket());
  ASSERT_GE(deaf, 0);
  ASSERT_EQ(write(deaf, "regions\n", 8), 8);  // and never reads
  EXPECT_EQ(Status({"regions"}).exitCode, 0);
  // The deaf one has its answer in its socket and is closed: it holds no
  // place. These never send a request, and hold every place there is.
  std::vector<int> silent;
  while (silent.size() < 16) silent.push_back(Connect(Socket()));
  ObjrunResult refused = Status({"regions"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err, "objrun status: " + Socket() +
                             ": objrun serves as many clients as it takes; try again\n");
  // Each is closed once its time is up; then a client is served again.
  for (int fd : silent) {
    char byte;
    EXPECT_EQ(read(fd, &byte, 1), 0);
    close(fd);
  }
  close(deaf);
  Tell(0, "live1", "make 1");
  EXPECT_EQ(Status({"regions"}).out,
            "id  size  creator  allowed  holders  what\n1   4096  live1#1  yes      live1#1  -\n"
            "2   4096  live1#1  yes      live1#1  -\n");
  EXPECT_EQ(Finish().exitCode, 0);
}

// The CPU time process `pid` has had, in seconds (/proc/PID/schedstat, to
// the nanosecond); -1 when the kernel does not show it.
double CpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/schedstat");
  long long ns = -1;
  return stat >> ns ? static_cast<double>(ns) / 1e9 : -1;
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// objrun with its descriptor table full, its regions holding all of it: a
// client is refused with a line at no cost, the loop does not spin on the
// listener that stays readable, and a region is still refused for the true
// reason.
TEST_F(StatusTest, AClientOfAnObjrunWithNoDescriptorFreeIsRefusedWithoutSpinning) {
  if (CpuSeconds(getpid()) < 0) GTEST_SKIP() << "this kernel does not show /proc/PID/schedstat";
  // The sanitizers' runtime needs descriptors of its own (UBSan looks at
  // memory through a pipe before it trusts a vtable), which an objrun that
  // has none free cannot give it.
  if (SANITIZED) GTEST_SKIP() << "built with the sanitizers";
  const std::string limited = Path("objrun-limited");
  session.WriteFile("objrun-limited",
                    std::string("#!/bin/sh\nulimit -n 64\nexec ") + OBJRUN_PATH + " \"$@\"\n");
  ASSERT_EQ(chmod(limited.c_str(), 0755), 0);
  Steer("live1");
  Start({{"live1", LIVE_OBJECT}}, {}, {"--regions", "1000"}, limited);
  const std::string noneFree =
      "objrun: refused KindShmNew from object 1 (./live1): objrun had no descriptor free to take "
      "its memfd (Too many open files)";
  const std::string refusedMake = "live1: made 0 (-4)";
  for (int made = 0; Count(run->Out(), refusedMake) == 0; ++made) {
    ASSERT_LT(made, 64) << run->Err();
    Tell(0, "live1", "make 1");
  }
  ASSERT_TRUE(run->WaitForLine(noneFree, true)) << run->Err();

  const double cpu = CpuSeconds(run->Pid());
  const double wall = WallSeconds();
  ObjrunResult refused = Status({"regions"});
  const double spent = CpuSeconds(run->Pid()) - cpu;
  const double elapsed = WallSeconds() - wall;
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err, "objrun status: " + Socket() +
                             ": objrun has no descriptor free for another client; try again\n");
  EXPECT_LT(spent, 0.2 * elapsed) << spent << " s of CPU in " << elapsed << " s";

  // The descriptor it kept in reserve is its own again: a region still
  // finds none free.
  Tell(0, "live1", "make 1");
  EXPECT_EQ(Count(run->Out(), refusedMake), 2u) << run->Out();
  EXPECT_TRUE(run->WaitFor([&] { return Count(run->Err(), noneFree) == 2; })) << run->Err();
  EXPECT_EQ(Finish().exitCode, 0);
}

}  // namespace

namespace {

// The time slice the scheduler gives process `pid`, in nanoseconds, from
// /proc/PID/sched; -1 when the kernel does not show it.
long long SliceOf(const std::string& pid) {
  std::ifstream sched("/proc/" + pid + "/sched");
  for (std::string line; std::getline(sched, line);) {
    if (line.compare(0, 8, "se.slice") != 0) continue;
    return std::stoll(line.substr(line.find(':') + 1));
  }
  return -1;
}

// objrun serves every object's system calls, so it asks for a short slice;
// its objects run with the slice everyone else has.
TEST_F(StatusTest, ObjrunTakesAShortTimeSliceAndItsObjectsTheDefault) {
  const long long usual = SliceOf("self");
  if (usual < 0) GTEST_SKIP() << "this kernel does not show time slices in /proc/PID/sched";
  Steer("live1");
  Start({{"live1", LIVE_OBJECT}}, {});
  Tell(0, "live1", "make 0");
  pid_t object = ChildRunning(run->Pid(), "/live1");
  ASSERT_GT(object, 0);
  EXPECT_EQ(SliceOf(std::to_string(run->Pid())), 100000);
  EXPECT_EQ(SliceOf(std::to_string(object)), usual);
  EXPECT_EQ(Finish().exitCode, 0);
}

}  // namespace

namespace {

// What `jq -r FILTER` prints for the JSON in `file`, and its exit status
// (the document is valid JSON when it is 0).
std::pair<int, std::string> Jq(const std::string& filter, const std::string& file) {
  const std::string command = "jq -r '" + filter + "' '" + file + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "cannot run jq"};
  std::string out;
  char buffer[4096];
  for (size_t got; (got = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) out.append(buffer, got);
  const int status = pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// An object booted before the manager titles its table "registry" too: the
// title then names neither table, the answer names both publishers, and
// ID/registry picks one; every table is shown with its publisher.
TEST_F(StatusTest, AnotherObjectsRegistryCannotPassForTheManagers) {
  Steer("live1");
  Steer("live2");
  Start({{"live1", LIVE_OBJECT}, {"shmmgr", SHMMGR_PATH}, {"live2", LIVE_OBJECT}}, {});
  Tell(0, "live1", "make 1");
  Tell(0, "live1", "publish registry key who region");
  // live2 started after the manager: the manager's table is laid out.
  Tell(1, "live2", "make 0");

  ObjrunResult both = Status({"registry"});
  EXPECT_EQ(both.exitCode, 1);
  EXPECT_EQ(both.out, "");
  EXPECT_EQ(both.err, "objrun status: " + Socket() +
                          ": 2 objects published a table named registry: object 1 (live1), "
                          "object 2 (shmmgr); ask for one as ID/registry, as 1/registry\n");
  ObjrunResult forged = Status({"1/registry"});
  EXPECT_EQ(forged.exitCode, 0) << forged.err;
  EXPECT_EQ(forged.out,
            "registry, published by object 1 (live1)\n"
            "key  who    region\n"
            "1    live1  1\n");
  Strings manager = Lines(Status({"2/registry"}).out);
  ASSERT_EQ(manager.size(), 3u);
  EXPECT_EQ(manager[0], "registry, published by object 2 (shmmgr)");
  EXPECT_EQ(manager[1],
            "key  region  size  registrar  replaced  held  requesters  requests  answers");
  EXPECT_EQ(manager[2], "and 10 rows with nothing but their key (--all shows them)");
  // Its memory ids label a region as its own table's, not the manager's.
  EXPECT_EQ(Status({"regions"}).out,
            "id  size  creator  allowed  holders  what\n"
            "1   4096  live1#1  yes      live1#1  1/registry key 1: region\n"
            "2   4096  live2#3  no       live2#3  -\n");

  ObjrunResult all = Status();
  EXPECT_NE(all.out.find("\n\n" + forged.out + "\n" + manager[0] + "\n" + manager[1] + "\n"),
            std::string::npos)
      << all.out;
  EXPECT_EQ(all.out.find("table_"), std::string::npos) << all.out;
  session.WriteFile("all.json", Status({"--json"}).out);
  EXPECT_EQ(Jq(".published[] | \"\\(.title) \\(.publisher.id) \\(.publisher.name) "
               "\\(.rows | length)\"",
               Path("all.json")),
            std::make_pair(0, std::string("registry 1 live1 1\nregistry 2 shmmgr 10\n")));

  struct Case {
    std::string asked;
    std::string line;
  };
  const Case unknown[] = {
      {"9/registry", "there is no object 9 in the run"},
      {"3/registry", "object 3 (live2) published no table named registry"},
      {"2/nothing", "object 2 (shmmgr) published no table named nothing; its table is 2/registry"},
      {"nothing", "no object published a table named nothing"},
  };
  for (const Case& c : unknown) {
    ObjrunResult result = Status({c.asked, "--json"});
    EXPECT_EQ(result.exitCode, 1) << c.asked;
    EXPECT_EQ(result.out, "") << c.asked;
    EXPECT_EQ(result.err, "objrun status: " + Socket() + ": " + c.line + "\n");
  }
  // A title that one object publishes names its table.
  Tell(1, "live2", "publish mine n who m");
  EXPECT_EQ(Status({"mine"}).out,
            "mine, published by object 3 (live2)\n"
            "n  who    m\n"
            "1  live2  2\n");
  EXPECT_EQ(Finish().exitCode, 0);
}

// Bytes no terminal should see, in every field an object or a boot file
// gives the view: the object's name (its file's), its services (and so the
// connect line's names), its table's title and column labels, and the
// labels they give a region. Text shows each as \xhh, printable UTF-8 as it
// is; the JSON document holds the same text and stays valid.
TEST_F(StatusTest, BytesNoTerminalShouldSeeAreShownEscapedInEveryTable) {
  // ESC [ 31 m, CSI in UTF-8 and as a byte, a byte of no UTF-8, then
  // printable UTF-8, a quote and a backslash.
  const std::string name = "ev\x1b[31m\xc2\x9b\x9b\xff\xe2\x86\x92\xc3\xa9\"\\";
  const std::string nameShown = "ev\\x1b[31m\\xc2\\x9b\\x9b\\xff\xe2\x86\x92\xc3\xa9\"\\x5c";
  const std::string subject = "S\x1b]0;t\x07\xc2\x85.S";  // a window title, NEL
  const std::string observer = "O\xe2\x80\xae\xff.O";     // right-to-left override
  const std::string subjectShown = "S\\x1b]0;t\\x07\\xc2\\x85.S";
  const std::string observerShown = "O\\xe2\\x80\\xae\\xff.O";
  // The objects table's services: the names' first parts, in order.
  const std::string subjectPrefix = "S\\x1b]0;t\\x07\\xc2\\x85";
  const std::string observerPrefix = "O\\xe2\\x80\\xae\\xff";
  session.WriteFile(name + ".script",
                    "service 4 S\\x1b]0;t\\x07\\xc2\\x85.S\nservice 6 O\\xe2\\x80\\xae\\xff.O\n");
  Steer(name);
  Start({{name, LIVE_OBJECT}}, {subject + " " + observer}, {"--report"});
  Tell(0, name, "make 1");
  Tell(0, name,
       "publish t\\x1b[2J\\xe2\\x80\\xae\xc3\xa9 k\\x9b\"\\x5c w\\xc2\\x9b\\x7f\xe2\\x86\\x92 "
       "m\\xff\\xc0\\xaf\\x20x");
  const std::string title = "t\\x1b[2J\\xe2\\x80\\xae\xc3\xa9";

  Strings objects = Lines(Status({"objects"}).out);
  ASSERT_EQ(objects.size(), 2u);
  Strings row = Words(objects[1]);
  ASSERT_GE(row.size(), 4u) << objects[1];
  EXPECT_EQ(Strings(row.begin(), row.begin() + 4),
            (Strings{"1", nameShown, observerPrefix, subjectPrefix}))
      << objects[1];
  EXPECT_EQ(Status({"connections"}).out,
            "subject                  observer             ready  queued  sent  skipped  "
            "dropped\n" +
                subjectShown + "  " + observerShown + "  -      -       -     -        -\n");
  // The creator and holder by its name beside its id: "→" and "é" take a
  // column each.
  const std::string who = nameShown + "#1";
  const std::string pad(who.size() - 3 - std::string("creator").size(), ' ');
  EXPECT_EQ(Status({"regions"}).out, "id  size  creator" + pad + "  allowed  holders" + pad +
                                         "  what\n" + "1   4096  " + who + "  yes      " + who +
                                         "  1/" + title +
                                         " k\\x9b\"\\x5c 1: m\\xff\\xc0\\xaf\\x20x\n");
  // Asked for by its title as the view shows it; columns as wide as their
  // characters ("→" and "é" take one each).
  const std::string table = title + ", published by object 1 (" + nameShown +
                            ")\n"
                            "k\\x9b\"\\x5c  w\\xc2\\x9b\\x7f\xe2\x86\x92                     "
                            "m\\xff\\xc0\\xaf\\x20x\n"
                            "1           " +
                            nameShown + "  1\n";
  ObjrunResult asked = Status({title});
  EXPECT_EQ(asked.exitCode, 0) << asked.err;
  EXPECT_EQ(asked.out, table);

  session.WriteFile("all.json", Status({"--json"}).out);
  const std::string fields =
      ".objects[0].name, .objects[0].services[], .connections[0].subject, "
      ".connections[0].observer, .regions[0].what, .published[0].title, "
      ".published[0].publisher.name, (.published[0].rows[0] | to_entries[] | "
      "\"\\(.key)=\\(.value)\")";
  EXPECT_EQ(Jq(fields, Path("all.json")),
            std::make_pair(0, nameShown + "\n" + observerPrefix + "\n" + subjectPrefix + "\n" +
                                  subjectShown + "\n" + observerShown + "\n1/" + title +
                                  " k\\x9b\"\\x5c 1: m\\xff\\xc0\\xaf\\x20x\n" + title + "\n" +
                                  nameShown + "\nk\\x9b\"\\x5c=1\nw\\xc2\\x9b\\x7f\xe2\x86\x92=" +
                                  nameShown + "\nm\\xff\\xc0\\xaf\\x20x=1\n"));

  // --report: the same tables, the published one under its publisher.
  ObjrunResult end = Finish();
  EXPECT_EQ(end.exitCode, 0) << end.err;
  EXPECT_NE(end.err.find("\n\n" + table), std::string::npos) << end.err;
}

}  // namespace
