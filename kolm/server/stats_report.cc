// The text and JSON reports of the global statistics counters.

#include "kolm/server/stats_report.h"

#include <boost/property_tree/ptree.hpp>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>

#include "kolm/runtime/fiber.h"
#include "kolm/runtime/log_setup.h"
#include "kolm/runtime/status.h"

using boost::property_tree::ptree;

namespace {

// One report line, cut at KOLMStatsLineBytes - 1 characters.
class StatsLine {
 public:
  void Append(const char* fmt, ...) KOLM_PRINTF(2, 3) {
    if (used_ + 1 >= sizeof text_) {
      return;
    }
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(text_ + used_, sizeof text_ - used_, fmt, ap);
    va_end(ap);
    if (n > 0) {
      used_ += static_cast<size_t>(n);
      if (used_ >= sizeof text_) {
        used_ = sizeof text_ - 1;
      }
    }
  }
  void Print(FILE* stream) const { LogWithFile(stream, "STATS:%s\n", text_); }

 private:
  char text_[KOLMStatsLineBytes] = {0};
  size_t used_ = 0;
};

}  // namespace

void KOLMStatsManager::PrintAggregateStats(FILE* stream, const std::vector<unsigned>& ids) {
  size_t i = 0;
  for (; i + 3 <= ids.size(); i += 3) {
    LogWithFile(stream, "STATS:%-32s %-32s %-32s\n", GetStatName(ids[i]), GetStatName(ids[i + 1]),
                GetStatName(ids[i + 2]));
    LogWithFile(stream, "STATS:%-32lu %-32lu %-32lu\n", static_cast<unsigned long>(GetStat(ids[i])),
                static_cast<unsigned long>(GetStat(ids[i + 1])),
                static_cast<unsigned long>(GetStat(ids[i + 2])));
  }
  StatsLine names;
  StatsLine values;
  for (size_t j = i; j < ids.size(); j++) {
    names.Append("%-32s", GetStatName(ids[j]));
    values.Append("%-32lu", static_cast<unsigned long>(GetStat(ids[j])));
  }
  names.Print(stream);
  values.Print(stream);
}

void KOLMStatsManager::PrintFiberManagerStats(FILE* stream, const std::vector<unsigned>& ids,
                                              const std::vector<uint32_t>& connectionCounts) {
  const unsigned managers = KOLMFiber_GetIOManagers();
  StatsLine header;
  header.Append("%-28s|", "Operation");
  for (unsigned m = 0; m < managers; m++) {
    header.Append("%8s%8lu|", "Mgr:", static_cast<unsigned long>(m));
  }
  header.Print(stream);

  StatsLine conns;
  conns.Append("%28s|", "NumConn");
  for (unsigned m = 0; m < managers; m++) {
    conns.Append("%16u|", m < connectionCounts.size() ? connectionCounts[m] : 0u);
  }
  conns.Print(stream);

  for (const unsigned id : ids) {
    StatsLine row;
    row.Append("%28s|", GetStatName(id));
    bool any = false;
    for (unsigned m = 0; m < managers; m++) {
      const uint64_t v = GetMgrStat(m, id);
      any = any || v != 0;
      row.Append("%16lu|", static_cast<unsigned long>(v));
    }
    if (any) {
      row.Print(stream);
    }
  }
}

void KOLMStatsManager::SetCacheStats(const KOLMCacheStats& blockCache,
                                     const KOLMCacheStats& fsNodeCache) {
  blockCacheStats = blockCache;
  fsNodeCacheStats = fsNodeCache;
}

void KOLMCacheStatsJSON(ptree* tree, const KOLMCacheStats& stats) {
  tree->put("Hit", std::to_string(stats.hit));
  tree->put("Read", std::to_string(stats.read));
  tree->put("Write", std::to_string(stats.write));
}

void KOLMStatsManager::GetStatsJSON(const ptree& request, ptree* reply) const {
  char timeText[64] = {0};
  const time_t now = time(nullptr);
  if (ctime_r(&now, timeText) != nullptr) {
    timeText[strcspn(timeText, "\n")] = '\0';
  }
  reply->put("TimeString", timeText);

  // Throws when the request has no "stats".
  const ptree& names = request.get_child("stats");
  bool wanted[KOLMNumStatCounters] = {};
  for (const auto& entry : names) {
    for (unsigned n = 0; n < KOLMNumStatCounters; n++) {
      if (entry.second.data() == GetStatName(n)) {
        wanted[n] = true;
      }
    }
  }

  ptree result;
  if (request.get<std::string>("format", "") == "EachFiberManager") {
    for (unsigned m = 0; m < KOLMFiber_GetIOManagers(); m++) {
      ptree counters;
      for (unsigned n = 0; n < KOLMNumStatCounters; n++) {
        if (wanted[n]) {
          counters.put(GetStatName(n), std::to_string(GetMgrStat(m, n)));
        }
      }
      char key[24];
      snprintf(key, sizeof key, "%lu", static_cast<unsigned long>(m));
      result.push_back(ptree::value_type(key, counters));
    }
  } else {
    ptree all;
    for (unsigned n = 0; n < KOLMNumStatCounters; n++) {
      if (wanted[n]) {
        all.put(GetStatName(n), std::to_string(GetStat(n)));
      }
    }
    result.push_back(ptree::value_type("all", all));
  }
  if (request.get<std::string>("cache", "") == "True") {
    ptree block;
    KOLMCacheStatsJSON(&block, blockCacheStats);
    result.push_back(ptree::value_type("blockCache", block));
    ptree node;
    KOLMCacheStatsJSON(&node, fsNodeCacheStats);
    result.push_back(ptree::value_type("fsNodeCache", node));
  }
  reply->put_child("stats", result);
  reply->put("status", TSK_ReturnStatusToString(TSK_OK));
}
