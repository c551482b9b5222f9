// TestPeer: the one object of a test program of the integration tests and
// the benchmarks. It owns one subject (control entry 4, ready entry 5) and
// two observers (connect entries 6 and 7, notify entries 8 and 9), made in
// DoInit and registered as its settings say, and hands every event to a
// hook of the program.
//
// Settings come from the peer's script (tests/support/script.h),
// $PROBE_DIR/<role>.script, one "key value" a line:
//   subject NAME, observer NAME   the services to register
//   observer2 NAME                the second observer's, for a program that
//                                 plays two observers in one process
//   skip N, min N, max N          the observers' delivery parameters
//   to OID                        the object whose notify entry (8) SetData
//                                 names; the program's own id when absent
// the program's own keys, each with one number, and the program's own
// rules, lines of any verbs it names (Rules()). The script is read when the
// peer is made, so that a program may read its settings in its
// constructor. Every line that Print writes starts with "<role>: ".
//
// Single-threaded: the hooks run inside the object's entries.
#ifndef TESTS_SUPPORT_TEST_PEER_H_
#define TESTS_SUPPORT_TEST_PEER_H_

#include <map>
#include <string>
#include <vector>

#include "platform/runtime/events.h"
#include "platform/runtime/object.h"
#include "platform/runtime/observer.h"
#include "platform/runtime/subject.h"
#include "tests/support/script.h"

class TestPeer : public OObject {
 public:
  static constexpr int32_t ControlSelector = 4;
  static constexpr int32_t ReadySelector = 5;
  static constexpr int32_t ConnectSelector = 6;
  static constexpr int32_t Connect2Selector = 7;
  static constexpr int32_t NotifySelector = 8;
  static constexpr int32_t Notify2Selector = 9;

  // Reads the script of `role`; `keys` are the program's own settings and
  // `rules` the verbs of its own lines.
  explicit TestPeer(const std::string& role, const std::vector<std::string>& keys = {},
                    const std::vector<ScriptVerb>& rules = {});

  OStatus DoInit(const SystemEvent& event) override;
  OStatus DoStart(const SystemEvent& event) override;
  OStatus DoStop(const SystemEvent& event) override;

  // The program's hooks. OnNotify and OnReady run after the runtime's
  // handler has dealt with the message; a notification's observerIndex is
  // 0 for `observer`, 1 for `observer2`.
  virtual void OnInit() {}
  virtual void OnStart() {}
  virtual void OnStop() {}
  virtual void OnNotify(const NotifyEvent& event) { (void)event; }
  virtual void OnReady(const ReadyEvent& event) { (void)event; }

  // The setting `key` as a number, or `fallback`.
  int Setting(const std::string& key, int fallback) const;
  // Writes "<role>: <line>", with no flush: the runtime buffers standard
  // output by the line.
  void Print(const std::string& line) const;
  // The notify entry that this peer's subject sends to.
  EntryAddress Target() const;
  // The lines of the program's rules, in the order of the script.
  const std::vector<ScriptLine>& Rules() const { return rules_; }

  // Made in DoInit whether or not the settings name their services, so
  // that the entries always find them.
  OSubject* subject = nullptr;
  OObserver* observer = nullptr;
  OObserver* observer2 = nullptr;

 private:
  std::string role_;
  std::map<std::string, std::string> settings_;
  std::vector<ScriptLine> rules_;
};

// What a test program's main returns: runs `peer` as the process's object.
// REQUIRES: `peer` lives until the process ends.
int RunTestPeer(TestPeer* peer);

#endif  // TESTS_SUPPORT_TEST_PEER_H_
