// A test object that plays a subject, "Test.Data.S" (control entry 4, ready
// entry 5), without the platform's end of its channel: it maps the memory
// of the channel objrun hands it and writes into its ring whatever it
// likes, word 2 included, as a process that does not play by the rules
// would. Its peer must stamp the true sender and check the rest. In the
// scenario "malformed" it writes messages its peer must drop, then breaks
// its ring with a length word beyond the largest message; in "oddword" the
// same, then breaks it with a length word that is no whole words; in "late" it plays a sender whose
// rings come late: pairs of empty notifications, the second rung for only
// after the observer has read both; in "drain" and "storm" it reads or
// floods the doorbell it may ring.
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include "platform/transport/channel_memory.h"
#include "platform/transport/ring.h"
#include "tests/objrun/malformed_cases.h"
#include "tests/objrun/raw_object.h"

namespace {

constexpr int32_t ControlSelector = 4;
constexpr int32_t ReadySelector = 5;
// Word 2 of everything it writes: an object that is not it.
constexpr uint32_t Forged = 9;
// Rings of the scenario "late": more than the idle rings a receiver hears in
// a second.
constexpr int LateRings = 400;

class Forger {
 public:
  explicit Forger(RawObject* self)
      : self_(self), me_("forger " + std::to_string(self->Self()) + ": ") {}

  int Run() {
    for (;;) {
      if (receiver_ != nullptr) ReadRing();
      if (receiver_ != nullptr && receiver_->PrepareToSleep()) {
        receiver_->Awake();
        continue;
      }
      pollfd watched[2] = {{RawObject::SystemSocket(), POLLIN, 0}, {bell_, POLLIN, 0}};
      poll(watched, 2, -1);
      if (receiver_ != nullptr) receiver_->Awake();
      if ((watched[1].revents & POLLIN) != 0) {
        uint64_t rung = 0;
        ssize_t ignored = read(bell_, &rung, sizeof(rung));
        (void)ignored;
      }
      if ((watched[0].revents & (POLLIN | POLLHUP)) == 0) continue;
      Message msg;
      int fds[4];
      int count = 0;
      if (!self_->ReceiveRawWithFds(&msg, fds, &count)) return 1;
      uint32_t kind = msg.size() >= 4 ? msg[1] : 0;
      if (kind == wire::KindExit) return 0;
      if (kind == wire::KindChannel && count == 4) {
        Open(PayloadOf<wire::ChannelPayload>(msg), fds);
      } else {
        for (int i = 0; i < count; ++i) close(fds[i]);
      }
      if (kind == wire::KindLifecycle) Lifecycle(static_cast<int32_t>(msg[3]));
    }
  }

 private:
  void Lifecycle(int32_t selector) {
    std::cout << me_ << LifecycleName(selector) << std::endl;
    if (selector == 0) self_->RegisterService(ControlSelector, "Test.Data.S");
    if (selector == 1 && (Scenario() == "malformed" || Scenario() == "oddword")) {
      WriteMalformed();
    } else if (selector == 1 && (Scenario() == "drain" || Scenario() == "storm")) {
      PlayWithTheBell(Scenario() == "drain");
    } else if (selector == 1 && Scenario() == "late") {
      RingLate();
    } else if (selector == 1) {
      // Its own entry as the subject: arrives, from this object.
      Notify(EntryAddress{self_->Self(), ControlSelector});
      // Another object's entry as the subject: dropped by the observer.
      Notify(EntryAddress{Forged, ControlSelector});
      std::cout << me_ << "wrote two notifications with word 2 = " << Forged << std::endl;
    }
    wire::LifecycleDonePayload done{selector, 0};
    self_->Send(wire::KindLifecycleDone, 0, 0, &done, sizeof(done));
  }

  // Every message of ChannelMalformedCases, then one that is well formed;
  // once the observer has told it ready for that one, the ring is broken.
  void WriteMalformed() {
    const std::vector<MalformedCase> cases = ChannelMalformedCases(self_->Self(), notify_.oid);
    for (const MalformedCase& c : cases) {
      if (sender_ == nullptr ||
          sender_->Send(c.words.data(), c.bytes) != ring::Sender::Result::Sent) {
        std::cout << me_ << "cannot write " << c.name << std::endl;
      }
    }
    Notify(EntryAddress{self_->Self(), ControlSelector});
    std::cout << me_ << "wrote " << cases.size() << " malformed messages and a notification"
              << std::endl;
    breakAtReady_ = true;
  }

  // A length word where its next message goes (the receiver's position,
  // once it has read the rest) that is no message's: beyond the largest
  // one, or (oddword) not whole words.
  void BreakRing() {
    auto* header = static_cast<ring::Header*>(sendMemory_);
    uint8_t* data = static_cast<uint8_t*>(sendMemory_) + sizeof(ring::Header);
    const uint32_t length = Scenario() == "oddword" ? 18 : wire::MaxMessageBytes + 4;
    std::memcpy(data + (header->head.load() & (ring::DataBytes - 1)), &length, 4);
    std::cout << me_ << "wrote a length word of " << length << " bytes in its ring" << std::endl;
    RingPeer();
  }

  void Open(const wire::ChannelPayload& channel, const int* fds) {
    void* memory = mmap(nullptr, channel::Bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fds[0], 0);
    close(fds[0]);
    hangUp_ = fds[1];
    bell_ = fds[2];
    peerBell_ = fds[3];
    if (memory == MAP_FAILED || channel.sendHalf > 1) {
      std::cout << me_ << "cannot map the channel" << std::endl;
      return;
    }
    sendMemory_ = channel::RingOf(memory, channel.sendHalf);
    sender_ = std::make_unique<ring::Sender>(sendMemory_);
    receiver_ = std::make_unique<ring::Receiver>(channel::RingOf(memory, 1 - channel.sendHalf));
  }

  // The observer's control: answered with its own entries, word 2 forged.
  void ReadRing() {
    uint32_t words[wire::MaxMessageBytes / 4];
    uint32_t bytes = 0;
    while (receiver_->Receive(words, &bytes) == ring::Receiver::Result::Message) {
      if (words[1] == wire::KindReady && breakAtReady_) {
        breakAtReady_ = false;
        BreakRing();
      }
      if (words[1] != wire::KindControl) continue;
      Message msg(words, words + bytes / 4);
      auto control = PayloadOf<wire::ControlPayload>(msg);
      notify_ = control.observerNotify;
      wire::ControlAckPayload ack{
          {self_->Self(), ControlSelector}, {self_->Self(), ReadySelector}, 0};
      Write(wire::KindControlAck, control.observerConnect.selector, &ack, sizeof(ack));
    }
  }

  void Notify(const EntryAddress& subject) {
    wire::NotifyPayload notify{};
    notify.subject = subject;
    notify.count = 1;
    Write(wire::KindNotify, notify_.selector, &notify, wire::NotifyLayout.Bytes(1));
  }

  // `ring` false: the observer is not woken.
  void Write(uint32_t kind, int32_t selector, const void* payload, uint32_t bytes,
             bool ring = true) {
    wire::Frame frame(kind, Forged, selector, payload, bytes);
    if (sender_ == nullptr ||
        sender_->Send(frame.Words(), frame.Bytes()) != ring::Sender::Result::Sent) {
      std::cout << me_ << "cannot write on the channel" << std::endl;
      return;
    }
    if (ring) RingPeer();
  }

  // A process of its own (it dies with the forger) that, until the run
  // ends, reads the doorbell it may ring (`drain`: takes the wake-ups that
  // would reach the observer through it) or rings it without writing
  // anything (a storm). Either touches only this channel of the observer.
  void PlayWithTheBell(bool drain) {
    std::cout << me_ << (drain ? "drains" : "floods") << " the observer's doorbell" << std::endl;
    pid_t forger = getpid();
    if (fork() != 0) return;
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != forger) _exit(0);
    for (;;) {
      uint64_t value = 1;
      ssize_t ignored =
          drain ? read(peerBell_, &value, sizeof(value)) : write(peerBell_, &value, sizeof(value));
      (void)ignored;
      usleep(drain ? 20 : 100);
    }
  }

  // LateRings pairs of notifications without items, each rung for once,
  // the second late: written without a ring, and rung for only when the
  // observer has read the first and is going to sleep, as a sender does
  // that is held up between its write and its ring. The observer reads
  // both before it hears the second ring, yet every ring came for a
  // message.
  void RingLate() {
    auto* header = static_cast<ring::Header*>(sendMemory_);
    wire::NotifyPayload notify{};
    notify.subject = EntryAddress{self_->Self(), ControlSelector};
    const uint32_t bytes = wire::NotifyLayout.Bytes(0);
    for (int i = 0; i < LateRings && header != nullptr; ++i) {
      Write(wire::KindNotify, notify_.selector, &notify, bytes);
      const uint32_t firstEnd = header->head.load();
      Write(wire::KindNotify, notify_.selector, &notify, bytes, false);
      // Until the observer has read the first and said it may sleep.
      for (int waited = 0; waited < 100000; ++waited) {
        bool firstRead = static_cast<int32_t>(header->tail.load() - firstEnd) >= 0;
        if (firstRead && header->receiverWaiting.load() == 1) break;
        usleep(10);
      }
      RingPeer();
      usleep(200);  // the observer hears it before the next pair is written
    }
    std::cout << me_ << "rang late " << LateRings << " times" << std::endl;
  }

  // Wakes the observer, whether or not it said it may sleep.
  void RingPeer() {
    uint64_t one = 1;
    ssize_t ignored = write(peerBell_, &one, sizeof(one));
    (void)ignored;
  }

  RawObject* self_;
  std::string me_;
  void* sendMemory_ = nullptr;
  bool breakAtReady_ = false;
  std::unique_ptr<ring::Sender> sender_;
  std::unique_ptr<ring::Receiver> receiver_;
  int hangUp_ = -1;
  int bell_ = -1;
  int peerBell_ = -1;
  EntryAddress notify_{0, 0};
};

}  // namespace

int main() {
  RawObject self;
  Forger forger(&self);
  int result = forger.Run();
  std::cout << "forger " << self.Self() << ": exit" << std::endl;
  return result;
}
