// The chunk store as the server opens it: the superblock type checks, the
// tree handles, the object list, the concat chunks' mapping through the
// chunk tree, the reference-count tree's replacement, dumps and deletion.
#include "kolm/chunkstore/chunk_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "kolm/runtime/fiber.h"
#include "kolm/server/server.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/block_header.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/chunkstore/superblock.h"
#include "kolm/trees/tree_instances.h"
#include "tests/storage/concat_layout.h"

namespace {

using CS = KOLMChunkStoreSuperBlock;

// Fixture for tests that compare an open store with its stored bytes or plant bytes of their own.
// concatLayout_ turns a concat chunk type and logical offset into an object and an offset there,
// and the raw object calls then work at that place. OpenAgain replaces the server, so store, tree
// and chunk pointers taken before it must not be used after it.
class ChunkStoreTest : public ConcatStoreTest {
 protected:
  // Block 1 of a chunk's first piece, straight from its object.
  std::vector<uint8_t> ReadConcatBlock(uint8_t type, uint64_t blk) {
    ZARNUUID object;
    uint64_t offset = 0;
    // blk counts blocks in the concat chunk's logical space, so it is scaled to bytes for Locate.
    // EXPECT is used because gtest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(concatLayout_.Locate(type, blk * layout_.blockSize, &object, &offset));
    return PreadObject(server_, object, offset, layout_.blockSize);
  }
  void WriteConcatBlock(uint8_t type, uint64_t blk, std::vector<uint8_t> bytes) {
    ZARNUUID object;
    uint64_t offset = 0;
    ASSERT_TRUE(concatLayout_.Locate(type, blk * layout_.blockSize, &object, &offset));
    ASSERT_EQ(KOLMHeaderChecksumSet(bytes.data(), static_cast<uint32_t>(bytes.size())), TSK_OK);
    PwriteObject(server_, object, offset, bytes);
  }
  // A fresh server process on the same objects, with nothing registered.
  TSK_ReturnStatus OpenAgain(bool skipTrees = false) {
    // Cleared first so that no pointer from the old server remains. SuperblockTypeChecks relies on
    // cs_ still being null after a failed open.
    cs_ = nullptr;
    Restart();
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] { status = server_->FindChunkStore(server_->GetUUID(), &cs_, skipTrees); });
    return status;
  }
};

TEST_F(ChunkStoreTest, LaidOutStoreOpensWithItsTrees) {
  ConcatLayoutOptions concat;
  // These three types are the numbers 34, 35 and 44 that the loop below expects to find open.
  concat.trees = {KOLM_BLK_TYPE_MCS_TREE, KOLM_BLK_TYPE_DCS_INDEX_TREE,
                  KOLM_BLK_TYPE_REF_COUNT_TREE};
  OpenConcatStore(concat);
  ASSERT_NE(cs_, nullptr);
  EXPECT_EQ(server_->GetRootChunkStore(), cs_);
  EXPECT_EQ(cs_->GetType(), KOLM_CS_TYPE_ONE_GCS);
  // A handle exists for each type from 33 to 49 whether or not the store has that tree; opened()
  // tells the two apart. So 33 gives a handle that is not open, 34 gives an open one, and 32, just
  // below the range, gives null.
  for (uint8_t t = 33; t <= 49; t++) {
    const bool want = t == 34 || t == 35 || t == 44;
    ASSERT_NE(cs_->GetTree(t), nullptr);
    EXPECT_EQ(cs_->GetTree(t)->opened(), want) << int(t);
  }
  EXPECT_EQ(cs_->GetTree(32), nullptr);
  EXPECT_TRUE(cs_->GetRootChunkTree()->opened());
  // The roots are those the superblock names.
  const std::vector<uint8_t> sb = ReadConcatBlock(KOLMConcatChunkType_MetaPayload, 1);
  CS decoded;
  ASSERT_EQ(KOLMChunkStoreSBDecode(sb.data(), sb.size(), &decoded), TSK_OK);
  EXPECT_EQ(decoded.uuid, server_->GetUUID());
  EXPECT_EQ(cs_->GetTree(44)->rootBlock(), decoded.TreeRoot(44));
  // A single store: its own metadata and data store.
  OnFiber([&] {
    KOLMChunkStore* found = nullptr;
    EXPECT_EQ(server_->FindDataChunkStore(0, &found), TSK_OK);
    EXPECT_EQ(found, cs_);
    EXPECT_EQ(server_->FindMetaChunkStore(&found), TSK_OK);
    EXPECT_EQ(found, cs_);
    // A single store has data store index 0 and no other, so index 1 is the first that must miss.
    EXPECT_EQ(server_->FindDataChunkStore(1, &found), TSK_NOT_FOUND);
    KOLMUUIDSet objects;
    EXPECT_EQ(cs_->GetObjList(&objects), TSK_OK);
    // With the default object size the whole store fits in its root object, which carries the
    // server's UUID. The deletion tests below shrink the object size to spread the store over
    // several.
    EXPECT_EQ(objects, KOLMUUIDSet{server_->GetUUID()});
    EXPECT_EQ(KOLMChunkStore::GetZARNObjList(server_, &objects), TSK_OK);
    EXPECT_EQ(objects, KOLMUUIDSet{server_->GetUUID()});
  });
}

TEST_F(ChunkStoreTest, SkipTreesOpensNoTree) {
  OpenConcatStore();
  ASSERT_EQ(OpenAgain(true), TSK_OK);
  // Skipping the trees leaves the handle in place but unopened. The root chunk tree is opened all
  // the same, because concat chunk offsets are resolved through it.
  EXPECT_FALSE(cs_->GetTree(KOLM_BLK_TYPE_MCS_TREE)->opened());
  EXPECT_TRUE(cs_->GetRootChunkTree()->opened());
}

// A superblock of the wrong type fails the open, and nothing is registered.
TEST_F(ChunkStoreTest, SuperblockTypeChecks) {
  OpenConcatStore();
  struct Case {
    const char* name;
    bool ccmap;
    TSK_ReturnStatus want;
  };
  // Each round saves one superblock, plants a block of another type, expects the open to fail, and
  // puts the saved bytes back so the next round starts from a good store.
  for (const Case& c : {Case{"chunk tree superblock", true, TSK_FAILURE},
                        Case{"chunk store superblock", false, TSK_FAILURE}}) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> block(layout_.blockSize, 0);
    // The planted block has a proper header and, further down, a matching checksum. Only its type
    // is wrong, so the open has to fail on the type check and not on a damaged block.
    KOLMInitHeaderBlk(block.data(), static_cast<uint32_t>(param_.metaBlkShift),
                      KOLM_BLK_TYPE_BITMAP);
    std::vector<uint8_t> saved;
    ZARNUUID object;
    uint64_t offset = 0;
    if (c.ccmap) {
      // The chunk tree's superblock is block 1 of the CCMap subchunk, at a fixed place in the root
      // object. It can't be looked up through the chunk tree it describes, unlike the store
      // superblock in the other branch.
      object = layout_.root;
      offset = layout_.subChunks[KOLMSubChunkType_CCMap].offset + layout_.blockSize;
    } else {
      ASSERT_TRUE(concatLayout_.Locate(KOLMConcatChunkType_MetaPayload, layout_.blockSize, &object,
                                       &offset));
    }
    saved = PreadObject(server_, object, offset, layout_.blockSize);
    ASSERT_EQ(KOLMHeaderChecksumSet(block.data(), static_cast<uint32_t>(block.size())), TSK_OK);
    // Pending writes go out before the raw write; written later, they could land on top of the
    // planted block.
    ASSERT_EQ(Flush(), TSK_OK);
    PwriteObject(server_, object, offset, block);
    EXPECT_EQ(OpenAgain(), c.want);
    EXPECT_EQ(cs_, nullptr);
    EXPECT_EQ(server_->NumChunkStores(), 0u);
    PwriteObject(server_, object, offset, saved);
  }
  // With both saved blocks back in place the same store opens, which shows that the planted blocks
  // alone caused the failures.
  EXPECT_EQ(OpenAgain(), TSK_OK);
}

}  // namespace

namespace {

// The MetaPayload's blocks are counted in the RefCount concat chunk: block 1
// is the superblock, so the first free block is 3.
TEST_F(ChunkStoreTest, MetaPayloadAllocatesThroughTheRefCountConcatChunk) {
  ConcatLayoutOptions concat;
  // A tree's root would take a MetaPayload block of its own, so the store is laid out without
  // trees to keep the block numbers expected below fixed.
  concat.trees = {};
  concat.indexRecords = false;
  OpenConcatStore(concat);
  KOLMChunk* meta = cs_->GetConcatChunk(KOLMConcatChunkType_MetaPayload);
  std::vector<uint64_t> got;
  // All steps share one transaction and stop at the first failure. The allocations give 3, 4 and
  // 5, then 4 is freed and the next allocation returns 4 again, so a free is visible to later
  // allocations of the same transaction and the lowest free block is taken.
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              uint64_t blk = 0;
              TSK_ReturnStatus s = TSK_OK;
              for (int i = 0; i < 3 && s == TSK_OK; i++) {
                s = KOLMAllocMetaBlk(meta, txn, &blk);
                got.push_back(blk);
              }
              if (s == TSK_OK) {
                // got[1] exists here because s is still TSK_OK only when all three allocations
                // ran.
                s = KOLMFreeMetaBlk(meta, txn, got[1]);
              }
              if (s == TSK_OK) {
                s = KOLMAllocMetaBlk(meta, txn, &blk);
                got.push_back(blk);
              }
              return s;
            }),
            TSK_OK);
  EXPECT_EQ(got, (std::vector<uint64_t>{3, 4, 5, 4}));
  Reopen();
  OnFiber([&] {
    uint64_t count = 0;
    // The chunk is looked up again through cs_, since meta was taken before the reopen. A count of
    // 1 for block 5 shows that the allocation outlived it.
    EXPECT_EQ(KOLMGetRefCountMetaBlk(cs_->GetConcatChunk(KOLMConcatChunkType_MetaPayload), 5,
                                     &count, nullptr),
              TSK_OK);
    EXPECT_EQ(count, 1u);
  });
}

}  // namespace

namespace {

// Goes straight to the backend, so no chunk-tree record leads to the new object until a test
// inserts one. Its caller runs it on a fiber.
ZARNUUID CreateObject(KOLMServer* server, uint64_t bytes) {
  ZARNUUID object;
  EXPECT_EQ(server->GetBackend()->Create(bytes, false, nullptr, &object), TSK_OK);
  return object;
}

// Byte i is seed + 7 * i modulo 256: seed 1 gives 1, 8, 15 and seed 2 gives 2, 9, 16. Two
// different seeds differ at every position, so blocks read in the wrong order can't compare equal.
std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) {
    v[i] = static_cast<uint8_t>(seed + i * 7);
  }
  return v;
}

// The LLog concat chunk over hand-made chunk-tree records: two records in
// the opposite order of their objects' offsets, then a gap, then a third.
TEST_F(ChunkStoreTest, ConcatReadsSplitAtRecordsAndFailOnHoles) {
  OpenConcatStore();
  const uint64_t b = layout_.blockSize;
  ZARNUUID object;
  OnFiber([&] { object = CreateObject(server_, 1 << 20); });
  auto* tree = static_cast<KOLMChunkTree*>(cs_->GetRootChunkTree());
  // The records map logical block 0 to 0x10000, block 1 to 0x4000 and block 3 to 0x20000, leaving
  // block 2 as the hole. The object ranges stay apart as long as a block is no larger than 0xC000
  // bytes.
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              TSK_ReturnStatus s = tree->InsertRange(
                  txn, KOLMChunkTreeKey::Make(0, 0), KOLMChunkTreeVal::Make(object, 0x10000, b));
              if (s == TSK_OK) {
                s = tree->InsertRange(txn, KOLMChunkTreeKey::Make(0, b),
                                      KOLMChunkTreeVal::Make(object, 0x4000, b));
              }
              if (s == TSK_OK) {
                s = tree->InsertRange(txn, KOLMChunkTreeKey::Make(0, 3 * b),
                                      KOLMChunkTreeVal::Make(object, 0x20000, b));
              }
              return s;
            }),
            TSK_OK);
  const std::vector<uint8_t> first = Pattern(b, 1);
  const std::vector<uint8_t> second = Pattern(b, 2);
  // Only the first two ranges get a pattern; for the third, the test checks the status of the read
  // and not its bytes.
  PwriteObject(server_, object, 0x10000, first);
  PwriteObject(server_, object, 0x4000, second);
  KOLMChunk* llog = cs_->GetConcatChunk(KOLMConcatChunkType_LLog);
  LogCapture log;
  OnFiber([&] {
    AlignedBuf buf(2 * b, 0);
    // One read crosses from the first record to the second, whose bytes lie lower in the object,
    // so it has to be split and each half placed by logical order.
    ASSERT_EQ(llog->ReadWrite(0, 2 * b, false, buf.data()), TSK_OK);
    EXPECT_EQ(memcmp(buf.data(), first.data(), b), 0);
    EXPECT_EQ(memcmp(buf.data() + b, second.data(), b), 0);
    // Inside a record: the rest of it, at the record's offset plus the skip.
    std::vector<KOLMFileRawExt> pieces;
    // The range runs from the middle of block 0 to the middle of block 1. With 4096-byte blocks
    // that is 2048 bytes at 0x10800, then 2048 bytes at 0x4000. No buffer is passed in, so the
    // pieces carry none.
    ASSERT_EQ(llog->GetRawMapping(b / 2, b, nullptr, &pieces), TSK_OK);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].rawOffset, 0x10000 + b / 2);
    EXPECT_EQ(pieces[0].length, b / 2);
    EXPECT_EQ(pieces[0].buffer, nullptr);
    EXPECT_EQ(pieces[1].rawOffset, 0x4000u);
    EXPECT_EQ(pieces[1].length, b / 2);
    EXPECT_EQ(pieces[0].chunk->GetUUID(), object);
    // A hole never reads stale bytes.
    EXPECT_EQ(llog->ReadWrite(2 * b, b, false, buf.data()), TSK_FAILURE);
    // This read starts in mapped block 1 and ends in the hole, and it fails as a whole instead of
    // returning a short result. The next one starts past the last record, which counts as a hole
    // too.
    EXPECT_EQ(llog->ReadWrite(b, 2 * b, false, buf.data()), TSK_FAILURE);
    EXPECT_EQ(llog->ReadWrite(4 * b, b, false, buf.data()), TSK_FAILURE);
    EXPECT_EQ(llog->ReadWrite(3 * b, b, false, buf.data()), TSK_OK);
  });
  EXPECT_TRUE(log.Contains("found hole in chunk tree"));
}

TEST_F(ChunkStoreTest, FindChunkRefusesBadConcatLookups) {
  OpenConcatStore();
  OnFiber([&] {
    KOLMChunk* chunk = nullptr;
    // Taken before the refused lookups so the last check can show that none of them left a chunk
    // registered.
    const uint64_t before = server_->NumChunks();
    EXPECT_EQ(KOLMFindChunk(cs_, server_, server_->GetUUID(), 0, 0, &chunk), TSK_BAD_PARAM);
    EXPECT_EQ(KOLMFindChunk(cs_, server_, server_->GetUUID(), 4, 0, &chunk), TSK_BAD_PARAM);
    // Without a store argument, the lookup is expected to succeed for concat chunk 1 exactly when
    // the open store has that chunk.
    EXPECT_EQ(KOLMFindChunk(nullptr, server_, server_->GetUUID(), KOLMChunkCategory_Concat, 1,
                            &chunk),
              cs_->GetConcatChunk(1) != nullptr ? TSK_OK : TSK_BAD_PARAM);
    // The category is valid here, so it is the concat type 6 that must be refused.
    EXPECT_EQ(KOLMFindChunk(cs_, server_, server_->GetUUID(), KOLMChunkCategory_Concat, 6, &chunk),
              TSK_BAD_PARAM);
    EXPECT_EQ(server_->NumChunks(), before);
  });
}

// The superblock names the new RefCountTree; the old one keeps its blocks for
// whoever deletes it.
TEST_F(ChunkStoreTest, ReplaceRefTreeKeepsTheOldTree) {
  ConcatLayoutOptions concat;
  concat.trees = {KOLM_BLK_TYPE_MCS_TREE, KOLM_BLK_TYPE_DCS_INDEX_TREE,
                  KOLM_BLK_TYPE_REF_COUNT_TREE};
  OpenConcatStore(concat);
  // Read before the replacement, because afterwards the handle names the new root.
  const uint64_t old = cs_->GetTree(KOLM_BLK_TYPE_REF_COUNT_TREE)->rootBlock();
  LogCapture log;
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) { return cs_->ReplaceRefTree(txn); }), TSK_OK);
  const uint64_t fresh = cs_->GetTree(KOLM_BLK_TYPE_REF_COUNT_TREE)->rootBlock();
  EXPECT_NE(fresh, old);
  EXPECT_TRUE(log.Contains("New RefCountTree rootblk:" + std::to_string(fresh)));
  Reopen();
  // After the reopen the handle takes its root from the stored superblock, so this shows that the
  // change was made durable and not just set in memory.
  EXPECT_EQ(cs_->GetTree(KOLM_BLK_TYPE_REF_COUNT_TREE)->rootBlock(), fresh);
  OnFiber([&] {
    KOLMChunk* meta = cs_->GetConcatChunk(KOLMConcatChunkType_MetaPayload);
    // Starting from 7 exposes a lookup that returns TSK_OK without setting the count. Both roots
    // must count 1: the new one is allocated and the old one has not been freed.
    uint64_t count = 7;
    EXPECT_EQ(KOLMGetRefCountMetaBlk(meta, old, &count, nullptr), TSK_OK);
    EXPECT_EQ(count, 1u);
    count = 7;
    EXPECT_EQ(KOLMGetRefCountMetaBlk(meta, fresh, &count, nullptr), TSK_OK);
    EXPECT_EQ(count, 1u);
  });
}

TEST_F(ChunkStoreTest, DumpWritesSparseOwnerOnlyFiles) {
  OpenConcatStore();
  const std::string dir = dir_.path() + "/dump";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  std::ostringstream out;
  TSK_ReturnStatus status = TSK_FAILURE;
  // The second argument is the window size: each dump file covers 1 MiB of an object and has the
  // window's start offset in its name.
  OnFiber([&] { status = cs_->DumpMetaToDir(dir, 1 << 20, out); });
  ASSERT_EQ(status, TSK_OK) << out.str();
  EXPECT_NE(out.str().find("Dump subchunk CCMap"), std::string::npos);
  EXPECT_NE(out.str().find("Dump MetaPayload loff="), std::string::npos);
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    files++;
    struct stat st = {};
    ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
  }
  // Without this, an empty directory would pass the permission loop above.
  EXPECT_GT(files, 0);
  // The chunk-store superblock sits in its object's window at its offset.
  ZARNUUID object;
  uint64_t offset = 0;
  ASSERT_TRUE(concatLayout_.Locate(KOLMConcatChunkType_MetaPayload, layout_.blockSize, &object,
                                   &offset));
  // Rounds the offset down to its window. An offset of 0x250000 gives window 0x200000, and the
  // block is then found 0x50000 bytes into that file.
  const uint64_t window = offset / (1 << 20) * (1 << 20);
  const std::string path =
      dir + "/" + KOLMUUIDText(object).text + "-" + std::to_string(window);
  FILE* f = fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr) << path;
  std::vector<uint8_t> got(layout_.blockSize);
  ASSERT_EQ(fseek(f, static_cast<long>(offset - window), SEEK_SET), 0);
  ASSERT_EQ(fread(got.data(), 1, got.size(), f), got.size());
  fclose(f);
  EXPECT_EQ(got, ReadConcatBlock(KOLMConcatChunkType_MetaPayload, 1));
}

// The store spans three objects; the second deletion in UUID order fails:
// that failure is reported, and the other two objects are gone.
TEST_F(ChunkStoreTest, DeleteReportsTheFirstFailure) {
  // Must be set before the store is laid out. Objects of 2 MiB are small enough to spread this
  // store over three.
  param_.oneChunkNumBytes = 2 << 20;
  OpenConcatStore();
  KOLMUUIDSet objects;
  OnFiber([&] { ASSERT_EQ(cs_->GetObjList(&objects), TSK_OK); });
  // A failed ASSERT inside the lambda above leaves only the lambda, so the size check here is what
  // stops the test when the list is missing.
  ASSERT_EQ(objects.size(), 3u);
  // The set's iteration order is the order in which the deletions are expected, and it is compared
  // with seen below.
  std::vector<ZARNUUID> ordered(objects.begin(), objects.end());
  std::vector<std::string> paths;
  for (const ZARNUUID& o : ordered) {
    // Paths are worked out while the objects still exist, since they are needed after the
    // deletion.
    paths.push_back(ObjectPath(server_, o));
  }
  HookedBackend* be = HookedBackend::Install(server_);
  std::vector<ZARNUUID> seen;
  be->onDelete = [&](const ZARNUUID& o) {
    seen.push_back(o);
    // The push comes first, so size 2 means the second call. That call returns EACCES without
    // reaching the real backend, which is why paths[1] must still exist afterwards.
    return seen.size() == 2 ? KOLMWrapErrno(EACCES) : be->inner()->Delete(o);
  };
  std::ostringstream out;
  TSK_ReturnStatus status = TSK_OK;
  OnFiber([&] {
    status = KOLMChunkStore::DeleteChunkStore(server_, out, server_->GetUUID(), false);
  });
  // The hook refers to locals of this test, so it is removed before they go out of scope.
  HookedBackend::Remove(server_);
  // The third deletion runs and succeeds after the failure, and its result must not replace the
  // error.
  EXPECT_EQ(status, KOLMWrapErrno(EACCES));
  EXPECT_EQ(seen, ordered);
  EXPECT_NE(out.str().find("Failed to delete: "), std::string::npos) << out.str();
  EXPECT_NE(out.str().find(": failed to open: "), std::string::npos) << out.str();
  EXPECT_NE(access(paths[0].c_str(), F_OK), 0);
  EXPECT_EQ(access(paths[1].c_str(), F_OK), 0);
  EXPECT_NE(access(paths[2].c_str(), F_OK), 0);
  // The store leaves the registry even though one of its objects could not be deleted.
  EXPECT_EQ(server_->NumChunkStores(), 0u);
  EXPECT_EQ(server_->GetRootChunkStore(), nullptr);
  cs_ = nullptr;
  store_.reset();
}

// Sixteen fibers ask for the same closed store at once: it opens once, and
// all of them get that store.
TEST_F(ChunkStoreTest, ConcurrentLookupsOpenTheStoreOnce) {
  OpenConcatStore();
  cs_ = nullptr;
  Restart();
  constexpr int kFibers = 16;
  KOLMChunkStore* found[kFibers] = {};
  TSK_ReturnStatus statuses[kFibers] = {};
  // Capturing starts after the restart, so the first open's line is not meant to be counted.
  LogCapture log;
  std::vector<KOLMFiber*> fibers;
  const unsigned managers = KOLMFiber_GetIOManagers();
  for (int i = 0; i < kFibers; i++) {
    fibers.push_back(KOLMFiber_CreateOn(
        1 + i % static_cast<int>(managers - 1),
        [&, i] { statuses[i] = server_->FindChunkStore(server_->GetUUID(), &found[i], false); },
        "lookup"));
  }
  for (KOLMFiber* f : fibers) {
    // The fibers write to arrays on this stack, so all are joined before any result is read.
    f->Join();
  }
  int adds = 0;
  for (const std::string& line : LogCapture::Lines()) {
    adds += line.find("Adding chunk store") != std::string::npos;
  }
  EXPECT_EQ(adds, 1);
  for (int i = 0; i < kFibers; i++) {
    EXPECT_EQ(statuses[i], TSK_OK);
    EXPECT_EQ(found[i], found[0]);
  }
  // Needed besides the comparison above, which would also hold if every lookup had returned null.
  EXPECT_NE(found[0], nullptr);
  EXPECT_EQ(server_->NumChunkStores(), 1u);
}

}  // namespace

namespace {

// The single store is its own metadata and data store; a data block number's
// high bits name the data store.
TEST_F(ChunkStoreTest, RegistryLookUpsOfMetaAndDataStores) {
  OpenConcatStore();
  OnFiber([&] {
    std::vector<KOLMChunkStore*> metas;
    EXPECT_EQ(server_->FindAllMetaChunkStore(&metas), TSK_OK);
    EXPECT_EQ(metas, std::vector<KOLMChunkStore*>{cs_});
    std::unordered_map<KOLMChunkStore*, uint64_t> datas;
    EXPECT_EQ(server_->FindAllDataChunkStore(&datas), TSK_OK);
    ASSERT_EQ(datas.size(), 1u);
    EXPECT_EQ(datas[cs_], 0u);
    const unsigned shift = server_->param_.maxDCSShift;
    KOLMChunkStore* store = nullptr;
    uint64_t offset = 0;
    // The bits below maxDCSShift are the block within the store and those above are the store's
    // index. 12345 is therefore block 12345 of store 0, while the value tried further down is
    // block 7 of store 1, which doesn't exist.
    EXPECT_EQ(server_->DCSBlkNumInfo(12345, &store, &offset), TSK_OK);
    EXPECT_EQ(store, cs_);
    EXPECT_EQ(offset, 12345u);
    EXPECT_EQ(server_->DCSBlkNumInfo((uint64_t{1} << shift) | 7, &store, &offset), TSK_NOT_FOUND);
    // A data store found once is found again at once, until the registry changes: a store
    // taken out is never the answer, one put back is.
    EXPECT_EQ(server_->FindDataChunkStore(0, &store), TSK_OK);
    EXPECT_EQ(store, cs_);
    EXPECT_EQ(server_->FindDataChunkStore(1, &store), TSK_NOT_FOUND);
    // Removal takes the store out of the registry without destroying it. cs_ therefore stays valid
    // for the comparisons below and can be inserted again.
    EXPECT_EQ(server_->RemoveChunkStore(cs_), TSK_OK);
    KOLMChunkStore* reopened = nullptr;
    // With nothing registered, the lookup opens the store again as a second object. cs_ is still
    // alive, so the two addresses must differ.
    EXPECT_EQ(server_->FindDataChunkStore(0, &reopened), TSK_OK);
    EXPECT_NE(reopened, cs_);
    EXPECT_EQ(reopened, server_->GetRootChunkStore());
    if (reopened != nullptr && reopened != cs_) {
      // Taken out before it is deleted, so the registry never holds a freed store, and before cs_
      // goes back in under the same UUID. The condition above keeps cs_ itself from being deleted.
      EXPECT_EQ(server_->RemoveChunkStore(reopened), TSK_OK);
      delete reopened;
    }
    EXPECT_TRUE(server_->InsertChunkStore(cs_));
    EXPECT_EQ(server_->FindDataChunkStore(0, &store), TSK_OK);
    EXPECT_EQ(store, cs_);
    KOLMChunkStoreTime t;
    EXPECT_EQ(KOLMChunkStoreCreateTime(cs_, &t), TSK_OK);
    EXPECT_GT(t.sec, 0u);
  });
  // The registry gives up its stores; the chunks stay.
  EXPECT_EQ(server_->RemoveAllChunkStores(), TSK_OK);
  EXPECT_EQ(server_->NumChunkStores(), 0u);
  EXPECT_EQ(server_->GetRootChunkStore(), nullptr);
  cs_ = nullptr;
}

}  // namespace

namespace {

TEST_F(ChunkStoreTest, DeleteInstanceOfASingleStore) {
  // As in the failing deletion above, small objects make the store span more than one, so the
  // deletion has to follow the object list and not just remove the root.
  param_.oneChunkNumBytes = 2 << 20;
  OpenConcatStore();
  KOLMUUIDSet objects;
  OnFiber([&] { ASSERT_EQ(cs_->GetObjList(&objects), TSK_OK); });
  std::vector<std::string> paths;
  for (const ZARNUUID& o : objects) {
    // Collected before the deletion, while the store can still list its objects.
    paths.push_back(ObjectPath(server_, o));
  }
  std::ostringstream out;
  TSK_ReturnStatus status = TSK_FAILURE;
  OnFiber([&] { status = KOLMChunkStore::DeleteInstance(server_, out); });
  cs_ = nullptr;
  store_.reset();
  EXPECT_EQ(status, TSK_OK) << out.str();
  const std::string root = KOLMUUIDText(server_->GetUUID()).text;
  // A single store fills all three roles, so the same UUID is printed as rootMCS, DCS and MCS.
  EXPECT_NE(out.str().find("rootMCS: " + root + "\n    DCS: " + root + "\n    MCS: " + root),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("MCS/DCS to be deleted with rootMCS in one GCS\n"), std::string::npos);
  EXPECT_NE(out.str().find("Deleting rootMCS: " + root), std::string::npos);
  for (const std::string& path : paths) {
    EXPECT_NE(access(path.c_str(), F_OK), 0) << path;
  }
}

}  // namespace
