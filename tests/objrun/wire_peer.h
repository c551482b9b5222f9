// WirePeer: a requester of the region manager that speaks the wire protocol
// by hand on a RawObject, for the peers that do what no runtime would
// (tests/manager/flooder.cc, bench/hostile_wire_peer.cc). It maps the
// channel objrun hands it, plays the handshakes of its connections as a
// well-behaved peer would (its subject's control entry to the manager's
// RequestRegion observer and, when it has one, its observer answered by the
// manager's SendRegion subject), keeps answering the lifecycle so that the
// run ends as usual, and from Start on strikes: what it writes then is the
// subclass's Strike.
//
// Single-threaded, like every object.
#ifndef TESTS_OBJRUN_WIRE_PEER_H_
#define TESTS_OBJRUN_WIRE_PEER_H_

#include <cstdint>
#include <memory>

#include "manager/protocol.h"
#include "platform/transport/channel_memory.h"
#include "platform/transport/ring.h"
#include "tests/objrun/raw_object.h"

class WirePeer {
 public:
  // The entries of the peer's subject and observer.
  static constexpr int32_t ControlSelector = 4;
  static constexpr int32_t ReadySelector = 5;
  static constexpr int32_t ConnectSelector = 6;
  static constexpr int32_t NotifySelector = 8;
  // The key it asks for: the tests' registrar registers it, and so does the
  // demo's.
  static constexpr int32_t Key = 3;

  // Registers `subject` as its subject's service and, when not null,
  // `observer` as its observer's, at Init.
  WirePeer(RawObject* self, const char* subject, const char* observer);
  virtual ~WirePeer() = default;
  WirePeer(const WirePeer&) = delete;
  WirePeer& operator=(const WirePeer&) = delete;

  // Until KindExit (0) or until the system has gone (1).
  int Run();

  // The messages it has written into its ring to the manager.
  uint64_t Written() const { return written_; }

 protected:
  // At Init, after the services are registered.
  virtual void Init() {}
  // From Start on, once a turn of the loop.
  virtual void Strike() = 0;
  // Whether it reads its ring while it strikes.
  virtual bool ReadsWhileStriking() const { return true; }
  // How long (ms) a turn of its strike waits for the system.
  virtual int StrikePauseMs() const { return 0; }
  // Whether a message of `kind` that it writes counts as offered to the
  // channel (its count beside the rings): the channel counts notifications
  // only.
  virtual bool Offers(uint32_t kind) const { return kind == wire::KindNotify; }
  // A message from the manager other than a handshake's.
  virtual void Heard(const Message& msg) { (void)msg; }

  // Writes one message into the ring to the manager and wakes it when it
  // may sleep; false when the ring has no room (or there is no ring yet).
  bool Write(uint32_t kind, int32_t selector, const void* payload, uint32_t bytes);
  // Rings the manager's doorbell of their channel.
  void RingPeer();

  // A page of its own holding a request for Key from its notify entry,
  // which the manager may attach when `attachable`; 0 when it cannot be made.
  MemoryRegionID MakeRequestPage(bool attachable);
  // A notification from its subject of `count` items, each the request in
  // `page`.
  wire::NotifyPayload Notification(uint32_t count, MemoryRegionID page) const;
  // A ready assert for its observer, handing nothing back.
  wire::ReadyPayload ReadyAssert() const;

  OID Self() const { return self_->Self(); }
  // The manager's RequestRegion notify entry and its SendRegion ready
  // entry, once their handshakes have told them (0 until then).
  const EntryAddress& ManagerNotify() const { return managerNotify_; }
  const EntryAddress& ManagerReady() const { return managerReady_; }

 private:
  bool FromSystem();
  void Lifecycle(int32_t selector);
  void Open(const wire::ChannelPayload& channel, const int* fds);
  void ReadRing();

  RawObject* self_;
  const char* subject_;
  const char* observer_;
  bool striking_ = false;
  bool exited_ = false;
  uint64_t written_ = 0;
  EntryAddress managerNotify_{0, 0};
  EntryAddress managerReady_{0, 0};
  std::unique_ptr<ring::Sender> sender_;
  std::unique_ptr<ring::Receiver> receiver_;
  channel::SenderWords* offered_ = nullptr;  // its count of notifications, as a channel keeps it
  uint32_t offeredCount_ = 0;
  int hangUp_ = -1;
  int bell_ = -1;
  int peerBell_ = -1;
};

#endif  // TESTS_OBJRUN_WIRE_PEER_H_
