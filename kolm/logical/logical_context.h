// KOLMLogicalContext: the chunk-store context with the server's logical log,
// what the logical layer and the format code need of the server.
#pragma once

#include "kolm/chunkstore/chunk_store_context.h"
#include "kolm/logical/llog.h"

class KOLMLogicalContext : public KOLMChunkStoreContext {
 public:
  // The context of a store context: every store context is built as part of
  // a server, which derives from this one (the constructor is protected).
  static KOLMLogicalContext* Of(KOLMStoreContext* context) {
    return static_cast<KOLMLogicalContext*>(context);
  }

  // The server's logical log.
  KOLMLogical::LLog* GetLLog() { return &llog_; }
  const KOLMLogical::LLog* GetLLog() const { return &llog_; }
  // Client requests are refused while the logical log holds a failure.
  bool AdmitsRequests() const { return llog_.Status() == TSK_OK; }

 protected:
  KOLMLogicalContext(KOLMProcessContext* manager, const KOLMParam& param, const ZARNUUID& uuid)
      : KOLMChunkStoreContext(manager, param, uuid) {}

  // Closed (Stop) before the server goes; its caches point into the stores.
  KOLMLogical::LLog llog_;
};
