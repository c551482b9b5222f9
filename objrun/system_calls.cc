#include "objrun/system_calls.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "objrun/report.h"
#include "platform/os/sealed_memory.h"
#include "platform/transport/channel_memory.h"
#include "platform/transport/ring.h"
#include "platform/transport/wire.h"

namespace {

// The payload of a message whose shape the checks have confirmed.
template <typename Payload>
Payload PayloadOf(const Datagram& d) {
  // Returned by value, so the payload does not depend on the datagram's words afterwards.
  return wire::MessageView(d.words).As<Payload>();
}

// Empty when the entries of the message that claim to be the sender's are.
std::string ClaimProblem(const Datagram& d, OID from) {
  std::string reason;
  return wire::CheckClaimedEntries(d.words, from, &reason) ? "" : reason;
}

// What a channel between two objects is made of.
struct ChannelParts {
  int memory = -1;         // its rings, sealed, so that neither end can shrink them under the other
  int ends[2] = {-1, -1};  // the ends of its socket (hang-ups, descriptors)
  // A doorbell each way, of this channel alone: what one peer does to it
  // (reading it, flooding it) reaches no other channel of the object.
  int bellA = -1;
  int bellB = -1;
  void* mapped = nullptr;  // objrun's mapping of the rings, read-only
};

// Makes the parts of a channel, its rings initialized. False, with every
// part closed and errno saying why, when one cannot be had.
bool MakeChannelParts(ChannelParts* parts) {
  const size_t bytes = channel::Bytes;
  parts->bellA = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  parts->bellB = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Sealed, so that neither end can shrink the memory under the other.
  parts->memory = os::NewSealedMemory("channel", bytes);
  void* mapped = MAP_FAILED;
  if (parts->bellA >= 0 && parts->bellB >= 0 && parts->memory >= 0 &&
      socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, parts->ends) == 0) {
    mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, parts->memory, 0);
  }
  if (mapped == MAP_FAILED) {
    // Closed before the caller's line, so that a want of descriptors
    // leaves some for writing it.
    const int error = errno;
    for (int fd : {parts->memory, parts->ends[0], parts->ends[1], parts->bellA, parts->bellB}) {
      if (fd >= 0) close(fd);
    }
    errno = error;
    return false;
  }
  channel::Initialize(mapped);
  // objrun only watches the indexes from now on (--idle).
  mprotect(mapped, bytes, PROT_READ);
  parts->mapped = mapped;
  return true;
}

}  // namespace

SystemCalls::SystemCalls(ObjectDirectory* objects, const BootFile* boot, uint32_t regionLimit)
    : objects_(objects), boot_(boot), regions_(regionLimit) {}

void SystemCalls::Handle(OID from, Datagram* d) {
  int fd = d->fd;
  d->fd = -1;
  std::string reason;
  if (!wire::CheckObjectMessage(d->words, d->bytes, d->truncated, &reason)) {
    if (fd >= 0) close(fd);
    Drop(from, reason);
    return;
  }
  if (wire::RouteOf(d->words[1]) == wire::Route::ToSystem) {
    HandleSystemCall(from, d, fd);
    SendAhead();
    return;
  }
  // Descriptors travel only with the shared memory calls.
  if (fd >= 0) close(fd);
  Refuse(from, *d);
}

void SystemCalls::HandleSystemCall(OID from, Datagram* d, int fd) {
  uint32_t kind = d->words[1];
  if (kind == wire::KindShmNew) {
    ShmNew(from, *d, fd);
    return;
  }
  if (fd >= 0) close(fd);
  switch (kind) {
    case wire::KindLifecycleDone:
      LifecycleDone(from, *d);
      break;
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
    case wire::KindShmDetach: {
      auto detach = PayloadOf<wire::ShmIdPayload>(*d);
      regions_.Detached(from, detach.id, detach.args[0] == 1);
      break;
    }
    case wire::KindAheadBound:
      AheadBound(from, PayloadOf<wire::AheadBoundPayload>(*d).regions);
      break;
    case wire::KindAheadTaken: {
      auto taken = PayloadOf<wire::ShmIdPayload>(*d);
      regions_.AheadTaken(from, taken.id, taken.args[0] == 1);
      break;
    }
    case wire::KindConnected:
      Connected(from, *d);
      break;
    case wire::KindChannelEnded:
      ChannelEnded(from, *d);
      break;
  }
}

void SystemCalls::LifecycleDone(OID from, const Datagram& d) {
  auto done = PayloadOf<wire::LifecycleDonePayload>(d);
  const std::string answered =
      objects_->Describe(from) + " answered " + lifecycle::Name(done.selector);
  switch (objects_->LifecycleAnswered(from, done.selector)) {
    case lifecycle::Answer::Awaited:
      if (done.status != 0) {
        ReportPerMessage(answered + " with status " + std::to_string(done.status));
      }
      break;
    case lifecycle::Answer::NotSent:
      ReportPerMessage(answered + ", which it was not sent");
      break;
    case lifecycle::Answer::Late:  // reported when its time ran out
    case lifecycle::Answer::Forgotten:
      break;
  }
}

void SystemCalls::RegisterService(OID from, const Datagram& d) {
  auto request = PayloadOf<wire::RegisterServicePayload>(d);
  std::string claim = ClaimProblem(d, from);
  if (!claim.empty()) return Drop(from, claim);
  if (std::memchr(request.name, '\0', sizeof(request.name)) == nullptr) {
    Drop(from, "KindRegisterService: the name is not ended by a NUL within " +
                   std::to_string(sizeof(request.name)) + " bytes");
    return;
  }
  std::string name(request.name);
  EntryAddress holder{};
  if (services_.Register(name, request.entry, &holder)) {
    // Kept after a KindWithdrawServices: the object's row keeps its names
    // (frozen in it at its end, when they are forgotten here).
    prefixes_[from].insert(name.substr(0, name.find('.')));
  } else {
    ReportPerMessage("service \"" + name + "\" of " + objects_->Describe(from) + " at " +
                     wire::EntryText(request.entry) +
                     " not registered: " + objects_->Describe(holder.oid) +
                     " registered it first, at " + wire::EntryText(holder));
  }
}

void SystemCalls::ShmNew(OID from, const Datagram& d, int fd) {
  auto request = PayloadOf<wire::ShmNewPayload>(d);
  MemoryRegionID id = 0;
  // Noted before Add is given fd, since Add reports a missing descriptor and an unsuitable one
  // with the same sINVALID.
  bool missing = fd < 0;
  sError status = regions_.Add(from, fd, request.size, &id);
  if (status == sNO_MEMORY) {
    Report("refused KindShmNew from " + objects_->Describe(from) + ": it has " +
           std::to_string(regions_.CountOf(from)) +
           " regions in objrun, the most one object may have (--regions)");
  } else if (status == sINVALID) {
    // With no descriptor at all the cause may be objrun's own full descriptor table. The object is
    // then told sNO_MEMORY, a shortage, and not that its request was invalid.
    std::string reason = missing ? MissingMemfdReason() : "";
    if (!reason.empty()) status = sNO_MEMORY;
    Report("refused KindShmNew from " + objects_->Describe(from) + ": " +
           (reason.empty() ? "no memfd of at least " + std::to_string(request.size) +
                                 " bytes, open for reading and writing and sealed against "
                                 "shrinking, came with it"
                           : reason));
  }
  // Answered on success and failure alike; the value is the new region's id, or 0 with a failure
  // status.
  Reply(from, wire::KindShmNew, status, status == sSUCCESS ? id : 0);
}

// Finds the cause afterwards by trying to duplicate standard error: if that works, there is room
// now and no reason is given. Only EMFILE and ENFILE count as a lack of room; another error, such
// as a closed standard error, gives the empty string too.
std::string SystemCalls::MissingMemfdReason() {
  // A descriptor sent while objrun had no room for it is lost on the way in.
  int probe = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (probe >= 0) {
    close(probe);
    return "";
  }
  if (errno != EMFILE && errno != ENFILE) return "";
  return std::string("objrun had no descriptor free to take its memfd (") + std::strerror(errno) +
         ")";
}

void SystemCalls::ShmById(OID from, const Datagram& d) {
  uint32_t kind = d.words[1];
  auto request = PayloadOf<wire::ShmIdPayload>(d);
  if (kind == wire::KindShmAttach) {
    SharedDescriptor fd;
    uint32_t size = 0;
    OID creator = 0;
    sError status = regions_.Attach(from, request.id, &fd, &size, &creator);
    if (status != sSUCCESS) return Reply(from, kind, status, 0);
    ReplyWithDescriptor(from, kind, size, fd, creator);
    return;
  }
  sError status = kind == wire::KindShmAllow ? regions_.Allow(from, request.id)
                                             : regions_.Delete(from, request.id);
  Reply(from, kind, status, 0);
}

void SystemCalls::AheadBound(OID from, uint32_t regions) {
  if (regions_.SetAheadBound(from, regions)) return;
  ReportPerMessage(objects_->Describe(from) + " asks for " + std::to_string(regions) +
                   " region descriptors ahead (KindAheadBound); it is sent at most " +
                   std::to_string(RegionTable::MostAhead));
}

void SystemCalls::SendAhead() {
  for (OID full : regions_.TakeBoundsReached()) {
    ReportPerMessage(objects_->Describe(full) + " has " +
                     std::to_string(regions_.AheadSentTo(full)) +
                     " region descriptors ahead, the most it keeps (KindAheadBound): its "
                     "oldest withdrawn, a region it is not sent attaches by KindShmAttach");
  }
  // A push may fail and withdraw more: until nothing is owed.
  for (std::vector<RegionTable::Ahead> owed = regions_.TakeAhead(); !owed.empty();
       owed = regions_.TakeAhead()) {
    for (const RegionTable::Ahead& ahead : owed) {
      if (ahead.withdraw) {
        wire::ShmIdPayload payload{ahead.id, {0, 0, 0}};
        wire::Frame frame(wire::KindRegionWithdrawn, 0, 0, &payload, sizeof(payload));
        objects_->Deliver(ahead.to, frame.Words(), frame.Bytes());
        continue;
      }
      wire::RegionAheadPayload payload{ahead.id, ahead.size, ahead.creator};
      wire::Frame frame(wire::KindRegionAhead, 0, 0, &payload, sizeof(payload));
      // Without its descriptor (the kernel would not pass one more) it
      // still goes, and is answered as closed.
      if (!objects_->Deliver(ahead.to, frame.Words(), frame.Bytes(), ahead.fd, frame.Words())) {
        regions_.AheadTaken(ahead.to, ahead.id, false);
      }
    }
  }
}

void SystemCalls::Connected(OID from, const Datagram& d) {
  auto report = PayloadOf<wire::ConnectedPayload>(d);
  std::string claim = ClaimProblem(d, from);
  if (!claim.empty()) return Drop(from, claim);
  Connection* connection = connections_.Find(report.subject, report.observer);
  if (connection == nullptr) {
    Drop(from, "KindConnected for " + wire::EntryText(report.subject) + " -> " +
                   wire::EntryText(report.observer) +
                   ", a connection the service manager did not make");
    return;
  }
  connections_.Settle(connection);
  if (report.status != 0) {
    ReportPerMessage(WhereAndWhat(connection->line) + ": the handshake ended with status " +
                     std::to_string(report.status));
  }
}

// Nothing is delivered on any path; the branches only choose the reason, and the first that fits
// wins. The target is tested for running first, and until then it is just a number from the
// message, so it is printed as one.
void SystemCalls::Refuse(OID from, const Datagram& d) {
  OID to = d.words[2];
  wire::MessageView msg(d.words);
  std::string kind = wire::KindName(msg.Kind());
  std::string reason;
  if (!objects_->IsRunning(to)) {
    reason = kind + " to object " + std::to_string(to) + ", which is not running";
  } else if (!connections_.Joined(from, to)) {
    reason = kind + " to " + objects_->Describe(to) + ": the objects are not connected";
  } else if (wire::CheckClaimedEntries(msg.Data(), from, &reason)) {
    // Well formed, between connected objects: on the wrong path.
    reason = kind + " to " + objects_->Describe(to) +
             ": objrun routes nothing between objects; it goes on their channel";
  }
  Drop(from, reason);
}

void SystemCalls::MakeChannel(OID a, OID b) {
  auto key = ObjectPair(a, b);
  if (a == b || channels_.count(key) != 0) return;
  const size_t bytes = channel::Bytes;
  ChannelParts parts;
  if (!MakeChannelParts(&parts)) {
    const int error = errno;
    Report("cannot make the channel between " + objects_->Describe(a) + " and " +
           objects_->Describe(b) + ": " + std::strerror(error));
    return;
  }
  void* mapped = parts.mapped;
  auto shared = std::make_shared<const Descriptor>(parts.memory);
  auto endA = std::make_shared<const Descriptor>(parts.ends[0]);
  auto endB = std::make_shared<const Descriptor>(parts.ends[1]);
  auto ringA = std::make_shared<const Descriptor>(parts.bellA);
  auto ringB = std::make_shared<const Descriptor>(parts.bellB);
  wire::ChannelPayload toA{b, 0};
  wire::ChannelPayload toB{a, 1};
  wire::Frame frameA(wire::KindChannel, 0, 0, &toA, sizeof(toA));
  wire::Frame frameB(wire::KindChannel, 0, 0, &toB, sizeof(toB));
  if (!objects_->DeliverAll(a, frameA.Words(), frameA.Bytes(), {shared, endA, ringA, ringB}) ||
      !objects_->DeliverAll(b, frameB.Words(), frameB.Bytes(), {shared, endB, ringB, ringA})) {
    Report("cannot hand the channel between " + objects_->Describe(a) + " and " +
           objects_->Describe(b) + " over");
    munmap(mapped, bytes);
    return;
  }
  channels_[key] = mapped;
  ++channelsMade_[a];
  ++channelsMade_[b];
  regions_.ChannelMade(a, b);
}

// Only the region table is told; objrun's mapping of the rings stays until ObjectGone.
void SystemCalls::ChannelEnded(OID from, const Datagram& d) {
  regions_.ChannelEnded(from, PayloadOf<wire::ChannelEndedPayload>(d).peer);
}

SystemCalls::ChannelState SystemCalls::Channels() const {
  ChannelState state;
  for (const auto& channel : channels_) {
    for (uint32_t half = 0; half < 2; ++half) {
      ring::Outlook look = ring::Observe(channel::RingOf(channel.second, half));
      state.progress += look.written;
      if (look.unread) state.inTransit = true;
    }
  }
  return state;
}

bool SystemCalls::CheckConnectNames() const {
  bool allFound = true;
  // Each look for a close name compares with every registered name: a boot
  // file of thousands of wrong lines is another mistake than a typo, and
  // must not keep the run from ending.
  size_t suggestionsLeft = MaxSuggestions;
  for (const BootConnect& line : boot_->connects) {
    std::string missing;
    EntryAddress entry{};
    for (const std::string* name : {&line.subject, &line.observer}) {
      if (services_.Lookup(*name, &entry)) continue;
      missing += missing.empty() ? "no object registered the service \"" : " nor the service \"";
      missing += *name + "\"";
      if (suggestionsLeft == 0) continue;
      --suggestionsLeft;
      std::string closest = services_.Closest(*name);
      if (!closest.empty()) missing += " (did you mean \"" + closest + "\"?)";
    }
    if (missing.empty()) continue;
    Report(Where(line.line) + ": " + missing);
    allFound = false;
  }
  return allFound;
}

void SystemCalls::ConnectAll() { ConnectLines(0); }

void SystemCalls::ConnectObject(OID oid) { ConnectLines(oid); }

void SystemCalls::ConnectLines(OID only) {
  std::set<std::pair<std::string, std::string>> made;
  for (size_t index = 0; index < boot_->connects.size(); ++index) {
    const BootConnect& line = boot_->connects[index];
    // Each directive has its own slot in every object's counter page.
    const auto slot = static_cast<uint32_t>(index);
    if (!made.insert({line.subject, line.observer}).second) {
      // Said once, in the round at boot.
      if (only == 0) {
        Report(WhereAndWhat(line.line) + ": the same connection as an earlier line; skipped");
      }
      continue;
    }
    EntryAddress subject{};
    EntryAddress observer{};
    // At boot CheckConnectNames has found both. For a restarted object, a
    // name whose object is dead (and may come back, to make the line
    // then) has no entry.
    if (!services_.Lookup(line.subject, &subject) || !services_.Lookup(line.observer, &observer))
      continue;
    if (only != 0 && subject.oid != only && observer.oid != only) continue;
    connections_.Add(subject, observer, line.line, slot);
    // The channel before anything else of the connection, so that every
    // message of it goes there.
    MakeChannel(subject.oid, observer.oid);
    // The subject first, so that it knows the connection before any
    // control for it can arrive.
    wire::AcceptPayload accept{observer, slot};
    SendToEntry(subject, wire::KindAccept, &accept, sizeof(accept));
    wire::ConnectPayload payload{subject};
    SendToEntry(observer, wire::KindConnect, &payload, sizeof(payload));
  }
}

bool SystemCalls::ConnectionsSettled() const { return connections_.AllSettled(); }

bool SystemCalls::ConnectionsSettled(OID oid) const {
  for (const Connection& c : connections_.Unsettled()) {
    if (c.subject.oid == oid || c.observer.oid == oid) return false;
  }
  return true;
}

void SystemCalls::ReportUnsettled(const std::string& seconds, OID only) const {
  for (const Connection& c : connections_.Unsettled()) {
    if (only != 0 && c.subject.oid != only && c.observer.oid != only) continue;
    Report(WhereAndWhat(c.line) + ": the handshake did not finish within " + seconds + " s");
  }
}

void SystemCalls::ObjectGone(OID oid, bool diedOnItsOwn) {
  services_.WithdrawAll(oid);
  regions_.ObjectGone(oid);
  // Who maps what it created learns of its end, peer or not, and detaches
  // those regions once no record there refers to them.
  wire::CreatorEndedPayload ended{oid};
  wire::Frame endedFrame(wire::KindCreatorEnded, 0, 0, &ended, sizeof(ended));
  for (OID holder : regions_.AttachersOf(oid)) {
    if (objects_->IsRunning(holder)) {
      objects_->Deliver(holder, endedFrame.Words(), endedFrame.Bytes());
    }
  }
  SendAhead();
  prefixes_.erase(oid);
  channelsMade_.erase(oid);
  // Its peers that have a channel to it (each is running: a channel ends
  // with either object), for the disconnects below.
  std::set<OID> channelled;
  for (auto it = channels_.begin(); it != channels_.end();) {
    if (it->first.first != oid && it->first.second != oid) {
      ++it;
      continue;
    }
    channelled.insert(it->first.first == oid ? it->first.second : it->first.first);
    munmap(it->second, channel::Bytes);
    it = channels_.erase(it);
  }
  for (const Connection& c : connections_.RemoveObject(oid)) {
    if (!diedOnItsOwn) continue;
    bool deadIsSubject = c.subject.oid == oid;
    const EntryAddress& peer = deadIsSubject ? c.observer : c.subject;
    if (peer.oid == oid || !objects_->IsRunning(peer.oid)) continue;
    if (channelled.count(peer.oid) != 0) continue;  // the peer hears the channel's hang-up
    wire::DisconnectPayload payload{deadIsSubject ? c.subject : c.observer};
    SendToEntry(peer, wire::KindDisconnect, &payload, sizeof(payload));
  }
}

std::vector<std::string> SystemCalls::PrefixesOf(OID oid) const {
  auto found = prefixes_.find(oid);
  if (found == prefixes_.end()) return {};
  return std::vector<std::string>(found->second.begin(), found->second.end());
}

std::vector<std::pair<OID, OID>> SystemCalls::Rings() const {
  std::vector<std::pair<OID, OID>> rings;
  for (const auto& channel : channels_) rings.push_back(channel.first);
  return rings;
}

std::set<OID> SystemCalls::ObjectsKept() const {
  std::set<OID> kept = regions_.ObjectsKept();
  for (const auto& channel : channels_) kept.insert({channel.first.first, channel.first.second});
  for (const auto& made : channelsMade_) kept.insert(made.first);
  for (const auto& prefixes : prefixes_) kept.insert(prefixes.first);
  return kept;
}

uint32_t SystemCalls::ChannelsOf(OID oid) const {
  auto found = channelsMade_.find(oid);
  return found == channelsMade_.end() ? 0 : found->second;
}

void SystemCalls::Drop(OID from, const std::string& reason) {
  ReportPerMessage("dropped a message from " + objects_->Describe(from) + ": " + reason);
}

void SystemCalls::ReportPerMessage(const std::string& text) {
  std::string count;
  if (lines_.Due(text, &count)) Report(text + count);
}

void SystemCalls::Reply(OID to, uint32_t call, sError status, uint32_t value) {
  wire::SysReplyPayload reply{call, status, value, 0};
  wire::Frame frame(wire::KindSysReply, 0, 0, &reply, sizeof(reply));
  objects_->Deliver(to, frame.Words(), frame.Bytes());
}

void SystemCalls::ReplyWithDescriptor(OID to, uint32_t call, uint32_t value,
                                      const SharedDescriptor& fd, OID creator) {
  wire::SysReplyPayload reply{call, sSUCCESS, value, creator};
  wire::Frame frame(wire::KindSysReply, 0, 0, &reply, sizeof(reply));
  wire::SysReplyPayload refusal{call, sNO_MEMORY, 0, 0};
  wire::Frame instead(wire::KindSysReply, 0, 0, &refusal, sizeof(refusal));
  objects_->Deliver(to, frame.Words(), frame.Bytes(), fd, instead.Words());
}

void SystemCalls::SendToEntry(const EntryAddress& to, uint32_t kind, const void* payload,
                              uint32_t bytes) {
  // The oid only picks the link; the selector travels in the frame and names the entry within that
  // object.
  wire::Frame frame(kind, 0, to.selector, payload, bytes);
  objects_->Deliver(to.oid, frame.Words(), frame.Bytes());
}

std::string SystemCalls::Where(int line) const { return boot_->name + ":" + std::to_string(line); }

std::string SystemCalls::WhereAndWhat(int line) const {
  // A search by line number, giving text such as name:12: "A" -> "B". If no connect line has that
  // number, the place alone is returned.
  for (const BootConnect& c : boot_->connects) {
    if (c.line == line) return Where(line) + ": \"" + c.subject + "\" -> \"" + c.observer + "\"";
  }
  return Where(line);
}
