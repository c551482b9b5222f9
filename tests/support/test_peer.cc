#include "tests/support/test_peer.h"

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/os/os.h"

namespace {

TestPeer* thePeer = nullptr;

OObject& ThePeer() { return *thePeer; }
using Lifecycle = LifecycleEntries<&ThePeer>;

// A direct call from this object's own observer ends without
// ReturnFromEntry: the observer's entry is still running.
void ControlEntry(void* msg) {
  if (thePeer->subject != nullptr) thePeer->subject->ControlHandler(msg, oSUCCESS);
  if (static_cast<const uint32_t*>(msg)[2] == thePeer->GetOID()) {
    thePeer->Print("control entry called directly");
    return;
  }
  ReturnFromEntry();
}

void ReadyEntry(void* msg) {
  if (thePeer->subject != nullptr) thePeer->subject->ReadyHandler(msg);
  thePeer->OnReady(ReadyEvent(msg, 0));
  ReturnFromEntry();
}

void ConnectEntry(void* msg) {
  if (thePeer->observer != nullptr) thePeer->observer->ConnectHandler(msg, oSUCCESS);
  ReturnFromEntry();
}

void NotifyEntry(void* msg) {
  NotifyEvent event(0);
  if (thePeer->observer != nullptr) thePeer->observer->NotifyHandler(msg, &event);
  thePeer->OnNotify(event);
  ReturnFromEntry();
}

const EntryTableRow entryTable[] = {
    {0, Lifecycle::Init},
    {1, Lifecycle::Start},
    {2, Lifecycle::Stop},
    {3, Lifecycle::Destroy},
    {TestPeer::ControlSelector, ControlEntry},
    {TestPeer::ReadySelector, ReadyEntry},
    {TestPeer::ConnectSelector, ConnectEntry},
    {TestPeer::NotifySelector, NotifyEntry},
    {-1, StartupEntry},
};

}  // namespace

TestPeer::TestPeer(const std::string& role) : role_(role) {
  const char* dir = std::getenv("PROBE_DIR");
  std::ifstream in(std::string(dir != nullptr ? dir : ".") + "/" + role + ".conf");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (words >> key >> value) settings_[key] = value;
  }
}

OStatus TestPeer::DoInit(const SystemEvent&) {
  auto named = [this](const char* key) {
    auto it = settings_.find(key);
    return it == settings_.end() ? std::string() : it->second;
  };
  if (!named("subject").empty()) {
    subject = new OSubject;
    RegisterServiceEntry(EntryAddress{oid, ControlSelector}, named("subject").c_str());
    subject->SetReadyEntry(EntryAddress{oid, ReadySelector});
  }
  if (!named("observer").empty()) {
    observer = new OObserver;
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
