// KOLMManagerShmOps: the shared-memory ring as kolmd's proxy reaches it: the
// manager's table of memory contexts (filled by "crossfd") and the 9P server
// connections of this process, found by the VM handle RSETVMCONTEXTID gave.
// Owned by the manager, installed while its proxy runs. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kolm/proxy/proxy_shm.h"

class KOLMManager;

class KOLMManagerShmOps : public KOLMProxyShmOps {
 public:
  explicit KOLMManagerShmOps(KOLMManager* manager) : manager_(manager) {}

  KOLMGuxContext* FindContext(uint32_t wexad) override;
  // *bytes is numEntries x entryBytes; a second common region maps nothing
  // (*base stays null).
  TSK_ReturnStatus SetupSharedMem(KOLMGuxContext* context, const uint64_t* pages, uint32_t n,
                                  uint32_t entryBytes, uint32_t flags, void** base,
                                  size_t* bytes) override;
  TSK_ReturnStatus UnmapSharedMem(KOLMGuxContext* context, const uint64_t* pages, uint32_t n,
                                  uint32_t entryBytes, uint32_t flags, void* ringBase) override;
  // The common region's pages, one slot each; 0 while it is not mapped.
  uint64_t NumSlots(KOLMGuxContext* context) override;
  // The server-side connection keeps `conn` as its proxy connection.
  void RecordProxyConn(uint64_t handle, KOLMProxyConn* conn) override;
  // The connection's fiber manager; 0 once it has gone (a valid manager,
  // where the command then completes unserved).
  int ServerConnManager(uint64_t handle) override;
  // A connection that has gone (a reconnect) completes the slot with EIO,
  // so the machine never waits for it.
  void HandleShmCmd(KOLMGuxContext* context, uint64_t handle, const KOLMShmRing& ring,
                    uint32_t index) override;

 private:
  KOLMManager* manager_;
};
