/*
 * Lays out a scratch directory with a boot file, a bridge configuration and a FIFO, then starts an
 * objrun process over it at each Boot. Commands reach the peer through the FIFO, and answers come
 * back as lines of the run's output, picked out by their "name: " prefix. Boot must come before
 * any method that reads the run, since run_ is null until then.
 */
#include "tests/support/bridge_machine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

BridgeMachine::BridgeMachine(const BridgePrograms& programs, const std::string& name,
                             const std::string& config, const std::string& bridgeTo)
    : programs_(programs), name_(name) {
  session_.WriteFile("bridge.conf", config);
  // The peer names itself after its executable, so for name "A" this link makes it read peerA.fifo
  // and start its lines with "peerA: ".
  session_.Link("peer" + name, programs.peer);
  session_.WriteFile(
      "machine.boot",
      "object " + programs.shmmgr + "\nobject " + programs.shmbridge + "\nobject peer" + name +
          "\n"
          "connect Peer.RequestRegion.RequestInfo.S SharedMemMgr.RequestRegion.RequestInfo.O\n"
          "connect Peer.RegisterRegion.SMMSharedMemRegion.S "
          "SharedMemMgr.RegisterRegion.SMMSharedMemRegion.O\n"
          "connect Peer.RegisterRegion.SMMSharedMemRegion.S ShmBridge.Export.SMMSharedMemRegion.O\n"
          "connect SharedMemMgr.SendRegion.SMMSharedMemRegion.S "
          "Peer.ReceiveRegion.SMMSharedMemRegion.O\n" +
          (bridgeTo.empty()
               ? std::string()
               : "connect ShmBridge.RegisterRegion.SMMSharedMemRegion.S " + bridgeTo + "\n"));
  std::string fifo = session_.Dir() + "/peer" + name + ".fifo";
  mkfifo(fifo.c_str(), 0600);
  // Held open for reading as well, so that writing never waits for the peer.
  fifo_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
}

BridgeMachine::~BridgeMachine() {
  if (run_ != nullptr) run_->Finish();
  if (fifo_ >= 0) close(fifo_);
}

bool BridgeMachine::Boot(const std::string& netns,
                         const std::vector<std::pair<std::string, std::string>>& env) {
  ObjrunCall call;
  call.dir = session_.Dir();
  call.env = {{"PROBE_DIR", session_.Dir()}, {"SHMBRIDGE_CONFIG", session_.Dir() + "/bridge.conf"}};
  call.env.insert(call.env.end(), env.begin(), env.end());
  std::string program = programs_.objrun;
  std::vector<std::string> args = {"machine.boot"};
  if (!netns.empty()) {
    program = "/usr/sbin/ip";
    args = {"netns", "exec", netns, programs_.objrun, "machine.boot"};
  }
  run_ = std::make_unique<ObjrunProcess>(program, args, call);
  // The counts belong to the previous run's output; kept, they would make PeerLine skip lines of
  // the new one.
  taken_.clear();
  return Wait("peer" + name_ + ": started");
}

bool BridgeMachine::Command(const std::string& command) {
  std::string line = command + "\n";
  return write(fifo_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

bool BridgeMachine::Wait(const std::string& line) { return run_->WaitForLine(line); }

// Each prefix has its own count: the third call for "got " finds taken at 2, waits for three such
// lines and answers lines[2]. Overlapping prefixes can answer the same line.
std::string BridgeMachine::PeerLine(const std::string& prefix) {
  size_t& taken = taken_[prefix];
  std::string found;
  run_->WaitFor([&] {
    std::vector<std::string> lines = LinesStartingWith(run_->Out(), "peer" + name_ + ": " + prefix);
    if (lines.size() > taken) found = lines[taken];
    return lines.size() > taken;
  });
  // Long enough for a caller to cut RegisteredPrefix characters off without substr throwing; the
  // count stays, so the next call waits for the same line.
  if (found.empty()) return std::string(RegisteredPrefix, '?');
  ++taken;
  return found.substr(found.find(": ") + 2);
}

std::vector<std::string> BridgeMachine::BridgeLines(const std::string& what) const {
  return LinesStartingWith(run_->Out(), "shmbridge " + name_ + ": " + what);
}

bool BridgeMachine::KillBridge() {
  std::string pid = std::to_string(run_->Pid());
  // Lists the children of objrun's main thread only. `ip netns exec` becomes objrun by exec, so
  // the pid holds in a namespace too.
  std::ifstream children("/proc/" + pid + "/task/" + pid + "/children");
  for (pid_t child; children >> child;) {
    std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
    std::string name;
    if (comm >> name && name == "shmbridge") return kill(child, SIGKILL) == 0;
  }
  return false;
}

ObjrunResult BridgeMachine::Finish() { return run_->Finish(); }

const std::string& BridgeMachine::Out() const { return run_->Out(); }
