#include "kolm/fs/obj_path.h"

#include <algorithm>
#include <unordered_set>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/fs/node.h"
#include "kolm/logical/cache_iterators.h"
#include "kolm/logical/llog.h"
#include "kolm/logical/log_record.h"
#include "kolm/logical/logical_context.h"
#include "kolm/logical/session.h"
#include "kolm/platform/log.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/storage/journal.h"
#include "kolm/trees/interval.h"

namespace {

using Entry = KOLMFSNodeCache::Entry;

// The entry at exactly {dirId, KEY_DIRENT, hashWord}, which must name objId:
// a back pointer whose entry is gone or names another object (a stale one)
// gives TSK_NOT_FOUND rather than a wrong name.
TSK_ReturnStatus EntryNameOf(KOLMLogical::Session* session, uint64_t objId, uint64_t dirId,
                             KOLMNameHash hashWord, std::string* name) {
  if (dirId == 0) {
    return TSK_NOT_FOUND;  // no back pointer
  }
  KOLMFileSysTreeVal val;
  TSK_ReturnStatus status =
      session->FSLookup(KOLMFileSysTreeKey::Make(dirId, KEY_DIRENT, hashWord), &val);
  if (status != TSK_OK) {
    return status;
  }
  KOLMFileSysTreeValDir dir;
  status = KOLMFileSysTreeValDir::Decode(val.bytes, sizeof val.bytes, &dir);
  if (status != TSK_OK) {
    return status;
  }
  if (dir.objId != objId) {
    return TSK_NOT_FOUND;
  }
  if (name != nullptr) {
    *name = std::move(dir.name);
  }
  return TSK_OK;
}

static_assert(KOLM_MAX_PATH_COMPONENTS == 2048, "the log line names the limit");

void LogLoopOrTooDeep(const char* serverName, uint64_t objId) {
  Log("FS: %s: path of objId %lu loops or exceeds 2048 components\n", serverName, objId);
}

}  // namespace

TSK_ReturnStatus KOLMGetNameInParent(KOLMLogical::Session* session, uint64_t objId,
                                     const KOLMDirPtr* dirPtr, uint64_t* parentId,
                                     std::string* name) {
  if (objId == KOLM_ROOT_OBJ_ID) {
    if (parentId != nullptr) {
      *parentId = KOLM_ROOT_OBJ_ID;
    }
    if (name != nullptr) {
      name->clear();
    }
    return TSK_OK;
  }
  KOLMDirPtr ptr;
  if (dirPtr != nullptr) {
    ptr = *dirPtr;
  } else {
    const TSK_ReturnStatus status = KOLMLookupParentDir(session, objId, &ptr.dirId, &ptr.hashWord);
    if (status != TSK_OK) {
      return status;
    }
  }
  const TSK_ReturnStatus status = EntryNameOf(session, objId, ptr.dirId, ptr.hashWord, name);
  if (status == TSK_OK && parentId != nullptr) {
    *parentId = ptr.dirId;
  }
  return status;
}

TSK_ReturnStatus KOLMReverseLookup(KOLMLogical::Session* session, uint64_t objId,
                                   const KOLMDirPtr* firstDirPtr, std::string* path,
                                   uint64_t* count) {
  path->clear();
  path->reserve(4096);
  *count = 0;
  // Each name is appended reversed and the whole path reversed at the end,
  // so the walk from the object up needs no second buffer.
  std::unordered_set<uint64_t> met;
  std::string name;
  const KOLMDirPtr* ptr = firstDirPtr;
  for (uint64_t cur = objId; cur != KOLM_ROOT_OBJ_ID;) {
    if (*count == KOLM_MAX_PATH_COMPONENTS || !met.insert(cur).second) {
      LogLoopOrTooDeep(session->LogName(), objId);
      return TSK_INVALID_STATE;
    }
    uint64_t parent = 0;
    const TSK_ReturnStatus status = KOLMGetNameInParent(session, cur, ptr, &parent, &name);
    if (status != TSK_OK) {
      return status;
    }
    ptr = nullptr;
    if (!path->empty()) {
      path->push_back('/');
    }
    path->append(name.rbegin(), name.rend());
    ++*count;
    cur = parent;
  }
  std::reverse(path->begin(), path->end());
  return TSK_OK;
}

TSK_ReturnStatus KOLMGetFileName(KOLMLogical::Session* session, uint64_t objId, std::string* name) {
  KOLMFileSysTreeValStat stat;
  TSK_ReturnStatus status = KOLMGetStat(session, objId, &stat);
  if (status != TSK_OK) {
    return status;
  }
  if (stat.type != KOLM_OBJ_FILE) {
    return TSK_BAD_PARAM;
  }
  KOLMDirPtr ptr;
  status = KOLMLookupParentDir(session, objId, &ptr.dirId, &ptr.hashWord);
  if (status != TSK_OK) {
    return status;
  }
  if (ptr.dirId == 0) {
    name->clear();  // no link left
    return TSK_OK;
  }
  status = KOLMGetNameInParent(session, objId, &ptr, nullptr, name);
  if (status != TSK_OK) {
    Log("FS: Failed to get file name of objId %lu. Error : %s\n", objId,
        TSK_ReturnStatusToString(status));
  }
  return status;
}

TSK_ReturnStatus KOLMGetNameAndParentLocked(KOLMLogical::Session* session, uint64_t objId,
                                            bool exclusive, std::string* name, uint64_t* parentId,
                                            std::vector<Entry*>* held) {
  if (name != nullptr) {
    name->clear();
  }
  Entry* node = nullptr;
  TSK_ReturnStatus status =
      exclusive ? session->FSTryGetExcl(objId, true, &node) : session->FSTryGetShared(objId, &node);
  if (status != TSK_OK) {
    return status;
  }
  if (held != nullptr) {
    held->push_back(node);
  }
  uint64_t parent = 0;
  KOLMNameHash hashWord = 0;
  status = KOLMLookupParentDir(session, objId, &parent, &hashWord);
  if (status != TSK_OK) {
    Log("FS: Failed to get parent of objId: %lu: %s\n", objId, TSK_ReturnStatusToString(status));
    return status;
  }
  if (parentId != nullptr) {
    *parentId = parent;
  }
  if (objId == KOLM_ROOT_OBJ_ID) {
    return TSK_OK;  // its own parent, without a name
  }
  // Any other object that is its own parent is a loop, which the walk sees.
  return EntryNameOf(session, objId, parent, hashWord, name);
}

TSK_ReturnStatus KOLM_GetObjPathVec(KOLMLogicalContext* server, KOLMLogical::Session* session,
                                    uint64_t objId, bool exclusive,
                                    std::vector<std::string>* components, uint64_t* parentId,
                                    uint64_t maxComponents) {
  // Nodes this walk locked, to give back on contention. Nodes the session
  // held before the walk stay held: they are the caller's.
  std::vector<Entry*> held;
  std::unordered_set<uint64_t> met;
  const auto heldBySession = [session](uint64_t id) {
    Entry* e = nullptr;
    return session->Find(KOLMFSNodeCacheKey{session->curVolume, session->curSnapId, id}, &e) ==
           TSK_OK;
  };
  const char* serverName = server != nullptr ? server->GetName() : session->LogName();
  const auto fail = [&](uint64_t cur, TSK_ReturnStatus status) {
    Log("FS: %s:%s: GetObjPath failed: 0x%lx/0x%lx: %s\n", serverName,
        KOLMUUIDText(session->curVolume).text, cur, objId, TSK_ReturnStatusToString(status));
    return status;
  };

  for (;;) {
    components->clear();
    met.clear();
    uint64_t cur = objId;
    TSK_ReturnStatus status = TSK_OK;
    bool curHeldBefore = false;
    for (;;) {
      curHeldBefore = heldBySession(cur);
      const size_t numHeld = held.size();
      std::string name;
      uint64_t parent = 0;
      status = KOLMGetNameAndParentLocked(session, cur, exclusive, &name, &parent, &held);
      if (curHeldBefore && held.size() > numHeld) {
        held.pop_back();  // the node waited for, or one of the caller's: held once already
      }
      if (status != TSK_OK) {
        break;
      }
      if (cur == objId && parentId != nullptr) {
        *parentId = parent;
      }
      if (cur == KOLM_ROOT_OBJ_ID || maxComponents == 0) {
        break;
      }
      met.insert(cur);
      if (components->size() == KOLM_MAX_PATH_COMPONENTS || met.count(parent) != 0) {
        LogLoopOrTooDeep(serverName, objId);
        status = TSK_INVALID_STATE;
        break;
      }
      components->push_back(std::move(name));
      if (components->size() >= maxComponents) {
        break;
      }
      cur = parent;
    }
    if (status == TSK_OK) {
      std::reverse(components->begin(), components->end());
      return TSK_OK;
    }

    const TSK_ReturnStatus released = session->FSReleaseAll(held);
    held.clear();
    if (released != TSK_OK) {
      return fail(cur, released);
    }
    if (status != TSK_WOULD_BLOCK) {
      return fail(cur, status);
    }
    // Wait for the contended node holding nothing of this walk, then start
    // over from the object: the path may have changed meanwhile.
    Entry* node = nullptr;
    status = exclusive ? session->FSGetExcl(cur, &node, true) : session->FSGetShared(cur, &node);
    if (status != TSK_OK) {
      return fail(cur, status);
    }
    if (!curHeldBefore) {
      held.push_back(node);
    }
  }
}

TSK_ReturnStatus KOLM_GetObjPath(KOLMLogicalContext* server, KOLMLogical::Session* session,
                                 uint64_t objId, bool exclusive, std::string* path) {
  std::vector<std::string> components;
  const TSK_ReturnStatus status =
      KOLM_GetObjPathVec(server, session, objId, exclusive, &components, nullptr, UINT32_MAX);
  if (status != TSK_OK) {
    return status;
  }
  std::string out;
  for (const std::string& c : components) {
    out.push_back('/');
    out += c;
  }
  *path = std::move(out);
  return TSK_OK;
}

uint64_t KOLMLogicalMaxRecordBytes(const KOLMLogical::Session* session) {
  if (session->log == nullptr) {
    return UINT64_MAX;
  }
  const KOLMJournalNS::Journal& journal = session->log->journal();
  const uint64_t total = journal.GetTotalSize();
  const uint64_t bs = journal.BlockSize();
  if (total == 0 || bs == 0) {
    return UINT64_MAX;
  }
  // A record, with its header and footer rounded up to whole blocks, must
  // stay below the journal's whole size.
  const uint64_t room = total - bs;
  return room > KOLMJournalNS::kRecordOverhead ? room - KOLMJournalNS::kRecordOverhead : 0;
}

TSK_ReturnStatus KOLMFileSysTreeAdjustRefCount(KOLMLogicalContext* server,
                                               KOLMLogical::Session* session,
                                               const ZARNUUID& volume, uint64_t snapId,
                                               int64_t delta) {
  return KOLMFileSysTreeAdjustRefCountWithin(server, session, volume, snapId, delta,
                                             KOLMLogicalMaxRecordBytes(session));
}

TSK_ReturnStatus KOLMFileSysTreeAdjustRefCountWithin(KOLMLogicalContext* server,
                                                     KOLMLogical::Session* session,
                                                     const ZARNUUID& volume, uint64_t snapId,
                                                     int64_t delta, uint64_t maxRecordBytes) {
  // The session's record as the commit would encode it: what is not a
  // reference count stays as it is during the walk, and each reference entry
  // takes at most the size of a defined one. Touching extents' changes join
  // in the cache, but their combined counts may part again where the counts
  // below differ: each extent walked is taken for an entry of its own.
  uint64_t recordBytes = 0;
  KOLMLogical::Encoder::CacheEncSize(session->cache, &recordBytes);
  uint64_t refBytes = 0;
  for (const auto& [key, entry] : session->cache.ref.map()) {
    refBytes += KOLMLogical::EntryEncSize(entry.interval);
  }
  const uint64_t otherBytes = recordBytes - refBytes;
  const uint64_t refEntryBytes = KOLMLogical::EntryEncSize(KOLMRefCountInterval::Defined(
      KOLMRefCountTreeKey::Make(0), KOLMRefCountTreeVal::Make(1, 1)));
  uint64_t refEntries = session->cache.ref.size();

  const ZARNUUID savedVolume = session->curVolume;
  const uint64_t savedSnapId = session->curSnapId;
  std::shared_ptr<KOLMFileSysTree> savedTree = session->curTree;

  using W = KOLMFileSysRcrdWord0;
  const bool lite = (server->GetFeatureBits() & KOLMFeatureRefTreeLite) != 0;
  KOLMFSExtentCache::StackedIterator it;
  TSK_ReturnStatus status = session->FSChangeCurrent(volume, snapId);
  if (status == TSK_OK) {
    status = session->FSScan(KOLMFileSysTreeKey{}, KOLMLimits<KOLMFileSysTreeKey>::Max(), &it);
  }
  while (status == TSK_OK && !it.AtEnd()) {
    const KOLMFileSysInterval& cur = it.Current();
    if (cur.defined() && W::IsExtent(cur.start, cur.value)) {
      KOLMChunkStore* store = nullptr;
      uint64_t blk = 0;
      status = server->DCSBlkNumInfo(W::Pblk(cur.value), &store, &blk);
      if (status != TSK_OK) {
        break;
      }
      // In lite mode a shared extent's blocks are not counted per snapshot.
      if (!(lite && (W::Get(cur.value) & W::kShared) != 0)) {
        status = session->RefAdjustRange(store, {blk, W::Nblks(cur.value)}, delta);
        if (status != TSK_OK) {
          break;
        }
        refEntries++;
        const uint64_t bytes = otherBytes + refEntries * refEntryBytes;
        if (bytes > maxRecordBytes) {
          Log("FS: Reference walk stopped: %lu bytes of changes pass the log record limit of "
              "%lu\n",
              static_cast<unsigned long>(bytes), static_cast<unsigned long>(maxRecordBytes));
          status = TSK_NO_RESOURCES;
          break;
        }
      }
    }
    status = it.AdvanceThroughUndefined();
  }

  session->curVolume = savedVolume;
  session->curSnapId = savedSnapId;
  session->curTree = std::move(savedTree);
  if (status != TSK_OK) {
    Log("FS: Failed to bump ref-count: %s\n", TSK_ReturnStatusToString(status));
  }
  return status;
}
