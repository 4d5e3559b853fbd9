// The JSON control commands of a daemon's JSON control sockets: one request
// object in, one reply object out.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/property_tree/ptree.hpp>
#include <cstdio>
#include <exception>
#include <string>

#include "kolm/manager/manager.h"
#include "kolm/platform/log.h"
#include "kolm/proxy/proxy.h"
#include "kolm/server/json_util.h"
#include "kolm/server/stats_manager.h"
#include "kolm/storage/manager_cache.h"

using boost::property_tree::ptree;

namespace {

// A cache's hit, read and write counts summed over its shards.
KOLMCacheStats SumCacheStats(KOLMCacheCore* cache) {
  KOLMCacheStats sum;
  // A missing or uninitialised cache yields the default counts without its shards being touched.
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

// `fmt` must hold exactly one %s, which `arg` fills. A longer message is cut to KOLMJsonMaxReason
// characters, the extra byte of the buffer being for the terminator.
void SetErrorReply(ptree* reply, const char* fmt, const std::string& arg, TSK_ReturnStatus status) {
  char reason[KOLMJsonMaxReason + 1];
  snprintf(reason, sizeof reason, fmt, arg.c_str());
  *reply = KOLMJsonErrorResponse(reason, status);
}

// The virtual-socket device's query of a machine's context id:
//
//   bytes   field
//   0-3     context id, i32, written by the device
//   4-7     padding
//   8-135   the machine's UUID text, NUL-terminated
struct VmContextIdQuery {
  int32_t contextId;
  int32_t pad;
  // Holds at most 127 characters of text, as the last byte is kept for the NUL.
  char uuid[128];
};
// 4 + 4 + 128 = 136. The device reads and writes this memory directly, so a change of field size
// or order would break the exchange.
static_assert(sizeof(VmContextIdQuery) == 136);
constexpr unsigned long kVmContextIdRequest = 1991;

// Tries the second device path only when the first cannot be opened. The result is -1 when neither
// opens or the query fails, and callers take that value as "not found".
int32_t QueryVmContextIdDevice(const std::string& uuid) {
  int fd = open("/dev/vsock", O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fd = open("/rimo/devices/char/vsock/vsock", O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) {
    return -1;
  }
  // Zeroing the whole structure keeps leftover stack bytes out of the padding and out of the space
  // after the UUID text.
  VmContextIdQuery query = {};
  snprintf(query.uuid, sizeof query.uuid, "%s", uuid.c_str());
  if (ioctl(fd, kVmContextIdRequest, &query) != 0) {
    // Overrides whatever the field holds after a failed call, so that the caller does not take it
    // for an id.
    query.contextId = -1;
  }
  close(fd);
  return query.contextId;
}

// Gates the requests that use `proxy`: the process must be a daemon and also have the proxy role.
bool ProxyDaemon(const KOLMManager& m) { return m.IsDaemon() && m.proxyRole; }

}  // namespace

// A query function set on the manager takes the place of the device.
int32_t KOLMManager::QueryVmContextId(const std::string& uuid) {
  return vmContextIdQuery ? vmContextIdQuery(uuid) : QueryVmContextIdDevice(uuid);
}

// Looks up the context id of the machine named in the request and records it as the one the proxy
// expects. When the lookup fails, the value stored earlier stays in force.
TSK_ReturnStatus KOLMManager::HandleCtrlCmdSetUUID(const ptree& request, ptree* reply) {
  std::string uuid;
  TSK_ReturnStatus status = KOLMExtractParam(request, "fsvm_uuid", &uuid, reply);
  if (status != TSK_OK) {
    return status;
  }
  const int32_t contextId = QueryVmContextId(uuid);
  if (contextId == -1) {
    char reason[KOLMJsonMaxReason + 1];
    snprintf(reason, sizeof reason, "failed to find context Id for %s", uuid.c_str());
    Log("MNGR: %s: error: %s\n", "HandleCtrlCmdSetUUID", reason);
    *reply = KOLMJsonErrorResponse(reason, TSK_BAD_PARAM);
    return TSK_BAD_PARAM;
  }
  // Stored before the reply is filled in, so a client that has read the OK can count on the new id
  // being in place.
  proxy->expectedVmContextId.store(static_cast<uint32_t>(contextId));
  reply->put("status", TSK_ReturnStatusToString(TSK_OK));
  return TSK_OK;
}

// Parsing, extracting the name and dispatching each run only if the step before succeeded, but all
// outcomes go on to the serialisation at the end, so errors are answered in JSON as well. The
// returned status and the reply text are separate results.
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
    // Turns an exception thrown by a handler into an error reply, so that it does not leave this
    // function and the client still gets an answer.
    try {
      if (name == "getstat") {
        KOLMCacheStats block;
        KOLMCacheStats node;
        if (cache != nullptr) {
          block = SumCacheStats(&cache->blockCache().cache());
          node = SumCacheStats(cache->fsNodeCache());
        }
        // The counts must be handed over before GetStatsJSON builds the reply, or it would report
        // those of an earlier request.
        statsManager.SetCacheStats(block, node);
        statsManager.GetStatsJSON(request, &reply);
        status = TSK_OK;
      } else if (name == "deleteinstance") {
        status = HandleCtrlDeleteInstance(request, &reply);
      } else if ((name == "set_fsvm_uuid" || name == "secure_channel" ||
                  name == "need_drop_fscache") &&
                 !ProxyDaemon(*this)) {
        // Requests of the proxy, which this process does not run.
        reply = KOLMJsonErrorResponse("instance is not a proxy", TSK_FAILURE);
        status = TSK_FAILURE;
      } else if (name == "set_fsvm_uuid") {
        // The role test above has already turned away processes without the proxy role, so this
        // branch and the two after it may use `proxy`.
        status = HandleCtrlCmdSetUUID(request, &reply);
      } else if (name == "secure_channel") {
        status = proxy->SecureChannel(request, &reply);
      } else if (name == "need_drop_fscache") {
        status = proxy->NeedDropFscache(request, &reply);
      } else {
        SetErrorReply(&reply, "Invalid request : %s", name, TSK_BAD_PARAM);
        status = TSK_BAD_PARAM;
      }
    } catch (const std::exception& e) {
      SetErrorReply(&reply, "Exception : %s", e.what(), TSK_BAD_PARAM);
      status = TSK_BAD_PARAM;
    }
  }
  // If the reply cannot be written as JSON, a fixed error object replaces it. A status that was
  // already a failure is kept, because it says more than the generic one.
  if (!KOLMGetJSONStr(reply, true, replyText)) {
    KOLMGetJSONStr(KOLMJsonErrorResponse("Failed to write json reply", TSK_FAILURE), true,
                   replyText);
    if (status == TSK_OK) {
      status = TSK_FAILURE;
    }
  }
  return status;
}
