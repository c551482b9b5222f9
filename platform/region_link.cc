#include "platform/region_link.h"

namespace {

// Constant-initialized: null from the start, before any static constructor.
const RegionRecordOps* installedOps = nullptr;

}  // namespace

void SetRegionRecordOps(const RegionRecordOps* ops) { installedOps = ops; }

const RegionRecordOps* GetRegionRecordOps() { return installedOps; }
