// KOLMStatsManager: names and process totals of the per-manager statistics
// counters, and their reports ("STATS:" text lines, the JSON statistics
// reply). Totals are sums over the I/O fiber managers, read without locks.
// The manager owns the one instance; its cache triples are set and read by
// the JSON control handler, one request after the other.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <cstdio>
#include <vector>

// A cache's counters as the statistics reply shows them.
struct KOLMCacheStats {
  uint64_t hit = 0;
  uint64_t read = 0;
  uint64_t write = 0;
};

class KOLMStatsManager {
 public:
  // Name of counter n (0 to 33), "UNKNOWN_STAT" for any other n.
  static const char* GetStatName(unsigned n);
  // Counter n summed over the I/O fiber managers; 0 for an unknown n.
  static uint64_t GetStat(unsigned n);
  // Counter n of I/O fiber manager `mgr`; 0 for an unknown n.
  static uint64_t GetMgrStat(unsigned mgr, unsigned n);

  // The totals of `ids`, three columns a line: a line of names, then a line
  // of values (32 wide each); a last pair of lines for the one or two left
  // over, and two empty "STATS:" lines when none are.
  static void PrintAggregateStats(FILE* stream, const std::vector<unsigned>& ids);
  // The counters of `ids` per I/O fiber manager, under a header of the
  // managers and their connection counts (`connectionCounts[i]`, missing ones
  // 0). A counter that is zero on every manager is left out.
  static void PrintFiberManagerStats(FILE* stream, const std::vector<unsigned>& ids,
                                     const std::vector<uint32_t>& connectionCounts);

  void SetCacheStats(const KOLMCacheStats& blockCache, const KOLMCacheStats& fsNodeCache);
  // Fills `reply` with "TimeString", "stats" and "status" for `request`,
  // whose "stats" lists the counter names wanted ("format":
  // "EachFiberManager" for one member per manager, "cache": "True" for the
  // cache triples). A request without "stats" throws the property tree's
  // missing-path error, for the caller to answer.
  void GetStatsJSON(const boost::property_tree::ptree& request,
                    boost::property_tree::ptree* reply) const;

  KOLMCacheStats fsNodeCacheStats;
  KOLMCacheStats blockCacheStats;
};
