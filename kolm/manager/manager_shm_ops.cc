/*
 * Answers the proxy's shared-memory calls from two lookups: the manager's contexts by id, and this
 * process's 9P connections by VM handle. The context FindContext returns is what the mapping and
 * slot calls take back, and those refuse a null one. Work on a connection runs in callbacks that
 * P9Conn invokes, so no connection pointer is kept here.
 */
#include "kolm/manager/manager_shm_ops.h"

#include <cerrno>

#include "kolm/manager/manager.h"
#include "kolm/p9/p9_conn.h"
#include "kolm/p9/p9_gux_context.h"
#include "kolm/p9/p9_shm_cmd.h"
#include "kolm/platform/log.h"

KOLMGuxContext* KOLMManagerShmOps::FindContext(uint32_t wexad) {
  return manager_->FindGuxContext(wexad);
}

TSK_ReturnStatus KOLMManagerShmOps::SetupSharedMem(KOLMGuxContext* context, const uint64_t* pages,
                                                   uint32_t n, uint32_t entryBytes, uint32_t flags,
                                                   void** base, size_t* bytes) {
  if (context == nullptr) {
    return TSK_BAD_PARAM;
  }
  *base = nullptr;
  *bytes = 0;
  const TSK_ReturnStatus status = context->SetupSharedMem(pages, n, entryBytes, flags, base);
  // The size is set only for a real mapping. It is widened first: 65536 entries of 65536 bytes
  // would wrap to 0 in 32 bits.
  if (status == TSK_OK && *base != nullptr) {
    *bytes = static_cast<size_t>(static_cast<uint64_t>(n) * entryBytes);
  }
  return status;
}

TSK_ReturnStatus KOLMManagerShmOps::UnmapSharedMem(KOLMGuxContext* context, const uint64_t* pages,
                                                   uint32_t n, uint32_t entryBytes, uint32_t flags,
                                                   void* ringBase) {
  if (context == nullptr) {
    return TSK_BAD_PARAM;
  }
  return context->UnmapSharedMem(pages, n, entryBytes, flags, ringBase);
}

uint64_t KOLMManagerShmOps::NumSlots(KOLMGuxContext* context) {
  if (context == nullptr) {
    return 0;
  }
  // The pointer and the page count are read under one lock, so they belong to the same mapping.
  KOLMMutexGuard guard(context->mutex);
  return context->common != nullptr ? context->commonPages : 0;
}

void KOLMManagerShmOps::RecordProxyConn(uint64_t handle, KOLMProxyConn* conn) {
  const bool found = P9Conn::WithConnForVMHandle(handle, [conn](P9Conn* p9) {
    KOLMMutexGuard guard(p9->mutex);
    p9->proxyConn = conn;
  });
  if (!found) {
    Warning("MNGR: shm: no 9P connection of VM handle %lu\n", static_cast<unsigned long>(handle));
  }
}

int KOLMManagerShmOps::ServerConnManager(uint64_t handle) {
  uint32_t index = 0;
  // `index` keeps its initial 0 when the callback does not run.
  P9Conn::WithConnForVMHandle(handle, [&index](P9Conn* p9) { index = p9->managerIdx; });
  return static_cast<int>(index);
}

void KOLMManagerShmOps::HandleShmCmd(KOLMGuxContext* context, uint64_t handle,
                                     const KOLMShmRing& ring, uint32_t index) {
  // False means that no connection took the command, so the slot is completed through the context
  // instead.
  if (!P9Conn::RunShmCmdForVMHandle(handle, ring, index)) {
    P9ShmCompleteUnserved(context, ring, index, EIO);
  }
}
