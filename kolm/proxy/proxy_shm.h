// The proxy's side of the shared-memory command ring (kolm/p9/p9_shm_ring.h
// holds the ring's layout): the virtual machine's memory context and the
// server-side connection's command handler, reached through one table of
// operations.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kolm/p9/p9_shm_ring.h"
#include "kolm/proxy/proxy_conn.h"
#include "kolm/runtime/status.h"

struct KOLMGuxContext;

// The virtual machine's memory context and the server-side connection's
// command handler, which the shared-memory path of the server provides;
// installed once at start-up by the layer that owns both (tests install
// fakes). Calls may come from any fiber.
class KOLMProxyShmOps {
 public:
  virtual ~KOLMProxyShmOps() = default;
  // The context registered under context id `wexad`, or null.
  virtual KOLMGuxContext* FindContext(uint32_t wexad) = 0;
  // Maps `n` pages of the machine's memory; *base and *bytes the mapping.
  virtual TSK_ReturnStatus SetupSharedMem(KOLMGuxContext* context, const uint64_t* pages,
                                          uint32_t n, uint32_t entryBytes, uint32_t flags,
                                          void** base, size_t* bytes) = 0;
  virtual TSK_ReturnStatus UnmapSharedMem(KOLMGuxContext* context, const uint64_t* pages,
                                          uint32_t n, uint32_t entryBytes, uint32_t flags,
                                          void* ringBase) = 0;
  // 4096-byte slots in the context's shared region.
  virtual uint64_t NumSlots(KOLMGuxContext* context) = 0;
  // Server-side connection `handle` is polled by `conn` from now on.
  virtual void RecordProxyConn(uint64_t handle, KOLMProxyConn* conn) {}
  // The fiber manager of server-side connection `handle`.
  virtual int ServerConnManager(uint64_t handle) = 0;
  // Runs the command in slot `index` of `context` on server-side connection
  // `handle`, which completes it on `ring`; a connection that has gone
  // completes it with EIO.
  virtual void HandleShmCmd(KOLMGuxContext* context, uint64_t handle, const KOLMShmRing& ring,
                            uint32_t index) = 0;
};

// Null until installed: every TSHMMAP then finds no context.
void KOLMProxyShm_SetOps(KOLMProxyShmOps* ops);
KOLMProxyShmOps* KOLMProxyShm_Ops();
