/*
 * Stands between the objects of a run: takes each datagram an object sent, checks it, and either
 * carries it out as a system call or forwards it to another object. Handle is the way in and leads
 * to HandleSystemCall or Route. ConnectAll joins registered services as the boot file lists them
 * and sends each observer a KindConnect; the handshake that follows passes through Route, and
 * KindConnected marks it settled. The connection table is shared by these steps, since Route lets
 * messages pass only between joined objects. ObjectGone takes an object out of the tables again.
 */
#include "tools/router.h"

#include <unistd.h>

#include <cassert>
#include <cstring>
#include <initializer_list>
#include <set>
#include <utility>

#include "tools/report.h"

namespace {

constexpr uint32_t kHeaderBytes = sizeof(wire::Header);

// The payload of a message whose length CheckObjectMessage has confirmed.
template <typename Payload>
Payload PayloadOf(const Datagram& d) {
  Payload payload;
  // Copied out instead of cast, because reading the word array through another struct type would
  // break the aliasing rules. The size comes from Payload alone, so the type must be the one that
  // belongs to the message's kind.
  std::memcpy(&payload, d.words + kHeaderBytes / 4, sizeof(payload));
  return payload;
}

// The first entry of a ready message or a notification: the one that claims
// to be the sender's (ReadyPayload::observerNotify, NotifyPayload::subject).
EntryAddress LeadingEntry(const Datagram& d) { return PayloadOf<EntryAddress>(d); }

// The fourth header word, kept unsigned in the datagram while selectors are signed.
int32_t SelectorOf(const Datagram& d) { return static_cast<int32_t>(d.words[3]); }

std::string NotSendersEntry(uint32_t kind, const char* field, const EntryAddress& entry) {
  return KindName(kind) + " gives " + field + " " + EntryText(entry) +
         ", which is not an entry of the sender";
}

// Empty when every named entry is one of `from`'s, else the first that is not.
std::string NotSendersEntries(uint32_t kind, OID from,
                              std::initializer_list<std::pair<const char*, EntryAddress>> fields) {
  for (const auto& field : fields) {
    // Only the object id is compared; whether the object really has an entry with that selector is
    // not looked at.
    if (field.second.oid != from) return NotSendersEntry(kind, field.first, field.second);
  }
  return "";
}

}  // namespace

Router::Router(ObjectDirectory* objects, const BootFile* boot) : objects_(objects), boot_(boot) {}

void Router::Handle(OID from, Datagram* d) {
  // Takes the descriptor out of the datagram, so that whoever holds the datagram finds -1 and does
  // not close it a second time. Each path below has to close it or pass it on.
  int fd = d->fd;
  d->fd = -1;
  std::string reason;
  if (!CheckObjectMessage(*d, &reason)) {
    if (fd >= 0) close(fd);
    Drop(from, reason);
    return;
  }
  // The check has already refused unknown and system-only kinds, so what is not for the system is
  // for an object.
  if (RouteOf(d->words[1]) == KindRoute::kToSystem) {
    HandleSystemCall(from, d, fd);
    return;
  }
  // Descriptors travel only with the shared memory calls.
  if (fd >= 0) close(fd);
  Route(from, d);
}

void Router::HandleSystemCall(OID from, Datagram* d, int fd) {
  uint32_t kind = d->words[1];
  // Handled ahead of the others because it is the one system call that takes a descriptor; for the
  // rest, one that came along is closed just below.
  if (kind == wire::KindShmNew) {
    ShmNew(from, *d, fd);
    return;
  }
  if (fd >= 0) close(fd);
  // The remaining kinds that RouteOf sends to the system each have a case here. A new one without
  // a case would be ignored silently.
  switch (kind) {
    case wire::KindLifecycleDone: {
      auto done = PayloadOf<wire::LifecycleDonePayload>(*d);
      objects_->LifecycleDone(from, done.selector, done.status);
      break;
    }
    case wire::KindRegisterService:
      RegisterService(from, *d);
      break;
    case wire::KindWithdrawServices:
      services_.WithdrawAll(from);
      break;
    case wire::KindShmAllow:
    case wire::KindShmDelete:
    case wire::KindShmAttach:
      ShmById(from, *d);
      break;
    case wire::KindConnected:
      Connected(from, *d);
      break;
  }
}

void Router::RegisterService(OID from, const Datagram& d) {
  auto request = PayloadOf<wire::RegisterServicePayload>(d);
  // An object may register only its own entries; otherwise it could direct a service's connections
  // to another object.
  if (request.entry.oid != from) {
    Drop(from, NotSendersEntry(wire::KindRegisterService, "entry", request.entry));
    return;
  }
  // Has to come before the std::string is built, which reads up to the first NUL and would run
  // past the field without one.
  if (std::memchr(request.name, '\0', sizeof(request.name)) == nullptr) {
    Drop(from, "KindRegisterService: the name is not ended by a NUL within " +
                   std::to_string(sizeof(request.name)) + " bytes");
    return;
  }
  std::string name(request.name);
  EntryAddress holder{};
  // The earlier registration stands and `holder` tells whose it is. The refused object gets no
  // reply; the clash shows only on standard error.
  if (!services_.Register(name, request.entry, &holder)) {
    Report("service \"" + name + "\" of " + objects_->Describe(from) + " at " +
           EntryText(request.entry) + " not registered: " + objects_->Describe(holder.oid) +
           " registered it first, at " + EntryText(holder));
  }
}

void Router::ShmNew(OID from, const Datagram& d, int fd) {
  auto request = PayloadOf<wire::ShmNewPayload>(d);
  MemoryRegionID id = 0;
  // `fd` is -1 when the message brought no descriptor.
  sError status = regions_.Add(from, fd, request.size, &id);
  // Other failures are not reported here; the caller learns of them from the status in the reply.
  if (status == sINVALID) {
    Report("refused KindShmNew from " + objects_->Describe(from) + ": no memfd of at least " +
           std::to_string(request.size) +
           " bytes, open for reading and writing and sealed against shrinking, came with it");
  }
  Reply(from, wire::KindShmNew, status, status == sSUCCESS ? id : 0, -1);
}

void Router::ShmById(OID from, const Datagram& d) {
  uint32_t kind = d.words[1];
  auto request = PayloadOf<wire::ShmIdPayload>(d);
  // Attaching is kept apart because its reply carries a size and a descriptor, while allow and
  // delete return just a status.
  if (kind == wire::KindShmAttach) {
    int fd = -1;
    uint32_t size = 0;
    sError status = regions_.Attach(from, request.id, &fd, &size);
    Reply(from, kind, status, size, status == sSUCCESS ? fd : -1);
    return;
  }
  sError status = kind == wire::KindShmAllow ? regions_.Allow(from, request.id)
                                             : regions_.Delete(from, request.id);
  Reply(from, kind, status, 0, -1);
}

void Router::Connected(OID from, const Datagram& d) {
  auto report = PayloadOf<wire::ConnectedPayload>(d);
  if (report.observer.oid != from) {
    Drop(from, NotSendersEntry(wire::KindConnected, "observer", report.observer));
    return;
  }
  // The pair must be one that ConnectAll added, so an object cannot declare a connection of its
  // own making.
  Connection* connection = connections_.Find(report.subject, report.observer);
  if (connection == nullptr) {
    Drop(from, "KindConnected for " + EntryText(report.subject) + " -> " +
                   EntryText(report.observer) + ", a connection the service manager did not make");
    return;
  }
  // Set whatever the status is: a failed handshake is over too, and ConnectionsSettled must not go
  // on waiting for it.
  connection->settled = true;
  if (report.status != 0) {
    Report(WhereAndWhat(connection->line) + ": the handshake ended with status " +
           std::to_string(report.status));
  }
}

void Router::Route(OID from, Datagram* d) {
  OID to = d->words[2];
  // Checked before anything is recorded or changed, so a refused message leaves no trace in the
  // connection table.
  std::string problem = RouteProblem(from, to, *d);
  if (!problem.empty()) {
    Drop(from, problem);
    return;
  }
  // The observer's control message tells the subject where to send notifications. The entry is
  // noted before delivery so that it is known by the time the subject uses it; without it
  // RouteProblem would refuse the KindNotify.
  if (d->words[1] == wire::KindControl) {
    connections_.AnnounceNotify(to, PayloadOf<wire::ControlPayload>(*d).observerNotify);
  }
  // The destination gives way to the sender's id, which is how the receiver learns whom the
  // message came from. Code after this must use `to`, as the word no longer holds it.
  d->words[2] = from;
  if (!objects_->Deliver(to, d->words, d->bytes, -1)) {
    Drop(from, KindName(d->words[1]) + " to " + objects_->Describe(to) +
                   ": the object takes no more messages");
  }
}

std::string Router::RouteProblem(OID from, OID to, const Datagram& d) {
  uint32_t kind = d.words[1];
  // `to` is whatever nonzero number the sender wrote, so this test comes before the connection
  // table is asked.
  if (!objects_->IsRunning(to)) {
    return KindName(kind) + " to object " + std::to_string(to) + ", which is not running";
  }
  if (!connections_.Joined(from, to)) {
    return KindName(kind) + " to " + objects_->Describe(to) + ": the objects are not connected";
  }
  switch (kind) {
    case wire::KindControl: {
      auto control = PayloadOf<wire::ControlPayload>(d);
      // Fields are tested in the order listed and the first foreign one is named.
      return NotSendersEntries(kind, from,
                               {{"observerConnect", control.observerConnect},
                                {"observerNotify", control.observerNotify}});
    }
    case wire::KindControlAck: {
      auto ack = PayloadOf<wire::ControlAckPayload>(d);
      return NotSendersEntries(
          kind, from, {{"subjectControl", ack.subjectControl}, {"subjectReady", ack.subjectReady}});
    }
    case wire::KindReady:
      return NotSendersEntries(kind, from, {{"observerNotify", LeadingEntry(d)}});
    case wire::KindNotify: {
      std::string problem = NotSendersEntries(kind, from, {{"subject", LeadingEntry(d)}});
      if (!problem.empty()) return problem;
      EntryAddress target{to, SelectorOf(d)};
      // Within one object the handshake is a direct call that objrun never
      // sees; an object connected to itself can only reach itself.
      if (to != from && !connections_.NotifyAnnounced(from, target)) {
        return "KindNotify to entry " + EntryText(target) +
               ", which no observer connected to the sender announced as its notify entry";
      }
      break;
    }
  }
  return "";
}

void Router::ConnectAll() {
  std::set<std::pair<std::string, std::string>> made;
  for (const BootConnect& line : boot_->connects) {
    // insert gives false in `second` for a pair already present. This comes before the lookups, so
    // repeating a line whose services are missing is reported as a repeat and not as missing
    // again.
    if (!made.insert({line.subject, line.observer}).second) {
      Report(WhereAndWhat(line.line) + ": the same connection as an earlier line; skipped");
      continue;
    }
    EntryAddress subject{};
    EntryAddress observer{};
    bool haveSubject = services_.Lookup(line.subject, &subject);
    bool haveObserver = services_.Lookup(line.observer, &observer);
    // Goes over both ends, so a line with two unregistered services gets two reports instead of
    // stopping at the first.
    for (const std::string* missing :
         {haveSubject ? nullptr : &line.subject, haveObserver ? nullptr : &line.observer}) {
      if (missing == nullptr) continue;
      Report(Where(line.line) + ": no object registered the service \"" + *missing +
             "\"; not connected");
    }
    if (!haveSubject || !haveObserver) continue;
    // Must precede the KindConnect: the observer answers with messages that Route passes only
    // between joined objects, and its KindConnected is looked up by this same pair.
    connections_.Add(subject, observer, line.line);
    // The observer is told the subject's entry and opens the handshake itself; the subject hears
    // nothing from objrun at this point.
    wire::ConnectPayload payload{subject};
    SendToEntry(observer, wire::KindConnect, &payload, sizeof(payload));
  }
}

// True as well when no connection was made at all.
bool Router::ConnectionsSettled() const { return connections_.Unsettled().empty(); }

void Router::ReportUnsettled(const std::string& seconds) const {
  for (const Connection& c : connections_.Unsettled()) {
    Report(WhereAndWhat(c.line) + ": the handshake did not finish within " + seconds + " s");
  }
}

void Router::ObjectGone(OID oid, bool diedOnItsOwn) {
  services_.WithdrawAll(oid);
  regions_.CreatorGone(oid);
  // The connections are removed in either case; `diedOnItsOwn` decides only whether the other ends
  // are told.
  for (const Connection& c : connections_.RemoveObject(oid)) {
    if (!diedOnItsOwn) continue;
    bool deadIsSubject = c.subject.oid == oid;
    const EntryAddress& peer = deadIsSubject ? c.observer : c.subject;
    // An object connected to itself has no other end left to tell, and a peer that is not running
    // could not take the message.
    if (peer.oid == oid || !objects_->IsRunning(peer.oid)) continue;
    // Names the lost end. If subject 2:4 dies while connected to observer 3:6, entry 3:6 is sent
    // 2:4.
    wire::DisconnectPayload payload{deadIsSubject ? c.subject : c.observer};
    SendToEntry(peer, wire::KindDisconnect, &payload, sizeof(payload));
  }
}

void Router::Drop(OID from, const std::string& reason) const {
  Report("dropped a message from " + objects_->Describe(from) + ": " + reason);
}

void Router::Reply(OID to, uint32_t call, sError status, uint32_t value, int fd) {
  struct {
    // Header and payload sit in one struct so that they go out as one message; the assertion below
    // ensures there is no padding between or after them. The zero in the third word marks the
    // system as sender, and `call` repeats the kind being answered.
    wire::Header header;
    wire::SysReplyPayload payload;
  } reply{{sizeof(reply), wire::KindSysReply, 0, 0}, {call, status, value}};
  static_assert(sizeof(reply) == kHeaderBytes + sizeof(wire::SysReplyPayload), "packed reply");
  objects_->Deliver(to, &reply, sizeof(reply), fd);
}

void Router::SendToEntry(const EntryAddress& to, uint32_t kind, const void* payload,
                         uint32_t bytes) {
  // An array of words gives the header the alignment it needs.
  uint32_t words[wire::MaxMessageBytes / 4];
  assert(kHeaderBytes + bytes <= sizeof(words));
  // The third word is 0, the system's id, where Route would put the sending object's.
  auto* header = reinterpret_cast<wire::Header*>(words);
  *header = wire::Header{kHeaderBytes + bytes, kind, 0, to.selector};
  std::memcpy(words + kHeaderBytes / 4, payload, bytes);
  objects_->Deliver(to.oid, words, header->length, -1);
}

std::string Router::Where(int line) const { return boot_->name + ":" + std::to_string(line); }

std::string Router::WhereAndWhat(int line) const {
  // A connection stores only its boot line number, so the service names are searched for again
  // here. A number that matches no connect line still gives the file and line.
  for (const BootConnect& c : boot_->connects) {
    if (c.line == line) return Where(line) + ": \"" + c.subject + "\" -> \"" + c.observer + "\"";
  }
  return Where(line);
}
