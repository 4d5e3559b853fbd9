// The JSON control commands of a daemon's JSON control sockets: one request
// object in, one reply object out.

#include <boost/property_tree/ptree.hpp>
#include <cstdio>
#include <exception>
#include <string>

#include "kolm/manager/manager.h"
#include "kolm/platform/log.h"
#include "kolm/server/json_util.h"
#include "kolm/server/stats_manager.h"
#include "kolm/storage/manager_cache.h"

using boost::property_tree::ptree;

namespace {

// A cache's hit, read and write counts summed over its shards.
KOLMCacheStats SumCacheStats(KOLMCacheCore* cache) {
  KOLMCacheStats sum;
  if (cache == nullptr || !cache->initialised()) {
    return sum;
  }
  using Stats = KOLMCacheCore::Stats;
  for (uint32_t i = 0; i < cache->numShards(); i++) {
    const Stats& s = cache->GetShard(i)->stats();
    sum.hit += Stats::Get(s.numHit);
    sum.read += Stats::Get(s.numRead);
    sum.write += Stats::Get(s.numWrite);
  }
  return sum;
}

void SetErrorReply(ptree* reply, const char* fmt, const std::string& arg, TSK_ReturnStatus status) {
  char reason[KOLMJsonMaxReason + 1];
  snprintf(reason, sizeof reason, fmt, arg.c_str());
  *reply = KOLMJsonErrorResponse(reason, status);
}

}  // namespace

TSK_ReturnStatus KOLMManager::HandleJsonControlCmd(const std::string& text,
                                                   std::string* replyText) {
  ptree request;
  ptree reply;
  std::string name;
  TSK_ReturnStatus status = KOLMParseRequest(text, &request, &reply);
  if (status == TSK_OK) {
    status = KOLMExtractParam(request, "request", &name, &reply);
  }
  if (status == TSK_OK) {
    Log("MNGR: handling json control command: '%s'\n", name.c_str());
    try {
      if (name == "getstat") {
        KOLMCacheStats block;
        KOLMCacheStats node;
        if (cache != nullptr) {
          block = SumCacheStats(&cache->blockCache().cache());
          node = SumCacheStats(cache->fsNodeCache());
        }
        statsManager.SetCacheStats(block, node);
        statsManager.GetStatsJSON(request, &reply);
        status = TSK_OK;
      } else if (name == "deleteinstance") {
        status = HandleCtrlDeleteInstance(request, &reply);
      } else if (name == "set_fsvm_uuid" || name == "secure_channel" ||
                 name == "need_drop_fscache") {
        // Requests of the proxy, which this process does not run.
        reply = KOLMJsonErrorResponse("instance is not a proxy", TSK_FAILURE);
        status = TSK_FAILURE;
      } else {
        SetErrorReply(&reply, "Invalid request : %s", name, TSK_BAD_PARAM);
        status = TSK_BAD_PARAM;
      }
    } catch (const std::exception& e) {
      SetErrorReply(&reply, "Exception : %s", e.what(), TSK_BAD_PARAM);
      status = TSK_BAD_PARAM;
    }
  }
  if (!KOLMGetJSONStr(reply, true, replyText)) {
    KOLMGetJSONStr(KOLMJsonErrorResponse("Failed to write json reply", TSK_FAILURE), true,
                   replyText);
    if (status == TSK_OK) {
      status = TSK_FAILURE;
    }
  }
  return status;
}
