// The volume statistics record's printers and JSON forms, on records made by hand.

#include "kolm/server/vol_stat.h"

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kolm/runtime/aio_stat_entry.h"
#include "kolm/server/json_util.h"

using boost::property_tree::ptree;

namespace {

// Printed even when no row follows. The eight latency columns match the buckets 0 to 7 of an
// operation.
const char kHeader[] =
    "STATS:Operation        | Count            | Avg Latency(usec) | Max Latency(usec) | Pct %   "
    "| <1ms     | <10ms    | <100ms   | <250ms   | <500ms   | <1s      | <10s     | >=10s   \n";

// Runs `print` on a temporary stream; what it wrote.
template <typename F>
std::string Printed(F print) {
  // The callback writes to the stream but must not close it, as it is read back and closed here.
  // If no stream can be made, the test is marked failed and the text is empty.
  FILE* f = tmpfile();
  EXPECT_NE(f, nullptr);
  if (f == nullptr) {
    return "";
  }
  print(f);
  fflush(f);
  rewind(f);
  std::string text;
  char buf[4096];
  size_t n;
  // Reads in pieces until nothing is left, so the output may be longer than the buffer.
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    text.append(buf, n);
  }
  fclose(f);
  return text;
}

// A property tree keeps its members in insertion order, so comparing this list checks the order as
// well as the names.
std::vector<std::string> Keys(const ptree& tree) {
  std::vector<std::string> keys;
  for (const auto& member : tree) {
    keys.push_back(member.first);
  }
  return keys;
}

// The values of a JSON array held as a tree. An element with a key would turn the array into an
// object when written, so each key must be empty.
std::vector<std::string> Values(const ptree& array) {
  std::vector<std::string> values;
  for (const auto& member : array) {
    EXPECT_EQ(member.first, "");
    values.push_back(member.second.data());
  }
  return values;
}

// A connection's counters: `reads` TREADs and `writes` TWRITEs with the given
// latencies (µs) and bytes, one request of each counted received.
P9ConnStat Connection(uint64_t id, uint32_t mgr, uint64_t reads, uint64_t writes,
                      uint64_t latency) {
  // For example, 10 reads and 4 writes at 100 µs give TREAD a sum of 1000, TWRITE a sum of 4 * 200
  // = 800, and TREADX its fixed single request of 100 µs. Requested read bytes are 10 * 4096 +
  // 8192 = 49152 and transferred ones 10 * 4000 + 8000 = 48000. The expected JSON figures below
  // come from these sums.
  P9ConnStat c;
  // Has to come first: the lines below fill three operations, and the others must count nothing.
  c.stats.Reset();
  c.connId = id;
  c.mgrIndex = mgr;
  KOLM9PStats::OpStat& r = c.stats.ops[TREAD];
  r.count = reads;
  r.latencySum = reads * latency;
  r.latencyMax = latency;
  // The bucket is fixed, whatever the latency: reads go to bucket 1 and writes to bucket 2, so the
  // two can be told apart in a histogram.
  r.buckets[1] = reads;
  KOLM9PStats::OpStat& w = c.stats.ops[TWRITE];
  w.count = writes;
  w.latencySum = writes * latency * 2;
  w.latencyMax = latency * 2;
  w.buckets[2] = writes;
  // Present even with no reads or writes, so that a reader which forgets TREADX comes out one
  // short.
  c.stats.ops[TREADX].count = 1;
  c.stats.ops[TREADX].latencySum = 100;
  c.stats.treadBytes = reads * 4096;
  c.stats.rreadBytes = reads * 4000;
  c.stats.treadxBytes = 8192;
  c.stats.rreadxBytes = 8000;
  c.stats.twriteBytes = writes * 512;
  c.stats.rwriteBytes = writes * 500;
  // The extra one is the TREADX request. This is what percentages are taken of: 4 reads and no
  // writes give 4 of 5, or 80.00.
  c.stats.numRcvd = reads + writes + 1;
  return c;
}

TEST(VolStatTest, OperationTable) {
  KOLM9PStats stats;
  stats.Reset();
  // The base of the Pct column: 10 of 40 is 25.00 and 3 of 40 is 7.50.
  stats.numRcvd = 40;
  stats.ops[TREAD].count = 10;
  // The average is a whole-number division: 25 / 10 prints as 2.
  stats.ops[TREAD].latencySum = 25;
  stats.ops[TREAD].latencyMax = 7;
  stats.ops[TREAD].buckets[0] = 9;
  stats.ops[TREAD].buckets[7] = 1;
  stats.ops[TGETATTR].count = 3;
  stats.ops[TGETATTR].latencySum = 3000;
  stats.ops[TGETATTR].latencyMax = 2500;
  stats.ops[TGETATTR].buckets[1] = 3;
  const std::string read =
      "STATS:TREAD            | 10               | 2                | 7                | 25.00  | "
      "9        | 0        | 0        | 0        | 0        | 0        | 0        | 1       \n";
  const std::string getattr =
      "STATS:TGETATTR         | 3                | 1000             | 2500             | 7.50   | "
      "0        | 3        | 0        | 0        | 0        | 0        | 0        | 0       \n";
  struct Case {
    const char* name;
    std::vector<unsigned> ids;
    std::string output;
  };
  // An id at or past MAX_CMD_ID gives no row, just like an operation that counted nothing.
  const Case cases[] = {
      {"no ids", {}, kHeader},
      // TWRITE and the unnamed type 2 count nothing: no line; the ids' order holds.
      {"in the ids' order", {TWRITE, TREAD, 2, TGETATTR}, kHeader + read + getattr},
      {"one", {TGETATTR}, kHeader + getattr},
      {"out of range", {MAX_CMD_ID, 255}, kHeader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Printed([&](FILE* f) { VolStat::Print9PStats(f, c.ids, stats); }), c.output);
  }
  // A connection's live record is never reset (every `op` 0): rows keep their names.
  auto live = std::make_unique<KOLM9PStats>(stats);
  for (KOLM9PStats::OpStat& op : live->ops) {
    op.op = 0;
  }
  EXPECT_EQ(Printed([&](FILE* f) {
              VolStat::Print9PStats(f, {TREAD, TGETATTR}, *live);
            }),
            kHeader + read + getattr);
}

TEST(VolStatTest, ConnectionTables) {
  auto stat = std::make_unique<VolStat>();
  // Four reads of 1500 µs: the average and the maximum are both 1500. TWRITE was asked for but has
  // no count, and TREADX has one but was not asked for, so a single row follows.
  stat->connStats.push_back(Connection(7, 2, 4, 0, 1500));
  // A connection without a matching row still gets its own line and the table heading. The
  // nine-digit id is printed whole.
  stat->connStats.push_back(Connection(123456789, 11, 0, 0, 0));
  const std::string out = Printed([&](FILE* f) { stat->PrintConnectionStats(f, {TREAD, TWRITE}); });
  EXPECT_EQ(out,
            "STATS:ConnectionId: 7         ManagerIndex: 2       \n" + std::string(kHeader) +
                "STATS:TREAD            | 4                | 1500             | 1500             | "
                "80.00  | 0        | 4        | 0        | 0        | 0        | 0        | 0     "
                "   | 0       \n"
                "STATS:ConnectionId: 123456789  ManagerIndex: 11      \n" +
                kHeader);
}

TEST(VolStatTest, AsynchronousIO) {
  auto stat = std::make_unique<VolStat>();
  const std::string dist =
      "STATS:LatDist   |<1ms            |<10ms           |<100ms          |<250ms          "
      "|<500ms          |<1s             |<10s            |>=10s           \n";
  // Without a figure: no total line, every bucket 0.
  EXPECT_EQ(Printed([&](FILE* f) { stat->PrintAIOStats(f); }),
            "STATS:AIOStats   | ReadCount-0 | ReadBytes-0\n"
            "STATS:AIOStats   | WriteCount-0 | WriteBytes-0\n" +
                dist +
                "STATS:AIOStats  |0               |0               |0               |0          "
                "     |0               |0               |0               |0               \n");

  AIOStatEntry aio;
  // A batch of four that took 4 ms: 4000 µs in the sum, 1000 µs each, which
  // is not below the first bound.
  aio.UpdateLatencyHist(0.004f, 4);
  EXPECT_EQ(aio.latencySum.load(), 4000u);
  EXPECT_EQ(aio.buckets[0].load(), 0u);
  // The batch adds one to the histogram, not four. The buckets therefore sum to 2 below while
  // TotalCount is 5.
  EXPECT_EQ(aio.buckets[1].load(), 1u);
  // 300000 µs is past the 250 ms bound and below 500 ms, so it lands in the fifth column.
  aio.UpdateLatencyHist(0.3f, 1);
  // Counts and bytes are added apart from the latency, which changes neither of them.
  AIOStatEntry::Add(aio.readCount, 4);
  AIOStatEntry::Add(aio.readBytes, 16384);
  AIOStatEntry::Add(aio.writeCount, 1);
  AIOStatEntry::Add(aio.writeBytes, 512);
  // The record points at the entry and reads it while printing, so the entry must still be alive
  // then. The average is (4000 + 300000) / 5 = 60800.
  stat->aio = &aio;
  EXPECT_EQ(Printed([&](FILE* f) { stat->PrintAIOStats(f); }),
            "STATS:AIOStats   | ReadCount-4 | ReadBytes-16384\n"
            "STATS:AIOStats   | WriteCount-1 | WriteBytes-512\n"
            "STATS:AIOStats   | TotalCount-5 | AvgLatency-60800 | MaxLatency-300000\n" +
                dist +
                "STATS:AIOStats  |0               |1               |0               |0          "
                "     |1               |0               |0               |0               \n");
}

TEST(VolStatTest, UnmapAndSnapshotDeletionBlocks) {
  // Snapshot deletions have six buckets with bounds in seconds, unlike the eight of the I/O
  // operations.
  const std::string snapDist =
      "STATS:SnapDelStats|< 1 s           |< 10 s          |< 100 s         |< 500 s         "
      "|< 1000 s        |>= 1000s        \n";
  struct Case {
    const char* name;
    bool unmapValid;
    uint64_t enqueued;
    uint64_t processed;
    std::string unmap;
    std::string snap;
  };
  // The unmap block depends on unmapValid, the deletion block on a nonzero enqueued count. The
  // latency line also needs a processed deletion, as the average divides by that count: 3000000 /
  // 2 = 1500000.
  const Case cases[] = {
      {"neither", false, 0, 0, "", ""},
      {"unmapper on, one deletion queued", true, 1, 0,
       "STATS:UnmapStats | TotalUnmappedSizeMB-96 | NumOfBitmapScanned-12\n"
       "STATS:UnmapStats | TotalReadBitmapTimeMsec-30 | TotalProcessTimeMsec-45\n",
       "STATS:SnapDelStats | errorCount=1    | Total Blocks Freed=800\n"
       "STATS:SnapDelStats | maxVectorSize=64 | Enqueued=1 | Processed=0\n" +
           snapDist +
           "STATS:SnapDelStats|2               |0               |0               |0               "
           "|0               |1               \n"},
      {"two deletions done", false, 3, 2, "",
       "STATS:SnapDelStats | errorCount=1    | Total Blocks Freed=800\n"
       "STATS:SnapDelStats | maxVectorSize=64 | Enqueued=3 | Processed=2\n"
       "STATS:SnapDelStats | AvgLatency=1500000    | MaxLatency=2000000\n" +
           snapDist +
           "STATS:SnapDelStats|2               |0               |0               |0               "
           "|0               |1               \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stat = std::make_unique<VolStat>();
    stat->unmapValid = c.unmapValid;
    // These figures are the same in all cases, so a block that is left out is left out because of
    // the flag or the counts, not because its figures are 0.
    stat->unmapTotalMB = 96;
    stat->unmapBitmapsScanned = 12;
    stat->unmapReadBitmapMsec = 30;
    stat->unmapProcessMsec = 45;
    stat->snapDelErrCount = 1;
    stat->snapDelBlksFreed = 800;
    stat->snapDelMaxVectExtentSize = 64;
    stat->snapDelEnqueued = c.enqueued;
    stat->snapDelProcessed = c.processed;
    stat->snapDelLatencySum = 3000000;
    stat->snapDelLatencyMax = 2000000;
    // The first and the last bucket, to show that both ends of the histogram land in their
    // columns.
    stat->snapDelHist[0] = 2;
    stat->snapDelHist[5] = 1;
    EXPECT_EQ(Printed([&](FILE* f) { stat->PrintUnmapStats(f); }), c.unmap);
    EXPECT_EQ(Printed([&](FILE* f) { stat->PrintSnapshotDeleteStats(f); }), c.snap);
  }
}

// The members that both JSON forms begin with, in the order they are written.
const std::vector<std::string> kEight = {"readOpTotal",     "readLatency",     "readRequested",
                                         "readTransferred", "writeOpTotal",    "writeLatency",
                                         "writeRequested",  "writeTransferred"};

std::vector<std::string> EightValues(const ptree& tree) {
  std::vector<std::string> values;
  for (const std::string& key : kEight) {
    // A missing member gives a marker text instead of an exception, so the comparison shows which
    // one is absent.
    values.push_back(tree.get<std::string>(key, "missing"));
  }
  return values;
}

TEST(VolStatTest, FirstJsonForm) {
  struct Case {
    const char* name;
    std::vector<P9ConnStat> conns;
    std::vector<std::string> values;
  };
  // TREAD + TREADX counts and latencies; requested and transferred bytes of both.
  const Case cases[] = {
      {"none", {}, {"0", "0", "0", "0", "0", "0", "0", "0"}},
      {"one as is",
       {Connection(1, 0, 10, 4, 100)},
       {"11", "1100", "49152", "48000", "4", "800", "2048", "2000"}},
      {"two summed",
       {Connection(1, 0, 10, 4, 100), Connection(2, 1, 5, 1, 10)},
       {"17", "1250", "77824", "76000", "5", "820", "2560", "2500"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stat = std::make_unique<VolStat>();
    // The total has to start from zero, or the figures of several connections would come out too
    // high.
    stat->total.Reset();
    stat->connStats = c.conns;
    ptree tree;
    stat->ReturnJSONFormat(&tree);
    // Without the second argument the tree holds these eight members and nothing else.
    EXPECT_EQ(Keys(tree), kEight);
    EXPECT_EQ(EightValues(tree), c.values);
  }
  // With one connection the figures are its own, not added to what total holds.
  auto stat = std::make_unique<VolStat>();
  stat->total.Reset();
  stat->total.ops[TREAD].count = 1000;
  stat->connStats.push_back(Connection(1, 0, 10, 4, 100));
  ptree tree;
  stat->ReturnJSONFormat(&tree);
  // 10 TREAD and 1 TREADX of the connection; the 1000 in total stays out.
  EXPECT_EQ(tree.get<std::string>("readOpTotal"), "11");
}

TEST(VolStatTest, SecondJsonForm) {
  AIOStatEntry aio;
  AIOStatEntry::Add(aio.readCount, 3);
  AIOStatEntry::Add(aio.writeBytes, 4096);
  // 0.002 s for one request: 2000 µs in the sum and one entry in bucket 1.
  aio.UpdateLatencyHist(0.002f, 1);
  struct Case {
    const char* name;
    size_t conns;
    uint64_t snapDelEnqueued;
    bool unmapValid;
    std::vector<std::string> members;  // after the eight
  };
  // The two optional blocks stand between aioStats and opStats, the deletion block first. Each
  // appears on its own condition, so all four combinations are tried.
  const Case cases[] = {
      {"plain", 1, 0, false, {"numConnection", "gcStats", "aioStats", "opStats"}},
      {"deletion queued",
       2,
       1,
       false,
       {"numConnection", "gcStats", "aioStats", "snapDelStats", "opStats"}},
      {"unmapper", 0, 0, true, {"numConnection", "gcStats", "aioStats", "unmapStats", "opStats"}},
      {"both",
       2,
       2,
       true,
       {"numConnection", "gcStats", "aioStats", "snapDelStats", "unmapStats", "opStats"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stat = std::make_unique<VolStat>();
    stat->total.Reset();
    // The connections carry the same figures, so an expected sum is that of one connection times
    // their number, and 0 when there is none.
    for (size_t i = 0; i < c.conns; i++) {
      P9ConnStat conn = Connection(i + 1, 0, 10, 4, 100);
      // Neither a reply type nor an unnamed request type is an operation.
      conn.stats.ops[RREAD].count = 10;
      conn.stats.ops[2].count = 5;
      stat->connStats.push_back(conn);
    }
    stat->aio = &aio;
    stat->numUnlinkedObjs = 5;
    stat->numGarbageCollectedObjs = 4;
    stat->numGarbageCollectedBytes = 40960;
    stat->snapDelEnqueued = c.snapDelEnqueued;
    // Set in all cases: a processed deletion alone does not bring the block in, the enqueued count
    // decides.
    stat->snapDelProcessed = 1;
    stat->snapDelHist[1] = 1;
    stat->unmapValid = c.unmapValid;
    stat->unmapTotalMB = 7;
    ptree tree;
    // The 1 selects the longer form, which adds members after the eight.
    stat->ReturnJSONFormat(&tree, 1);
    std::vector<std::string> keys = kEight;
    keys.insert(keys.end(), c.members.begin(), c.members.end());
    EXPECT_EQ(Keys(tree), keys);
    EXPECT_EQ(tree.get<std::string>("numConnection"), std::to_string(c.conns));
    EXPECT_EQ(tree.get<std::string>("readOpTotal"), std::to_string(11 * c.conns));

    const ptree& gc = tree.get_child("gcStats");
    EXPECT_EQ(Keys(gc), (std::vector<std::string>{"numUnlinkedObjs", "numGarbageCollectedObjs",
                                                  "numGarbageCollectedBytes"}));
    EXPECT_EQ(gc.get<std::string>("numGarbageCollectedBytes"), "40960");

    const ptree& a = tree.get_child("aioStats");
    EXPECT_EQ(Keys(a), (std::vector<std::string>{
                           "numReadOp", "numWriteOp", "numBytesRead", "numBytesWritten",
                           "latencySumUSec", "maxLatencyUSec", "histogramBuckets", "histogram"}));
    EXPECT_EQ(a.get<std::string>("numReadOp"), "3");
    EXPECT_EQ(a.get<std::string>("numBytesWritten"), "4096");
    EXPECT_EQ(a.get<std::string>("latencySumUSec"), "2000");
    // Upper bounds in µs, from 1 ms to 10 s. The last bucket is open, so its bound is the largest
    // 64-bit value and there are as many bounds as buckets.
    const std::vector<std::string> bounds = {
        "1000",   "10000",   "100000",   "250000",
        "500000", "1000000", "10000000", "18446744073709551615"};
    EXPECT_EQ(Values(a.get_child("histogramBuckets")), bounds);
    EXPECT_EQ(Values(a.get_child("histogram")),
              (std::vector<std::string>{"0", "1", "0", "0", "0", "0", "0", "0"}));

    if (c.snapDelEnqueued != 0) {
      const ptree& s = tree.get_child("snapDelStats");
      EXPECT_EQ(Keys(s),
                (std::vector<std::string>{"errCount", "numberOfBlksFreed", "maxVectExtentSize",
                                          "numEnqueuedSnap", "numProcessedSnap", "latencySumUSec",
                                          "maxLatencyUSec", "histogramBuckets", "histogram"}));
      EXPECT_EQ(s.get<std::string>("numEnqueuedSnap"), std::to_string(c.snapDelEnqueued));
      // Also in µs, from 1 s to 1000 s, again with an open last bucket.
      EXPECT_EQ(Values(s.get_child("histogramBuckets")),
                (std::vector<std::string>{"1000000", "10000000", "100000000", "500000000",
                                          "1000000000", "18446744073709551615"}));
      EXPECT_EQ(Values(s.get_child("histogram")),
                (std::vector<std::string>{"0", "1", "0", "0", "0", "0"}));
    }
    if (c.unmapValid) {
      const ptree& u = tree.get_child("unmapStats");
      EXPECT_EQ(Keys(u),
                (std::vector<std::string>{"totalUnmappedSize(MB)", "numOfBitmapScanned",
                                          "totalReadBitmapTime(Msec)", "totalProcessTime(Msec)"}));
      EXPECT_EQ(u.get_child("totalUnmappedSize(MB)").data(), "7");
    }

    const ptree& ops = tree.get_child("opStats");
    std::vector<std::string> opKeys;
    // Operations that counted nothing have no member, so without connections just the bounds are
    // left in opStats.
    if (c.conns != 0) {
      opKeys = {"TREADX", "TREAD", "TWRITE"};  // in type order
    }
    opKeys.push_back("histogramBuckets");
    EXPECT_EQ(Keys(ops), opKeys);
    EXPECT_EQ(Values(ops.get_child("histogramBuckets")), bounds);
    if (c.conns != 0) {
      // Here TREAD stands alone with 10 per connection, while readOpTotal above also holds the
      // TREADX request and gives 11.
      const ptree& read = ops.get_child("TREAD");
      EXPECT_EQ(Keys(read),
                (std::vector<std::string>{"count", "latency", "maxLatency", "histogram"}));
      EXPECT_EQ(read.get<std::string>("count"), std::to_string(10 * c.conns));
      // Counts and latencies add up over connections, but the maximum does not: it stays 100 for
      // two connections of 100 each.
      EXPECT_EQ(read.get<std::string>("latency"), std::to_string(1000 * c.conns));
      EXPECT_EQ(read.get<std::string>("maxLatency"), "100");
      EXPECT_EQ(Values(read.get_child("histogram")),
                (std::vector<std::string>{"0", std::to_string(10 * c.conns), "0", "0", "0", "0",
                                          "0", "0"}));
    }
    // The tree is one the RPC layer can write.
    std::string text;
    // Writing JSON fails for a node that has both a value and children, so this also checks the
    // shape of the whole tree.
    EXPECT_TRUE(KOLMGetJSONStr(tree, true, &text));
  }
}

TEST(VolStatTest, JsonArray) {
  ptree tree;
  // A member left from before must be gone afterwards: the call replaces the tree's content and
  // does not append to it.
  tree.put("old", "1");
  // The largest 64-bit value has to come out unsigned, not as -1.
  const uint64_t values[] = {3, 0, UINT64_MAX};
  VolStatJSONArray(&tree, values, 3);
  EXPECT_EQ(Values(tree), (std::vector<std::string>{"3", "0", "18446744073709551615"}));
  // A count of 0 empties the tree, so the three earlier elements go as well.
  VolStatJSONArray(&tree, values, 0);
  EXPECT_TRUE(tree.empty());
  std::string text;
  ptree outer;
  VolStatJSONArray(&tree, values, 2);
  outer.add_child("a", tree);
  ASSERT_TRUE(KOLMGetJSONStr(outer, false, &text));
  // The numbers are written as quoted strings, and a false second argument gives the indented
  // layout matched here.
  EXPECT_NE(text.find("\"a\": [\n        \"3\",\n        \"0\"\n    ]"), std::string::npos) << text;
}

}  // namespace
