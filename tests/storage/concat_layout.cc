/*
 * Builds the upper part of a chunk store by hand for tests, on top of a root object that already
 * has its sub-chunks. LayOutConcatChunks works strictly upwards: the root chunk tree comes first,
 * then the space of the concat chunks recorded in it, then the trees and superblock inside
 * MetaPayload, and last the bitmap summaries. Each step runs in its own transactions and relies on
 * chunks that the previous step made it possible to open. The fixture then flushes and restarts
 * the server, so a test works on what was stored and not on handles left from the building. A
 * separate pair of functions puts a wrapper around a server's backend and takes it off again.
 */
#include "tests/storage/concat_layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "kolm/runtime/layout.h"
#include "kolm/server/server.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/block_header.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/chunkstore/chunk_store.h"
#include "kolm/storage/data_bitmap.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/chunkstore/superblock.h"
#include "kolm/trees/tree_instances.h"

namespace {

// One write transaction: Begin, fn, Commit; fn's status.
template <typename F>
TSK_ReturnStatus InTxn(KOLMServer* server, F fn) {
  KOLMPhysicalTxn txn;
  TSK_ReturnStatus status =
      server->GetPhysicalLog()->Begin(&txn, static_cast<uint32_t>(KOLMDefaultPLogPagesPerTxn));
  if (status != TSK_OK) {
    return status;
  }
  // The commit follows whatever fn returned, and its status is passed on afterwards. Callers look
  // at that status to decide whether to go on to the next step.
  status = fn(&txn);
  txn.Commit(false);
  return status;
}

TSK_ReturnStatus FreshBlock(KOLMChunk* chunk, uint64_t blk, KOLMPhysicalTxn* txn,
                            KOLMBlockCacheEntOpaque** entry) {
  // The block's old content isn't read, because the caller overwrites it. The entry comes back
  // held exclusively and marked dirty, and the caller must fill it and release it with the same
  // transaction.
  TSK_ReturnStatus status =
      KOLMBlockCacheGet(chunk, blk, KOLMCacheFlagExclusive | KOLMCacheFlagNoRead, entry, txn);
  if (status == TSK_OK) {
    KOLMBlockCacheMarkDirty(txn, *entry);
  }
  return status;
}

TSK_ReturnStatus WriteRootChunkSB(KOLMServer* server, KOLMChunk* ccmap, uint64_t root,
                                  KOLMPhysicalTxn* txn) {
  // Used twice: once for the empty tree, so that the store can open it, and again after the
  // inserts, when the root may have moved to another block.
  KOLMBlockCacheEntOpaque* entry = nullptr;
  TSK_ReturnStatus status = FreshBlock(ccmap, KOLMSuperBlockBlkNum, txn, &entry);
  if (status != TSK_OK) {
    return status;
  }
  KOLMRootChunkSuperBlock sb;
  sb.chunkTreeRootAddr = root;
  KOLMInitRootChunkSB(KOLMBlockCacheData(entry), static_cast<uint32_t>(server->param_.metaBlkShift),
                      sb);
  return KOLMBlockCacheRelease(entry, txn);
}

}  // namespace

bool ConcatLayout::Locate(uint8_t type, uint64_t logical, ZARNUUID* object,
                          uint64_t* offset) const {
  for (const ConcatPiece& p : pieces[type]) {
    // Subtracting before comparing avoids the overflow that p.logical + p.length could have, and
    // the first test keeps the subtraction from wrapping. The end is exclusive: a piece at 100 of
    // length 50 holds 149 but not 150. The outputs are left alone if no piece matches.
    if (logical >= p.logical && logical - p.logical < p.length) {
      *object = p.object;
      *offset = p.objectOffset + (logical - p.logical);
      return true;
    }
  }
  return false;
}

TSK_ReturnStatus LayOutConcatChunks(KOLMServer* server, KOLMChunkStore* store,
                                    const ConcatLayoutOptions& options, ConcatLayout* layout) {
  const uint64_t metaShift = server->param_.metaBlkShift;
  // Here b and d are the bytes in a metadata and a data block, p is the number of data blocks one
  // bitmap block covers, and s is the number of bitmap blocks one summary block covers.
  const uint64_t b = uint64_t{1} << metaShift;
  const uint64_t d = uint64_t{1} << server->param_.dataBlkShift;
  const uint64_t p = KOLMNumEntPerBitmap(b);
  const uint64_t s = KOLMNumEntPerBitmapSum(b);
  KOLMChunk* ccmap = store->GetCCMapChunk();
  KOLMChunk* ccmapRefC = store->GetCCMapRefCChunk();
  *layout = ConcatLayout();

  // The chunk tree and its superblock.
  TSK_ReturnStatus status = InTxn(server, [&](KOLMPhysicalTxn* txn) {
    TSK_ReturnStatus st = TSK_OK;
    KOLMChunk* refC = ccmapRefC;
    // The CCMap's blocks: its sub-chunk extent.
    const uint64_t n = static_cast<KOLMSubChunk*>(ccmap)->GetExtentLength() / b;
    // The reference counts must exist before anything can be allocated from the CCMap, as they are
    // what its blocks are handed out from.
    if ((st = KOLMFormatRefCountBlocks(metaShift, txn, refC, n, 0)) != TSK_OK) {
      return st;
    }
    uint64_t sbBlk = 0;
    if ((st = KOLMAllocMetaBlk(ccmap, txn, &sbBlk)) != TSK_OK) {
      return st;
    }
    // The superblock has a fixed block number, so its allocation has to be the first one. If the
    // tree were created earlier, it could take that block.
    if (sbBlk != KOLMSuperBlockBlkNum) {
      return TSK_FAILURE;
    }
    // This handle lasts only for the transaction. The root block written to the superblock is what
    // lets the store open the tree through its own handle afterwards.
    KOLMChunkTree tree;
    if ((st = tree.Create(txn, ccmap, 0)) != TSK_OK) {
      return st;
    }
    return WriteRootChunkSB(server, ccmap, tree.rootBlock(), txn);
  });
  if (status == TSK_OK) {
    status = store->OpenConcatChunks();
  }
  if (status == TSK_OK) {
    status = store->OpenRootChunkTree();
  }
  if (status != TSK_OK) {
    return status;
  }

  // The space of every concat chunk.
  const uint64_t metaBytes = options.metaPayloadBlocks * b;
  // Indexed by chunk type. A type that gets no size stays at 0, and the loop below then allocates
  // nothing for it.
  uint64_t sizes[6] = {};
  sizes[KOLMConcatChunkType_RefCount] = KOLMGetRefCountChunkSize(static_cast<uint32_t>(b), metaBytes);
  sizes[KOLMConcatChunkType_MetaPayload] = metaBytes;
  // Rounds up to whole summary blocks: s bitmap blocks need one, s + 1 need two. The division has
  // to come before the multiplication by b.
  sizes[KOLMConcatChunkType_BitmapSum] = (options.bitmapBlocks + s - 1) / s * b;
  sizes[KOLMConcatChunkType_Bitmap] = options.bitmapBlocks * b;
  sizes[KOLMConcatChunkType_DataPayload] = options.bitmapBlocks * p * d;
  auto* tree = static_cast<KOLMChunkTree*>(store->GetRootChunkTree());
  for (uint8_t t = 0; t < 6 && status == TSK_OK; t++) {
    // One allocation may give less than asked for, so a chunk can end up as several pieces. Each
    // has its own transaction, which keeps the allocation and its tree record together.
    uint64_t left = sizes[t];
    while (left > 0 && status == TSK_OK) {
      status = InTxn(server, [&](KOLMPhysicalTxn* txn) {
        uint64_t got = 0;
        uint64_t logical = 0;
        ZARNUUID object;
        uint64_t objectOffset = 0;
        TSK_ReturnStatus st =
            store->AllocAppendExt(static_cast<KOLMConcatChunkType>(t), txn, left, &got, &logical,
                                  nullptr, &object, &objectOffset);
        if (st != TSK_OK || got == 0) {
          return st;
        }
        // The key is the type with the logical offset, and the value says where that range lies.
        // The same piece goes into the layout, so Locate gives tests an answer that doesn't depend
        // on the tree.
        st = tree->InsertRange(txn, KOLMChunkTreeKey::Make(t, logical),
                               KOLMChunkTreeVal::Make(object, objectOffset, got));
        if (st == TSK_OK) {
          layout->pieces[t].push_back({logical, object, objectOffset, got});
          left -= got;
        }
        return st;
      });
    }
  }
  if (status == TSK_OK) {
    // The inserts may have split the root, so the superblock must name the current one before the
    // remaining chunks are opened and after the restart.
    status = InTxn(server, [&](KOLMPhysicalTxn* txn) {
      return WriteRootChunkSB(server, ccmap, tree->rootBlock(), txn);
    });
  }
  if (status == TSK_OK) {
    status = store->OpenAllChunks();
  }
  if (status != TSK_OK) {
    return status;
  }

  // The MetaPayload's free list and the chunk-store superblock.
  KOLMChunk* meta = store->GetConcatChunk(KOLMConcatChunkType_MetaPayload);
  KOLMChunkStoreSuperBlock sb;
  status = InTxn(server, [&](KOLMPhysicalTxn* txn) {
    // The same pattern as for the CCMap: format the counts, then claim the superblock's fixed
    // block before any tree can allocate from MetaPayload.
    TSK_ReturnStatus st =
        KOLMFormatRefCountBlocks(metaShift, txn, store->GetConcatChunk(KOLMConcatChunkType_RefCount),
                                 options.metaPayloadBlocks, 0);
    uint64_t sbBlk = 0;
    if (st == TSK_OK) {
      st = KOLMAllocMetaBlk(meta, txn, &sbBlk);
    }
    if (st == TSK_OK && sbBlk != KOLMSuperBlockBlkNum) {
      st = TSK_FAILURE;
    }
    return st;
  });
  sb.uuid = store->GetUUID();
  sb.maxDCSSizeShift = server->param_.maxDCSShift;
  for (uint8_t type : options.trees) {
    if (status != TSK_OK) {
      break;
    }
    status = InTxn(server, [&](KOLMPhysicalTxn* txn) {
      KOLMDurableMapBase* handle = store->GetTree(type);
      if (handle == nullptr) {
        return TSK_BAD_PARAM;
      }
      TSK_ReturnStatus st = handle->Create(txn, meta, 0);
      if (st == TSK_OK) {
        // Roots are only collected in memory here. The superblock is written once, after the last
        // change to the trees.
        sb.SetTreeRoot(type, handle->rootBlock());
      }
      return st;
    });
  }
  if (status == TSK_OK && options.indexRecords) {
    status = InTxn(server, [&](KOLMPhysicalTxn* txn) {
      TSK_ReturnStatus st = TSK_OK;
      // The two records mirror each other, UUID to 0 and 0 to UUID. Each goes in only if its tree
      // was among those created.
      if (store->Tree<KOLMMCSTree>()->opened()) {
        st = store->Tree<KOLMMCSTree>()->Insert(txn, KOLMUUIDTreeKey::Make(store->GetUUID()),
                                                KOLMU64TreeKey::Make(0));
      }
      if (st == TSK_OK && store->Tree<KOLMDCSIndexTree>()->opened()) {
        st = store->Tree<KOLMDCSIndexTree>()->Insert(txn, KOLMU64TreeKey::Make(0),
                                                     KOLMUUIDTreeKey::Make(store->GetUUID()));
      }
      // An insert can change a tree's root, so the roots noted at creation are replaced by the
      // current ones.
      for (uint8_t type : options.trees) {
        sb.SetTreeRoot(type, store->GetTree(type)->rootBlock());
      }
      return st;
    });
  }
  if (status == TSK_OK) {
    status = InTxn(server, [&](KOLMPhysicalTxn* txn) {
      KOLMBlockCacheEntOpaque* entry = nullptr;
      TSK_ReturnStatus st = FreshBlock(meta, KOLMSuperBlockBlkNum, txn, &entry);
      if (st == TSK_OK) {
        KOLMInitChunkStoreSB(KOLMBlockCacheData(entry), static_cast<uint32_t>(metaShift), sb);
        st = KOLMBlockCacheRelease(entry, txn);
      }
      return st;
    });
  }
  if (status != TSK_OK) {
    return status;
  }

  // The bitmap summaries: every bitmap block free and not yet initialised.
  KOLMChunk* sumChunk = store->GetConcatChunk(KOLMConcatChunkType_BitmapSum);
  const uint64_t sumBlocks = sizes[KOLMConcatChunkType_BitmapSum] / b;
  for (uint64_t k = 0; k < sumBlocks && status == TSK_OK; k++) {
    status = InTxn(server, [&](KOLMPhysicalTxn* txn) {
      KOLMBlockCacheEntOpaque* entry = nullptr;
      TSK_ReturnStatus st = FreshBlock(sumChunk, k, txn, &entry);
      if (st != TSK_OK) {
        return st;
      }
      uint8_t* block = static_cast<uint8_t*>(KOLMBlockCacheData(entry));
      KOLMInitHeaderBlk(block, static_cast<uint32_t>(metaShift), KOLM_BLK_TYPE_BITMAP_SUM);
      const uint64_t first = k * s;
      // Only the last summary block can be partly filled. With s + 1 bitmap blocks, block 0 gets s
      // entries and block 1 gets one. The subtraction can't wrap, because the rounding of the size
      // keeps first below the number of bitmap blocks.
      const uint64_t n = options.bitmapBlocks - first < s ? options.bitmapBlocks - first : s;
      KOLMBitmapSumSetNumEntries(block, static_cast<uint32_t>(n));
      for (uint64_t j = 0; j < n; j++) {
        KOLMBitmapSumSetEntry(block, j, static_cast<uint32_t>(p), false, static_cast<uint32_t>(p));
      }
      st = KOLMBlockCacheRelease(entry, txn);
      KOLMBlockCacheEntOpaque* header = nullptr;
      if (st == TSK_OK && (st = KOLMGetChunkHeader(server, &header, txn)) == TSK_OK) {
        // The free count in the chunk header grows in the same transaction as the summary that
        // accounts for it, by n bitmap blocks of p data blocks each.
        KOLMUpdateFreeDataBlockCount(txn, static_cast<int64_t>(n * p), header, server);
        st = KOLMBlockCacheRelease(header, txn);
      }
      return st;
    });
  }
  return status;
}

void ConcatStoreTest::OpenConcatStore(ConcatLayoutOptions concat, StoreLayoutOptions options) {
  OpenStore(options);
  OnFiber([&] {
    ASSERT_EQ(LayOutConcatChunks(server_, store_.get(), concat, &concatLayout_), TSK_OK);
  });
  // Everything so far was done through handles of the building phase; the restart makes the store
  // read its superblocks and trees again.
  Reopen();
}

void ConcatStoreTest::Reopen() {
  // The pointer belongs to the server about to go away, so it is cleared first and stays null if
  // the flush fails. The flush must come before the restart so that the laid-out blocks are in the
  // object files.
  cs_ = nullptr;
  ASSERT_EQ(Flush(), TSK_OK);
  Restart();
  OnFiber([&] { ASSERT_EQ(server_->FindChunkStore(server_->GetUUID(), &cs_, false), TSK_OK); });
}

HookedBackend* HookedBackend::Install(KOLMServer* server) {
  auto* hooked = new HookedBackend();
  // The server's current backend is remembered before it is replaced, so calls can be passed on to
  // it and Remove can put it back.
  hooked->inner_ = server->GetBackend();
  server->SetBackend(hooked);
  return hooked;
}

void HookedBackend::Remove(KOLMServer* server) {
  if (server == nullptr) {
    return;
  }
  // With a different backend in place the cast gives null and nothing happens, so calling this
  // without an earlier Install, or twice, is allowed.
  auto* hooked = dynamic_cast<HookedBackend*>(server->GetBackend());
  if (hooked != nullptr) {
    // The inner backend goes back before the wrapper is deleted, so the server never holds a
    // pointer to a deleted one.
    server->SetBackend(hooked->inner_);
    delete hooked;
  }
}
