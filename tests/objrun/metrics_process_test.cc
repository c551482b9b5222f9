// objrun --metrics end to end: the demo (the manager, its requester and its
// registrar) under objrun, scraped by a real Prometheus server, whose HTTP
// API must give the registry's counts that `objrun status --json` gives;
// the addresses --metrics refuses; and the descriptors of the HTTP server,
// which no object may inherit. Every wait is for a line, a file or an
// answer, bounded by a deadline.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/objrun_session.h"
#include "tests/support/run_objrun.h"

#if METRICS_ON
#include <httplib.h>
#endif

namespace {

using Strings = std::vector<std::string>;

// The demo's boot file, its objects linked into the session's folder; the
// requester is started again should it die when `restart` holds.
void WriteDemo(ObjrunSession& session, bool restart = false) {
  session.Link("shmmgr", SHMMGR_PATH);
  session.Link("requester", REQUESTER_PATH);
  session.Link("registrar", REGISTRAR_PATH);
  std::ifstream demo(DEMO_BOOT);
  std::string boot = "object shmmgr\nobject requester\n";
  if (restart) boot += "restart on-failure\n";
  boot += "object registrar\n";
  for (std::string line; std::getline(demo, line);) {
    if (line.rfind("connect", 0) == 0) boot += line + "\n";
  }
  session.WriteFile("run.boot", boot);
}

// The port of "objrun: serves metrics at http://127.0.0.1:PORT/metrics".
int ServedPort(const std::string& err) {
  const std::string line = "objrun: serves metrics at http://127.0.0.1:";
  const size_t at = err.find(line);
  if (at == std::string::npos || err.find("/metrics\n", at) == std::string::npos) return -1;
  return std::atoi(err.c_str() + at + line.size());
}

#if METRICS_ON

// The demo's last line: the requester has the replaced region of key 3.
bool DemoDone(const std::string& out) { return out.find("\" (replaced)\n") != std::string::npos; }

// The number after "\"NAME\":" from `from` on in `json`; -1 when none.
long NumberAfter(const std::string& json, size_t from, const std::string& name) {
  const size_t at = json.find("\"" + name + "\":", from);
  if (at == std::string::npos) return -1;
  return std::strtol(json.c_str() + at + name.size() + 3, nullptr, 10);
}

// A loopback port that nobody listened on a moment ago.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    close(fd);
    return -1;
  }
  close(fd);
  return ntohs(address.sin_port);
}

// The executable `name` on PATH; empty when there is none.
std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path == nullptr ? "" : path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string file = dir + "/" + name;
    if (!dir.empty() && access(file.c_str(), X_OK) == 0) return file;
  }
  return "";
}

// The inodes of the machine's TCP sockets.
std::set<std::string> TcpInodes() {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string field;
      for (int i = 0; i < 10 && fields >> field; ++i) {
      }
      inodes.insert(field);
    }
  }
  return inodes;
}

// The TCP sockets among process `pid`'s descriptors.
int TcpSocketsOf(pid_t pid) {
  const std::set<std::string> tcp = TcpInodes();
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(dir.c_str());
  if (fds == nullptr) return -1;
  int count = 0;
  while (dirent* entry = readdir(fds)) {
    char target[128] = {};
    if (readlink((dir + "/" + entry->d_name).c_str(), target, sizeof(target) - 1) <= 0) continue;
    const std::string link = target;
    if (link.rfind("socket:[", 0) == 0 && tcp.count(link.substr(8, link.size() - 9)) > 0) ++count;
  }
  closedir(fds);
  return count;
}

// The pids of objrun's children.
std::vector<pid_t> ChildrenOf(pid_t objrun) {
  std::ifstream children("/proc/" + std::to_string(objrun) + "/task/" + std::to_string(objrun) +
                         "/children");
  std::vector<pid_t> pids;
  for (pid_t pid; children >> pid;) pids.push_back(pid);
  return pids;
}

#endif  // METRICS_ON

class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!METRICS_ON) GTEST_SKIP() << "objrun is built without --metrics: " << METRICS_WHY;
  }
  std::string Socket() const { return session.Dir() + "/control"; }

  // The demo with --metrics on a port the system picks; the run lasts
  // until the test stops it. The port, once objrun names it.
  int StartDemo(bool restart = false,
                const std::vector<std::pair<std::string, std::string>>& env = {}) {
    WriteDemo(session, restart);
    run.reset(new ObjrunProcess(
        OBJRUN_PATH,
        {"run.boot", "--for", "120", "--control", Socket(), "--metrics", "127.0.0.1:0"},
        ObjrunCall{env, session.Dir(), ""}));
    if (!run->WaitFor([&] { return ServedPort(run->Err()) > 0; })) return -1;
    return ServedPort(run->Err());
  }

  ObjrunSession session;
  std::unique_ptr<ObjrunProcess> run;
};

#if METRICS_ON

// A Prometheus server on a loopback port with a scratch configuration and
// data folder, scraping `target` four times a second; stopped with the test.
class Prometheus {
 public:
  Prometheus(const std::string& program, const std::string& dir, int target) : dir_(dir) {
    const std::string config = dir + "/prometheus.yml";
    std::ofstream(config) << "global:\n"
                             "  scrape_interval: 250ms\n"
                             "  scrape_timeout: 250ms\n"
                             "scrape_configs:\n"
                             "  - job_name: objrun\n"
                             "    static_configs:\n"
                             "      - targets: ['127.0.0.1:"
                          << target << "']\n";
    port_ = FreePort();
    const std::string log = dir + "/prometheus.log";
    Strings args = {program, "--config.file=" + config,
                    "--storage.tsdb.path=" + dir + "/prometheus-data",
                    "--web.listen-address=127.0.0.1:" + std::to_string(port_)};
    pid_ = fork();
    if (pid_ == 0) {
      int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(&arg[0]);
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
  }
  ~Prometheus() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::string Log() const {
    std::ifstream in(dir_ + "/prometheus.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The body of /api/v1/query for `query`; empty when there is no answer.
  std::string Query(const std::string& query) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(1, 0);
    client.set_read_timeout(5, 0);
    auto answer =
        client.Get("/api/v1/query", httplib::Params{{"query", query}}, httplib::Headers{});
    if (!answer || answer->status != 200) return "";
    return answer->body;
  }

 private:
  std::string dir_;
  int port_ = -1;
  pid_t pid_ = -1;
};

// The one value in a query's answer: `"value":[TIME,"VALUE"]`; -1: none.
long QueriedValue(const std::string& body) {
  const size_t value = body.find("\"value\":[");
  if (value == std::string::npos || body.find("\"value\":[", value + 1) != std::string::npos) {
    return -1;
  }
  const size_t quote = body.find(",\"", value);
  return quote == std::string::npos ? -1 : std::strtol(body.c_str() + quote + 2, nullptr, 10);
}

// Prometheus scrapes the running demo: the registry's answers for key 3
// there are what `objrun status --json` says, labelled with the manager as
// publisher.
TEST_F(MetricsTest, PrometheusScrapesTheRegistryThatStatusShows) {
  const std::string prometheus = OnPath("prometheus");
  if (prometheus.empty()) GTEST_SKIP() << "prometheus is not installed (Debian: prometheus)";
  const int port = StartDemo();
  ASSERT_GT(port, 0) << run->Err();
  ASSERT_TRUE(run->WaitFor([&] { return DemoDone(run->Out()); })) << run->Out() << run->Err();

  const std::string json = RunObjrun(OBJRUN_PATH, {"status", Socket(), "registry", "--json"}).out;
  ASSERT_NE(json.find("\"publisher\":{\"id\":1,\"name\":\"shmmgr\"}"), std::string::npos) << json;
  const size_t key3 = json.find("{\"key\":3,");
  ASSERT_NE(key3, std::string::npos) << json;
  const long answers = NumberAfter(json, key3, "answers");
  ASSERT_GT(answers, 0) << json;

  Prometheus server(prometheus, session.Dir(), port);
  const std::string query = "objrun_registry_answers_total{publisher=\"shmmgr\",key=\"3\"}";
  std::string body;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (QueriedValue(body) != answers) {
    ASSERT_TRUE(server.Running()) << server.Log();
    ASSERT_TRUE(std::chrono::steady_clock::now() < deadline)
        << "Prometheus has not the registry's " << answers << " answers for key 3:\n"
        << body << "\n"
        << server.Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    body = server.Query(query);
  }
  EXPECT_NE(body.find("\"publisher_id\":\"1\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"job\":\"objrun\""), std::string::npos) << body;
  EXPECT_EQ(run->Finish(SIGTERM).exitCode, 0) << run->Err();
}

// A scrape over HTTP: the format's content type; no other path.
TEST_F(MetricsTest, ServedAtSlashMetricsOnly) {
  const int port = StartDemo();
  ASSERT_GT(port, 0) << run->Err();
  ASSERT_TRUE(run->WaitFor([&] { return DemoDone(run->Out()); })) << run->Out() << run->Err();
  httplib::Client client("127.0.0.1", port);
  auto scrape = client.Get("/metrics");
  ASSERT_TRUE(scrape);
  EXPECT_EQ(scrape->status, 200);
  EXPECT_EQ(scrape->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(scrape->body.find("\nobjrun_registry_held{publisher_id=\"1\",publisher=\"shmmgr\","
                              "key=\"3\"} 0\n"),
            std::string::npos)
      << scrape->body;
  auto other = client.Get("/status");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  EXPECT_EQ(run->Finish(SIGTERM).exitCode, 0) << run->Err();
}

// No object holds a TCP socket of objrun's: not the listener, which every
// object started after it would inherit, and not a connection the server
// has accepted when objrun starts an object (here a restart while a
// client's request is being read).
TEST_F(MetricsTest, NoObjectInheritsTheServersSockets) {
  const int port = StartDemo(true, {{"OBJRUN_RESTART_SCALE", "0.01"}});
  ASSERT_GT(port, 0) << run->Err();
  ASSERT_TRUE(run->WaitFor([&] { return DemoDone(run->Out()); })) << run->Out() << run->Err();
  for (pid_t child : ChildrenOf(run->Pid())) EXPECT_EQ(TcpSocketsOf(child), 0) << child;

  // A client that has sent half a request holds a connection in objrun
  // (the server reads it for TimeoutSeconds); a whole scrape after it has
  // been answered, so the first was accepted before.
  int half = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(half, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const char partial[] = "GET /metrics HTTP/1.1\r\n";
  ASSERT_EQ(write(half, partial, sizeof(partial) - 1), static_cast<ssize_t>(sizeof(partial) - 1));
  httplib::Client client("127.0.0.1", port);
  ASSERT_TRUE(client.Get("/metrics"));

  pid_t requester = -1;
  for (pid_t child : ChildrenOf(run->Pid())) {
    std::ifstream command("/proc/" + std::to_string(child) + "/cmdline");
    std::string argv0;
    std::getline(command, argv0, '\0');
    if (argv0.find("requester") != std::string::npos) requester = child;
  }
  ASSERT_GT(requester, 0);
  ASSERT_EQ(kill(requester, SIGKILL), 0);
  const std::string restarted = "objrun: object 2 (./requester) restarted as object 4 (pid ";
  ASSERT_TRUE(run->WaitFor([&] { return run->Err().find(restarted) != std::string::npos; }))
      << run->Err();
  const pid_t fresh = std::atoi(run->Err().c_str() + run->Err().find(restarted) + restarted.size());
  const int sockets = TcpSocketsOf(fresh);
  // The half request was still open in objrun when the object was made.
  char byte = 0;
  EXPECT_EQ(recv(half, &byte, 1, MSG_DONTWAIT), -1) << "objrun closed the half request early";
  close(half);
  EXPECT_EQ(sockets, 0);
  run->Finish(SIGTERM);
}

#endif  // METRICS_ON

// What --metrics refuses, before any object starts: a value that is no
// [ADDRESS:]PORT (usage, status 2) and a port another objrun serves
// (status 1).
TEST_F(MetricsTest, BadAddressesAndAPortInUseStartNothing) {
  const std::string wanted =
      "objrun: --metrics needs [ADDRESS:]PORT: a port from 0 to 65535, after an IPv4 address or "
      "an IPv6 one in brackets and a colon";
  // Another objrun's port: the library's own listener options would let
  // a second objrun bind it too (SO_REUSEPORT) and take half the scrapes.
  const int port = StartDemo();
  ASSERT_GT(port, 0) << run->Err();
  const std::string busy = "127.0.0.1:" + std::to_string(port);
  struct Case {
    Strings args;
    int status;
    std::string line;
  };
  const Case cases[] = {
      {{"--metrics"}, 2, wanted},
      {{"--metrics", "70000"}, 2, wanted + ", not \"70000\""},
      {{"--metrics", "localhost:9464"}, 2, wanted + ", not \"localhost:9464\""},
      {{"--metrics", "::1:9464"}, 2, wanted + ", not \"::1:9464\""},
      {{"--metrics", busy},
       1,
       "objrun: cannot serve metrics at " + busy + ": Address already in use"},
  };
  for (const Case& c : cases) {
    Strings args = {"run.boot", "--for", "5"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ObjrunResult result = RunObjrun(OBJRUN_PATH, args, ObjrunCall{{}, session.Dir(), ""});
    EXPECT_EQ(result.exitCode, c.status) << c.line;
    EXPECT_EQ(Lines(result.err).at(0), c.line);
    EXPECT_EQ(result.out, "") << "an object was started for " << c.line;
  }
  run->Finish(SIGTERM);
}

// Built without the library: --metrics is a usage error that says why.
TEST(MetricsBuild, WithoutTheLibraryMetricsAreRefusedWithTheReason) {
  if (METRICS_ON) GTEST_SKIP() << "objrun serves metrics in this build";
  ObjrunSession session;
  WriteDemo(session);
  const ObjrunResult result =
      RunObjrun(OBJRUN_PATH, {"run.boot", "--metrics", "9464"}, ObjrunCall{{}, session.Dir(), ""});
  EXPECT_EQ(result.exitCode, 2);
  EXPECT_EQ(Lines(result.err).at(0),
            std::string("objrun: objrun was built without --metrics: ") + METRICS_WHY);
}

}  // namespace
