// P9Conn's fid table, its open volume snapshots and the fid dump.

#include <cerrno>
#include <cstring>
#include <vector>

#include "kolm/p9/p9_conn.h"
#include "kolm/p9/p9_file_io.h"
#include "kolm/p9/wire/p9_log.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/log_setup.h"
#include "kolm/runtime/sip_hash.h"
#include "kolm/server/server.h"

// The hash runs over a packed buffer instead of the key itself, so padding inside the key can't
// make equal keys hash differently. The snapshot id follows the UUID lowest byte first: snapId
// 0x0102 adds the bytes 02, 01 and six zeros.
size_t P9VolumeKeyHash::operator()(const P9VolumeKey& key) const {
  uint8_t bytes[sizeof(ZARNUUID) + sizeof(uint64_t)];
  std::memcpy(bytes, &key.volumeUUID, sizeof(ZARNUUID));
  for (size_t i = 0; i < sizeof(uint64_t); i++) {
    bytes[sizeof(ZARNUUID) + i] = static_cast<uint8_t>(key.snapId >> (8 * i));
  }
  return SipHash_Calc(bytes, sizeof bytes);
}

// Takes the object reference that a descriptor stored in the table stands for, under both of its
// ids. DropObjRef must later get the same pair, so a change of either id needs a new reference
// taken and the old one dropped, as SetDescForFid does.
TSK_ReturnStatus P9Conn::TakeObjRef(const P9FidDesc& desc) {
  return desc.volHandle.IncObjRefCount(desc.objId, desc.rwObjId);
}

void P9Conn::DropObjRef(const P9FidDesc& desc) {
  desc.volHandle.DecObjRefCount(desc.objId, desc.rwObjId);
}

// ---- fid table ----

bool P9Conn::GetFidDesc(uint32_t fid, P9FidDesc* desc, int* errnoOut, bool allowStale) {
  {
    // The caller gets a copy made under the lock and can go on using it while other requests
    // change or remove the fid. No object or volume count is added here for that copy.
    KOLMMutexGuard guard(mutex);
    FidMap::iterator it = fids.find(fid);
    if (it != fids.end()) {
      // A closed handle marks a fid that InvalidateFid made stale. It is still in the table, so
      // the answer is ESTALE and not the EBADF of an unknown fid.
      if (!it->second.volHandle.IsOpen() && !allowStale) {
        *errnoOut = ESTALE;
        return false;
      }
      *desc = it->second;
      *errnoOut = 0;
      return true;
    }
  }
  Warning("9PCONN: %s: GetFidDesc: fid: %u is unknown.\n", name, fid);
  *errnoOut = EBADF;
  return false;
}

// On false the error has already been put to the reply through FailCmdErrno, so a handler has only
// to return.
bool P9Conn::GetFidDescOrFail(const P9CmdDesc* request, uint32_t fid, P9FidDesc* desc,
                              P9CmdDesc* reply) {
  int err = 0;
  if (!GetFidDesc(fid, desc, &err, false)) {
    FailCmdErrno(request, err, reply);
    return false;
  }
  return true;
}

bool P9Conn::GetWritableFidDescOrFail(const P9CmdDesc* request, uint32_t fid, P9FidDesc* desc,
                                      P9CmdDesc* reply) {
  if (!GetFidDescOrFail(request, fid, desc, reply)) {
    return false;
  }
  // Tested after the look-up, so an unknown or stale fid reports its own error and EACCES is left
  // for fids that are known and open.
  if (P9FidRefusesWrites(*desc)) {
    FailCmdErrno(request, EACCES, reply);
    return false;
  }
  return true;
}

// Takes an object reference for the new fid but no volume count: the caller must already hold one
// from RefVolume, which passes to the fid on TSK_OK and stays with the caller on failure.
// ReleaseFidDesc or InvalidateFid gives it back later.
TSK_ReturnStatus P9Conn::AddFid(uint32_t fid, uint64_t objId, const P9Qid& qid, uint32_t uid,
                                const VolHandle& volHandle, const KOLMFidProp& prop,
                                const P9FidDesc* parentDesc, uint64_t rwObjId) {
  if (!volHandle.IsOpen()) {
    return TSK_BAD_PARAM;
  }
  P9FidDesc desc;
  desc.objId = objId;
  // Zero means that the data lives in the object itself. For objId 7 and rwObjId 0 both ids become
  // 7.
  desc.rwObjId = rwObjId != 0 ? rwObjId : objId;
  desc.uid = uid;
  desc.qid = qid;
  desc.prop = prop;
  if (parentDesc != nullptr && (parentDesc->prop.flags & P9_FID_PROP_SNAPDIFF_CTX) != 0) {
    desc.prop.flags |= P9_FID_PROP_SNAPDIFF_CTX;
    // A fid made with its own difference data keeps its own ctx; others below a difference parent
    // share the parent's.
    if ((prop.flags & KOLMFidProp::kSnapDiffData) == 0) {
      desc.prop.ctx = parentDesc->prop.ctx;
    }
  }
  // Carries the duplicate case out of the locked block, so the warning is logged without the
  // mutex. The fid already in the table is untouched.
  bool inUse = false;
  TSK_ReturnStatus status = TSK_OK;
  {
    KOLMMutexGuard guard(mutex);
    if (fids.count(fid) != 0) {
      inUse = true;
    } else {
      desc.volHandle = volHandle;
      status = TakeObjRef(desc);
      if (status == TSK_OK) {
        fids.emplace(fid, std::move(desc));
      }
    }
  }
  if (inUse) {
    Warning("9PCONN: %s: trying to reuse fid=%d\n", name, static_cast<int>(fid));
    return TSK_BAD_PARAM;
  }
  return status;
}

// Replaces a fid's descriptor and moves its counts along. With ownsVolumeCount the caller's volume
// count passes to the fid on success; without it the fid gets a count of its own. On failure the
// table entry is unchanged and the caller keeps what it held.
TSK_ReturnStatus P9Conn::SetDescForFid(uint32_t fid, const P9FidDesc& desc, bool ownsVolumeCount) {
  KOLMMutexGuard guard(mutex);
  FidMap::iterator it = fids.find(fid);
  if (it == fids.end()) {
    return TSK_BAD_PARAM;
  }
  P9FidDesc& current = it->second;
  P9FidDesc next = desc;
  // A pending attribute that another request gave the fid after this
  // handler copied it stays.
  if (next.xattrName.empty() && !current.xattrName.empty()) {
    next.xattrName = current.xattrName;
    // Has to be settled before TakeObjRef, which counts rwObjId as well.
    if (next.objId == current.objId) {
      next.rwObjId = current.rwObjId;
    }
  }
  if (next.volHandle.IsOpen()) {
    VolumeMap::iterator vol = FindVolume(next.volHandle);
    if (!ownsVolumeCount && vol == volumes.end()) {
      // The handler's snapshot was closed for this connection meanwhile.
      return TSK_NO_SNAPSHOT;
    }
    // The new references are taken before the old ones are dropped. If both descriptors name the
    // same volume with refCount 1, the count goes to 2 and back to 1; the other order would close
    // the volume in between.
    const TSK_ReturnStatus status = TakeObjRef(next);
    if (status != TSK_OK) {
      return status;
    }
    if (!ownsVolumeCount) {
      vol->second.refCount++;
    }
  }
  if (current.volHandle.IsOpen()) {
    DropObjRef(current);
    UnrefVolumeUnlocked(current.volHandle);
  }
  current = std::move(next);
  return TSK_OK;
}

void P9Conn::SetFidSyncIO(uint32_t fid, bool on) {
  KOLMMutexGuard guard(mutex);
  FidMap::iterator it = fids.find(fid);
  if (it != fids.end()) {
    it->second.syncIO = on;
  }
}

// Hands the descriptor over with its object reference and volume count still held; the caller
// returns them through ReleaseFidDesc. The fid number is free for AddFid from here on.
TSK_ReturnStatus P9Conn::RemoveFid(uint32_t fid, P9FidDesc* removed) {
  KOLMMutexGuard guard(mutex);
  FidMap::iterator it = fids.find(fid);
  if (it == fids.end()) {
    return TSK_BAD_PARAM;
  }
  *removed = std::move(it->second);
  fids.erase(it);
  return TSK_OK;
}

void P9Conn::ReleaseFidDesc(const P9FidDesc& desc) {
  // A stale fid's counts were already returned by InvalidateFid, so a second release would take
  // away someone else's.
  if (!desc.volHandle.IsOpen()) {
    return;
  }
  KOLMMutexGuard guard(mutex);
  // The object reference goes first, while the volume is still counted; the next call may close
  // it.
  DropObjRef(desc);
  UnrefVolumeUnlocked(desc.volHandle);
}

uint32_t P9Conn::GetCountForObjId(const VolHandle& volHandle, uint64_t objId) {
  KOLMMutexGuard guard(mutex);
  uint32_t count = 0;
  for (const auto& [fid, desc] : fids) {
    if (desc.objId == objId && desc.volHandle.RefEquals(volHandle)) {
      count++;
    }
  }
  return count;
}

void P9Conn::MarkQidUnlinked(const VolHandle& /*volHandle*/, uint64_t /*objId*/) {}

void P9Conn::SanitizeVolRefs() {}

// ---- volume references ----

P9Conn::VolumeMap::iterator P9Conn::FindVolume(const VolHandle& volHandle) {
  // A closed handle yields end(), which callers read as nothing to count or release. The caller
  // holds the mutex.
  if (!volHandle.IsOpen()) {
    return volumes.end();
  }
  VolumeMap::iterator it = volumes.find(P9VolumeKey{volHandle.Volume(), volHandle.SnapID()});
  if (it != volumes.end() && it->second.handle.RefEquals(volHandle)) {
    return it;
  }
  // A snapshot reopened under a new descriptor keeps the key; the old
  // descriptor's handles find nothing.
  for (it = volumes.begin(); it != volumes.end(); ++it) {
    if (it->second.handle.RefEquals(volHandle)) {
      return it;
    }
  }
  return volumes.end();
}

TSK_ReturnStatus P9Conn::RefVolume(KOLMVolLocator locator, VolHandle* volHandle) {
  KOLMMutexGuard guard(mutex);
  // Default and management locators skip the look-up by key, since their UUID field doesn't say
  // which volume they will open.
  if (!locator.isDefault && !locator.isManagement) {
    const uint64_t snapId =
        locator.snapId == KOLMVolLocatorSnapIdNotGiven ? 0 : static_cast<uint64_t>(locator.snapId);
    VolumeMap::iterator it = volumes.find(P9VolumeKey{locator.volUUID, snapId});
    if (it != volumes.end()) {
      it->second.refCount++;
      *volHandle = it->second.handle;
      return TSK_OK;
    }
  }
  VolLib* lib = server != nullptr ? server->GetVolLib() : nullptr;
  if (lib == nullptr) {
    // The output is closed on failure, so the caller isn't left with a usable handle that has no
    // count behind it.
    volHandle->Close();
    return TSK_INVALID_STATE;
  }
  VolHandle opened;
  const TSK_ReturnStatus status = lib->Open(&locator, &opened);
  if (status != TSK_OK) {
    volHandle->Close();
    return status;
  }
  // A default locator's key is known only now.
  auto [it, inserted] = volumes.try_emplace(P9VolumeKey{opened.Volume(), opened.SnapID()});
  // A default locator may lead to a volume that is already in the table. The existing handle is
  // then kept and handed out, so all users of the entry share one descriptor.
  if (inserted) {
    it->second.handle = std::move(opened);
  }
  it->second.refCount++;
  *volHandle = it->second.handle;
  return TSK_OK;
}

TSK_ReturnStatus P9Conn::RefVolume(const VolHandle& volHandle) {
  KOLMMutexGuard guard(mutex);
  VolumeMap::iterator it = FindVolume(volHandle);
  if (it != volumes.end()) {
    it->second.refCount++;
  }
  return TSK_OK;
}

bool P9Conn::UnrefVolume(const VolHandle& volHandle) {
  KOLMMutexGuard guard(mutex);
  return UnrefVolumeUnlocked(volHandle);
}

// For callers that already hold the mutex. True means that this call released the last count and
// closed the volume, not merely that a count was found.
bool P9Conn::UnrefVolumeUnlocked(const VolHandle& volHandle) {
  VolumeMap::iterator it = FindVolume(volHandle);
  if (it == volumes.end()) {
    return false;
  }
  return DoUnrefVol(it);
}

bool P9Conn::DoUnrefVol(VolumeMap::iterator it) {
  if (it->second.refCount > 1) {
    it->second.refCount--;
    return false;
  }
  // The last count removes the entry instead of leaving it at 0, so `it` is invalid after a true
  // result.
  it->second.handle.Close();
  volumes.erase(it);
  return true;
}

void P9Conn::InvalidateFids(const ZARNUUID& volumeUUID, uint64_t snapId) {
  KOLMMutexGuard guard(mutex);
  // Handles are collected first because InvalidateFid can erase entries from `volumes`, which
  // would break an iteration over it.
  std::vector<VolHandle> handles;
  for (const auto& [key, val] : volumes) {
    if (key.volumeUUID == volumeUUID && (snapId == P9_ALL_SNAPSHOTS || key.snapId == snapId)) {
      handles.push_back(val.handle);
    }
  }
  for (const VolHandle& handle : handles) {
    InvalidateFid(handle);
  }
}

// Makes the fids on one volume handle stale but leaves them in the table, so that later requests
// get ESTALE. The caller holds the mutex. The volume itself stays open while running requests
// still count it.
uint32_t P9Conn::InvalidateFid(const VolHandle& volHandle) {
  uint32_t count = 0;
  for (auto& [fid, desc] : fids) {
    if (!desc.volHandle.RefEquals(volHandle)) {
      continue;
    }
    // A stale fid holds nothing: its object reference goes with its count.
    DropObjRef(desc);
    const bool closed = UnrefVolumeUnlocked(desc.volHandle);
    desc.volHandle.Close();
    count++;
    // The last count is gone, so no further fid can be holding this volume.
    if (closed) {
      break;
    }
  }
  return count;
}

// ---- diagnostics ----

void P9Conn::DumpFidInfo(FILE* stream) {
  uint8_t c[sizeof(ZARNUUID)];
  const ZARNUUID client = GetClientUUID();
  std::memcpy(c, &client, sizeof c);
  LogWithFile(stream,
              "P9Conn -- Server:%s "
              "Client:%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx%"
              "02hhx%02hhx%02hhx%02hhx\n",
              server != nullptr ? server->GetName() : "", c[0], c[1], c[2], c[3], c[4], c[5], c[6],
              c[7], c[8], c[9], c[10], c[11], c[12], c[13], c[14], c[15]);
  // Held for the whole listing, so the lines show one consistent table; other fid operations wait
  // until they are written.
  KOLMMutexGuard guard(mutex);
  for (const auto& [fid, desc] : fids) {
    uint8_t v[sizeof(ZARNUUID)];
    std::memcpy(v, &desc.volHandle.Volume(), sizeof v);
    char xattr[4 * P9_NAME_SIZE];
    P9EscapeName(desc.xattrName.c_str(), desc.xattrName.size(), xattr, sizeof xattr);
    LogWithFile(
        stream,
        "  %02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx%02hhx%"
        "02hhx%02hhx%02hhx fid=%u objId=%lu rwObjId=%lu uid=%u qid.path=%lu xattrName=%s\n",
        v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13],
        v[14], v[15], fid, desc.objId, desc.rwObjId, desc.uid, static_cast<uint64_t>(desc.qid.path),
        xattr);
  }
}
