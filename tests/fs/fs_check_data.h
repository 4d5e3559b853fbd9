// Further parts of the tests' store check (tests/fs/fs_check.h), passed to
// FSCheck beside its own:
//   data        the KEY_FILE records (the scan clips extents apart): their
//               blocks allocated in the data bitmap and, outside the lite
//               reference mode (which keeps no counts once a reservation is
//               released), referenced once per extent naming them, with no
//               block referenced that no extent names; an embedded record
//               alone and within its file;
//               each object's block count the blocks of its extents (an
//               owner's also those of its committed attribute values) and
//               the snapshot's block count the blocks of all extents.
//   attributes  the KEY_XATTR_DIR entries: each under the hash of its name,
//               naming a type-4 data object that no other entry names and
//               that is not a pending value (a "%lux" file in "unlinked");
//               each owner's xattr field the sum of its names' lengths + 1;
//               no type-4 object without its entry.
//
//   std::vector<std::string> f = FSCheck(session, FSCheckDataParts());
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/logical/cache_iterators.h"
#include "kolm/logical/llog.h"
#include "kolm/logical/logical_context.h"
#include "kolm/logical/session.h"
#include "kolm/runtime/layout.h"
#include "kolm/runtime/memory.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/chunk_identity.h"
#include "kolm/storage/data_bitmap.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/trees/file_sys_tree.h"
#include "kolm/trees/ref_count_tree.h"
#include "tests/fs/fs_check.h"

namespace fstest {

struct FSCheckDataOptions {
  // The checked snapshot is the only one whose tree names blocks of the data store: a
  // block's reference count then equals the extents naming it, and a referenced block
  // that no extent names is a leak. Off, counts are only required to cover the extents.
  bool soleTree = true;
};

namespace fs_check_detail {

struct CheckedExtent {
  uint64_t objId = 0;
  uint64_t fileBlk = 0;
  KOLMFileSysTreeValExtent rcrd;
};

// One finding line.
inline void Find(std::vector<std::string>* findings, const std::string& what,
                 const std::string& actual, const std::string& expected) {
  findings->push_back(what + ", actual=" + actual + ", expected=" + expected);
}

// The data bitmap of a data store as far as it is initialised: the bit of every
// block, read through the block cache.
class BitmapView {
 public:
  TSK_ReturnStatus Load(KOLMLogicalContext* server, KOLMChunkStore* store) {
    KOLMChunk* data = store->GetConcatChunk(KOLMConcatChunkType_DataPayload);
    if (data == nullptr) {
      return TSK_NOT_FOUND;
    }
    blockSize_ = uint64_t{1} << server->param_.metaBlkShift;
    perBitmap_ = KOLMNumEntPerBitmap(blockSize_);
    constexpr uint32_t kBatch = 8;
    std::vector<std::unique_ptr<uint8_t[]>> bufs;
    void* copies[kBatch];
    for (uint32_t i = 0; i < kBatch; i++) {
      bufs.emplace_back(new uint8_t[blockSize_]);
      copies[i] = bufs.back().get();
    }
    std::unique_ptr<uint8_t[]> sum(new uint8_t[blockSize_]);
    KOLMPhysicalTxn ro(server->GetPhysicalLog(), false, KOLMDefaultPagesPerROTxn, true);
    for (uint64_t sumIdx = 0;; sumIdx++) {
      uint64_t first = 0;
      for (;;) {
        uint64_t idx[kBatch];
        bool copied[kBatch];
        uint32_t used = 0;
        bool endOfSum = false, lastSum = false;
        const TSK_ReturnStatus status = data->GetBmpSumAndBitmaps(
            &ro, sumIdx, first, kBatch, sum.get(), copies, idx, copied, &used, &endOfSum, &lastSum);
        if (status != TSK_OK) {
          return status;
        }
        for (uint32_t i = 0; i < used; i++) {
          if (copied[i]) {
            const uint8_t* b = static_cast<const uint8_t*>(copies[i]);
            bitmaps_[idx[i]].assign(b, b + blockSize_);
          }
        }
        first += used;
        if (lastSum) {
          return TSK_OK;
        }
        if (endOfSum || used == 0) {
          break;
        }
      }
    }
  }

  bool Allocated(uint64_t blk) const {
    auto it = bitmaps_.find(blk / perBitmap_);
    if (it == bitmaps_.end()) {
      return false;
    }
    const uint64_t entry = blk % perBitmap_;
    if (entry >= KOLMBitmapBytesInUse(it->second.data(), blockSize_) * 8) {
      return false;
    }
    return KOLMBitmapTestBit(it->second.data(), entry);
  }

 private:
  uint64_t blockSize_ = 0;
  uint64_t perBitmap_ = 1;
  std::map<uint64_t, std::vector<uint8_t>> bitmaps_;
};

// [from, to) of `blocks` in one finding when a run of blocks fails alike.
inline std::string BlockRun(uint64_t from, uint64_t to) {
  return to == from + 1 ? "block " + std::to_string(from)
                        : "blocks " + std::to_string(from) + ".." + std::to_string(to - 1);
}

// The committed attribute entries of the tree: owner -> data objects.
inline std::map<uint64_t, std::vector<uint64_t>> XattrValues(const FSCheckTree& tree) {
  std::map<uint64_t, std::vector<uint64_t>> out;
  for (const auto& [key, val] : tree.others) {
    if (key.type() != KEY_XATTR_DIR) {
      continue;
    }
    KOLMFileSysTreeValExtAttr x;
    if (KOLMFileSysTreeValExtAttr::Decode(val.bytes, sizeof val.bytes, &x) == TSK_OK &&
        !x.embedded) {
      out[key.objId()].push_back(x.dataId);
    }
  }
  return out;
}

}  // namespace fs_check_detail

// The data part, for the snapshot FSCheck scanned.
inline FSCheckPart FSCheckData(FSCheckDataOptions options = {}) {
  return [options](KOLMLogical::Session* session, const FSCheckTree& tree,
                   std::vector<std::string>* findings) {
    using namespace fs_check_detail;
    KOLMLogicalContext* server = session->log->server();
    const bool lite = (server->GetFeatureBits() & 1) != 0;
    KOLMChunkStore* store = nullptr;
    TSK_ReturnStatus status = server->FindDataChunkStore(0, &store);
    if (status != TSK_OK) {
      Find(findings, "data chunk store 0", TSK_ReturnStatusToString(status), "TSK_OK");
      return;
    }

    // The records of every file, in key order.
    std::vector<CheckedExtent> extents;
    std::map<uint64_t, uint64_t> ownBlocks;  // object -> blocks of its extents
    std::map<uint64_t, uint64_t> embeddedLen;
    uint64_t allBlocks = 0;
    for (const auto& [key, val] : tree.others) {
      if (key.type() != KEY_FILE) {
        continue;
      }
      const uint64_t obj = key.objId();
      const std::string what =
          "file record " + std::to_string(key.word1()) + " of object " + std::to_string(obj);
      if (tree.stats.count(obj) == 0) {
        Find(findings, what, "no stat record", "a record of an object");
      }
      if ((val.bytes[0] & 1) != 0) {
        KOLMFileSysTreeValEmbedded e;
        if (KOLMFileSysTreeValEmbedded::Decode(val.bytes, sizeof val.bytes, &e) != TSK_OK) {
          Find(findings, what, "undecodable embedded record", "a record");
          continue;
        }
        if (key.word1() != 0) {
          Find(findings, what + " embedded", "at file block " + std::to_string(key.word1()),
               "at file block 0");
        }
        if (e.data.size() > KOLMDefaultEmbeddingThreshold) {
          Find(findings, what + " embedded length", std::to_string(e.data.size()),
               "at most " + std::to_string(KOLMDefaultEmbeddingThreshold));
        }
        embeddedLen[obj] = e.data.size();
        continue;
      }
      CheckedExtent x;
      x.objId = obj;
      x.fileBlk = key.word1();
      if (KOLMFileSysTreeValExtent::Decode(val.bytes, sizeof val.bytes, &x.rcrd) != TSK_OK) {
        Find(findings, what, "undecodable extent", "an extent");
        continue;
      }
      if (x.rcrd.nblks == 0) {
        Find(findings, what + " length", "0", "1 or more blocks");
        continue;
      }
      ownBlocks[obj] += x.rcrd.nblks;
      allBlocks += x.rcrd.nblks;
      extents.push_back(x);
    }
    for (const auto& [obj, len] : embeddedLen) {
      const std::string what = "object " + std::to_string(obj) + " embedded data";
      if (ownBlocks.count(obj) != 0) {
        Find(findings, what, "beside extents", "alone");
      }
      auto st = tree.stats.find(obj);
      if (st != tree.stats.end() && len > st->second.size) {
        Find(findings, what + " length", std::to_string(len),
             "at most the size " + std::to_string(st->second.size));
      }
    }

    // Blocks: allocated, and referenced as often as extents name them.
    BitmapView bitmap;
    status = bitmap.Load(server, store);
    if (status != TSK_OK) {
      Find(findings, "data bitmap", TSK_ReturnStatusToString(status), "readable");
      return;
    }
    std::map<uint64_t, uint64_t> naming;  // block -> extents naming it (counted ones)
    std::set<uint64_t> named;             // every block an extent names
    for (const CheckedExtent& x : extents) {
      KOLMChunkStore* s = nullptr;
      uint64_t blk = 0;
      const std::string what = "extent " + std::to_string(x.fileBlk) + "+" +
                               std::to_string(x.rcrd.nblks) + " of object " +
                               std::to_string(x.objId);
      if (server->DCSBlkNumInfo(x.rcrd.pblkoff, &s, &blk) != TSK_OK || s != store) {
        Find(findings, what + " address " + std::to_string(x.rcrd.pblkoff), "not in store 0",
             "a block of data store 0");
        continue;
      }
      uint64_t runStart = UINT64_MAX;
      for (uint64_t b = blk; b < blk + x.rcrd.nblks; b++) {
        named.insert(b);
        naming[b]++;
        const bool ok = bitmap.Allocated(b);
        if (!ok && runStart == UINT64_MAX) {
          runStart = b;
        }
        if ((ok || b + 1 == blk + x.rcrd.nblks) && runStart != UINT64_MAX) {
          Find(findings, what + " " + BlockRun(runStart, ok ? b : b + 1), "free in the bitmap",
               "allocated");
          runStart = UINT64_MAX;
        }
      }
    }
    // The merged reference counts of the whole store (shared caches over the tree). The
    // lite mode keeps none once a block's reservation is released: only the bitmap holds.
    std::map<uint64_t, int64_t> counted;  // block -> count, for blocks with a record
    if (!lite) {
      KOLMRefExtentCache::ExternalIterator it;
      status = it.Init(store->Tree<KOLMRefCountTree>(), &session->log->shared().ref,
                       {store->GetUUID(), KOLMRefCountTreeKey::Make(0)},
                       KOLMRefCountTreeKey::Make(UINT64_MAX));
      while (status == TSK_OK && !it.AtEnd()) {
        const KOLMRefCountInterval cur = it.Current();
        const int64_t count = cur.value.count();
        const uint64_t from = cur.start.block(), to = cur.End().block();
        if (count != 0) {
          for (uint64_t b = from; b < to; b++) {
            counted[b] = count;
          }
        } else {
          for (auto n = named.lower_bound(from); n != named.end() && *n < to; ++n) {
            counted[*n] = 0;
          }
        }
        status = it.Advance();
      }
      if (status != TSK_OK) {
        Find(findings, "reference counts", TSK_ReturnStatusToString(status), "readable");
        return;
      }
    }
    for (const auto& [b, n] : naming) {
      if (lite) {
        break;
      }
      auto c = counted.find(b);
      const int64_t count = c == counted.end() ? 0 : c->second;
      const bool ok =
          options.soleTree ? count == static_cast<int64_t>(n) : count >= static_cast<int64_t>(n);
      if (!ok) {
        Find(findings, "references of block " + std::to_string(b), std::to_string(count),
             (options.soleTree ? "" : "at least ") + std::to_string(n) +
                 (n == 1 ? " (its extent)" : " (the extents naming it)"));
      }
    }
    for (const auto& [b, count] : counted) {
      if (options.soleTree && count != 0 && named.count(b) == 0) {
        Find(findings, "references of block " + std::to_string(b), std::to_string(count),
             "0 (no extent names it)");
      }
    }

    // Block counts: each object's, with its attribute values' for an owner, and the
    // snapshot's.
    const std::map<uint64_t, std::vector<uint64_t>> values = XattrValues(tree);
    for (const auto& [id, stat] : tree.stats) {
      uint64_t want = ownBlocks.count(id) != 0 ? ownBlocks.at(id) : 0;
      auto v = values.find(id);
      if (v != values.end()) {
        for (uint64_t data : v->second) {
          want += ownBlocks.count(data) != 0 ? ownBlocks.at(data) : 0;
        }
      }
      if (stat.blocks != want) {
        Find(findings, "object " + std::to_string(id) + " blocks", std::to_string(stat.blocks),
             std::to_string(want));
      }
    }
    uint64_t objs = 0, snapBlocks = 0, shared = 0;
    status = session->SnapCacheGetCounts(tree.volume, tree.snapId, &objs, &snapBlocks, &shared);
    if (status != TSK_OK) {
      Find(findings, "snapshot " + std::to_string(tree.snapId) + " counters",
           TSK_ReturnStatusToString(status), "readable");
    } else if (snapBlocks != allBlocks) {
      Find(findings, "snapshot " + std::to_string(tree.snapId) + " block count",
           std::to_string(static_cast<int64_t>(snapBlocks)), std::to_string(allBlocks));
    }
  };
}

// The attribute part.
inline void FSCheckXattrs(KOLMLogical::Session*, const FSCheckTree& tree,
                          std::vector<std::string>* findings) {
  using namespace fs_check_detail;
  // Pending values: "%lux" files of "unlinked" naming their own id.
  std::set<uint64_t> pending;
  for (const FSCheckEntry& e : tree.entries) {
    if (e.dirId == KOLM_UNLINKED_DIR_OBJ_ID && e.rcrd.name == std::to_string(e.rcrd.objId) + "x") {
      pending.insert(e.rcrd.objId);
    }
  }
  std::map<uint64_t, uint64_t> namesLen;  // owner -> sum of name lengths + 1
  std::map<uint64_t, uint64_t> valueOf;   // data object -> entries naming it
  for (const auto& [key, val] : tree.others) {
    if (key.type() != KEY_XATTR_DIR) {
      continue;
    }
    const uint64_t owner = key.objId();
    KOLMFileSysTreeValExtAttr x;
    const std::string at = "attribute " + Hex(key.word1()) + " of object " + std::to_string(owner);
    if (KOLMFileSysTreeValExtAttr::Decode(val.bytes, sizeof val.bytes, &x) != TSK_OK) {
      Find(findings, at, "undecodable", "an attribute entry");
      continue;
    }
    const std::string what = at + " \"" + x.name + "\"";
    if (tree.stats.count(owner) == 0) {
      Find(findings, what + " owner", "no stat record", "an object");
    }
    if (x.name.empty() || x.name.size() > KOLMFileSysMaxNameLen) {
      Find(findings, what + " name length", std::to_string(x.name.size()), "1 to 255");
    }
    const uint64_t hash = KOLMNameHashOf(key.word1());
    const uint64_t sip = SipNameHash(x.name);
    const uint64_t forced = KOLM_GetHashForName(x.name.data(), x.name.size());
    if (hash != sip && hash != forced) {
      Find(findings, what + " hash", Hex(hash), Hex(sip));
    }
    if (x.embedded) {
      Find(findings, what, "an embedded value", "a data object");
      continue;
    }
    namesLen[owner] += x.name.size() + 1;
    valueOf[x.dataId]++;
    auto data = tree.stats.find(x.dataId);
    if (data == tree.stats.end()) {
      Find(findings, what + " data object " + std::to_string(x.dataId), "no stat record",
           "a type-4 object");
    } else if (data->second.type != KOLM_OBJ_XATTR) {
      Find(findings, what + " data object " + std::to_string(x.dataId) + " type",
           std::to_string(data->second.type), std::to_string(KOLM_OBJ_XATTR));
    }
    if (pending.count(x.dataId) != 0) {
      Find(findings, what + " data object " + std::to_string(x.dataId),
           "a pending value in \"unlinked\"", "a committed one");
    }
  }
  for (const auto& [id, stat] : tree.stats) {
    const uint64_t want = namesLen.count(id) != 0 ? namesLen.at(id) : 0;
    if (stat.xattr != want) {
      Find(findings, "object " + std::to_string(id) + " xattr", std::to_string(stat.xattr),
           std::to_string(want));
    }
    if (stat.type == KOLM_OBJ_XATTR) {
      const uint64_t n = valueOf.count(id) != 0 ? valueOf.at(id) : 0;
      if (n != 1) {
        Find(findings, "attribute data object " + std::to_string(id) + " entries naming it",
             std::to_string(n), "1");
      }
      if (stat.nlink != 1) {
        Find(findings, "attribute data object " + std::to_string(id) + " nlink",
             std::to_string(stat.nlink), "1");
      }
    }
  }
}

// Both parts, for the fixture's extraCheckParts_.
inline std::vector<FSCheckPart> FSCheckDataParts(FSCheckDataOptions options = {}) {
  return {FSCheckData(options), FSCheckXattrs};
}

}  // namespace fstest
