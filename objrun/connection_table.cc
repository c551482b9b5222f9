/*
 * Keeps connections in a map keyed by their subject and observer entries, beside two tallies:
 * connections per pair of objects, and connections not yet settled. Add, Settle and RemoveObject
 * must change the tallies in step with the map. Lists are handed out as copies in order of line.
 */
#include "objrun/connection_table.h"

#include <algorithm>

// Puts the smaller id first, so (7, 3) and (3, 7) both count under (3, 7), whichever side is the
// subject.
std::pair<OID, OID> ObjectPair(OID a, OID b) {
  return a < b ? std::make_pair(a, b) : std::make_pair(b, a);
}

std::vector<Connection> ConnectionTable::ByLine(std::vector<Connection> connections) {
  // Stable, so connections of the same line keep the map's order.
  std::stable_sort(connections.begin(), connections.end(),
                   [](const Connection& a, const Connection& b) { return a.line < b.line; });
  return connections;
}

void ConnectionTable::Add(const EntryAddress& subject, const EntryAddress& observer, int line,
                          uint32_t slot) {
  auto inserted = connections_.emplace(std::make_pair(EntryKey(subject), EntryKey(observer)),
                                       Connection{subject, observer, line, slot, false});
  // A repeated pair keeps its first line and slot, and is not counted again.
  if (!inserted.second) return;
  ++joined_[ObjectPair(subject.oid, observer.oid)];
  ++unsettled_;
}

Connection* ConnectionTable::Find(const EntryAddress& subject, const EntryAddress& observer) {
  auto it = connections_.find(std::make_pair(EntryKey(subject), EntryKey(observer)));
  return it == connections_.end() ? nullptr : &it->second;
}

bool ConnectionTable::Joined(OID a, OID b) const { return joined_.count(ObjectPair(a, b)) != 0; }

void ConnectionTable::Settle(Connection* connection) {
  // Settling twice must lower the count once.
  if (connection->settled) return;
  connection->settled = true;
  --unsettled_;
}

std::vector<Connection> ConnectionTable::RemoveObject(OID oid) {
  std::vector<Connection> removed;
  for (auto it = connections_.begin(); it != connections_.end();) {
    const Connection& c = it->second;
    if (c.subject.oid != oid && c.observer.oid != oid) {
      ++it;
      continue;
    }
    auto joined = joined_.find(ObjectPair(c.subject.oid, c.observer.oid));
    // Joined tests only for presence, so a count that reaches zero has to go.
    if (--joined->second == 0) joined_.erase(joined);
    if (!c.settled) --unsettled_;
    // Copied before the erase, which ends the life of what `c` refers to.
    removed.push_back(c);
    it = connections_.erase(it);
  }
  return ByLine(std::move(removed));
}

std::vector<Connection> ConnectionTable::All() const {
  std::vector<Connection> all;
  for (const auto& entry : connections_) all.push_back(entry.second);
  return ByLine(std::move(all));
}

std::vector<Connection> ConnectionTable::Unsettled() const {
  std::vector<Connection> unsettled;
  for (const auto& entry : connections_) {
    if (!entry.second.settled) unsettled.push_back(entry.second);
  }
  return ByLine(std::move(unsettled));
}
