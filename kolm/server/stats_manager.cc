#include "kolm/server/stats_manager.h"

#include "kolm/runtime/fiber.h"

namespace {

// Position is the counter number, so the order here must match the order of the counter indexes; a
// new counter needs its name at the same place.
const char* const kStatNames[KOLMNumStatCounters] = {
    "ReadCount",
    "ReadByteCount",
    "ReadTimeNSec",
    "ReadXCount",
    "ReadXByteCount",
    "ReadXTimeNSec",
    "WriteCount",
    "WriteByteCount",
    "WriteTimeNSec",
    "WriteXCount",
    "WriteXByteCount",
    "WriteXTimeNSec",
    "SetAttrCount",
    "GetAttrCount",
    "GroupCommitCount",
    "GroupCommitTimeNSec",
    "GroupCommitWaitTimeNSec",
    "CommitCount",
    "CommitTimeNSec",
    "PLogFlushCount",
    "WriteBackAndTruncateTimeNSec",
    "WriteBackAndTruncateCount",
    "AdmCtrlBlocked9PReqCount",
    "AdmCtrlBlocked9PReqTime",
    "AdmCtrlBlockedBlockCacheReqCount",
    "AdmCtrlBlockedBlockCacheReqTime",
    "AdmCtrlBlockedTupleCacheReqCount",
    "AdmCtrlBlockedTupleCacheReqTime",
    "AdmCtrlBlockedLowerLayerReqCount",
    "AdmCtrlBlockedLowerLayerReqTime",
    "AdmCtrlBlockedTestReqCount",
    "AdmCtrlBlockedTestReqTime",
    "WriteAIOCount",
    "ReadAIOCount",
};

}  // namespace

const char* KOLMStatsManager::GetStatName(unsigned n) {
  return n < KOLMNumStatCounters ? kStatNames[n] : "UNKNOWN_STAT";
}

uint64_t KOLMStatsManager::GetStat(unsigned n) {
  if (n >= KOLMNumStatCounters) {
    return 0;
  }
  uint64_t sum = 0;
  // Managers may keep counting during the loop, so the total is not a snapshot of one instant.
  for (unsigned i = 0; i < KOLMFiber_GetIOManagers(); i++) {
    sum += KOLMGetStatCounters(static_cast<int>(i))[n];
  }
  return sum;
}

uint64_t KOLMStatsManager::GetMgrStat(unsigned mgr, unsigned n) {
  if (n >= KOLMNumStatCounters || mgr >= KOLMFiber_GetIOManagers()) {
    return 0;
  }
  return KOLMGetStatCounters(static_cast<int>(mgr))[n];
}
