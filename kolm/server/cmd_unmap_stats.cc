// "show-unmap-stats" prints the unmapper's statistics record as four lines;
// "reset-unmap-stats" clears it. Neither reads its arguments: tokens after
// the word are ignored. The unmapper calls the report into the log through
// ReportUnmapStats.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "kolm/platform/log.h"
#include "kolm/runtime/log_setup.h"
#include "kolm/server/server.h"
#include "kolm/storage/unmapper.h"

namespace {

constexpr size_t kReportBytes = 2048;

// The ring from the oldest pass to the newest, each entry followed by a
// blank.
std::string RingText(const uint64_t (&ring)[KOLMUnmapperStats::kRing], uint32_t cursor) {
  std::string text;
  for (uint32_t i = 0; i < KOLMUnmapperStats::kRing; i++) {
    char entry[24];
    snprintf(entry, sizeof(entry), "%" PRIu64 " ", ring[(cursor + i) % KOLMUnmapperStats::kRing]);
    text += entry;
  }
  return text;
}

}  // namespace

TSK_ReturnStatus KOLMServer::CmdShowUnmapStats(FILE* out, KOLMArgs* /*args*/) {
  KOLMUnmapperStats s;
  uint32_t cursor = 0;
  GetUnmapper().GetStats(&s, &cursor);
  const std::string sizeText = RingText(s.unmapSizeRing, cursor);
  const std::string readText = RingText(s.readTimeRing, cursor);
  const std::string latText = RingText(s.unmapLatRing, cursor);
  // Failures beyond the attempts would wrap the difference.
  const uint64_t unmapped = s.unmappedSize > s.failedSize ? s.unmappedSize - s.failedSize : 0;
  char text[kReportBytes];
  snprintf(text, sizeof(text),
           "UNMAPPER STATS: enabled=%u longIdle=%u uptime=%" PRIu64 "sec numRuns=%" PRIu64
           " numRescans=%" PRIu64 " sumBlockIdx=%" PRIu64 " blockIdx=%" PRIu64
           "\nunmappedSize=%" PRIu64 "MB unmapTime=%" PRIu64 "usec maxReadTime=%" PRIu64
           "usec maxUnmapTime=%" PRIu64
           "usec\nunmapSizeMB: %s -- metadataReadTimeUsec: %s\nunmapLatUsec: %s -- errCount=%u "
           "failedSize=%" PRIu64 "MB successCount=%u\n",
           static_cast<unsigned>(s.enabled), static_cast<unsigned>(s.longIdle), s.uptime, s.numRuns,
           s.numRescans, s.sumBlockIdx, s.blockIdx, unmapped, s.totalUnmapTime, s.maxReadTime,
           s.maxUnmapTime, sizeText.c_str(), readText.c_str(), latText.c_str(), s.errCount,
           s.failedSize, s.successCount);
  if (out != nullptr) {
    LogWithFile(out, "%s", text);
  } else {
    Log("KOLMTOOL: %s: %s", GetName(), text);
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMServer::CmdResetUnmapStats(FILE* /*out*/, KOLMArgs* /*args*/) {
  GetUnmapper().ResetStats();
  return TSK_OK;
}

void KOLMServer::ReportUnmapStats() { CmdShowUnmapStats(nullptr, nullptr); }
