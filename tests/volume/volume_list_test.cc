// The catalogue's listings and dumps: the volume and snapshot listing against
// golden text (creation times set on the records, names with control bytes),
// the snapshot-record dump, the file-system tree dump with its key texts at
// the working volume's snapshot, the tree statistics and their printer, and
// the refusal of a zero UUID.

#include "kolm/volume/volume_list.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "kolm/fs/file_io.h"
#include "kolm/fs/node.h"
#include "kolm/trees/durable_map.h"
#include "kolm/volume/volume.h"
#include "tests/fs/fs_fixture.h"

namespace {

constexpr uint64_t kForcedHash = 0x1f;
uint64_t ForcedHash(const char*, size_t) { return kForcedHash; }

// 2026-01-02 03:04:05, 2026-02-03 04:05:06 and 2026-03-04 05:06:07 UTC.
constexpr uint64_t kTime1 = 1767323045;
constexpr uint64_t kTime2 = 1770091506;
constexpr uint64_t kTime3 = 1772600767;

// A FILE* whose text the test reads back.
class MemFile {
 public:
  MemFile() : file_(open_memstream(&buf_, &len_)) {}
  ~MemFile() {
    if (file_ != nullptr) {
      fclose(file_);
    }
    free(buf_);
  }
  FILE* get() const { return file_; }
  std::string Take() {
    fclose(file_);
    file_ = nullptr;
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
  FILE* file_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

class VolumeListTest : public FSTest {
 protected:
  // The second volume: first in UUID order.
  const ZARNUUID other_ = [] {
    ZARNUUID v;
    v.words[0] = 0x11;
    v.words[1] = 0x22;
    return v;
  }();
  static constexpr const char* kUuid = "efcdab89-6745-2301-1032-547698badcfe";
  static constexpr const char* kOtherUuid = "11000000-0000-0000-2200-000000000000";

  // Sets the volume record's creation time.
  void SetVolumeTime(const ZARNUUID& volume, uint64_t seconds) {
    ASSERT_EQ(InSession([&](Session* s) {
                KOLMVolSnapTreeNS::VolSnapView view(s);
                KOLMVolSnapTreeValVolInfo info;
                TSK_ReturnStatus st = view.LookupVolume(volume, &info);
                if (st == TSK_OK) {
                  info.createTime = KOLMMakeTimeStamp(seconds, 0);
                  st = view.UpdateVolume(info, false);
                }
                return st;
              }),
              TSK_OK);
  }
  // Sets the snapshot record's creation time and, unless empty, its name;
  // the counters stay as they are.
  void SetSnapshot(const ZARNUUID& volume, uint64_t snapId, uint64_t seconds,
                   const std::string& name = "") {
    ASSERT_EQ(InSession([&](Session* s) {
                KOLMVolSnapTreeNS::VolSnapView view(s);
                KOLMVolSnapTreeValSnapInfo info;
                TSK_ReturnStatus st = view.LookupSnapshot(volume, snapId, &info);
                if (st == TSK_OK) {
                  info.createTime = KOLMMakeTimeStamp(seconds, 0);
                  if (!name.empty()) {
                    info.name = name;
                  }
                  // Counters are added: zero keeps them.
                  info.numBlks = info.numObjs = 0;
                  info.sharedBlks = 0;
                  st = view.UpdateSnapshot(info, false);
                }
                return st;
              }),
              TSK_OK);
  }

  // The fixture's volume with snapshot 3 named "s\1\x01", and a second
  // volume named "two<newline>vol"; every record's time set.
  void MakeCatalogue() {
    ASSERT_EQ(MakeSnapshot(3), TSK_OK);
    MakeVolume(other_, "two\nvol");
    ASSERT_FALSE(HasFatalFailure());
    SetVolumeTime(volume_, kTime1);
    SetVolumeTime(other_, kTime2);
    SetSnapshot(volume_, 0, kTime3);
    SetSnapshot(volume_, 3, kTime2, "s\\1\x01");
    SetSnapshot(other_, 0, kTime1);
  }

  std::string List(const ZARNUUID& volume, bool showTime, bool withSnapshots,
                   TSK_ReturnStatus* status) {
    MemFile out;
    *status = Fiber([&] {
      return KOLMVolume::ListVolumes(server(), out.get(), volume, showTime, withSnapshots);
    });
    return WithoutMgmtVolume(out.Take());
  }
  // The listing without the lines of the store's management volume (its
  // volume line and the snapshot lines below it), whose time is the format's.
  std::string WithoutMgmtVolume(const std::string& text) {
    const std::string mgmt = KOLMUUIDToString(server()->GetMgmtVolUUID());
    std::string kept;
    bool skipping = false;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      end = end == std::string::npos ? text.size() : end + 1;
      const std::string line = text.substr(at, end - at);
      if (line.rfind("\033[33m", 0) == 0) {
        skipping = line.find(mgmt) != std::string::npos;
      }
      if (!skipping) {
        kept += line;
      }
      at = end;
    }
    return kept;
  }

  using StreamFn = TSK_ReturnStatus (*)(KOLMVolContext*, std::ostream&, const ZARNUUID&);
  std::string Dump(StreamFn fn, const ZARNUUID& volume, TSK_ReturnStatus* status) {
    std::ostringstream out;
    *status = Fiber([&] { return fn(server(), out, volume); });
    return out.str();
  }
};

// The volume line: colour, UUID, "~0", the time or nothing, the name.
std::string VolLine(const std::string& uuid, const std::string& when, const std::string& name) {
  return "\033[33m" + uuid + "~0    \033[0m" + when + " -- " + name + "\n";
}

TEST_F(VolumeListTest, ListingsEqualTheirGoldenText) {
  MakeCatalogue();
  ASSERT_FALSE(HasFatalFailure());
  // Snapshot lines: the fixture counts the four objects below the root (3 to
  // 6); no data blocks.
  const std::string other0 = "   ~0   (*) -> 2026-01-02 03:04:05, 4 objs, 0 blks -- liveSubvol\n";
  const std::string live0 = "   ~0   (*) -> 2026-03-04 05:06:07, 4 objs, 0 blks -- liveSubvol\n";
  const std::string snap3 = "   ~3       -> 2026-02-03 04:05:06, 4 objs, 0 blks -- s\\x5c1\\x01\n";
  const struct {
    ZARNUUID volume;
    bool showTime;
    bool withSnapshots;
    std::string golden;
  } kCases[] = {
      {ZARNUUID{}, false, false,
       VolLine(kOtherUuid, "", "two\\x0avol") + VolLine(kUuid, "", "fs-test")},
      {ZARNUUID{}, true, false,
       VolLine(kOtherUuid, "2026-02-03 04:05:06", "two\\x0avol") +
           VolLine(kUuid, "2026-01-02 03:04:05", "fs-test")},
      // With snapshots the volume line has no time.
      {ZARNUUID{}, true, true,
       VolLine(kOtherUuid, "", "two\\x0avol") + other0 + VolLine(kUuid, "", "fs-test") + live0 +
           snap3},
      {volume_, false, true, VolLine(kUuid, "", "fs-test") + live0 + snap3},
      {other_, true, false, VolLine(kOtherUuid, "2026-02-03 04:05:06", "two\\x0avol")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(KOLMUUIDToString(c.volume) + " showTime=" + std::to_string(c.showTime) +
                 " withSnapshots=" + std::to_string(c.withSnapshots));
    TSK_ReturnStatus status = TSK_FAILURE;
    EXPECT_EQ(List(c.volume, c.showTime, c.withSnapshots, &status), c.golden);
    EXPECT_EQ(status, TSK_OK);
  }
}

TEST_F(VolumeListTest, VolumeWithoutSnapshotsListsSnapshotZeroMarked) {
  SetVolumeTime(volume_, kTime1);
  SetSnapshot(volume_, 0, kTime2);
  TSK_ReturnStatus status = TSK_FAILURE;
  EXPECT_EQ(List(volume_, false, true, &status),
            VolLine(kUuid, "", "fs-test") +
                "   ~0   (*) -> 2026-02-03 04:05:06, 4 objs, 0 blks -- liveSubvol\n");
  EXPECT_EQ(status, TSK_OK);
  // A volume that is not there: its look-up's status, nothing listed.
  EXPECT_EQ(List(other_, false, true, &status), "");
  EXPECT_EQ(status, TSK_NOT_FOUND);
}

TEST_F(VolumeListTest, NamesAreEscaped) {
  const struct {
    std::string name;
    std::string shown;
  } kCases[] = {
      {"plain name", "plain name"},
      {"tab\there", "tab\\x09here"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"back\\x41slash", "back\\x5cx41slash"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(kolmvol::EscapeListName(c.name), c.shown) << c.shown;
  }
}

TEST_F(VolumeListTest, DumpVolSnapTreeGivesEverySnapshotRecord) {
  uint64_t f = 0, g = 0;
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "f", KOLM_OBJ_FILE, 0644, &f), TSK_OK);
  // Three data blocks in f, then the snapshot (live goes on with all three
  // shared), then one more object in live.
  std::string data(3 * 4096, 'x');
  KOLMFileIOInfo io;
  io.length = data.size();
  io.buffer = data.data();
  ASSERT_EQ(Fiber([&] { return KOLMWrite(server(), volume_, 0, f, &io, 0, false); }), TSK_OK);
  ASSERT_EQ(MakeSnapshot(3), TSK_OK);
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "g", KOLM_OBJ_FILE, 0644, &g), TSK_OK);
  uint64_t objs0 = 0, objs3 = 0, next = 0;
  SnapCounters(0, &objs0, &next);
  SnapCounters(3, &objs3, &next);
  EXPECT_EQ(objs0, objs3 + 1);
  TSK_ReturnStatus status = TSK_FAILURE;
  EXPECT_EQ(Dump(&KOLMVolume::DumpVolSnapTree, volume_, &status),
            "snapshotId: 0 ,numBlks: 3 ,numObjs: " + std::to_string(objs0) +
                " ,numSharedBlks: 3\n"
                "snapshotId: 3 ,numBlks: 3 ,numObjs: " +
                std::to_string(objs3) + " ,numSharedBlks: 0\n");
  EXPECT_EQ(status, TSK_OK);
  // Only the records of the volume asked for.
  MakeVolume(other_, "other");
  EXPECT_EQ(Dump(&KOLMVolume::DumpVolSnapTree, other_, &status),
            "snapshotId: 0 ,numBlks: 0 ,numObjs: 4 ,numSharedBlks: 0\n");
  EXPECT_EQ(status, TSK_OK);
}

// The key texts of a whole dump: its lines up to " -> ", each line checked
// to carry a record.
std::vector<std::string> DumpKeys(const std::string& dump) {
  std::vector<std::string> keys;
  for (const std::string& line : Lines(dump)) {
    const size_t arrow = line.find(") -> (");
    EXPECT_NE(arrow, std::string::npos) << line;
    EXPECT_EQ(line.back(), ')') << line;
    keys.push_back(line.substr(0, arrow + 1));
  }
  return keys;
}

TEST_F(VolumeListTest, DumpFSTreePrintsEveryRecordAtTheWorkingSnapshot) {
  // Every name hashes to 0x1f: the entries of a directory are told apart by
  // their index alone.
  KOLMSetNameHashOverride(&ForcedHash);
  MakeVolume(other_, "forced");
  ASSERT_FALSE(HasFatalFailure());
  server()->SetCurrentVolume(other_, 0);
  TSK_ReturnStatus status = TSK_FAILURE;
  const std::vector<std::string> keys = DumpKeys(Dump(&KOLMVolume::DumpFSTree, other_, &status));
  EXPECT_EQ(status, TSK_OK);
  std::vector<std::string> expected = {
      "(2,KEY_STAT,0)",       "(2,KEY_DIRENT,0x1f0)", "(3,KEY_STAT,0)",
      "(3,KEY_DIRENT,0x1f0)", "(3,KEY_DIRENT,0x1f1)", "(3,KEY_DIRENT,0x1f2)",
  };
  // Each of 3 to 6 has one back pointer; the stat records of 4 to 6.
  std::vector<std::string> got;
  for (const std::string& k : keys) {
    if (k.find("KEY_DIR_PTR") == std::string::npos && k.find("(4,") != 0 && k.find("(5,") != 0 &&
        k.find("(6,") != 0) {
      got.push_back(k);
    }
  }
  EXPECT_EQ(got, expected);
  size_t backPointers = 0;
  for (const std::string& k : keys) {
    backPointers += k.find(",KEY_DIR_PTR,0x") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(backPointers, 4u);
  for (const char* stat : {"(4,KEY_STAT,0)", "(5,KEY_STAT,0)", "(6,KEY_STAT,0)"}) {
    EXPECT_NE(std::find(keys.begin(), keys.end(), stat), keys.end()) << stat;
  }
}

TEST_F(VolumeListTest, DumpFSTreeFollowsTheWorkingSnapshotId) {
  ASSERT_EQ(MakeSnapshot(3), TSK_OK);
  uint64_t id = 0;
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "after", KOLM_OBJ_FILE, 0644, &id), TSK_OK);
  const std::string stat = "(" + std::to_string(id) + ",KEY_STAT,0)";
  const struct {
    uint64_t snapId;
    TSK_ReturnStatus status;
    bool hasNewFile;
  } kCases[] = {{0, TSK_OK, true}, {3, TSK_OK, false}, {9, TSK_NOT_FOUND, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.snapId);
    server()->SetCurrentVolume(ZARNUUID{}, c.snapId);
    TSK_ReturnStatus status = TSK_FAILURE;
    const std::string dump = Dump(&KOLMVolume::DumpFSTree, volume_, &status);
    EXPECT_EQ(status, c.status);
    const std::vector<std::string> keys = DumpKeys(dump);
    EXPECT_EQ(std::find(keys.begin(), keys.end(), stat) != keys.end(), c.hasNewFile);
    if (c.status == TSK_OK) {
      EXPECT_NE(std::find(keys.begin(), keys.end(), "(2,KEY_STAT,0)"), keys.end());
    } else {
      EXPECT_TRUE(keys.empty());
    }
  }
}

TEST_F(VolumeListTest, StatFSTreeCountsTheWrittenBackRecords) {
  for (int i = 0; i < 40; i++) {
    uint64_t id = 0;
    ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "file" + std::to_string(i), KOLM_OBJ_FILE, 0644, &id),
              TSK_OK);
  }
  // The statistics walk the tree on disk: write the log's changes back.
  OnFiber([&] { EXPECT_EQ(llog()->Flush(false, false), TSK_OK); });
  TSK_ReturnStatus status = TSK_FAILURE;
  const size_t records = Lines(Dump(&KOLMVolume::DumpFSTree, volume_, &status)).size();
  ASSERT_EQ(status, TSK_OK);
  const std::vector<std::string> lines = Lines(Dump(&KOLMVolume::StatFSTree, volume_, &status));
  ASSERT_EQ(status, TSK_OK);
  ASSERT_GE(lines.size(), 13u);
  // 6 objects' records (stat, entries, back pointers) and 40 files' three each.
  EXPECT_EQ(records, 13u + 40u * 3u);
  EXPECT_EQ(lines[0], "Keys:\t\t" + std::to_string(records));
  EXPECT_EQ(lines[6].rfind("LeafCount with stamp 0:\t", 0), 0u) << lines[6];
  EXPECT_EQ(lines[lines.size() - 3].rfind("Index fanout:\tmin = ", 0), 0u);
  EXPECT_EQ(lines[lines.size() - 2].rfind("Leaf capacity:\tmin = ", 0), 0u);
  EXPECT_EQ(lines.back().rfind("Utilization:\t", 0), 0u);
}

TEST_F(VolumeListTest, StatFSTreeOfOneLeaf) {
  OnFiber([&] { EXPECT_EQ(llog()->Flush(false, false), TSK_OK); });
  TSK_ReturnStatus status = TSK_FAILURE;
  const std::vector<std::string> lines = Lines(Dump(&KOLMVolume::StatFSTree, volume_, &status));
  ASSERT_EQ(status, TSK_OK);
  // The 13 records of a new volume fit one leaf, the root: one node in the
  // table, no index node.
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "Keys:\t\t13");
  EXPECT_EQ(lines[1], "Depth:\t\t1");
  EXPECT_EQ(lines[2], "Index nodes:\t0");
  EXPECT_EQ(lines[3], "Leaf nodes:\t1");
  EXPECT_EQ(lines[4], "Root fanout:\t13");
  EXPECT_EQ(lines[9].rfind("NodeAddr:\t", 0), 0u) << lines[9];
  EXPECT_EQ(lines[10], "Index fanout:\tmin = 0, avg = 0.00, max = 0");
  EXPECT_EQ(lines[11], "Leaf capacity:\tmin = 13, avg = 13.00, max = 13");
}

TEST_F(VolumeListTest, ZeroUuidIsRefusedAndWritesNothing) {
  const struct {
    const char* name;
    StreamFn fn;
  } kCases[] = {{"DumpVolSnapTree", &KOLMVolume::DumpVolSnapTree},
                {"DumpFSTree", &KOLMVolume::DumpFSTree},
                {"StatFSTree", &KOLMVolume::StatFSTree}};
  for (const auto& c : kCases) {
    TSK_ReturnStatus status = TSK_OK;
    EXPECT_EQ(Dump(c.fn, ZARNUUID{}, &status), "") << c.name;
    EXPECT_EQ(status, TSK_BAD_PARAM) << c.name;
  }
}

std::string Print(const KOLMBTreeStats& stats) {
  std::ostringstream out;
  out << stats;
  return out.str();
}

TEST(BTreeStatsPrinterTest, LeafOnlyTreePrintsZeroIndexFanout) {
  KOLMBTreeStats s;
  s.numNodes = 1;
  s.depth = 1;
  s.leafNodes = 1;
  s.keys = 7;
  s.rootFanout = 7;
  s.rootStamp = 12;
  s.indexFanoutMin = 9;  // no index node: printed as 0
  s.leafCapacityMin = s.leafCapacityMax = 7;
  s.leafCountByStamp[0] = 1;
  s.nodeAddr[0] = 4660;
  s.nodeRefCnt[0] = 1;
  s.utilization = 1205;
  s.utilizationNoMeta = 1107;
  EXPECT_EQ(Print(s),
            "Keys:\t\t7\n"
            "Depth:\t\t1\n"
            "Index nodes:\t0\n"
            "Leaf nodes:\t1\n"
            "Root fanout:\t7\n"
            "Root stamp:\t12\n"
            "LeafCount with stamp 0:\t1\n"
            "LeafCount with stamp 1:\t0\n"
            "LeafCount with stamp 2:\t0\n"
            "NodeAddr:\t4660 has refCnt0:\t1\n"
            "Index fanout:\tmin = 0, avg = 0.00, max = 0\n"
            "Leaf capacity:\tmin = 7, avg = 7.00, max = 7\n"
            "Utilization:\t12.05% (11.07% without meta data)\n");
}

TEST(BTreeStatsPrinterTest, AveragesAndTheNodeTable) {
  KOLMBTreeStats s;
  s.numNodes = 300;  // past the 255 entries kept
  s.depth = 3;
  s.indexNodes = 3;
  s.leafNodes = 297;
  s.keys = 1000;
  s.rootFanout = 2;
  s.rootStamp = 5;
  s.indexFanoutMin = 2;
  s.indexFanoutMax = 200;
  s.leafCapacityMin = 1;
  s.leafCapacityMax = 9;
  s.leafCountByStamp[1] = 290;
  s.leafCountByStamp[2] = 7;
  for (int i = 0; i < 255; i++) {
    s.nodeAddr[i] = static_cast<uint16_t>(100 + i);
    s.nodeRefCnt[i] = static_cast<uint16_t>(i % 3);
  }
  s.utilization = 5;
  s.utilizationNoMeta = 10000;
  const std::vector<std::string> lines = Lines(Print(s));
  ASSERT_EQ(lines.size(), 9u + 300u + 3u);
  EXPECT_EQ(lines[7], "LeafCount with stamp 1:\t290");
  EXPECT_EQ(lines[8], "LeafCount with stamp 2:\t7");
  EXPECT_EQ(lines[9], "NodeAddr:\t100 has refCnt0:\t0");
  EXPECT_EQ(lines[9 + 254], "NodeAddr:\t354 has refCnt254:\t2");
  EXPECT_EQ(lines[9 + 255], "NodeAddr:\t0 has refCnt255:\t0");
  EXPECT_EQ(lines[9 + 299], "NodeAddr:\t0 has refCnt299:\t0");
  // (3 + 297 - 1) * 100 / 3 = 9966; 1000 * 100 / 297 = 336.
  EXPECT_EQ(lines[309], "Index fanout:\tmin = 2, avg = 99.66, max = 200");
  EXPECT_EQ(lines[310], "Leaf capacity:\tmin = 1, avg = 3.36, max = 9");
  EXPECT_EQ(lines[311], "Utilization:\t0.05% (100.00% without meta data)");
}

}  // namespace
