#include "objrun/connection_table.h"

#include <algorithm>

void ConnectionTable::Add(const EntryAddress& subject, const EntryAddress& observer, int line) {
  connections_.push_back(Connection{subject, observer, line, false});
}

Connection* ConnectionTable::Find(const EntryAddress& subject, const EntryAddress& observer) {
  for (Connection& c : connections_) {
    if (c.subject == subject && c.observer == observer) return &c;
  }
  return nullptr;
}

bool ConnectionTable::Joined(OID a, OID b) const {
  for (const Connection& c : connections_) {
    if ((c.subject.oid == a && c.observer.oid == b) ||
        (c.subject.oid == b && c.observer.oid == a)) {
      return true;
    }
  }
  return false;
}

void ConnectionTable::AnnounceNotify(OID subject, const EntryAddress& notify) {
  if (!NotifyAnnounced(subject, notify)) announced_.push_back(Announced{subject, notify});
}

bool ConnectionTable::NotifyAnnounced(OID subject, const EntryAddress& notify) const {
  for (const Announced& a : announced_) {
    if (a.subject == subject && a.notify == notify) return true;
  }
  return false;
}

std::vector<Connection> ConnectionTable::RemoveObject(OID oid) {
  std::vector<Connection> removed;
  std::vector<Connection> kept;
  for (const Connection& c : connections_) {
    bool involved = c.subject.oid == oid || c.observer.oid == oid;
    (involved ? removed : kept).push_back(c);
  }
  connections_.swap(kept);
  announced_.erase(
      std::remove_if(announced_.begin(), announced_.end(),
                     [oid](const Announced& a) { return a.subject == oid || a.notify.oid == oid; }),
      announced_.end());
  return removed;
}

std::vector<Connection> ConnectionTable::Unsettled() const {
  std::vector<Connection> unsettled;
  for (const Connection& c : connections_) {
    if (!c.settled) unsettled.push_back(c);
  }
  return unsettled;
}
