// A machine of the bridge's tests and benchmark, on this one: a scratch
// directory with its boot file, its bridge configuration and its peer's
// FIFO, and an objrun system of the manager, the bridge and one peer
// (tests/support/bridge_peer.cc, named "peer" + the machine's name), booted
// on loopback or in a network namespace.
#ifndef TESTS_SUPPORT_BRIDGE_MACHINE_H_
#define TESTS_SUPPORT_BRIDGE_MACHINE_H_

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/objrun_session.h"
#include "tests/support/run_objrun.h"

// The programs a machine runs.
struct BridgePrograms {
  std::string objrun;
  std::string shmmgr;
  std::string shmbridge;
  std::string peer;
};

// Where "key K size S hash H" begins in a peer's "registered ..." line.
constexpr size_t RegisteredPrefix = sizeof("registered ") - 1;

class BridgeMachine {
 public:
  // `config`: the text of its bridge's configuration file. `bridgeTo`: the
  // observer that the bridge's registrations go to (none when empty).
  BridgeMachine(const BridgePrograms& programs, const std::string& name, const std::string& config,
                const std::string& bridgeTo = "SharedMemMgr.RegisterRegion.SMMSharedMemRegion.O");
  ~BridgeMachine();
  BridgeMachine(const BridgeMachine&) = delete;
  BridgeMachine& operator=(const BridgeMachine&) = delete;

  // Boots the machine (again: the run before must have finished), in
  // network namespace `netns` when not empty, with `env` added; true once
  // its peer has started.
  bool Boot(const std::string& netns = "",
            const std::vector<std::pair<std::string, std::string>>& env = {});
  // Hands its peer one command (bridge_peer.cc).
  bool Command(const std::string& command);
  // Waits for a line of the objects (false after 30 s or at the run's end).
  bool Wait(const std::string& line);
  // Waits for the next line of its peer that starts with `prefix` (the
  // first, then the second, ... of this boot) and answers it without the
  // peer's name; RegisteredPrefix question marks when none comes.
  std::string PeerLine(const std::string& prefix);
  // The lines of its bridge that start with `what`, so far.
  std::vector<std::string> BridgeLines(const std::string& what) const;
  // Kills its bridge process alone, as a crash would.
  bool KillBridge();
  ObjrunResult Finish();

  const std::string& Out() const;
  const std::string& Dir() const { return session_.Dir(); }
  ObjrunProcess* Run() { return run_.get(); }

 private:
  BridgePrograms programs_;
  std::string name_;
  ObjrunSession session_;
  int fifo_ = -1;
  std::unique_ptr<ObjrunProcess> run_;
  std::map<std::string, size_t> taken_;  // PeerLine's lines so far, by prefix
};

#endif  // TESTS_SUPPORT_BRIDGE_MACHINE_H_
