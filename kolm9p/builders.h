// The 9P requests of the client module: one builder per message it sends,
// the version, attach and global-id set-up of a new volume, extended
// attribute reads and file reads and writes cut to the negotiated frame
// size. Each builder allocates its frames, sends through the volume's send
// path and frees both frames on every path. Safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kolm/p9/wire/p9_types.h"
#include "kolm/runtime/global_id.h"
#include "kolm9p/volume.h"

constexpr TSK_ReturnStatus KOLM9P_STATUS_XATTR_TOO_BIG = 0x0bad005d;
// ENXIO answers a read or write is sent again at most this often.
constexpr uint32_t KOLM9P_MAX_ENXIO_RESENDS = 16;
// Data bytes a read or write frame leaves beside its header.
constexpr uint32_t KOLM9P_RW_OVERHEAD = 24;
// The smallest msize a server may negotiate.
constexpr uint32_t KOLM9P_MIN_MSIZE = 4096;
constexpr const char* KOLM9P_GLOBALID_XATTR = "trusted.gdl.fs.globalid";

// A file I/O buffer: a header, then `length` elements of 24 bytes.
struct KOLM9PSgElem {
  uint64_t offset;  // in the file
  uint64_t addr;
  uint32_t length;
  uint32_t reserved;
};
static_assert(sizeof(KOLM9PSgElem) == 24);
struct KOLM9PSgArray {
  uint32_t addrType;  // KOLM9P_SG_MACHINE_ADDR: mapped before use; else virtual
  uint32_t length;
  uint32_t maxLength;
  uint32_t reserved;
};
static_assert(sizeof(KOLM9PSgArray) == 16);
constexpr uint32_t KOLM9P_SG_MACHINE_ADDR = 0;
constexpr uint32_t KOLM9P_SG_VIRT_ADDR = 1;
inline KOLM9PSgElem* KOLM9PSgElems(KOLM9PSgArray* sg) {
  return reinterpret_cast<KOLM9PSgElem*>(sg + 1);
}
inline size_t KOLM9PSgArraySize(uint32_t maxLength) {
  return sizeof(KOLM9PSgArray) + size_t{maxLength} * sizeof(KOLM9PSgElem);
}

struct KOLM9PQid {
  uint64_t path;
  uint32_t version;
  uint8_t type;
};

TSK_ReturnStatus KOLM9PVolumeSendAndValidateVersion(KOLM9PVolume* volume);
TSK_ReturnStatus KOLM9PVolumeSendAttach(KOLM9PVolume* volume);
TSK_ReturnStatus KOLM9PVolumeSetupGlobalId(KOLM9PVolume* volume);

TSK_ReturnStatus KOLM9PVolumeSendWalk(KOLM9PVolume* volume, uint32_t fid, uint32_t newfid,
                                      const char* name, KOLM9PQid* qid, KOLMGlobalId* globalId);
TSK_ReturnStatus KOLM9PVolumeSendCloneFid(KOLM9PVolume* volume, uint32_t fid, uint32_t newfid);
TSK_ReturnStatus KOLM9PVolumeSendGetAttr(KOLM9PVolume* volume, uint32_t fid, P9ObjectAttr* attr,
                                         KOLM9PQid* qid);
TSK_ReturnStatus KOLM9PVolumeSendSetAttr(KOLM9PVolume* volume, uint32_t fid, uint32_t valid,
                                         const P9ObjectAttr& attr);
TSK_ReturnStatus KOLM9PVolumeSendStatfs(KOLM9PVolume* volume, uint32_t fid, P9FSAttr* stats);
// A client's fsync: the server makes what it has answered on the fid's store durable.
TSK_ReturnStatus KOLM9PVolumeSendFsync(KOLM9PVolume* volume, uint32_t fid);
// *reply is the whole RREADDIR frame; the caller frees it.
TSK_ReturnStatus KOLM9PVolumeSendReaddir(KOLM9PVolume* volume, uint32_t fid, uint64_t offset,
                                         KOLM9PCmdFrame** reply);
TSK_ReturnStatus KOLM9PVolumeSendReadlink(KOLM9PVolume* volume, uint32_t fid, char* buf,
                                          size_t bufSize);
TSK_ReturnStatus KOLM9PVolumeSendMkdir(KOLM9PVolume* volume, uint32_t dfid, uint32_t gid,
                                       uint32_t mode, const char* name, KOLM9PQid* qid);
TSK_ReturnStatus KOLM9PVolumeSendMknod(KOLM9PVolume* volume, uint32_t dfid, const char* name,
                                       uint32_t mode, uint32_t major, uint32_t minor, uint32_t gid,
                                       KOLM9PQid* qid);
TSK_ReturnStatus KOLM9PVolumeSendCreate(KOLM9PVolume* volume, uint32_t fid, uint32_t gid,
                                        uint32_t mode, const char* name, KOLM9PQid* qid,
                                        KOLMGlobalId* globalId);
TSK_ReturnStatus KOLM9PVolumeSendSymlink(KOLM9PVolume* volume, uint32_t dfid, const char* name,
                                         const char* target, uint32_t gid);
TSK_ReturnStatus KOLM9PVolumeSendRename(KOLM9PVolume* volume, uint32_t oldDfid, const char* oldName,
                                        uint32_t newDfid, const char* newName);
TSK_ReturnStatus KOLM9PVolumeSendUnlinkAt(KOLM9PVolume* volume, uint32_t dfid, uint32_t flags,
                                          const char* name);
TSK_ReturnStatus KOLM9PVolumeSendXAttrWalk(KOLM9PVolume* volume, uint32_t fid, uint32_t newfid,
                                           const char* name, uint64_t* size);
TSK_ReturnStatus KOLM9PVolumeSendXAttrCreate(KOLM9PVolume* volume, uint32_t fid, const char* name,
                                             uint64_t size, uint32_t flags);
// Reads attribute `name` of fid into buf; *valueSize the bytes read.
TSK_ReturnStatus KOLM9PVolumeGetFileXattr(KOLM9PVolume* volume, uint32_t fid, const char* name,
                                          void* buf, size_t bufSize, size_t* valueSize);
// Reads or writes the file ranges of `sg`; *bytesDone how far it got (a
// short transfer is no failure; a short read zero-fills the rest).
TSK_ReturnStatus KOLM9PVolumeSendRW(KOLM9PVolume* volume, uint32_t fid, bool read,
                                    KOLM9PSgArray* sg, uint64_t* bytesDone);
// One contiguous file range from element 0's offset.
TSK_ReturnStatus KOLM9PVolumeSendRWOne(KOLM9PVolume* volume, uint32_t fid, bool read,
                                       KOLM9PSgArray* sg, uint64_t* bytesDone);

// Adds a volume: creates it, enters it in the module's list with one
// reference and runs the version, attach and global-id set-up.
TSK_ReturnStatus KOLM9PVolumeAdd(const char* address, uint16_t port, const char* label,
                                 const KOLM9PVolLocator& locator, KOLM9PVolume** volume);
