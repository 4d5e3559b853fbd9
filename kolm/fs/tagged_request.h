// One client request in a session of its own, with its idempotent request
// tag: a request whose (client, tag) has a saved outcome gets that outcome
// without running again; otherwise the outcome is saved in the request's own
// session, so that only a committed outcome is ever replayed. The session
// layer's rule holds: a failed tag look-up answers the request with that
// failure, and an outcome that cannot be saved cancels the session at End.
#pragma once

#include <cstdint>

#include "kolm/logical/logical_context.h"
#include "kolm/logical/session.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

// Opens a session at (volume, snapId) claiming `bytes`, then replays or runs
// run(session) -> status; r0 and r1 (either may be null) are the request's two
// results, saved with a successful status (0 otherwise) and filled from a
// replayed one. Returns what the session's end returns.
template <typename Run>
TSK_ReturnStatus KOLMRunTaggedRequest(KOLMLogicalContext* server, const ZARNUUID& volume,
                                      uint64_t snapId, uint64_t bytes, const ZARNUUID& client,
                                      bool tagged, uint16_t tag, uint64_t* r0, uint64_t* r1,
                                      Run run) {
  KOLMLogical::Session session;
  TSK_ReturnStatus status =
      KOLMLogical::KOLMInitLogicalTxnAtSnap(server, volume, snapId, &session, bytes);
  if (status != TSK_OK) {
    return session.End(status);
  }
  if (tagged) {
    TSK_ReturnStatus saved = TSK_OK;
    uint64_t v0 = 0;
    uint64_t v1 = 0;
    if (session.LookupTag(client, tag, &saved, &v0, &v1)) {
      if (saved == TSK_OK) {
        if (r0 != nullptr) {
          *r0 = v0;
        }
        if (r1 != nullptr) {
          *r1 = v1;
        }
      }
      return session.End(saved);
    }
  }
  status = run(&session);
  if (tagged) {
    const bool ok = status == TSK_OK;
    session.SaveTag(client, tag, status, ok ? r0 : nullptr, ok ? r1 : nullptr);
  }
  return session.End(status);
}
