/*
 * Maps each service name to one entry and suggests a near match for a misspelt name. The map's
 * order by name also settles ties in Closest, which filters by ending and length before it pays
 * for EditDistance.
 */
#include "objrun/service_registry.h"

#include <algorithm>
#include <vector>

namespace {

// The Levenshtein distance of `a` and `b`, with one row of the table.
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous row's value one column to the left, which the single row would otherwise
    // have overwritten.
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1] ? 1 : 0)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

bool SameEnd(const std::string& a, const std::string& b) {
  // The size checks come first because size() - 2 would wrap around on a shorter name.
  return a.size() >= 2 && b.size() >= 2 && a.compare(a.size() - 2, 2, b, b.size() - 2, 2) == 0;
}

}  // namespace

bool ServiceRegistry::Register(const std::string& name, const EntryAddress& entry,
                               EntryAddress* holder) {
  // emplace leaves an existing entry untouched and returns its position, which supplies `holder`.
  auto inserted = services_.emplace(name, entry);
  if (!inserted.second) *holder = inserted.first->second;
  return inserted.second;
}

void ServiceRegistry::WithdrawAll(OID oid) {
  for (auto it = services_.begin(); it != services_.end();) {
    if (it->second.oid == oid) {
      it = services_.erase(it);
    } else {
      ++it;
    }
  }
}

bool ServiceRegistry::Lookup(const std::string& name, EntryAddress* entry) const {
  auto it = services_.find(name);
  if (it == services_.end()) return false;
  *entry = it->second;
  return true;
}

std::string ServiceRegistry::Closest(const std::string& name) const {
  std::string closest;
  // A name of 12 characters gives 3, so at most 2 edits pass; below 5 characters it is 1, so only
  // an exact match does.
  size_t best = name.size() / 5 + 1;  // one more than the most allowed
  for (const auto& service : services_) {
    if (!SameEnd(service.first, name)) continue;
    // The distance is at least the difference of the lengths.
    size_t longer = std::max(service.first.size(), name.size());
    size_t shorter = std::min(service.first.size(), name.size());
    if (longer - shorter >= best) continue;
    size_t distance = EditDistance(service.first, name);
    // Strictly less, so a later name at the same distance does not replace an earlier one.
    if (distance < best) {
      best = distance;
      closest = service.first;
    }
  }
  return closest;
}
