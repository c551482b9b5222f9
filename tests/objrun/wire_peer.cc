/*
 * Plays one object's end of a channel by hand, message by message, against the manager at the
 * other end. Run alternates between draining the ring, striking and sleeping in poll, while
 * FromSystem takes what comes on the system socket. KindChannel must come first, because Open
 * makes the sender and receiver that Write and ReadRing work on. LifecycleInit registers the
 * services and LifecycleStart turns striking on. ReadRing plays both handshakes and keeps the
 * manager's entries they bring; other ring messages go to Heard.
 */
#include "tests/objrun/wire_peer.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "platform/os/os.h"

WirePeer::WirePeer(RawObject* self, const char* subject, const char* observer)
    : self_(self), subject_(subject), observer_(observer) {}

int WirePeer::Run() {
  for (;;) {
    if (receiver_ != nullptr && (!striking_ || ReadsWhileStriking())) ReadRing();
    if (striking_) {
      Strike();
    } else if (receiver_ != nullptr && receiver_->PrepareToSleep()) {
      // A true PrepareToSleep sends the loop back to read the ring again instead of into a poll
      // without a timeout.
      receiver_->Awake();
      continue;
    }
    // While it strikes it only glances at the system.
    pollfd watched[2] = {{RawObject::SystemSocket(), POLLIN, 0}, {bell_, POLLIN, 0}};
    // The bell is the second entry, so a count of 1 leaves it out while striking or before a
    // channel exists; its revents then stays 0 and the read below is skipped.
    poll(watched, striking_ || bell_ < 0 ? 1 : 2, striking_ ? StrikePauseMs() : -1);
    if (receiver_ != nullptr && !striking_) receiver_->Awake();
    if (!striking_ && (watched[1].revents & POLLIN) != 0) {
      uint64_t rung = 0;
      // Empties the doorbell; left readable, it would end every later poll at once.
      ssize_t ignored = read(bell_, &rung, sizeof(rung));
      (void)ignored;
    }
    // A hang-up goes to FromSystem too, where the failed receive ends Run with 1; only KindExit
    // makes it 0.
    if ((watched[0].revents & (POLLIN | POLLHUP)) == 0) continue;
    if (!FromSystem()) return exited_ ? 0 : 1;
  }
}

// One message from the system socket; false at KindExit or when the system
// has gone.
bool WirePeer::FromSystem() {
  Message msg;
  int fds[4];
  int count = 0;
  if (!self_->ReceiveRawWithFds(&msg, fds, &count)) return false;
  // A message shorter than the four header words counts as kind 0 and matches no case below.
  uint32_t kind = msg.size() >= 4 ? msg[1] : 0;
  if (kind == wire::KindChannel && count == 4) {
    Open(PayloadOf<wire::ChannelPayload>(msg), fds);
    return true;
  }
  // Only Open takes descriptors over; those that came with anything else are closed here so they
  // do not pile up.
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
    // This goes on the ring, so it relies on KindChannel having arrived before KindConnect;
    // without a sender Write returns false and no handshake starts.
    Write(wire::KindControl, connect.subject.selector, &control, sizeof(control));
  }
  if (kind == wire::KindLifecycle) Lifecycle(static_cast<int32_t>(msg[3]));
  return true;
}

void WirePeer::Lifecycle(int32_t selector) {
  if (selector == wire::LifecycleInit) {
    self_->RegisterService(ControlSelector, subject_);
    if (observer_ != nullptr) self_->RegisterService(ConnectSelector, observer_);
    Init();
  }
  if (selector == wire::LifecycleStart) striking_ = true;
  wire::LifecycleDonePayload done{selector, 0};
  self_->Send(wire::KindLifecycleDone, 0, 0, &done, sizeof(done));
}

void WirePeer::Open(const wire::ChannelPayload& channel, const int* fds) {
  void* memory = mmap(nullptr, channel::Bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fds[0], 0);
  // The mapping outlives its descriptor.
  close(fds[0]);
  hangUp_ = fds[1];
  bell_ = fds[2];
  peerBell_ = fds[3];
  if (memory == MAP_FAILED || channel.sendHalf > 1) return;
  // Each end sends on its own half and receives on the other: with sendHalf 0 this peer writes
  // ring 0 and reads ring 1.
  sender_ = std::make_unique<ring::Sender>(channel::RingOf(memory, channel.sendHalf));
  receiver_ = std::make_unique<ring::Receiver>(channel::RingOf(memory, 1 - channel.sendHalf));
  offered_ = channel::WordsOf(memory, channel.sendHalf);
}

// The handshakes, as the manager's ends play them: its observer's control
// to this peer's subject, its subject's acknowledgement to this peer's
// observer. Everything else goes to Heard.
void WirePeer::ReadRing() {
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
      // Passes the manager's status on to the system, subject entry first, then observer.
      wire::ConnectedPayload connected{ack.subjectControl, {Self(), ConnectSelector}, ack.status};
      self_->Send(wire::KindConnected, 0, 0, &connected, sizeof(connected));
    } else {
      Heard(msg);
    }
  }
}

bool WirePeer::Write(uint32_t kind, int32_t selector, const void* payload, uint32_t bytes) {
  if (sender_ == nullptr) return false;
  wire::Frame frame(kind, 0, selector, payload, bytes);
  // Counted before the send, so offered_ includes messages the ring then refuses, while written_
  // counts only those sent.
  if (Offers(kind)) offered_->offered.store(++offeredCount_);
  if (sender_->Send(frame.Words(), frame.Bytes()) != ring::Sender::Result::Sent) return false;
  ++written_;
  if (sender_->TakeWake()) RingPeer();
  return true;
}

void WirePeer::RingPeer() {
  uint64_t one = 1;
  ssize_t ignored = write(peerBell_, &one, sizeof(one));
  (void)ignored;
}

MemoryRegionID WirePeer::MakeRequestPage(bool attachable) {
  uint32_t page = 0;
  MemoryRegionID region = 0;
  void* base = nullptr;
  // The terms run in order and stop at the first failure, which returns 0; without attachable the
  // region is made but not allowed to anyone.
  if (GetPageSize(&page) != sSUCCESS ||
      NewSharedMemoryRegion(page, RegionMayBeShared, &region, &base) != sSUCCESS ||
      (attachable && AllowToAttachMemoryRegion(region, 1, 0, 0) != sSUCCESS)) {
    return 0;
  }
  RequestInfo info{Key, {Self(), NotifySelector}};
  std::memcpy(base, &info, sizeof(info));
  return region;
}

wire::NotifyPayload WirePeer::Notification(uint32_t count, MemoryRegionID page) const {
  wire::NotifyPayload notify{};
  notify.subject = EntryAddress{Self(), ControlSelector};
  notify.count = count;
  // All items name the same page, so a count of 3 gives three identical ones; count must fit the
  // items array, as nothing here checks it.
  for (uint32_t i = 0; i < count; ++i)
    notify.items[i] = wire::NotifyItem{page, 0, mgr::RequestItemSize};
  return notify;
}

wire::ReadyPayload WirePeer::ReadyAssert() const {
  wire::ReadyPayload ready{};
  ready.observerNotify = EntryAddress{Self(), NotifySelector};
  ready.command = wire::ReadyAssert;
  return ready;
}
