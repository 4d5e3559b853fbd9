#include "kolm/manager/manager.h"

#include <atomic>

namespace {

std::atomic<KOLMManager*> gManager{nullptr};

}  // namespace

KOLMManager::~KOLMManager() = default;

KOLMManager* KOLMGetManager() { return gManager.load(std::memory_order_acquire); }

void KOLMSetManager(KOLMManager* manager) {
  gManager.store(manager, std::memory_order_release);
  KOLMSetProcessContext(manager);
}
