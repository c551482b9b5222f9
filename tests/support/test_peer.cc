/*
 * Runs one scripted object in a process and lets a program's hooks follow its events. The
 * constructor sorts the script into settings and rules, DoInit makes the subject and observers and
 * registers the services that were named, and the entry table leads later messages to the
 * runtime's handlers and from there to the hooks. Table entries are plain functions without an
 * object of their own, so they reach the peer through one file-wide pointer. RunTestPeer must set
 * that pointer before the runtime starts calling entries.
 */
#include "tests/support/test_peer.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "platform/os/os.h"
#include "platform/transport/wire.h"
#include "platform/runtime/entries.h"
#include "tests/support/script.h"

namespace {

// Null until RunTestPeer runs. The accessors below dereference it without a check.
TestPeer* thePeer = nullptr;

TestPeer& ThePeer() { return *thePeer; }
// The entry templates take functions like this one instead of pointers, because the subject and
// observers do not exist until DoInit and must be looked up at each call.
OSubject* Subject() { return thePeer->subject; }
OObserver* Observer() { return thePeer->observer; }
OObserver* Observer2() { return thePeer->observer2; }
using Lifecycle = LifecycleEntries<&ThePeer>;

// RunControlEntry, and a line when the message came by a direct call from
// this object's own observer (whose entry is still running).
void ControlEntry(void* msg) {
  RunControlEntry(thePeer->subject, msg);
  if (wire::MessageView(msg).Sender() == thePeer->GetOID()) {
    thePeer->Print("control entry called directly");
  }
}

// Selectors 0 to 3 are the lifecycle's and 4 to 9 the peer's, so a new entry needs another number.
// Both notify rows end in the same hook; their last template argument, 0 or 1, tells it which
// observer was notified.
const EntryTableRow entryTable[] = {
    {0, Lifecycle::Init},
    {1, Lifecycle::Start},
    {2, Lifecycle::Stop},
    {3, Lifecycle::Destroy},
    {TestPeer::ControlSelector, ControlEntry},
    {TestPeer::ReadySelector, ReadyEntry<&Subject, &CallOn<&ThePeer, &TestPeer::OnReady>>},
    {TestPeer::ConnectSelector, ConnectEntry<&Observer>},
    {TestPeer::NotifySelector, NotifyEntry<&Observer, &CallOn<&ThePeer, &TestPeer::OnNotify>, 0>},
    {TestPeer::Connect2Selector, ConnectEntry<&Observer2>},
    {TestPeer::Notify2Selector, NotifyEntry<&Observer2, &CallOn<&ThePeer, &TestPeer::OnNotify>, 1>},
    {-1, StartupEntry},
};

}  // namespace

TestPeer::TestPeer(const std::string& role, const std::vector<std::string>& keys,
                   const std::vector<ScriptVerb>& rules)
    : role_(role) {
  const std::vector<std::string> names = {"subject", "observer", "observer2"};
  // The accepted verbs are the program's rules, the three service names, the four numeric settings
  // and the program's own keys. ReadScript ends the process on anything else.
  std::vector<ScriptVerb> verbs = rules;
  for (const std::string& name : names) verbs.push_back({name, 1, 1});
  for (const char* number : {"skip", "min", "max", "to"}) verbs.push_back({number, 1, 1});
  for (const std::string& key : keys) verbs.push_back({key, 1, 1});
  auto isRule = [&rules](const std::string& verb) {
    return std::any_of(rules.begin(), rules.end(),
                       [&verb](const ScriptVerb& rule) { return rule.name == verb; });
  };
  for (const ScriptLine& line : ReadScript(ScriptPath(role), verbs)) {
    // Rules are tested first, so a verb that is both a rule and a setting is kept as a rule and
    // never reaches settings_.
    if (isRule(line.Verb())) {
      rules_.push_back(line);
      continue;
    }
    // Numbers are checked as the script is read, names are taken as they are.
    bool named = std::find(names.begin(), names.end(), line.Verb()) != names.end();
    // Called only for its check, the value being dropped. It lets Setting convert the stored text
    // with atoi and no error handling.
    if (!named) line.Number(0);
    // A setting given twice keeps its last value, whereas repeated rules are all kept.
    settings_[line.Verb()] = line.Word(0);
  }
}

OStatus TestPeer::DoInit(const SystemEvent&) {
  // An absent key gives an empty string, which the code below takes as "do not register".
  auto named = [this](const char* key) {
    auto it = settings_.find(key);
    return it == settings_.end() ? std::string() : it->second;
  };
  subject = new OSubject;
  observer = new OObserver;
  observer2 = new OObserver;
  if (!named("subject").empty()) {
    RegisterServiceEntry(EntryAddress{oid, ControlSelector}, named("subject").c_str());
    subject->SetReadyEntry(EntryAddress{oid, ReadySelector});
  }
  // Both observers get the same skip, min and max. One without a service name returns early and
  // keeps the parameters it was constructed with.
  auto serve = [&](OObserver* end, const char* key, int32_t connect, int32_t notify) {
    if (named(key).empty()) return;
    RegisterServiceEntry(EntryAddress{oid, connect}, named(key).c_str());
    end->SetNotify(EntryAddress{oid, notify});
    end->skipCount = Setting("skip", 0);
    end->minQueue = Setting("min", 1);
    end->maxQueue = Setting("max", 1);
  };
  serve(observer, "observer", ConnectSelector, NotifySelector);
  serve(observer2, "observer2", Connect2Selector, Notify2Selector);
  // The hook comes last so that it finds the subject and observers made and their services
  // registered.
  OnInit();
  return oSUCCESS;
}

OStatus TestPeer::DoStart(const SystemEvent&) {
  OnStart();
  return oSUCCESS;
}

OStatus TestPeer::DoStop(const SystemEvent&) {
  OnStop();
  return oSUCCESS;
}

int TestPeer::Setting(const std::string& key, int fallback) const {
  auto it = settings_.find(key);
  return it == settings_.end() ? fallback : std::atoi(it->second.c_str());
}

void TestPeer::Print(const std::string& line) const {
  // No flush of its own, as a program's printf has none: the runtime's line
  // buffering must bring each line out as it is written, in order with the
  // other objects' lines, and before a test that waits for it goes on.
  std::cout << role_ << ": " << line << '\n';
}

// Without a "to" line the peer addresses itself. The selector is that of the first observer's
// notify entry, so a second observer is not reached through this address.
EntryAddress TestPeer::Target() const {
  return EntryAddress{static_cast<OID>(Setting("to", static_cast<int>(oid))), NotifySelector};
}

int RunTestPeer(TestPeer* peer) {
  thePeer = peer;
  return RunObject(entryTable);
}
