// A test object with one observer service, "Test.Data.O": connect entry 6,
// notify entry 8. It performs the handshake when objrun connects it, and
// in the region scenario attaches what its subject sends.
#include <errno.h>
#include <poll.h>
#include <sys/pidfd.h>
#include <unistd.h>

#include <iostream>
#include <map>

#include "platform/os/os.h"
#include "tests/objrun/raw_object.h"

namespace {

constexpr int32_t ConnectSelector = 6;
constexpr int32_t NotifySelector = 8;

class Observer {
 public:
  explicit Observer(RawObject* self)
      : self_(self), me_("observer " + std::to_string(self->Self()) + ": ") {}

  void Lifecycle(int32_t selector) {
    std::cout << me_ << LifecycleName(selector) << std::endl;
    if (selector == 0) self_->RegisterService(ConnectSelector, "Test.Data.O");
    if (selector == 2 && Scenario() == "lastwords") AttachAgain();
    // Reads nothing more, ever: objrun kills it at the end.
    if (selector == 1 && Scenario() == "overflow") pause();
  }

  void Message(const ::Message& msg) {
    uint32_t kind = msg[1];
    if (kind == wire::KindControlAck && Scenario() == "flood") {
      return CountAck(PayloadOf<wire::ControlAckPayload>(msg));
    }
    if (kind == wire::KindNotify && Numbered()) {
      // Numbered by their senders: counted when they come in order.
      wire::NotifyItem item = PayloadOf<wire::NotifyPayload>(msg).items[0];
      if (item.offset == inOrder_) ++inOrder_;
      if (item.offset == 0 && Scenario() == "unread") AwaitEnd(static_cast<pid_t>(item.size));
      return;
    }
    std::cout << me_ << "kind " << kind << " from " << msg[2] << " at " << msg[3];
    if (kind == wire::KindConnect) {
      subject_ = PayloadOf<wire::ConnectPayload>(msg).subject;
      std::cout << ", subject " << EntryText(subject_) << std::endl;
      Connect();
    } else if (kind == wire::KindControlAck) {
      auto ack = PayloadOf<wire::ControlAckPayload>(msg);
      ready_ = ack.subjectReady;
      std::cout << ", ready " << EntryText(ready_) << std::endl;
      if (Scenario() == "unsettled") return;  // never reports the handshake finished
      wire::ConnectedPayload connected{subject_, {self_->Self(), ConnectSelector}, 0};
      self_->Send(wire::KindConnected, 0, 0, &connected, sizeof(connected));
    } else if (kind == wire::KindDisconnect) {
      std::cout << ", peer " << EntryText(PayloadOf<wire::DisconnectPayload>(msg).peer);
      if (Numbered()) std::cout << ", after " << inOrder_ << " notifications in order";
      std::cout << std::endl;
      if (Scenario() == "lastwords") AttachLate();
    } else if (kind == wire::KindNotify) {
      auto notify = PayloadOf<wire::NotifyPayload>(msg);
      std::cout << ", " << notify.count << " item(s)" << std::endl;
      if (Scenario() == "region") Attach(notify.items[0].memoryID);
      if (Scenario() == "lastwords") late_ = notify.items[0].memoryID;
      // The forger breaks its ring once told ready.
      if (Scenario() == "malformed" || Scenario() == "oddword") AssertReady();
    } else {
      std::cout << std::endl;
    }
  }

 private:
  void Connect() {
    OID me = self_->Self();
    if (Scenario() == "unconnected") {
      // A notify entry of another object, claimed as this one's.
      wire::ControlPayload forged{{me, ConnectSelector}, {me + 1, NotifySelector}, 0, 1, 1};
      self_->Send(wire::KindControl, subject_.oid, subject_.selector, &forged, sizeof(forged));
      // From an entry of its own that the service manager did not connect.
      wire::ControlPayload stray{{me, ConnectSelector + 1}, {me, NotifySelector}, 0, 1, 1};
      self_->Send(wire::KindControl, subject_.oid, subject_.selector, &stray, sizeof(stray));
    }
    wire::ControlPayload control{{me, ConnectSelector}, {me, NotifySelector}, 0, 1, 1};
    // Word 2 names the subject here; objrun delivers it with this object's id.
    self_->Send(wire::KindControl, subject_.oid, subject_.selector, &control, sizeof(control));
    if (Scenario() == "unconnected") {
      // A second control of the same connection, announcing entry 9: it
      // changes nothing at objrun.
      wire::ControlPayload again{{me, ConnectSelector}, {me, NotifySelector + 1}, 0, 1, 1};
      self_->Send(wire::KindControl, subject_.oid, subject_.selector, &again, sizeof(again));
    }
    if (Scenario() == "flood") {
      // A control for each of many notify entries of its own, without reading.
      for (int32_t i = 0; i < Flood; ++i) {
        wire::ControlPayload more{{me, ConnectSelector}, {me, 100 + i}, 0, 1, 1};
        self_->Send(wire::KindControl, subject_.oid, subject_.selector, &more, sizeof(more));
      }
    }
  }

  void CountAck(const wire::ControlAckPayload& ack) {
    ++acks_[ack.status];
    if (acks_.size() == 1 && acks_.begin()->second == 1) {
      // The first answer settles the handshake that objrun waits for.
      wire::ConnectedPayload connected{subject_, {self_->Self(), ConnectSelector}, ack.status};
      self_->Send(wire::KindConnected, 0, 0, &connected, sizeof(connected));
    }
    int total = 0;
    for (const auto& count : acks_) total += count.second;
    if (total < Flood + 1) return;
    std::cout << me_ << "answers:";
    for (const auto& count : acks_) std::cout << " " << count.second << " with " << count.first;
    std::cout << std::endl;
  }

  // Attaches the region of the last notification only once its sender has
  // ended; then lets go of it. Once this object has told objrun that it has
  // read the sender's channel to its end (after this entry), nobody holds it.
  void AttachLate() {
    void* base = nullptr;
    uint32_t size = 0;
    sError status = AttachMemoryRegion(late_, &base, &size);
    std::cout << me_ << "attach after the sender ended: " << status;
    if (status == sSUCCESS) {
      std::cout << ", byte 0 reads " << Hex(static_cast<volatile uint8_t*>(base)[0]);
    }
    std::cout << std::endl;
    DetachMemoryRegion(late_);
  }

  // The scenarios in which the subject sends a burst of numbered
  // notifications and dies.
  static bool Numbered() { return Scenario() == "burst" || Scenario() == "unread"; }

  // Stays inside the entry until process `pid` (the sender) has ended
  // (at most 10 s), so that everything it sent after this message waits
  // unread when its channel hangs up.
  void AwaitEnd(pid_t pid) {
    int ended = pidfd_open(pid, 0);
    // No such process: it has ended and been reaped already.
    bool gone = ended < 0 && errno == ESRCH;
    if (ended >= 0) {
      pollfd exit{ended, POLLIN, 0};
      gone = poll(&exit, 1, 10000) == 1;
      close(ended);
    }
    std::cout << me_
              << (gone ? "held its entry until the sender had ended"
                       : "cannot tell the sender's end")
              << std::endl;
  }

  void AttachAgain() {
    wire::ShmIdPayload again{late_, {0, 0, 0}};
    std::cout << me_ << "attach after detaching: "
              << self_->Call(wire::KindShmAttach, &again, sizeof(again), -1, nullptr, nullptr)
              << std::endl;
  }

  // As many as the channel's ring and its backlog hold: sent within one
  // entry, none is dropped.
  static constexpr int32_t Flood = 2000;

  void Attach(MemoryRegionID id) {
    void* base = nullptr;
    uint32_t size = 0;
    sError status = AttachMemoryRegion(id, &base, &size);
    std::cout << me_ << "attach: " << status;
    if (status == sSUCCESS) {
      auto* bytes = static_cast<volatile uint8_t*>(base);
      std::cout << ", size " << size << ", byte 0 reads " << Hex(bytes[0]) << std::endl;
      bytes[1] = 0xa5;
    } else {
      std::cout << std::endl;
      wire::ShmIdPayload allow{id, {1, 0, 0}};
      std::cout << me_ << "allow of another's region: "
                << self_->Call(wire::KindShmAllow, &allow, sizeof(allow), -1, nullptr, nullptr)
                << std::endl;
    }
    wire::ShmIdPayload remove{id, {0, 0, 0}};
    if (status == sSUCCESS) {
      std::cout << me_ << "delete of another's region: "
                << self_->Call(wire::KindShmDelete, &remove, sizeof(remove), -1, nullptr, nullptr)
                << std::endl;
    }
    AssertReady();
  }

  void AssertReady() {
    wire::ReadyPayload ready{};
    ready.observerNotify = EntryAddress{self_->Self(), NotifySelector};
    ready.command = wire::ReadyAssert;
    self_->Send(wire::KindReady, ready_.oid, ready_.selector, &ready,
                offsetof(wire::ReadyPayload, regions));
  }

  RawObject* self_;
  std::string me_;
  EntryAddress subject_{0, 0};
  EntryAddress ready_{0, 0};
  MemoryRegionID late_ = 0;
  uint32_t inOrder_ = 0;         // notifications numbered 0, 1, ... received so far
  std::map<int32_t, int> acks_;  // answers to the flood of controls, by status
};

}  // namespace

int main() {
  RawObject self;
  Observer observer(&self);
  int result = self.Run([&](int32_t selector) { observer.Lifecycle(selector); },
                        [&](const Message& msg) { observer.Message(msg); });
  std::cout << "observer " << self.Self() << ": exit" << std::endl;
  return result;
}
