// VolStat: a copy of the statistics of one server (one volume store), filled
// by KOLMServer::GetVolStat for the statistics command and the RPC requests.
// Plain values, owned by whoever made them; not shared.
#pragma once

#include <cstdint>

#include "kolm/volume/vol_context.h"

struct AIOStatEntry;

// The server-side members of the record, in their order. The per-connection
// 9P statistics and their sum come with the 9P server core.
struct VolStat {
  AIOStatEntry* aio = nullptr;  // the server's asynchronous-I/O statistics
  // The garbage collector's totals.
  uint64_t numUnlinkedObjs = 0;
  uint64_t numGarbageCollectedObjs = 0;
  uint64_t numGarbageCollectedBytes = 0;
  // Snapshot deletion.
  uint64_t snapDelErrCount = 0;
  uint64_t snapDelBlksFreed = 0;
  uint64_t snapDelMaxVectExtentSize = 0;
  uint64_t snapDelEnqueued = 0;
  uint64_t snapDelProcessed = 0;
  uint64_t snapDelLatencySum = 0;
  uint64_t snapDelLatencyMax = 0;
  uint64_t snapDelHist[KOLMVolContext::kSnapDelHistBuckets] = {};
  // The unmapper's figures; the others are meaningless while unmapValid is false.
  bool unmapValid = false;
  uint64_t unmapTotalMB = 0;
  uint64_t unmapBitmapsScanned = 0;
  uint64_t unmapReadBitmapMsec = 0;
  uint64_t unmapProcessMsec = 0;
};
