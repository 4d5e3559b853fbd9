// The six tree listings of the store printing words ("lsvollookup",
// "lsdcs", "lsmcs", "lsvolattr", "lsvolsnap", "lsrefcnt"): one scan over a
// tree that a chunk store's superblock names, a line per record, streamed to
// the command's output only (not logged), each line flushed as written.
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/chunkstore/superblock.h"
#include "kolm/platform/log.h"
#include "kolm/server/cmd_args.h"
#include "kolm/server/server.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/trees/btree_iterator.h"
#include "kolm/trees/tree_instances.h"

namespace {

// Streamed text: straight to the command's stream, flushed at once.
void Stream(FILE* out, const char* fmt, ...) KOLM_PRINTF(2, 3);
void Stream(FILE* out, const char* fmt, ...) {
  if (out == nullptr) {
    return;
  }
  va_list ap;
  va_start(ap, fmt);
  vfprintf(out, fmt, ap);
  va_end(ap);
  fflush(out);
}

// Store type bits (the chunk header's csType): root, metadata, data.
constexpr uint8_t kRootBit = 1;
constexpr uint8_t kMetaBit = 2;
constexpr uint8_t kDataBit = 4;

// The line of one record, per tree.
template <typename Map>
struct ListLine;

template <>
struct ListLine<KOLMVolLookupTree> {
  static void Write(FILE* out, const KOLMVolLookupTreeKey& k, const KOLMVolLookupTreeVal& v) {
    Stream(out, "%s -> %s\n", KOLMUUIDText(k.uuid()).text, KOLMUUIDText(v.uuid()).text);
  }
};
template <>
struct ListLine<KOLMDCSIndexTree> {
  static void Write(FILE* out, const KOLMDCSIndexTreeKey& k, const KOLMDCSIndexTreeVal& v) {
    Stream(out, "%" PRIu64 " -> %s\n", k.value(), KOLMUUIDText(v.uuid()).text);
  }
};
template <>
struct ListLine<KOLMMCSTree> {
  static void Write(FILE* out, const KOLMMCSTreeKey& k, const KOLMMCSTreeVal& v) {
    Stream(out, "%s -> %" PRIu64 "\n", KOLMUUIDText(k.uuid()).text, v.value());
  }
};
template <>
struct ListLine<KOLMVolAttrTree> {
  static void Write(FILE* out, const KOLMVolAttrTreeKey& k, const KOLMVolAttrTreeVal& v) {
    Stream(out, "%s -> %" PRIu64 "\n", KOLMUUIDText(k.uuid()).text, v.value());
  }
};
template <>
struct ListLine<KOLMVolSnapTree> {
  static void Write(FILE* out, const KOLMVolSnapTreeKey& k, const KOLMVolSnapTreeVal&) {
    Stream(out, "%s,%d,%" PRIu64 " -> \n", KOLMUUIDText(k.uuid()).text, k.snapshot() ? 1 : 0,
           k.snapId());
  }
};
template <>
struct ListLine<KOLMRefCountTree> {
  static void Write(FILE* out, const KOLMRefCountTreeKey& k, const KOLMRefCountTreeVal& v) {
    Stream(out, "%" PRIu64 " -> %" PRIu64 ",%" PRId64 "\n", k.block(), v.length(), v.count());
  }
};

TSK_ReturnStatus ListWarning(TSK_ReturnStatus status) {
  Warning("%s failed: %s (0x%x)\n", "KOLMToolListChunkStoreTree", TSK_ReturnStatusToString(status),
          status);
  return status;
}

// The tree of the store's superblock slot for Map, read from the store's
// metadata payload: a line per record, then "numEntries: N". A superblock,
// scan start or reload that fails is logged and returned; the lines streamed
// so far stay and no count follows. A slot of 0 is an empty tree.
// REQUIRES: called inside a fiber.
template <typename Map>
TSK_ReturnStatus KOLMToolListChunkStoreTree(FILE* out, KOLMChunkStore* store) {
  KOLMStoreContext* server = store->GetServer();
  KOLMChunk* meta = nullptr;
  uint64_t root = 0;
  {
    KOLMPhysicalTxn txn(server, false, KOLMDefaultPagesPerROTxn, true);
    TSK_ReturnStatus status =
        KOLMFindChunk(store, server, store->GetUUID(), KOLMChunkCategory_Concat,
                      KOLMConcatChunkType_MetaPayload, &meta);
    if (status != TSK_OK) {
      return ListWarning(status);
    }
    KOLMBlockCacheEntOpaque* entry = nullptr;
    if ((status = KOLMBlockCacheGet(meta, KOLMSuperBlockBlkNum, KOLMCacheFlagShared, &entry,
                                    &txn)) != TSK_OK) {
      return ListWarning(status);
    }
    KOLMChunkStoreSuperBlock sb;
    status =
        KOLMChunkStoreSBDecode(KOLMBlockCacheData(entry), KOLMChunkStoreSuperBlock::kSize, &sb);
    KOLMBlockCacheRelease(entry, &txn);
    if (status != TSK_OK) {
      return ListWarning(status);
    }
    root = sb.TreeRoot(static_cast<uint8_t>(Map::kBlkType));
  }
  uint64_t count = 0;
  if (root != 0) {
    Map tree;
    TSK_ReturnStatus status = tree.Open(meta, root);
    typename Map::KeyType lo{};
    typename Map::KeyType hi{};
    memset(hi.bytes, 0xff, sizeof(hi.bytes));
    KOLMBTreeIterator<Map> it;
    if (status == TSK_OK) {
      status = tree.InitScan(lo, hi, it);
    }
    if (status != TSK_OK) {
      return ListWarning(status);
    }
    while (!it.AtEnd()) {
      ListLine<Map>::Write(out, it.key(), it.rcrd());
      count++;
      if ((status = it.Advance()) != TSK_OK) {
        return ListWarning(status);
      }
    }
  }
  Stream(out, "numEntries: %" PRIu64 "\n", count);
  return TSK_OK;
}

// One listing command: the store -uuid names, or every registered store of
// the type bit. The other stores are listed past a failing one; the first
// failure is returned.
template <typename Map>
TSK_ReturnStatus ListTrees(KOLMServer* server, FILE* out, KOLMArgs* args, uint8_t typeBit) {
  if (out != nullptr) {
    fflush(out);
  }
  ZARNUUID uuid;
  TSK_ReturnStatus status = KOLMGetOptUUID(server, args, "uuid", ZARNUUID(), &uuid);
  if (status != TSK_OK) {
    return status;
  }
  if (KOLMHasExtraArgs(args)) {
    return TSK_BAD_PARAM;
  }
  std::vector<KOLMChunkStore*> stores;
  if (!uuid.IsNone()) {
    KOLMChunkStore* store = nullptr;
    if ((status = KOLMKnownStoreObject(server, uuid)) != TSK_OK ||
        (status = server->FindChunkStore(uuid, &store, false)) != TSK_OK) {
      return status;
    }
    if ((store->GetType() & typeBit) == 0) {
      Stream(out, "The given uuid does not have the expected ChunkStore type\n");
      return TSK_OK;
    }
    stores.push_back(store);
  } else {
    stores = server->RegisteredChunkStores(typeBit);
  }
  TSK_ReturnStatus first = TSK_OK;
  for (KOLMChunkStore* store : stores) {
    status = KOLMToolListChunkStoreTree<Map>(out, store);
    if (first == TSK_OK) {
      first = status;
    }
  }
  if (out != nullptr) {
    fflush(out);
  }
  return first;
}

}  // namespace

TSK_ReturnStatus KOLMServer::CmdListCSTreeVolLookup(FILE* out, KOLMArgs* args) {
  return ListTrees<KOLMVolLookupTree>(this, out, args, kRootBit);
}

TSK_ReturnStatus KOLMServer::CmdListCSTreeDCSIndex(FILE* out, KOLMArgs* args) {
  return ListTrees<KOLMDCSIndexTree>(this, out, args, kRootBit);
}

TSK_ReturnStatus KOLMServer::CmdListCSTreeMCS(FILE* out, KOLMArgs* args) {
  return ListTrees<KOLMMCSTree>(this, out, args, kRootBit);
}

TSK_ReturnStatus KOLMServer::CmdListCSTreeVolAttr(FILE* out, KOLMArgs* args) {
  return ListTrees<KOLMVolAttrTree>(this, out, args, kMetaBit);
}

TSK_ReturnStatus KOLMServer::CmdListCSTreeVolSnap(FILE* out, KOLMArgs* args) {
  return ListTrees<KOLMVolSnapTree>(this, out, args, kMetaBit);
}

TSK_ReturnStatus KOLMServer::CmdListCSTreeRefCount(FILE* out, KOLMArgs* args) {
  return ListTrees<KOLMRefCountTree>(this, out, args, kDataBit);
}
