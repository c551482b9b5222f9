// Two hostile peers of the region manager that speak the wire protocol by
// hand (tests/objrun/raw_object.h), run beside the demo by
// bench/hostile_peers.sh. Each maps the channel that objrun hands it, plays
// the handshakes of its connections as a well-behaved peer would, and from
// Start on does what no runtime would. One program; the role is the name it
// is started as (a link), its scenario a line "scenario deaf|storm" of
// $PROBE_DIR/<role>.script.
//
//   deaf   a requester, "Deaf.RequestRegion.RequestInfo.S" and
//          "Deaf.ReceiveRegion.SMMSharedMemRegion.O": from Start on it never
//          reads its ring again, and writes into its ring to the manager,
//          whenever the ring has room and whatever the manager's readiness,
//          a notification of 13 requests for key 3 (one page of its own, the
//          same item 13 times) and a ready for its observer
//   storm  a subject, "Storm.RequestRegion.RequestInfo.S": from Start on it
//          rings the manager's doorbell of their channel in a tight loop,
//          and writes nothing
//
// Both keep answering the lifecycle, so that the run ends as usual. Neither
// prints anything on standard output.
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "manager/protocol.h"
#include "platform/os/os.h"
#include "platform/transport/channel_memory.h"
#include "platform/transport/ring.h"
#include "region/request_info.h"
#include "tests/objrun/raw_object.h"

namespace {

constexpr int32_t ControlSelector = 4;
constexpr int32_t ReadySelector = 5;
constexpr int32_t ConnectSelector = 6;
constexpr int32_t NotifySelector = 8;
// The key the deaf peer asks for: the demo's registrar registers it.
constexpr int32_t Key = 3;
// Rings of the storm between two looks at the system socket.
constexpr int RingsPerLook = 4096;

class WirePeer {
 public:
  explicit WirePeer(RawObject* self) : self_(self), deaf_(Scenario() == "deaf") {}

  int Run() {
    for (;;) {
      if (striking_) {
        Strike();
      } else if (receiver_ != nullptr) {
        ReadRing();
        if (receiver_->PrepareToSleep()) {
          receiver_->Awake();
          continue;
        }
      }
      // While it strikes it only glances at the system: a full ring waits
      // a millisecond for room, a storm not at all.
      int timeout = !striking_ ? -1 : deaf_ ? 1 : 0;
      pollfd watched[2] = {{RawObject::SystemSocket(), POLLIN, 0}, {bell_, POLLIN, 0}};
      poll(watched, striking_ || bell_ < 0 ? 1 : 2, timeout);
      if (receiver_ != nullptr && !striking_) receiver_->Awake();
      if (!striking_ && (watched[1].revents & POLLIN) != 0) {
        uint64_t rung = 0;
        ssize_t ignored = read(bell_, &rung, sizeof(rung));
        (void)ignored;
      }
      if ((watched[0].revents & (POLLIN | POLLHUP)) == 0) continue;
      if (!FromSystem()) return exited_ ? 0 : 1;
    }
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
    if (!deaf_) {
      self_->RegisterService(ControlSelector, "Storm.RequestRegion.RequestInfo.S");
      return;
    }
    self_->RegisterService(ControlSelector, "Deaf.RequestRegion.RequestInfo.S");
    self_->RegisterService(ConnectSelector, "Deaf.ReceiveRegion.SMMSharedMemRegion.O");
    // The request: one page that the manager may map, asked for 13 times a
    // notification. Made now, before anything of a connection can arrive
    // while the call waits for its answer.
    uint32_t page = 0;
    void* base = nullptr;
    if (GetPageSize(&page) != sSUCCESS ||
        NewSharedMemoryRegion(page, RegionMayBeShared, &request_, &base) != sSUCCESS ||
        AllowToAttachMemoryRegion(request_, 1, 0, 0) != sSUCCESS) {
      request_ = 0;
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

  // The handshakes, as the manager's ends play them: its observer's control
  // to this peer's subject, its subject's acknowledgement to this peer's
  // observer. Everything else is let go.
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
      }
    }
  }

  void Strike() {
    if (!deaf_) {
      for (int i = 0; i < RingsPerLook; ++i) RingPeer();
      return;
    }
    if (request_ == 0 || managerNotify_.selector == 0 || managerReady_.selector == 0) return;
    wire::NotifyPayload notify{};
    notify.subject = EntryAddress{Self(), ControlSelector};
    notify.count = wire::MaxItems;
    for (wire::NotifyItem& item : notify.items) item = wire::NotifyItem{request_, 0, 12};
    wire::ReadyPayload ready{};
    ready.observerNotify = EntryAddress{Self(), NotifySelector};
    ready.command = wire::ReadyAssert;
    while (Write(wire::KindNotify, managerNotify_.selector, &notify,
                 wire::NotifyLayout.Bytes(wire::MaxItems)) &&
           Write(wire::KindReady, managerReady_.selector, &ready, wire::ReadyLayout.Bytes(0))) {
    }
  }

  // Writes one message into the ring to the manager and wakes it when it
  // may sleep; false when the ring has no room.
  bool Write(uint32_t kind, int32_t selector, const void* payload, uint32_t bytes) {
    if (sender_ == nullptr) return false;
    wire::Frame frame(kind, 0, selector, payload, bytes);
    // Every message moves its count, a notification or not.
    offered_->offered.store(++offeredCount_);
    if (sender_->Send(frame.Words(), frame.Bytes()) != ring::Sender::Result::Sent) return false;
    if (sender_->TakeWake()) RingPeer();
    return true;
  }

  void RingPeer() {
    uint64_t one = 1;
    ssize_t ignored = write(peerBell_, &one, sizeof(one));
    (void)ignored;
  }

  OID Self() const { return self_->Self(); }

  RawObject* self_;
  bool deaf_;
  bool striking_ = false;
  bool exited_ = false;
  MemoryRegionID request_ = 0;
  EntryAddress managerNotify_{0, 0};  // the manager's RequestRegion notify entry
  EntryAddress managerReady_{0, 0};   // its SendRegion ready entry
  std::unique_ptr<ring::Sender> sender_;
  std::unique_ptr<ring::Receiver> receiver_;
  channel::SenderWords* offered_ = nullptr;  // its count of notifications, as a channel keeps it
  uint32_t offeredCount_ = 0;
  int hangUp_ = -1;
  int bell_ = -1;
  int peerBell_ = -1;
};

}  // namespace

int main() {
  RawObject self;
  WirePeer peer(&self);
  return peer.Run();
}
