// The catalogue part of the tests' store check, over the whole store rather
// than one snapshot: every volume record and every snapshot record of the
// volume/snapshot tree, and the file-system tree each snapshot record names.
//
//   records     each decodes, under its own key; every volume has its live
//               snapshot 0 and every snapshot its volume; no two snapshot
//               records name one tree root;
//   trees       each snapshot's tree passes the tree engine's own structure
//               check (node health, key ranges, levels) once the logical log
//               is written back, so that the tree holds every committed record
//               (a failure names the stamps of its nodes beside the root's);
//   counters    numObjs is the tree's stat records but the root's, numBlks the
//               blocks of its extents: both exact, as every change of either
//               goes through the snapshot's counters in the session that makes
//               it. The shared count is only set when a snapshot or clone is
//               taken (every block then counts as shared) and no write, clone of
//               a file or removal keeps it up: only that it is not negative holds.
//               Every object id is below the record's nextObjId;
//   references  every block an extent of any snapshot names is allocated in its
//               data store's bitmap. Outside the lite reference mode each such
//               block's reference count is the number of (snapshot tree, extent)
//               pairs naming it, across all snapshots of all volumes, and no block
//               that no extent names has a count. In the lite mode counts are not
//               kept once a block's reservation is released; what holds there is
//               the shared bit: within one tree a block two or more extents name
//               is marked shared in each.
//
//   std::vector<std::string> findings = fstest::FSCheckCatalogue(server);  // on a fiber
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kolm/btree/btree_glue.h"
#include "kolm/btree/vxt.h"
#include "kolm/chunkstore/chunk_store.h"
#include "kolm/logical/cache_iterators.h"
#include "kolm/logical/llog.h"
#include "kolm/logical/logical_context.h"
#include "kolm/logical/session.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/trees/file_sys_tree.h"
#include "kolm/trees/ref_count_tree.h"
#include "kolm/trees/tree_instances.h"
#include "kolm/trees/vol_snap_tree.h"
#include "tests/fs/fs_check.h"
#include "tests/fs/fs_check_data.h"

namespace fstest {

namespace fs_check_catalogue_detail {

using fs_check_detail::Find;

inline std::string SnapName(const ZARNUUID& volume, uint64_t snapId) {
  return "snapshot " + KOLMUUIDToString(volume) + "~" + std::to_string(snapId);
}

// One (tree, extent) reference: the snapshot that names the blocks, and where.
struct ExtentRef {
  size_t snap = 0;  // index into the checked snapshots
  uint64_t objId = 0;
  uint64_t fileBlk = 0;
  bool shared = false;
};

// The block -> references of one data store.
using StoreRefs = std::map<uint64_t, std::vector<ExtentRef>>;

// The merged reference count of every block of `store` that has a record (shared cache
// over the tree); blocks of `named` inside a range of count 0 are entered as 0.
inline TSK_ReturnStatus StoreCounts(KOLMLogical::Session* session, KOLMChunkStore* store,
                                    const StoreRefs& named, std::map<uint64_t, int64_t>* counted) {
  KOLMRefExtentCache::ExternalIterator it;
  TSK_ReturnStatus status = it.Init(store->Tree<KOLMRefCountTree>(), &session->log->shared().ref,
                                    {store->GetUUID(), KOLMRefCountTreeKey::Make(0)},
                                    KOLMRefCountTreeKey::Make(UINT64_MAX));
  while (status == TSK_OK && !it.AtEnd()) {
    const KOLMRefCountInterval cur = it.Current();
    const int64_t count = cur.value.count();
    const uint64_t from = cur.start.block(), to = cur.End().block();
    if (count != 0) {
      for (uint64_t b = from; b < to; b++) {
        (*counted)[b] = count;
      }
    } else {
      for (auto n = named.lower_bound(from); n != named.end() && n->first < to; ++n) {
        (*counted)[n->first] = 0;
      }
    }
    status = it.Advance();
  }
  return status;
}

// The tree engine's structure check of the tree rooted at `root`; on a failure
// *stamps tells the stamp ranges of its nodes beside the root's.
inline TSK_ReturnStatus ValidateTree(KOLMLogicalContext* server, uint64_t root,
                                     std::string* stamps) {
  std::shared_ptr<KOLMFileSysTree> tree;
  TSK_ReturnStatus status = server->GetLLog()->TreeOpen(root, &tree);
  if (status != TSK_OK) {
    return status;
  }
  if (tree == nullptr || !tree->opened()) {
    return TSK_INVALID_STATE;
  }
  KOLMPhysicalTxn txn(server->GetPhysicalLog(), false, KOLMDefaultPagesPerROTxn, true);
  KOLMBtreeAccessCtx ctx(tree->chunk(), &txn, 0);
  status = ctx.HandleError(oc_vxt_op_validate_b(ctx.wu(), tree->state()));
  KOLMBTreeStats st;
  if (status != TSK_OK && tree->GetStats(&txn, st) == TSK_OK) {
    *stamps = "root " + std::to_string(st.rootStamp) + ", index nodes " +
              std::to_string(st.intPagesMinSid) + ".." + std::to_string(st.intPagesMaxSid) +
              ", leaves " + std::to_string(st.leafPageMinSid) + ".." +
              std::to_string(st.leafPageMaxSid);
  }
  return status;
}

}  // namespace fs_check_catalogue_detail

// The whole catalogue check. The logical log is written back first, its reservations
// kept (nothing else may run on the store meanwhile; it goes on taking work after). REQUIRES: on a fiber, no session of the caller open.
inline std::vector<std::string> FSCheckCatalogue(KOLMLogicalContext* server) {
  using namespace fs_check_catalogue_detail;
  std::vector<std::string> findings;
  KOLMLogical::LLog* log = server->GetLLog();
  TSK_ReturnStatus status = log->Flush(false, false);
  if (status != TSK_OK) {
    Find(&findings, "write-back of the logical log", TSK_ReturnStatusToString(status), "TSK_OK");
    return findings;
  }
  KOLMLogical::Session session;
  status = KOLMLogical::KOLMInitLogicalTxn(log, KOLMLogical::Op::FSCK, &session, 0);
  if (status != TSK_OK) {
    Find(&findings, "check session", TSK_ReturnStatusToString(status), "TSK_OK");
    session.End(status);
    return findings;
  }
  const bool lite = (server->GetFeatureBits() & KOLMFeatureRefTreeLite) != 0;

  // Every record of the catalogue, in key order.
  std::map<ZARNUUID, KOLMVolSnapTreeValVolInfo> volumes;
  std::vector<KOLMVolSnapTreeValSnapInfo> snaps;
  {
    KOLMVolSnapTreeNS::VolSnapView view(&session);
    auto it = KOLMVolSnapTreeNS::MakeUnique<KOLMVolSnapTreeNS::VolumeIterator>();
    status = view.ScanVolumes(it.get());
    while (status == TSK_OK && !it->AtEnd()) {
      const KOLMVolSnapInterval& cur = it->Current();
      if (cur.defined()) {
        const KOLMVolSnapTreeKey& key = cur.start;
        const std::string what = key.snapshot() ? SnapName(key.uuid(), key.snapId())
                                                : "volume " + KOLMUUIDToString(key.uuid());
        if (key.snapshot()) {
          KOLMVolSnapTreeValSnapInfo info;
          if (KOLMVolSnapTreeValSnapInfo::Decode(cur.value, &info) != TSK_OK) {
            Find(&findings, what + " record", "undecodable", "a snapshot record");
          } else if (!(info.volUUID == key.uuid()) || info.snapshotId != key.snapId()) {
            Find(&findings, what + " record key",
                 SnapName(info.volUUID, info.snapshotId) + " in the record", "the key's");
          } else {
            snaps.push_back(info);
          }
        } else {
          KOLMVolSnapTreeValVolInfo info;
          if (KOLMVolSnapTreeValVolInfo::Decode(cur.value, &info) != TSK_OK) {
            Find(&findings, what + " record", "undecodable", "a volume record");
          } else if (!(info.uuid == key.uuid())) {
            Find(&findings, what + " record key", KOLMUUIDToString(info.uuid) + " in the record",
                 "the key's");
          } else {
            volumes[info.uuid] = info;
          }
        }
      }
      status = it->AdvanceThroughUndefined();
    }
  }
  if (status != TSK_OK) {
    Find(&findings, "scan of the catalogue", TSK_ReturnStatusToString(status), "TSK_OK");
    session.End(status);
    return findings;
  }
  std::set<ZARNUUID> withLive;
  std::map<uint64_t, size_t> rootOwner;  // tree root -> the first snapshot naming it
  for (size_t i = 0; i < snaps.size(); i++) {
    const KOLMVolSnapTreeValSnapInfo& s = snaps[i];
    if (s.snapshotId == 0) {
      withLive.insert(s.volUUID);
    }
    if (volumes.count(s.volUUID) == 0) {
      Find(&findings, SnapName(s.volUUID, s.snapshotId) + " volume", "no volume record",
           "its volume's record");
    }
    auto [owner, first] = rootOwner.emplace(s.fsTreeAddr, i);
    if (!first) {
      const KOLMVolSnapTreeValSnapInfo& o = snaps[owner->second];
      Find(&findings, SnapName(s.volUUID, s.snapshotId) + " tree root " +
                          std::to_string(s.fsTreeAddr),
           "also that of " + SnapName(o.volUUID, o.snapshotId), "a root of its own");
    }
  }
  for (const auto& [uuid, v] : volumes) {
    if (withLive.count(uuid) == 0) {
      Find(&findings, "volume " + KOLMUUIDToString(uuid) + " live snapshot", "no record",
           "snapshot 0");
    }
  }

  // Each snapshot's tree: the engine's check, then one scan for the counters and extents.
  std::map<KOLMChunkStore*, StoreRefs> refs;
  for (size_t i = 0; i < snaps.size(); i++) {
    const KOLMVolSnapTreeValSnapInfo& s = snaps[i];
    const std::string what = SnapName(s.volUUID, s.snapshotId);
    std::string stamps;
    status = ValidateTree(server, s.fsTreeAddr, &stamps);
    if (status != TSK_OK) {
      Find(&findings,
           what + " tree at " + std::to_string(s.fsTreeAddr) + " validation (stamps: " + stamps +
               ")",
           TSK_ReturnStatusToString(status), "TSK_OK");
    }
    status = session.FSChangeCurrent(s.volUUID, s.snapshotId);
    FSCheckTree tree;
    std::vector<std::string> undecodable;
    if (status == TSK_OK) {
      status = FSCheckScan(&session, &tree, &undecodable);
    }
    if (status != TSK_OK) {
      Find(&findings, what + " tree scan", TSK_ReturnStatusToString(status), "TSK_OK");
      continue;
    }
    for (const std::string& u : undecodable) {
      findings.push_back(what + ": " + u);
    }
    const uint64_t objs = tree.stats.size() - tree.stats.count(KOLM_ROOT_OBJ_ID);
    if (s.numObjs != static_cast<int64_t>(objs)) {
      Find(&findings, what + " numObjs", std::to_string(s.numObjs), std::to_string(objs));
    }
    const uint64_t nextObjId = s.nextObjId == 0 ? KOLM_KOLM_DIR_OBJ_ID : s.nextObjId;
    if (!tree.stats.empty() && tree.stats.rbegin()->first >= nextObjId) {
      Find(&findings, what + " object " + std::to_string(tree.stats.rbegin()->first),
           "at or above nextObjId " + std::to_string(s.nextObjId), "below it");
    }
    if (static_cast<int64_t>(s.sharedBlks) < 0) {
      Find(&findings, what + " numSharedBlks", std::to_string(static_cast<int64_t>(s.sharedBlks)),
           "0 or more");
    }
    uint64_t blocks = 0;
    for (const auto& [key, val] : tree.others) {
      if (key.type() != KEY_FILE || (val.bytes[0] & 1) != 0) {
        continue;
      }
      KOLMFileSysTreeValExtent x;
      if (KOLMFileSysTreeValExtent::Decode(val.bytes, sizeof val.bytes, &x) != TSK_OK) {
        Find(&findings, what + " file record " + std::to_string(key.word1()) + " of object " +
                            std::to_string(key.objId()),
             "undecodable", "an extent");
        continue;
      }
      blocks += x.nblks;
      KOLMChunkStore* store = nullptr;
      uint64_t blk = 0;
      if (x.nblks == 0 || server->DCSBlkNumInfo(x.pblkoff, &store, &blk) != TSK_OK) {
        Find(&findings, what + " extent " + std::to_string(key.word1()) + "+" +
                            std::to_string(x.nblks) + " of object " + std::to_string(key.objId()),
             "address " + std::to_string(x.pblkoff), "blocks of a data store");
        continue;
      }
      StoreRefs& byBlock = refs[store];
      for (uint64_t b = blk; b < blk + x.nblks; b++) {
        byBlock[b].push_back({i, key.objId(), key.word1() + (b - blk), x.shared});
      }
    }
    if (s.numBlks != static_cast<int64_t>(blocks)) {
      Find(&findings, what + " numBlks", std::to_string(s.numBlks), std::to_string(blocks));
    }
  }

  // The references, store by store: the bitmap always, then the counts or the shared bits.
  for (uint64_t index = 0;; index++) {
    KOLMChunkStore* store = nullptr;
    if (server->FindDataChunkStore(index, &store) != TSK_OK || store == nullptr) {
      break;
    }
    refs[store];  // a store no extent names still has its counts checked
  }
  for (const auto& [store, byBlock] : refs) {
    const std::string where = "data store " + KOLMUUIDToString(store->GetUUID());
    auto refText = [&](const ExtentRef& r) {
      const KOLMVolSnapTreeValSnapInfo& s = snaps[r.snap];
      return SnapName(s.volUUID, s.snapshotId) + " object " + std::to_string(r.objId) +
             " block " + std::to_string(r.fileBlk);
    };
    if (!byBlock.empty()) {
      fs_check_detail::BitmapView bitmap;
      status = bitmap.Load(server, store);
      if (status != TSK_OK) {
        Find(&findings, where + " bitmap", TSK_ReturnStatusToString(status), "readable");
      } else {
        for (const auto& [b, named] : byBlock) {
          if (!bitmap.Allocated(b)) {
            Find(&findings, where + " block " + std::to_string(b) + " of " + refText(named[0]),
                 "free in the bitmap", "allocated");
          }
        }
      }
    }
    if (lite) {
      for (const auto& [b, named] : byBlock) {
        std::map<size_t, std::vector<const ExtentRef*>> perTree;
        for (const ExtentRef& r : named) {
          perTree[r.snap].push_back(&r);
        }
        for (const auto& [snap, inTree] : perTree) {
          if (inTree.size() < 2) {
            continue;
          }
          for (const ExtentRef* r : inTree) {
            if (!r->shared) {
              Find(&findings,
                   where + " block " + std::to_string(b) + " of " + refText(*r) + " shared bit",
                   "clear with " + std::to_string(inTree.size()) + " extents of the tree naming it",
                   "set");
            }
          }
        }
      }
      continue;
    }
    std::map<uint64_t, int64_t> counted;
    status = StoreCounts(&session, store, byBlock, &counted);
    if (status != TSK_OK) {
      Find(&findings, where + " reference counts", TSK_ReturnStatusToString(status), "readable");
      continue;
    }
    for (const auto& [b, named] : byBlock) {
      auto c = counted.find(b);
      const int64_t count = c == counted.end() ? 0 : c->second;
      if (count != static_cast<int64_t>(named.size())) {
        std::string by;
        for (size_t k = 0; k < named.size() && k < 4; k++) {
          by += (k == 0 ? "" : ", ") + refText(named[k]);
        }
        Find(&findings, where + " references of block " + std::to_string(b), std::to_string(count),
             std::to_string(named.size()) + " (" + by + (named.size() > 4 ? ", ..." : "") + ")");
      }
    }
    for (const auto& [b, count] : counted) {
      if (count != 0 && byBlock.count(b) == 0) {
        Find(&findings, where + " references of block " + std::to_string(b), std::to_string(count),
             "0 (no extent names it)");
      }
    }
  }
  session.End(TSK_OK);
  return findings;
}

}  // namespace fstest
