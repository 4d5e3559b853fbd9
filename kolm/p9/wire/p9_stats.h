// KOLM9PStats: the traffic counters of one 9P connection (requests received,
// bytes asked for and moved by the read and write messages, and per message
// type the completed requests with their latency sum, maximum and
// histogram, the system's one latency histogram of kolm/runtime/histogram.h).
// Not locked: a connection's request fibers share one fiber manager
// and do not interleave inside an update; printers read without a lock.
#pragma once

#include <cstdint>

#include "kolm/p9/wire/p9_types.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/histogram.h"
#include "kolm/runtime/uuid.h"

// Upper bounds, in microseconds, of the latency histograms everywhere.
inline constexpr const uint64_t* KOLMLatencyBucketBoundsUSec = KOLMLatencyBounds;

class KOLM9PStats {
 public:
  struct OpStat {
    uint64_t count;
    uint64_t latencySum;  // microseconds
    uint64_t buckets[KOLMNumLatencyBuckets];
    uint64_t latencyMax;  // microseconds
    uint32_t op;
  };

  // Zeroes every counter and numbers the records; periodStart and logPfx stay.
  void Reset();
  // periodStart = now; logPfx = "proxy: <name>" or "server: <name>", cut to fit.
  void SetLogPfx(bool proxy, const char* name);
  void UpdateOnRcv(const P9CmdDesc* request);
  // `type`: the record to count in, as the caller names it.
  void UpdateOnDone(uint8_t type, float latencyMicros, const P9CmdDesc* reply);
  // Starts a new period when 300 s have passed with more than 100 requests.
  void Print(KOLMClock::time_point now);
  // The volume statistics print the connections' records; nothing here.
  void Print();

  KOLMClock::time_point periodStart = 0;
  char logPfx[64] = {0};
  uint64_t twriteBytes = 0;
  uint64_t rwriteBytes = 0;
  uint64_t treadBytes = 0;
  uint64_t rreadBytes = 0;
  uint64_t twritexBytes = 0;
  uint64_t rwritexBytes = 0;
  uint64_t treadxBytes = 0;
  uint64_t rreadxBytes = 0;
  uint64_t numRcvd = 0;
  OpStat ops[MAX_CMD_ID] = {};
};

// One server connection's entry in a volume statistics record: a copy of its
// counters, so that the record stays valid after the connection has gone.
struct P9ConnStat {
  KOLM9PStats stats;
  uint64_t connId = 0;
  ZARNUUID rootUuid;
  uint32_t mgrIndex = 0;
};
