#include "kolm/p9/p9_gux_context.h"

#include <unistd.h>

#include "kolm/platform/log.h"

void KOLMGuxContext::Exit() {
  Log("GUX: Exit\n");
  if (crossFd != -1) {
    close(crossFd);
    crossFd = -1;
  }
}

KOLMGuxContext* KOLMGuxContextTable::FindOrCreate(uint32_t wexad) {
  KOLMMutexGuard guard(mutex_);
  std::unique_ptr<KOLMGuxContext>& slot = contexts_[wexad];
  if (slot == nullptr) {
    slot = std::make_unique<KOLMGuxContext>();
  }
  return slot.get();
}

KOLMGuxContext* KOLMGuxContextTable::Find(uint32_t wexad) {
  KOLMMutexGuard guard(mutex_);
  auto it = contexts_.find(wexad);
  return it == contexts_.end() ? nullptr : it->second.get();
}

KOLMGuxContextTable* KOLMTestControllerGuxContexts() {
  // Never destroyed: connections may still point at contexts while the
  // process exits.
  static KOLMGuxContextTable* const table = new KOLMGuxContextTable();
  return table;
}
