/*
 * Writes the demo peers' account to standard output and builds their DemoData regions, turning a
 * failed allocation into a line of that account.
 */
#include "examples/demo_peer.h"

#include <cctype>
#include <cstring>
#include <iostream>

#include "examples/demo_keys.h"

std::ostream& DemoPeer::Say() const {
  std::string prefix = Name();
  for (char& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::cout << prefix << ": ";
}

void DemoPeer::Ask(int32_t key) {
  if (Request(key) == oNO_MEMORY) Say() << "cannot allocate a request for key " << key << std::endl;
}

SMMSharedMemRegion DemoPeer::NewRegion(int32_t key, const char* text) const {
  SMMSharedMemRegion region;
  region.Allocate(sizeof(DemoData));
  if (!region.IsValid()) {
    Say() << "cannot allocate a region for key " << key << std::endl;
    return region;
  }
  region.SetRegionID(key);
  auto* data = reinterpret_cast<DemoData*>(region.GetData());
  std::memset(data, 0, sizeof(*data));
  // Copies at most 59 characters into the 60 of the array; the memset above has already put the
  // NUL at text[59].
  std::strncpy(data->text, text, sizeof(data->text) - 1);
  return region;
}
