// The bridge's configuration reader: a good file and its Cyclone DDS XML,
// and one row per fault, each the one line the bridge would print.
#include "bridge/bridge_config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Writes configuration texts to temporary files, has ReadBridgeConfig parse them, and checks the
// parsed fields, the XML that CycloneXml builds from them, or the fault text. ConfigFile owns one
// file on disk for as long as the object lives, so it must outlive the read and any use of its
// path in an expected fault. The good cases go from text to BridgeConfig to an exact XML string;
// the fault cases stop at the reader, which returns false and fills in the fault.
class ConfigFile {
 public:
  explicit ConfigFile(const std::string& text) {
    // A writable array, because mkstemp replaces the six X's in place with the unique name it
    // created.
    char name[] = "/tmp/bridge-config-XXXXXX";
    int fd = mkstemp(name);
    // Only the name is needed from here on: closing the descriptor leaves the file in place, and
    // the stream below opens it again by path.
    close(fd);
    path_ = name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes it,
    // so the text can be read once the constructor returns.
    std::ofstream(path_) << text;
  }
  ~ConfigFile() { unlink(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

const char Good[] =
    "# machine B\n"
    "name B\n"
    "domain 17\n"
    "lease 2\n"
    "interface veth-b   # the veth pair's end\n"
    "peer 10.231.0.1\n"
    "peer 10.231.0.3\n"
    "ports 9000\n"
    "partition site-1\n"
    "export 2 8\n"
    "import 3 A\n"
    "import 5 C\n"
    "largest 1048576\n"
    "budget 67108864 32\n"
    "versions off\n";

TEST(BridgeConfigTest, AGoodFileAndItsXml) {
  ConfigFile file(Good);
  BridgeConfig config;
  std::string fault;
  // ASSERT, not EXPECT: the checks below mean nothing on a config that was not read, and the fault
  // says why.
  ASSERT_TRUE(ReadBridgeConfig(file.Path(), &config, &fault)) << fault;
  EXPECT_EQ(config.name, "B");
  EXPECT_EQ(config.domain, 17u);
  EXPECT_EQ(config.leaseSeconds, 2u);
  // A vector, so the order of the peer lines counts; the XML below lists the peers in that order
  // too.
  EXPECT_EQ(config.peers, (std::vector<std::string>{"10.231.0.1", "10.231.0.3"}));
  EXPECT_EQ(config.exports, (std::set<int32_t>{2, 8}));
  EXPECT_EQ(config.imports, (std::map<int32_t, std::string>{{3, "A"}, {5, "C"}}));
  EXPECT_EQ(config.largest, 1048576u);
  EXPECT_EQ(config.budgetBytes, 67108864u);
  EXPECT_EQ(config.budgetRegions, 32u);
  EXPECT_FALSE(config.versionLines);
  EXPECT_EQ(config.partition, "site-1");
  // Compared whole, so a change in element order or spacing fails too. The ports line gives the
  // Base of 9000 and the lease line the 2s, while the domain number and the partition do not
  // appear: the Domain id is "any".
  EXPECT_EQ(CycloneXml(config),
            "<CycloneDDS><Domain id=\"any\"><General><Interfaces><NetworkInterface "
            "name=\"veth-b\"/></Interfaces><AllowMulticast>false</AllowMulticast>"
            "<MaxMessageSize>65500B</MaxMessageSize><MaxRexmitMessageSize>65500B"
            "</MaxRexmitMessageSize></General><Discovery><ParticipantIndex>auto"
            "</ParticipantIndex><LeaseDuration>2s</LeaseDuration><Peers><Peer "
            "address=\"10.231.0.1\"/><Peer address=\"10.231.0.3\"/></Peers><Ports><Base>9000"
            "</Base></Ports></Discovery><SharedMemory><Enable>false</Enable></SharedMemory>"
            "</Domain></CycloneDDS>");
}

// With multicast on, DDS finds the other bridges itself: no peer line is
// needed, and the XML allows multicast.
TEST(BridgeConfigTest, MulticastNeedsNoPeerLine) {
  ConfigFile file("name C\ndomain 3\ninterface veth-c\nmulticast on\nlargest 10\nbudget 10 1\n");
  BridgeConfig config;
  std::string fault;
  ASSERT_TRUE(ReadBridgeConfig(file.Path(), &config, &fault)) << fault;
  EXPECT_TRUE(config.multicast);
  EXPECT_TRUE(config.peers.empty());
  // The text has no lease line, so the 10s is the reader's default; with no ports line there is no
  // Ports element, and Peers stays as an empty element.
  EXPECT_EQ(CycloneXml(config),
            "<CycloneDDS><Domain id=\"any\"><General><Interfaces><NetworkInterface "
            "name=\"veth-c\"/></Interfaces><AllowMulticast>true</AllowMulticast>"
            "<MaxMessageSize>65500B</MaxMessageSize><MaxRexmitMessageSize>65500B"
            "</MaxRexmitMessageSize></General><Discovery><ParticipantIndex>auto"
            "</ParticipantIndex><LeaseDuration>10s</LeaseDuration><Peers></Peers></Discovery>"
            "<SharedMemory><Enable>false</Enable></SharedMemory></Domain></CycloneDDS>");
}

TEST(BridgeConfigTest, EachFaultIsOneLineNamingTheFileAndTheFault) {
  const char head[] = "name B\ndomain 1\ninterface lo\npeer 127.0.0.1\n";  // lines 1-4
  const char tail[] = "largest 10\nbudget 10 1\n";
  // The first bad line decides the fault: "largest -1" is reported although the tail gives largest
  // again, and "domain 231" although that file has no interface line. A missing directive has no
  // line number, as it belongs to the whole file. The rows with quotes or angle brackets matter
  // because a peer address ends up inside an XML attribute.
  const struct {
    std::string text;
    std::string fault;  // after "PATH"
  } rows[] = {
      {std::string(head) + "import 10 A\n" + tail, ":5: key 10 is not one of 0 to 9"},
      {std::string(head) + "export 3\nimport 3 A\n" + tail,
       ":6: key 3 is given twice: one machine owns a key"},
      {std::string(head) + "import 3\n" + tail,
       ":5: import takes a key and the peer that exports it"},
      {std::string(head) + "import 3 <A>\n" + tail, ":5: import 3: <A> is not a peer name"},
      {std::string(head) + "domain 2\n" + tail, ":5: domain is given twice"},
      {std::string(head) + "lease 0\n" + tail, ":5: lease takes seconds, 1 to 3600"},
      {std::string(head) + "budget 10 0\n" + "largest 10\n",
       ":5: budget takes bytes and regions (1 to 65536)"},
      {std::string(head) + "largest -1\n" + tail, ":5: largest takes bytes, 1 to 4294963191"},
      {std::string(head) + "peer 1.2.3.4\"/><x\n" + tail, ":5: peer takes one address"},
      {std::string(head) + "versions maybe\n" + tail, ":5: versions takes on or off"},
      {std::string(head) + "multicast yes\n" + tail, ":5: multicast takes on or off"},
      {std::string(head) + "broadcast on\n" + tail, ":5: unknown directive broadcast"},
      {"name B\ndomain 231\n", ":2: domain takes a number from 0 to 230"},
      {std::string(head) + "largest 10\n", ": no budget line"},
      {"name B\ndomain 1\ninterface lo\n" + std::string(tail), ": no peer line"},
  };
  for (const auto& row : rows) {
    // Each row gets a new file, config and fault, so nothing left by one row can satisfy the next.
    ConfigFile file(row.text);
    BridgeConfig config;
    std::string fault;
    EXPECT_FALSE(ReadBridgeConfig(file.Path(), &config, &fault)) << row.text;
    EXPECT_EQ(fault, file.Path() + row.fault) << row.text;
  }
  BridgeConfig config;
  std::string fault;
  EXPECT_FALSE(ReadBridgeConfig("/nonexistent/bridge.conf", &config, &fault));
  // The system's own error text follows the path here, with no line number since no line was read.
  EXPECT_EQ(fault, "/nonexistent/bridge.conf: cannot be read: No such file or directory");
}

}  // namespace
