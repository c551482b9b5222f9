#include "platform/transport/system_channel.h"

#include <unistd.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/os/environment.h"
#include "platform/os/fd_passing.h"
#include "platform/os/launch.h"
#include "platform/os/line.h"
#include "platform/os/os.h"
#include "platform/transport/table_page.h"
#include "platform/transport/wire.h"

namespace {

// Messages to itself that one object may have waiting.
constexpr size_t MaxLocal = 65536;

}  // namespace

// The memory calls' port is this channel: the first memory call opens it,
// if nothing did before.
os::SystemPort* os::OpenSystemPort() { return SystemChannel::Get(); }

SystemChannel::SystemChannel(int socket, OID self)
    : self_(self),
      // Maps the pages at once, so that their inherited descriptors are closed.
      counts_(counters::Mine()),
      link_(socket, counts_),
      wait_(self, &link_, &channels_, counters::MyLoop()) {
  tables::MapOwnPage();
  AnnounceAheadBound(os::AheadBound());
}

SystemChannel* SystemChannel::Get() {
  static SystemChannel* channel = []() -> SystemChannel* {
    int fd = -1;
    OID oid = 0;
    if (!launch::FromSystem(&fd, &oid)) return nullptr;
    // From now on the process is one of a run's objects, which share one
    // standard output.
    os::LineBufferedOutput();
    return new SystemChannel(fd, oid);
  }();
  return channel;
}

void SystemChannel::ReportLimited(const std::string& line) {
  std::string count;
  if (lines_.Due(line, &count)) Report(line + count);
}

void SystemChannel::Report(const std::string& line) const { os::ObjectLine(self_) << line; }

bool SystemChannel::Send(const void* msg, uint32_t bytes, int fd) {
  const auto* words = static_cast<const uint32_t*>(msg);
  std::string reason;
  // Only a well-formed object-to-object message goes direct; anything else
  // goes to the system, which drops it with its own line.
  bool direct = fd < 0 && bytes >= wire::HeaderSize &&
                wire::RouteOf(words[1]) == wire::Route::ToObject && words[2] != 0 &&
                wire::CheckShape(msg, bytes, &reason);
  if (!direct) return SendToSystem(msg, bytes, fd);
  OID to = words[2];
  if (to == self_) return SendToSelf(words, bytes);
  PeerChannel* channel = channels_.To(to);
  if (channel == nullptr) return SendToSystem(msg, bytes, fd);
  if (rules_ != nullptr) rules_->ToPeer(to, wire::MessageView(words));
  if (!channel->Send(words, bytes)) return false;
  wait_.Sent();
  ++counts_->sent;
  return true;
}

bool SystemChannel::SendToSelf(const uint32_t* words, uint32_t bytes) {
  if (local_.size() >= MaxLocal) {
    ReportLimited("dropped a " + wire::KindName(words[1]) +
                  " to itself: " + std::to_string(MaxLocal) + " of its own messages wait");
    ++counts_->dropped;
    return false;
  }
  local_.push_back(Local{{words, words + bytes / 4}, 0});
  if (words[1] == wire::KindNotify) ++sentToSelf_;
  ++counts_->sent;
  return true;
}

bool SystemChannel::Intercept(Received* got) {
  const std::vector<uint32_t>& words = got->words;
  if (!wire::IsWhole(words) || words[2] != 0) {
    fdpass::CloseAll(got->fds, &got->count);
    return true;
  }
  wire::MessageView view(words.data());
  if (view.Is(wire::KindChannel, sizeof(wire::ChannelPayload))) {
    AddChannel(got);
    return false;
  }
  if (view.Is(wire::KindRegionAhead, sizeof(wire::RegionAheadPayload))) {
    auto ahead = view.As<wire::RegionAheadPayload>();
    int fd = -1;
    if (got->count == 1) {
      fd = got->fds[0];
      got->count = 0;
    }
    fdpass::CloseAll(got->fds, &got->count);
    os::KeepAhead(ahead.id, fd, ahead.size, ahead.creator);
    return false;
  }
  fdpass::CloseAll(got->fds, &got->count);
  if (view.Is(wire::KindRegionWithdrawn, sizeof(wire::ShmIdPayload))) {
    os::WithdrawAhead(view.As<wire::ShmIdPayload>().id);
    return false;
  }
  if (view.Is(wire::KindCreatorEnded, sizeof(wire::CreatorEndedPayload))) {
    endedCreators_.push_back(view.As<wire::CreatorEndedPayload>().creator);
    return false;
  }
  if (rules_ != nullptr) rules_->FromSystem(view);
  return true;
}

void SystemChannel::Keep(Received* got) {
  if (Intercept(got)) kept_.push_back(std::move(got->words));
}

void SystemChannel::AddChannel(Received* got) {
  auto channel = wire::MessageView(got->words.data()).As<wire::ChannelPayload>();
  if (got->count != 4 || channel.peer == 0 || channel.peer == self_ ||
      channels_.To(channel.peer) != nullptr) {
    fdpass::CloseAll(got->fds, &got->count);
    Report("refused a KindChannel to object " + std::to_string(channel.peer) +
           ": it needs four descriptors, for another object that has no channel yet");
    return;
  }
  std::string refused;
  std::unique_ptr<PeerChannel> opened(PeerChannel::Open(self_, channel.peer, channel.sendHalf,
                                                        got->fds[0], got->fds[1], got->fds[2],
                                                        got->fds[3], &refused));
  got->count = 0;
  if (opened == nullptr) {
    const std::string peer = std::to_string(channel.peer);
    Report(refused.empty() ? "cannot map the channel to object " + peer
                           : "refused the channel to object " + peer + ": " + refused);
    return;
  }
  wait_.Watch(*opened);
  channels_.Add(std::move(opened));
}

int SystemChannel::EnableWake(int32_t selector) {
  wakeSelector_ = selector;
  return wait_.EnableWake();
}

bool SystemChannel::Call(const void* msg, uint32_t bytes, int sendFd, std::vector<uint32_t>* reply,
                         int* replyFd) {
  // The peers must not wait on the reply for what the entry sent them.
  RingDoorbells();
  SendTaken();
  return link_.Call(msg, bytes, sendFd, reply, replyFd, [this](Received* got) { Keep(got); });
}

void SystemChannel::DrainSystem() {
  Received got;
  while (link_.Receive(&got, false) > 0) Keep(&got);
  link_.SetReadable(false);
}

bool SystemChannel::Next(std::vector<uint32_t>* msg) {
  if (!Take(msg)) return false;
  // Whatever its source, a kind that travels between objects is data.
  const bool data = msg->size() > 1 && wire::RouteOf((*msg)[1]) == wire::Route::ToObject;
  ++(data ? counts_->received : counts_->systemReceived);
  return true;
}

bool SystemChannel::Take(std::vector<uint32_t>* msg) {
  // An entry has ended. What it sent waits to be rung until the loop has
  // nothing left to read, or it has read or worked enough since it last
  // rang (WaitStrategy): a peer that two entries in a row send to is woken
  // once for both.
  wait_.Read();
  for (;;) {
    BetweenEntries();
    if (TakeWaiting(msg)) return true;
    if (link_.Gone()) return false;
    // The channels first: what a peer wrote before the system sent
    // something is read before it. The system's socket when they are
    // empty, and every SystemEvery ring messages whatever they hold.
    int read = link_.Starved() ? 0 : ReadChannels(msg);
    if (read > 0) return true;
    if (read < 0) continue;
    if (link_.Readable() || link_.Starved()) {
      int got = TakeFromSystem(msg);
      if (got != 0) return got > 0;
      continue;
    }
    wait_.Sleep();
  }
}

void SystemChannel::BetweenEntries() {
  // Between entries, never within a call: an entry may have attached a
  // region and not yet made its records.
  for (OID creator : endedCreators_) CreatorEnded(creator);
  endedCreators_.clear();
  SendTaken();
  wait_.FlushBacklogs();
}

bool SystemChannel::TakeWaiting(std::vector<uint32_t>* msg) {
  while (!local_.empty()) {
    Local local = std::move(local_.front());
    local_.pop_front();
    if (local.endedPeer == 0) {
      *msg = std::move(local.words);
      return true;
    }
    wire::ChannelEndedPayload ended{local.endedPeer};
    wire::Frame frame(wire::KindChannelEnded, 0, 0, &ended, sizeof(ended));
    SendToSystem(frame.Words(), frame.Bytes(), -1);
    BetweenEntries();
  }
  if (!kept_.empty()) {
    *msg = std::move(kept_.front());
    kept_.pop_front();
    return true;
  }
  // Read before the entry runs: a ring during the entry is one more
  // wake-up, never lost.
  if (!wait_.TakeWake()) return false;
  *msg = wire::Frame(wire::KindWake, self_, wakeSelector_, nullptr, 0).ToVector();
  return true;
}

int SystemChannel::TakeFromSystem(std::vector<uint32_t>* msg) {
  // A peer that hung up before the system sent what is there now has its
  // end delivered first: the system may be telling of its death.
  if (!channels_.Empty() && wait_.Look()) return 0;
  link_.Looked();
  Received got;
  int result = link_.Receive(&got, false);
  if (result < 0) return -1;
  if (result == 0) {
    link_.SetReadable(false);
    return 0;
  }
  if (!Intercept(&got)) return 0;
  *msg = std::move(got.words);
  return 1;
}

int SystemChannel::ReadChannels(std::vector<uint32_t>* msg) {
  PeerChannels::Read read = channels_.Next(msg);
  switch (read.receipt) {
    case PeerChannel::Receipt::Empty:
      return 0;
    case PeerChannel::Receipt::Ended:
      EndChannel(read.channel);
      return -1;
    case PeerChannel::Receipt::Message:
      break;
  }
  link_.RingMessageRead();
  std::string problem = Problem(read.channel, *msg);
  if (problem.empty()) return 1;
  Refused(read.channel, msg, problem);
  return -1;
}

void SystemChannel::Refused(PeerChannel* channel, std::vector<uint32_t>* msg,
                            const std::string& problem) {
  // What the system sent ahead of the peer's message (a connection it
  // made) may still be unread on its socket: read it, then look again,
  // and deliver the message after it.
  DrainSystem();
  if (Problem(channel, *msg).empty()) {
    kept_.push_back(std::move(*msg));
    return;
  }
  ReportLimited("dropped a message from object " + std::to_string(channel->Peer()) + ": " +
                problem);
  ++counts_->dropped;
  // Refused, it runs no entry, but it kept the loop from the peers that
  // wait to be rung all the same.
  wait_.Read();
}

void SystemChannel::EndChannel(PeerChannel* channel) {
  OID peer = channel->Peer();
  wait_.Forget(*channel);
  channels_.Remove(peer);
  if (rules_ != nullptr) {
    for (std::vector<uint32_t>& words : rules_->Ended(peer)) {
      local_.push_back(Local{std::move(words), 0});
    }
  }
  local_.push_back(Local{{}, peer});
}

uint32_t SystemChannel::SentBy(OID peer) const {
  if (peer == self_) return sentToSelf_;
  PeerChannel* channel = channels_.To(peer);
  return channel == nullptr ? 0 : channel->OfferedByPeer();
}

std::string SystemChannel::Problem(PeerChannel* channel, const std::vector<uint32_t>& msg) const {
  std::string problem = channel->CheckMessage(msg.data(), static_cast<uint32_t>(msg.size() * 4));
  if (!problem.empty() || rules_ == nullptr) return problem;
  return rules_->Refusal(channel->Peer(), wire::MessageView(msg.data()));
}

sError SystemChannel::SystemCall(wire::Kind kind, const void* payload, uint32_t payloadBytes,
                                 int sendFd, uint32_t* value, int* replyFd, uint32_t* creator) {
  RingDoorbells();
  SendTaken();
  return link_.SystemCall(kind, payload, payloadBytes, sendFd, value, replyFd, creator,
                          [this](Received* got) { Keep(got); });
}

sError SystemChannel::NewRegion(int memfd, uint32_t size, int32_t flags, MemoryRegionID* id) {
  wire::ShmNewPayload payload{size, flags};
  return SystemCall(wire::KindShmNew, &payload, sizeof(payload), memfd, id, nullptr);
}

sError SystemChannel::AllowRegion(MemoryRegionID id, int32_t mode, int32_t arg1, int32_t arg2) {
  wire::ShmIdPayload payload{id, {mode, arg1, arg2}};
  return SystemCall(wire::KindShmAllow, &payload, sizeof(payload), -1, nullptr, nullptr);
}

sError SystemChannel::DeleteRegion(MemoryRegionID id) {
  wire::ShmIdPayload payload{id, {0, 0, 0}};
  return SystemCall(wire::KindShmDelete, &payload, sizeof(payload), -1, nullptr, nullptr);
}

sError SystemChannel::AttachRegion(MemoryRegionID id, int* memfd, uint32_t* size, OID* creator) {
  wire::ShmIdPayload payload{id, {0, 0, 0}};
  return SystemCall(wire::KindShmAttach, &payload, sizeof(payload), -1, size, memfd, creator);
}

void SystemChannel::RegionDetached(MemoryRegionID id, bool forGood) {
  wire::ShmIdPayload payload{id, {forGood ? 1 : 0, 0, 0}};
  wire::Frame detach(wire::KindShmDetach, 0, 0, &payload, sizeof(payload));
  Send(detach.Words(), detach.Bytes());
}

void SystemChannel::AheadTaken(MemoryRegionID id, bool mapped) {
  // Sent once the entry has ended and what it sent is rung: an entry that
  // maps a region and answers it does not wait on the system's wake-up.
  // The system keeps the region until the answer comes.
  taken_.push_back(wire::ShmIdPayload{id, {mapped ? 1 : 0, 0, 0}});
}

void SystemChannel::SendTaken() {
  if (taken_.empty()) return;
  RingDoorbells();
  for (const wire::ShmIdPayload& payload : taken_) {
    wire::Frame taken(wire::KindAheadTaken, 0, 0, &payload, sizeof(payload));
    link_.Send(taken.Words(), taken.Bytes(), -1);
  }
  taken_.clear();
}

bool SystemChannel::SendToSystem(const void* msg, uint32_t bytes, int fd) {
  // After the answers waiting: what follows (a detach of the same region)
  // must find the system told.
  SendTaken();
  return link_.Send(msg, bytes, fd);
}

void SystemChannel::AnnounceAheadBound(uint32_t regions) {
  wire::AheadBoundPayload payload{regions};
  wire::Frame bound(wire::KindAheadBound, 0, 0, &payload, sizeof(payload));
  Send(bound.Words(), bound.Bytes());
}
