// The main of every demo peer: the peer itself is the one static DemoPeer
// of the program (registrar.cc or requester.cc).
#include "kit/region_peer.h"

int main() { return RunObject(RegionPeer::Entries()); }
