/*
 * Adds up one connection's traffic in two steps: a request counts on arrival with the bytes it
 * asks for, and on completion its latency goes into its message type's record and the bytes its
 * reply reports into the reply counters. The steps share no per-request state, so requests may
 * complete in another order than they arrived.
 */
#include "kolm/p9/wire/p9_stats.h"

#include <cstdio>
#include <cstring>

namespace {

// A reporting period, and the requests it needs to be worth one.
constexpr float kPrintPeriodUSec = 300000000.0f;
constexpr uint64_t kPrintMinRequests = 100;

}  // namespace

void KOLM9PStats::Reset() {
  twriteBytes = rwriteBytes = treadBytes = rreadBytes = 0;
  twritexBytes = rwritexBytes = treadxBytes = rreadxBytes = 0;
  numRcvd = 0;
  memset(ops, 0, sizeof ops);
  // The memset cleared op as well, so the numbering has to follow it.
  for (uint32_t i = 0; i < MAX_CMD_ID; i++) {
    ops[i].op = i;
  }
}

void KOLM9PStats::SetLogPfx(bool proxy, const char* name) {
  periodStart = KOLMGetTimeSteady();
  // The buffer holds 63 characters and the NUL: after "server: " 55 characters of the name fit.
  snprintf(logPfx, sizeof logPfx, "%s: %s", proxy ? "proxy" : "server",
           name != nullptr ? name : "");
}

void KOLM9PStats::UpdateOnRcv(const P9CmdDesc* request) {
  numRcvd++;
  switch (request->type) {
    case TREAD:
      treadBytes += request->body.tread.count;
      break;
    case TWRITE:
      twriteBytes += request->body.twrite.count;
      break;
    case TREADX:
      if (request->body.treadx != nullptr) {
        treadxBytes += request->body.treadx->size;
      }
      break;
    case TWRITEX:
      if (request->body.treadx != nullptr) {
        twritexBytes += request->body.treadx->size;
      }
      break;
    default:
      break;
  }
}

void KOLM9PStats::UpdateOnDone(uint8_t type, float latencyMicros, const P9CmdDesc* reply) {
  // ops has 146 slots but a uint8_t reaches 255; a type past the end gets no record, while its
  // reply's bytes still count below.
  if (type < MAX_CMD_ID) {
    OpStat& s = ops[type];
    uint64_t latency = 0;
    // As a float the literal is 2^64, which no uint64_t can hold, so such values are capped before
    // the cast. Negative values and NaN fail both tests and count as 0.
    if (latencyMicros >= 18446744073709551615.0f) {
      latency = UINT64_MAX;
    } else if (latencyMicros > 0) {
      latency = static_cast<uint64_t>(latencyMicros);  // whole microseconds
    }
    s.count++;
    s.latencySum += latency;
    UpdateHistogram(latency, s.buckets, &s.latencyMax, KOLMLatencyBucketBoundsUSec,
                    KOLMNumLatencyBuckets);
  }
  if (reply == nullptr) {
    return;
  }
  switch (reply->type) {
    case RREAD:
      rreadBytes += reply->body.rread.count;
      break;
    case RWRITE:
      rwriteBytes += reply->body.rcount.count;
      break;
    case RREADX:
      rreadxBytes += reply->body.rcount.count;
      break;
    case RWRITEX:
      rwritexBytes += reply->body.rcount.count;
      break;
    default:
      break;
  }
}

void KOLM9PStats::Print(KOLMClock::time_point now) {
  if (KOLMGetTimeDeltaUSec(periodStart, now) >= kPrintPeriodUSec && numRcvd > kPrintMinRequests) {
    periodStart = now;
    Print();
  }
}

void KOLM9PStats::Print() {}
