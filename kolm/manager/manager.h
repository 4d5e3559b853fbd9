// KOLMManager: the single per-process core of every daemon and tool process. Its
// process context (parameters, the cache set shared by all servers of the process,
// tuple-cache admission) is what the layers below it use; everything else reaches
// the manager through KOLMGetManager(). Built and torn down on the main thread.
#pragma once

#include "kolm/storage/process_context.h"

class KOLMManager : public KOLMProcessContext {
 public:
  // Defaults of the tool, with the caches' key checks switched on (KOLMParam leaves them off).
  KOLMManager() = default;  // the process context holds the defaults
  ~KOLMManager() override;
};

// The process's manager, which is its process context; null before it is set and
// after it is cleared.
KOLMManager* KOLMGetManager();
void KOLMSetManager(KOLMManager* manager);
