// The store printing words that print chunks and blocks: "prt-chunk",
// "prt-gcs", "prt-raw", "prt-sub", "prt-concat", and "get-backend-info".
// They read through the block cache in read-only transactions and change
// nothing; every message goes through LogWithFile to the command's stream.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/chunkstore/superblock.h"
#include "kolm/fsck/block_names.h"
#include "kolm/fsck/block_print.h"
#include "kolm/fsck/format.h"
#include "kolm/fsck/payload_growth.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/log_setup.h"
#include "kolm/runtime/util.h"
#include "kolm/server/cmd_args.h"
#include "kolm/server/cmd_util.h"
#include "kolm/server/server.h"
#include "kolm/storage/backend.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/trees/btree_iterator.h"
#include "kolm/trees/tree_instances.h"

namespace {

// Serves as both the default and the end marker of the block list in KOLMPrintChunkBlocks. A
// position with no argument yields this value and ends the loop, so it can't be used as a real
// block number.
constexpr uint64_t kNoBlock = 0xffffffffffffffffull;
constexpr uint64_t kDefaultLines = 10000;

using TypeNames = std::map<std::string, uint8_t>;

// The type names each block printer takes; built on first use (a function
// static is initialised once) and kept for the process.
const TypeNames* BlockTypeNames(uint32_t category) {
  static const TypeNames kSub = {{"header", KOLMSubChunkType_Header},
                                 {"ccmap", KOLMSubChunkType_CCMap},
                                 {"ccmaprefc", KOLMSubChunkType_CCMapRefC}};
  static const TypeNames kConcat = {{"bitmap", KOLMConcatChunkType_Bitmap},
                                    {"bitmapsum", KOLMConcatChunkType_BitmapSum},
                                    {"refcount", KOLMConcatChunkType_RefCount},
                                    {"metapayload", KOLMConcatChunkType_MetaPayload}};
  // A category without named types, such as raw, gives null, which tells KOLMPrintChunkBlocks not
  // to read -type at all.
  switch (category) {
    case KOLMChunkCategory_Sub:
      return &kSub;
    case KOLMChunkCategory_Concat:
      return &kConcat;
    default:
      return nullptr;
  }
}

// The number of metadata blocks of chunk (uuid, category, type), when it can
// be learnt; false leaves the bound to the printer's own checks.
bool ChunkBlockCount(KOLMServer* server, const ZARNUUID& uuid, uint32_t category, uint8_t type,
                     uint64_t* blocks) {
  // Both branches hold sizes in bytes, and the shift turns them into whole blocks, dropping a
  // partial one at the end: with a shift of 12, 10000 bytes count as 2 blocks.
  const uint64_t shift = server->param_.metaBlkShift;
  if (category == KOLMChunkCategory_Concat) {
    KOLMChunkStore* store = nullptr;
    KOLMChunkHeaderBlock header;
    // The tests run left to right, and the last keeps type inside concatChunkSize, which is
    // indexed by it just below.
    if (KOLMFormatFindStore(server, uuid, &store) != TSK_OK ||
        store->GetChunkHeaderBlock(&header) != TSK_OK ||
        type >= KOLMChunkHeaderBlock::kNumConcatChunks) {
      return false;
    }
    *blocks = header.concatChunkSize[type] >> shift;
    return true;
  }
  // A sub-chunk's store is found through its root: uuid is mapped to the root chunk's UUID, the
  // root names the store, and the chunk is then looked up in that store under its own uuid.
  if (category == KOLMChunkCategory_Sub) {
    ZARNUUID root;
    KOLMChunkStore* store = nullptr;
    KOLMChunk* chunk = nullptr;
    // The printer refuses a CCMap outside its store's root object: nothing
    // is opened for it here.
    if (KOLMFormat::KOLMGetRootChunkUUID(server, uuid, &root) != TSK_OK ||
        (root != uuid && type == KOLMSubChunkType_CCMap) ||
        KOLMFormatFindStore(server, root, &store) != TSK_OK ||
        KOLMFindChunk(store, server, uuid, category, type, &chunk) != TSK_OK) {
      return false;
    }
    *blocks = static_cast<KOLMSubChunk*>(chunk)->GetExtentLength() >> shift;
    return true;
  }
  return false;
}

}  // namespace

// Looks first among the registered chunk stores, with a mask that admits every type bit, and lists
// the objects only when none of them matches. A failure to list is returned as it is, so
// TSK_NOT_FOUND means that both places were searched.
TSK_ReturnStatus KOLMKnownStoreObject(KOLMServer* server, const ZARNUUID& uuid) {
  for (const KOLMChunkStore* store : server->RegisteredChunkStores(0xff)) {
    if (store->GetUUID() == uuid) {
      return TSK_OK;
    }
  }
  KOLMUUIDSet objects;
  TSK_ReturnStatus status = KOLMChunkStore::GetZARNObjList(server, &objects);
  if (status != TSK_OK) {
    return status;
  }
  // There is no command stream here, so the message goes to the log; a caller that wants the user
  // to see it prints its own line, as KOLMPrintGenChunkStore does.
  if (objects.count(uuid) == 0) {
    Log("KOLMTOOL: %s: %s is no chunk store or object of this store\n", server->GetName(),
        KOLMUUIDText(uuid).text);
    return TSK_NOT_FOUND;
  }
  return TSK_OK;
}

// Prints the non-empty sub-chunks of one raw chunk from the header in its block 1. The chunk may
// differ from the store's own UUID: the store only serves to find it, as CmdPrintChunk does with
// -rootuuid and -uuid.
TSK_ReturnStatus KOLMPrintChunkSummary(KOLMChunkStore* store, FILE* out, const ZARNUUID& chunk) {
  KOLMStoreContext* server = store->GetServer();
  // Declared outside the inner block so that the decoded copy outlives the transaction; the
  // printing below needs neither the transaction nor the cache entry.
  KOLMChunkHeaderBlock header;
  {
    KOLMPhysicalTxn txn(server, false, KOLMDefaultPagesPerROTxn, true);
    KOLMChunk* raw = nullptr;
    TSK_ReturnStatus status = KOLMFindChunk(store, server, chunk, KOLMChunkCategory_Raw, 0, &raw);
    if (status != TSK_OK) {
      return status;
    }
    KOLMBlockCacheEntOpaque* entry = nullptr;
    if ((status = KOLMBlockCacheGet(raw, 1, KOLMCacheFlagShared, &entry, &txn)) != TSK_OK) {
      return status;
    }
    // Decoding comes before the release because it reads the entry's data, and the status is
    // tested after it so that a header that doesn't decode still gives its entry back.
    status = KOLMChunkHeaderDecode(KOLMBlockCacheData(entry), KOLMChunkHeaderBlock::kSize, &header);
    KOLMBlockCacheRelease(entry, &txn);
    if (status != TSK_OK) {
      return status;
    }
  }
  const KOLMCmdUUIDBytes u(chunk);
  LogWithFile(out, "rawUUID=" KOLM_CMD_UUID_FMT "\n\n", KOLM_CMD_UUID_ARGS(u));
  // The shift comes from the chunk's own header, not from the server's parameters, so the extents
  // are counted in the block size the chunk records.
  const uint32_t shift = header.metaBlkSizeShift;
  for (int t = 0; t < KOLMChunkHeaderBlock::kNumSubChunks; t++) {
    const KOLMSubChunkExtent& ext = header.subChunk[t];
    if (ext.numBytes == 0) {
      continue;
    }
    // Extents print as half-open block ranges: with a shift of 12, a byte offset of 32768 and
    // 16384 bytes give [8,12).
    const uint64_t start = ext.byteOff >> shift;
    const char* name = KOLMFormat::SubChunkType2String(static_cast<uint8_t>(t));
    LogWithFile(out, "%s[%" PRIu64 ",%" PRIu64 ") ", name != nullptr ? name : "?", start,
                start + (ext.numBytes >> shift));
  }
  LogWithFile(out, "\n");
  return TSK_OK;
}

// Prints the root chunk's summary, then follows the CCMap chunk's superblock to the chunk tree and
// prints a line per record. Output is written as it goes, so a failure part way leaves the earlier
// lines in place and returns its status.
TSK_ReturnStatus KOLMPrintGenChunkStore(KOLMServer* server, FILE* out, const ZARNUUID& uuid,
                                        bool human) {
  // Lives until the function returns, so the superblock read and the whole tree scan happen while
  // it is open.
  KOLMPhysicalTxn txn(server, false, KOLMDefaultPagesPerROTxn, true);
  const KOLMCmdUUIDBytes u(uuid);
  KOLMChunkStore* store = nullptr;
  TSK_ReturnStatus status = KOLMKnownStoreObject(server, uuid);
  if (status == TSK_OK) {
    status = server->FindChunkStore(uuid, &store, false);
  }
  // An unknown UUID and a store that can't be opened print the same line; the returned status
  // tells them apart.
  if (status != TSK_OK) {
    LogWithFile(out, "GenChunkStore " KOLM_CMD_UUID_FMT " not found\n", KOLM_CMD_UUID_ARGS(u));
    return status;
  }
  LogWithFile(out, "GenChunkStore Root UUID=" KOLM_CMD_UUID_FMT "\n", KOLM_CMD_UUID_ARGS(u));
  // The summary's status is dropped on purpose: if it fails, the concat chunks are still listed.
  LogWithFile(out, "All subchunks in the root chunk:\n");
  (void)KOLMPrintChunkSummary(store, out, store->GetUUID());
  LogWithFile(out, "\n");

  KOLMChunk* ccmap = store->GetCCMapChunk();
  if (ccmap == nullptr) {
    return TSK_INVALID_STATE;
  }
  KOLMRootChunkSuperBlock sb;
  KOLMBlockCacheEntOpaque* entry = nullptr;
  if ((status = KOLMBlockCacheGet(ccmap, KOLMSuperBlockBlkNum, KOLMCacheFlagShared, &entry,
                                  &txn)) != TSK_OK) {
    return status;
  }
  status = KOLMRootChunkSBDecode(KOLMBlockCacheData(entry), KOLMRootChunkSuperBlock::kSize, &sb);
  KOLMBlockCacheRelease(entry, &txn);
  if (status != TSK_OK) {
    return status;
  }
  KOLMChunkTree tree;
  if ((status = tree.Open(ccmap, sb.chunkTreeRootAddr)) != TSK_OK) {
    return status;
  }
  KOLMChunkTreeKey lo;
  KOLMChunkTreeKey hi;
  // With every byte at 0xff, hi is the largest value the key bytes can hold, so the upper bound
  // leaves no chunk type or offset out.
  memset(hi.bytes, 0xff, sizeof(hi.bytes));
  KOLMBTreeIterator<KOLMChunkTree> it;
  if ((status = tree.InitScan(lo, hi, it)) != TSK_OK) {
    return status;
  }
  LogWithFile(out, human ? "All concat chunks:\n" : "All concat chunks (unit of size is block):\n");
  const uint32_t dataBlk = 1u << server->param_.dataBlkShift;
  const uint32_t metaBlk = 1u << server->param_.metaBlkShift;
  while (!it.AtEnd()) {
    const uint8_t type = it.key().type();
    const uint64_t offset = it.key().offset();
    const uint64_t start = it.rcrd().rawOffset();
    const uint64_t length = it.rcrd().length();
    const KOLMCmdUUIDBytes raw(it.rcrd().rawChunk());
    const char* name = KOLMFormat::ConcatChunkType2String(type);
    if (name == nullptr) {
      name = "?";
    }
    if (human) {
      // Each size has its own buffer because all four strings must be intact when the single print
      // call below reads them.
      char off[16], from[16], to[16], size[16];
      KOLMPrettyPrintSize(offset, off, sizeof(off));
      KOLMPrettyPrintSize(start, from, sizeof(from));
      KOLMPrettyPrintSize(start + length, to, sizeof(to));
      KOLMPrettyPrintSize(length, size, sizeof(size));
      LogWithFile(out, "%12s L%s -> " KOLM_CMD_UUID_FMT ": [%8s, %8s) size=%8s\n", name, off,
                  KOLM_CMD_UUID_ARGS(raw), from, to, size);
    } else {
      // Only the data payload is counted in data blocks, the other types in metadata blocks. With
      // a block size of 4096, offset 8192, start 40960 and length 12288 print as L2, [P10, P13)
      // and size 3.
      const uint32_t blksz = type == KOLMConcatChunkType_DataPayload ? dataBlk : metaBlk;
      LogWithFile(out,
                  "%12s blksz=%u L%-9" PRIu64 " -> " KOLM_CMD_UUID_FMT ": [P%-9" PRIu64
                  ", P%-9" PRIu64 ") size=%9" PRIu64 "\n",
                  name, blksz, offset / blksz, KOLM_CMD_UUID_ARGS(raw), start / blksz,
                  start / blksz + length / blksz, length / blksz);
    }
    if ((status = it.Advance()) != TSK_OK) {
      return status;
    }
  }
  return TSK_OK;
}

// Shared by the raw, sub and concat words: reads the options, then prints the blocks named by
// position, one after another. With no block number it returns TSK_OK without looking the UUID up,
// though a bad -lines or -type is still refused.
TSK_ReturnStatus KOLMPrintChunkBlocks(KOLMServer* server, FILE* out, KOLMArgs* args,
                                      uint32_t category) {
  const TypeNames* names = BlockTypeNames(category);
  ZARNUUID uuid;
  TSK_ReturnStatus status = KOLMGetOptUUID(server, args, "uuid", server->GetUUID(), &uuid);
  if (status != TSK_OK) {
    return status;
  }
  uint64_t lines = kDefaultLines;
  KOLMGetOptUInt64(args, "lines", kDefaultLines, &lines);
  // The budget is narrowed to 32 bits below; without this test 4294967296 would turn into 0.
  if (lines > UINT32_MAX) {
    LogWithFile(out, "error: -lines=%" PRIu64 " is more than %u\n", lines, UINT32_MAX);
    return TSK_BAD_PARAM;
  }
  uint8_t type = 0;
  if (names != nullptr) {
    std::string name;
    // The default is not a key of either table, so leaving out -type is refused just like a wrong
    // name.
    KOLMGetOptStr(args, "type", "unused", &name);
    const auto found = names->find(name);
    if (found == names->end()) {
      LogWithFile(out, "chunkType -- %s is not supported. \n", name.c_str());
      return TSK_BAD_PARAM;
    }
    type = found->second;
  }
  // A header sub-chunk and a raw chunk have their own bounds in the printer.
  const bool bounded = category == KOLMChunkCategory_Concat ||
                       (category == KOLMChunkCategory_Sub && type != KOLMSubChunkType_Header);
  // The chunk is checked and measured once, at the first block.
  bool checked = false;
  // Stays false when the chunk has no bound here or could not be measured; the block number then
  // goes to the printer unchecked.
  bool known = false;
  uint64_t blocks = 0;
  for (uint64_t i = 0;; i++) {
    uint64_t block = kNoBlock;
    KOLMGetArgUInt64(args, i, kNoBlock, &block);
    if (block == kNoBlock) {
      return TSK_OK;
    }
    if (!checked) {
      if ((status = KOLMKnownStoreObject(server, uuid)) != TSK_OK) {
        return status;
      }
      known = bounded && ChunkBlockCount(server, uuid, category, type, &blocks);
      checked = true;
    }
    // Block numbers start at 0, so a chunk of 8 blocks takes 0 to 7 and 8 is refused. Blocks
    // earlier in the list have been printed by then.
    if (known && block >= blocks) {
      LogWithFile(out,
                  "error: block %" PRIu64 " is past the end of the chunk (%" PRIu64 " blocks)\n",
                  block, blocks);
      return TSK_BAD_PARAM;
    }
    const uint32_t budget = static_cast<uint32_t>(lines);
    switch (category) {
      case KOLMChunkCategory_Raw:
        status = KOLMFormat::PrintRawBlock(server, out, uuid, block, budget);
        break;
      case KOLMChunkCategory_Sub:
        status = KOLMFormat::PrintSubBlock(server, out, uuid, static_cast<KOLMSubChunkType>(type),
                                           block, budget);
        break;
      default:
        status = KOLMFormat::PrintConcatBlock(server, out, uuid, type, block, budget);
        break;
    }
    // The first block that fails ends the command, and the ones after it are not tried.
    if (status != TSK_OK) {
      return status;
    }
  }
}

TSK_ReturnStatus KOLMServer::CmdPrintChunk(FILE* out, KOLMArgs* args) {
  ZARNUUID root;
  ZARNUUID chunk;
  TSK_ReturnStatus status = KOLMGetOptUUID(this, args, "rootuuid", uuid_, &root);
  if (status != TSK_OK) {
    return status;
  }
  if ((status = KOLMGetOptUUID(this, args, "uuid", uuid_, &chunk)) != TSK_OK) {
    return status;
  }
  if (KOLMHasExtraArgs(args)) {
    return TSK_BAD_PARAM;
  }
  KOLMChunkStore* store = nullptr;
  // Both UUIDs must be known before the store is opened; the first failure stops the chain and its
  // status is returned.
  if ((status = KOLMKnownStoreObject(this, root)) != TSK_OK ||
      (status = KOLMKnownStoreObject(this, chunk)) != TSK_OK ||
      (status = FindChunkStore(root, &store, false)) != TSK_OK) {
    return status;
  }
  return KOLMPrintChunkSummary(store, out, chunk);
}

TSK_ReturnStatus KOLMServer::CmdPrintGenChunkStore(FILE* out, KOLMArgs* args) {
  ZARNUUID store;
  TSK_ReturnStatus status = KOLMGetOptUUID(this, args, "uuid", uuid_, &store);
  if (status != TSK_OK) {
    return status;
  }
  const bool human = KOLMGetOpt(args, "h");
  if (KOLMHasExtraArgs(args)) {
    return TSK_BAD_PARAM;
  }
  return KOLMPrintGenChunkStore(this, out, store, human);
}

// Raw chunks have no type table, so -type is not read and no block bound is applied before the
// printer.
TSK_ReturnStatus KOLMServer::CmdPrintRawBlock(FILE* out, KOLMArgs* args) {
  return KOLMPrintChunkBlocks(this, out, args, KOLMChunkCategory_Raw);
}

TSK_ReturnStatus KOLMServer::CmdPrintSubBlock(FILE* out, KOLMArgs* args) {
  return KOLMPrintChunkBlocks(this, out, args, KOLMChunkCategory_Sub);
}

// The data payload is not among the accepted type names, so this word prints metadata types only.
TSK_ReturnStatus KOLMServer::CmdPrintConcatBlock(FILE* out, KOLMArgs* args) {
  return KOLMPrintChunkBlocks(this, out, args, KOLMChunkCategory_Concat);
}

// Works in two steps, as the size belongs to a policy and not to an object: the object's policy
// name is queried first, then that policy's size. Nothing is printed until both have succeeded.
TSK_ReturnStatus KOLMServer::CmdGetBackendInfo(FILE* out, KOLMArgs* args) {
  ZARNUUID object;
  TSK_ReturnStatus status = KOLMGetOptUUID(this, args, "uuid", uuid_, &object);
  if (status != TSK_OK) {
    return status;
  }
  if (KOLMHasExtraArgs(args)) {
    return TSK_BAD_PARAM;
  }
  KOLMObjStoreBackend::Backend* backend = GetBackend();
  if (backend == nullptr) {
    return TSK_INVALID_STATE;
  }
  std::string policy;
  if ((status = backend->QueryPolicy(object, &policy)) != TSK_OK) {
    return status;
  }
  uint64_t size = 0;
  if ((status = backend->QueryInfo(policy.c_str(), &size)) != TSK_OK) {
    return status;
  }
  LogWithFile(out, "OBJ_BACKEND_POLICY=%s\n", policy.c_str());
  LogWithFile(out, "OPT_OBJ_SIZE=%" PRIu64 "\n", size);
  return TSK_OK;
}
