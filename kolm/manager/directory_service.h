// KOLMDirectoryService: the cluster directory as discovery needs it. Entries
// are named by kind and uuid and hold opaque bytes (a 64-byte entry header and
// its payload, as discovery lays them out); this host holds one lease, and
// entries put on it vanish when the lease ends. Reads are linearizable.
//
// Every call blocks its caller (a fiber waits without blocking its manager)
// for at most the service's request time-out; TSK_TIMEOUT when no member
// answered in time. The manager owns the one instance.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

// A watch ended because the history from its revision is gone (compacted):
// the watcher re-reads the kind and watches again from the read's revision.
constexpr TSK_ReturnStatus KOLMDirectoryOverflow = TSK_END_OF_KEYSPACE;

struct KOLMDirectoryEntry {
  uint8_t kind = 0;
  ZARNUUID uuid;
  std::string value;     // the entry's bytes
  int64_t revision = 0;  // of the entry's last change
  int64_t lease = 0;     // 0: persistent
};

// A watch's notification: 0 the entry was put (`entry` its new contents);
// TSK_NOT_FOUND it was deleted (`entry` its kind and uuid, `revision` that of
// the deletion, no value); KOLMDirectoryOverflow the watch ended (`entry`
// null). Called on the watch's own thread, one call at a time, in revision
// order; it must not cancel its own watch.
using KOLMDirectoryWatchCB =
    std::function<void(TSK_ReturnStatus status, const KOLMDirectoryEntry* entry)>;

class KOLMDirectoryService {
 public:
  virtual ~KOLMDirectoryService() = default;

  // ---- this host's lease ----
  // Grants the lease and keeps it alive on a thread of its own until
  // RevokeLease or the end of the service. TSK_EXISTS when one is held, also
  // one the directory has ended (IsOn false for good): RevokeLease first.
  virtual TSK_ReturnStatus GrantLease() = 0;
  // Stops the keep-alive and ends the lease (its entries go at once).
  virtual TSK_ReturnStatus RevokeLease() = 0;
  // On while a keep-alive was confirmed within half the lease's TTL.
  virtual bool IsOn() const = 0;
  // Milliseconds (monotonic) since the last confirmed keep-alive of the held
  // lease was sent, also once the directory ended it; -1 without a lease.
  virtual int64_t LeaseUnconfirmedMs() const { return -1; }
  // The held lease's TTL in milliseconds (0 without one).
  virtual int64_t LeaseTtlMs() const { return 0; }

  // ---- entries ----
  // Puts the entry, on this host's lease when `onLease` (TSK_NOT_BOUND
  // without one). `revision` (may be null) gets the change's revision.
  virtual TSK_ReturnStatus Put(uint8_t kind, const ZARNUUID& uuid, const std::string& value,
                               bool onLease, int64_t* revision) = 0;
  // Puts the entry on this host's lease only when none exists: TSK_EXISTS
  // when one does (whoever holds it).
  virtual TSK_ReturnStatus CreateIfAbsent(uint8_t kind, const ZARNUUID& uuid,
                                          const std::string& value) = 0;
  // TSK_NOT_FOUND when there is no such entry.
  virtual TSK_ReturnStatus Get(uint8_t kind, const ZARNUUID& uuid, KOLMDirectoryEntry* entry) = 0;
  // TSK_NOT_FOUND when there was no such entry.
  virtual TSK_ReturnStatus Delete(uint8_t kind, const ZARNUUID& uuid) = 0;
  // Every entry of the kind in uuid-text order, and the directory's revision
  // of that read (watch from revision + 1 to miss nothing).
  virtual TSK_ReturnStatus Range(uint8_t kind, std::vector<KOLMDirectoryEntry>* entries,
                                 int64_t* revision) = 0;

  // ---- watches ----
  // Calls `cb` for every change of the kind from `fromRevision` on; `id`
  // names the watch for CancelWatch. The watch follows the service across
  // members until cancelled or overflowed.
  virtual TSK_ReturnStatus Watch(uint8_t kind, int64_t fromRevision, KOLMDirectoryWatchCB cb,
                                 uint64_t* id) = 0;
  // Ends the watch; no call of its callback runs after the return.
  virtual void CancelWatch(uint64_t id) = 0;
};
