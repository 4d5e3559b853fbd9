// The volume statistics record's printers: "STATS:" text lines for getstat
// and the JSON trees of the volume statistics RPC requests.

#include "kolm/server/vol_stat.h"

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <cstring>
#include <string>

#include "kolm/p9/wire/p9_types.h"
#include "kolm/runtime/aio_stat_entry.h"
#include "kolm/runtime/log_setup.h"

namespace {

using boost::property_tree::ptree;

// Snapshot-deletion duration buckets, in microseconds.
constexpr uint64_t kSnapDelBounds[KOLMVolContext::kSnapDelHistBuckets] = {
    1000000, 10000000, 100000000, 500000000, 1000000000, UINT64_MAX};

constexpr size_t kLineSize = 200;
const char kUnknownCmd[] = "unknown P9 cmd";

// Appends to a fixed line buffer; what does not fit is cut off.
class Line {
 public:
  template <typename... Args>
  void Add(const char* fmt, Args... args) {
    if (len_ >= sizeof buf_ - 1) {
      return;
    }
    const int n = snprintf(buf_ + len_, sizeof buf_ - len_, fmt, args...);
    if (n > 0) {
      len_ = std::min(len_ + static_cast<size_t>(n), sizeof buf_ - 1);
    }
  }
  const char* c_str() const { return buf_; }

 private:
  char buf_[kLineSize] = {0};
  size_t len_ = 0;
};

unsigned long U(uint64_t v) { return static_cast<unsigned long>(v); }

uint64_t Load(const AIOStatEntry::Cell& cell) { return cell.load(std::memory_order_relaxed); }

// The record the JSON forms read: the only connection's, or the sum.
const KOLM9PStats& JsonSource(VolStat* stat) {
  if (stat->connStats.size() == 1) {
    return stat->connStats.front().stats;
  }
  stat->AggregateStats();
  return stat->total;
}

void PutReadWrite(ptree* tree, const KOLM9PStats& s) {
  tree->put("readOpTotal", s.ops[TREAD].count + s.ops[TREADX].count);
  tree->put("readLatency", s.ops[TREAD].latencySum + s.ops[TREADX].latencySum);
  tree->put("readRequested", s.treadBytes + s.treadxBytes);
  tree->put("readTransferred", s.rreadBytes + s.rreadxBytes);
  tree->put("writeOpTotal", s.ops[TWRITE].count + s.ops[TWRITEX].count);
  tree->put("writeLatency", s.ops[TWRITE].latencySum + s.ops[TWRITEX].latencySum);
  tree->put("writeRequested", s.twriteBytes + s.twritexBytes);
  tree->put("writeTransferred", s.rwriteBytes + s.rwritexBytes);
}

// Appends a member holding an array (put() would read dots in the key as a path).
void AddArray(ptree* tree, const char* key, const uint64_t* values, size_t n) {
  ptree array;
  VolStatJSONArray(&array, values, n);
  tree->push_back(ptree::value_type(key, array));
}

}  // namespace

void VolStat::Print9PStats(FILE* stream, const std::vector<unsigned>& ids,
                           const KOLM9PStats& stats) {
  LogWithFile(
      stream,
      "STATS:%-16s | %-16s | %-15s | %-15s | %-7s | %-8s | %-8s | %-8s | %-8s | %-8s | %-8s "
      "| %-8s | %-8s\n",
      "Operation", "Count", "Avg Latency(usec)", "Max Latency(usec)", "Pct %", "<1ms", "<10ms",
      "<100ms", "<250ms", "<500ms", "<1s", "<10s", ">=10s");
  for (const unsigned id : ids) {
    if (id >= MAX_CMD_ID) {
      continue;
    }
    const KOLM9PStats::OpStat& op = stats.ops[id];
    if (op.count == 0) {
      continue;
    }
    // A record made by hand may count operations without received requests.
    const double pct = stats.numRcvd == 0 ? 0.0
                                          : static_cast<double>(op.count) * 100.0 /
                                                static_cast<double>(stats.numRcvd);
    // Named by its place: a reset record holds the same type in `op`, and a
    // connection's live record (never reset) holds 0 in every `op`.
    const char* name = P9Cmd_TypeName(static_cast<uint8_t>(id));
    Line line;
    line.Add("%-16s | %-16lu | %-16lu | %-16lu | %-6.2f", name, U(op.count),
             U(op.latencySum / op.count), U(op.latencyMax), pct);
    for (unsigned b = 0; b < KOLMNumLatencyBuckets; b++) {
      line.Add(" | %-8lu", U(op.buckets[b]));
    }
    LogWithFile(stream, "STATS:%s\n", line.c_str());
  }
}

void VolStat::PrintConnectionStats(FILE* stream, const std::vector<unsigned>& ids) const {
  for (const P9ConnStat& c : connStats) {
    LogWithFile(stream, "STATS:ConnectionId: %-8lu  ManagerIndex: %-8d\n", U(c.connId),
                static_cast<int>(c.mgrIndex));
    Print9PStats(stream, ids, c.stats);
  }
}

void VolStat::PrintAIOStats(FILE* stream) const {
  static const AIOStatEntry kNone;
  const AIOStatEntry& a = aio != nullptr ? *aio : kNone;
  const uint64_t reads = Load(a.readCount);
  const uint64_t writes = Load(a.writeCount);
  const char* tag = "STATS:AIOStats";
  LogWithFile(stream, "%-16s | ReadCount-%lu | ReadBytes-%lu\n", tag, U(reads),
              U(Load(a.readBytes)));
  LogWithFile(stream, "%-16s | WriteCount-%lu | WriteBytes-%lu\n", tag, U(writes),
              U(Load(a.writeBytes)));
  const uint64_t total = reads + writes;
  if (total != 0) {
    LogWithFile(stream, "%-16s | TotalCount-%lu | AvgLatency-%lu | MaxLatency-%lu\n", tag, U(total),
                U(Load(a.latencySum) / total), U(Load(a.latencyMax)));
  }
  LogWithFile(stream, "%-16s|%-16s|%-16s|%-16s|%-16s|%-16s|%-16s|%-16s|%-16s\n", "STATS:LatDist",
              "<1ms", "<10ms", "<100ms", "<250ms", "<500ms", "<1s", "<10s", ">=10s");
  Line line;
  line.Add("%-16s", tag);
  for (unsigned b = 0; b < KOLMNumLatencyBuckets; b++) {
    line.Add("|%-16lu", U(Load(a.buckets[b])));
  }
  LogWithFile(stream, "%s\n", line.c_str());
}

void VolStat::PrintUnmapStats(FILE* stream) const {
  if (!unmapValid) {
    return;
  }
  LogWithFile(stream, "%-16s | TotalUnmappedSizeMB-%lu | NumOfBitmapScanned-%lu\n",
              "STATS:UnmapStats", U(unmapTotalMB), U(unmapBitmapsScanned));
  LogWithFile(stream, "%-16s | TotalReadBitmapTimeMsec-%lu | TotalProcessTimeMsec-%lu\n",
              "STATS:UnmapStats", U(unmapReadBitmapMsec), U(unmapProcessMsec));
}

void VolStat::PrintSnapshotDeleteStats(FILE* stream) const {
  if (snapDelEnqueued == 0) {
    return;
  }
  const char* tag = "STATS:SnapDelStats";
  LogWithFile(stream, "%-16s | errorCount=%lu    | Total Blocks Freed=%lu\n", tag,
              U(snapDelErrCount), U(snapDelBlksFreed));
  LogWithFile(stream, "%-16s | maxVectorSize=%lu | Enqueued=%lu | Processed=%lu\n", tag,
              U(snapDelMaxVectExtentSize), U(snapDelEnqueued), U(snapDelProcessed));
  if (snapDelProcessed != 0) {
    LogWithFile(stream, "%-16s | AvgLatency=%lu    | MaxLatency=%lu\n", tag,
                U(snapDelLatencySum / snapDelProcessed), U(snapDelLatencyMax));
  }
  LogWithFile(stream, "%-16s|%-16s|%-16s|%-16s|%-16s|%-16s|%-16s\n", tag, "< 1 s", "< 10 s",
              "< 100 s", "< 500 s", "< 1000 s", ">= 1000s");
  Line line;
  line.Add("%-16s", tag);
  for (int b = 0; b < KOLMVolContext::kSnapDelHistBuckets; b++) {
    line.Add("|%-16lu", U(snapDelHist[b]));
  }
  LogWithFile(stream, "%s\n", line.c_str());
}

void VolStat::ReturnJSONFormat(ptree* tree) { PutReadWrite(tree, JsonSource(this)); }

void VolStat::ReturnJSONFormat(ptree* tree, uint64_t /*version*/) {
  const KOLM9PStats& source = JsonSource(this);
  PutReadWrite(tree, source);
  tree->put("numConnection", static_cast<uint64_t>(connStats.size()));

  ptree gc;
  gc.put("numUnlinkedObjs", numUnlinkedObjs);
  gc.put("numGarbageCollectedObjs", numGarbageCollectedObjs);
  gc.put("numGarbageCollectedBytes", numGarbageCollectedBytes);
  tree->push_back(ptree::value_type("gcStats", gc));

  static const AIOStatEntry kNone;
  const AIOStatEntry& a = aio != nullptr ? *aio : kNone;
  ptree aioTree;
  aioTree.put("numReadOp", Load(a.readCount));
  aioTree.put("numWriteOp", Load(a.writeCount));
  aioTree.put("numBytesRead", Load(a.readBytes));
  aioTree.put("numBytesWritten", Load(a.writeBytes));
  aioTree.put("latencySumUSec", Load(a.latencySum));
  aioTree.put("maxLatencyUSec", Load(a.latencyMax));
  uint64_t aioBuckets[KOLMNumLatencyBuckets];
  for (unsigned b = 0; b < KOLMNumLatencyBuckets; b++) {
    aioBuckets[b] = Load(a.buckets[b]);
  }
  AddArray(&aioTree, "histogramBuckets", KOLMLatencyBounds, KOLMNumLatencyBuckets);
  AddArray(&aioTree, "histogram", aioBuckets, KOLMNumLatencyBuckets);
  tree->push_back(ptree::value_type("aioStats", aioTree));

  if (snapDelEnqueued != 0) {
    ptree snap;
    snap.put("errCount", snapDelErrCount);
    snap.put("numberOfBlksFreed", snapDelBlksFreed);
    snap.put("maxVectExtentSize", snapDelMaxVectExtentSize);
    snap.put("numEnqueuedSnap", snapDelEnqueued);
    snap.put("numProcessedSnap", snapDelProcessed);
    snap.put("latencySumUSec", snapDelLatencySum);
    snap.put("maxLatencyUSec", snapDelLatencyMax);
    AddArray(&snap, "histogramBuckets", kSnapDelBounds, KOLMVolContext::kSnapDelHistBuckets);
    AddArray(&snap, "histogram", snapDelHist, KOLMVolContext::kSnapDelHistBuckets);
    tree->push_back(ptree::value_type("snapDelStats", snap));
  }

  if (unmapValid) {
    ptree unmap;
    unmap.put("totalUnmappedSize(MB)", unmapTotalMB);
    unmap.put("numOfBitmapScanned", unmapBitmapsScanned);
    unmap.put("totalReadBitmapTime(Msec)", unmapReadBitmapMsec);
    unmap.put("totalProcessTime(Msec)", unmapProcessMsec);
    tree->push_back(ptree::value_type("unmapStats", unmap));
  }

  ptree ops;
  for (unsigned type = 0; type < MAX_CMD_ID; type += 2) {
    const KOLM9PStats::OpStat& op = source.ops[type];
    const char* name = P9Cmd_TypeName(static_cast<uint8_t>(type));
    if (op.count == 0 || strcmp(name, kUnknownCmd) == 0) {
      continue;
    }
    ptree entry;
    entry.put("count", op.count);
    entry.put("latency", op.latencySum);
    entry.put("maxLatency", op.latencyMax);
    AddArray(&entry, "histogram", op.buckets, KOLMNumLatencyBuckets);
    ops.push_back(ptree::value_type(name, entry));
  }
  AddArray(&ops, "histogramBuckets", KOLMLatencyBounds, KOLMNumLatencyBuckets);
  tree->push_back(ptree::value_type("opStats", ops));
}

void VolStatJSONArray(ptree* tree, const uint64_t* values, size_t n) {
  tree->clear();
  for (size_t i = 0; i < n; i++) {
    tree->push_back(ptree::value_type("", ptree(std::to_string(values[i]))));
  }
}
