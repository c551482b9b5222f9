/*
 * Holds the run's object records in a map by id and keeps each link's epoll registration in step
 * with its backlog. Messages leave through DeliverAll or Send, and queued ones through Flush; each
 * then calls WatchBacklog, which asks for EPOLLOUT only while something is queued. The epoll set
 * must be given before the first Watch. Bury puts a dead object's row in a bounded list, from
 * which Describe can still name it once ForgetGone has erased the record.
 */
#include "objrun/object_table.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "objrun/clock.h"
#include "objrun/report.h"

ObjectTable::ObjectTable(const BootFile* boot, bool trackMoves)
    : boot_(boot), trackMoves_(trackMoves) {}

ObjectTable::Object& ObjectTable::Add(size_t line) {
  // The increment comes first, so the first object gets id 1 and 0 stays free for the system in
  // Describe.
  Object& object = objects_[++lastOid_];
  object.oid = lastOid_;
  object.line = line;
  object.path = boot_->objects[line].path;
  object.placement = boot_->objects[line].placement;
  return object;
}

ObjectTable::Object* ObjectTable::Find(OID oid) {
  auto found = objects_.find(oid);
  return found == objects_.end() ? nullptr : &found->second;
}

const ObjectTable::Object* ObjectTable::Find(OID oid) const {
  auto found = objects_.find(oid);
  return found == objects_.end() ? nullptr : &found->second;
}

ObjectTable::Object* ObjectTable::FindUnreaped(pid_t pid) {
  for (auto& entry : objects_) {
    // The kernel may reuse the pid of a reaped process, so an older record can carry the same
    // number.
    if (entry.second.pid == pid && !entry.second.reaped) return &entry.second;
  }
  return nullptr;
}

std::vector<ObjectTable::Object*> ObjectTable::InFileOrder() {
  std::vector<Object*> ordered;
  for (auto& entry : objects_) ordered.push_back(&entry.second);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Object* a, const Object* b) { return a->line < b->line; });
  return ordered;
}

void ObjectTable::Watch(Object* object) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = object->oid;
  if (epoll_ctl(epoll_, EPOLL_CTL_ADD, object->link->PollFd(), &event) != 0) {
    Report("cannot watch the link of " + Describe(object->oid) + ": " + std::strerror(errno));
  }
}

void ObjectTable::CloseLink(Object* object) {
  // Removed before reset closes the descriptor: epoll drops a closed one by itself only when no
  // duplicate is open elsewhere.
  if (object->link != nullptr) epoll_ctl(epoll_, EPOLL_CTL_DEL, object->link->PollFd(), nullptr);
  object->link.reset();
}

void ObjectTable::WatchBacklog(Object* object) {
  if (object->link == nullptr) return;
  bool backlog = object->link->HasBacklog();
  if (backlog == object->watchingOut) return;
  epoll_event event{};
  event.events = EPOLLIN | (backlog ? EPOLLOUT : 0u);
  event.data.u64 = object->oid;
  if (epoll_ctl(epoll_, EPOLL_CTL_MOD, object->link->PollFd(), &event) == 0) {
    // Set only on success, so a failed change is tried again at the next call.
    object->watchingOut = backlog;
  }
}

void ObjectTable::Flush(Object* object) {
  object->link->Flush();
  Moved();
  WatchBacklog(object);
}

void ObjectTable::Send(Object* object, uint32_t kind, int32_t selector) {
  wire::Frame frame(kind, 0, selector);
  object->link->Send(frame.Words(), frame.Bytes());
  WatchBacklog(object);
}

void ObjectTable::Moved() {
  if (trackMoves_) lastMoved_ = Now();
}

bool ObjectTable::AnyInTransit() const {
  for (const auto& entry : objects_) {
    const Object& object = entry.second;
    if (object.link != nullptr && object.link->InTransit()) return true;
    // Inside an entry an object may still send, however long it has been
    // quiet. An object that says so falsely only keeps the run to --for.
    if (!object.reaped && object.counters != nullptr && object.counters->InEntry()) return true;
  }
  return false;
}

bool ObjectTable::AllReaped() const {
  for (const auto& entry : objects_) {
    // A record with pid -1 never had a process to wait for.
    if (entry.second.pid >= 0 && !entry.second.reaped) return false;
  }
  return true;
}

void ObjectTable::Bury(Object* object, DeadObject dead) {
  object->counters.reset();
  object->table.reset();
  dead_.push_back(std::move(dead));
  // The 17th death drops the first row and makes moreDead_ 1.
  if (dead_.size() > MaxDeadRows) {
    dead_.pop_front();
    ++moreDead_;
  }
}

void ObjectTable::ForgetGone() {
  for (auto it = objects_.begin(); it != objects_.end();) {
    // erase returns the next iterator; the erased one can't be advanced.
    it = it->second.gone ? objects_.erase(it) : std::next(it);
  }
}

std::string ObjectTable::DescribeOf(OID oid, size_t line) const {
  return ObjectText(oid, boot_->objects[line].path);
}

bool ObjectTable::DeliverAll(OID to, const void* msg, uint32_t bytes, const SharedDescriptors& fds,
                             const void* instead) {
  Object* object = Find(to);
  if (object == nullptr || object->link == nullptr || object->gone) return false;
  // Counted before the outcome is known, so a refused message also restarts the idle time.
  Moved();
  bool taken = object->link->Send(msg, bytes, fds, instead);
  WatchBacklog(object);
  // True also when the message only waits in the backlog.
  return taken;
}

bool ObjectTable::IsRunning(OID oid) const {
  const Object* object = Find(oid);
  return object != nullptr && object->link != nullptr && !object->gone;
}

std::string ObjectTable::Describe(OID oid) const {
  if (oid == 0) return "the system";
  if (const Object* object = Find(oid)) return DescribeOf(oid, object->line);
  for (const DeadObject& dead : dead_) {
    if (dead.row.id == oid) return DescribeOf(oid, dead.line);
  }
  // Neither a record nor a kept row is left, so the name has no path.
  return ObjectText(oid);
}

lifecycle::Answer ObjectTable::LifecycleAnswered(OID from, int32_t selector) {
  Object* object = Find(from);
  return object == nullptr ? lifecycle::Answer::Forgotten : object->lifecycle.Answered(selector);
}
