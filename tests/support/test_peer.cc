#include "tests/support/test_peer.h"

#include <cstdlib>
#include <iostream>

#include "platform/os/os.h"
#include "platform/transport/wire.h"
#include "platform/runtime/entries.h"
#include "tests/support/script.h"

namespace {

TestPeer* thePeer = nullptr;

TestPeer& ThePeer() { return *thePeer; }
OSubject* Subject() { return thePeer->subject; }
OObserver* Observer() { return thePeer->observer; }
using Lifecycle = LifecycleEntries<&ThePeer>;

// RunControlEntry, and a line when the message came by a direct call from
// this object's own observer (whose entry is still running).
void ControlEntry(void* msg) {
  RunControlEntry(thePeer->subject, msg);
  if (wire::MessageView(msg).Sender() == thePeer->GetOID()) {
    thePeer->Print("control entry called directly");
  }
}

const EntryTableRow entryTable[] = {
    {0, Lifecycle::Init},
    {1, Lifecycle::Start},
    {2, Lifecycle::Stop},
    {3, Lifecycle::Destroy},
    {TestPeer::ControlSelector, ControlEntry},
    {TestPeer::ReadySelector, ReadyEntry<&Subject, &CallOn<&ThePeer, &TestPeer::OnReady>>},
    {TestPeer::ConnectSelector, ConnectEntry<&Observer>},
    {TestPeer::NotifySelector, NotifyEntry<&Observer, &CallOn<&ThePeer, &TestPeer::OnNotify>>},
    {-1, StartupEntry},
};

}  // namespace

TestPeer::TestPeer(const std::string& role, const std::vector<std::string>& keys) : role_(role) {
  std::vector<ScriptVerb> verbs = {{"subject", 1, 1}, {"observer", 1, 1}, {"skip", 1, 1},
                                   {"min", 1, 1},     {"max", 1, 1},      {"to", 1, 1}};
  for (const std::string& key : keys) verbs.push_back({key, 1, 1});
  for (const ScriptLine& line : ReadScript(ScriptPath(role), verbs)) {
    // Numbers are checked as the script is read, names are taken as they are.
    if (line.Verb() != "subject" && line.Verb() != "observer") line.Number(0);
    settings_[line.Verb()] = line.Word(0);
  }
}

OStatus TestPeer::DoInit(const SystemEvent&) {
  auto named = [this](const char* key) {
    auto it = settings_.find(key);
    return it == settings_.end() ? std::string() : it->second;
  };
  subject = new OSubject;
  observer = new OObserver;
  if (!named("subject").empty()) {
    RegisterServiceEntry(EntryAddress{oid, ControlSelector}, named("subject").c_str());
    subject->SetReadyEntry(EntryAddress{oid, ReadySelector});
  }
  if (!named("observer").empty()) {
    RegisterServiceEntry(EntryAddress{oid, ConnectSelector}, named("observer").c_str());
    observer->SetNotify(EntryAddress{oid, NotifySelector});
    observer->skipCount = Setting("skip", 0);
    observer->minQueue = Setting("min", 1);
    observer->maxQueue = Setting("max", 1);
  }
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
  std::cout << role_ << ": " << line << std::endl;
}

EntryAddress TestPeer::Target() const {
  return EntryAddress{static_cast<OID>(Setting("to", static_cast<int>(oid))), NotifySelector};
}

int RunTestPeer(TestPeer* peer) {
  thePeer = peer;
  return RunObject(entryTable);
}
