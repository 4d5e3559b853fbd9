// The volume handle's operations on the objects of its snapshot: each takes
// the snapshot lock shared, runs one file-system operation (in a session at
// the snapshot with a fixed tuple-cache reservation, or leaving the session
// to the operation) and answers its status. A few add work of their own: tag
// replay, conflict retries, path walks, access counts, the anti-virus marks,
// the times of a snapshot's root and the case-insensitivity flag.

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kolm/fs/attr.h"
#include "kolm/fs/create.h"
#include "kolm/fs/dir_entry.h"
#include "kolm/fs/file_data.h"
#include "kolm/fs/file_io.h"
#include "kolm/fs/node.h"
#include "kolm/fs/obj_path.h"
#include "kolm/fs/readdir.h"
#include "kolm/fs/remove.h"
#include "kolm/fs/rename.h"
#include "kolm/fs/xattr.h"
#include "kolm/logical/session.h"
#include "kolm/logical/txn_config.h"
#include "kolm/platform/log.h"
#include "kolm/volume/av_scanner.h"
#include "kolm/volume/backend_gateway.h"
#include "kolm/volume/vol_context.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/volume_internal.h"

using KOLMLogical::Session;
using kolmvol::St;
using kolmvol::UUIDBytes;

namespace {

// Tuple-cache reservations, in bytes.
constexpr uint64_t kCreateDirBytes = 6144;
constexpr uint64_t kDeleteDevNodeBytes = 40960;
constexpr uint64_t kLookupByPathBytes = 204800;
constexpr uint64_t kCloneFileBytes = 40960;
constexpr uint64_t kUnmapBytes = 204800;
constexpr uint64_t kXattrGetBytes = 20480;
constexpr uint64_t kXattrSetBytes = 102400;
constexpr uint64_t kSaveOnClunkBytes = 12288;

// Attempts of a create or rename that meets session conflicts.
constexpr int kMaxConflictAttempts = 64;
// Restarts of a write whose allocation conflicted.
constexpr int kMaxAllocConflicts = 8;
// Bounds the whole path given to LookupByPath, not one component.
constexpr size_t kMaxPathBytes = 4096;
// Objects up to this id are the volume's own.
constexpr uint64_t kLastReservedObjId = 19;
// Reads and writes of this object leave the access counts alone.
constexpr uint64_t kNextSnapIdObjId = 6;
// The largest 32-bit value, 2^32 - 1, in a 64-bit constant; GetObjPath passes it as its component
// limit.
constexpr uint64_t kNoComponentLimit = 4294967295ull;
// Passed together with tagged = false and kNoClient by the operations here that carry no tag.
constexpr uint16_t kUntaggedTag = 0xffff;

const ZARNUUID kNoClient{};

}  // namespace

namespace {

// The registry pointer is used unchecked, so the handle must have one when this is called.
KOLMVolContext* Srv(const VolHandle& h) { return h.GetVolLib()->GetServer(); }

// The shared pattern: the lock shared, a session at the snapshot (with op
// when given), run(session) while the begin succeeded, the session's end.
template <typename Run>
TSK_ReturnStatus AtSnap(const VolHandle& h, const KOLMLogical::Op* op, uint64_t bytes, Run run) {
  // This first check turns a deleted snapshot away without waiting for its lock.
  TSK_ReturnStatus status = h.CheckNotDeleted();
  if (status != TSK_OK) {
    return status;
  }
  KOLMReadGuard lock(h.GetSnapDesc()->Lock());
  // Checked again because the snapshot may have been marked for deletion between the first check
  // and the grant of the lock.
  status = h.CheckNotDeleted();
  if (status != TSK_OK) {
    return status;
  }
  // Declared after the lock, so the session is gone before the lock is released. `run` only uses
  // the session; ending it is left to this function.
  Session s;
  status =
      op != nullptr
          ? KOLMLogical::KOLMInitLogicalTxnAtSnapOp(Srv(h), h.Volume(), h.SnapID(), *op, &s, bytes)
          : KOLMLogical::KOLMInitLogicalTxnAtSnap(Srv(h), h.Volume(), h.SnapID(), &s, bytes);
  if (status == TSK_OK) {
    status = run(&s);
  }
  // End runs even when the begin failed. Its answer is what the caller gets, so a commit that
  // fails turns a successful run into a failure, and a failed run cancels the session's changes.
  return s.End(status);
}

template <typename Run>
TSK_ReturnStatus AtSnap(const VolHandle& h, uint64_t bytes, Run run) {
  return AtSnap(h, nullptr, bytes, run);
}

// The lock shared around an operation with a session of its own.
template <typename Run>
TSK_ReturnStatus Shared(const VolHandle& h, Run run) {
  // Makes the same two checks as AtSnap but opens no session: `run` begins as many as it needs,
  // one after the other if it retries, all under one hold of the lock.
  TSK_ReturnStatus status = h.CheckNotDeleted();
  if (status != TSK_OK) {
    return status;
  }
  KOLMReadGuard lock(h.GetSnapDesc()->Lock());
  status = h.CheckNotDeleted();
  if (status != TSK_OK) {
    return status;
  }
  return run();
}

// A stubbed object of a tiered volume is filled before the operation's own
// session begins, so that the operation runs on what the inflation made.
// An untiered volume pays one look at its record, on its first use.
TSK_ReturnStatus Inflated(const VolHandle& h, uint64_t objId) {
  // Only the live volume (snapshot id 0) can need filling here. A descriptor that already says
  // "not tiered" ends the matter too; any other state goes on to the look at the record and stores
  // the answer.
  VolSnapDesc* desc = h.GetSnapDesc();
  if (h.SnapID() != 0 || (desc != nullptr && desc->GetTiered() == 0)) {
    return TSK_OK;
  }
  // Starts as true, so that a call that leaves it alone makes the next use look again, where false
  // would skip the inflation from then on.
  bool tiered = true;
  // The lock taken here is released before the caller's own AtSnap takes it, which is why the
  // deletion checks are made afresh there.
  const TSK_ReturnStatus status = Shared(h, [&] {
    return KOLMStorageBackendNS::BackendGateway::InflateStubIfNeeded(Srv(h), h.Volume(), h.SnapID(),
                                                                     objId, &tiered);
  });
  if (status == TSK_OK && desc != nullptr) {
    desc->SetTiered(tiered);
  }
  return status;
}

KOLMGlobalId GlobalIdOf(const VolHandle& h, uint64_t objId) {
  KOLMGlobalId id;
  id.volumeId = h.GetSnapDesc()->GetVolume();
  id.snapId = h.SnapID();
  id.objId = objId;
  return id;
}

}  // namespace

// ---- Namespace ---------------------------------------------------------------

TSK_ReturnStatus VolHandle::CreateFile(uint64_t dir, const char* name, uint32_t uid, uint32_t gid,
                                       uint32_t mode, const ZARNUUID& client, bool tagged,
                                       uint16_t tag, uint64_t* objId, uint64_t* inode,
                                       KOLMGlobalId* globalId) {
  KOLMVolContext* server = Srv(*this);
  // The create runs in a session of its own. objId and globalId may be null and are written only
  // when it succeeded; inode is passed straight on to the operation.
  return Shared(*this, [&] {
    uint64_t id = 0;
    TSK_ReturnStatus status =
        KOLMCreateFile(server, volume_, SnapID(), dir, name, uid, gid, mode, client, tagged, tag,
                       IsVolumeCaseInsensitive(), &id, inode);
    if (status != TSK_OK) {
      return status;
    }
    if (objId != nullptr) {
      *objId = id;
    }
    if (globalId != nullptr) {
      *globalId = GlobalIdOf(*this, id);
    }
    // This is a second step, taken when the file already exists. Its failure is therefore logged
    // and the create still answers TSK_OK: returning the error would tell the client that there is
    // no file.
    if (server->param_.enableAVScan) {
      const TSK_ReturnStatus av =
          KOLMUpdateFileAVStatus(server, volume_, SnapID(), id, KOLM_AV_INIT);
      if (av != TSK_OK) {
        Log("VOLLIB: %s: Failed to update file's anti-virus status: %s\n", server->GetName(),
            St(av));
      }
    }
    return TSK_OK;
  });
}

TSK_ReturnStatus VolHandle::MakeDevNode(uint64_t dir, const char* name, uint32_t uid, uint32_t gid,
                                        uint32_t mode, uint64_t rdev, const ZARNUUID& client,
                                        bool tagged, uint16_t tag, uint64_t* objId,
                                        uint64_t* inode) {
  // The tag is handed to the operation, which deals with replays itself; CreateDir and
  // DeleteDevNode do that work in this layer.
  return Shared(*this, [&] {
    return KOLMMakeDevNode(Srv(*this), volume_, SnapID(), dir, name, uid, gid, mode, rdev, client,
                           tagged, tag, IsVolumeCaseInsensitive(), objId, inode);
  });
}

TSK_ReturnStatus VolHandle::SymlinkCreate(uint64_t dir, const char* name, const char* target,
                                          uint32_t uid, uint32_t gid, const ZARNUUID& client,
                                          bool tagged, uint16_t tag, uint64_t* objId,
                                          uint64_t* inode) {
  return Shared(*this, [&] {
    return KOLM_SymlinkCreate(Srv(*this), volume_, SnapID(), dir, name, target, uid, gid, client,
                              tagged, tag, IsVolumeCaseInsensitive(), objId, inode);
  });
}

TSK_ReturnStatus VolHandle::CreateDir(uint64_t dir, const char* name, uint32_t uid, uint32_t gid,
                                      uint32_t mode, const ZARNUUID& client, bool tagged,
                                      uint16_t tag, uint64_t* objId, uint64_t* inode) {
  KOLMVolContext* server = Srv(*this);
  TSK_ReturnStatus status = CheckNotDeleted();
  if (status != TSK_OK) {
    return status;
  }
  // The lock is held across all attempts, each of which needs a session of its own. AtSnap gives
  // one session per hold of the lock, so its steps are written out here.
  KOLMReadGuard lock(snapDesc_->Lock());
  status = CheckNotDeleted();
  if (status != TSK_OK) {
    return status;
  }
  const bool ci = IsVolumeCaseInsensitive();
  for (int attempt = 1;; ++attempt) {
    // A session that conflicted cannot go on, so each attempt makes a new one. The tag is looked
    // up again each time too: if a duplicate of the request committed first, the retry answers
    // with the saved ids and does not create a second time.
    Session s;
    status = KOLMLogical::KOLMInitLogicalTxnAtSnapOp(
        server, volume_, SnapID(), KOLMLogical::Op::CREATE_DIR_ENT, &s, kCreateDirBytes);
    bool replayed = false;
    if (status == TSK_OK && tagged) {
      TSK_ReturnStatus saved = TSK_OK;
      uint64_t r0 = 0;
      uint64_t r1 = 0;
      // A failed look-up answers the request with its failure.
      if (s.LookupTag(client, tag, &saved, &r0, &r1)) {
        replayed = true;
        status = saved;
        if (saved == TSK_OK) {
          if (objId != nullptr) {
            *objId = r0;
          }
          if (inode != nullptr) {
            *inode = r1;
          }
        }
      }
    }
    if (status == TSK_OK && !replayed) {
      uint64_t id = 0;
      uint64_t ino = 0;
      status =
          KOLMCreateDir(server, volume_, SnapID(), &s, dir, name, uid, gid, mode, ci, &id, &ino);
      if (status == TSK_OK) {
        // The ids are handed out before the session ends, so after a failed commit they may belong
        // to an attempt that was dropped. They count only with TSK_OK.
        if (objId != nullptr) {
          *objId = id;
        }
        if (inode != nullptr) {
          *inode = ino;
        }
        // An unsaved outcome cancels the session at its end.
        if (tagged) {
          // Saved in the session that creates the directory, so that both commit together or
          // neither does. A replay gets this id and ino back as r0 and r1.
          s.SaveTag(client, tag, TSK_OK, &id, &ino);
        }
      }
    }
    status = s.End(status);
    // Only a conflict starts another round; success and other failures return at once. A conflict
    // on attempt 64 is warned about and returned, so at most 64 sessions are begun.
    if (status != TSK_TXN_CONFLICT) {
      return status;
    }
    if (attempt == kMaxConflictAttempts) {
      Warning("VOLLIB: %s: CreateDir '%s': still conflicting after %d attempts: %s\n",
              server->GetName(), name, attempt, St(status));
      return status;
    }
  }
}

TSK_ReturnStatus VolHandle::Link(uint64_t dir, const char* name, uint64_t targetObjId,
                                 const ZARNUUID& client, bool tagged, uint16_t tag) {
  return Shared(*this, [&] {
    return KOLMLink(Srv(*this), volume_, SnapID(), dir, name, targetObjId, client, tagged, tag,
                    IsVolumeCaseInsensitive());
  });
}

TSK_ReturnStatus VolHandle::Rename(uint64_t srcDir, const char* srcName, uint64_t dstDir,
                                   const char* dstName, const ZARNUUID& client, bool tagged,
                                   uint16_t tag) {
  KOLMVolContext* server = Srv(*this);
  for (int attempt = 1;; ++attempt) {
    // Each attempt goes through Shared anew: the lock is free between attempts and the deletion
    // checks are repeated, whereas CreateDir keeps its lock throughout. The session belongs to
    // KOLMRename.
    const TSK_ReturnStatus status = Shared(*this, [&] {
      return KOLMRename(server, volume_, SnapID(), srcDir, srcName, dstDir, dstName, client,
                        IsVolumeCaseInsensitive(), tagged, tag);
    });
    if (status != TSK_TXN_CONFLICT) {
      return status;
    }
    if (attempt == kMaxConflictAttempts) {
      Warning("VOLLIB: %s: Rename '%s' -> '%s': still conflicting after %d attempts: %s\n",
              server->GetName(), srcName, dstName, attempt, St(status));
      return status;
    }
  }
}

TSK_ReturnStatus VolHandle::DeleteFile(uint64_t dir, uint64_t objId, const char* name) {
  return Shared(*this, [&] {
    return KOLMDeleteFile(Srv(*this), volume_, SnapID(), dir, objId, name,
                          IsVolumeCaseInsensitive());
  });
}

TSK_ReturnStatus VolHandle::DeleteDir(uint64_t dir, uint64_t objId, const char* name) {
  return Shared(*this, [&] {
    // The same operation as in DeleteDirWithTag, but with tagged = false, so client and tag are
    // only placeholders.
    return KOLMDeleteDir(Srv(*this), volume_, SnapID(), dir, objId, name, kNoClient, false,
                         kUntaggedTag, IsVolumeCaseInsensitive());
  });
}

TSK_ReturnStatus VolHandle::DeleteDirWithTag(uint64_t dir, uint64_t objId, const char* name,
                                             const ZARNUUID& client, uint16_t tag) {
  return Shared(*this, [&] {
    return KOLMDeleteDir(Srv(*this), volume_, SnapID(), dir, objId, name, client, true, tag,
                         IsVolumeCaseInsensitive());
  });
}

TSK_ReturnStatus VolHandle::DeleteDevNode(uint64_t dir, uint64_t objId, const char* name,
                                          const ZARNUUID& client, bool tagged, uint16_t tag) {
  return AtSnap(*this, kDeleteDevNodeBytes, [&](Session* s) {
    if (tagged) {
      TSK_ReturnStatus saved = TSK_OK;
      // A repeat of a request that already succeeded gets the saved status back. Running the
      // delete again would look for a name that the first run has removed.
      if (s->LookupTag(client, tag, &saved, nullptr, nullptr)) {
        return saved;
      }
    }
    const TSK_ReturnStatus status = KOLMDeleteDevNode(Srv(*this), volume_, SnapID(), s, dir, objId,
                                                      name, IsVolumeCaseInsensitive());
    // A failed delete cancels the session, and the saved outcome with it.
    if (tagged && status == TSK_OK) {
      // Saved in the deleting session, so the removal and the record of it commit together.
      s->SaveTag(client, tag, status, nullptr, nullptr);
    }
    return status;
  });
}

TSK_ReturnStatus VolHandle::Lookup(uint64_t dir, const char* name, const ZARNUUID& client,
                                   bool tagged, uint16_t tag, uint64_t* objId, uint32_t* qidType,
                                   uint64_t* inode, KOLMGlobalId* globalId) {
  *objId = 0;
  // It is the directory that is filled, not the object looked for, because its entries are about
  // to be searched. This must come before AtSnap, since the inflation does not run in the
  // look-up's session.
  const TSK_ReturnStatus inflated = Inflated(*this, dir);
  if (inflated != TSK_OK) {
    return inflated;
  }
  return AtSnap(*this, 0, [&](Session* s) {
    TSK_ReturnStatus status = TSK_OK;
    if (tagged) {
      bool found = false;
      TSK_ReturnStatus saved = TSK_OK;
      uint64_t r0 = 0;
      uint64_t r1 = 0;
      // Unlike LookupTag, this keeps a look-up that failed (status) apart from a tag with no saved
      // outcome (found is false). A saved outcome that is itself a failure is not replayed: the
      // name is looked up afresh below. This method saves no tag of its own.
      status = s->LookupTagStatus(client, tag, &found, &saved, &r0, &r1);
      if (status != TSK_OK) {
        return status;
      }
      if (found && saved == TSK_OK) {
        *objId = r0;
        if (inode != nullptr) {
          *inode = r1;
        }
        if (qidType != nullptr) {
          // The saved outcome has no type: the object's own when it is there.
          uint32_t type = 0;
          *qidType = KOLMGetObjType(s, r0, &type) == TSK_OK ? type : 0;
        }
        if (globalId != nullptr) {
          *globalId = GlobalIdOf(*this, r0);
        }
        return TSK_OK;
      }
    }
    uint32_t type = 0;
    status = KOLMLookupObjId(s, dir, name, true, IsVolumeCaseInsensitive(), objId, &type);
    if (status != TSK_OK) {
      return status;
    }
    if (qidType != nullptr) {
      *qidType = type;
    }
    // The inode takes a read of its own, made only on request. When that read fails, *objId
    // already holds the id found, so callers must go by the status.
    if (inode != nullptr) {
      status = KOLM_GetInode(s, *objId, inode);
      if (status != TSK_OK) {
        return status;
      }
    }
    if (globalId != nullptr) {
      *globalId = GlobalIdOf(*this, *objId);
    }
    return TSK_OK;
  });
}

TSK_ReturnStatus VolHandle::LookupByPath(uint64_t dir, std::string* path, uint64_t* objId) {
  *objId = 0;
  // Checked on the unsplit path, slashes included: 4096 bytes pass and 4097 are refused, with
  // *objId already set to 0.
  if (path->size() > kMaxPathBytes) {
    return TSK_NAME_TOO_LONG;
  }
  std::vector<std::string> components;
  size_t start = 0;
  // Empty components from leading or doubled slashes are dropped, but the text after the last
  // slash is kept even when empty: "/a//b" gives "a", "b", and "a/b/" gives "a", "b", "". A
  // leading slash does not lead to the root, since the walk starts at `dir` in any case.
  for (size_t slash = path->find('/'); slash != std::string::npos; slash = path->find('/', start)) {
    if (slash > start) {
      components.push_back(path->substr(start, slash - start));
    }
    start = slash + 1;
  }
  // Pushed without a test, so there is at least one component even for an empty path and back() is
  // valid. The caller's path then shrinks to that last component, whatever the walk answers.
  components.push_back(path->substr(start));
  *path = components.back();
  KOLMVolContext* server = Srv(*this);
  return AtSnap(*this, kLookupByPathBytes, [&](Session* s) {
    const bool ci = IsVolumeCaseInsensitive();
    // `cur` is both the directory searched and the result, so each object found becomes the next
    // directory. *objId follows every success: when the third of four components fails, it holds
    // the id of the second and not 0.
    uint64_t cur = dir;
    for (const std::string& component : components) {
      uint32_t type = 0;
      const TSK_ReturnStatus status =
          KOLMLookupObjId(s, cur, component.c_str(), true, ci, &cur, &type);
      if (status != TSK_OK) {
        Log("VOLLIB: %s: Failed to look-up '%s': %s\n", server->GetName(), component.c_str(),
            St(status));
        return status;
      }
      *objId = cur;
    }
    return TSK_OK;
  });
}

TSK_ReturnStatus VolHandle::LookupByObjId(uint64_t objId, uint32_t* qidType, uint64_t* inode) {
  return AtSnap(*this, 0, [&](Session* s) {
    TSK_ReturnStatus status = KOLMGetObjType(s, objId, qidType);
    // The type is read first and decides the outcome; the inode is read only when asked for and
    // only after the type was found.
    if (status == TSK_OK && inode != nullptr) {
      status = KOLM_GetInode(s, objId, inode);
    }
    return status;
  });
}

TSK_ReturnStatus VolHandle::LookupParent(uint64_t objId, uint64_t* parentId) {
  return AtSnap(*this, 0,
                [&](Session* s) { return KOLMLookupParentDir(s, objId, parentId, nullptr); });
}

TSK_ReturnStatus VolHandle::GetInode(uint64_t objId, uint64_t* inode) {
  return AtSnap(*this, 0, [&](Session* s) { return KOLM_GetInode(s, objId, inode); });
}

TSK_ReturnStatus VolHandle::GetObjPath(uint64_t objId, std::vector<std::string>* components) {
  return AtSnap(*this, 0, [&](Session* s) {
    uint64_t parent = 0;
    return KOLM_GetObjPathVec(Srv(*this), s, objId, false, components, &parent, kNoComponentLimit);
  });
}

// ---- Attributes and counters -----------------------------------------------------

TSK_ReturnStatus VolHandle::GetAttr(uint64_t objId, P9ObjectAttr* attr, KOLMObjType* type,
                                    uint64_t* inode) {
  // Fills a stub before its attributes are read, so that they are those of the inflated object.
  const TSK_ReturnStatus inflated = Inflated(*this, objId);
  if (inflated != TSK_OK) {
    return inflated;
  }
  return AtSnap(*this, 0, [&](Session* s) {
    TSK_ReturnStatus status = KOLMGetAttr(Srv(*this), s, objId, attr, type, inode, false);
    // The root of a snapshot shows the snapshot's creation time in place of the directory's own
    // times. A creation time of 1000 gives 1000 s and 0 ns for mtime, atime and ctime alike. The
    // live volume's root keeps its stored times. If the creation time cannot be read the call
    // fails, although attr is already filled.
    if (status == TSK_OK && objId == KOLM_ROOT_OBJ_ID && SnapID() != 0 && attr != nullptr) {
      uint64_t created = 0;
      status = s->SnapGetCreationTime(volume_, SnapID(), &created);
      if (status == TSK_OK) {
        attr->mtime_sec = created;
        attr->mtime_nsec = 0;
        attr->atime_sec = attr->ctime_sec = attr->mtime_sec;
        attr->atime_nsec = attr->ctime_nsec = attr->mtime_nsec;
      }
    }
    return status;
  });
}

TSK_ReturnStatus VolHandle::SetAttr(uint64_t objId, const P9ObjectAttr& attr, uint32_t mask,
                                    bool truncateOnly) {
  return Shared(*this, [&] {
    return KOLMSetAttr(Srv(*this), volume_, SnapID(), objId, attr, mask, truncateOnly);
  });
}

TSK_ReturnStatus VolHandle::StatFS(bool for9P, P9FSAttr* out) {
  return Shared(*this, [&] { return KOLMStatFS(Srv(*this), volume_, SnapID(), for9P, out); });
}

TSK_ReturnStatus VolHandle::GetNumFilesAndBlocks(uint64_t* objects, uint64_t* blocks,
                                                 uint64_t* sharedBlocks) {
  return Shared(*this, [&] {
    // A plain session on the logical log, not one at the snapshot: the counts are asked for by
    // volume and snapshot id in the call itself. The snapshot lock is still held around it.
    Session s;
    TSK_ReturnStatus status =
        KOLMLogical::KOLMInitLogicalTxn(Srv(*this)->GetLLog(), KOLMLogical::Op::UNSPECIFIED, &s, 0);
    if (status == TSK_OK) {
      status = s.SnapCacheGetCounts(volume_, SnapID(), objects, blocks, sharedBlocks);
    }
    return s.End(status);
  });
}

// ---- File data -------------------------------------------------------------------

TSK_ReturnStatus VolHandle::Read(uint64_t objId, KOLMFileIOInfo* io, uint64_t* bytesRead,
                                 bool flag1, bool flag2, bool scannerRead) {
  KOLMVolContext* server = Srv(*this);
  const uint64_t bytes = KOLMLogical::KOLMCalcTupleCacheForRead();
  if (const TSK_ReturnStatus inflated = Inflated(*this, objId); inflated != TSK_OK) {
    return inflated;
  }
  const TSK_ReturnStatus status = AtSnap(*this, bytes, [&](Session* s) {
    // The check applies only with scanning enabled. The scanner's own reads skip it, as they would
    // otherwise be judged by the very status that the scan is there to settle. Objects with ids up
    // to 19 and the management volume are read without it as well.
    if (server->param_.enableAVScan && !scannerRead && objId > kLastReservedObjId &&
        volume_ != server->GetMgmtVolUUID()) {
      // Only NOT INFECTED passes; without a scanner nothing is being scanned.
      KOLMAVScanner* scanner = server->GetAVScanner();
      const TSK_ReturnStatus gate = scanner != nullptr
                                        ? scanner->CheckStatusAndScan(s, objId, flag1, flag2, false)
                                        : KOLMAVScanner::JudgeStatus(server, s, objId, false);
      // The status is judged in the session that would read the data. A refusal ends that session
      // before any data is read, and the caller gets the refusal as its status.
      if (gate != TSK_OK) {
        return gate;
      }
    }
    return KOLMReadWithTxn(server, s, objId, io, bytesRead);
  });
  // Counted after the session has ended well, so a refused or failed read adds nothing. Reads with
  // flag1 or flag2 set and reads of a snapshot are left out too.
  if (status == TSK_OK && !flag1 && !flag2 && SnapID() == 0 && objId != kNextSnapIdObjId) {
    server->UpdateAccessCount(objId, KOLMFSContext::kRead, volume_);
  }
  return status;
}

TSK_ReturnStatus VolHandle::Write(uint64_t objId, KOLMFileIOInfo* io, bool preallocate,
                                  bool scannerWrite) {
  KOLMVolContext* server = Srv(*this);
  // With scanning off, and for the scanner's own writes, KOLMWrite does everything in sessions of
  // its own. Other writes need a session begun here, so that the mark can join the data in it.
  const bool markNotScanned = server->param_.enableAVScan && !scannerWrite;
  const TSK_ReturnStatus status = Shared(*this, [&] {
    if (!markNotScanned) {
      return KOLMWrite(server, volume_, SnapID(), objId, io, 0, preallocate);
    }
    // The mark commits with the data, so that changed data never reads as
    // scanned.
    if (!KOLMIsValidFileRange(io->offset, io->length)) {
      // Refused before a reservation is worked out from io and before any session begins.
      return TSK_BAD_PARAM;
    }
    // Counts the rounds that ended in TSK_WOULD_BLOCK. The test ++conflicts > 8 lets eight of them
    // start again and returns the ninth. Rounds that ended in TSK_LIMIT_EXCEEDED are not counted,
    // since each has committed the extents it freed and the next one starts further on.
    int conflicts = 0;
    for (;;) {
      Session s;
      TSK_ReturnStatus st = KOLMLogical::KOLMInitLogicalTxnAtSnap(
          server, volume_, SnapID(), &s, KOLMLogical::KOLMCalcTupleCacheForWrite(server, io));
      if (st == TSK_OK) {
        st = KOLMWriteWithTxn(server, &s, objId, io, 0, preallocate, nullptr);
      }
      if (st == TSK_LIMIT_EXCEEDED) {
        // Extents past the size were freed before any data moved: keep that
        // and start again.
        st = s.End(TSK_OK);
        // When the freed extents cannot be committed there is no progress to build on, so the
        // write gives up with that status.
        if (st != TSK_OK) {
          return st;
        }
        continue;
      }
      if (st == TSK_OK) {
        // Set only after the whole write succeeded. If the mark fails, its status goes to End and
        // the data is dropped with it.
        st = KOLMUpdateFileAVStatus(&s, objId, KOLM_AV_NOT_SCANNED);
      }
      // The test below looks at what End answers, so a conflict that shows only at the commit
      // restarts the write as well.
      st = s.End(st);
      if (st != TSK_WOULD_BLOCK || ++conflicts > kMaxAllocConflicts) {
        return st;
      }
    }
  });
  // One count per successful call, however many rounds it took. The scanner's writes are counted
  // like the others.
  if (status == TSK_OK && SnapID() == 0 && objId != kNextSnapIdObjId) {
    server->UpdateAccessCount(objId, KOLMFSContext::kWrite, volume_);
  }
  return status;
}

TSK_ReturnStatus VolHandle::CloneFile(uint64_t srcObjId, uint64_t dstObjId) {
  // Source and destination lie in the same snapshot: one volume and one snapshot id serve both.
  return AtSnap(*this, kCloneFileBytes, [&](Session* s) {
    return KOLMCloneFile(Srv(*this), volume_, SnapID(), s, srcObjId, dstObjId);
  });
}

TSK_ReturnStatus VolHandle::Unmap(uint64_t objId, uint64_t offset, uint64_t length) {
  return AtSnap(*this, kUnmapBytes, [&](Session* s) {
    return KOLMUnmap(Srv(*this), volume_, SnapID(), s, objId, offset, length);
  });
}

TSK_ReturnStatus VolHandle::FileExtInfo(uint64_t dir, const char* name,
                                        std::vector<KOLMFileSysExt>* exts, uint64_t* blocks) {
  // Name, extents and stat are read in one session, so the block count and the extent list
  // describe the same state of the same object.
  return AtSnap(*this, 0, [&](Session* s) {
    uint64_t objId = 0;
    uint32_t type = 0;
    TSK_ReturnStatus status =
        KOLMLookupObjId(s, dir, name, true, IsVolumeCaseInsensitive(), &objId, &type);
    KOLMFSNodeCache::Entry* node = nullptr;
    if (status == TSK_OK) {
      // `node` itself is not used afterwards; the call is made for the shared hold on the object
      // while its extents and stat are read.
      status = s->FSGetShared(objId, &node);
    }
    if (status == TSK_OK) {
      // The range runs from 0 to UINT64_MAX and the limit is UINT64_MAX too, so `truncated` is not
      // looked at afterwards.
      bool truncated = false;
      status =
          KOLM_GetFileExt(Srv(*this), s, objId, 0, UINT64_MAX, false, UINT64_MAX, exts, &truncated);
    }
    KOLMFileSysTreeValStat stat;
    if (status == TSK_OK) {
      status = KOLMGetStat(s, objId, &stat);
    }
    if (status == TSK_OK && blocks != nullptr) {
      *blocks = stat.blocks;
    }
    return status;
  });
}

// ---- Directory reads -------------------------------------------------------------

TSK_ReturnStatus VolHandle::ReadDirInternal(uint64_t dir, uint64_t offset, KOLMReadDirReply* reply,
                                            bool hideDefault,
                                            const std::set<uint64_t>* pendingSnaps) {
  // As in Lookup, the directory is filled first, in a step of its own, so that the listing reads
  // its inflated entries.
  const TSK_ReturnStatus status = Inflated(*this, dir);
  if (status != TSK_OK) {
    return status;
  }
  return AtSnap(*this, 0, [&](Session* s) {
    return KOLMReadDir(s, dir, offset, Srv(*this), reply, hideDefault, pendingSnaps);
  });
}

TSK_ReturnStatus VolHandle::Readdir(uint64_t dir, uint64_t offset, uint32_t count,
                                    P9CmdRReaddir* reply) {
  // Cleared first, so that a call that fails before the listing starts leaves a reply with no
  // entries.
  reply->count = 0;
  reply->numEntries = 0;
  // The entries go straight into the caller's reply: the buffer is the reply itself and `used`
  // starts at 4, so with a count of 100 at most 96 bytes are left for entries. The memory behind
  // `reply` must therefore hold `count` bytes, not just the structure.
  KOLMReadDirReply r;
  r.capacity = count;
  r.used = 4;
  r.plus = false;
  r.stopped = false;
  r.buffer = reinterpret_cast<uint8_t*>(reply);
  return ReadDirInternal(dir, offset, &r, false, nullptr);
}

// ---- Extended attributes ---------------------------------------------------------

TSK_ReturnStatus VolHandle::XattrGet(uint64_t objId, const char* name, std::string* value) {
  // A local is enough here: AtSnap reads the operation through the pointer before it returns.
  const KOLMLogical::Op op = KOLMLogical::Op::XATTR_GET;
  return AtSnap(*this, &op, kXattrGetBytes,
                [&](Session* s) { return KOLM_XattrGet(Srv(*this), s, objId, name, value); });
}

TSK_ReturnStatus VolHandle::XattrSet(uint64_t objId, const char* name, const std::string& value) {
  const KOLMLogical::Op op = KOLMLogical::Op::XATTR_SET;
  // Lets the cached case-insensitivity flag follow a change of the root's attribute without
  // reading it back. It is handed every attribute's name, and CacheCaseInsensitiveXattr picks out
  // the one that matters. It captures `this`, so it must not outlive the handle.
  const KOLMXattrChangeFn onChange = [this](uint64_t owner, const char* n, bool set) {
    CacheCaseInsensitiveXattr(owner, n, set);
  };
  return AtSnap(*this, &op, kXattrSetBytes, [&](Session* s) {
    return KOLM_XattrSet(Srv(*this), s, objId, name, value, this, onChange);
  });
}

TSK_ReturnStatus VolHandle::XattrSet(uint64_t objId, const char* name, uint32_t flags,
                                     uint64_t size, KOLMFileIOInfo* io, uint64_t* dataObjId,
                                     uint64_t* inode) {
  const KOLMXattrChangeFn onChange = [this](uint64_t owner, const char* n, bool set) {
    CacheCaseInsensitiveXattr(owner, n, set);
  };
  // Create and write share one session, so a write that fails takes the newly created attribute
  // with it. A size of 0 has no data to store and skips the write, in which case io is not used
  // here.
  return AtSnap(*this, kXattrSetBytes, [&](Session* s) {
    uint64_t data = 0;
    TSK_ReturnStatus status =
        KOLM_XattrCreateWithTxn(Srv(*this), s, volume_, SnapID(), objId, name, flags, size,
                                onChange, false, this, &data, inode);
    // Written whatever the status is, so a failed call may leave 0 or the id of a dropped object
    // here.
    if (dataObjId != nullptr) {
      *dataObjId = data;
    }
    if (status == TSK_OK && size != 0) {
      status = KOLM_XattrWriteWithTxn(Srv(*this), s, objId, data, io, 0, false);
    }
    return status;
  });
}

TSK_ReturnStatus VolHandle::XattrCreate(uint64_t objId, const char* name, uint32_t flags,
                                        uint64_t size, const ZARNUUID& client, bool tagged,
                                        uint16_t tag, uint64_t* dataObjId, uint64_t* inode) {
  const KOLMXattrChangeFn onChange = [this](uint64_t owner, const char* n, bool set) {
    CacheCaseInsensitiveXattr(owner, n, set);
  };
  // Unlike the XattrSet calls, this one writes no value. It hands out dataObjId, which XattrWrite
  // takes to store the data.
  return Shared(*this, [&] {
    return KOLM_XattrCreate(Srv(*this), volume_, SnapID(), objId, name, flags, size, client, tagged,
                            tag, onChange, this, dataObjId, inode);
  });
}

TSK_ReturnStatus VolHandle::XattrDelete(uint64_t objId, const char* name) {
  const KOLMXattrChangeFn onChange = [this](uint64_t owner, const char* n, bool set) {
    CacheCaseInsensitiveXattr(owner, n, set);
  };
  return Shared(*this, [&] {
    // A delete is expressed as a create of size 0 with KOLM_XATTR_REPLACE_ONLY. The two locals
    // only receive results that a delete has no use for.
    uint64_t data = 0;
    uint64_t inode = 0;
    return KOLM_XattrCreate(Srv(*this), volume_, SnapID(), objId, name, KOLM_XATTR_REPLACE_ONLY, 0,
                            kNoClient, false, kUntaggedTag, onChange, this, &data, &inode);
  });
}

TSK_ReturnStatus VolHandle::XattrWrite(uint64_t objId, uint64_t dataObjId, KOLMFileIOInfo* io) {
  // The reservation is worked out from the request in io, as for a file write, whereas the other
  // attribute operations use fixed sizes. This happens before the deletion checks, so io must be
  // valid even for a call that is then refused.
  const uint64_t bytes = KOLMLogical::KOLMCalcTupleCacheForWrite(Srv(*this), io);
  return AtSnap(*this, bytes, [&](Session* s) {
    return KOLM_XattrWriteWithTxn(Srv(*this), s, objId, dataObjId, io, 0, true);
  });
}

TSK_ReturnStatus VolHandle::XattrSaveOnClunk(uint64_t objId, uint64_t dataObjId, const char* name) {
  const KOLMXattrChangeFn onChange = [this](uint64_t owner, const char* n, bool set) {
    CacheCaseInsensitiveXattr(owner, n, set);
  };
  return AtSnap(*this, kSaveOnClunkBytes, [&](Session* s) {
    return KOLM_XAttrSaveOnClunk(Srv(*this), s, objId, dataObjId, onChange, this,
                                 IsVolumeCaseInsensitive(), name);
  });
}

TSK_ReturnStatus VolHandle::XattrWalk(uint64_t objId, const char* name, uint64_t* size,
                                      uint64_t* dataObjId, uint64_t* inode, KOLMFidProp* prop) {
  *dataObjId = 0;
  // *dataObjId is set to 0 ahead of the deletion checks, so a call refused by them does not leave
  // an old id behind.
  return Shared(*this, [&] {
    return KOLM_XattrWalk(Srv(*this), volume_, SnapID(), objId, name, size, dataObjId, inode, prop);
  });
}

TSK_ReturnStatus VolHandle::XattrBuildList(uint64_t objId, uint64_t capacity, uint64_t offset,
                                           char* buffer, uint64_t* length) {
  return Shared(*this, [&] {
    return KOLM_XattrBuildList(Srv(*this), volume_, SnapID(), objId, capacity, offset, buffer,
                               length);
  });
}

TSK_ReturnStatus VolHandle::XattrGlobalId(uint64_t objId, uint64_t offset, uint64_t count,
                                          char* buffer, uint64_t* length) {
  return Shared(*this, [&] {
    // KOLM_XattrGlobalId takes count before offset, the reverse of this method's parameters. Both
    // are plain integers, so a swapped pair would still compile.
    const KOLMGlobalId id = GlobalIdOf(*this, objId);
    return KOLM_XattrGlobalId(id, count, offset, buffer, length);
  });
}

TSK_ReturnStatus VolHandle::XattrDirNameFirst(uint64_t objId, uint64_t count, uint64_t offset,
                                              char* buffer, uint64_t* length) {
  // The parameters come as count and then offset here, unlike in XattrGlobalId. The null passed
  // below stands where a session would go, as this method has none to give.
  return Shared(*this, [&] {
    std::string name;
    const TSK_ReturnStatus status =
        KOLM_XattrGetFirstDirEnt(Srv(*this), nullptr, volume_, SnapID(), objId, &name);
    if (status != TSK_OK) {
      return status;
    }
    // An offset equal to the length is allowed and gives 0 bytes, so a reader that goes on until
    // nothing comes ends cleanly; only an offset past the end is an error.
    if (offset > name.size()) {
      Log("VOLLIB: ERROR: FirstDirName for objId %lu offset/length out of bounds, name: \"%s\" "
          "Off: %lu Len: %lu MaxLen: %lu\n",
          static_cast<unsigned long>(objId), name.c_str(), static_cast<unsigned long>(offset),
          static_cast<unsigned long>(count), static_cast<unsigned long>(name.size() + 1));
      return TSK_BAD_PARAM;
    }
    // The subtraction cannot wrap, because larger offsets were refused above. For the name "docs"
    // with offset 1 and count 10, n is min(10, 3) = 3 and "ocs" is copied, with no terminating
    // zero.
    const uint64_t n = std::min<uint64_t>(count, name.size() - offset);
    // With nothing to copy the buffer is not touched: memcpy needs valid pointers even for a
    // length of 0.
    if (n != 0) {
      std::memcpy(buffer, name.data() + offset, n);
    }
    *length = n;
    return TSK_OK;
  });
}

// ---- The case-insensitivity flag -------------------------------------------------

void VolHandle::CacheCaseInsensitiveXattr() {
  // Loads the flag from the stored attribute. Any non-empty value turns it on, even "0"; an empty
  // value, a missing attribute or any other failed read turns it off. The read goes through
  // XattrGet, so this takes the snapshot lock shared.
  std::string value;
  const TSK_ReturnStatus status = XattrGet(KOLM_ROOT_OBJ_ID, kolmCaseInsensitiveVolumeAttr, &value);
  snapDesc_->SetCaseInsensitive(status == TSK_OK && !value.empty());
}

void VolHandle::CacheCaseInsensitiveXattr(uint64_t objId, const char* name, bool state) {
  // Called for changes of any attribute on any object; only this exact name on the root object
  // counts, and others leave the flag as it was.
  if (objId != KOLM_ROOT_OBJ_ID || std::strcmp(name, kolmCaseInsensitiveVolumeAttr) != 0) {
    return;
  }
  // The flag is kept in the snapshot's descriptor, not in the handle. Here it follows `state`
  // alone: the value is not read, unlike in the loading form above.
  snapDesc_->SetCaseInsensitive(state);
  const UUIDBytes u(volume_);
  Log("VOLLIB: %s: CacheCaseInsensitiveXattr " KOLM_UUID_FMT "~%ld : %d\n", Srv(*this)->GetName(),
      KOLM_UUID_ARGS(u), static_cast<long>(SnapID()), state ? 1 : 0);
}
