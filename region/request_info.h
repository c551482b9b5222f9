// RequestInfo, the manager's request, is part of its protocol: it lives in
// manager/protocol.h. This header stays in the installed package so that a
// peer written when it lived here still builds; nothing in the tree
// includes it, and a new peer includes manager/protocol.h.
#ifndef REGION_REQUEST_INFO_H_
#define REGION_REQUEST_INFO_H_

#include "manager/protocol.h"

#endif  // REGION_REQUEST_INFO_H_
