// A scripted peer of the region manager for the integration tests.
//
// Its name is the base name of its executable (tests link one copy under
// several names); its script (tests/support/script.h) is
// $PROBE_DIR/<name>.script, one rule a line:
//     start ACTION...        run at Start, in order
//     on KEY ACTION...       run each time a region with that key arrives
// Actions:
//     request KEY [X|Y]      one notification: a RequestInfo for KEY, answer to X or Y
//     requests KEY...        one notification with one request item per key (answers to X)
//     short BYTES            one notification: a request item of BYTES bytes
//     shortregister BYTES    one notification: a region of BYTES bytes to register
//     register KEY TEXT      one notification: a new region stamped KEY holding TEXT
//     registers KEY...       one notification: one new region per key
//     write VALUE            writes VALUE into the region that arrived last
//     readback KEY           prints the value in the region this probe registered under KEY
//     raw notify|ready SEL   an empty notification or a ready message to the
//                            manager's entry SEL
//     exit                   leaves the process at once
// Two observers, X and Y, are connected to the manager's SendRegion service;
// each region that arrives is printed as
//     probe NAME: X got key K: memory M, text "T"
// Every line the probe prints starts with "probe NAME: ", so that the
// manager's lines are the others.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "platform/os/os.h"
#include "platform/transport/system_channel.h"
#include "platform/transport/wire.h"
#include "platform/runtime/entries.h"
#include "platform/runtime/object.h"
#include "platform/runtime/observer.h"
#include "platform/runtime/subject.h"
#include "region/rc_region.h"
#include "region/request_info.h"
#include "region/smm_shared_mem_region.h"
#include "tests/support/script.h"

namespace {

enum Selector : int32_t {
  SelRequestControl = 4,
  SelRequestReady = 5,
  SelRegisterControl = 6,
  SelRegisterReady = 7,
  SelXConnect = 8,
  SelXNotify = 9,
  SelYConnect = 10,
  SelYNotify = 11,
};

struct Payload {
  char text[60];
  uint32_t value;
};

class Probe : public OObject {
 public:
  void Load(const std::string& name) {
    name_ = name;
    const std::vector<ScriptVerb> actions = {
        {"request", 1, 2},
        {"requests", 1, ScriptVerb::Any},
        {"short", 1, 1},
        {"shortregister", 1, 1},
        {"register", 2, ScriptVerb::Any},
        {"registers", 1, ScriptVerb::Any},
        {"write", 1, 1},
        {"readback", 1, 1},
        {"raw", 2, 2},
        {"exit", 0, 0},
    };
    for (const ScriptLine& rule : ReadScript(
             ScriptPath(name), {{"start", 1, ScriptVerb::Any}, {"on", 2, ScriptVerb::Any}})) {
      bool on = rule.Verb() == "on";
      ScriptLine action = rule.Tail(on ? 1 : 0);
      action.Check(actions);
      Check(action);
      if (on) {
        rules_[rule.Number(0)].push_back(action);
      } else {
        start_.push_back(action);
      }
    }
  }

  OStatus DoInit(const SystemEvent&) override {
    requests_ = new OSubject();
    registrations_ = new OSubject();
    x_ = new OObserver();
    y_ = new OObserver();
    RegisterServiceEntry({oid, SelRequestControl}, Service("RequestRegion.RequestInfo.S"));
    RegisterServiceEntry({oid, SelRegisterControl}, Service("RegisterRegion.SMMSharedMemRegion.S"));
    RegisterServiceEntry({oid, SelXConnect}, Service("X.SMMSharedMemRegion.O"));
    RegisterServiceEntry({oid, SelYConnect}, Service("Y.SMMSharedMemRegion.O"));
    requests_->SetReadyEntry({oid, SelRequestReady});
    registrations_->SetReadyEntry({oid, SelRegisterReady});
    x_->SetNotify({oid, SelXNotify});
    y_->SetNotify({oid, SelYNotify});
    x_->maxQueue = 16;
    y_->maxQueue = 16;
    return oSUCCESS;
  }

  OStatus DoStart(const SystemEvent&) override {
    x_->AssertReady();
    y_->AssertReady();
    for (const auto& action : start_) Run(action);
    return oSUCCESS;
  }

  void ReceivedX(const NotifyEvent& event) { Received(event, x_, "X"); }
  void ReceivedY(const NotifyEvent& event) { Received(event, y_, "Y"); }

  OSubject* requests_ = nullptr;
  OSubject* registrations_ = nullptr;
  OObserver* x_ = nullptr;
  OObserver* y_ = nullptr;

 private:
  void Received(const NotifyEvent& event, OObserver* observer, const char* label) {
    for (int32_t i = 0; i < event.dataCount; ++i) {
      SMMSharedMemRegion region;
      region.SetRegion(event.RegionAt(i));
      if (!region.IsValid()) continue;
      int32_t key = region.GetRegionID();
      auto* data = reinterpret_cast<Payload*>(region.GetData());
      Say() << label << " got key " << key << ": memory " << region.GetRCRegion()->GetMemoryID()
            << ", text \"" << std::string(data->text, strnlen(data->text, sizeof(data->text)))
            << "\"" << std::endl;
      last_ = region;
      auto rule = rules_.find(key);
      if (rule != rules_.end()) {
        for (const auto& action : rule->second) Run(action);
      }
    }
    last_.Release();
    observer->AssertReady();
  }

  // Standard output, after the probe's prefix.
  std::ostream& Say() const { return std::cout << "probe " << name_ << ": "; }

  // The checks of an action's arguments that the counts of its verb leave:
  // the numbers, the observer of "request" and the kind of "raw".
  static void Check(const ScriptLine& action) {
    const std::string& verb = action.Verb();
    bool all = verb == "requests" || verb == "registers";
    size_t first = verb == "raw" ? 1 : 0;
    for (size_t i = first; i < (all ? action.Count() : first + 1) && i < action.Count(); ++i) {
      action.Number(i);
    }
    if (verb == "request" && action.Count() == 2 && action.Word(1) != "X" &&
        action.Word(1) != "Y") {
      action.Fail("\"request\" answers to X or Y, not \"" + action.Word(1) + "\"");
    }
    if (verb == "raw" && action.Word(0) != "notify" && action.Word(0) != "ready") {
      action.Fail("\"raw\" sends notify or ready, not \"" + action.Word(0) + "\"");
    }
  }

  const char* Service(const char* rest) {
    names_.push_back(name_ + "." + rest);
    return names_.back().c_str();
  }

  RCRegion* NewRequest(int32_t key, int32_t selector, uint32_t size) {
    auto* item = new RCRegion(size);
    RequestInfo info{key, {oid, selector}};
    std::memcpy(item->GetBase(), &info, size < sizeof(info) ? size : sizeof(info));
    return item;
  }

  SMMSharedMemRegion NewRegion(int32_t key, const std::string& text) {
    SMMSharedMemRegion region;
    region.Allocate(sizeof(Payload));
    region.SetRegionID(key);
    auto* data = reinterpret_cast<Payload*>(region.GetData());
    std::memset(data, 0, sizeof(*data));
    std::strncpy(data->text, text.c_str(), sizeof(data->text) - 1);
    registered_[key] = region;
    return region;
  }

  void Send(OSubject* subject, const std::vector<RCRegion*>& items) {
    for (RCRegion* item : items) subject->SetData(item);
    subject->NotifyObservers();
  }

  void Run(const ScriptLine& action) {
    const std::string& verb = action.Verb();
    if (verb == "request") {
      int32_t selector = action.Count() > 1 && action.Word(1) == "Y" ? SelYNotify : SelXNotify;
      RCRegion* item = NewRequest(action.Number(0), selector, sizeof(RequestInfo));
      Send(requests_, {item});
      item->DecRef();
    } else if (verb == "requests") {
      std::vector<RCRegion*> items;
      for (size_t i = 0; i < action.Count(); ++i) {
        items.push_back(NewRequest(action.Number(i), SelXNotify, sizeof(RequestInfo)));
      }
      Send(requests_, items);
      for (RCRegion* item : items) item->DecRef();
    } else if (verb == "short") {
      RCRegion* item = NewRequest(0, SelXNotify, static_cast<uint32_t>(action.Number(0)));
      Send(requests_, {item});
      item->DecRef();
    } else if (verb == "shortregister") {
      auto* item = new RCRegion(static_cast<uint32_t>(action.Number(0)));
      Send(registrations_, {item});
      item->DecRef();
    } else if (verb == "register") {
      SMMSharedMemRegion region = NewRegion(action.Number(0), action.Text(1));
      Send(registrations_, {region.GetRCRegion()});
    } else if (verb == "registers") {
      std::vector<SMMSharedMemRegion> regions;
      std::vector<RCRegion*> items;
      for (size_t i = 0; i < action.Count(); ++i) {
        regions.push_back(NewRegion(action.Number(i), "key " + action.Word(i)));
        items.push_back(regions.back().GetRCRegion());
      }
      Send(registrations_, items);
    } else if (verb == "write") {
      if (last_.IsValid()) {
        reinterpret_cast<Payload*>(last_.GetData())->value =
            static_cast<uint32_t>(action.Number(0));
      }
    } else if (verb == "readback") {
      auto it = registered_.find(action.Number(0));
      if (it != registered_.end()) {
        Say() << "reads back " << reinterpret_cast<Payload*>(it->second.GetData())->value
              << " from key " << action.Number(0) << std::endl;
      }
    } else if (verb == "raw") {
      SendRaw(action.Word(0), action.Number(1));
    } else if (verb == "exit") {
      std::cout.flush();
      _exit(0);
    }
  }

  // A well-formed message that no subject would send on its own: an empty
  // notification ("notify") or a ready message ("ready"), to the manager's
  // entry `selector`.
  void SendRaw(const std::string& kind, int32_t selector) {
    if (requests_->NumberOfObservers() == 0) return;
    OID to = requests_->ObserverAt(0).oid;
    if (kind == "notify") {
      wire::NotifyPayload payload{};
      payload.subject = {oid, SelRequestControl};
      wire::Frame frame(wire::KindNotify, to, selector, &payload, wire::NotifyLayout.Bytes(0));
      SystemChannel::Get()->Send(frame.Words(), frame.Bytes());
    } else {
      wire::ReadyPayload payload{};
      payload.observerNotify = {oid, SelXNotify};
      payload.command = wire::ReadyAssert;
      wire::Frame frame(wire::KindReady, to, selector, &payload, wire::ReadyLayout.Bytes(0));
      SystemChannel::Get()->Send(frame.Words(), frame.Bytes());
    }
  }

  std::string name_;
  std::vector<std::string> names_;
  std::vector<ScriptLine> start_;
  std::map<int32_t, std::vector<ScriptLine>> rules_;
  std::map<int32_t, SMMSharedMemRegion> registered_;
  SMMSharedMemRegion last_;
};

Probe self;

Probe& Self() { return self; }
OSubject* Requests() { return self.requests_; }
OSubject* Registrations() { return self.registrations_; }
OObserver* X() { return self.x_; }
OObserver* Y() { return self.y_; }
using Lifecycle = LifecycleEntries<&Self>;

const EntryTableRow EntryTable[] = {
    {0, &Lifecycle::Init},
    {1, &Lifecycle::Start},
    {2, &Lifecycle::Stop},
    {3, &Lifecycle::Destroy},
    {SelRequestControl, &ControlEntry<&Requests>},
    {SelRequestReady, &ReadyEntry<&Requests>},
    {SelRegisterControl, &ControlEntry<&Registrations>},
    {SelRegisterReady, &ReadyEntry<&Registrations>},
    {SelXConnect, &ConnectEntry<&X>},
    {SelXNotify, &NotifyEntry<&X, &CallOn<&Self, &Probe::ReceivedX>, 0>},
    {SelYConnect, &ConnectEntry<&Y>},
    {SelYNotify, &NotifyEntry<&Y, &CallOn<&Self, &Probe::ReceivedY>, 1>},
    {-1, &StartupEntry},
};

}  // namespace

int main(int, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  self.Load(slash != nullptr ? slash + 1 : argv[0]);
  return RunObject(EntryTable);
}
