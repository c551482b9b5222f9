#include "objrun/service_registry.h"

bool ServiceRegistry::Register(const std::string& name, const EntryAddress& entry,
                               EntryAddress* holder) {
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
