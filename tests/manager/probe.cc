// A scripted peer of the region manager for the integration tests, on
// TestPeer (tests/support/test_peer.h): it sends the manager what its script
// says, well-formed or not.
//
// Its role is the base name of its executable (tests link one copy under
// several names), its script $PROBE_DIR/<name>.script. Its settings name
// its services: `subject`, connected to both of the manager's observers;
// `observer` (X) and `observer2` (Y), both connected to the manager's
// SendRegion. Its rules, one a line:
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
// Requests go to the manager's RequestRegion observer and registrations to
// its RegisterRegion observer, each found among the subject's connections by
// its notify entry (manager/protocol.h). Each region that arrives is printed
// as
//     probe NAME: X got key K: memory M, text "T"
// Every line the probe prints starts with "probe NAME: ", so that the
// manager's lines are the others.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "manager/protocol.h"
#include "platform/transport/system_channel.h"
#include "platform/transport/wire.h"
#include "region/rc_region.h"
#include "region/smm_shared_mem_region.h"
#include "tests/support/script.h"
#include "tests/support/test_peer.h"

namespace {

struct Payload {
  char text[60];
  uint32_t value;
};

const std::vector<ScriptVerb> ProbeRules = {{"start", 1, ScriptVerb::Any},
                                            {"on", 2, ScriptVerb::Any}};
const std::vector<ScriptVerb> ProbeActions = {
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

class Probe : public TestPeer {
 public:
  explicit Probe(const std::string& name) : TestPeer(name, {}, ProbeRules), name_(name) {
    for (const ScriptLine& rule : Rules()) {
      bool on = rule.Verb() == "on";
      ScriptLine action = rule.Tail(on ? 1 : 0);
      action.Check(ProbeActions);
      Check(action);
      if (on) {
        onKey_[rule.Number(0)].push_back(action);
      } else {
        start_.push_back(action);
      }
    }
  }

  void OnStart() override {
    observer->AssertReady();
    observer2->AssertReady();
    for (const auto& action : start_) Run(action);
  }

  void OnNotify(const NotifyEvent& event) override {
    const bool x = event.observerIndex == 0;
    for (int32_t i = 0; i < event.dataCount; ++i) {
      SMMSharedMemRegion region;
      region.SetRegion(event.RegionAt(i));
      if (!region.IsValid()) continue;
      int32_t key = region.GetRegionID();
      auto* data = reinterpret_cast<Payload*>(region.GetData());
      Say() << (x ? "X" : "Y") << " got key " << key << ": memory "
            << region.GetRCRegion()->GetMemoryID() << ", text \""
            << std::string(data->text, strnlen(data->text, sizeof(data->text))) << "\""
            << std::endl;
      last_ = region;
      auto rule = onKey_.find(key);
      if (rule != onKey_.end()) {
        for (const auto& action : rule->second) Run(action);
      }
    }
    last_.Release();
    (x ? observer : observer2)->AssertReady();
  }

 private:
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

  // The manager's observer whose notify entry is `selector`, among the
  // subject's connections; {0, -1} when it is not connected.
  EntryAddress ManagerObserver(int32_t selector) const {
    for (int i = 0; i < subject->NumberOfObservers(); ++i) {
      EntryAddress to = subject->ObserverAt(i);
      if (to.selector == selector) return to;
    }
    return EntryAddress{0, -1};
  }

  // One notification of `items` to the manager's observer `selector`;
  // nothing goes when it is not connected. The subject keeps its own
  // references on what it queued.
  void Send(int32_t selector, const std::vector<RCRegion*>& items) {
    EntryAddress to = ManagerObserver(selector);
    for (RCRegion* item : items) subject->SetData(to, item);
    subject->Notify(to);
  }

  void Request(const std::vector<RCRegion*>& items) {
    Send(mgr::SelRequestRegionNotify, items);
    for (RCRegion* item : items) item->DecRef();
  }

  void Run(const ScriptLine& action) {
    const std::string& verb = action.Verb();
    if (verb == "request") {
      bool y = action.Count() > 1 && action.Word(1) == "Y";
      Request({NewRequest(action.Number(0), y ? Notify2Selector : NotifySelector,
                          mgr::RequestItemSize)});
    } else if (verb == "requests") {
      std::vector<RCRegion*> items;
      for (size_t i = 0; i < action.Count(); ++i) {
        items.push_back(NewRequest(action.Number(i), NotifySelector, mgr::RequestItemSize));
      }
      Request(items);
    } else if (verb == "short") {
      Request({NewRequest(0, NotifySelector, static_cast<uint32_t>(action.Number(0)))});
    } else if (verb == "shortregister") {
      auto* item = new RCRegion(static_cast<uint32_t>(action.Number(0)));
      Send(mgr::SelRegisterRegionNotify, {item});
      item->DecRef();
    } else if (verb == "register") {
      SMMSharedMemRegion region = NewRegion(action.Number(0), action.Text(1));
      Send(mgr::SelRegisterRegionNotify, {region.GetRCRegion()});
    } else if (verb == "registers") {
      std::vector<SMMSharedMemRegion> regions;
      std::vector<RCRegion*> items;
      for (size_t i = 0; i < action.Count(); ++i) {
        regions.push_back(NewRegion(action.Number(i), "key " + action.Word(i)));
        items.push_back(regions.back().GetRCRegion());
      }
      Send(mgr::SelRegisterRegionNotify, items);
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
    if (subject->NumberOfObservers() == 0) return;
    OID to = subject->ObserverAt(0).oid;
    if (kind == "notify") {
      wire::NotifyPayload payload{};
      payload.subject = {oid, ControlSelector};
      wire::Frame frame(wire::KindNotify, to, selector, &payload, wire::NotifyLayout.Bytes(0));
      SystemChannel::Get()->Send(frame.Words(), frame.Bytes());
    } else {
      wire::ReadyPayload payload{};
      payload.observerNotify = {oid, NotifySelector};
      payload.command = wire::ReadyAssert;
      wire::Frame frame(wire::KindReady, to, selector, &payload, wire::ReadyLayout.Bytes(0));
      SystemChannel::Get()->Send(frame.Words(), frame.Bytes());
    }
  }

  std::string name_;
  std::vector<ScriptLine> start_;
  std::map<int32_t, std::vector<ScriptLine>> onKey_;
  std::map<int32_t, SMMSharedMemRegion> registered_;
  SMMSharedMemRegion last_;
};

}  // namespace

int main(int, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  static Probe probe(slash != nullptr ? slash + 1 : argv[0]);
  return RunTestPeer(&probe);
}
