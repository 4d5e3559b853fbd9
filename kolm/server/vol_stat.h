// VolStat: a copy of the statistics of one server (one volume store), filled
// by KOLMServer::GetVolStat for the statistics command and the RPC requests,
// and KOLMSnapDeleteCounters, the server's snapshot-deletion counters. Plain
// values, owned by whoever made them; not shared.
#pragma once

#include <cstdint>

struct AIOStatEntry;

// Number of duration buckets of the snapshot deletions; their upper bounds in
// microseconds are kSnapDelHistBoundsUsec.
constexpr int kSnapDelHistBuckets = 6;
constexpr uint64_t kSnapDelHistBoundsUsec[kSnapDelHistBuckets] = {
    1000000, 10000000, 100000000, 500000000, 1000000000, UINT64_MAX};

// The thirteen snapshot-deletion counters of a server.
struct KOLMSnapDeleteCounters {
  uint64_t errCount = 0;
  uint64_t blksFreed = 0;
  uint64_t maxVectExtentSize = 0;  // largest extent vector
  uint64_t enqueued = 0;
  uint64_t processed = 0;
  uint64_t latencySum = 0;  // microseconds, over the processed deletions
  uint64_t latencyMax = 0;  // microseconds
  uint64_t hist[kSnapDelHistBuckets] = {};
};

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
  uint64_t snapDelHist[kSnapDelHistBuckets] = {};
  // The unmapper's figures; the others are meaningless while unmapValid is false.
  bool unmapValid = false;
  uint64_t unmapTotalMB = 0;
  uint64_t unmapBitmapsScanned = 0;
  uint64_t unmapReadBitmapMsec = 0;
  uint64_t unmapProcessMsec = 0;
};
