// A scripted peer of the region manager for the integration tests.
//
// Its name is the base name of its executable (tests link one copy under
// several names); its script is $PROBE_DIR/<name>.script, one rule a line:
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
//     NAME.X got key K: memory M, text "T"
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/runtime/object.h"
#include "platform/runtime/observer.h"
#include "platform/os/os.h"
#include "platform/runtime/subject.h"
#include "platform/os/system_channel.h"
#include "platform/os/wire.h"
#include "region/rc_region.h"
#include "region/request_info.h"
#include "region/smm_shared_mem_region.h"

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
    const char* dir = std::getenv("PROBE_DIR");
    std::ifstream in(std::string(dir != nullptr ? dir : ".") + "/" + name + ".script");
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string when;
      words >> when;
      std::vector<std::string> action;
      std::string word;
      if (when == "on") {
        int32_t key = 0;
        words >> key;
        while (words >> word) action.push_back(word);
        rules_[key].push_back(action);
      } else if (when == "start") {
        while (words >> word) action.push_back(word);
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

  void Received(OObserver* observer, const char* label, void* msg) {
    NotifyEvent event(observer == x_ ? 0 : 1);
    observer->NotifyHandler(msg, &event);
    for (int32_t i = 0; i < event.dataCount; ++i) {
      SMMSharedMemRegion region;
      region.SetRegion(event.RegionAt(i));
      if (!region.IsValid()) continue;
      int32_t key = region.GetRegionID();
      auto* data = reinterpret_cast<Payload*>(region.GetData());
      std::cout << name_ << "." << label << " got key " << key << ": memory "
                << region.GetRCRegion()->GetMemoryID() << ", text \""
                << std::string(data->text, strnlen(data->text, sizeof(data->text))) << "\""
                << std::endl;
      last_ = region;
      auto rule = rules_.find(key);
      if (rule != rules_.end()) {
        for (const auto& action : rule->second) Run(action);
      }
    }
    last_.Release();
    observer->AssertReady();
  }

  OSubject* requests_ = nullptr;
  OSubject* registrations_ = nullptr;
  OObserver* x_ = nullptr;
  OObserver* y_ = nullptr;

 private:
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

  void Run(const std::vector<std::string>& action) {
    if (action.empty()) return;
    const std::string& verb = action[0];
    auto number = [&](size_t i) { return i < action.size() ? std::atoi(action[i].c_str()) : 0; };
    if (verb == "request") {
      int32_t selector = action.size() > 2 && action[2] == "Y" ? SelYNotify : SelXNotify;
      RCRegion* item = NewRequest(number(1), selector, sizeof(RequestInfo));
      Send(requests_, {item});
      item->DecRef();
    } else if (verb == "requests") {
      std::vector<RCRegion*> items;
      for (size_t i = 1; i < action.size(); ++i) {
        items.push_back(NewRequest(number(i), SelXNotify, sizeof(RequestInfo)));
      }
      Send(requests_, items);
      for (RCRegion* item : items) item->DecRef();
    } else if (verb == "short") {
      RCRegion* item = NewRequest(0, SelXNotify, static_cast<uint32_t>(number(1)));
      Send(requests_, {item});
      item->DecRef();
    } else if (verb == "shortregister") {
      auto* item = new RCRegion(static_cast<uint32_t>(number(1)));
      Send(registrations_, {item});
      item->DecRef();
    } else if (verb == "register") {
      std::string text;
      for (size_t i = 2; i < action.size(); ++i) text += (i > 2 ? " " : "") + action[i];
      SMMSharedMemRegion region = NewRegion(number(1), text);
      Send(registrations_, {region.GetRCRegion()});
    } else if (verb == "registers") {
      std::vector<SMMSharedMemRegion> regions;
      std::vector<RCRegion*> items;
      for (size_t i = 1; i < action.size(); ++i) {
        regions.push_back(NewRegion(number(i), "key " + action[i]));
        items.push_back(regions.back().GetRCRegion());
      }
      Send(registrations_, items);
    } else if (verb == "write" && last_.IsValid()) {
      reinterpret_cast<Payload*>(last_.GetData())->value = static_cast<uint32_t>(number(1));
    } else if (verb == "readback") {
      auto it = registered_.find(number(1));
      if (it != registered_.end()) {
        std::cout << name_ << " reads back "
                  << reinterpret_cast<Payload*>(it->second.GetData())->value << " from key "
                  << number(1) << std::endl;
      }
    } else if (verb == "raw") {
      SendRaw(action.size() > 1 ? action[1] : "", number(2));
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
  std::vector<std::vector<std::string>> start_;
  std::map<int32_t, std::vector<std::vector<std::string>>> rules_;
  std::map<int32_t, SMMSharedMemRegion> registered_;
  SMMSharedMemRegion last_;
};

Probe self;

Probe& Self() { return self; }
using Lifecycle = LifecycleEntries<&Self>;

void RequestControlEntry(void* msg) { RunControlEntry(self.requests_, msg); }
void RegisterControlEntry(void* msg) { RunControlEntry(self.registrations_, msg); }
void RequestReadyEntry(void* msg) {
  self.requests_->ReadyHandler(msg);
  ReturnFromEntry();
}
void RegisterReadyEntry(void* msg) {
  self.registrations_->ReadyHandler(msg);
  ReturnFromEntry();
}
void XConnectEntry(void* msg) {
  self.x_->ConnectHandler(msg, oSUCCESS);
  ReturnFromEntry();
}
void YConnectEntry(void* msg) {
  self.y_->ConnectHandler(msg, oSUCCESS);
  ReturnFromEntry();
}
void XNotifyEntry(void* msg) {
  self.Received(self.x_, "X", msg);
  ReturnFromEntry();
}
void YNotifyEntry(void* msg) {
  self.Received(self.y_, "Y", msg);
  ReturnFromEntry();
}

const EntryTableRow EntryTable[] = {
    {0, &Lifecycle::Init},
    {1, &Lifecycle::Start},
    {2, &Lifecycle::Stop},
    {3, &Lifecycle::Destroy},
    {SelRequestControl, &RequestControlEntry},
    {SelRequestReady, &RequestReadyEntry},
    {SelRegisterControl, &RegisterControlEntry},
    {SelRegisterReady, &RegisterReadyEntry},
    {SelXConnect, &XConnectEntry},
    {SelXNotify, &XNotifyEntry},
    {SelYConnect, &YConnectEntry},
    {SelYNotify, &YNotifyEntry},
    {-1, &StartupEntry},
};

}  // namespace

int main(int, char** argv) {
  const char* slash = std::strrchr(argv[0], '/');
  self.Load(slash != nullptr ? slash + 1 : argv[0]);
  return RunObject(EntryTable);
}
