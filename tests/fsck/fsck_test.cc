// The consistency check's driver and its chunk store check on fresh stores
// of both layouts and both reference modes (whole store, one volume, one
// snapshot); damaged summary, bitmap, header and reference counts; a held
// reservation; the metadata injectors and their refusals; and the driver's
// failures and exclusion: a named snapshot that does not exist, a session
// that cannot begin, a failed log flush, a snapshot lock that stays held,
// and writers on another volume.

#include "kolm/fsck/fsck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <list>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/chunkstore/logical_alloc.h"
#include "kolm/fs/file_data.h"
#include "kolm/fs/node.h"
#include "kolm/fsck/chunk_store_check.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/fault_injection.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/layout.h"
#include "kolm/server/server.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/trees/vol_snap_tree.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/volume.h"
#include "tests/fsck/default_volume.h"
#include "tests/fsck/fsck_damage.h"
#include "tests/logical/llog_fixture.h"

namespace {

using KOLMFsckNS::ErrorInjectParams;
using KOLMFsckNS::Params;

struct Layout {
  const char* name;
  bool oneGcs;
  bool lite;
};
void PrintTo(const Layout& layout, std::ostream* os) { *os << layout.name; }

// The snapshot word of a named snapshot.
constexpr uint64_t Snap(uint64_t id) { return id << 1 | 1; }
// The manager's word without -snap: every snapshot of the volume.
constexpr uint64_t kAllSnaps = Snap(KOLMVolSnapTreeKey::kMaxSnapId);

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

class FsckTest : public LLogTest, public ::testing::WithParamInterface<Layout> {
 protected:
  void SetUp() override {
    LLogTest::SetUp();
    KOLMParam param = SmallParam();
    param.oneGcs = GetParam().oneGcs;
    CreateStore(param);
    if (HasFatalFailure()) {
      return;
    }
    if (GetParam().lite) {
      OnFiber([&] { ASSERT_EQ(server()->EnableFeatureSnapshotRefLite(), TSK_OK); });
    }
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] { status = fscktest::CreateDefaultVolume(server(), &volume_); });
    ASSERT_EQ(status, TSK_OK);
    server()->SetCurrentVolume(volume_, 0);
  }

  void TearDown() override {
    KOLMFsckNS::lockWaitMSec = 30000;
    KOLMFsckNS::repairTupleBytes = 1488;
    LLogTest::TearDown();
  }

  // One run on a fiber; its output into *text.
  TSK_ReturnStatus Fsck(const ZARNUUID& volume, uint64_t snap, bool needsFix, std::string* text,
                        std::string* errors = nullptr) {
    std::ostringstream out;
    Params params;
    params.server = server();
    params.volUUID = volume;
    params.snap = snap;
    params.needsFix = needsFix;
    params.out = &out;
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] { status = KOLMFsck(&params); });
    *text = out.str();
    if (errors != nullptr) {
      *errors = params.errors;
    }
    EXPECT_EQ(params.status == TSK_OK, params.errors.empty()) << params.errors;
    return status;
  }

  // A check-only run of the volume that must be clean.
  void ExpectClean() {
    std::string text;
    EXPECT_EQ(Fsck(volume_, kAllSnaps, false, &text), TSK_OK) << text;
    EXPECT_EQ(text.find("ERROR: "), std::string::npos) << text;
  }

  // A file of `blocks` data blocks in the live root of `volume`, written
  // through a handle.
  TSK_ReturnStatus WriteFile(const ZARNUUID& volume, const std::string& name, uint64_t blocks,
                             uint64_t* objId = nullptr) {
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      KOLMVolLocator locator;
      locator.volUUID = volume;
      locator.snapId = 0;
      VolHandle h;
      status = server()->GetVolLib()->Open(&locator, &h);
      uint64_t id = 0, inode = 0;
      if (status == TSK_OK) {
        status = h.CreateFile(KOLM_ROOT_OBJ_ID, name.c_str(), 0, 0, 0644, ZARNUUID{}, false, 0xffff,
                              &id, &inode);
      }
      std::string bytes(blocks * 4096, 'k');
      KOLMFileIOInfo io;
      io.length = bytes.size();
      io.buffer = bytes.data();
      if (status == TSK_OK) {
        status = h.Write(id, &io, false, false);
      }
      if (objId != nullptr) {
        *objId = id;
      }
    });
    return status;
  }

  TSK_ReturnStatus Inject(uint32_t type, uint32_t blockIdx, uint64_t offset, uint64_t value) {
    ErrorInjectParams p;
    p.server = server();
    p.type = type;
    p.blockIdx = blockIdx;
    p.blockOffset = offset;
    p.value = value;
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] { status = ErrorInjectMetaData(&p); });
    return status;
  }

  // The lines of a clean run, in order: the version, the six counts, one
  // "Verifying volume" line per volume walked, the mode line, the close.
  void ExpectCleanText(const std::string& text, size_t volumes) {
    const std::vector<std::string> lines = Lines(text);
    ASSERT_GE(lines.size(), 9u) << text;
    EXPECT_EQ(lines[0], "FSCK Ver: 0.2");
    static const char* const kChunks[] = {"DataPayload", "Bitmap",   "BitmapSum",
                                          "MetaPayload", "RefCount", "LLog"};
    for (size_t i = 0; i < 6; i++) {
      EXPECT_TRUE(std::regex_match(
          lines[1 + i], std::regex(std::string("Found [ 0-9]{8} blocks in chunk ") + kChunks[i])))
          << lines[1 + i];
    }
    size_t verifying = 0;
    size_t i = 7;
    for (; i < lines.size() && lines[i].rfind("Verifying ", 0) == 0; i++) {
      verifying += lines[i].rfind("Verifying volume ", 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(verifying, volumes) << text;
    ASSERT_EQ(lines.size(), i + 2) << text;
    EXPECT_EQ(lines[i], GetParam().lite ? "RefTree not enabled."
                                        : "RefTreeLite is not enabled!! please double check");
    EXPECT_EQ(lines[i + 1],
              std::string("FSCK completed with status: ") + TSK_ReturnStatusToString(TSK_OK));
  }

  // Writes the low `width` bytes of `value` at `offset` of block `blk` of
  // `chunk` in a write transaction of its own; the bytes that were there.
  uint64_t Edit(KOLMChunk* chunk, uint64_t blk, size_t offset, size_t width, uint64_t value) {
    uint64_t old = 0;
    OnFiber([&] { old = fsckdamage::EditBlock(server(), chunk, blk, offset, width, value); });
    return old;
  }

  ZARNUUID volume_;
};

TEST_P(FsckTest, FreshStoreIsCleanWholePerVolumeAndPerSnapshot) {
  uint64_t inode = 0;
  TSK_ReturnStatus status = TSK_OK;
  OnFiber([&] {
    status = KOLMVolume::SnapshotVolume(server(), volume_, 0, "s1", 1, ZARNUUID{}, false, 0xffff,
                                        &inode);
  });
  ASSERT_EQ(status, TSK_OK);
  struct Scope {
    const char* what;
    ZARNUUID volume;
    uint64_t snap;
    size_t volumes;  // "Verifying volume" lines
  };
  const Scope scopes[] = {
      {"whole store", ZARNUUID{}, 0, 2},  // the management volume and "default"
      {"volume, no snapshot named", volume_, kAllSnaps, 1},
      {"volume, bit 0 clear", volume_, 0, 1},
      {"live snapshot", volume_, Snap(0), 0},
      {"snapshot 1", volume_, Snap(1), 0},
  };
  for (const Scope& scope : scopes) {
    SCOPED_TRACE(scope.what);
    for (bool needsFix : {false, true}) {
      std::string text;
      EXPECT_EQ(Fsck(scope.volume, scope.snap, needsFix, &text), TSK_OK) << text;
      ExpectCleanText(text, scope.volumes);
    }
  }
}

TEST_P(FsckTest, InjectedSummaryAndBitmapDamageIsFoundAndRefusalsChangeNothing) {
  const uint64_t perBmp = KOLMNumEntPerBitmap(uint64_t{1} << server()->param_.metaBlkShift);
  const uint64_t perSum = KOLMNumEntPerBitmapSum(uint64_t{1} << server()->param_.metaBlkShift);
  struct Case {
    const char* what;
    uint32_t type;
    uint32_t blockIdx;
    uint64_t offset;
    uint64_t value;
    TSK_ReturnStatus inject;
    // Each must be in the findings; none when empty.
    std::vector<std::string> findings;
  };
  const Case cases[] = {
      {"summary 0:0 at 0",
       1,
       0,
       0,
       0,
       TSK_OK,
       {"ERROR: numFreeBlks of bitmapSum(0:0) does not match with bitmap blk #0, actual=0, "
        "expected="}},
      {"summary 0:0 at 65023",
       1,
       0,
       0,
       65023,
       TSK_OK,
       {"ERROR: numFreeBlks of bitmapSum(0:0) does not match with bitmap blk #0, actual=65023, "
        "expected="}},
      {"bit 0 cleared",
       0,
       0,
       0,
       0,
       TSK_OK,
       {"ERROR: numFreeBlks of bitmapSum(0:0) does not match with bitmap blk #0, actual=",
        "ERROR: bitmap(0:0) does not match with alloc state of data blk #0, actual=0, "
        "expected=1"}},
      {"bit 0 set again", 0, 0, 0, 1, TSK_OK, {}},
      {"type 2", 2, 0, 0, 0, TSK_BAD_PARAM, {}},
      {"bit past the bitmap block", 0, 0, perBmp, 1, TSK_BAD_PARAM, {}},
      {"entry past the summary block", 1, 0, perSum, 0, TSK_BAD_PARAM, {}},
      {"bitmap block past the chunk", 0, 1u << 20, 0, 1, TSK_BAD_PARAM, {}},
      {"summary block past the chunk", 1, 1u << 20, 0, 0, TSK_BAD_PARAM, {}},
      {"type 0 value 2", 0, 0, 0, 2, TSK_BAD_PARAM, {}},
  };
  // Blocks in use beside block 0, so that no injected count is the true one.
  ASSERT_EQ(WriteFile(volume_, "f", 3), TSK_OK);
  // A damaged summary entry is written back from its finding below, a
  // cleared bit by the case after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string before;
    Fsck(volume_, kAllSnaps, false, &before);
    ASSERT_EQ(Inject(c.type, c.blockIdx, c.offset, c.value), c.inject);
    std::string text, errors;
    const TSK_ReturnStatus status = Fsck(volume_, kAllSnaps, false, &text, &errors);
    if (c.inject != TSK_OK) {
      EXPECT_EQ(text, before);  // refused: nothing changed
    }
    if (c.findings.empty()) {
      EXPECT_EQ(status, TSK_OK) << text;
      EXPECT_EQ(text.find("ERROR: "), std::string::npos) << text;
    } else {
      EXPECT_EQ(status, TSK_FAILURE) << text;
      for (const std::string& f : c.findings) {
        EXPECT_NE(errors.find(f), std::string::npos) << f << "\n" << errors;
      }
      EXPECT_NE(text.find("FSCK completed with status: " +
                          std::string(TSK_ReturnStatusToString(TSK_FAILURE))),
                std::string::npos)
          << text;
    }
    if (c.type == 1 && c.inject == TSK_OK) {
      // The entry's true count, from the finding, written back.
      const std::string key = "expected=";
      const size_t at = errors.find(key);
      ASSERT_NE(at, std::string::npos);
      const uint64_t free = std::stoull(errors.substr(at + key.size()));
      ASSERT_EQ(Inject(1, 0, 0, free), TSK_OK);
      ExpectClean();
    }
  }
}

// Block edits of counts the check reads: each is its one finding, and
// nothing is read past a block or a chunk because of it.
TEST_P(FsckTest, DamagedCountsAreOneFindingEachAndReadNothingPastTheirBlocks) {
  KOLMChunk* sums = dataStore()->GetConcatChunk(KOLMConcatChunkType_BitmapSum);
  KOLMChunk* bitmaps = dataStore()->GetConcatChunk(KOLMConcatChunkType_Bitmap);
  // The data store's own header holds the concat sizes; the server's root
  // store's header the free count of the data payload.
  KOLMChunk* dataHeader = dataStore()->GetRootRawChunk();
  KOLMChunk* rootHeader = server()->GetRootChunkStore()->GetRootRawChunk();
  const std::string root = KOLMUUIDToString(server()->GetUUID());
  const std::string rootType = GetParam().oneGcs ? "ONE_GCS" : "ROOT_MCS";
  struct Case {
    const char* what;
    KOLMChunk* chunk;
    uint64_t blk;
    size_t offset;
    size_t width;
    uint64_t value;
    std::string finding;  // the whole findings text but for the values after "actual="
  };
  const Case cases[] = {
      {"summary numEntries", sums, 0, 40, 4, 5000,
       "ERROR: sumBlk->numEntries not equal to expectedEntries, actual=5000, expected=1\n"},
      {"bitmap numBytes past the block", bitmaps, 0, 56, 4, 60000,
       "ERROR: bmpBlk->numBytes not equal to maxBytePerBmp_, actual=60000, expected=8128\n"},
      {"DataPayload size", dataHeader, 1, 224 + 8 * 5, 8, 266338304ull + 4096,
       "ERROR: DataPayload chunk size is corrupted, actual=266342400, expected=266338304\n"},
      {"free count", rootHeader, 1, 424, 8, 65024,
       "ERROR: ChunkHeader.freeDataBlkCount in " + rootType + "(" + root +
           ") is corrupted, actual=65024, expected=65023\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t old = Edit(c.chunk, c.blk, c.offset, c.width, c.value);
    std::string text, errors;
    EXPECT_EQ(Fsck(ZARNUUID{}, 0, false, &text, &errors), TSK_FAILURE) << text;
    EXPECT_EQ(errors, c.finding) << text;
    Edit(c.chunk, c.blk, c.offset, c.width, old);
    EXPECT_EQ(Fsck(ZARNUUID{}, 0, false, &text, &errors), TSK_OK) << text;
  }
}

// A reference count on a free block: outside the lite mode its bits are
// found; the lite mode keeps no counts in the tree and finds nothing.
TEST_P(FsckTest, AReferenceCountOnFreeBlocksIsFoundOutsideTheLiteMode) {
  TSK_ReturnStatus status = TSK_OK;
  OnFiber([&] {
    KOLMLogical::Session s;
    status = KOLMLogical::KOLMInitLogicalTxn(llog(), KOLMLogical::Op::UNSPECIFIED, &s, 0);
    if (status == TSK_OK) {
      status = s.RefAdjustRange(dataStore(), {1000, 2}, 1);
    }
    status = s.End(status);
  });
  ASSERT_EQ(status, TSK_OK);
  std::string text, errors;
  const TSK_ReturnStatus checked = Fsck(volume_, kAllSnaps, false, &text, &errors);
  if (GetParam().lite) {
    EXPECT_EQ(checked, TSK_OK) << text;
    return;
  }
  EXPECT_EQ(checked, TSK_FAILURE) << text;
  EXPECT_EQ(errors,
            "ERROR: bitmap(0:1000) is inconsistent with refCount(1) of data block #1000, actual=0, "
            "expected=1\n"
            "ERROR: bitmap(0:1001) is inconsistent with refCount(1) of data block #1001, actual=0, "
            "expected=1\n");
}

// Blocks a reservation holds are allocated before any extent or count names
// them: used, neither leaked nor counted free. Another client's reservation
// stays held across the run's flush.
TEST_P(FsckTest, AHeldReservationIsNeitherReportedNorFreed) {
  ZARNUUID client;
  KOLMUUIDGen(&client);
  KOLMLogicalAllocNS::AllocServer alloc(dataStore(), server()->GetPhysicalLog());
  std::list<KOLMLogicalAllocNS::Reservation> held;
  TSK_ReturnStatus status = TSK_OK;
  OnFiber([&] { status = alloc.Reserve(client, &held); });
  ASSERT_EQ(status, TSK_OK);
  ASSERT_FALSE(held.empty());
  std::string text;
  EXPECT_EQ(Fsck(ZARNUUID{}, 0, false, &text), TSK_OK) << text;
  ExpectCleanText(text, 2);
  bool reserved = false;
  OnFiber([&] { reserved = alloc.IsReserved(client, held.front().free); });
  EXPECT_TRUE(reserved);
  // Given back, the blocks are free again and the store still clean.
  std::vector<KOLMLogicalAllocNS::ResID> ids;
  for (const auto& r : held) {
    ids.push_back(r.id);
  }
  OnFiber([&] { status = alloc.Release(client, ids); });
  ASSERT_EQ(status, TSK_OK);
  EXPECT_EQ(Fsck(ZARNUUID{}, 0, false, &text), TSK_OK) << text;
}

TEST_P(FsckTest, InjectedDamageSurvivesARestart) {
  ASSERT_EQ(Inject(1, 0, 0, 7), TSK_OK);
  Restart();
  server()->SetCurrentVolume(volume_, 0);
  std::string text, errors;
  EXPECT_EQ(Fsck(volume_, kAllSnaps, false, &text, &errors), TSK_FAILURE) << text;
  EXPECT_NE(errors.find("ERROR: numFreeBlks of bitmapSum(0:0) does not match with bitmap blk #0, "
                        "actual=7, expected="),
            std::string::npos)
      << errors;
}

TEST_P(FsckTest, BlockCountInjectorAddsToTheCurrentSnapshotRecord) {
  auto numBlks = [&] {
    int64_t n = -1;
    OnFiber([&] {
      KOLMLogical::Session s;
      TSK_ReturnStatus st = KOLMLogical::KOLMInitLogicalTxn(llog(), KOLMLogical::Op::FSCK, &s, 0);
      KOLMVolSnapTreeValSnapInfo info;
      if (st == TSK_OK) {
        st = KOLMVolSnapTreeNS::VolSnapView(&s).LookupSnapshot(volume_, 0, &info);
      }
      if (s.End(st) == TSK_OK) {
        n = info.numBlks;
      }
    });
    return n;
  };
  const int64_t before = numBlks();
  ASSERT_GE(before, 0);
  ErrorInjectParams p;
  p.server = server();
  p.value = 5;
  TSK_ReturnStatus status = TSK_OK;
  for (int i = 0; i < 2; i++) {
    OnFiber([&] { status = ErrorInjectVolSnapTreeBlkNum(&p); });
    ASSERT_EQ(status, TSK_OK);
  }
  EXPECT_EQ(numBlks(), before + 10);
  Restart();
  EXPECT_EQ(numBlks(), before + 10);
}

// Needs the file-system tree checker's body: the block count against the
// tree's extents and its repair.
TEST_P(FsckTest, BlockCountInjectionIsFoundAndRepaired) {
  ErrorInjectParams p;
  p.server = server();
  p.value = 3;
  TSK_ReturnStatus status = TSK_OK;
  OnFiber([&] { status = ErrorInjectVolSnapTreeBlkNum(&p); });
  ASSERT_EQ(status, TSK_OK);
  std::string text;
  EXPECT_EQ(Fsck(ZARNUUID{}, 0, false, &text), TSK_FAILURE) << text;
  EXPECT_EQ(Fsck(ZARNUUID{}, 0, true, &text), TSK_OK) << text;
  EXPECT_EQ(Fsck(ZARNUUID{}, 0, false, &text), TSK_OK) << text;
}

// Needs the file-system tree checker's body, which marks and counts the
// walked extents: files, a snapshot and later writes are clean in every
// scope, and one reference too many on a file's block is found in a check
// of the whole store outside the lite mode.
TEST_P(FsckTest, FilesAndASnapshotAreCleanAndAnExtraReferenceIsFound) {
  uint64_t file = 0;
  ASSERT_EQ(WriteFile(volume_, "a", 1), TSK_OK);
  ASSERT_EQ(WriteFile(volume_, "b", 20, &file), TSK_OK);
  uint64_t inode = 0;
  TSK_ReturnStatus status = TSK_OK;
  OnFiber([&] {
    status = KOLMVolume::SnapshotVolume(server(), volume_, 0, "s1", 1, ZARNUUID{}, false, 0xffff,
                                        &inode);
  });
  ASSERT_EQ(status, TSK_OK);
  ASSERT_EQ(WriteFile(volume_, "c", 3), TSK_OK);
  for (const uint64_t snap : {uint64_t{0}, kAllSnaps, Snap(0), Snap(1)}) {
    std::string text;
    EXPECT_EQ(Fsck(snap == 0 ? ZARNUUID{} : volume_, snap, false, &text), TSK_OK) << text;
  }
  if (GetParam().lite) {
    return;
  }
  std::vector<KOLMFileSysExt> exts;
  uint64_t blocks = 0;
  OnFiber([&] { status = server()->CtxVH().FileExtInfo(KOLM_ROOT_OBJ_ID, "c", &exts, &blocks); });
  ASSERT_EQ(status, TSK_OK);
  ASSERT_FALSE(exts.empty());
  OnFiber([&] {
    KOLMLogical::Session s;
    status = KOLMLogical::KOLMInitLogicalTxn(llog(), KOLMLogical::Op::UNSPECIFIED, &s, 0);
    if (status == TSK_OK) {
      status = s.RefAdjustRange(dataStore(), {exts[0].blk, 1}, 1);
    }
    status = s.End(status);
  });
  ASSERT_EQ(status, TSK_OK);
  std::string text, errors;
  EXPECT_EQ(Fsck(ZARNUUID{}, 0, false, &text, &errors), TSK_FAILURE) << text;
  EXPECT_EQ(errors, "ERROR: refCount of data block #" + std::to_string(exts[0].blk) +
                        " does not match with references of file extents, actual=2, expected=1\n");
}

// Needs the tree checker's body: a file's block over a clear bit is found in
// a check of one snapshot too, and a bitmap block whose summary entry says
// uninitialised is taken as never written, so the blocks in use under it are.
TEST_P(FsckTest, UsedBlocksOverClearBitsAreFoundInEveryScope) {
  ASSERT_EQ(WriteFile(volume_, "f", 2), TSK_OK);
  std::vector<KOLMFileSysExt> exts;
  uint64_t blocks = 0;
  TSK_ReturnStatus status = TSK_OK;
  OnFiber([&] { status = server()->CtxVH().FileExtInfo(KOLM_ROOT_OBJ_ID, "f", &exts, &blocks); });
  ASSERT_EQ(status, TSK_OK);
  ASSERT_FALSE(exts.empty());
  const uint64_t blk = exts[0].blk;
  const std::string used = "ERROR: bitmap(0:" + std::to_string(blk) +
                           ") does not match with alloc state of data blk #" + std::to_string(blk) +
                           ", actual=0, expected=1\n";
  for (const uint64_t snap : {Snap(0), kAllSnaps, uint64_t{0}}) {
    SCOPED_TRACE(snap);
    ASSERT_EQ(Inject(0, 0, blk, 0), TSK_OK);
    std::string text, errors;
    EXPECT_EQ(Fsck(snap == 0 ? ZARNUUID{} : volume_, snap, false, &text, &errors), TSK_FAILURE);
    EXPECT_NE(errors.find(used), std::string::npos) << errors;
    ASSERT_EQ(Inject(0, 0, blk, 1), TSK_OK);
    EXPECT_EQ(Fsck(snap == 0 ? ZARNUUID{} : volume_, snap, false, &text), TSK_OK) << text;
  }
  KOLMChunk* sums = dataStore()->GetConcatChunk(KOLMConcatChunkType_BitmapSum);
  const uint64_t flags = Edit(sums, 0, 52, 4, 0);
  std::string text, errors;
  EXPECT_EQ(Fsck(ZARNUUID{}, 0, false, &text, &errors), TSK_FAILURE);
  EXPECT_NE(errors.find("ERROR: numFreeBlks of bitmapSum(0:0) does not match with uninitialized "
                        "bitmap blk #0, actual="),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find(used), std::string::npos) << errors;
  Edit(sums, 0, 52, 4, flags);
  EXPECT_EQ(Fsck(ZARNUUID{}, 0, false, &text), TSK_OK) << text;
}

TEST_P(FsckTest, FailedRunsGiveTheirStatusWithoutTheCloseAndLeaveEverythingFree) {
  // An unknown snapshot: the lookup's failure, after the counts.
  std::string text;
  const TSK_ReturnStatus unknown = Fsck(volume_, Snap(77), false, &text);
  EXPECT_NE(unknown, TSK_OK);
  EXPECT_NE(unknown, TSK_FAILURE);
  EXPECT_EQ(text.rfind("FSCK Ver: 0.2\n", 0), 0u) << text;
  EXPECT_EQ(text.find("FSCK completed"), std::string::npos) << text;

  // A repair whose session cannot claim its tuple-cache budget.
  KOLMFsckNS::repairTupleBytes = uint64_t{1} << 60;
  const TSK_ReturnStatus unbegun = Fsck(ZARNUUID{}, 0, true, &text);
  KOLMFsckNS::repairTupleBytes = 1488;
  EXPECT_EQ(unbegun, TSK_NO_RESOURCES);
  EXPECT_EQ(text, "");

  // Each left the registry open and the snapshot locks free: a new open
  // and the current volume's lock go through, and the next run is clean.
  auto expectFree = [&] {
    OnFiber([&] {
      const VolHandle current = server()->CtxVH();
      ASSERT_TRUE(current.IsOpen());
      current.WriteLock();
      current.WriteUnlock();
      KOLMVolLocator locator;
      locator.volUUID = volume_;
      locator.snapId = 0;
      VolHandle other;
      EXPECT_EQ(server()->GetVolLib()->Open(&locator, &other), TSK_OK);
    });
  };
  expectFree();
  ExpectClean();

  // A logical-log flush that fails: its status, before anything is read.
  KOLMFaultInjector* fi = KOLMFaultInjector::GetProcessInjector();
  ASSERT_EQ(fi->Arm(LLOG_GROUP_AGGREGATION, FAULT_INJECTION_TRANSIENT, TSK_NO_MEMORY), TSK_OK);
  fi->SetEnabled(true);
  const TSK_ReturnStatus unflushed = Fsck(ZARNUUID{}, 0, false, &text);
  fi->ClearAll();
  fi->SetEnabled(false);
  EXPECT_EQ(unflushed, TSK_NO_MEMORY);
  EXPECT_EQ(text, "");
  expectFree();
  // The log refuses work until a restart; after it the store is clean.
  Restart(true);
  server()->SetCurrentVolume(volume_, 0);
  ExpectClean();
}

TEST_P(FsckTest, AHeldSnapshotLockMakesTheRunBusyAndReleasesEverything) {
  KOLMFsckNS::lockWaitMSec = 50;
  KOLMBaton held, release;
  KOLMFiber* reader = KOLMFiber_CreateOn(
      1,
      [&] {
        const VolHandle h = server()->CtxVH();
        h.ReadLock();
        held.Post();
        release.Wait();
        h.ReadUnlock();
      },
      "fsck-test-reader");
  held.Wait();
  std::string text;
  EXPECT_EQ(Fsck(ZARNUUID{}, 0, false, &text), TSK_BUSY);
  EXPECT_EQ(text, "");
  release.Post();
  reader->Join();
  // The abandoned waiter gives the lock back once it gets it: a writer
  // queued behind it goes through, and so does a check.
  OnFiber([&] {
    const VolHandle h = server()->CtxVH();
    h.WriteLock();
    h.WriteUnlock();
  });
  ExpectClean();
}

TEST_P(FsckTest, ACheckWhileSixteenFibersWriteAnotherVolumeWaitsAndFindsNothing) {
  ZARNUUID other;
  TSK_ReturnStatus status = TSK_OK;
  OnFiber([&] {
    KOLMVolumeConfig config;
    config.name = "other";
    uint64_t inode = 0;
    status = KOLMVolume::CreateVolume(server(), config, &other, &inode);
  });
  ASSERT_EQ(status, TSK_OK);
  ASSERT_EQ(WriteFile(volume_, "checked", 4), TSK_OK);
  constexpr int kWriters = 16;
  std::vector<uint64_t> files(kWriters);
  for (int i = 0; i < kWriters; i++) {
    ASSERT_EQ(WriteFile(other, "w" + std::to_string(i), 1, &files[i]), TSK_OK);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::atomic<int> failed{0};
  KOLMBaton allStarted;
  std::vector<KOLMFiber*> writers;
  for (int i = 0; i < kWriters; i++) {
    writers.push_back(KOLMFiber_CreateOn(
        1 + i % 2,
        [&, i] {
          KOLMVolLocator locator;
          locator.volUUID = other;
          locator.snapId = 0;
          VolHandle h;
          if (server()->GetVolLib()->Open(&locator, &h) != TSK_OK) {
            failed++;
            if (++started == kWriters) allStarted.Post();
            return;
          }
          std::string bytes(4096, static_cast<char>('a' + i));
          for (uint64_t n = 0; !stop.load(); n++) {
            KOLMFileIOInfo io;
            io.offset = (n % 8) * 4096;
            io.length = bytes.size();
            io.buffer = bytes.data();
            if (h.Write(files[i], &io, false, false) != TSK_OK) {
              failed++;
            }
            if (n == 0 && ++started == kWriters) {
              allStarted.Post();
            }
          }
        },
        "fsck-test-writer"));
  }
  allStarted.Wait();
  std::string text;
  const TSK_ReturnStatus checked = Fsck(volume_, kAllSnaps, false, &text);
  stop = true;
  for (KOLMFiber* f : writers) {
    f->Join();
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(checked, TSK_OK) << text;
  ExpectCleanText(text, 1);
  // The other volume's writes went on around the check and keep it clean.
  EXPECT_EQ(Fsck(other, kAllSnaps, false, &text), TSK_OK) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, FsckTest,
    ::testing::Values(Layout{"OneStore", true, false}, Layout{"OneStoreLite", true, true},
                      Layout{"ThreeStores", false, false}, Layout{"ThreeStoresLite", false, true}),
    [](const ::testing::TestParamInfo<Layout>& info) { return std::string(info.param.name); });

}  // namespace
