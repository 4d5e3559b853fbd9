// VolStat: a copy of the statistics of one server (one volume store), filled
// by KOLMServer::GetVolStat for the statistics command and the RPC requests.
// Plain values, owned by whoever made them; not shared.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "kolm/p9/wire/p9_stats.h"
#include "kolm/volume/vol_context.h"

struct AIOStatEntry;

// The members of the record, in their order.
struct VolStat {
  // Copies of the server connections' 9P statistics, one per connection.
  std::vector<P9ConnStat> connStats;
  // Their sum, from AggregateStats; the caller resets it first.
  KOLM9PStats total;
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

  // Adds every connection into `total`: per operation record the counts,
  // latency sums and buckets add and the maxima take the largest; the byte
  // counters and numRcvd add. Call once per record.
  void AggregateStats();

  // The text printers; every line starts with "STATS:" and goes to the log
  // and, when not null, to `stream`.
  // The operation table of `stats` for the message types in `ids`, in their
  // order: the header, then one row per type whose count is not 0.
  static void Print9PStats(FILE* stream, const std::vector<unsigned>& ids,
                           const KOLM9PStats& stats);
  // For each connection a "STATS:ConnectionId:" line and its table.
  void PrintConnectionStats(FILE* stream, const std::vector<unsigned>& ids) const;
  // The asynchronous-I/O counts, average and maximum latency and histogram;
  // zeros when `aio` is null.
  void PrintAIOStats(FILE* stream) const;
  // Nothing unless unmapValid.
  void PrintUnmapStats(FILE* stream) const;
  // Nothing while no snapshot deletion was ever queued.
  void PrintSnapshotDeleteStats(FILE* stream) const;

  // The eight read and write totals: of the only connection, or of `total`
  // after AggregateStats (all 0 without connections). Call once per record.
  void ReturnJSONFormat(boost::property_tree::ptree* tree);
  // The eight totals, then "numConnection", "gcStats", "aioStats",
  // "snapDelStats" (once a deletion was queued), "unmapStats" (when valid)
  // and "opStats". `version` only selects this form. Call once per record.
  void ReturnJSONFormat(boost::property_tree::ptree* tree, uint64_t version);
};

// Makes `tree` a JSON array of values[0..n) (members with empty keys).
void VolStatJSONArray(boost::property_tree::ptree* tree, const uint64_t* values, size_t n);
