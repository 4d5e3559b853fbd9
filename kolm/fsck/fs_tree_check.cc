#include "kolm/fsck/fs_tree_check.h"

#include <algorithm>
#include <cinttypes>
#include <map>
#include <optional>
#include <tuple>

#include "kolm/btree/btree_glue.h"
#include "kolm/btree/vxt.h"
#include "kolm/fs/node.h"
#include "kolm/logical/cache_iterators.h"
#include "kolm/logical/session.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/platform/log.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/trees/durable_map.h"
#include "kolm/trees/tree_instances.h"
#include "kolm/volume/vol_context.h"

namespace KOLMFsckNS {

namespace {

std::string Hex(uint64_t v) {
  std::ostringstream os;
  os << "0x" << std::hex << v;
  return os.str();
}

// Both ends of a scan over every key of the tree.
void FullRange(KOLMFileSysTreeKey* first, KOLMFileSysTreeKey* last) {
  *first = KOLMFileSysTreeKey{};
  for (uint8_t& b : last->bytes) {
    b = 0xff;
  }
}

}  // namespace

FSTreeCheck::FSTreeCheck(CheckContext* context)
    : context_(context), params_(context->params), session_(context->session) {}

std::string FSTreeCheck::KeyText(uint64_t objId, uint8_t type, uint64_t word) {
  return KOLMFileSysKeyText(KOLMFileSysTreeKey::Make(objId, type, word));
}

std::string FSTreeCheck::SnapText() const {
  return "snap(" + KOLMUUIDToString(session_->curVolume) + ":" +
         std::to_string(session_->curSnapId) + ")";
}

bool FSTreeCheck::VerifyType(uint8_t statType, uint8_t posixType) {
  switch (statType) {
    case KOLM_OBJ_FILE:
      return posixType == KOLM_DT_REG;
    case KOLM_OBJ_DIR:
      return posixType == KOLM_DT_DIR;
    case KOLM_OBJ_SYMLINK:
      return posixType == KOLM_DT_LNK;
    case KOLM_OBJ_DEVNODE:
      return posixType == KOLM_DT_FIFO || posixType == KOLM_DT_CHR || posixType == KOLM_DT_BLK ||
             posixType == KOLM_DT_SOCK;
    default:
      return false;
  }
}

void FSTreeCheck::HandleErrMsg(std::ostringstream& stream) {
  ReplaceFinding(params_, stream.str());
  stream.str("");
  stream.clear();
}

TSK_ReturnStatus FSTreeCheck::ValidateAndInsertDirEnt(const KOLMFileSysTreeValDir& entry) {
  const uint8_t t = entry.posix;
  switch (t) {
    case KOLM_DT_FIFO:
    case KOLM_DT_CHR:
    case KOLM_DT_DIR:
    case KOLM_DT_BLK:
    case KOLM_DT_REG:
    case KOLM_DT_LNK:
    case KOLM_DT_SOCK:
      dirEntMap.emplace(entry.objId, entry);
      break;
    case KOLM_DT_UNKNOWN:
      break;
    default: {
      // Left out of the map, so the object's stat may also be reported as
      // unnamed; the entry itself is a finding of its own.
      std::ostringstream os;
      os << "ERROR: Invalid posix type found - " << static_cast<unsigned>(t);
      HandleErrMsg(os);
      break;
    }
  }
  return TSK_OK;
}

TSK_ReturnStatus FSTreeCheck::ValidateTree(KOLMPhysicalTxn* txn) {
  KOLMFileSysTree* tree = session_->curTree.get();
  KOLMBtreeAccessCtx ctx(tree->chunk(), txn, 0);
  const TSK_ReturnStatus status = ctx.HandleError(oc_vxt_op_validate_b(ctx.wu(), tree->state()));
  if (status != TSK_OK) {
    std::ostringstream os;
    os << "ERROR: fs tree of " << SnapText() << " at block " << tree->rootBlock()
       << " is not valid, actual=" << TSK_ReturnStatusToString(status) << ", expected=TSK_OK";
    HandleErrMsg(os);
  }
  return status;
}

void FSTreeCheck::VerifyStamps(const KOLMBTreeStats& stats) {
  // Stamps are the trees' own, not snapshot ids: a node a tree writes takes
  // its root's stamp and a clone's root is stamped above its source's, so no
  // node of a healthy tree is stamped above its root, which is the reference
  // (the root's own line stays for the text; it cannot fire).
  const uint64_t ref = stats.rootStamp;
  const std::string uuid = KOLMUUIDToString(session_->curVolume);
  Log("FSTreeCheck: Btree Snap stats for volUUID~snapId: %s~%" PRIu64 " rootPageSid:%" PRIu64
      " intPagesMinSid:%" PRIu64 " intPagesMaxSid:%" PRIu64 " leafPageMinSid:%" PRIu64
      " leafPageMaxSid:%" PRIu64 " maxSnapId:%" PRIu64 "\n",
      uuid.c_str(), session_->curSnapId, stats.rootStamp, stats.intPagesMinSid,
      stats.intPagesMaxSid, stats.leafPageMinSid, stats.leafPageMaxSid, ref);
  const struct {
    const char* what;
    uint64_t stamp;
    bool present;
  } kinds[] = {
      {"snapshot Id of root:", stats.rootStamp, true},
      {"snapshot Id of intPage:", stats.intPagesMaxSid, stats.indexNodes != 0},
      {"snapshot Id of leafPage:", stats.leafPageMaxSid, stats.leafNodes != 0},
  };
  for (const auto& k : kinds) {
    if (k.present && k.stamp > ref) {
      std::ostringstream os;
      os << "ERROR: " << k.what << k.stamp << " "
         << " does not match largest snapId:" << ref << ", actual=" << k.stamp
         << ", expected=" << ref << "\n";
      AppendFinding(params_, os.str());
    }
  }
}

TSK_ReturnStatus FSTreeCheck::Run() {
  KOLMVolContext* server = params_->server;
  const ZARNUUID volume = session_->curVolume;
  const uint64_t snapId = session_->curSnapId;
  const std::string uuid = KOLMUUIDToString(volume);
  Log("FSTreeCheck: Verifying FS Tree for volUUID~snapId: %s~%" PRIu64 "\n", uuid.c_str(), snapId);
  if (params_->out != nullptr) {
    *params_->out << "Verifying snap   " << uuid << "~" << snapId << " ...\n";
  }
  if (session_->curTree == nullptr || !session_->curTree->opened()) {
    return TSK_INVALID_STATE;
  }

  // The structure check and the statistics, in the driver's physical
  // transaction when there is one. A tree the engine finds damaged is one
  // finding; its records are not walked.
  bool valid = false;
  KOLMBTreeStats stats;
  TSK_ReturnStatus status = TSK_OK;
  {
    KOLMPhysicalTxn* txn = server->GetFiberLocalPtxn();
    std::optional<KOLMPhysicalTxn> own;
    if (txn == nullptr) {
      own.emplace(server, false, static_cast<uint32_t>(KOLMDefaultPLogPagesPerTxn), true);
      txn = &*own;
    }
    valid = ValidateTree(txn) == TSK_OK;
    status = session_->curTree->GetStats(txn, stats);
    if (own.has_value()) {
      own->Commit(false);
    }
  }
  if (status != TSK_OK) {
    return valid ? status : TSK_OK;
  }
  if (!(volume == server->GetMgmtVolUUID())) {
    VerifyStamps(stats);
  }
  if (!valid) {
    return TSK_OK;
  }

  // The root directory, which no entry names.
  KOLMFileSysTreeValDir root;
  root.posix = KOLM_DT_DIR;
  root.inserted = 0;
  dirEntMap[KOLM_ROOT_OBJ_ID] = root;

  status = PopulateMaps();
  if (status != TSK_OK) {
    return status;
  }

  KOLMVolSnapTreeNS::VolSnapView view(session_);
  KOLMVolSnapTreeValSnapInfo info;
  status = view.LookupSnapshot(volume, snapId, &info);
  if (status != TSK_OK) {
    return status;
  }
  const int64_t expected = static_cast<int64_t>(totalBlks);
  if (params_->needsFix && info.numBlks != expected) {
    Log("FSTreeCheck: %s: snap(%lu).numBlks is corrupted, actual=%ld, expected=%ld, fixing\n",
        server->GetName(), static_cast<unsigned long>(snapId), static_cast<long>(info.numBlks),
        static_cast<long>(expected));
    // A rewritten record's counters are added to the stored ones.
    KOLMVolSnapTreeValSnapInfo delta = info;
    delta.numBlks = expected - info.numBlks;
    delta.numObjs = 0;
    delta.sharedBlks = 0;
    status = view.UpdateSnapshot(delta, false);
    if (status != TSK_OK) {
      Log("FSTreeCheck: %s: error fixing snap(%ld).numBlks: %s\n", server->GetName(),
          static_cast<long>(snapId), TSK_ReturnStatusToString(status));
      return status;
    }
    status = view.LookupSnapshot(volume, snapId, &info);
    if (status != TSK_OK) {
      return status;
    }
    if (info.numBlks == expected) {
      ++context_->repairs;
      if (context_->stopAfterRepair) {
        return TSK_INTERRUPTED;
      }
    }
  }
  std::ostringstream os;
  if (info.numBlks != expected) {
    os << "ERROR: snap(" << uuid << ":" << snapId << ").numBlks is corrupted"
       << ", actual=" << info.numBlks << ", expected=" << expected;
    HandleErrMsg(os);
  }

  // The second pass: every record against the maps.
  KOLMFileSysTreeKey first, last;
  FullRange(&first, &last);
  KOLMFSExtentCache::StackedIterator it;
  status = session_->FSScan(first, last, &it);
  if (status != TSK_OK) {
    return status;
  }
  while (!it.AtEnd()) {
    const KOLMFileSysInterval& cur = it.Current();
    const KOLMFileSysTreeKey& key = cur.start;
    const uint8_t type = key.type();
    const uint64_t o = key.objId();
    if (type == 0 || type > KEY_AV_METADATA) {
      Log("FSTreeCheck: Found invalid key type - %lu\n", static_cast<unsigned long>(type));
      return TSK_FAILURE;
    }
    switch (type) {
      case KEY_STAT: {
        KOLMFileSysTreeValStat stat;
        if (KOLMFileSysTreeValStat::Decode(cur.value.bytes, sizeof cur.value.bytes, &stat) !=
            TSK_OK) {
          break;  // reported by the first pass
        }
        const auto n = numBlkMap.find(o);
        const uint64_t counted = n == numBlkMap.end() ? 0 : n->second;
        if (stat.blocks != counted) {
          os << "ERROR: stat(" << o << ").blocks is corrupted"
             << ", actual=" << stat.blocks << ", expected=" << counted;
          HandleErrMsg(os);
        }
        if (stat.type == KOLM_OBJ_XATTR) {
          if (xattrMap.count(o) == 0) {
            os << "ERROR: Did not find extattr corresponding to"
               << " xattr stat for objId - " << o;
            HandleErrMsg(os);
          }
          break;
        }
        const auto d = dirEntMap.find(o);
        if (d == dirEntMap.end()) {
          os << "ERROR: Did not find dirent corresponding to"
             << " stat for objId - " << o;
          HandleErrMsg(os);
        } else if (!VerifyType(stat.type, d->second.posix)) {
          os << "ERROR: Detected mismatch between stat and"
             << " file posix type for objId - " << o;
          HandleErrMsg(os);
        }
        if (stat.type == KOLM_OBJ_FILE) {
          accessCountSet.erase(o);
          avMetadataSet.erase(o);
        }
        break;
      }
      case KEY_FILE:
      case KEY_DIRENT:
        if (statMap.count(o) == 0) {
          os << "ERROR: Did not find stat entry for key - " << KOLMFileSysKeyText(key)
             << " val - " << KOLMFileSysTreeValPair{key, cur.value};
          HandleErrMsg(os);
        }
        break;
      case KEY_DIR_PTR: {
        KOLMFileSysTreeValDirPtr ptr;
        if (KOLMFileSysTreeValDirPtr::Decode(cur.value.bytes, sizeof cur.value.bytes, &ptr) ==
                TSK_OK &&
            dirEntMap.count(ptr.dirId) == 0) {
          os << "ERROR: Did not find parent directory for"
             << " objId - " << o;
          HandleErrMsg(os);
        }
        break;
      }
      default:
        break;
    }
    status = it.AdvanceThroughUndefined();
    if (status != TSK_OK) {
      return status;
    }
  }

  // What is left names no file; the ids in order, so that a run's text is stable.
  const struct {
    const std::unordered_set<uint64_t>& left;
    const char* text;
  } extras[] = {
      {accessCountSet, "ERROR: Extra access count entry of non-existing objId - "},
      {avMetadataSet, "ERROR: Extra anti-virus metadata entry of non-existing objId - "},
  };
  for (const auto& extra : extras) {
    if (extra.left.empty()) {
      continue;
    }
    std::vector<uint64_t> ids(extra.left.begin(), extra.left.end());
    std::sort(ids.begin(), ids.end());
    for (uint64_t id : ids) {
      os << extra.text << id;
    }
    HandleErrMsg(os);
  }
  VerifyNamespace(info);
  Log("FSTreeCheck: Done with verifying FS Tree for volUUID~snapId: %s~%" PRIu64 "\n", uuid.c_str(),
      snapId);
  return TSK_OK;
}

void FSTreeCheck::MarkExtentBlocks(const KOLMFileSysTreeKey& key,
                                   const KOLMFileSysTreeValExtent& extent, uint64_t* owned,
                                   uint64_t* shared) {
  UsedBlockMap* used = context_->usedBlocks.get();
  BlockRefCounts* refs = context_->blockRefs.get();
  uint64_t size = UINT64_MAX;
  if (used != nullptr) {
    size = used->size();
  }
  if (refs != nullptr) {
    size = std::min(size, refs->Size());
  }
  // An extent reaching past the payload is marked only as far as the maps go.
  const uint64_t first = extent.pblkoff;
  uint64_t end = first + extent.nblks;
  if (end < first || end > size) {
    std::ostringstream os;
    os << "ERROR: extent" << KeyText(key.objId(), KEY_FILE, key.word1()) << " of blocks " << first
       << "+" << extent.nblks << " reaches past the data payload, actual="
       << (end < first ? std::string("overflow") : std::to_string(end)) << ", expected=at most "
       << size;
    HandleErrMsg(os);
    end = std::max(first, size);
  }
  uint64_t fresh = 0;
  for (uint64_t d = first; d < end; d++) {
    if (refs != nullptr) {
      refs->Add(d);
    }
    if (used == nullptr) {
      continue;
    }
    if (!(*used)[d]) {
      fresh++;
      (*used)[d] = true;
    } else if (refs == nullptr && !extent.shared) {
      // Without reference counts a block reached twice must say so.
      std::ostringstream os;
      os << "ERROR: "
         << "shared bit "
         << "1"
         << " objId:" << key.objId() << " volUUID:" << KOLMUUIDToString(session_->curVolume)
         << " snapshotId:" << session_->curSnapId << " blknum:" << d << ", actual=" << 0
         << ", expected="
         << "1"
         << "\n";
      AppendFinding(params_, os.str());
    }
  }
  (extent.shared ? *shared : *owned) += fresh;
}

TSK_ReturnStatus FSTreeCheck::PopulateMaps() {
  KOLMFileSysTreeKey first, last;
  FullRange(&first, &last);
  KOLMFSExtentCache::StackedIterator it;
  TSK_ReturnStatus status = session_->FSScan(first, last, &it);
  if (status != TSK_OK) {
    return status;
  }
  const bool mark = context_->usedBlocks != nullptr || context_->blockRefs != nullptr;
  uint64_t owned = 0, shared = 0;
  while (!it.AtEnd()) {
    const KOLMFileSysInterval& cur = it.Current();
    const KOLMFileSysTreeKey& key = cur.start;
    const uint8_t* bytes = cur.value.bytes;
    constexpr size_t avail = sizeof cur.value.bytes;
    const uint64_t o = key.objId();
    const uint64_t word = key.word1();
    TSK_ReturnStatus decoded = TSK_OK;
    switch (key.type()) {
      case KEY_DIRENT: {
        KOLMFileSysTreeValDir entry;
        decoded = KOLMFileSysTreeValDir::Decode(bytes, avail, &entry);
        if (decoded == TSK_OK) {
          dirEnts_.push_back({o, word, entry.objId});
          ValidateAndInsertDirEnt(entry);
        }
        break;
      }
      case KEY_STAT: {
        KOLMFileSysTreeValStat stat;
        decoded = KOLMFileSysTreeValStat::Decode(bytes, avail, &stat);
        if (decoded == TSK_OK) {
          statMap.emplace(o, stat);
        }
        break;
      }
      case KEY_ACCESS_COUNT: {
        KOLMFileSysTreeValAccessCount count;
        decoded = KOLMFileSysTreeValAccessCount::Decode(bytes, avail, &count);
        if (decoded == TSK_OK) {
          accessCountSet.insert(word);
        }
        break;
      }
      case KEY_AV_METADATA: {
        KOLMFileSysTreeValAV av;
        decoded = KOLMFileSysTreeValAV::Decode(bytes, avail, &av);
        if (decoded == TSK_OK) {
          avMetadataSet.insert(o);
        }
        break;
      }
      case KEY_XATTR_DIR: {
        KOLMFileSysTreeValExtAttr x;
        decoded = KOLMFileSysTreeValExtAttr::Decode(bytes, avail, &x);
        if (decoded == TSK_OK) {
          xattrNames_[o] += x.name.size() + 1;
          if (!x.embedded) {
            xattrMap.emplace(x.dataId, std::make_pair(o, x));
            xattrEnts_.push_back({o, word, x.dataId});
          }
        }
        break;
      }
      case KEY_FILE: {
        if ((bytes[0] & 1) != 0) {
          KOLMFileSysTreeValEmbedded e;
          decoded = KOLMFileSysTreeValEmbedded::Decode(bytes, avail, &e);
          break;
        }
        KOLMFileSysTreeValExtent x;
        decoded = KOLMFileSysTreeValExtent::Decode(bytes, avail, &x);
        if (decoded != TSK_OK) {
          break;
        }
        numBlkMap[o] += x.nblks;
        totalBlks += x.nblks;
        if (mark) {
          MarkExtentBlocks(key, x, &owned, &shared);
        }
        break;
      }
      case KEY_DIR_PTR: {
        KOLMFileSysTreeValDirPtr ptr;
        decoded = KOLMFileSysTreeValDirPtr::Decode(bytes, avail, &ptr);
        if (decoded == TSK_OK) {
          backPtrs_.push_back({o, word, ptr.dirId, KOLMNameHashWord(ptr.nameHash, ptr.index)});
        }
        break;
      }
      default:
        break;
    }
    if (decoded != TSK_OK) {
      std::ostringstream os;
      os << "ERROR: record" << KeyText(o, key.type(), word)
         << " does not decode, actual=" << TSK_ReturnStatusToString(decoded) << ", expected=TSK_OK";
      HandleErrMsg(os);
    }
    status = it.AdvanceThroughUndefined();
    if (status != TSK_OK) {
      return status;
    }
  }
  Log("FSTreeCheck: Block owned by volUUID~snapId: %s~%" PRIu64
      " number of blks owned:%lu number of blks shared: %lu\n",
      KOLMUUIDToString(session_->curVolume).c_str(), session_->curSnapId,
      static_cast<unsigned long>(owned), static_cast<unsigned long>(shared));
  AdjustNumBlkMap();
  return TSK_OK;
}

void FSTreeCheck::AdjustNumBlkMap() {
  for (const auto& [dataId, owner] : xattrMap) {
    const auto n = numBlkMap.find(dataId);
    if (n != numBlkMap.end()) {
      const uint64_t blocks = n->second;  // the insert below may move it
      numBlkMap[owner.first] += blocks;
    }
  }
}

void FSTreeCheck::VerifyNamespace(const KOLMVolSnapTreeValSnapInfo& info) {
  std::ostringstream os;
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> entryAt;  // (dir, hash word) -> object
  std::unordered_map<uint64_t, uint64_t> namedBy;             // object -> entries naming it
  std::unordered_map<uint64_t, uint64_t> entriesIn;           // directory -> its entries
  for (const DirEnt& e : dirEnts_) {
    entryAt.emplace(std::make_pair(e.dirId, e.hashWord), e.objId);
    namedBy[e.objId]++;
    entriesIn[e.dirId]++;
  }

  // Back pointers: each names its entry under the key that entry gives it.
  std::map<std::tuple<uint64_t, uint64_t, uint64_t>, uint64_t> exact;
  for (const BackPtr& p : backPtrs_) {
    const auto e = entryAt.find({p.dirId, p.hashWord});
    const uint64_t keyHash = KOLMDirPtrHash(p.dirId, p.hashWord);
    if (e == entryAt.end() || e->second != p.objId) {
      os << "ERROR: dirent" << KeyText(p.dirId, KEY_DIRENT, p.hashWord) << " of back pointer"
         << KeyText(p.objId, KEY_DIR_PTR, p.keyWord) << ", actual="
         << (e == entryAt.end() ? std::string("none") : "objId - " + std::to_string(e->second))
         << ", expected=objId - " << p.objId;
      HandleErrMsg(os);
    } else if (KOLMNameHashOf(p.keyWord) != keyHash) {
      os << "ERROR: back pointer" << KeyText(p.objId, KEY_DIR_PTR, p.keyWord)
         << " key hash, actual=" << Hex(KOLMNameHashOf(p.keyWord)) << ", expected=" << Hex(keyHash);
      HandleErrMsg(os);
    } else {
      exact[{p.objId, p.dirId, p.hashWord}]++;
    }
  }
  for (const DirEnt& e : dirEnts_) {
    if (statMap.count(e.objId) == 0) {
      os << "ERROR: stat of objId - " << e.objId << " named by dirent"
         << KeyText(e.dirId, KEY_DIRENT, e.hashWord) << ", actual=none, expected=a stat record";
      HandleErrMsg(os);
      continue;
    }
    const auto n = exact.find({e.objId, e.dirId, e.hashWord});
    const uint64_t count = n == exact.end() ? 0 : n->second;
    if (count != 1) {
      os << "ERROR: back pointers of objId - " << e.objId << " to dirent"
         << KeyText(e.dirId, KEY_DIRENT, e.hashWord) << ", actual=" << count << ", expected=1";
      HandleErrMsg(os);
    }
  }

  // Link counts (a directory: 1 + its entries; others: the entries naming
  // them, when any do), attribute name sums and the object count.
  auto countOf = [](const std::unordered_map<uint64_t, uint64_t>& m, uint64_t id) -> uint64_t {
    const auto it = m.find(id);
    return it == m.end() ? 0 : it->second;
  };
  std::vector<uint64_t> ids;
  ids.reserve(statMap.size());
  for (const auto& [id, stat] : statMap) {
    ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  for (uint64_t id : ids) {
    const KOLMFileSysTreeValStat& stat = statMap.at(id);
    const uint64_t named = countOf(namedBy, id);
    if (stat.type == KOLM_OBJ_DIR) {
      const uint64_t want = 1 + countOf(entriesIn, id);
      if (stat.nlink != want) {
        os << "ERROR: stat(" << id << ").nlink is corrupted, actual=" << stat.nlink
           << ", expected=" << want;
        HandleErrMsg(os);
      }
      const uint64_t wantNamed = id == KOLM_ROOT_OBJ_ID ? 0 : 1;
      if (named > wantNamed) {
        os << "ERROR: directory objId - " << id << " named by dirents, actual=" << named
           << ", expected=" << wantNamed;
        HandleErrMsg(os);
      }
    } else if (stat.type != KOLM_OBJ_XATTR && named != 0 && stat.nlink != named) {
      os << "ERROR: stat(" << id << ").nlink is corrupted, actual=" << stat.nlink
         << ", expected=" << named;
      HandleErrMsg(os);
    }
    const uint64_t names = countOf(xattrNames_, id);
    if (stat.xattr != names) {
      os << "ERROR: stat(" << id << ").xattr is corrupted, actual=" << stat.xattr
         << ", expected=" << names;
      HandleErrMsg(os);
    }
  }
  const int64_t objs = static_cast<int64_t>(statMap.size() - statMap.count(KOLM_ROOT_OBJ_ID));
  if (info.numObjs != objs) {
    os << "ERROR: " << SnapText() << ".numObjs is corrupted, actual=" << info.numObjs
       << ", expected=" << objs;
    HandleErrMsg(os);
  }
  // Each value object is named by one attribute entry.
  std::unordered_map<uint64_t, uint64_t> valueNamedBy;
  for (const XattrEnt& x : xattrEnts_) {
    valueNamedBy[x.dataId]++;
  }
  for (const XattrEnt& x : xattrEnts_) {
    const auto s = statMap.find(x.dataId);
    if (s == statMap.end() || s->second.type != KOLM_OBJ_XATTR) {
      os << "ERROR: extattr" << KeyText(x.ownerId, KEY_XATTR_DIR, x.keyWord) << " names objId - "
         << x.dataId << ", actual="
         << (s == statMap.end() ? std::string("no stat") : "type " + std::to_string(s->second.type))
         << ", expected=type 4";
      HandleErrMsg(os);
    }
    auto named = valueNamedBy.find(x.dataId);
    if (named->second > 1) {
      os << "ERROR: extattr entries naming objId - " << x.dataId << ", actual=" << named->second
         << ", expected=1";
      HandleErrMsg(os);
      named->second = 0;  // reported once
    }
  }
  VerifyReach(namedBy);
}

void FSTreeCheck::VerifyReach(const std::unordered_map<uint64_t, uint64_t>& namedBy) {
  // Directory -> the directories its entries name.
  std::unordered_multimap<uint64_t, uint64_t> children;
  for (const DirEnt& e : dirEnts_) {
    const auto s = statMap.find(e.objId);
    if (s != statMap.end() && s->second.type == KOLM_OBJ_DIR) {
      children.emplace(e.dirId, e.objId);
    }
  }
  std::unordered_set<uint64_t> reached;
  auto walk = [&](uint64_t from) {
    std::vector<uint64_t> todo{from};
    reached.insert(from);
    while (!todo.empty()) {
      const uint64_t dir = todo.back();
      todo.pop_back();
      const auto [lo, hi] = children.equal_range(dir);
      for (auto it = lo; it != hi; ++it) {
        if (reached.insert(it->second).second) {
          todo.push_back(it->second);
        }
      }
    }
  };
  walk(KOLM_ROOT_OBJ_ID);
  // Directories no entry names are reported as such, and so is nothing below them.
  auto isDir = [&](uint64_t id) {
    const auto s = statMap.find(id);
    return s != statMap.end() && s->second.type == KOLM_OBJ_DIR;
  };
  std::vector<uint64_t> detached;
  for (const auto& [id, stat] : statMap) {
    if (stat.type != KOLM_OBJ_DIR || reached.count(id) != 0) {
      continue;
    }
    if (namedBy.count(id) == 0) {
      walk(id);
    } else {
      detached.push_back(id);
    }
  }
  // What is left hangs from a loop of directories: one finding for each such
  // part, naming the directory where the climb through first entries closes
  // the loop.
  std::unordered_map<uint64_t, uint64_t> parentOf;
  for (const DirEnt& e : dirEnts_) {
    if (isDir(e.objId)) {
      parentOf.emplace(e.objId, e.dirId);
    }
  }
  std::sort(detached.begin(), detached.end());
  std::ostringstream os;
  for (uint64_t id : detached) {
    if (reached.count(id) != 0) {
      continue;
    }
    std::unordered_set<uint64_t> climbed{id};
    uint64_t top = id;
    for (;;) {
      const auto p = parentOf.find(top);
      if (p == parentOf.end() || !isDir(p->second) || reached.count(p->second) != 0 ||
          !climbed.insert(p->second).second) {
        break;
      }
      top = p->second;
    }
    os << "ERROR: directory objId - " << top << " reached from the root, actual=no, expected=yes";
    HandleErrMsg(os);
    walk(top);
  }
}

}  // namespace KOLMFsckNS
