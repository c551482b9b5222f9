// RequestInfo: what a peer sends to ask the region manager for the region
// registered under a key. It lies at the start of a request item's memory,
// in the machine's byte order.
#ifndef REGION_REQUEST_INFO_H_
#define REGION_REQUEST_INFO_H_

#include <cstddef>
#include <cstdint>

#include "platform/os/types.h"

struct RequestInfo {
  int32_t region_id;       // the key of the wanted region
  EntryAddress requester;  // the notify entry to which the region is sent
};
static_assert(sizeof(RequestInfo) == 12, "RequestInfo is read from shared memory");
static_assert(offsetof(RequestInfo, region_id) == 0, "RequestInfo layout");
static_assert(offsetof(RequestInfo, requester) == 4, "RequestInfo layout");
static_assert(offsetof(RequestInfo, requester) + offsetof(EntryAddress, selector) == 8,
              "RequestInfo layout");

#endif  // REGION_REQUEST_INFO_H_
