// A network link between two test machines that can be made to fail, for
// the bridge's fault tests and their memory benchmark: three network
// namespaces of this process's own (names with its pid in them), A and B,
// each with one veth end and its address (10.232.0.1 and 10.232.0.2), and
// the wire W between them, a Linux bridge that joins the other two ends.
// Every fault is made on W, so the machines see a network that fails, never
// a send that does:
//   - loss and cuts: an nftables rule in W's bridge forward hook that drops
//     a share of the frames, both ways (all of them: a cut);
//   - delay: this kernel has no netem, so A's end is moved from W's bridge
//     onto a second bridge with a tap device, a VDE hub on that tap, and a
//     wirefilter between the hub and a second tap on W's bridge; frames then
//     cross the wirefilter, which delays both directions. Undoing it moves
//     A's end back.
// The destructor ends the VDE processes it started (by their ids) and
// removes the three namespaces, whatever state the link was left in.
#ifndef TESTS_SUPPORT_FAULT_LINK_H_
#define TESTS_SUPPORT_FAULT_LINK_H_

#include <sys/types.h>

#include <string>

class FaultLink {
 public:
  // `tag`: what makes this link's names unique (a test's pid and a letter).
  explicit FaultLink(const std::string& tag);
  ~FaultLink();
  FaultLink(const FaultLink&) = delete;
  FaultLink& operator=(const FaultLink&) = delete;

  // False when the namespaces could not be made; Why() says what failed.
  bool Ready() const { return why_.empty(); }
  const std::string& Why() const { return why_; }

  // The machines' namespaces, interfaces and addresses.
  const std::string& NamespaceA() const { return nsA_; }
  const std::string& NamespaceB() const { return nsB_; }
  std::string InterfaceA() const { return "fa" + tag_; }
  std::string InterfaceB() const { return "fb" + tag_; }
  static std::string AddressA() { return "10.232.0.1"; }
  static std::string AddressB() { return "10.232.0.2"; }

  // Drops `percent` of the frames that cross the wire, each way (100: a cut).
  bool Lose(int percent);
  // The frames the rule has dropped so far (-1: no rule, or nft failed).
  long Dropped() const;
  // Takes the loss or cut away.
  bool Heal();
  // Delays every frame both ways by `ms` plus or minus `jitterMs`.
  bool Delay(int ms, int jitterMs);
  // Moves A's end back onto the wire: no delay.
  bool Undelay();

  // Empty when `tc qdisc add ... netem` fails here (no netem: the VDE way is
  // needed); else the kernel has netem after all.
  std::string NetemWorks() const;

 private:
  // Runs `script` with sh; false (and why_ set when empty) when it fails.
  bool Sh(const std::string& script, const std::string& what);
  bool Fail(const std::string& what);
  std::string InWire(const std::string& command) const;
  void EndDelayProcesses();

  std::string tag_;
  std::string nsA_;
  std::string nsB_;
  std::string nsW_;
  std::string why_;
  std::string vdeDir_;  // the hub's socket directory and the logs
  pid_t hub_ = -1;      // vde_switch
  pid_t filter_ = -1;   // wirefilter
  int hubInput_ = -1;   // their standard inputs, held open: they end at EOF
  int filterInput_ = -1;
};

#endif  // TESTS_SUPPORT_FAULT_LINK_H_
