// Removing objects and adding hard links.
//
// Removing an entry (KOLMDeleteObjEntry) checks, under the locks of parent
// and object, that the name still names the object before anything changes;
// with the last link the object goes: its data, extended attributes,
// anti-virus and access-count records and its stat record, in that order.
//
// A regular file whose data one unmap call does not release is removed over
// several committed rounds: first its entry moves into "unlinked" under its
// object id (the name the collector knows), then each round releases what
// one call can and the last one removes that entry and the object. No name a
// client sees ever shows a half-released file, and a crash between rounds
// leaves an unlinked file the collector finishes.
#include "kolm/fs/remove.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "kolm/fs/attr.h"
#include "kolm/fs/create.h"
#include "kolm/fs/dir_entry.h"
#include "kolm/fs/file_data.h"
#include "kolm/fs/file_io.h"
#include "kolm/fs/fs_context.h"
#include "kolm/fs/node.h"
#include "kolm/fs/stat_copy.h"
#include "kolm/fs/tagged_request.h"
#include "kolm/fs/xattr.h"
#include "kolm/logical/session.h"
#include "kolm/logical/txn_config.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/util.h"

namespace {

using Entry = KOLMFSNodeCache::Entry;
using KOLMLogical::Session;

// Session budgets.
constexpr uint64_t kReadStatBytes = 1024;
constexpr uint64_t kDeleteDirBytes = 14336;
constexpr uint64_t kLinkBytes = 20480;
constexpr uint64_t kParkBytes = 14336;

constexpr size_t kObjIdNameSize = 24;

std::atomic<KOLMDeleteFileRoundHook> gRoundHook{nullptr};

// After a committed round that leaves more to do: false when the test hook stops there.
bool GoOn(uint64_t objId, uint32_t round) {
  const KOLMDeleteFileRoundHook hook = gRoundHook.load(std::memory_order_acquire);
  return hook == nullptr || hook(objId, round);
}

bool HasData(uint8_t type) { return type == KOLM_OBJ_FILE || type == KOLM_OBJ_SYMLINK; }

// Releases the data of an object losing its last link: the embedded record, or every
// block of [0, size). TSK_LIMIT_EXCEEDED when the unmap stopped at its extent limit.
TSK_ReturnStatus ReleaseData(KOLMFSContext* server, Session* session, Entry* objNode,
                             uint64_t objId, const KOLMFileSysTreeVal* objStat,
                             uint64_t* blksReleased) {
  bool embedded = false;
  TSK_ReturnStatus status = KOLMIsFileEmbedded(objId, session, &embedded);
  if (status != TSK_OK) {
    return status;
  }
  if (embedded) {
    return KOLMDeleteEmbeddedFileContent(objId, session);
  }
  // Up to the size exactly: the unmap releases the last block whole then.
  uint64_t freed = 0;
  status = KOLM_UnmapHelper(server, session, objNode, 0, kolm_stat::Size(objStat), &freed);
  *blksReleased += freed;
  return status;
}

// Moves the entry `name` of `parentId`, which must name `objId`, into "unlinked" under the
// object's id, with the unlinked flag set, in a session of its own. *parked is false (and
// nothing changes) when the object is no longer a file or link with a single link: its
// removal then releases no data.
TSK_ReturnStatus ParkInUnlinked(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                                uint64_t parentId, uint64_t objId, const char* name,
                                bool caseInsensitive, bool* parked) {
  *parked = false;
  Session s;
  TSK_ReturnStatus status =
      KOLMLogical::KOLMInitLogicalTxnAtSnap(server, volume, snapId, &s, kParkBytes);
  std::vector<Entry*> nodes;
  if (status == TSK_OK) {
    status = s.FSGetAllExcl({parentId, objId, KOLM_UNLINKED_DIR_OBJ_ID}, &nodes, true);
  }
  KOLMFileSysTreeVal* objStat = status == TSK_OK ? KOLMNodeStat(&s, nodes[1]) : nullptr;
  KOLMFileSysTreeVal* unlinkedStat = status == TSK_OK ? KOLMNodeStat(&s, nodes[2]) : nullptr;
  if (status == TSK_OK && (objStat == nullptr || unlinkedStat == nullptr)) {
    status = TSK_INVALID_STATE;
  }
  uint64_t named = 0;
  KOLMNameHash word = 0;
  if (status == TSK_OK) {
    status = KOLM_LookupInCurDir(&s, parentId, name, strnlen(name, KOLMFileSysMaxNameLen + 1),
                                 caseInsensitive, &named, &word, nullptr);
  }
  if (status == TSK_OK && named != objId) {
    Log("FS: Fatal: dirent.objId different (%lu vs %lu)\n", named, objId);
    status = TSK_FAILURE;
  }
  if (status != TSK_OK || kolm_stat::Nlink(objStat) != 1 || !HasData(kolm_stat::Type(objStat))) {
    return s.End(status);
  }

  status = KOLMRemoveDirEnt(&s, nodes[0], nodes[1], word);
  char idName[kObjIdNameSize];
  KOLMObjIdToString(idName, sizeof idName, objId, false);
  KOLMFileSysTreeKey key;
  if (status == TSK_OK) {
    status = KOLMInsertDirEntry(server, &s, kolm_stat::Mode(objStat), KOLM_UNLINKED_DIR_OBJ_ID,
                                objId, idName, std::strlen(idName), false, &key);
  }
  if (status == TSK_OK) {
    status = KOLMInsertDirPtrEntry(&s, KOLM_UNLINKED_DIR_OBJ_ID, key.word1(), objId);
  }
  if (status == TSK_OK) {
    const KOLMTimeStamp now = kolm_stat::Now();
    kolm_stat::SetNlink(objStat, kolm_stat::Nlink(objStat) + 1);
    kolm_stat::SetCtime(objStat, now);
    kolm_stat::SetUnlinked(objStat, true);
    kolm_stat::AddEntry(unlinkedStat, false);
    kolm_stat::SetMtimeCtime(unlinkedStat, now);
  }
  status = s.End(status);
  *parked = status == TSK_OK;
  return status;
}

}  // namespace

// ---- One entry --------------------------------------------------------------------------

TSK_ReturnStatus KOLMDeleteObjEntry(KOLMFSContext* server, KOLMLogical::Session* session,
                                    const ZARNUUID& volume, uint64_t snapId,
                                    KOLMFSNodeCache::Entry* parentNode,
                                    KOLMFSNodeCache::Entry* objNode, const char* name,
                                    size_t nameLen, bool caseInsensitive, uint64_t* blksReleased,
                                    uint64_t* objsRemoved) {
  KOLMFileSysTreeVal* parentStat = KOLMNodeStat(session, parentNode);
  KOLMFileSysTreeVal* objStat = KOLMNodeStat(session, objNode);
  if (parentStat == nullptr || objStat == nullptr) {
    return TSK_INVALID_STATE;
  }
  const uint64_t parentId = KOLMFSNodeCache::KeyOf(parentNode).objectId;
  const uint64_t objId = KOLMFSNodeCache::KeyOf(objNode).objectId;
  const uint8_t type = kolm_stat::Type(objStat);
  const uint64_t n = kolm_stat::Nlink(objStat);

  // The name must still name the object: it may have been removed or renamed since the
  // caller resolved it, or between the rounds of a large file's removal.
  uint64_t named = 0;
  KOLMNameHash word = 0;
  TSK_ReturnStatus status = KOLM_LookupInCurDir(session, parentId, name, nameLen, caseInsensitive,
                                                &named, &word, nullptr);
  if (status != TSK_OK) {
    return status;
  }
  if (named != objId) {
    Log("FS: Fatal: dirent.objId different (%lu vs %lu)\n", named, objId);
    return TSK_FAILURE;
  }
  if (n == 0 || kolm_stat::Nlink(parentStat) < 2) {
    Log("FS: %s: nlink of objId %lu or dir %lu is too low for entry '%s'\n", server->GetName(),
        objId, parentId, name);
    return TSK_INVALID_STATE;
  }
  if (type == KOLM_OBJ_DIR && n != 1) {
    return TSK_NOT_EMPTY;
  }
  const bool lastLink = n == 1;
  if (lastLink && HasData(type)) {
    status = ReleaseData(server, session, objNode, objId, objStat, blksReleased);
    if (status != TSK_OK) {
      return status;
    }
  }

  status = session->FSTreeDelete(KOLMFileSysTreeKey::Make(parentId, KEY_DIRENT, word));
  if (status != TSK_OK) {
    return status;
  }
  const KOLMTimeStamp now = kolm_stat::Now();
  if (lastLink) {
    status = KOLM_XattrDeleteAllExtAttr(server, volume, snapId, objNode, session, objId);
    if (status != TSK_OK) {
      Log("FS: WARNING: Failed to delete xattr 0x%lx: %s\n", objId,
          TSK_ReturnStatusToString(status));
      return status;
    }
    if (type == KOLM_OBJ_FILE) {
      status = KOLMDeleteFileAVStatus(session, objId);
      if (status != TSK_OK && status != TSK_NOT_FOUND) {
        Log("FS: Failed to delete file's anti-virus status of objId 0x%lx: %s\n", objId,
            TSK_ReturnStatusToString(status));
        return status;
      }
      // The access counts go with the stat record, so that no round of a large file's
      // removal leaves a file without them or counts without a file.
      if (snapId == 0) {
        status = KOLMDeleteAccessCount(session, objId);
        if (status != TSK_OK) {
          return status;
        }
      }
    }
    status = KOLM_DeleteFSNode(server, session, objId, static_cast<KOLMObjType>(type), objsRemoved);
    if (status != TSK_OK) {
      Log("FS: Failed to remove fs node for 0x%lx: %s\n", objId, TSK_ReturnStatusToString(status));
      return status;
    }
  } else {
    session->FSMarkDirty(objNode);
    kolm_stat::SetNlink(objStat, n - 1);
    kolm_stat::SetCtime(objStat, now);
    if (parentId == KOLM_UNLINKED_DIR_OBJ_ID) {
      kolm_stat::SetUnlinked(objStat, false);
    }
  }
  session->FSMarkDirty(parentNode);
  kolm_stat::DropEntry(parentStat, type == KOLM_OBJ_DIR);
  kolm_stat::SetMtimeCtime(parentStat, now);

  status = KOLMDeleteBackPtr(session, objId, parentId, word);
  if (status != TSK_OK) {
    Log("FS: %s: Failed to remove back ptr for 0x%lx/0x%lx: %s\n", server->GetName(), objId,
        parentId, TSK_ReturnStatusToString(status));
  }
  return status;
}

// ---- Removal with checks ------------------------------------------------------------------

TSK_ReturnStatus KOLMDeleteObj(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                               KOLMLogical::Session* session, uint64_t parentId, uint64_t objId,
                               const char* name, bool caseInsensitive, KOLMObjType expected) {
  const KOLMNameCheck check = KOLMIsValidName(name);
  if (!check.valid) {
    return TSK_BAD_PARAM;
  }
  // One call for both: two waits in opposite orders would deadlock against rename.
  Entry* parentNode = nullptr;
  Entry* objNode = nullptr;
  TSK_ReturnStatus status = KOLMLockNodePair(session, parentId, objId, &parentNode, &objNode);
  if (status != TSK_OK) {
    return status;
  }
  const KOLMFileSysTreeVal* objStat = KOLMNodeStat(session, objNode);
  if (objStat == nullptr) {
    return TSK_INVALID_STATE;
  }
  const uint8_t actual = kolm_stat::Type(objStat);
  if (actual != expected) {
    Log("FS: objType for objId: %lu does not match: %u: %u\n", objId, expected, actual);
    return TSK_FAILURE;
  }
  uint64_t blks = 0;
  uint64_t objs = 0;
  status = KOLMDeleteObjEntry(server, session, volume, snapId, parentNode, objNode, name,
                              check.length, caseInsensitive, &blks, &objs);
  if (blks != 0 || objs != 0) {
    const TSK_ReturnStatus counted = KOLMUpdateSuperBlock(
        server, volume, snapId, session, -static_cast<int64_t>(objs), -static_cast<int64_t>(blks));
    if (counted != TSK_OK) {
      if (status != TSK_OK) {
        Log("FS: %s: %s failed with error %s\n", server->GetName(), "KOLMDeleteObj",
            TSK_ReturnStatusToString(status));
      }
      status = counted;
    }
  }
  return status;
}

// ---- Directories ---------------------------------------------------------------------------

TSK_ReturnStatus KOLMDeleteDirWithTxn(KOLMFSContext* server, KOLMLogical::Session* session,
                                      const ZARNUUID& volume, uint64_t snapId, uint64_t parentId,
                                      uint64_t objId, const char* name, bool caseInsensitive) {
  Entry* dirNode = nullptr;
  TSK_ReturnStatus status = KOLMLockNodePair(session, parentId, objId, nullptr, &dirNode);
  if (status != TSK_OK) {
    return status;
  }
  if (parentId == KOLM_ROOT_OBJ_ID && std::strcmp(name, ".kolm") == 0) {
    Log("FS: %s: refusing delete dir: '%s'\n", server->GetName(), name);
    return TSK_NO_PERMISSION;
  }
  if (parentId == KOLM_KOLM_DIR_OBJ_ID) {
    Log("FS: %s: refusing delete dir: '%s' parentDirObjId=%lu\n", server->GetName(), name,
        parentId);
    return TSK_NO_PERMISSION;
  }
  const KOLMFileSysTreeVal* dirStat = KOLMNodeStat(session, dirNode);
  if (dirStat == nullptr) {
    return TSK_INVALID_STATE;
  }
  if (kolm_stat::IsDir(dirStat) && kolm_stat::Nlink(dirStat) > 1) {
    Log("FS: %s: Failed to delete dir '%s': %lu entries inside\n", server->GetName(), name,
        kolm_stat::Nlink(dirStat));
    return TSK_NOT_EMPTY;
  }
  status = KOLMDeleteObj(server, volume, snapId, session, parentId, objId, name, caseInsensitive,
                         KOLM_OBJ_DIR);
  if (status != TSK_OK) {
    Log("FS: %s: %s failed '%s' 0x%lx: %s\n", server->GetName(), "KOLMDeleteDirWithTxn", name,
        objId, TSK_ReturnStatusToString(status));
  }
  return status;
}

TSK_ReturnStatus KOLMDeleteDir(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                               uint64_t parentId, uint64_t objId, const char* name,
                               const ZARNUUID& client, bool tagged, uint16_t tag,
                               bool caseInsensitive) {
  return KOLMRunTaggedRequest(server, volume, snapId, kDeleteDirBytes, client, tagged, tag, nullptr,
                              nullptr, [&](Session* session) {
                                return KOLMDeleteDirWithTxn(server, session, volume, snapId,
                                                            parentId, objId, name, caseInsensitive);
                              });
}

// ---- Device nodes and symbolic links --------------------------------------------------------

TSK_ReturnStatus KOLMDeleteDevNode(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                                   KOLMLogical::Session* session, uint64_t parentId, uint64_t objId,
                                   const char* name, bool caseInsensitive) {
  return KOLMDeleteObj(server, volume, snapId, session, parentId, objId, name, caseInsensitive,
                       KOLM_OBJ_DEVNODE);
}

TSK_ReturnStatus KOLMDeleteSymlinkWithTxn(KOLMFSContext* server, const ZARNUUID& volume,
                                          uint64_t snapId, KOLMLogical::Session* session,
                                          uint64_t parentId, uint64_t objId, bool caseInsensitive,
                                          const char* name) {
  return KOLMDeleteObj(server, volume, snapId, session, parentId, objId, name, caseInsensitive,
                       KOLM_OBJ_SYMLINK);
}

// ---- Regular files, in rounds -----------------------------------------------------------------

TSK_ReturnStatus KOLMDeleteFile(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                                uint64_t parentId, uint64_t objId, const char* name,
                                bool caseInsensitive) {
  // What the rounds need: the type to expect and the blocks to budget for.
  uint8_t type = 0;
  uint64_t blocks = 0;
  uint64_t nlink = 0;
  {
    Session s;
    TSK_ReturnStatus status =
        KOLMLogical::KOLMInitLogicalTxnAtSnap(server, volume, snapId, &s, kReadStatBytes);
    Entry* node = nullptr;
    if (status == TSK_OK) {
      status = s.FSGetShared(objId, &node);
    }
    if (status == TSK_OK) {
      const KOLMFileSysTreeVal* stat = KOLMNodeStat(&s, node);
      if (stat == nullptr) {
        status = TSK_INVALID_STATE;
      } else {
        type = kolm_stat::Type(stat);
        blocks = kolm_stat::Blocks(stat);
        nlink = kolm_stat::Nlink(stat);
      }
    }
    status = s.End(status);
    if (status != TSK_OK) {
      return status;
    }
  }
  if (type == KOLM_OBJ_DIR) {
    return TSK_IS_A_DIRECTORY;
  }

  uint64_t dir = parentId;
  std::string entry = name;
  bool entryCI = caseInsensitive;
  char idName[kObjIdNameSize];
  KOLMObjIdToString(idName, sizeof idName, objId, false);
  // More blocks than one call may unmap: park at once rather than find it out.
  bool park = dir != KOLM_UNLINKED_DIR_OBJ_ID && nlink == 1 && HasData(type) &&
              blocks > server->param_.maxNumExtentsToUnmap;
  const uint64_t bytes = KOLMLogical::KOLMCalcTupleCacheForBlocks(blocks, server);
  uint32_t round = 0;
  for (;;) {
    if (park) {
      park = false;
      bool parked = false;
      const TSK_ReturnStatus status =
          ParkInUnlinked(server, volume, snapId, dir, objId, entry.c_str(), entryCI, &parked);
      if (status != TSK_OK) {
        return status;
      }
      if (parked) {
        dir = KOLM_UNLINKED_DIR_OBJ_ID;
        entry = idName;
        entryCI = false;
        if (!GoOn(objId, ++round)) {
          return TSK_LIMIT_EXCEEDED;
        }
      }
    }
    Session s;
    TSK_ReturnStatus status =
        KOLMLogical::KOLMInitLogicalTxnAtSnap(server, volume, snapId, &s, bytes);
    if (status == TSK_OK) {
      status = KOLMDeleteObj(server, volume, snapId, &s, dir, objId, entry.c_str(), entryCI,
                             static_cast<KOLMObjType>(type));
    }
    if (status == TSK_LIMIT_EXCEEDED) {
      if (dir != KOLM_UNLINKED_DIR_OBJ_ID) {
        // Nothing is released while a client's name still shows the file.
        s.End(status);
        park = true;
        continue;
      }
      // This round's share is committed; the next one goes on from there.
      status = s.End(TSK_OK);
      if (status == TSK_OK) {
        if (!GoOn(objId, ++round)) {
          return TSK_LIMIT_EXCEEDED;
        }
        continue;
      }
    } else {
      status = s.End(status);
    }
    if (status != TSK_OK) {
      const uint8_t* v = reinterpret_cast<const uint8_t*>(volume.words);
      Log("FS: ERROR: %s:%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-"
          "%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx failed to delete '%s': %s\n",
          server->GetName(), v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10],
          v[11], v[12], v[13], v[14], v[15], entry.c_str(), TSK_ReturnStatusToString(status));
    }
    return status;
  }
}

TSK_ReturnStatus KOLM_DeleteUnlinkedFile(KOLMFSContext* server, const ZARNUUID& volume,
                                         uint64_t snapId, uint64_t objId) {
  char idName[kObjIdNameSize];
  KOLMObjIdToString(idName, sizeof idName, objId, false);
  return KOLMDeleteFile(server, volume, snapId, KOLM_UNLINKED_DIR_OBJ_ID, objId, idName, false);
}

void KOLMSetDeleteFileRoundHook(KOLMDeleteFileRoundHook fn) {
  gRoundHook.store(fn, std::memory_order_release);
}

// ---- Hard links ---------------------------------------------------------------------------------

TSK_ReturnStatus KOLMLink(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                          uint64_t newParentId, const char* name, uint64_t objId,
                          const ZARNUUID& client, bool tagged, uint16_t tag, bool caseInsensitive) {
  return KOLMRunTaggedRequest(
      server, volume, snapId, kLinkBytes, client, tagged, tag, nullptr, nullptr,
      [&](Session* session) {
        // One call for both: two waits in opposite orders would deadlock against rename.
        Entry* objNode = nullptr;
        TSK_ReturnStatus status = KOLMLockNodePair(session, newParentId, objId, nullptr, &objNode);
        if (status != TSK_OK) {
          Log("FS: %s: get fsNodeEnt failed for 0x%lx: %s\n", server->GetName(), objId,
              TSK_ReturnStatusToString(status));
          return status;
        }
        KOLMFileSysTreeVal* objStat = KOLMNodeStat(session, objNode);
        if (objStat == nullptr) {
          return TSK_INVALID_STATE;
        }
        // A second name of a directory would let the tree hold cycles.
        if (kolm_stat::IsDir(objStat)) {
          return TSK_NO_PERMISSION;
        }
        // The entry's type is the object's own.
        return KOLMCreateObjInternal(server, volume, snapId, session, newParentId, name,
                                     static_cast<KOLMObjType>(kolm_stat::Type(objStat)), 0, 0,
                                     kolm_stat::Mode(objStat), 0, objId, false, caseInsensitive,
                                     nullptr, nullptr, nullptr, objStat);
      });
}
