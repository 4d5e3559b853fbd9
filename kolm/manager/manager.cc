#include "kolm/manager/manager.h"

KOLMManager::~KOLMManager() = default;

// Every process context is a manager's (its constructor is protected).
KOLMManager* KOLMGetManager() { return static_cast<KOLMManager*>(KOLMGetProcessContext()); }

void KOLMSetManager(KOLMManager* manager) { KOLMSetProcessContext(manager); }
