#include "bridge/bridge_config.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/os/decimal.h"

namespace {

// A name or an address goes into the XML as it is: only characters that
// need no escaping there, and no more than a host name may have.
bool IsPlainWord(const std::string& word) {
  if (word.empty() || word.size() > 63) return false;
  for (char c : word) {
    // Explicit ranges, unlike isalnum, do not depend on the locale, and they refuse quotes, angle
    // brackets and ampersands, which would break the XML.
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == ':' || c == '-' || c == '_';
    if (!plain) return false;
  }
  return true;
}

// `word` as a number from `min` to `max`: digits only.
bool ReadNumber(const std::string& word, uint64_t min, uint64_t max, uint64_t* value) {
  return os::ParseDecimal(word, min, max, value);
}

class Reader {
 public:
  Reader(const std::string& path, BridgeConfig* config) : path_(path), config_(config) {}

  bool Read(std::string* fault) {
    std::ifstream in(path_);
    if (!in) return Fail(path_ + ": cannot be read: " + std::strerror(errno), fault);
    std::string text;
    while (std::getline(in, text)) {
      // Counted before blank lines are skipped, so that the number in a message is the line's
      // place in the file.
      ++line_;
      std::vector<std::string> words = Words(text);
      if (words.empty()) continue;
      std::string why = Directive(words);
      if (!why.empty()) return Fail(path_ + ":" + std::to_string(line_) + ": " + why, fault);
    }
    // Directives may come in any order, so only the end of the file shows that one is missing.
    std::string why = Missing();
    if (!why.empty()) return Fail(path_ + ": " + why, fault);
    return true;
  }

 private:
  static bool Fail(const std::string& why, std::string* fault) {
    *fault = why;
    return false;
  }

  static std::vector<std::string> Words(std::string text) {
    // A # starts a comment even inside a word: "peer a#b" names the peer "a". The split below is
    // at any white space, so tabs and the carriage returns of CRLF files do no harm.
    size_t hash = text.find('#');
    if (hash != std::string::npos) text.resize(hash);
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    return words;
  }

  // Empty when the line is good; else why not.
  std::string Directive(const std::vector<std::string>& w) {
    const std::string& verb = w[0];
    size_t args = w.size() - 1;
    uint64_t n = 0;
    uint64_t m = 0;
    if (!seen_.insert(verb).second && verb != "peer" && verb != "export" && verb != "import") {
      return verb + " is given twice";
    }
    if (verb == "name") {
      if (args != 1 || !IsPlainWord(w[1])) return "name takes one word of letters, digits, . : - _";
      config_->name = w[1];
    } else if (verb == "domain") {
      if (args != 1 || !ReadNumber(w[1], 0, 230, &n)) return "domain takes a number from 0 to 230";
      config_->domain = static_cast<uint32_t>(n);
    } else if (verb == "lease") {
      if (args != 1 || !ReadNumber(w[1], 1, 3600, &n)) return "lease takes seconds, 1 to 3600";
      config_->leaseSeconds = static_cast<uint32_t>(n);
    } else if (verb == "interface") {
      if (args != 1 || !IsPlainWord(w[1])) return "interface takes one interface name";
      config_->interface = w[1];
    } else if (verb == "peer") {
      if (args != 1 || !IsPlainWord(w[1])) return "peer takes one address";
      config_->peers.push_back(w[1]);
    } else if (verb == "multicast") {
      if (args != 1 || (w[1] != "on" && w[1] != "off")) return "multicast takes on or off";
      config_->multicast = w[1] == "on";
    } else if (verb == "ports") {
      if (args != 1 || !ReadNumber(w[1], 1024, 60000, &n))
        return "ports takes a number, 1024 to 60000";
      config_->portBase = static_cast<uint32_t>(n);
    } else if (verb == "partition") {
      if (args != 1 || !IsPlainWord(w[1]))
        return "partition takes one word of letters, digits, . : - _";
      config_->partition = w[1];
    } else if (verb == "export") {
      if (args == 0) return "export takes one key or more";
      for (size_t i = 1; i <= args; ++i) {
        std::string why = Key(w[i], &n);
        if (!why.empty()) return why;
        config_->exports.insert(static_cast<int32_t>(n));
      }
    } else if (verb == "import") {
      if (args != 2) return "import takes a key and the peer that exports it";
      std::string why = Key(w[1], &n);
      if (!why.empty()) return why;
      if (!IsPlainWord(w[2])) return "import " + w[1] + ": " + w[2] + " is not a peer name";
      config_->imports[static_cast<int32_t>(n)] = w[2];
    } else if (verb == "largest") {
      // The region of a sample has its 8-byte header too, in 32 bits.
      if (args != 1 || !ReadNumber(w[1], 1, UINT32_MAX - 4096 - 8, &n)) {
        return "largest takes bytes, 1 to " + std::to_string(UINT32_MAX - 4096 - 8);
      }
      config_->largest = static_cast<uint32_t>(n);
    } else if (verb == "budget") {
      if (args != 2 || !ReadNumber(w[1], 1, UINT64_MAX >> 1, &n) ||
          !ReadNumber(w[2], 1, 65536, &m)) {
        return "budget takes bytes and regions (1 to 65536)";
      }
      config_->budgetBytes = n;
      config_->budgetRegions = static_cast<uint32_t>(m);
    } else if (verb == "versions") {
      if (args != 1 || (w[1] != "on" && w[1] != "off")) return "versions takes on or off";
      config_->versionLines = w[1] == "on";
    } else {
      return "unknown directive " + verb;
    }
    return "";
  }

  // A key that no line has given yet.
  std::string Key(const std::string& word, uint64_t* key) {
    if (!ReadNumber(word, 0, BridgeKeys - 1, key)) {
      return "key " + word + " is not one of 0 to " + std::to_string(BridgeKeys - 1);
    }
    int32_t k = static_cast<int32_t>(*key);
    // Looks in both collections, so a key cannot be exported and imported at once. It sees only
    // what is already stored: the caller has to add the key before it checks another.
    if (config_->exports.count(k) != 0 || config_->imports.count(k) != 0) {
      return "key " + word + " is given twice: one machine owns a key";
    }
    return "";
  }

  std::string Missing() const {
    for (const char* verb : {"name", "domain", "interface", "largest", "budget"}) {
      if (seen_.count(verb) == 0) return std::string("no ") + verb + " line";
    }
    if (config_->peers.empty() && !config_->multicast) return "no peer line";
    return "";
  }

  std::string path_;
  BridgeConfig* config_;
  int line_ = 0;
  std::set<std::string> seen_;
};

// The largest UDP payload that crosses `interface` in one IP packet (its MTU
// less the IPv4 and UDP headers), at most 65500 (loopback's). A message
// larger than the MTU leaves in IP fragments, and losing any one fragment
// loses the whole message: at 20% loss a message of 45 fragments almost
// never arrives, and neither do the retransmits. Unreadable: 65500. At
// least 1400, so that one of DDS's fragments of a sample (1344 bytes) fits.
uint32_t DatagramBytes(const std::string& interface) {
  constexpr uint64_t Largest = 65500;
  constexpr uint64_t Smallest = 1400;
  constexpr uint64_t Headers = 28;
  std::ifstream in("/sys/class/net/" + interface + "/mtu");
  uint64_t mtu = 0;
  if (!(in >> mtu)) return Largest;
  return static_cast<uint32_t>(std::max(Smallest, std::min(Largest, mtu - std::min(mtu, Headers))));
}

}  // namespace

bool ReadBridgeConfig(const std::string& path, BridgeConfig* config, std::string* fault) {
  *config = BridgeConfig{};
  return Reader(path, config).Read(fault);
}

std::string CycloneXml(const BridgeConfig& config) {
  // Large samples go in as few messages as one IP packet each allows: on
  // loopback 1 MiB one-way and a 64 MiB late joiner take about half as
  // long as with the defaults.
  uint32_t message = DatagramBytes(config.interface);
  std::ostringstream xml;
  xml << "<CycloneDDS><Domain id=\"any\"><General><Interfaces><NetworkInterface name=\""
      << config.interface << "\"/></Interfaces><AllowMulticast>"
      // On: participants find each other by multicast (the peers, if any,
      // besides), and a sample for several readers goes out once.
      << (config.multicast ? "true" : "false") << "</AllowMulticast>"
      << "<MaxMessageSize>" << message << "B</MaxMessageSize>"
      << "<MaxRexmitMessageSize>" << message << "B</MaxRexmitMessageSize></General>"
      << "<Discovery><ParticipantIndex>auto</ParticipantIndex>"
      << "<LeaseDuration>" << config.leaseSeconds << "s</LeaseDuration><Peers>";
  for (const std::string& peer : config.peers) xml << "<Peer address=\"" << peer << "\"/>";
  xml << "</Peers>";
  if (config.portBase != 0) xml << "<Ports><Base>" << config.portBase << "</Base></Ports>";
  // Without its daemon, shared memory would make the process wait forever.
  xml << "</Discovery><SharedMemory><Enable>false</Enable></SharedMemory></Domain></CycloneDDS>";
  return xml.str();
}
