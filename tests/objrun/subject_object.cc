// A test object with one subject service, "Test.Data.S": control entry 4,
// ready entry 5. It answers the handshake and, by scenario, shares a region
// with its observer, dies, or sends where it may not.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "platform/os/os.h"
#include "tests/objrun/raw_object.h"

namespace {

constexpr int32_t ControlSelector = 4;
constexpr int32_t ReadySelector = 5;

class Subject {
 public:
  explicit Subject(RawObject* self)
      : self_(self), me_("subject " + std::to_string(self->Self()) + ": ") {}

  void Lifecycle(int32_t selector) {
    std::cout << me_ << LifecycleName(selector) << std::endl;
    if (selector == 0) self_->RegisterService(ControlSelector, "Test.Data.S");
    if (selector != 1) return;
    if (scenario_ == "kill") raise(SIGKILL);
    if (scenario_ == "region") ShareRegion();
    if (scenario_ == "lastwords") LastWords();
    if (scenario_ == "direct") Direct();
    if (scenario_ == "burst" || scenario_ == "unread") Burst();
    if (scenario_ == "overflow") Overflow();
    if (scenario_ == "unconnected") {
      // The observer announced notify entry 8, not 9.
      SendNotify(EntryAddress{notify_.oid, 9}, 0, 0);
      self_->Sync();
      std::cout << me_ << "sent to a notify entry nobody announced" << std::endl;
    }
  }

  void Message(const ::Message& msg) {
    uint32_t kind = msg[1];
    std::cout << me_ << "kind " << kind << " from " << msg[2] << " at " << msg[3];
    if (kind == wire::KindControl) {
      auto control = PayloadOf<wire::ControlPayload>(msg);
      notify_ = control.observerNotify;
      std::cout << ", notify " << EntryText(notify_) << std::endl;
      wire::ControlAckPayload ack{
          {self_->Self(), ControlSelector}, {self_->Self(), ReadySelector}, 0};
      self_->Send(wire::KindControlAck, control.observerConnect.oid,
                  control.observerConnect.selector, &ack, sizeof(ack));
    } else if (kind == wire::KindAccept) {
      std::cout << ", observer " << EntryText(PayloadOf<wire::AcceptPayload>(msg).observer)
                << std::endl;
    } else if (kind == wire::KindReady) {
      std::cout << ", command " << PayloadOf<wire::ReadyPayload>(msg).command << std::endl;
      if (scenario_ == "region") Ready();
    } else {
      std::cout << std::endl;
    }
  }

 private:
  static constexpr uint32_t OneItem =
      offsetof(wire::NotifyPayload, items) + sizeof(wire::NotifyItem);

  // A notification of one item; `offset` numbers it.
  wire::NotifyPayload Notification(MemoryRegionID id, uint32_t size, uint32_t offset = 0) const {
    wire::NotifyPayload notify{};
    notify.subject = EntryAddress{self_->Self(), ControlSelector};
    notify.count = 1;
    notify.items[0] = wire::NotifyItem{id, offset, size};
    return notify;
  }

  void SendNotify(const EntryAddress& to, MemoryRegionID id, uint32_t size) {
    wire::NotifyPayload notify = Notification(id, size);
    self_->Send(wire::KindNotify, to.oid, to.selector, &notify, OneItem);
  }

  // The same notification on the socket to objrun, which routes nothing,
  // and on the channel.
  void Direct() {
    wire::NotifyPayload notify = Notification(0, 0);
    wire::Frame frame(wire::KindNotify, notify_.oid, notify_.selector, &notify, OneItem);
    self_->SendOnSystemSocket(frame.Words(), frame.Bytes());
    self_->Send(wire::KindNotify, notify_.oid, notify_.selector, &notify, OneItem);
    std::cout << me_ << "sent on the system socket and on the channel" << std::endl;
  }

  // Notifications numbered 0, 1, ... and then a death at once: each was in
  // the channel before it. The first carries its pid as its size, for an
  // observer that waits for its end (scenario "unread").
  void Burst() {
    for (uint32_t i = 0; i < BurstCount; ++i) {
      wire::NotifyPayload notify = Notification(0, i == 0 ? static_cast<uint32_t>(getpid()) : 0, i);
      self_->Send(wire::KindNotify, notify_.oid, notify_.selector, &notify, OneItem);
    }
    raise(SIGKILL);
  }

  // More notifications than the channel holds, to an observer that does
  // not read: the send never blocks, and beyond the backlog it fails.
  void Overflow() {
    uint32_t taken = 0;
    for (uint32_t i = 0; i < OverflowCount; ++i) {
      wire::NotifyPayload notify = Notification(0, 0, i);
      if (self_->Offer(wire::KindNotify, notify_.oid, notify_.selector, &notify, OneItem)) ++taken;
    }
    std::cout << me_ << OverflowCount << " sent: " << taken << " taken, " << OverflowCount - taken
              << " refused" << std::endl;
  }

  static constexpr uint32_t BurstCount = 1000;
  static constexpr uint32_t OverflowCount = 3000;

  // Made but not yet attachable by others; its creator may attach it.
  void ShareRegion() {
    void* base = nullptr;
    std::cout << me_ << "new region: " << NewSharedMemoryRegion(4096, 2, &region_, &base)
              << std::endl;
    bytes_ = static_cast<volatile uint8_t*>(base);
    bytes_[0] = 0x5a;
    wire::ShmIdPayload attach{region_, {0, 0, 0}};
    int fd = -1;
    std::cout << me_ << "attach of its own region before allowing: "
              << self_->Call(wire::KindShmAttach, &attach, sizeof(attach), -1, nullptr, &fd)
              << (fd >= 0 ? ", with a descriptor" : ", no descriptor") << std::endl;
    if (fd >= 0) close(fd);
    SendNotify(notify_, region_, 4096);
  }

  // Sends a region it has let go of and ends: the observer reads of it
  // only after the end.
  void LastWords() {
    void* base = nullptr;
    if (NewSharedMemoryRegion(4096, 2, &region_, &base) != sSUCCESS ||
        AllowToAttachMemoryRegion(region_, 1, 0, 0) != sSUCCESS) {
      std::cout << me_ << "cannot share a region" << std::endl;
    }
    static_cast<volatile uint8_t*>(base)[0] = 0x5a;
    SendNotify(notify_, region_, 4096);
    std::cout << me_ << "delete: " << DeleteSharedMemoryRegion(region_) << std::endl;
    std::exit(0);
  }

  // The first ready message: allow and send again; the second: read back.
  void Ready() {
    if (++readies_ == 1) {
      std::cout << me_ << "allow: " << AllowToAttachMemoryRegion(region_, 1, 0, 0) << std::endl;
      SendNotify(notify_, region_, 4096);
      return;
    }
    std::cout << me_ << "byte 1 reads " << Hex(bytes_[1]) << std::endl;
    std::cout << me_ << "delete: " << DeleteSharedMemoryRegion(region_) << std::endl;
  }

  RawObject* self_;
  std::string me_;
  std::string scenario_ = Scenario();
  EntryAddress notify_{0, 0};
  MemoryRegionID region_ = 0;
  volatile uint8_t* bytes_ = nullptr;
  int readies_ = 0;
};

}  // namespace

int main() {
  RawObject self;
  Subject subject(&self);
  int result = self.Run([&](int32_t selector) { subject.Lifecycle(selector); },
                        [&](const Message& msg) { subject.Message(msg); });
  std::cout << "subject " << self.Self() << ": exit" << std::endl;
  return result;
}
