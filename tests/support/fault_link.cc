/*
 * Builds a network link between two namespaces, A and B, whose veth ends meet on a bridge in a
 * third, the wire, where the faults are made. Lose and Heal add and remove an nftables drop rule
 * there, while Delay detours A's frames through two tap devices joined by VDE programs, and
 * Undelay takes the detour away. The setup runs as shell scripts through Sh, and the first failure
 * is kept in why_. The destructor ends the VDE processes and then deletes the namespaces.
 */
#include "tests/support/fault_link.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// A full path, because execv does not search PATH.
constexpr char Ip[] = "/usr/sbin/ip";
constexpr char Table[] = "smmfault";

// Starts `argv` in a session of its own, its standard input a pipe whose
// write end (close-on-exec, so that no other child holds it) goes to
// `input`: the VDE programs read commands there and end at its EOF.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log, int* input) {
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    // Makes the child leader of a new process group whose id is its pid, which is what lets End
    // signal the group as -pid.
    setsid();
    // The copy on standard input does not inherit close-on-exec, so it survives execv while both
    // original pipe ends close.
    dup2(pipeFds[0], STDIN_FILENO);
    int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out >= 0) {
      dup2(out, STDOUT_FILENO);
      dup2(out, STDERR_FILENO);
    }
    std::vector<char*> args;
    for (const std::string& word : argv) args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Leaves without running the parent's exit handlers or flushing its copied stdio buffers.
    // Spawn has still returned a pid by then, so a failed exec shows only as a child that ended.
    _exit(127);
  }
  close(pipeFds[0]);
  if (pid < 0) {
    close(pipeFds[1]);
    return -1;
  }
  *input = pipeFds[1];
  return pid;
}

// Waits (at most 10 s) until `path` exists, or `pid` has ended.
bool WaitForPath(const std::string& path, pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return true;
    // This also reaps a child that ended early, so a program that fails at once does not cost the
    // whole wait.
    if (waitpid(pid, nullptr, WNOHANG) == pid) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Closes the input, kills the group and reaps the child so that no zombie stays. Both values end
// at -1, which makes a second call harmless, as when the destructor follows Undelay.
void End(pid_t* pid, int* input) {
  if (*input >= 0) close(*input);
  *input = -1;
  if (*pid <= 0) return;
  kill(-*pid, SIGKILL);  // its session: `ip netns exec` execs, so the program itself
  waitpid(*pid, nullptr, 0);
  *pid = -1;
}

}  // namespace

// Linux allows interface names of 15 characters, so the tag must be short: "fwa" leaves it 12. A
// failed setup does not throw; it is recorded in why_.
FaultLink::FaultLink(const std::string& tag)
    : tag_(tag), nsA_("smmfault-a" + tag), nsB_("smmfault-b" + tag), nsW_("smmfault-w" + tag) {
  const std::string wire = "fw" + tag_;
  // With `set -e` the script stops at the first failing command; without it, Sh would see only the
  // status of the last one.
  std::string script = "set -e; ip netns add " + nsA_ + "; ip netns add " + nsB_ +
                       "; ip netns add " + nsW_ + "; ip -n " + nsW_ + " link add " + wire +
                       " type bridge; ip -n " + nsW_ + " link set " + wire + " up";
  const struct {
    const std::string& ns;
    std::string end;
    std::string wireEnd;
    std::string address;
    std::string mac;
  } sides[] = {{nsA_, InterfaceA(), "fwa" + tag_, AddressA(), "02:00:0a:e8:00:01"},
               {nsB_, InterfaceB(), "fwb" + tag_, AddressB(), "02:00:0a:e8:00:02"}};
  // For tag "7", side A gets a veth pair with InterfaceA() in its own namespace and fwa7 in the
  // wire's, where fwa7 joins the bridge fw7. The MAC addresses are fixed so that the neighbour
  // entries below can name them.
  for (const auto& side : sides) {
    script += "; ip link add " + side.end + " netns " + side.ns + " address " + side.mac +
              " type veth peer name " + side.wireEnd + " netns " + nsW_ + "; ip -n " + nsW_ +
              " link set " + side.wireEnd + " master " + wire + " up; ip -n " + side.ns +
              " addr add " + side.address + "/24 dev " + side.end + "; ip -n " + side.ns +
              " link set " + side.end + " up; ip -n " + side.ns + " link set lo up";
  }
  // Fixed neighbours: a cut or a loss never waits for an address lookup.
  script += "; ip -n " + nsA_ + " neigh add " + AddressB() + " lladdr " + sides[1].mac + " dev " +
            InterfaceA() + " nud permanent; ip -n " + nsB_ + " neigh add " + AddressA() +
            " lladdr " + sides[0].mac + " dev " + InterfaceB() + " nud permanent";
  Sh(script, "the namespaces and their link could not be made (ip netns add, veth, bridge)");
}

// The VDE programs end first, because a process still running in a namespace keeps it alive after
// its name is deleted. Errors are ignored so that a half-built link is removed as well.
FaultLink::~FaultLink() {
  EndDelayProcesses();
  std::string removal;
  for (const std::string* ns : {&nsA_, &nsB_, &nsW_})
    removal += "ip netns del " + *ns + " 2>/dev/null; ";
  std::system(removal.c_str());
  if (!vdeDir_.empty()) std::system(("rm -rf " + vdeDir_).c_str());
}

// Only the script's final exit status counts, so scripts of several steps need `set -e` or `&&` to
// report an earlier failure.
bool FaultLink::Sh(const std::string& script, const std::string& what) {
  return std::system(script.c_str()) == 0 || Fail(what);
}

bool FaultLink::Fail(const std::string& what) {
  // Later failures often follow from the first, so the first reason is the one kept.
  if (why_.empty()) why_ = what;
  return false;
}

// Covers one command only: anything after a `;` in the same script runs outside the wire's
// namespace.
std::string FaultLink::InWire(const std::string& command) const {
  return "ip netns exec " + nsW_ + " " + command;
}

// Lose(30) gives "numgen random mod 100 < 30 counter drop": 30 of the 100 values 0 to 99 match.
// From 100 up the condition is left out and every forwarded frame is dropped. The counter follows
// the condition, so it counts dropped frames alone, in both directions, and starts at zero with
// each call.
bool FaultLink::Lose(int percent) {
  // One table, made anew: a cut after a loss replaces the loss.
  std::string rule = (percent >= 100 ? "" : "numgen random mod 100 < " + std::to_string(percent)) +
                     " counter drop";
  // The delete fails when no table is there yet; the `;` lets the script go on, and its status is
  // that of the nft call that adds the table.
  std::string script = InWire("nft delete table bridge " + std::string(Table)) + " 2>/dev/null; " +
                       InWire("nft -f - <<EOF\ntable bridge " + std::string(Table) +
                              " {\n  chain forward {\n    type filter hook forward priority 0;\n"
                              "    " +
                              rule + "\n  }\n}\nEOF");
  return Sh(script, "nft could not add the rule (is nftables installed?)");
}

// Reads the rule's counter out of nft's listing: "counter packets 42 bytes ..." gives 42. The
// answer is -1 when the listing cannot be run or has no counter, as before any Lose or after Heal.
long FaultLink::Dropped() const {
  std::string command = InWire("nft list table bridge " + std::string(Table)) + " 2>/dev/null";
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return -1;
  std::string text;
  char buffer[512];
  for (size_t n; (n = fread(buffer, 1, sizeof(buffer), out)) > 0;) text.append(buffer, n);
  pclose(out);
  size_t at = text.find("counter packets ");
  if (at == std::string::npos) return -1;
  return std::strtol(text.c_str() + at + sizeof("counter packets ") - 1, nullptr, 10);
}

// Returns false and records a reason when no rule is in place, so it belongs after a successful
// Lose.
bool FaultLink::Heal() {
  return Sh(InWire("nft delete table bridge " + std::string(Table)),
            "nft could not remove the rule");
}

// Tries a 1 ms netem delay on A's wire end and removes it again. An empty answer means that tc
// could not add it; a text means that it could.
std::string FaultLink::NetemWorks() const {
  std::string probe = InWire("tc qdisc add dev fwa" + tag_ + " root netem delay 1ms 2>/dev/null");
  if (std::system(probe.c_str()) != 0) return "";
  std::system(InWire("tc qdisc del dev fwa" + tag_ + " root").c_str());
  return "tc qdisc add ... netem works on this kernel";
}

bool FaultLink::Delay(int ms, int jitterMs) {
  char dir[] = "/tmp/smmfault-vde.XXXXXX";
  // Made by the first Delay and reused by later ones; it holds the hub's socket and both logs
  // until the destructor removes it.
  if (vdeDir_.empty() && mkdtemp(dir) != nullptr) vdeDir_ = dir;
  if (vdeDir_.empty()) return Fail("no directory for the VDE hub");
  const std::string tapA = "fta" + tag_;
  const std::string tapB = "ftb" + tag_;
  const std::string delayBridge = "fd" + tag_;
  if (!Sh("ip -n " + nsW_ + " tuntap add dev " + tapA + " mode tap && ip -n " + nsW_ +
              " tuntap add dev " + tapB + " mode tap && ip -n " + nsW_ + " link add " +
              delayBridge + " type bridge && ip -n " + nsW_ + " link set " + delayBridge +
              " up && ip -n " + nsW_ + " link set " + tapA + " master " + delayBridge + " up",
          "the tap devices could not be made (is /dev/net/tun there?)")) {
    return false;
  }
  const std::string hub = vdeDir_ + "/hub";
  hub_ = Spawn({Ip, "netns", "exec", nsW_, "vde_switch", "--hub", "--tap", tapA, "--sock", hub},
               vdeDir_ + "/hub.log", &hubInput_);
  // The wirefilter connects to the hub's socket, so it may start only once the hub has made its
  // ctl entry.
  if (hub_ < 0 || !WaitForPath(hub + "/ctl", hub_)) {
    return Fail("vde_switch did not start (is vde-switch installed?)");
  }
  // Delay(50, 10) passes "50+10" as the delay, and the far end of the filter is the second tap.
  filter_ = Spawn({Ip, "netns", "exec", nsW_, "wirefilter", "-v", hub + ":tap://" + tapB, "-d",
                   std::to_string(ms) + "+" + std::to_string(jitterMs)},
                  vdeDir_ + "/wirefilter.log", &filterInput_);
  if (filter_ < 0) return Fail("wirefilter did not start (is vde-wirefilter installed?)");
  // A's end leaves the wire's bridge for the delay bridge; the second tap
  // joins the wire's bridge: A's frames now cross the hub and the wirefilter.
  return Sh("ip -n " + nsW_ + " link set " + tapB + " master fw" + tag_ + " up && ip -n " + nsW_ +
                " link set fwa" + tag_ + " master " + delayBridge,
            "the link could not be moved onto the taps");
}

bool FaultLink::Undelay() {
  // A's end goes back to the wire before the detour is torn down, so the link does not depend on
  // processes about to be killed.
  bool moved = Sh("ip -n " + nsW_ + " link set fwa" + tag_ + " master fw" + tag_,
                  "the link could not be moved back onto the wire");
  EndDelayProcesses();
  // The taps and the delay bridge must go, or the next Delay could not create them under the same
  // names. Missing ones are ignored, and the result tells only whether the link was moved back.
  std::system(("ip -n " + nsW_ + " link del ftb" + tag_ + " 2>/dev/null; ip -n " + nsW_ +
               " link del fta" + tag_ + " 2>/dev/null; ip -n " + nsW_ + " link del fd" + tag_ +
               " 2>/dev/null")
                  .c_str());
  return moved;
}

// The filter is the hub's client, so it ends first.
void FaultLink::EndDelayProcesses() {
  End(&filter_, &filterInput_);
  End(&hub_, &hubInput_);
}
