#include "kolm/manager/manager.h"

#include <unistd.h>

#include <atomic>

#include "kolm/platform/hostinfo.h"
#include "kolm/storage/manager_cache.h"

namespace {

// The hypervisor host's limit; elsewhere the system's.
constexpr uint32_t kHostMaxIoVectors = 8192;

std::atomic<KOLMManager*> gManager{nullptr};

uint32_t SystemMaxIoVectors() {
  const long n = sysconf(_SC_IOV_MAX);
  // No stated limit: the POSIX minimum every system supports.
  return n > 0 ? static_cast<uint32_t>(n) : 16;
}

}  // namespace

KOLMManager::KOLMManager()
    : cache(std::make_unique<KOLMManagerCache>()), onHost(HostType_OSIsTSK()) {
  params.checkCacheKeys = true;
  maxIoVectors = onHost ? kHostMaxIoVectors : SystemMaxIoVectors();
}

KOLMManager::~KOLMManager() = default;

KOLMManager* KOLMGetManager() { return gManager.load(std::memory_order_acquire); }

void KOLMSetManager(KOLMManager* manager) { gManager.store(manager, std::memory_order_release); }
