#include "platform/runtime/messaging.h"

#include <cstddef>
#include <cstring>
#include <map>

#include "platform/os/line.h"
#include "platform/os/memory_map_agent.h"
#include "platform/os/os.h"
#include "platform/transport/system_channel.h"
#include "platform/transport/wire.h"

namespace messaging {

namespace {

// The connections the system made with this object, as it told of them
// (KindAccept to a subject's control entry, KindConnect to an observer's
// connect entry), and the notify entries this object announced to each
// peer in its controls. A peer may send a control only for a connection
// the system made, and notify only an entry announced to it; a peer's
// hang-up disconnects each connection with it.
class Connections : public LinkRules {
 public:
  void FromSystem(const wire::MessageView& msg) override {
    EntryAddress mine{SelfOID(), msg.Selector()};
    if (msg.Is(wire::KindAccept, sizeof(wire::AcceptPayload))) {
      Learn(Pair{mine, msg.As<wire::AcceptPayload>().observer, true});
    } else if (msg.Is(wire::KindConnect, sizeof(wire::ConnectPayload))) {
      Learn(Pair{mine, msg.As<wire::ConnectPayload>().subject, false});
    } else if (msg.Is(wire::KindLifecycle, 0) && msg.Selector() == wire::LifecycleDestroy) {
      ending_ = true;
    }
  }

  std::string Refusal(OID peer, const wire::MessageView& msg) const override {
    EntryAddress target{SelfOID(), msg.Selector()};
    if (msg.Kind() == wire::KindNotify) {
      auto announced = announced_.find(peer);
      if (announced != announced_.end()) {
        for (const auto& entry : announced->second) {
          if (entry.second == msg.Selector()) return "";
        }
      }
      return "KindNotify to entry " + wire::EntryText(target) +
             ", which this object did not announce to the sender as its notify entry";
    }
    if (msg.Kind() != wire::KindControl) return "";
    EntryAddress observer = msg.As<wire::ControlPayload>().observerConnect;
    auto pairs = pairs_.find(peer);
    if (pairs != pairs_.end()) {
      for (const Pair& pair : pairs->second) {
        if (pair.subject && pair.mine == target && pair.peer == observer) return "";
      }
    }
    return "KindControl to entry " + wire::EntryText(target) + " for observer entry " +
           wire::EntryText(observer) + ", a connection the service manager did not make";
  }

  std::vector<std::vector<uint32_t>> Ended(OID peer) override {
    // What the peer created and this object attached is of no use once no
    // record refers to it: detached now, or when the last record goes (the
    // disconnects below drop the observers' own).
    CreatorEnded(peer);
    std::vector<std::vector<uint32_t>> deliver;
    auto pairs = pairs_.find(peer);
    if (pairs != pairs_.end()) {
      // After Destroy the peer has been told to exit: its end is no death.
      for (const Pair& pair : ending_ ? std::vector<Pair>{} : pairs->second) {
        wire::DisconnectPayload gone{pair.peer};
        deliver.push_back(
            wire::Frame(wire::KindDisconnect, 0, pair.mine.selector, &gone, sizeof(gone))
                .ToVector());
      }
      pairs_.erase(pairs);
    }
    announced_.erase(peer);
    return deliver;
  }

  // The first control of one of this object's connect entries, for a
  // connection the system made, announces its notify entry to that peer.
  void ToPeer(OID to, const wire::MessageView& msg) override {
    if (!msg.Is(wire::KindControl, sizeof(wire::ControlPayload))) return;
    auto control = msg.As<wire::ControlPayload>();
    auto pairs = pairs_.find(to);
    if (pairs == pairs_.end() || control.observerNotify.oid != SelfOID()) return;
    for (const Pair& pair : pairs->second) {
      if (!pair.subject && pair.mine == control.observerConnect) {
        announced_[to].emplace(control.observerConnect.selector, control.observerNotify.selector);
      }
    }
  }

 private:
  // One connection with a peer: this object's registered entry and the
  // peer's.
  struct Pair {
    EntryAddress mine;
    EntryAddress peer;
    bool subject;  // mine is a subject's control entry (from KindAccept)
  };

  void Learn(const Pair& pair) {
    if (pair.peer.oid == SelfOID()) return;  // within the object: no channel, no hang-up
    std::vector<Pair>& known = pairs_[pair.peer.oid];
    for (const Pair& old : known) {
      if (old.mine == pair.mine && old.peer == pair.peer) return;
    }
    known.push_back(pair);
  }

  std::map<OID, std::vector<Pair>> pairs_;
  std::map<OID, std::map<int32_t, int32_t>> announced_;  // peer -> connect entry -> notify entry
  bool ending_ = false;                                  // the system's Destroy has come
};

Connections& TheConnections() {
  static auto* connections = new Connections;
  return *connections;
}

// The link to the system, with this runtime's rules, or null.
SystemChannel* Link() {
  static SystemChannel* link = [] {
    SystemChannel* channel = SystemChannel::Get();
    if (channel != nullptr) channel->SetRules(&TheConnections());
    return channel;
  }();
  return link;
}

MessageSink sinkForTesting = nullptr;
uint32_t sentToSelfForTesting = 0;  // through the sink

bool Deliver(const wire::Frame& frame) {
  if (sinkForTesting != nullptr) {
    if (frame.Words()[2] == SelfOID() && frame.Words()[1] == wire::KindNotify) {
      ++sentToSelfForTesting;
    }
    sinkForTesting(frame.ToVector());
    return true;
  }
  SystemChannel* channel = Link();
  if (channel == nullptr) return false;
  return channel->Send(frame.Words(), frame.Bytes());
}

}  // namespace

LinkRules& Rules() { return TheConnections(); }

bool HasSystem() { return Link() != nullptr; }

int EnableWake(int32_t selector) {
  SystemChannel* channel = Link();
  return channel == nullptr ? -1 : channel->EnableWake(selector);
}

uint32_t SentBy(OID peer) {
  SystemChannel* channel = Link();
  if (channel != nullptr) return channel->SentBy(peer);
  return peer == SelfOID() ? sentToSelfForTesting : 0;
}

void RingDoorbells() {
  SystemChannel* channel = Link();
  if (channel != nullptr) channel->RingDoorbells();
}

bool Next(std::vector<uint32_t>* msg) {
  SystemChannel* channel = Link();
  return channel != nullptr && channel->Next(msg);
}

bool SendToEntry(uint32_t kind, const EntryAddress& to, const void* payload,
                 uint32_t payloadBytes) {
  return Deliver(wire::Frame(kind, to.oid, to.selector, payload, payloadBytes));
}

bool SendToSystem(uint32_t kind, const void* payload, uint32_t payloadBytes) {
  return Deliver(wire::Frame(kind, 0, 0, payload, payloadBytes));
}

namespace {

// A whole message of `kind` whose entries that claim to be the sender's are.
bool CheckedOfKind(const wire::MessageView& msg, uint32_t kind) {
  std::string reason;
  return msg.Valid() && msg.Kind() == kind && wire::CheckShape(msg.Data(), msg.Length(), &reason) &&
         wire::CheckClaimedEntries(msg.Data(), msg.Sender(), &reason);
}

}  // namespace

bool ParseReady(const wire::MessageView& msg, wire::ReadyPayload* out) {
  if (!CheckedOfKind(msg, wire::KindReady)) return false;
  *out = msg.As<wire::ReadyPayload>();
  return out->command == wire::ReadyAssert || out->command == wire::ReadyWithdraw;
}

bool ParseNotify(const wire::MessageView& msg, wire::NotifyPayload* out) {
  if (!CheckedOfKind(msg, wire::KindNotify)) return false;
  *out = msg.As<wire::NotifyPayload>();
  return true;
}

void ReportError(const char* where, const std::string& detail) {
  // A peer's message can cause most of these, one a message: each pair is
  // said once, then as a count at most once a second. Without a system (a
  // test that calls the handlers itself) there is no peer to flood them.
  static auto* lines = new LineLimits;
  std::string count;
  if (Link() != nullptr && !lines->Due(std::string(where) + "\t" + detail, &count)) return;
  os::ErrorLines(std::string(where) + "()") << detail << count;
}

void ReportLimit(const std::string& line) { os::ObjectLine(SelfOID()) << line; }

MemoryMapAgent& MapAgent() {
  static MemoryMapAgent agent;
  return agent;
}

void SetMessageSinkForTesting(MessageSink sink) { sinkForTesting = sink; }

}  // namespace messaging
