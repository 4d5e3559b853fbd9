/*
 * Checks the three reports made from the per-manager counters: the summed table, the table with a
 * column per manager, and the JSON reply. The fixture starts a runtime with two I/O managers, and
 * the tests write figures straight into the counter arrays by manager index. The printed reports
 * go to a temporary stream and are compared line by line, padding included. The JSON reports are
 * built from a request tree and compared member by member, so the order of members counts too.
 */
#include "kolm/server/stats_report.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "kolm/runtime/fiber.h"
#include "kolm/runtime/status.h"
#include "kolm/server/stats_manager.h"

using boost::property_tree::ptree;

namespace {

// Takes over the stream: it is closed here and must not be used afterwards. The rewind makes the
// report readable from its start.
std::vector<std::string> Lines(FILE* f) {
  fflush(f);
  rewind(f);
  std::vector<std::string> lines;
  char buf[1024];
  // fgets keeps the newline, so expected lines carry it as well. A line of more than 1023
  // characters would come back in pieces.
  while (fgets(buf, sizeof buf, f) != nullptr) {
    lines.emplace_back(buf);
  }
  fclose(f);
  return lines;
}

// Left-aligns in a column of 32. The text must not be longer than that: the subtraction is
// unsigned and would wrap to a huge length.
std::string Padded(const std::string& s) { return s + std::string(32 - s.size(), ' '); }

// Two I/O managers and a poll manager, counters set from the test.
class StatsReportTest : public ::testing::Test {
 protected:
  // Sets up afresh for each test. The tests count on unset counters being 0, as with CommitCount
  // in the summed table.
  void SetUp() override {
    ASSERT_TRUE(KOLMFiber_Init(2, false, true, true));
    ASSERT_EQ(KOLMFiber_GetIOManagers(), 2u);
  }
  void TearDown() override { KOLMFiber_Exit(); }
  // Overwrites the counter, it does not add. Managers 0 and 1 do I/O; index 2 is the poll manager.
  static void Set(unsigned mgr, unsigned n, uint64_t v) { KOLMGetStatCounters(mgr)[n] = v; }
};

TEST_F(StatsReportTest, AggregateThreeAColumn) {
  // ReadCount sums to 5 + 7 = 12. WriteCount is 3, where counting the poll manager would give
  // 1003.
  Set(0, KOLMStat_ReadCount, 5);
  Set(1, KOLMStat_ReadCount, 7);
  Set(1, KOLMStat_WriteCount, 3);
  Set(2, KOLMStat_WriteCount, 1000);  // the poll manager is not counted
  struct Case {
    const char* name;
    std::vector<unsigned> ids;
    std::vector<std::string> lines;
  };
  const std::string r = "ReadCount";
  const std::string w = "WriteCount";
  const std::string c = "CommitCount";
  const std::string g = "GetAttrCount";
  // Names and values come in pairs of lines, three columns to a pair, and a last pair takes the
  // remainder even when it is empty: n ids give n / 3 + 1 pairs, so three ids give two. Full rows
  // put a space between columns, the remainder row does not. Id 0 is ReadCount, and id 34 has no
  // name and prints as UNKNOWN_STAT with 0.
  const Case cases[] = {
      {"none", {}, {"STATS:\n", "STATS:\n"}},
      {"one", {KOLMStat_ReadCount}, {"STATS:" + Padded(r) + "\n", "STATS:" + Padded("12") + "\n"}},
      {"three",
       {KOLMStat_WriteCount, KOLMStat_ReadCount, KOLMStat_CommitCount},
       {"STATS:" + Padded(w) + " " + Padded(r) + " " + Padded(c) + "\n",
        "STATS:" + Padded("3") + " " + Padded("12") + " " + Padded("0") + "\n", "STATS:\n",
        "STATS:\n"}},
      {"four",
       {KOLMStat_ReadCount, KOLMStat_WriteCount, KOLMStat_CommitCount, KOLMStat_GetAttrCount},
       {"STATS:" + Padded(r) + " " + Padded(w) + " " + Padded(c) + "\n",
        "STATS:" + Padded("12") + " " + Padded("3") + " " + Padded("0") + "\n",
        "STATS:" + Padded(g) + "\n", "STATS:" + Padded("0") + "\n"}},
      {"five, two left over",
       {0, 0, 0, KOLMStat_WriteCount, 34},
       {"STATS:" + Padded(r) + " " + Padded(r) + " " + Padded(r) + "\n",
        "STATS:" + Padded("12") + " " + Padded("12") + " " + Padded("12") + "\n",
        "STATS:" + Padded(w) + Padded("UNKNOWN_STAT") + "\n",
        "STATS:" + Padded("3") + Padded("0") + "\n"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new stream per case, since Lines closes it.
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    KOLMStatsManager::PrintAggregateStats(f, k.ids);
    EXPECT_EQ(Lines(f), k.lines);
  }
}

TEST_F(StatsReportTest, PerManagerTableLeavesZeroRowsOut) {
  Set(0, KOLMStat_ReadCount, 5);
  Set(1, KOLMStat_ReadCount, 0);
  Set(1, KOLMStat_CommitCount, 9);
  FILE* f = tmpfile();
  ASSERT_NE(f, nullptr);
  // A row is dropped when it is 0 on both managers, as WriteCount is. ReadCount stays with 5 and
  // 0, and the rows follow the order of the ids. The last argument holds the connection count of
  // each manager.
  KOLMStatsManager::PrintFiberManagerStats(
      f, {KOLMStat_CommitCount, KOLMStat_WriteCount, KOLMStat_ReadCount}, {4, 1});
  char header[200];
  // The heading's two 8-wide parts make up the 16-wide columns of the rows below it.
  snprintf(header, sizeof header, "STATS:%-28s|%8s%8lu|%8s%8lu|\n", "Operation", "Mgr:", 0ul,
           "Mgr:", 1ul);
  char conns[200];
  snprintf(conns, sizeof conns, "STATS:%28s|%16u|%16u|\n", "NumConn", 4u, 1u);
  char commit[200];
  snprintf(commit, sizeof commit, "STATS:%28s|%16lu|%16lu|\n", "CommitCount", 0ul, 9ul);
  char read[200];
  snprintf(read, sizeof read, "STATS:%28s|%16lu|%16lu|\n", "ReadCount", 5ul, 0ul);
  EXPECT_EQ(Lines(f), (std::vector<std::string>{header, conns, commit, read}));

  // Missing connection counts are 0.
  f = tmpfile();
  // Without ids the heading and the NumConn row are still printed. The heading text is reused
  // because it depends on the managers alone.
  KOLMStatsManager::PrintFiberManagerStats(f, {}, {});
  snprintf(conns, sizeof conns, "STATS:%28s|%16u|%16u|\n", "NumConn", 0u, 0u);
  EXPECT_EQ(Lines(f), (std::vector<std::string>{header, conns}));
}

TEST_F(StatsReportTest, StatsJSON) {
  Set(0, KOLMStat_ReadCount, 5);
  Set(1, KOLMStat_ReadCount, 7);
  Set(1, KOLMStat_WriteCount, 3);
  KOLMStatsManager stats;
  // The block cache's figures come first, then the node cache's, each as hit, read and write.
  stats.SetCacheStats({1, 2, 3}, {4, 5, 6});
  struct Case {
    const char* name;
    const char* format;  // null: none
    const char* cache;   // null: none
    std::vector<std::string> members;
  };
  // A cache value other than the exact text True adds no cache members. EachFiberManager gives one
  // member per I/O manager; a missing format and the text default both give the sum under all.
  const Case cases[] = {
      {"aggregate with the caches", nullptr, "True", {"all", "blockCache", "fsNodeCache"}},
      {"aggregate", "default", nullptr, {"all"}},
      {"cache not exactly True", nullptr, "true", {"all"}},
      {"per manager", "EachFiberManager", "True", {"0", "1", "blockCache", "fsNodeCache"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ptree request;
    ptree names;
    // Children with empty keys are how a property tree holds an array. The unknown name is passed
    // over: it makes no member and the status stays TSK_OK.
    names.push_back(ptree::value_type("", ptree("WriteCount")));
    names.push_back(ptree::value_type("", ptree("ReadCount")));
    names.push_back(ptree::value_type("", ptree("NoSuchCounter")));
    request.add_child("stats", names);
    if (c.format != nullptr) {
      request.put("format", c.format);
    }
    if (c.cache != nullptr) {
      request.put("cache", c.cache);
    }
    ptree reply;
    stats.GetStatsJSON(request, &reply);
    std::vector<std::string> top;
    for (const auto& e : reply) {
      top.push_back(e.first);
    }
    EXPECT_EQ(top, (std::vector<std::string>{"TimeString", "stats", "status"}));
    const std::string time = reply.get<std::string>("TimeString");
    EXPECT_FALSE(time.empty());
    // The time must be one line, so a text that ends in a newline, as ctime gives, has to be
    // trimmed.
    EXPECT_EQ(time.find('\n'), std::string::npos);
    EXPECT_EQ(reply.get<std::string>("status"), TSK_ReturnStatusToString(TSK_OK));
    const ptree& result = reply.get_child("stats");
    std::vector<std::string> members;
    for (const auto& e : result) {
      members.push_back(e.first);
    }
    EXPECT_EQ(members, c.members);
    auto counters = [&](const char* key) {
      std::vector<std::pair<std::string, std::string>> v;
      for (const auto& e : result.get_child(key)) {
        v.emplace_back(e.first, e.second.data());
      }
      return v;
    };
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // Counter order, not the request's.
    if (members[0] == "all") {
      // WriteCount was asked for first but is listed second.
      EXPECT_EQ(counters("all"), (Pairs{{"ReadCount", "12"}, {"WriteCount", "3"}}));
    } else {
      // Unlike the printed table, the JSON form keeps a counter that is 0.
      EXPECT_EQ(counters("0"), (Pairs{{"ReadCount", "5"}, {"WriteCount", "0"}}));
      EXPECT_EQ(counters("1"), (Pairs{{"ReadCount", "7"}, {"WriteCount", "3"}}));
    }
    if (members.back() == "fsNodeCache") {
      EXPECT_EQ(counters("blockCache"), (Pairs{{"Hit", "1"}, {"Read", "2"}, {"Write", "3"}}));
      EXPECT_EQ(counters("fsNodeCache"), (Pairs{{"Hit", "4"}, {"Read", "5"}, {"Write", "6"}}));
    }
  }
}

// The request must have a stats member. Its absence is reported by an exception, not by a status
// in the reply, so a caller has to be ready to catch it.
TEST_F(StatsReportTest, StatsJSONWithoutStatsThrows) {
  KOLMStatsManager stats;
  ptree request;
  request.put("request", "getstat");
  ptree reply;
  EXPECT_THROW(stats.GetStatsJSON(request, &reply), boost::property_tree::ptree_bad_path);
}

}  // namespace
