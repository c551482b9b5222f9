// The main of every demo peer: the peer itself is the one static RegionPeer
// of the program (registrar.cc or requester.cc).
#include "examples/region_peer.h"

int main() { return RunObject(RegionPeer::Entries()); }
