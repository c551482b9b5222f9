// A peer written when RequestInfo lived in region/request_info.h: the
// installed header still gives it the request, the same 12 bytes the
// manager reads.
#include "region/request_info.h"

static_assert(sizeof(RequestInfo) == mgr::RequestItemSize, "the installed request");

RequestInfo OlderPeersRequest(int32_t key, EntryAddress to) { return RequestInfo{key, to}; }
