// KOLMGuxContext: the memory context of one virtual machine, found by its
// context id when a 9P connection binds to it (TSETVMCONTEXTID). For now it
// holds only the cross descriptor, through which the machine's memory is
// read and written; the mapped shared-memory regions come with the
// shared-memory command path. Contexts live for the life of the process, so
// a connection keeps a plain pointer to its context.
//
// KOLMGuxContextTable: context id to context, under its own mutex. The
// process manager will own the process's table and fill it from its
// "crossfd" command; until it exists, KOLMTestControllerGuxContexts() stands
// in for it: the test controller's table, which tests and the serving
// program fill. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"

struct KOLMGuxContext {
  // -1 without one. Read without a lock: it is set before the context is
  // handed to any connection.
  int32_t crossFd = -1;

  int32_t GetCrossFd() const { return crossFd; }
  // Logs "GUX: Exit" and closes the descriptor (at the end of the process).
  void Exit();
};

class KOLMGuxContextTable {
 public:
  KOLMGuxContextTable() { mutex_.SetName("gux-contexts"); }
  KOLMGuxContextTable(const KOLMGuxContextTable&) = delete;
  KOLMGuxContextTable& operator=(const KOLMGuxContextTable&) = delete;

  // The context of `wexad`, made (without a descriptor) when there is none.
  KOLMGuxContext* FindOrCreate(uint32_t wexad);
  // The context of `wexad`, or null.
  KOLMGuxContext* Find(uint32_t wexad);

 private:
  KOLMMutex mutex_;
  std::map<uint32_t, std::unique_ptr<KOLMGuxContext>> contexts_;  // under mutex_
};

// Stand-in for the process manager's table of virtual-machine contexts: the
// test controller's, one per process.
KOLMGuxContextTable* KOLMTestControllerGuxContexts();

// Receives a virtual machine's cross descriptor on the Unix socket `socket`
// (SCM_RIGHTS) into `context`, closing its earlier one first. Waits at most
// `timeoutMs` in fiber sleeps (never blocking the fiber manager); no
// descriptor in time or a message without one is TSK_BAD_PARAM.
// REQUIRES: called inside a fiber.
TSK_ReturnStatus KOLMZCCrossFdRecv(KOLMGuxContext* context, int socket, uint32_t contextId,
                                   int timeoutMs = 5000);
