// The chunk store as the server opens it: the superblock type checks, the
// tree handles, the object list, the concat chunks' mapping through the
// chunk tree, the reference-count tree's replacement, dumps and deletion.
#include "kolm/storage/chunk_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "kolm/server/server.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/block_header.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/storage/superblock.h"
#include "kolm/trees/tree_instances.h"
#include "tests/storage/concat_layout.h"

namespace {

using CS = KOLMChunkStoreSuperBlock;

class ChunkStoreTest : public ConcatStoreTest {
 protected:
  // Block 1 of a chunk's first piece, straight from its object.
  std::vector<uint8_t> ReadConcatBlock(uint8_t type, uint64_t blk) {
    // Locate turns an offset within the concat chunk into the object and the offset that hold it,
    // so the read goes around the store and its cache.
    ZARNUUID object;
    uint64_t offset = 0;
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
    // The old pointer belongs to the server that Restart replaces. Clearing it also lets
    // SuperblockTypeChecks see that a failed FindChunkStore handed out no store.
    cs_ = nullptr;
    Restart();
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] { status = server_->FindChunkStore(server_->GetUUID(), &cs_, skipTrees); });
    return status;
  }
};

TEST_F(ChunkStoreTest, LaidOutStoreOpensWithItsTrees) {
  ConcatLayoutOptions concat;
  concat.trees = {KOLM_BLK_TYPE_MCS_TREE, KOLM_BLK_TYPE_DCS_INDEX_TREE,
                  KOLM_BLK_TYPE_REF_COUNT_TREE};
  OpenConcatStore(concat);
  ASSERT_NE(cs_, nullptr);
  EXPECT_EQ(server_->GetRootChunkStore(), cs_);
  EXPECT_EQ(cs_->GetType(), KOLM_CS_TYPE_ONE_GCS);
  // Types 33 to 49 each have a handle even when the store has no such tree; only the three trees
  // laid out above are opened, under types 34, 35 and 44. Type 32, just below the range, has no
  // handle at all.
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
    // The only data store has index 0, so index 1 finds nothing.
    EXPECT_EQ(server_->FindDataChunkStore(1, &found), TSK_NOT_FOUND);
    KOLMUUIDSet objects;
    EXPECT_EQ(cs_->GetObjList(&objects), TSK_OK);
    EXPECT_EQ(objects, KOLMUUIDSet{server_->GetUUID()});
    EXPECT_EQ(KOLMChunkStore::GetZARNObjList(server_, &objects), TSK_OK);
    EXPECT_EQ(objects, KOLMUUIDSet{server_->GetUUID()});
  });
}

TEST_F(ChunkStoreTest, SkipTreesOpensNoTree) {
  OpenConcatStore();
  // The root chunk tree opens even when trees are skipped, because the concat chunks, among them
  // the MetaPayload with the superblock, are mapped through it.
  ASSERT_EQ(OpenAgain(true), TSK_OK);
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
  for (const Case& c : {Case{"chunk tree superblock", true, TSK_FAILURE},
                        Case{"chunk store superblock", false, TSK_FAILURE}}) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> block(layout_.blockSize, 0);
    // The planted block has a well-formed header and gets a valid checksum below; only its type is
    // wrong, so the type check and not the checksum has to refuse it.
    KOLMInitHeaderBlk(block.data(), static_cast<uint32_t>(param_.metaBlkShift),
                      KOLM_BLK_TYPE_BITMAP);
    std::vector<uint8_t> saved;
    ZARNUUID object;
    uint64_t offset = 0;
    if (c.ccmap) {
      object = layout_.root;
      // The chunk tree's superblock is block 1 of the CCMap sub-chunk, at an offset known from the
      // layout. The chunk store's superblock lies in a concat chunk, so its place has to be looked
      // up.
      offset = layout_.subChunks[KOLMSubChunkType_CCMap].offset + layout_.blockSize;
    } else {
      ASSERT_TRUE(concatLayout_.Locate(KOLMConcatChunkType_MetaPayload, layout_.blockSize, &object,
                                       &offset));
    }
    saved = PreadObject(server_, object, offset, layout_.blockSize);
    ASSERT_EQ(KOLMHeaderChecksumSet(block.data(), static_cast<uint32_t>(block.size())), TSK_OK);
    // Pending changes go out before the raw write, so that none of them lands on top of the
    // planted block.
    ASSERT_EQ(Flush(), TSK_OK);
    PwriteObject(server_, object, offset, block);
    EXPECT_EQ(OpenAgain(), c.want);
    EXPECT_EQ(cs_, nullptr);
    EXPECT_EQ(server_->NumChunkStores(), 0u);
    // The good block goes back so that the next case fails for its own reason only; the open after
    // the loop shows that the store is usable again.
    PwriteObject(server_, object, offset, saved);
  }
  EXPECT_EQ(OpenAgain(), TSK_OK);
}

}  // namespace

namespace {

// The MetaPayload's blocks are counted in the RefCount concat chunk: block 1
// is the superblock, so the first free block is 3.
TEST_F(ChunkStoreTest, MetaPayloadAllocatesThroughTheRefCountConcatChunk) {
  ConcatLayoutOptions concat;
  // With no trees and no index records, nothing else takes MetaPayload blocks, and the first
  // allocation gets block 3.
  concat.trees = {};
  concat.indexRecords = false;
  OpenConcatStore(concat);
  KOLMChunk* meta = cs_->GetConcatChunk(KOLMConcatChunkType_MetaPayload);
  std::vector<uint64_t> got;
  ASSERT_EQ(InTxn([&](KOLMPhysicalTxn* txn) {
              uint64_t blk = 0;
              TSK_ReturnStatus s = TSK_OK;
              for (int i = 0; i < 3 && s == TSK_OK; i++) {
                s = KOLMAllocMetaBlk(meta, txn, &blk);
                got.push_back(blk);
              }
              if (s == TSK_OK) {
                // got[1] is block 4. Once freed it is the lowest free block, so the next
                // allocation returns 4 again and not 6, all within one transaction.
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
  // The chunk is fetched again from cs_, since meta came from the store as it was before Reopen.
  // Block 5 was allocated once and not freed, so a count of 1 shows that the allocation lasted.
  OnFiber([&] {
    uint64_t count = 0;
    EXPECT_EQ(KOLMGetRefCountMetaBlk(cs_->GetConcatChunk(KOLMConcatChunkType_MetaPayload), 5,
                                     &count, nullptr),
              TSK_OK);
    EXPECT_EQ(count, 1u);
  });
}

}  // namespace
