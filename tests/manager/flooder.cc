// A peer of the region manager that floods it, for the flood tests and
// bench/hostile_peers.sh. It speaks the wire protocol by hand
// (tests/objrun/raw_object.h): it maps the channel objrun hands it, plays
// the handshakes of its two connections as a well-behaved peer would
// (its subject "Flood.RequestRegion.RequestInfo.S" to the manager's
// RequestRegion observer, its observer "Flood.ReceiveRegion.SMMSharedMemRegion.O"
// answered by the manager's SendRegion subject), and from Start on writes,
// whenever its ring to the manager has room, what the line "scenario NAME"
// of $PROBE_DIR/<program name>.script says:
//   refusals   a notification to the manager's entry 77, which the manager
//              never announced to it: refused by the manager's end of the
//              channel, no entry runs
//   readies    a ready assert for its observer, handing nothing back
//   handbacks  first notifications of 13 requests for key 3 and readies, until the manager holds
//              OSubject::MaxOutstanding regions sent to it, none handed
//              back; then ready asserts that hand back 13 regions it was
//              never sent
//   attach     a notification of 13 items in a region of its own that it
//              never allowed anyone to attach: the manager asks the system
//              for it and is refused each time
// It reads its ring throughout (the manager's readies and answers), and
// keeps answering the lifecycle, so that the run ends as usual; at the end
// it prints "flooder N: wrote M messages".
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "manager/protocol.h"
#include "platform/os/os.h"
#include "platform/runtime/subject.h"
#include "platform/transport/channel_memory.h"
#include "platform/transport/ring.h"
#include "region/request_info.h"
#include "tests/objrun/raw_object.h"

namespace {

constexpr int32_t ControlSelector = 4;
constexpr int32_t ReadySelector = 5;
constexpr int32_t ConnectSelector = 6;
constexpr int32_t NotifySelector = 8;
// The manager's entry that the refusals go to: none it announced.
constexpr int32_t UnannouncedSelector = 77;
// The key it asks for while it hoards: the tests' registrar registers it,
// and so does the demo's.
constexpr int32_t Key = 3;
// Memory ids of the bogus hand-backs: far above what a test run numbers.
constexpr MemoryRegionID BogusMemory = 0x7fff0000;

class Flooder {
 public:
  explicit Flooder(RawObject* self) : self_(self), scenario_(Scenario()) {}

  int Run() {
    for (;;) {
      if (receiver_ != nullptr) ReadRing();
      if (striking_) {
        Strike();
      } else if (receiver_ != nullptr && receiver_->PrepareToSleep()) {
        receiver_->Awake();
        continue;
      }
      // While it strikes it only glances at the system.
      pollfd watched[2] = {{RawObject::SystemSocket(), POLLIN, 0}, {bell_, POLLIN, 0}};
      poll(watched, striking_ || bell_ < 0 ? 1 : 2, striking_ ? 0 : -1);
      if (receiver_ != nullptr && !striking_) receiver_->Awake();
      if (!striking_ && (watched[1].revents & POLLIN) != 0) {
        uint64_t rung = 0;
        ssize_t ignored = read(bell_, &rung, sizeof(rung));
        (void)ignored;
      }
      if ((watched[0].revents & (POLLIN | POLLHUP)) == 0) continue;
      if (!FromSystem()) break;
    }
    std::cout << "flooder " << self_->Self() << ": wrote " << written_ << " messages" << std::endl;
    return exited_ ? 0 : 1;
  }

 private:
  // One message from the system socket; false at KindExit or when the
  // system has gone.
  bool FromSystem() {
    Message msg;
    int fds[4];
    int count = 0;
    if (!self_->ReceiveRawWithFds(&msg, fds, &count)) return false;
    uint32_t kind = msg.size() >= 4 ? msg[1] : 0;
    if (kind == wire::KindChannel && count == 4) {
      Open(PayloadOf<wire::ChannelPayload>(msg), fds);
      return true;
    }
    for (int i = 0; i < count; ++i) close(fds[i]);
    if (kind == wire::KindExit) {
      exited_ = true;
      return false;
    }
    if (kind == wire::KindConnect && static_cast<int32_t>(msg[3]) == ConnectSelector) {
      // The observer's handshake: its control to the manager's subject.
      auto connect = PayloadOf<wire::ConnectPayload>(msg);
      wire::ControlPayload control{
          {Self(), ConnectSelector}, {Self(), NotifySelector}, 0, 1, mgr::ObserverMaxQueue};
      Write(wire::KindControl, connect.subject.selector, &control, sizeof(control));
    }
    if (kind == wire::KindLifecycle) Lifecycle(static_cast<int32_t>(msg[3]));
    return true;
  }

  void Lifecycle(int32_t selector) {
    if (selector == wire::LifecycleInit) Init();
    if (selector == wire::LifecycleStart) striking_ = true;
    wire::LifecycleDonePayload done{selector, 0};
    self_->Send(wire::KindLifecycleDone, 0, 0, &done, sizeof(done));
  }

  void Init() {
    self_->RegisterService(ControlSelector, "Flood.RequestRegion.RequestInfo.S");
    self_->RegisterService(ConnectSelector, "Flood.ReceiveRegion.SMMSharedMemRegion.O");
    if (scenario_ != "handbacks" && scenario_ != "attach") return;
    // A page for every item: requests for the key the manager may read, or
    // (attach) memory it may never attach.
    uint32_t page = 0;
    void* base = nullptr;
    if (GetPageSize(&page) != sSUCCESS ||
        NewSharedMemoryRegion(page, RegionMayBeShared, &region_, &base) != sSUCCESS ||
        (scenario_ == "handbacks" && AllowToAttachMemoryRegion(region_, 1, 0, 0) != sSUCCESS)) {
      std::cout << "flooder " << Self() << ": cannot make its region" << std::endl;
      region_ = 0;
      return;
    }
    RequestInfo info{Key, {Self(), NotifySelector}};
    std::memcpy(base, &info, sizeof(info));
  }

  void Open(const wire::ChannelPayload& channel, const int* fds) {
    void* memory = mmap(nullptr, channel::Bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fds[0], 0);
    close(fds[0]);
    hangUp_ = fds[1];
    bell_ = fds[2];
    peerBell_ = fds[3];
    if (memory == MAP_FAILED || channel.sendHalf > 1) return;
    sender_ = std::make_unique<ring::Sender>(channel::RingOf(memory, channel.sendHalf));
    receiver_ = std::make_unique<ring::Receiver>(channel::RingOf(memory, 1 - channel.sendHalf));
    offered_ = channel::WordsOf(memory, channel.sendHalf);
  }

  // The handshakes, as the manager's ends play them, and the answers it
  // counts; everything else is let go.
  void ReadRing() {
    uint32_t words[wire::MaxMessageBytes / 4];
    uint32_t bytes = 0;
    while (receiver_->Receive(words, &bytes) == ring::Receiver::Result::Message) {
      Message msg(words, words + bytes / 4);
      if (msg[1] == wire::KindControl) {
        auto control = PayloadOf<wire::ControlPayload>(msg);
        managerNotify_ = control.observerNotify;
        wire::ControlAckPayload ack{{Self(), ControlSelector}, {Self(), ReadySelector}, 0};
        Write(wire::KindControlAck, control.observerConnect.selector, &ack, sizeof(ack));
      } else if (msg[1] == wire::KindControlAck) {
        auto ack = PayloadOf<wire::ControlAckPayload>(msg);
        managerReady_ = ack.subjectReady;
        wire::ConnectedPayload connected{ack.subjectControl, {Self(), ConnectSelector}, ack.status};
        self_->Send(wire::KindConnected, 0, 0, &connected, sizeof(connected));
      } else if (msg[1] == wire::KindNotify) {
        answers_ += PayloadOf<wire::NotifyPayload>(msg).count;
      }
    }
  }

  // Writes until the ring to the manager is full.
  void Strike() {
    const bool handbacks = scenario_ == "handbacks";
    const bool hoarding = handbacks && answers_ < OSubject::MaxOutstanding;
    wire::ReadyPayload ready{};
    ready.observerNotify = EntryAddress{Self(), NotifySelector};
    ready.command = wire::ReadyAssert;
    wire::NotifyPayload notify{};
    notify.subject = EntryAddress{Self(), ControlSelector};
    if (scenario_ == "refusals" && managerNotify_.oid != 0) {
      while (Write(wire::KindNotify, UnannouncedSelector, &notify, wire::NotifyLayout.Bytes(0))) {
      }
    } else if (scenario_ == "readies" && managerReady_.oid != 0) {
      while (Write(wire::KindReady, managerReady_.selector, &ready, wire::ReadyLayout.Bytes(0))) {
      }
    } else if (hoarding && region_ != 0 && managerNotify_.oid != 0 && managerReady_.oid != 0) {
      notify.count = wire::MaxItems;
      for (wire::NotifyItem& item : notify.items) item = wire::NotifyItem{region_, 0, 12};
      // A notification of requests, then a ready that lets their answers go.
      if (Write(wire::KindNotify, managerNotify_.selector, &notify, wire::NotifyLayout.Bytes(13))) {
        Write(wire::KindReady, managerReady_.selector, &ready, wire::ReadyLayout.Bytes(0));
      }
    } else if (handbacks && managerReady_.oid != 0) {
      ready.count = wire::MaxItems;
      for (uint32_t i = 0; i < wire::MaxItems; ++i) {
        ready.regions[i] = wire::ReturnedRegion{BogusMemory + i, 0};
      }
      while (Write(wire::KindReady, managerReady_.selector, &ready, wire::ReadyLayout.Bytes(13))) {
      }
    } else if (scenario_ == "attach" && region_ != 0 && managerNotify_.oid != 0) {
      notify.count = wire::MaxItems;
      for (wire::NotifyItem& item : notify.items) item = wire::NotifyItem{region_, 0, 12};
      while (
          Write(wire::KindNotify, managerNotify_.selector, &notify, wire::NotifyLayout.Bytes(13))) {
      }
    }
  }

  // Writes one message into the ring to the manager and wakes it when it
  // may sleep; false when the ring has no room.
  bool Write(uint32_t kind, int32_t selector, const void* payload, uint32_t bytes) {
    if (sender_ == nullptr) return false;
    wire::Frame frame(kind, 0, selector, payload, bytes);
    if (kind == wire::KindNotify) offered_->offered.store(++offeredCount_);
    if (sender_->Send(frame.Words(), frame.Bytes()) != ring::Sender::Result::Sent) return false;
    ++written_;
    if (sender_->TakeWake()) {
      uint64_t one = 1;
      ssize_t ignored = write(peerBell_, &one, sizeof(one));
      (void)ignored;
    }
    return true;
  }

  OID Self() const { return self_->Self(); }

  RawObject* self_;
  const std::string scenario_;
  bool striking_ = false;
  bool exited_ = false;
  MemoryRegionID region_ = 0;
  uint64_t written_ = 0;
  channel::SenderWords* offered_ = nullptr;  // its count of notifications, as a channel keeps it
  uint32_t offeredCount_ = 0;
  uint32_t answers_ = 0;              // items of the manager's notifications
  EntryAddress managerNotify_{0, 0};  // the manager's RequestRegion notify entry
  EntryAddress managerReady_{0, 0};   // its SendRegion ready entry
  std::unique_ptr<ring::Sender> sender_;
  std::unique_ptr<ring::Receiver> receiver_;
  int hangUp_ = -1;
  int bell_ = -1;
  int peerBell_ = -1;
};

}  // namespace

int main() {
  RawObject self;
  Flooder flooder(&self);
  return flooder.Run();
}
