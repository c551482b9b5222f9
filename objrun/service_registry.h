// The service manager's registry: service name -> the entry that serves it.
// A name belongs to the first object that registers it.
#ifndef OBJRUN_SERVICE_REGISTRY_H_
#define OBJRUN_SERVICE_REGISTRY_H_

#include <map>
#include <string>

#include "platform/os/types.h"

class ServiceRegistry {
 public:
  // Registers `name` for `entry`. False when the name is taken already;
  // the first registration stays and `holder` gets its entry.
  bool Register(const std::string& name, const EntryAddress& entry, EntryAddress* holder);

  // Withdraws every service of object `oid`.
  void WithdrawAll(OID oid);

  // The entry registered for `name`; false when nobody registered it.
  bool Lookup(const std::string& name, EntryAddress* entry) const;

  // The registered name closest to `name`, for a boot file's typo: one of
  // the same end (".S" or ".O") at the fewest edits (inserted, removed or
  // changed characters), when those are at most a fifth of `name`'s
  // length; the first in name order among equals. Empty when none is
  // that close.
  std::string Closest(const std::string& name) const;

 private:
  std::map<std::string, EntryAddress> services_;
};

#endif  // OBJRUN_SERVICE_REGISTRY_H_
