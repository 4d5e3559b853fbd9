// The file-system tree check, run directly on a session made current at each
// snapshot as a check run walks them: clean over a volume holding every kind
// of object, snapshots, a file clone and a volume clone, in both reference
// modes, with and without the all-volume block maps; then a table of damages
// planted through a session's tree calls, each found with exactly its
// finding; the repair of a snapshot's block count; and the damage the walk
// must survive: records the decoders refuse, an extent past the payload, a
// second unshared extent on a block, a node stamped above its root.
#include "kolm/fsck/fs_tree_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "kolm/btree/vxt_node.h"
#include "kolm/fs/attr.h"
#include "kolm/fs/create.h"
#include "kolm/fs/dir_entry.h"
#include "kolm/fs/file_io.h"
#include "kolm/fs/node.h"
#include "kolm/fs/remove.h"
#include "kolm/fs/rename.h"
#include "kolm/fs/xattr.h"
#include "kolm/fsck/fsck.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/platform/log.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/cache.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/storage/physical_log.h"
#include "kolm/trees/node_callbacks.h"
#include "kolm/volume/volume.h"
#include "tests/fs/file_fixture.h"

namespace {

using Session = KOLMLogical::Session;
using KOLMFsckNS::CheckContext;
using KOLMFsckNS::FSTreeCheck;
using KOLMFsckNS::Params;

// The "FSTreeCheck: " log lines while a capture is installed.
std::atomic_flag gLogLock = ATOMIC_FLAG_INIT;
std::string gLogLines;

void CaptureTreeCheckLines(int, const char* message) {
  if (std::strstr(message, "FSTreeCheck: ") == nullptr) {
    return;
  }
  while (gLogLock.test_and_set(std::memory_order_acquire)) {
  }
  gLogLines += message;
  gLogLock.clear(std::memory_order_release);
}

std::string TakeLogLines() {
  while (gLogLock.test_and_set(std::memory_order_acquire)) {
  }
  std::string lines;
  lines.swap(gLogLines);
  gLogLock.clear(std::memory_order_release);
  return lines;
}

// The finding lines of a run's output.
std::vector<std::string> ErrorLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ERROR: ", 0) == 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) {
    text += "  " + l + "\n";
  }
  return text;
}

std::string HashWordText(uint64_t word) {
  std::ostringstream os;
  os << "0x" << std::hex << KOLMNameHashOf(word) << std::dec
     << static_cast<unsigned>(KOLMNameIndexOf(word));
  return os.str();
}

struct Tree {
  ZARNUUID volume;
  uint64_t snapId;
};

// What one run of the checker over some trees left.
struct CheckRun {
  TSK_ReturnStatus result = TSK_OK;  // the first non-OK Run, else TSK_OK
  TSK_ReturnStatus status = TSK_OK;  // the parameters' status
  TSK_ReturnStatus ended = TSK_OK;   // the session's end
  std::string out;
  std::string errors;
  std::shared_ptr<KOLMFsckNS::UsedBlockMap> used;
  std::shared_ptr<KOLMFsckNS::BlockRefCounts> refs;
  std::vector<std::string> Errors() const { return ErrorLines(out); }
};

class TreeCheckBase : public FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    // The tests run their own check.
    checkStore_ = false;
    checkCatalogue_ = false;
    Populate();
  }

  // Every size class of file, a directory, hard links, a symbolic link, a
  // device node, attributes with small and block-sized values and a pending
  // one, a parked (unlinked) file, two snapshots with writes between and
  // after them, a file clone, and a volume cloned from snapshot 1.
  void Populate() {
    empty_ = NewFile("empty");
    small_ = NewFile("small");
    ASSERT_EQ(Write(small_, 0, Pattern(100, 1)), TSK_OK);
    one_ = NewFile("one");
    ASSERT_EQ(Write(one_, 0, Pattern(kBlk, 2)), TSK_OK);
    multi_ = NewFile("multi");
    ASSERT_EQ(Write(multi_, 0, Pattern(5 * kBlk + 100, 3)), TSK_OK);
    const uint64_t edge = NewFile("edge");  // one byte past the embedding threshold
    ASSERT_EQ(Write(edge, 0, Pattern(KOLMDefaultEmbeddingThreshold + 1, 11)), TSK_OK);
    const uint64_t large = NewFile("large");  // many extents: written out of order
    for (uint64_t b : {40, 3, 17, 0, 64, 1, 90}) {
      ASSERT_EQ(Write(large, b * kBlk, Pattern(3 * kBlk, 12 + b)), TSK_OK);
    }
    const uint64_t prealloc = NewFile("prealloc");
    ASSERT_EQ(Preallocate(prealloc, kBlk, 4 * kBlk), TSK_OK);
    const uint64_t sparse = NewFile("sparse");
    ASSERT_EQ(Write(sparse, 40 * kBlk, Pattern(2 * kBlk, 4)), TSK_OK);
    ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "d", KOLM_OBJ_DIR, 0755, &dir_), TSK_OK);
    ASSERT_EQ(MakeObject(dir_, "f", KOLM_OBJ_FILE, 0644, &inner_), TSK_OK);
    ASSERT_EQ(Write(inner_, 0, Pattern(3 * kBlk, 5)), TSK_OK);
    ASSERT_EQ(Link(dir_, "one-link", one_), TSK_OK);
    ASSERT_EQ(Link(KOLM_ROOT_OBJ_ID, "multi-link", multi_), TSK_OK);
    ASSERT_EQ(InSession([&](Session* s) {
                return KOLM_SymlinkCreateWithTxn(server(), s, KOLM_ROOT_OBJ_ID, "sym", "one", 0, 0,
                                                 false, nullptr, nullptr);
              }),
              TSK_OK);
    ASSERT_EQ(Fiber([&] {
                return KOLMMakeDevNode(server(), volume_, 0, KOLM_ROOT_OBJ_ID, "dev", 0, 0, 0020644,
                                       0x0801, client_, false, 0, false, nullptr, nullptr);
              }),
              TSK_OK);
    const KOLMXattrChangeFn noChange = [](uint64_t, const char*, bool) {};
    for (const auto& [owner, name, size] :
         {std::tuple{one_, "user.small", size_t{3}}, std::tuple{one_, "user.big", size_t{3 * kBlk}},
          std::tuple{dir_, "user.dir", size_t{700}}}) {
      const std::string value = Pattern(size, 9);
      ASSERT_EQ(InSession([&](Session* s) {
                  return KOLM_XattrSet(server(), s, owner, name, value, nullptr, noChange);
                }),
                TSK_OK);
    }
    // A pending value is a file "<id>x" in "unlinked" until its clunk.
    uint64_t pending = 0;
    ASSERT_EQ(Fiber([&] {
                return KOLM_XattrCreate(server(), volume_, 0, multi_, "user.pending", 0, 2 * kBlk,
                                        client_, false, 0, noChange, nullptr, &pending, nullptr);
              }),
              TSK_OK);
    ASSERT_EQ(InSession([&](Session* s) {
                std::vector<char> buf;
                KOLMFileIOInfo io = PlainAt(&buf, 0, Pattern(2 * kBlk, 10), 0);
                return KOLM_XattrWriteWithTxn(server(), s, multi_, pending, &io, 0, true);
              }),
              TSK_OK);
    ASSERT_EQ(Lookup(KOLM_UNLINKED_DIR_OBJ_ID, std::to_string(pending) + "x"), pending);
    ASSERT_EQ(MakeSnapshot(1), TSK_OK);
    ASSERT_EQ(Write(multi_, kBlk, Pattern(2 * kBlk, 6)), TSK_OK);
    const uint64_t copy = NewFile("f-clone");
    ASSERT_EQ(
        InSession([&](Session* s) { return KOLMCloneFile(server(), volume_, 0, s, inner_, copy); }),
        TSK_OK);
    ASSERT_EQ(MakeSnapshot(2), TSK_OK);
    ASSERT_EQ(Write(one_, 0, Pattern(kBlk, 7)), TSK_OK);
    const uint64_t victim = NewFile("victim");
    ASSERT_EQ(Write(victim, 0, Pattern(2 * kBlk, 8)), TSK_OK);
    ASSERT_EQ(Fiber([&] {
                return KOLMRename(server(), volume_, 0, KOLM_ROOT_OBJ_ID, "small", KOLM_ROOT_OBJ_ID,
                                  "victim", client_, false, false, 0);
              }),
              TSK_OK);
    // The renamed-over file, with its data, waits in "unlinked" for the collector.
    ASSERT_EQ(Lookup(KOLM_UNLINKED_DIR_OBJ_ID, std::to_string(victim)), victim);
    ASSERT_EQ(
        Fiber([&] { return KOLMVolume::CloneVolume(server(), volume_, 1, "copy", cloneVolume_); }),
        TSK_OK);
  }

  // Every tree of the store in the order an all-volume run walks them:
  // volumes in key order, each volume's snapshots by id, its live one last.
  std::vector<Tree> AllTrees() {
    std::map<ZARNUUID, std::vector<uint64_t>> snaps;
    EXPECT_EQ(InSession([&](Session* s) {
                KOLMVolSnapTreeNS::VolSnapView view(s);
                auto it = KOLMVolSnapTreeNS::MakeUnique<KOLMVolSnapTreeNS::VolumeIterator>();
                TSK_ReturnStatus st = view.ScanVolumes(it.get());
                while (st == TSK_OK && !it->AtEnd()) {
                  const KOLMVolSnapInterval& cur = it->Current();
                  if (cur.defined() && cur.start.snapshot()) {
                    snaps[cur.start.uuid()].push_back(cur.start.snapId());
                  }
                  st = it->AdvanceThroughUndefined();
                }
                return st;
              }),
              TSK_OK);
    std::vector<Tree> trees;
    for (auto& [volume, ids] : snaps) {
      std::sort(ids.begin(), ids.end());
      for (uint64_t id : ids) {
        if (id != 0) {
          trees.push_back({volume, id});
        }
      }
      trees.push_back({volume, 0});
    }
    return trees;
  }

  // Checks `trees` in order in one session of operation FSCK, as a run does;
  // with `maps` the run holds the in-use map (and outside the lite mode the
  // reference counts) of an all-volume run. The session commits only a run
  // without findings.
  CheckRun Check(const std::vector<Tree>& trees, bool maps, bool needsFix = false) {
    CheckRun run;
    OnFiber([&] {
      EXPECT_EQ(llog()->Flush(false, false), TSK_OK);
      Session s;
      run.result =
          KOLMLogical::KOLMInitLogicalTxn(llog(), KOLMLogical::Op::FSCK, &s, needsFix ? 1488 : 0);
      if (run.result == TSK_OK) {
        run = CheckIn(&s, trees, maps, needsFix);
      }
      run.ended = s.End(run.result == TSK_OK && run.status == TSK_OK ? TSK_OK : TSK_FAILURE);
    });
    return run;
  }
  // The same in the caller's session, which the caller ends. REQUIRES: on a fiber.
  CheckRun CheckIn(Session* s, const std::vector<Tree>& trees, bool maps, bool needsFix = false) {
    CheckRun run;
    std::ostringstream out;
    Params params;
    params.server = server();
    params.needsFix = needsFix;
    params.out = &out;
    CheckContext context;
    context.params = &params;
    context.session = s;
    if (maps) {
      const uint64_t blocks = PayloadBlocks();
      context.usedBlocks = std::make_shared<KOLMFsckNS::UsedBlockMap>(blocks, false);
      (*context.usedBlocks)[0] = true;
      if (!mode_.lite) {
        context.blockRefs = std::make_shared<KOLMFsckNS::BlockRefCounts>(blocks);
      }
    }
    for (const Tree& t : trees) {
      run.result = s->FSChangeCurrent(t.volume, t.snapId);
      if (run.result == TSK_OK) {
        params.volUUID = t.volume;
        params.snap = t.snapId << 1 | 1;
        FSTreeCheck check(&context);
        run.result = check.Run();
      }
      if (run.result != TSK_OK) {
        break;
      }
    }
    run.status = params.status;
    run.out = out.str();
    run.errors = params.errors;
    run.used = context.usedBlocks;
    run.refs = context.blockRefs;
    return run;
  }
  // The data payload's blocks, as the data store's chunk header counts them.
  // REQUIRES: on a fiber.
  uint64_t PayloadBlocks() {
    KOLMChunkHeaderBlock header;
    EXPECT_EQ(dataStore()->GetChunkHeaderBlock(&header), TSK_OK);
    return header.concatChunkSize[KOLMConcatChunkType_DataPayload] >> server()->param_.dataBlkShift;
  }
  CheckRun CheckLive(bool needsFix = false) { return Check({{volume_, 0}}, false, needsFix); }

  // The first data block of the object's first extent in the live snapshot.
  uint64_t FirstBlock(uint64_t obj) {
    const std::vector<KOLMFileSysExt> exts = Extents(obj);
    EXPECT_FALSE(exts.empty());
    return exts.empty() ? 0 : exts[0].blk;
  }

  const ZARNUUID client_ = fstest::Uuid(0xc11e, 0x47);
  const ZARNUUID cloneVolume_ = fstest::Uuid(0x0c10e, 0x0c10e);
  uint64_t empty_ = 0, small_ = 0, one_ = 0, multi_ = 0, dir_ = 0, inner_ = 0;
};

// ---- clean ----

class TreeCheckCleanTest : public TreeCheckBase, public ::testing::WithParamInterface<bool> {
 protected:
  TreeCheckCleanTest() { mode_ = {GetParam(), false}; }
};

TEST_P(TreeCheckCleanTest, EveryTreeIsCleanWithAndWithoutTheBlockMaps) {
  const std::vector<Tree> trees = AllTrees();
  // Both volumes' snapshots 0, 1 and 2, the clone's live one, the management volume.
  ASSERT_GE(trees.size(), 5u);
  Log_InitWithCustomInt(&CaptureTreeCheckLines);
  for (bool maps : {false, true}) {
    SCOPED_TRACE(maps ? "all-volume run" : "one tree at a time");
    std::vector<CheckRun> runs;
    TakeLogLines();
    if (maps) {
      runs.push_back(Check(trees, true));
    } else {
      for (const Tree& t : trees) {
        runs.push_back(Check({t}, false));
      }
    }
    for (const CheckRun& run : runs) {
      EXPECT_EQ(run.result, TSK_OK);
      EXPECT_EQ(run.status, TSK_OK);
      EXPECT_EQ(run.ended, TSK_OK);
      EXPECT_EQ(run.errors, "");
      EXPECT_TRUE(run.Errors().empty()) << Join(run.Errors());
    }
    if (maps) {
      const CheckRun& run = runs[0];
      // Each tree announced, and each tree's passes logged.
      for (const Tree& t : trees) {
        const std::string name = KOLMUUIDToString(t.volume) + "~" + std::to_string(t.snapId);
        EXPECT_NE(run.out.find("Verifying snap   " + name + " ...\n"), std::string::npos) << name;
      }
      const std::string log = TakeLogLines();
      for (const char* line : {"FSTreeCheck: Verifying FS Tree for volUUID~snapId: ",
                               "FSTreeCheck: Block owned by volUUID~snapId: ",
                               "FSTreeCheck: Done with verifying FS Tree for volUUID~snapId: "}) {
        size_t n = 0;
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
          n++;
        }
        EXPECT_EQ(n, trees.size()) << line;
      }
      EXPECT_NE(log.find("FSTreeCheck: Btree Snap stats for volUUID~snapId: "), std::string::npos);
      // The block of "d/f" written before snapshot 1 is reached from snapshots 1 and 2, the
      // live tree and the cloned volume's, and through "f-clone" from snapshot 2 and the live
      // tree again; the payload's last block from none.
      const uint64_t b = FirstBlock(inner_);
      ASSERT_NE(run.used, nullptr);
      ASSERT_LT(b, run.used->size());
      EXPECT_TRUE((*run.used)[b]);
      EXPECT_FALSE(run.used->back());
      if (mode_.lite) {
        EXPECT_EQ(run.refs, nullptr);
      } else {
        ASSERT_NE(run.refs, nullptr);
        EXPECT_EQ(run.refs->Get(b), 6u);
        EXPECT_EQ(run.refs->Get(run.refs->Size() - 1), 0u);
      }
    }
  }
  Log_InitWithCustomInt(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Modes, TreeCheckCleanTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Lite" : "Counted");
                         });

// ---- damage ----

class TreeCheckDamageTest : public TreeCheckBase, public ::testing::WithParamInterface<size_t> {
 public:
  struct Damage {
    const char* name;
    // Plants the damage in a session at the live snapshot.
    std::function<TSK_ReturnStatus(TreeCheckDamageTest*, Session*)> apply;
    // Its finding: the last the run records, whose text the errors hold.
    std::function<std::string(TreeCheckDamageTest*)> finding;
    // A finding the walk records before that one, if any.
    std::function<std::string(TreeCheckDamageTest*)> before = nullptr;
  };
  static const std::vector<Damage>& Damages();

 protected:
  // Rewrites the POSIX type of the entry `name` of `dir`.
  static TSK_ReturnStatus SetEntryType(Session* s, uint64_t dir, const char* name, uint8_t posix) {
    uint64_t obj = 0;
    KOLMNameHash word = 0;
    TSK_ReturnStatus st =
        KOLM_LookupInCurDir(s, dir, name, std::strlen(name), false, &obj, &word, nullptr);
    const KOLMFileSysTreeKey key = KOLMFileSysTreeKey::Make(dir, KEY_DIRENT, word);
    KOLMFileSysTreeVal val;
    if (st == TSK_OK) {
      st = s->FSLookup(key, &val);
    }
    KOLMFileSysTreeValDir entry;
    if (st == TSK_OK) {
      st = KOLMFileSysTreeValDir::Decode(val.bytes, sizeof val.bytes, &entry);
    }
    uint32_t size = 0;
    if (st == TSK_OK) {
      entry.posix = posix;
      st = entry.Encode(val.bytes, sizeof val.bytes, &size);
    }
    return st == TSK_OK ? s->FSInsertRange(key, val) : st;
  }

  // The live snapshot's record.
  TSK_ReturnStatus LiveRecord(Session* s, KOLMVolSnapTreeValSnapInfo* info) {
    return KOLMVolSnapTreeNS::VolSnapView(s).LookupSnapshot(volume_, 0, info);
  }

  std::string NumBlksFinding(int64_t delta) const {
    return "ERROR: snap(" + KOLMUUIDToString(volume_) +
           ":0).numBlks is corrupted, actual=" + std::to_string(value_ + delta) +
           ", expected=" + std::to_string(value_);
  }

  // What an application noted for its finding.
  KOLMFileSysTreeKey key_;
  KOLMFileSysTreeVal val_;
  int64_t value_ = 0;
  uint64_t word_ = 0;
  uint64_t id_ = 0;
};

constexpr uint64_t kGhost = 900000;  // an id no object has

const std::vector<TreeCheckDamageTest::Damage>& TreeCheckDamageTest::Damages() {
  using T = TreeCheckDamageTest;
  static const std::vector<Damage> damages = {
      {"StatBlocks",
       [](T* t, Session* s) {
         KOLMFileSysTreeValStat stat;
         TSK_ReturnStatus st = KOLMGetStat(s, t->inner_, &stat);
         t->value_ = static_cast<int64_t>(stat.blocks);
         return st == TSK_OK ? SetStatField(s, t->inner_, KOLMFileSysTreeValStat::kBlocksOffset,
                                            stat.blocks + 1)
                             : st;
       },
       [](T* t) {
         return "ERROR: stat(" + std::to_string(t->inner_) +
                ").blocks is corrupted, actual=" + std::to_string(t->value_ + 1) +
                ", expected=" + std::to_string(t->value_);
       }},
      {"EntryNamingNoObject",
       [](T* t, Session* s) {
         // The root's link count follows, as a create would leave it.
         KOLMFSNodeCache::Entry* root = nullptr;
         TSK_ReturnStatus st = s->FSGetExcl(KOLM_ROOT_OBJ_ID, &root, true);
         KOLMFileSysTreeKey key;
         if (st == TSK_OK) {
           st = KOLMInsertDirEntry(t->server(), s, 0100644, KOLM_ROOT_OBJ_ID, kGhost, "ghost", 5,
                                   false, &key);
         }
         if (st == TSK_OK) {
           AddNlink(KOLMNodeStat(s, root), 1);
           t->word_ = key.word1();
         }
         return st;
       },
       [](T* t) {
         return "ERROR: stat of objId - " + std::to_string(kGhost) +
                " named by dirent(2,KEY_DIRENT," + HashWordText(t->word_) +
                "), actual=none, expected=a stat record";
       }},
      {"BackPointerWithoutEntry",
       [](T* t, Session* s) {
         t->word_ = KOLMNameHashWord(0x12345, 0);
         return KOLMInsertDirPtrEntry(s, KOLM_ROOT_OBJ_ID, t->word_, t->inner_);
       },
       [](T* t) {
         const uint64_t keyWord = KOLMNameHashWord(KOLMDirPtrHash(KOLM_ROOT_OBJ_ID, t->word_), 0);
         return "ERROR: dirent(2,KEY_DIRENT," + HashWordText(t->word_) + ") of back pointer(" +
                std::to_string(t->inner_) + ",KEY_DIR_PTR," + HashWordText(keyWord) +
                "), actual=none, expected=objId - " + std::to_string(t->inner_);
       }},
      {"EntryWithoutBackPointer",
       [](T* t, Session* s) {
         uint64_t parent = 0;
         KOLMNameHash word = 0;
         TSK_ReturnStatus st = KOLMLookupParentDir(s, t->inner_, &parent, &word);
         t->word_ = word;
         return st == TSK_OK ? KOLMDeleteBackPtr(s, t->inner_, parent, word) : st;
       },
       [](T* t) {
         return "ERROR: back pointers of objId - " + std::to_string(t->inner_) + " to dirent(" +
                std::to_string(t->dir_) + ",KEY_DIRENT," + HashWordText(t->word_) +
                "), actual=0, expected=1";
       }},
      {"OrphanStat",
       [](T* t, Session* s) {
         TSK_ReturnStatus st = KOLM_InsertFSNode(t->server(), s, t->volume_, kGhost + 1, 0, 0,
                                                 0100644, 0, 0, KOLM_OBJ_FILE);
         return st == TSK_OK ? s->SnapCacheUpdateCounts(t->volume_, 0, 1, 0, false, nullptr) : st;
       },
       [](T*) {
         return "ERROR: Did not find dirent corresponding to stat for objId - " +
                std::to_string(kGhost + 1);
       }},
      {"FileStatWithDirectoryEntry",
       [](T* t, Session* s) { return SetEntryType(s, t->dir_, "f", KOLM_DT_DIR); },
       [](T* t) {
         return "ERROR: Detected mismatch between stat and file posix type for objId - " +
                std::to_string(t->inner_);
       }},
      {"AccessCountOf400",
       [](T*, Session* s) {
         KOLMFileSysTreeValAccessCount count;
         count.readcount = 1;
         KOLMFileSysTreeVal val;
         count.Encode(val.bytes);
         return s->FSInsertRange(
             KOLMFileSysTreeKey::Make(KOLM_ACCESS_COUNT_OBJ_ID, KEY_ACCESS_COUNT, 400), val);
       },
       [](T*) {
         return std::string("ERROR: Extra access count entry of non-existing objId - 400");
       }},
      {"AntiVirusRecordOf400",
       [](T*, Session* s) {
         KOLMFileSysTreeValAV av;
         av.fileAVStatus = KOLM_AV_NOT_SCANNED;
         KOLMFileSysTreeVal val;
         av.Encode(val.bytes);
         return s->FSInsertRange(KOLMFileSysTreeKey::Make(400, KEY_AV_METADATA, 0), val);
       },
       [](T*) {
         return std::string("ERROR: Extra anti-virus metadata entry of non-existing objId - 400");
       }},
      {"AttributeNamingNoDataObject",
       [](T* t, Session* s) {
         // The owner's name sum follows, as an attribute create would leave it.
         KOLMFileSysTreeValExtAttr x;
         x.dataId = kGhost + 2;
         x.name = "user.ghost";
         KOLMFileSysTreeVal val;
         uint32_t size = 0;
         TSK_ReturnStatus st = x.Encode(val.bytes, sizeof val.bytes, &size);
         t->word_ = KOLMNameHashWord(KOLM_GetHashForName(x.name.data(), x.name.size()), 0);
         if (st == TSK_OK) {
           st = s->FSInsertRange(KOLMFileSysTreeKey::Make(t->inner_, KEY_XATTR_DIR, t->word_), val);
         }
         KOLMFSNodeCache::Entry* node = nullptr;
         KOLMFileSysTreeVal* stat = nullptr;
         if (st == TSK_OK) {
           st = KOLMHoldNode(s, t->inner_, true, &node, &stat);
         }
         if (st == TSK_OK) {
           uint8_t* field = stat->bytes + KOLMFileSysTreeValStat::kXattrOffset;
           KOLMStoreLE32(field, KOLMLoadLE32(field) + static_cast<uint32_t>(x.name.size() + 1));
         }
         return st;
       },
       [](T* t) {
         return "ERROR: extattr(" + std::to_string(t->inner_) + ",KEY_XATTR_DIR," +
                HashWordText(t->word_) + ") names objId - " + std::to_string(kGhost + 2) +
                ", actual=no stat, expected=type 4";
       }},
      {"AttributeValueNamedTwice",
       [](T* t, Session* s) {
         // A second attribute of the owner of "user.big" names its value object.
         KOLMFSExtentCache::StackedIterator it;
         TSK_ReturnStatus st =
             s->FSScan(KOLMFileSysTreeKey::Make(t->one_, KEY_XATTR_DIR, 0),
                       KOLMFileSysTreeKey::Make(t->one_, KEY_XATTR_DIR, ~uint64_t{0}), &it);
         KOLMFileSysTreeValExtAttr x;
         bool found = false;
         while (st == TSK_OK && !it.AtEnd() && !found) {
           const KOLMFileSysInterval& cur = it.Current();
           if (cur.start.type() == KEY_XATTR_DIR &&
               KOLMFileSysTreeValExtAttr::Decode(cur.value.bytes, sizeof cur.value.bytes, &x) ==
                   TSK_OK &&
               !x.embedded) {
             found = true;
           } else {
             st = it.AdvanceThroughUndefined();
           }
         }
         if (st == TSK_OK && !found) {
           st = TSK_NOT_FOUND;
         }
         t->value_ = static_cast<int64_t>(x.dataId);
         x.name = "user.twin";
         KOLMFileSysTreeVal val;
         uint32_t size = 0;
         if (st == TSK_OK) {
           st = x.Encode(val.bytes, sizeof val.bytes, &size);
         }
         t->word_ = KOLMNameHashWord(KOLM_GetHashForName(x.name.data(), x.name.size()), 0);
         if (st == TSK_OK) {
           st = s->FSInsertRange(KOLMFileSysTreeKey::Make(t->one_, KEY_XATTR_DIR, t->word_), val);
         }
         KOLMFSNodeCache::Entry* node = nullptr;
         KOLMFileSysTreeVal* stat = nullptr;
         if (st == TSK_OK) {
           st = KOLMHoldNode(s, t->one_, true, &node, &stat);
         }
         if (st == TSK_OK) {
           uint8_t* field = stat->bytes + KOLMFileSysTreeValStat::kXattrOffset;
           KOLMStoreLE32(field, KOLMLoadLE32(field) + static_cast<uint32_t>(x.name.size() + 1));
         }
         return st;
       },
       [](T* t) {
         return "ERROR: extattr entries naming objId - " + std::to_string(t->value_) +
                ", actual=2, expected=1";
       }},
      {"DetachedTwoDirectoryLoop",
       [](T* t, Session* s) {
         // "a" in the root and "b" in it; then "a" is named from "b" instead of the root.
         uint64_t a = 0, b = 0;
         TSK_ReturnStatus st = t->MakeObject(s, KOLM_ROOT_OBJ_ID, "a", KOLM_OBJ_DIR, 0755, &a);
         if (st == TSK_OK) {
           st = t->MakeObject(s, a, "b", KOLM_OBJ_DIR, 0755, &b);
         }
         if (st == TSK_OK) {
           st = t->Link(s, b, "a", a);
         }
         uint64_t obj = 0;
         KOLMNameHash word = 0;
         if (st == TSK_OK) {
           st = KOLM_LookupInCurDir(s, KOLM_ROOT_OBJ_ID, "a", 1, false, &obj, &word, nullptr);
         }
         KOLMFSNodeCache::Entry* rootNode = nullptr;
         KOLMFSNodeCache::Entry* aNode = nullptr;
         if (st == TSK_OK) {
           st = KOLMLockNodePair(s, KOLM_ROOT_OBJ_ID, a, &rootNode, &aNode);
         }
         if (st == TSK_OK) {
           st = KOLMRemoveDirEnt(s, rootNode, aNode, word);
         }
         t->id_ = b;
         return st;
       },
       [](T* t) {
         return "ERROR: directory objId - " + std::to_string(t->id_) +
                " reached from the root, actual=no, expected=yes";
       }},
      {"PosixType3", [](T* t, Session* s) { return SetEntryType(s, t->dir_, "one-link", 3); },
       [](T*) { return std::string("ERROR: Invalid posix type found - 3"); }},
      {"FileRecordWithoutStat",
       [](T* t, Session* s) {
         KOLMFileSysTreeValEmbedded e;
         e.data = "abc";
         uint32_t size = 0;
         TSK_ReturnStatus st = e.Encode(t->val_.bytes, sizeof t->val_.bytes, &size);
         t->key_ = KOLMFileSysTreeKey::Make(kGhost + 3, KEY_FILE, 0);
         return st == TSK_OK ? s->FSInsertRange(t->key_, t->val_) : st;
       },
       [](T* t) {
         std::ostringstream os;
         os << "ERROR: Did not find stat entry for key - (" << kGhost + 3 << ",KEY_FILE,0) val - "
            << KOLMFileSysTreeValPair{t->key_, t->val_};
         return os.str();
       }},
      {"BackPointerToNoDirectory",
       [](T* t, Session* s) {
         t->word_ = KOLMNameHashWord(0x4321, 0);
         return KOLMInsertDirPtrEntry(s, kGhost + 4, t->word_, t->inner_);
       },
       [](T* t) {
         const uint64_t keyWord = KOLMNameHashWord(KOLMDirPtrHash(kGhost + 4, t->word_), 0);
         return "ERROR: dirent(" + std::to_string(kGhost + 4) + ",KEY_DIRENT," +
                HashWordText(t->word_) + ") of back pointer(" + std::to_string(t->inner_) +
                ",KEY_DIR_PTR," + HashWordText(keyWord) + "), actual=none, expected=objId - " +
                std::to_string(t->inner_);
       },
       [](T* t) {
         return "ERROR: Did not find parent directory for objId - " + std::to_string(t->inner_);
       }},
      {"AttributeDataObjectWithoutEntry",
       [](T* t, Session* s) {
         TSK_ReturnStatus st = KOLM_InsertFSNode(t->server(), s, t->volume_, kGhost + 5, 0, 0,
                                                 0100644, 0, 0, KOLM_OBJ_XATTR);
         return st == TSK_OK ? s->SnapCacheUpdateCounts(t->volume_, 0, 1, 0, false, nullptr) : st;
       },
       [](T*) {
         return "ERROR: Did not find extattr corresponding to xattr stat for objId - " +
                std::to_string(kGhost + 5);
       }},
      {"NumBlksOneMore",
       [](T* t, Session* s) {
         KOLMVolSnapTreeValSnapInfo info;
         TSK_ReturnStatus st = t->LiveRecord(s, &info);
         t->value_ = info.numBlks;
         return st == TSK_OK ? s->SnapCacheUpdateCounts(t->volume_, 0, 0, 1, false, nullptr) : st;
       },
       [](T* t) { return t->NumBlksFinding(1); }},
      {"NumBlksOneLess",
       [](T* t, Session* s) {
         KOLMVolSnapTreeValSnapInfo info;
         TSK_ReturnStatus st = t->LiveRecord(s, &info);
         t->value_ = info.numBlks;
         return st == TSK_OK ? s->SnapCacheUpdateCounts(t->volume_, 0, 0, -1, false, nullptr) : st;
       },
       [](T* t) { return t->NumBlksFinding(-1); }},
  };
  return damages;
}

constexpr size_t kNumDamages = 17;

TEST_P(TreeCheckDamageTest, GivesExactlyItsFinding) {
  const Damage& d = Damages().at(GetParam());
  ASSERT_EQ(Damages().size(), kNumDamages);
  {
    const CheckRun before = CheckLive();
    ASSERT_EQ(before.status, TSK_OK) << "not clean before the damage:\n" << before.out;
  }
  ASSERT_EQ(InSession([&](Session* s) { return d.apply(this, s); }), TSK_OK);
  const std::string want = d.finding(this);
  const CheckRun run = CheckLive();
  EXPECT_EQ(run.result, TSK_OK);
  EXPECT_EQ(run.status, TSK_FAILURE);
  EXPECT_EQ(run.ended, TSK_FAILURE);
  std::vector<std::string> lines{want};
  if (d.before != nullptr) {
    lines.insert(lines.begin(), d.before(this));
  }
  EXPECT_EQ(run.Errors(), lines) << Join(run.Errors());
  // Every finding here is of the replace style: the errors are the last one's text alone.
  EXPECT_EQ(run.errors, want);
}

INSTANTIATE_TEST_SUITE_P(Damages, TreeCheckDamageTest, ::testing::Range(size_t{0}, kNumDamages),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(TreeCheckDamageTest::Damages().at(info.param).name);
                         });

// The block count, wrong by one either way, is repaired by a needsFix run that
// finds nothing else; the repair is committed and the next run is clean.
class TreeCheckRepairTest : public TreeCheckBase, public ::testing::WithParamInterface<int> {};

TEST_P(TreeCheckRepairTest, NumBlksIsFixed) {
  const int64_t delta = GetParam();
  int64_t good = 0;
  ASSERT_EQ(
      InSession([&](Session* s) {
        KOLMVolSnapTreeValSnapInfo info;
        TSK_ReturnStatus st = KOLMVolSnapTreeNS::VolSnapView(s).LookupSnapshot(volume_, 0, &info);
        good = info.numBlks;
        return st == TSK_OK ? s->SnapCacheUpdateCounts(volume_, 0, 0, delta, false, nullptr) : st;
      }),
      TSK_OK);
  Log_InitWithCustomInt(&CaptureTreeCheckLines);
  TakeLogLines();
  const CheckRun fix = CheckLive(true);
  const std::string log = TakeLogLines();
  Log_InitWithCustomInt(nullptr);
  EXPECT_EQ(fix.result, TSK_OK);
  EXPECT_EQ(fix.status, TSK_OK);
  EXPECT_EQ(fix.ended, TSK_OK);
  EXPECT_TRUE(fix.Errors().empty()) << Join(fix.Errors());
  const std::string line =
      std::string("FSTreeCheck: ") + server()->GetName() +
      ": snap(0).numBlks is corrupted, actual=" + std::to_string(good + delta) +
      ", expected=" + std::to_string(good) + ", fixing\n";
  EXPECT_NE(log.find(line), std::string::npos) << log;

  const CheckRun after = CheckLive();
  EXPECT_EQ(after.status, TSK_OK);
  EXPECT_TRUE(after.Errors().empty()) << Join(after.Errors());
  EXPECT_EQ(SnapBlocks(), good);
  // Every other tree is untouched by the repair.
  const CheckRun all = Check(AllTrees(), true);
  EXPECT_EQ(all.status, TSK_OK) << all.out;
}

INSTANTIATE_TEST_SUITE_P(Deltas, TreeCheckRepairTest, ::testing::Values(1, -1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param > 0 ? "OneMore" : "OneLess");
                         });

// An extent running past the data payload (here by 2^57 blocks, its counts
// kept in step) is one finding of a run with the block maps, which mark it only
// as far as they go; a run without them has nothing to mark.
class TreeCheckExtentTest : public TreeCheckBase {};

TEST_F(TreeCheckExtentTest, PastThePayloadIsOneClippedFinding) {
  constexpr uint64_t kHuge = uint64_t{1} << 57;
  constexpr uint64_t kFileBlk = 1000;
  uint64_t payload = 0;
  OnFiber([&] { payload = PayloadBlocks(); });
  ASSERT_GT(payload, 2u);
  ASSERT_EQ(InSession([&](Session* s) {
              KOLMFileSysTreeValExtent x;
              x.nblks = kHuge;
              x.pblkoff = payload - 2;
              KOLMFileSysTreeVal val;
              x.Encode(val.bytes);
              TSK_ReturnStatus st =
                  s->FSInsertRange(KOLMFileSysTreeKey::Make(inner_, KEY_FILE, kFileBlk), val);
              KOLMFileSysTreeValStat stat;
              if (st == TSK_OK) {
                st = KOLMGetStat(s, inner_, &stat);
              }
              if (st == TSK_OK) {
                st = SetStatField(s, inner_, KOLMFileSysTreeValStat::kBlocksOffset,
                                  stat.blocks + kHuge);
              }
              return st == TSK_OK ? s->SnapCacheUpdateCounts(
                                        volume_, 0, 0, static_cast<int64_t>(kHuge), false, nullptr)
                                  : st;
            }),
            TSK_OK);
  const CheckRun alone = CheckLive();
  EXPECT_EQ(alone.status, TSK_OK);
  EXPECT_TRUE(alone.Errors().empty()) << Join(alone.Errors());

  const CheckRun all = Check(AllTrees(), true);
  EXPECT_EQ(all.result, TSK_OK);
  EXPECT_EQ(all.status, TSK_FAILURE);
  const std::string want =
      "ERROR: extent(" + std::to_string(inner_) + ",KEY_FILE," + std::to_string(kFileBlk) +
      ") of blocks " + std::to_string(payload - 2) + "+" + std::to_string(kHuge) +
      " reaches past the data payload, actual=" + std::to_string(payload - 2 + kHuge) +
      ", expected=at most " + std::to_string(payload);
  EXPECT_EQ(all.Errors(), std::vector<std::string>{want}) << Join(all.Errors());
  ASSERT_NE(all.refs, nullptr);
  EXPECT_EQ(all.refs->Get(payload - 2), 1u);
  EXPECT_EQ(all.refs->Get(payload - 1), 1u);
  EXPECT_EQ(all.used->size(), payload);
  EXPECT_TRUE(all.used->back());
}

// Records the decoders refuse, each planted in a session whose own check
// then finds it (the session is cancelled: the tree never holds them): one
// finding each, the walk going on.
class TreeCheckRecordTest : public TreeCheckBase {};

TEST_F(TreeCheckRecordTest, UndecodableRecordsAreOneFindingEach) {
  struct Case {
    const char* what;
    KOLMFileSysTreeKey key;
    std::function<void(KOLMFileSysTreeVal*)> fill;
  };
  const Case cases[] = {
      {"an embedded file longer than the threshold", KOLMFileSysTreeKey::Make(empty_, KEY_FILE, 0),
       [](KOLMFileSysTreeVal* v) { KOLMStoreLE64(v->bytes, uint64_t{1000} << 2 | 1); }},
      {"an entry whose name length leaves the record",
       KOLMFileSysTreeKey::Make(dir_, KEY_DIRENT, KOLMNameHashWord(0x777, 0)),
       [this](KOLMFileSysTreeVal* v) {
         KOLMStoreLE64(v->bytes, one_);
         KOLMStoreLE16(v->bytes + KOLMFileSysTreeValDir::kNameLenOffset, 0x7000);
         v->bytes[KOLMFileSysTreeValDir::kPosixOffset] = KOLM_DT_REG;
       }},
      {"an attribute whose name has no zero",
       KOLMFileSysTreeKey::Make(one_, KEY_XATTR_DIR, KOLMNameHashWord(0x778, 0)),
       [](KOLMFileSysTreeVal* v) {
         KOLMStoreLE16(v->bytes + KOLMFileSysTreeValExtAttr::kLengthOffset, 4);
         std::memcpy(v->bytes + KOLMFileSysTreeValExtAttr::kNameOffset, "abcd", 4);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KOLMFileSysTreeVal val;
    c.fill(&val);
    uint32_t size = 0;
    ASSERT_NE(KOLMFileSysTreeRcrdCheck(c.key, val.bytes, sizeof val.bytes, &size), TSK_OK);
    CheckRun run;
    ASSERT_EQ(InSession([&](Session* s) {
                TSK_ReturnStatus st = s->FSInsertRange(c.key, val);
                if (st == TSK_OK) {
                  run = CheckIn(s, {{volume_, 0}}, false);
                }
                return st == TSK_OK ? TSK_INTERRUPTED : st;
              }),
              TSK_INTERRUPTED);
    std::ostringstream want;
    want << "ERROR: record(" << c.key.objId() << ","
         << (c.key.type() == KEY_FILE
                 ? "KEY_FILE," + std::to_string(c.key.word1())
                 : std::string(c.key.type() == KEY_DIRENT ? "KEY_DIRENT," : "KEY_XATTR_DIR,") +
                       HashWordText(c.key.word1()))
         << ") does not decode, actual=" << TSK_ReturnStatusToString(KOLMTreeRcrdCorrupt)
         << ", expected=TSK_OK";
    EXPECT_EQ(run.result, TSK_OK);
    EXPECT_EQ(run.status, TSK_FAILURE);
    EXPECT_EQ(run.Errors(), std::vector<std::string>{want.str()}) << Join(run.Errors());
  }
  // Nothing was kept.
  EXPECT_EQ(CheckLive().status, TSK_OK);
}

// A second extent naming a block the run has already reached: in the lite
// mode only its shared bit tells it from a leak, and without the bit it is
// one append-style finding per block; outside the lite mode the reference
// counts take it (a finding of the reference-count check, not of this one).
struct SharedCase {
  bool lite;
  bool sharedBit;
  bool found;
};

class TreeCheckSharedBitTest : public TreeCheckBase,
                               public ::testing::WithParamInterface<SharedCase> {
 protected:
  TreeCheckSharedBitTest() { mode_ = {GetParam().lite, false}; }
};

TEST_P(TreeCheckSharedBitTest, SecondExtentOnABlock) {
  const SharedCase& c = GetParam();
  // "one" was rewritten after the last snapshot: its block is the live tree's alone.
  const uint64_t block = FirstBlock(one_);
  constexpr uint64_t kFileBlk = 50;
  ASSERT_EQ(InSession([&](Session* s) {
              KOLMFileSysTreeValExtent x;
              x.nblks = 1;
              x.pblkoff = block;
              x.shared = c.sharedBit;
              KOLMFileSysTreeVal val;
              x.Encode(val.bytes);
              TSK_ReturnStatus st =
                  s->FSInsertRange(KOLMFileSysTreeKey::Make(inner_, KEY_FILE, kFileBlk), val);
              KOLMFileSysTreeValStat stat;
              if (st == TSK_OK) {
                st = KOLMGetStat(s, inner_, &stat);
              }
              if (st == TSK_OK) {
                st =
                    SetStatField(s, inner_, KOLMFileSysTreeValStat::kBlocksOffset, stat.blocks + 1);
              }
              return st == TSK_OK ? s->SnapCacheUpdateCounts(volume_, 0, 0, 1, false, nullptr) : st;
            }),
            TSK_OK);
  EXPECT_EQ(CheckLive().status, TSK_OK);  // one tree alone has no block maps
  const CheckRun run = Check(AllTrees(), true);
  EXPECT_EQ(run.result, TSK_OK);
  const std::string want = "ERROR: shared bit 1 objId:" + std::to_string(inner_) +
                           " volUUID:" + KOLMUUIDToString(volume_) +
                           " snapshotId:0 blknum:" + std::to_string(block) +
                           ", actual=0, expected=1";
  if (c.found) {
    EXPECT_EQ(run.status, TSK_FAILURE);
    EXPECT_EQ(run.Errors(), std::vector<std::string>{want}) << Join(run.Errors());
    EXPECT_EQ(run.errors, want + "\n");  // appended with its newline
  } else {
    EXPECT_EQ(run.status, TSK_OK);
    EXPECT_TRUE(run.Errors().empty()) << Join(run.Errors());
  }
  if (!c.lite) {
    ASSERT_NE(run.refs, nullptr);
    EXPECT_EQ(run.refs->Get(block), 2u);
  }
}

constexpr SharedCase kSharedCases[] = {
    {true, false, true}, {true, true, false}, {false, false, false}};
INSTANTIATE_TEST_SUITE_P(Cases, TreeCheckSharedBitTest, ::testing::ValuesIn(kSharedCases),
                         [](const ::testing::TestParamInfo<SharedCase>& info) {
                           return std::string(info.param.lite ? "Lite" : "Counted") +
                                  (info.param.sharedBit ? "Shared" : "Unshared");
                         });

// A node stamped above its tree's root: the engine's structure check refuses
// the tree (one finding), the stamp is an append-style finding, and the
// tree's records are not walked.
class TreeCheckStampTest : public TreeCheckBase {};

TEST_F(TreeCheckStampTest, NodeAboveItsRoot) {
  // Enough objects for a tree of more than one level; the last child of the
  // root holds the newest of them, the live tree's own.
  ASSERT_EQ(InSession([&](Session* s) {
              TSK_ReturnStatus st = TSK_OK;
              for (int i = 0; i < 400 && st == TSK_OK; i++) {
                uint64_t id = 0;
                st = MakeObject(s, dir_, "n" + std::to_string(i), KOLM_OBJ_FILE, 0644, &id);
              }
              return st;
            }),
            TSK_OK);
  uint64_t root = 0, rootStamp = 0, stamp = 0;
  bool leaf = false;
  OnFiber([&] {
    ASSERT_EQ(llog()->Flush(false, false), TSK_OK);
    Session s;
    ASSERT_EQ(KOLMLogical::KOLMInitLogicalTxnAtSnap(server(), volume_, 0, &s, 0), TSK_OK);
    KOLMFileSysTree* tree = s.curTree.get();
    root = tree->rootBlock();
    KOLMPhysicalTxn txn;
    ASSERT_EQ(server()->GetPhysicalLog()->Begin(&txn, 16), TSK_OK);
    KOLMBlockCacheEntOpaque* r = nullptr;
    ASSERT_EQ(KOLMBlockCacheGet(tree->chunk(), root, KOLMCacheFlagShared, &r, &txn), TSK_OK);
    const uint8_t* p = tree->cfg()->page_hdr(r);
    ASSERT_FALSE(oc_vxt_pg_is_leaf(p));
    rootStamp = KOLMFileSysTreeGetNodeStamp(r);
    const uint64_t child = oc_vxt_pg_child(tree->cfg(), p, oc_vxt_pg_used(p) - 1);
    KOLMBlockCacheRelease(r, &txn);
    KOLMBlockCacheEntOpaque* c = nullptr;
    ASSERT_EQ(KOLMBlockCacheGet(tree->chunk(), child, KOLMCacheFlagExclusive, &c, &txn), TSK_OK);
    leaf = oc_vxt_pg_is_leaf(tree->cfg()->page_hdr(c));
    stamp = rootStamp + 5;
    KOLMFileSysTreeSetNodeStamp(c, stamp);
    KOLMBlockCacheMarkDirty(&txn, c);
    KOLMBlockCacheRelease(c, &txn);
    txn.Commit(false);
    s.End(TSK_OK);
  });
  if (HasFatalFailure()) {
    return;
  }
  const CheckRun run = CheckLive();
  EXPECT_EQ(run.result, TSK_OK);
  EXPECT_EQ(run.status, TSK_FAILURE);
  const std::string prefix = "ERROR: fs tree of snap(" + KOLMUUIDToString(volume_) +
                             ":0) at block " + std::to_string(root) + " is not valid, actual=";
  const std::string stampLine =
      std::string("ERROR: snapshot Id of ") + (leaf ? "leafPage:" : "intPage:") +
      std::to_string(stamp) + "  does not match largest snapId:" + std::to_string(rootStamp) +
      ", actual=" + std::to_string(stamp) + ", expected=" + std::to_string(rootStamp);
  const std::vector<std::string> lines = run.Errors();
  ASSERT_EQ(lines.size(), 2u) << Join(lines);
  EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].find("expected=TSK_OK"), lines[0].size() - 15) << lines[0];
  EXPECT_EQ(lines[1], stampLine);
  // The replace-style finding, then the appended one with its newline.
  EXPECT_EQ(run.errors, lines[0] + stampLine + "\n");
}

}  // namespace
