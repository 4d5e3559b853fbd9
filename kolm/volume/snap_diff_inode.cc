// The inode text of a snapshot-difference file, which needs a volume handle
// and so lives with the registry.

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "kolm/fs/node.h"
#include "kolm/fs/snap_diff_ctx.h"
#include "kolm/logical/session.h"
#include "kolm/volume/vol_lib.h"

TSK_ReturnStatus KOLMSnapDiffCtx::InodeString(KOLMLogicalContext* server, const VolHandle& handle,
                                              std::string* out) const {
  char name[kNameBufferSize];
  GenerateDiffFileName(name, sizeof name);
  const uint64_t objId = ConstructSyntheticFileObjId(name, strlen(name));
  handle.ReadLock();
  KOLMLogical::Session s;
  TSK_ReturnStatus status =
      KOLMLogical::KOLMInitLogicalTxnAtSnap(server, handle.Volume(), snapId1, &s, 0);
  if (status == TSK_OK) {
    // The number depends only on volume, snapshot and object id: the object
    // need not exist.
    uint64_t inode = 0;
    status = KOLM_GetInode(&s, objId, &inode);
    if (status == TSK_OK) {
      char text[17];
      snprintf(text, sizeof text, "%016" PRIx64, inode);
      *out = text;
    }
  }
  status = s.End(status);
  handle.ReadUnlock();
  return status;
}
