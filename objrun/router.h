// The system's side of every message: it answers the calls that objects
// make to the system (services, shared memory, lifecycle answers), routes
// object-to-object messages along the connections that the service manager
// made, and drops with a line everything that is malformed or not allowed.
//
// Word 2 of a message from an object names its destination; the router
// replaces it with the sender's id before delivery, so no object can speak
// as another.
#ifndef OBJRUN_ROUTER_H_
#define OBJRUN_ROUTER_H_

#include <string>

#include "objrun/boot_file.h"
#include "objrun/connection_table.h"
#include "objrun/object_link.h"
#include "objrun/region_table.h"
#include "objrun/service_registry.h"

// What the router needs of the run: reaching the objects and naming them.
class ObjectDirectory {
 public:
  virtual ~ObjectDirectory() = default;
  // Hands a message (with descriptor `fd` when not null, and `instead` to
  // send when the descriptor cannot go: ObjectLink::Send) to object `to`.
  // False when it cannot take it.
  virtual bool Deliver(OID to, const void* msg, uint32_t bytes,
                       const SharedDescriptor& fd = nullptr, const void* instead = nullptr) = 0;
  // Whether `oid` names an object that is still running.
  virtual bool IsRunning(OID oid) const = 0;
  // "object 2 (path)".
  virtual std::string Describe(OID oid) const = 0;
  // Object `from` answered lifecycle message `selector` with `status`.
  virtual void LifecycleDone(OID from, int32_t selector, int32_t status) = 0;
};

class Router {
 public:
  // `objects` and `boot` must outlive the router. `regionLimit`: the most
  // regions one object may have in the region table.
  Router(ObjectDirectory* objects, const BootFile* boot, uint32_t regionLimit);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A datagram that object `from` sent. Takes its descriptor.
  void Handle(OID from, Datagram* datagram);

  // The service manager's round: for every connect line whose names are
  // registered, tells the observer's entry to connect to the subject's.
  void ConnectAll();
  // Whether every connection made has reported its handshake finished.
  bool ConnectionsSettled() const;
  // Reports each connection still waiting for its handshake.
  void ReportUnsettled(const std::string& seconds) const;

  // Object `oid` has gone, its link read to its end: its services are
  // withdrawn, its regions dealt with (RegionTable::ObjectGone) and its
  // connections removed. When it
  // died on its own, each connected peer hears KindDisconnect on its own
  // registered entry, naming the dead object's entry of that connection.
  void ObjectGone(OID oid, bool diedOnItsOwn);

 private:
  void Drop(OID from, const std::string& reason) const;
  void Reply(OID to, uint32_t call, sError status, uint32_t value);
  // The answer to an attach that carries `fd`; a failure when the
  // descriptor cannot go along.
  void ReplyWithDescriptor(OID to, uint32_t call, uint32_t value, const SharedDescriptor& fd);
  void SendToEntry(const EntryAddress& to, uint32_t kind, const void* payload, uint32_t bytes);

  void HandleSystemCall(OID from, Datagram* d, int fd);
  void RegisterService(OID from, const Datagram& d);
  void ShmNew(OID from, const Datagram& d, int fd);
  // Why a KindShmNew came without a descriptor, when objrun can tell (it
  // had no room for one); else empty.
  static std::string MissingMemfdReason();
  void ShmById(OID from, const Datagram& d);
  void Connected(OID from, const Datagram& d);
  void Route(OID from, Datagram* d);
  // Empty when an object-to-object message from `from` to `to` may go.
  std::string RouteProblem(OID from, OID to, const wire::MessageView& msg);
  // "<boot file>:<line>", and the same followed by the connect line's names.
  std::string Where(int line) const;
  std::string WhereAndWhat(int line) const;

  ObjectDirectory* objects_;
  const BootFile* boot_;
  ServiceRegistry services_;
  RegionTable regions_;
  ConnectionTable connections_;
};

#endif  // OBJRUN_ROUTER_H_
