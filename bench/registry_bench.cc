// The registry in-process, without a system: how long the manager's
// longest entry lasts when one registration answers 100,000 held requests.
// The bench plays the peers as the registry's tests do (messages built as
// the system delivers them, everything the manager sends counted and
// dropped): 25 sending objects hold 4,000 requests each (below their bound
// of MaxHeldRequests), for 25 requesters connected to SendRegion and ready.
//
//   BM_RegistrationAnswering100000Held   one RegisterRegion call answering
//                                        99,775 held requests (manual time)
//   BM_HeldRequestEntry                  one RequestRegion call of 13 held
//                                        requests, at 0 to 100,000 held
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "manager/protocol.h"
#include "manager/shared_mem_mgr.h"
#include "platform/transport/wire.h"
#include "platform/runtime/messaging.h"
#include "region/rc_region.h"

namespace {

SharedMemMgr* current = nullptr;

constexpr OID FirstSender = 100;
constexpr int Senders = 25;
constexpr OID FirstRequester = 200;
constexpr int Requesters = 25;
constexpr int HeldPerSender = 4000;
constexpr OID Registrar = 300;

using Words = std::vector<uint32_t>;

template <typename Payload>
Words Delivered(uint32_t kind, OID sender, int32_t selector, const Payload& payload,
                uint32_t bytes = sizeof(Payload)) {
  return wire::Frame(kind, sender, selector, &payload, bytes).ToVector();
}

// Everything the manager sends is dropped: the bench measures the manager.
void Drop(const Words&) {}

// A manager with its peers connected, as the bench drives it.
class Registry {
 public:
  Registry() {
    messaging::SetMessageSinkForTesting(&Drop);
    manager_ = new SharedMemMgr();  // never freed, like the program's own
    current = manager_;
    manager_->DoInit(SystemEvent(nullptr));
    // One sender more than hold the 100,000: the measured one.
    for (int s = 0; s <= Senders; ++s) {
      Connect(SharedMemMgr::RequestRegionObserver(), mgr::SelRequestRegionConnect, FirstSender + s);
    }
    Connect(SharedMemMgr::RegisterRegionObserver(), mgr::SelRegisterRegionConnect, Registrar);
    manager_->DoStart(SystemEvent(nullptr));
    for (int r = 0; r < Requesters; ++r) {
      OID oid = FirstRequester + r;
      wire::ControlPayload control{EntryAddress{oid, 6}, EntryAddress{oid, 8}, 0, 1, 16};
      Words msg = Delivered(wire::KindControl, oid, mgr::SelSendRegionControl, control);
      SharedMemMgr::SendRegionSubject()->ControlHandler(msg.data(), oSUCCESS);
    }
    for (int i = 0; i < 13; ++i) items_.push_back(new RCRegion(mgr::RequestItemSize));
    registered_ = new RCRegion(64);
  }

  void ReadyAll() {
    for (int r = 0; r < Requesters; ++r) {
      OID oid = FirstRequester + r;
      wire::ReadyPayload ready{EntryAddress{oid, 8}, wire::ReadyAssert, 0, {}};
      Words msg = Delivered(wire::KindReady, oid, mgr::SelSendRegionReady, ready,
                            wire::ReadyLayout.Bytes(0));
      SharedMemMgr::SendRegionSubject()->ReadyHandler(msg.data());
    }
  }

  // One request notification of 13 items for `key` from `sender`, the
  // requesters taken in turn from `*next`.
  void Request(OID sender, int32_t key, int* next) {
    wire::NotifyPayload notify{EntryAddress{sender, 4}, 13, {}};
    for (uint32_t i = 0; i < 13; ++i) {
      RequestInfo info{key, EntryAddress{FirstRequester + (*next)++ % Requesters, 8}};
      std::memcpy(items_[i]->GetBase(), &info, sizeof(info));
      notify.items[i] =
          wire::NotifyItem{items_[i]->GetMemoryID(), items_[i]->GetOffset(), sizeof(info)};
    }
    Words msg = Delivered(wire::KindNotify, sender, mgr::SelRequestRegionNotify, notify,
                          wire::NotifyLayout.Bytes(13));
    NotifyEvent event(0);
    SharedMemMgr::RequestRegionObserver()->NotifyHandler(msg.data(), &event);
    manager_->RequestRegion(event);
  }

  void Register(int32_t key) {
    std::memcpy(registered_->GetBase(), &key, sizeof(key));
    wire::NotifyPayload notify{EntryAddress{Registrar, 4}, 1, {}};
    notify.items[0] = wire::NotifyItem{registered_->GetMemoryID(), registered_->GetOffset(), 64};
    Words msg = Delivered(wire::KindNotify, Registrar, mgr::SelRegisterRegionNotify, notify,
                          wire::NotifyLayout.Bytes(1));
    NotifyEvent event(1);
    SharedMemMgr::RegisterRegionObserver()->NotifyHandler(msg.data(), &event);
    manager_->RegisterRegion(event);
  }

 private:
  static void Connect(OObserver* observer, int32_t selector, OID peer) {
    wire::ConnectPayload connect{EntryAddress{peer, 4}};
    observer->ConnectHandler(Delivered(wire::KindConnect, 0, selector, connect).data(), oSUCCESS);
    wire::ControlAckPayload ack{EntryAddress{peer, 4}, EntryAddress{peer, 5}, oSUCCESS};
    observer->ConnectHandler(Delivered(wire::KindControlAck, peer, selector, ack).data(), oSUCCESS);
  }

  SharedMemMgr* manager_;
  std::vector<RCRegion*> items_;
  RCRegion* registered_;
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_RegistrationAnswering100000Held(benchmark::State& state) {
  Registry registry;
  int32_t key = 0;
  double total = 0;
  for (auto _ : state) {
    registry.ReadyAll();
    int next = 0;
    // 307 notifications of 13 from each sender: 3,991 held each.
    for (int s = 0; s < Senders; ++s) {
      for (int n = 0; n < HeldPerSender / 13; ++n) registry.Request(FirstSender + s, key, &next);
    }
    auto start = std::chrono::steady_clock::now();
    registry.Register(key);
    double seconds = Seconds(start);
    state.SetIterationTime(seconds);
    total += seconds;
    key = (key + 1) % mgr::MaxRegions;
    if (key == 0) state.SkipWithError("more rounds than keys");
  }
  constexpr int Held = Senders * (HeldPerSender / 13) * 13;
  state.counters["held"] = Held;
  state.counters["per_answer_ns"] = total * 1e9 / static_cast<double>(state.iterations()) / Held;
}
BENCHMARK(BM_RegistrationAnswering100000Held)
    ->UseManualTime()
    ->Iterations(9)
    ->Unit(benchmark::kMillisecond);

void BM_HeldRequestEntry(benchmark::State& state) {
  Registry registry;
  int next = 0;
  const int alreadyHeld = static_cast<int>(state.range(0));
  for (int s = 0; s < Senders && s * HeldPerSender < alreadyHeld; ++s) {
    for (int n = 0; n < HeldPerSender / 13; ++n) registry.Request(FirstSender + s, 0, &next);
  }
  // A sender of its own, far below its bound for the rounds measured.
  int rounds = 0;
  for (auto _ : state) {
    registry.Request(FirstSender + Senders, 1, &next);
    if (++rounds == 300) {
      state.PauseTiming();
      registry.Register(1);
      rounds = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_HeldRequestEntry)->Arg(0)->Arg(100000)->Unit(benchmark::kMicrosecond);

}  // namespace

SharedMemMgr& TheSharedMemMgr() { return *current; }

BENCHMARK_MAIN();
