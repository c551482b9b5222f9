// DemoPeer: a peer of the kit (kit/region_peer.h) with what the two demo
// peers add: an account of what they do, one line each on standard output
// ("<name in lower case>: ..."), and regions of DemoData.
//
// Threading: one entry at a time, like every object.
#ifndef EXAMPLES_DEMO_PEER_H_
#define EXAMPLES_DEMO_PEER_H_

#include <cstdint>
#include <ostream>
#include <string>

#include "kit/region_peer.h"
#include "region/smm_shared_mem_region.h"

class DemoPeer : public RegionPeer {
 public:
  explicit DemoPeer(const std::string& name) : RegionPeer(name) {}

 protected:
  // Starts a line of the peer's account: "<name in lower case>: ".
  std::ostream& Say() const;
  // Request, with a line when the request's memory cannot be had.
  void Ask(int32_t key);
  // A region of DemoData under `key`, its text set to `text`. When no memory
  // can be had a line says so and the handle is empty: check IsValid().
  SMMSharedMemRegion NewRegion(int32_t key, const char* text) const;
};

#endif  // EXAMPLES_DEMO_PEER_H_
