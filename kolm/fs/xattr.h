// Extended attributes: stored ones (a KEY_XATTR_DIR entry under the owner
// naming a type-4 data object whose content is the value, with the pending
// value of a 9P attribute create parked in "unlinked" until the clunk), and
// synthetic ones whose values are computed (global id, first entry name,
// read-dir-plus windows, snapshot-difference streams, handles and inodes).
// All work on the current volume snapshot of a session; the ones that take
// no session open their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "kolm/fs/snap_diff_ctx.h"
#include "kolm/runtime/fiber_aio.h"
#include "kolm/runtime/global_id.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/fs/file_data.h"
#include "kolm/storage/fs_node_cache.h"
#include "kolm/trees/file_sys_tree.h"

class KOLMFSContext;

namespace KOLMLogical {
class Session;
}

// What the attribute calls read of the caller's volume handle.
class KOLMVolHandleView {
 public:
  virtual bool IsVolumeCaseInsensitive() const = 0;

 protected:
  ~KOLMVolHandleView() = default;
};

// Called once per create, update or delete, after the owner is locked:
// (owner id, name, size != 0).
using KOLMXattrChangeFn = std::function<void(uint64_t ownerId, const char* name, bool set)>;

// Flags of a create.
constexpr uint32_t KOLM_XATTR_CREATE_ONLY = 0x1;
constexpr uint32_t KOLM_XATTR_REPLACE_ONLY = 0x2;
// Largest stored value.
constexpr uint64_t KOLM_XATTR_MAX_VALUE_SIZE = 65536;

// Synthetic attribute names.
extern const char* const kolmSynXattrGlobalIdName;   // "trusted.gdl.fs.globalid"
extern const char* const kolmSynXattrDirNameFirst;   // "trusted.gdl.fs.dirents.name.first"
constexpr uint64_t KOLM_SYN_XATTR_GLOBAL_ID_SIZE = 70;

// The property record of a fid walked to an attribute.
struct KOLMFidProp {
  static constexpr uint8_t kNameList = 0x01;
  static constexpr uint8_t kGlobalId = 0x02;
  static constexpr uint8_t kReadDirPlus = 0x04;
  static constexpr uint8_t kSnapDiffData = 0x08;
  static constexpr uint8_t kSnapDiffHandle = 0x10;
  static constexpr uint8_t kSnapDiffInode = 0x20;
  static constexpr uint8_t kDirNameFirst = 0x40;

  // Second flag byte.
  static constexpr uint8_t kGlobalIdDir = 0x01;

  uint8_t flags = 0;
  // Second flag byte: kept by the 9P layer (global-id directory, attribute fid).
  uint8_t flags2 = 0;
  uint64_t cookie = 0;
  KOLMSnapDiffCtx ctx;
};

// --- stored attributes ---
TSK_ReturnStatus KOLM_LookupXattrEntry(KOLMLogical::Session* session, uint64_t ownerId,
                                       const char* name, size_t nameLen, uint64_t* dataObjId);
TSK_ReturnStatus KOLM_XattrCreateWithTxn(KOLMFSContext* server, KOLMLogical::Session* session,
                                         const ZARNUUID& volume, uint64_t snapId, uint64_t ownerId,
                                         const char* name, uint32_t flags, uint64_t size,
                                         const KOLMXattrChangeFn& onChange, bool pending,
                                         const KOLMVolHandleView* handle, uint64_t* dataObjId,
                                         uint64_t* inode);
TSK_ReturnStatus KOLM_XattrCreate(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                                  uint64_t ownerId, const char* name, uint32_t flags,
                                  uint64_t size, const ZARNUUID& client, bool tagged,
                                  uint16_t tag, const KOLMXattrChangeFn& onChange,
                                  const KOLMVolHandleView* handle, uint64_t* dataObjId,
                                  uint64_t* inode);
TSK_ReturnStatus KOLM_XattrWriteWithTxn(KOLMFSContext* server, KOLMLogical::Session* session,
                                        uint64_t ownerId, uint64_t dataObjId, KOLMFileIOInfo* io,
                                        KOLMIOFlags flags, bool pending);
TSK_ReturnStatus KOLM_XattrSet(KOLMFSContext* server, KOLMLogical::Session* session,
                               uint64_t ownerId, const char* name, const std::string& value,
                               const KOLMVolHandleView* handle, const KOLMXattrChangeFn& onChange);
TSK_ReturnStatus KOLM_XAttrSaveOnClunk(KOLMFSContext* server, KOLMLogical::Session* session,
                                       uint64_t ownerId, uint64_t dataObjId,
                                       const KOLMXattrChangeFn& onChange,
                                       const KOLMVolHandleView* handle, bool caseInsensitive,
                                       const char* name);
TSK_ReturnStatus KOLM_XattrBuildList(KOLMFSContext* server, const ZARNUUID& volume,
                                     uint64_t snapId, uint64_t ownerId, uint64_t capacity,
                                     uint64_t offset, char* buffer, uint64_t* length);
// REQUIRES: the owner's node held exclusive by the session.
TSK_ReturnStatus KOLM_XattrDeleteAllExtAttr(KOLMFSContext* server, const ZARNUUID& volume,
                                            uint64_t snapId, KOLMFSNodeCache::Entry* ownerNode,
                                            KOLMLogical::Session* session, uint64_t ownerId);
TSK_ReturnStatus KOLM_XattrWalk(KOLMFSContext* server, const ZARNUUID& volume, uint64_t snapId,
                                uint64_t objId, const char* name, uint64_t* size,
                                uint64_t* dataObjId, uint64_t* inode, KOLMFidProp* prop);
TSK_ReturnStatus KOLM_XattrGet(KOLMFSContext* server, KOLMLogical::Session* session,
                               uint64_t objId, const char* name, std::string* value);
TSK_ReturnStatus KOLM_XattrCreateEntry(KOLMFSContext* server, const ZARNUUID& volume,
                                       uint64_t snapId, KOLMLogical::Session* session,
                                       KOLMFSNodeCache::Entry* ownerNode, const char* name,
                                       size_t nameLen, uint64_t size, uint64_t ownerId,
                                       bool caseInsensitive, bool pending, uint64_t* dataObjId);
TSK_ReturnStatus KOLM_XattrDeleteEntry(KOLMFSContext* server, const ZARNUUID& volume,
                                       uint64_t snapId, const KOLMFileSysTreeKey& ownerKey,
                                       KOLMLogical::Session* session, const char* name,
                                       size_t nameLen, uint64_t ownerId, uint64_t dataObjId);

// --- synthetic attributes ---
TSK_ReturnStatus KOLM_XattrWalkWithTxn(KOLMFSContext* server, KOLMLogical::Session* session,
                                       const ZARNUUID& volume, uint64_t snapId, uint64_t objId,
                                       const char* name, uint64_t* size, uint64_t* dataObjId,
                                       uint64_t* inode, KOLMFidProp* prop);
TSK_ReturnStatus KOLM_XattrGlobalId(const KOLMGlobalId& id, uint64_t count, uint64_t offset,
                                    char* buffer, uint64_t* length);
// In `session` when one is given (it may hold the object), else in a session
// of its own at (volume, snapId).
TSK_ReturnStatus KOLM_XattrGetFirstDirEnt(KOLMFSContext* server, KOLMLogical::Session* session,
                                          const ZARNUUID& volume, uint64_t snapId, uint64_t objId,
                                          std::string* out);
TSK_ReturnStatus KOLM_XattrParseSnapDiffAttr(KOLMFSContext* server, const ZARNUUID& volume,
                                             uint64_t objId, const char* text,
                                             KOLMSnapDiffCtx* ctx);
TSK_ReturnStatus KOLM_XattrParseSnapDiffHandle(KOLMFSContext* server, uint64_t objId,
                                               const char* text, KOLMSnapDiffCtx* ctx);
