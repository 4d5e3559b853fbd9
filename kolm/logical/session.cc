// The life of a session: begin (an in-flight slot, the tuple-cache budget, a
// current snapshot), end (publish node marks, the quota check, commit or
// cancel) and the entry functions callers begin sessions with.
#include "kolm/logical/session.h"

#include <cinttypes>
#include <cstring>

#include "kolm/logical/llog.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/fault_injection.h"
#include "kolm/runtime/fiber.h"
#include "kolm/logical/logical_context.h"

namespace KOLMLogical {

namespace {

LLog* LogOf(KOLMLogicalContext* server) { return server->GetLLog(); }

// The process's tuple-cache admission controller as the log knows it.
KOLMResourceManager* TupleAdmission(Txn* txn) {
  // A controller already recorded in the private cache wins over the log's, so further claims go
  // to the same pool as the first. Null means there is none, and the claim is then merely counted.
  if (txn->cache.admission != nullptr) {
    return txn->cache.admission;
  }
  return txn->log != nullptr ? txn->log->shared().admission : nullptr;
}

void FormatNode(const KOLMFSNodeCacheKey& key, char* buf, size_t size) {
  KOLMCacheEntryTraits<KOLMFSNodeCacheKey, KOLMFSNodeCacheVal, Session*>::KeyToCStr(key, buf,
                                                                                    size);
}

// The second step of the entry functions that name a snapshot: make it current
// once the session is begun.
TSK_ReturnStatus AtSnap(TSK_ReturnStatus begun, Session* session, const ZARNUUID& volume,
                        uint64_t snapId) {
  // A failed begin or claim is passed on before the snapshot is looked at, so the session then has
  // no current tree.
  if (begun != TSK_OK) {
    return begun;
  }
  if (snapId == kNoSnapshot) {
    return TSK_BAD_PARAM;
  }
  return session->FSChangeCurrent(volume, snapId);
}

}  // namespace

// ---- Construction -------------------------------------------------------------------

Session::Session() {
  config.Clear(TxnConfig::kClone | TxnConfig::kInFlight | TxnConfig::kCommitting);
  lockTable.max_load_factor(1.0f);
}

Session::~Session() {
  if (!ended) {
    // Whatever the caller forgot, the slot, claim and nodes must not leak.
    Warning("LOGSESSION: %s: session of op %s destroyed without End; cancelled\n", LogName(),
            String());
    Cancel();
    ended = true;
  }
  curTree.reset();
}

const char* Session::LogName() const {
  return log != nullptr && log->server() != nullptr ? log->server()->GetName() : "";
}

// ---- Lifecycle ----------------------------------------------------------------------

TSK_ReturnStatus Session::Begin(LLog* l, TxnConfig cfg) {
  if (!ended) {
    Warning("LOGSESSION: %s: Begin of a session still in flight (op %s); cancelled first\n",
            LogName(), String());
    Cancel();
  }
  beganLog = l;
  // State of an earlier use is reset here. The lock table needs no reset, because Commit and
  // Cancel both go through ReleaseNodes, which empties it.
  quotaBlocks = 0;
  forcedFailure = TSK_OK;
  done = false;
  curVolume = ZARNUUID{};
  curTree.reset();
  curSnapId = kNoSnapshot;
  l->Begin(this, cfg);
  ended = false;
  return TSK_OK;
}

TSK_ReturnStatus Session::ClaimTupleCache(uint64_t bytes) {
  if (bytes == 0) {
    return TSK_OK;
  }
  KOLMLogicalContext* server = log != nullptr ? log->server() : nullptr;
  // The lower server of a layered pair claims nothing: the call succeeds, but claimedBytes and
  // tupleClaimed stay as they were.
  if (server != nullptr && server->param_.isLowerInLayeredBE) {
    return TSK_OK;
  }
  KOLMResourceManager* rm = TupleAdmission(this);
  if (rm != nullptr) {
    // Waits for the memory; a claim the pool can never cover fails at once.
    if (rm->Claim(nullptr, bytes, true) != TSK_OK) {
      return TSK_NO_RESOURCES;
    }
    cache.admission = rm;
  }
  // Claims add up: after 1000 and then 500 bytes the cache carries 1500. The sum also grows when
  // there is no controller to ask.
  cache.claimedBytes += bytes;
  tupleClaimed = true;
  return TSK_OK;
}

// Looks the snapshot up, opens the tree at the address in its record, and only then replaces the
// three current members together. If either step fails, the previous snapshot stays current with
// its tree, volume and id still matching.
TSK_ReturnStatus Session::FSChangeCurrent(const ZARNUUID& volume, uint64_t snapId) {
  KOLMVolSnapTreeValSnapInfo info;
  TSK_ReturnStatus status =
      KOLMVolSnapTreeNS::VolSnapView(this).LookupSnapshot(volume, snapId, &info);
  if (status != TSK_OK) {
    return status;
  }
  std::shared_ptr<KOLMFileSysTree> tree;
  status = log->TreeOpen(info.fsTreeAddr, &tree);
  if (status != TSK_OK) {
    return status;
  }
  curTree = std::move(tree);
  curVolume = volume;
  curSnapId = snapId;
  return TSK_OK;
}

// Carries the marks that the session kept in its own lock table over to the shared cache entries,
// each under the entry's mutex. End calls it before Commit because Commit reads the entry's dirty
// state, not just the session's flag, to decide whether a STAT must be written.
void Session::PublishMarks() {
  KOLMFSNodeCache* nodes = log->GetFSNodes();
  for (auto& [key, le] : lockTable) {
    KOLMFSNodeCache::Entry* e = le.entry;
    if (e == nullptr || (le.flags & (LockEntry::kDirty | LockEntry::kRemoved)) == 0) {
      continue;
    }
    KOLMMutexGuard g(e->lock);
    if ((le.flags & LockEntry::kDirty) != 0) {
      nodes->MarkDirtyLocked(e);
    }
    if ((le.flags & LockEntry::kRemoved) != 0) {
      nodes->MarkDeletedLocked(e);
    }
  }
}

TSK_ReturnStatus Session::End(TSK_ReturnStatus status) {
  if (ended) {
    // Never begun, or ended already: nothing is held.
    return status;
  }
  PublishMarks();
  // Replaces success only: an operation that failed by itself keeps its own status, which End then
  // returns.
  if (status == TSK_OK && forcedFailure != TSK_OK) {
    status = forcedFailure;
  }
  forcedFailure = TSK_OK;
  // A commit the tests make fail is cancelled as any failed session is.
  if (status == TSK_OK) {
    status = KOLMFaultInjector::AtSite(LOGICAL_TXN_COMMIT, TSK_OK);
  }
  TSK_ReturnStatus result;
  if (status != TSK_OK) {
    Cancel();
    result = status;
  } else if (quotaBlocks == 0) {
    result = Commit();
  } else {
    // Reached only when growth was recorded in quotaBlocks; with 0 the commit goes ahead without
    // this lookup. A volume record that can't be read cancels the session, so growth is never
    // committed unchecked.
    KOLMVolSnapTreeValVolInfo vol;
    result = KOLMVolSnapTreeNS::VolSnapView(this).LookupVolume(curVolume, &vol);
    if (result != TSK_OK) {
      Cancel();
    } else {
      const uint32_t blkSize = log->DataBlkSize();
      KOLMLogicalContext* server = log->server();
      const uint64_t payload = server != nullptr ? server->GetDataPayloadSize() : 0;
      if (KOLMQuotaExceeded(vol.quota, quotaBlocks, blkSize, payload)) {
        const uint8_t* u = reinterpret_cast<const uint8_t*>(curVolume.words);
        // The second figure printed is blocks times block size, without the payload size that the
        // check also receives: 300 blocks of 4096 bytes print as 1228800.
        Log("LOGSESSION: %s: Quota exhausted for vol "
            "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx%02hhx%"
            "02hhx%02hhx%02hhx: %lu < %lu, op: %s\n",
            LogName(), u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11],
            u[12], u[13], u[14], u[15], static_cast<unsigned long>(vol.quota),
            static_cast<unsigned long>(quotaBlocks * blkSize), String());
        Cancel();
        result = TSK_QUOTA_EXCEEDED;
      } else {
        result = Commit();
      }
    }
  }
  // Set on each path that got past the first test, so a second End returns its argument unchanged
  // and the destructor does not cancel again.
  ended = true;
  tupleClaimed = false;
  return result;
}

TSK_ReturnStatus Session::ReleaseNodes(bool flush) {
  ReleaseRangeLock();
  TSK_ReturnStatus result = TSK_OK;
  // The log is touched only when nodes are held, so a session without a log can pass through here
  // too. A node that fails to release is logged and the loop goes on, since the rest must still be
  // unlocked.
  if (!lockTable.empty()) {
    KOLMFSNodeCache* nodes = log->GetFSNodes();
    for (auto& [key, le] : lockTable) {
      if (le.entry == nullptr) {
        continue;
      }
      const TSK_ReturnStatus s = nodes->Release(le.entry, flush, this);
      if (s != TSK_OK) {
        char text[64];
        FormatNode(key, text, sizeof text);
        Log("%s: shard %u: %s for %s\n", "FSNODECACHE", 0u, TSK_ReturnStatusToString(s), text);
        result = s;
      }
    }
    // Emptying the table makes a second call harmless: when Commit has already cancelled, its
    // closing ReleaseNodes(true) finds no node to write back.
    lockTable.clear();
  }
  return result;
}

TSK_ReturnStatus Session::Commit() {
  const uint64_t start = KOLMGetTimeSteadyNanoSec();
  // Statistics are kept on manager threads only; elsewhere the null pointer skips both the count
  // and the time. Failed commits are counted as well.
  uint64_t* counters = KOLMFiber_OnManagerThread() ? KOLMGetStatCounters(-1) : nullptr;
  if (counters != nullptr) {
    counters[KOLMStat_CommitCount]++;
  }
  config.Clear(TxnConfig::kClone | TxnConfig::kCommitting);

  TSK_ReturnStatus result = TSK_OK;
  bool cancelled = false;
  // Moves node attributes into the private tuple cache before the log sees it. This has to come
  // before the choice of commit action below, which asks whether the caches are empty: a session
  // whose sole change is a dirty STAT would otherwise look like one with nothing to commit.
  for (auto& [key, le] : lockTable) {
    KOLMFSNodeCache::Entry* e = le.entry;
    if (e == nullptr) {
      continue;
    }
    if ((le.flags & LockEntry::kDirty) != 0) {
      KOLMMutexGuard g(e->lock);
      // The session's flag says that it dirtied the node, but the entry may have become clean
      // since. DoFlushEntry requires a dirty entry and its mutex held, so the state is tested
      // again under the lock.
      if ((e->state & KOLMCacheCore::kDirty) != 0) {
        result = DoFlushEntry(e);
      }
    } else if ((le.stat.bytes[KOLMFileSysTreeValStat::kStatFlagsOffset] &
                KOLMFileSysTreeValStat::kPendingTimes) != 0 &&
               key.snapshotId == 0 && curSnapId == 0 && key.volume == curVolume) {
      // Times of a node the session only read; a snapshot keeps its own.
      result = FSInsertRange(KOLMFileSysTreeKey::Make(key.objectId, KEY_STAT, 0), le.stat);
    }
    if (result != TSK_OK) {
      // Cancel empties the lock table that this loop walks, so the loop must be left right after
      // it without touching key or le again.
      Cancel();
      cancelled = true;
      break;
    }
  }

  if (!cancelled) {
    switch (KOLMCommitActionFor(curSnapId, config.op(), CachesEmpty(), cache.fs.size() == 0)) {
      case CommitAction::kNothing:
        // No record, but data written in place must still be on stable storage.
        result = SyncUnsyncedData();
        // Has to follow the sync, because DropTxn forgets the unsynced objects and data checks.
        // The sync's status stays the result; cancelling here just gives back nodes, claim and
        // slot.
        Cancel();
        break;
      case CommitAction::kRefuse:
        Log("LOGSESSION: %s: changes of op %s at snapshot %" PRIu64
            " cannot be kept: refused read-only\n",
            LogName(), String(), curSnapId);
        Cancel();
        result = TSK_READ_ONLY;
        break;
      case CommitAction::kCommit:
        result = log->GroupCommit(this, LogCommitFlags{});
        // Once done is set, the group commit has folded the transaction and given back its slot.
        // Dropping it then would return the slot a second time.
        if (result != TSK_OK && !done) {
          // Not folded into any group: its changes, claim and slot are still ours.
          DropTxn();
        }
        break;
    }
  }

  // Nodes stay held until the group commit has returned. A failure to release them is reported
  // only if the commit itself succeeded; otherwise the earlier failure stands.
  const TSK_ReturnStatus released = ReleaseNodes(true);
  if (result == TSK_OK) {
    result = released;
  }
  // Comes after the commit, so that a second creator waiting for the same volume goes on only when
  // the outcome is settled.
  ReleaseVolumeCreations();
  if (result != TSK_OK) {
    Log("LOGSESSION: %s: txn commit failed: %s\n", LogName(), TSK_ReturnStatusToString(result));
  } else {
    config.Clear(TxnConfig::kInFlight);
  }
  if (counters != nullptr) {
    counters[KOLMStat_CommitTimeNSec] += KOLMGetTimeElapsedNSec(start);
  }
  return result;
}

void Session::DropTxn() {
  if (log != nullptr) {
    // The manager needs the reservations still listed in resSet, so they are released before the
    // set is emptied.
    log->dataClient().manager().Release(resSet);
  }
  resSet.entries().clear();
  cache.Clear();
  unsyncedData.clear();
  dataChecks.clear();
  if (log != nullptr) {
    // The slot goes back last: a transaction that was waiting for it starts after this one's
    // reservations and cache contents are gone.
    log->EndInFlight(this);
  }
}

// Releases the nodes without writing them back, then drops the transaction, then lets waiting
// volume creators go on. Commit calls this on several paths and still runs its own closing steps
// afterwards.
void Session::Cancel() {
  ReleaseNodes(false);
  DropTxn();
  ReleaseVolumeCreations();
}

// ---- Entry functions ------------------------------------------------------------------

TSK_ReturnStatus KOLMInitLogicalTxn(LLog* log, Op op, Session* session, uint64_t bytes) {
  // The status is not looked at because Begin has a single way out, which returns TSK_OK.
  session->Begin(log, TxnConfig::ForOp(op));
  return bytes == 0 ? TSK_OK : session->ClaimTupleCache(bytes);
}

TSK_ReturnStatus KOLMInitLogicalTxnAtSnapOp(KOLMLogicalContext* server, const ZARNUUID& volume,
                                            uint64_t snapId, Op op, Session* session,
                                            uint64_t bytes) {
  return AtSnap(KOLMInitLogicalTxn(LogOf(server), op, session, bytes), session, volume, snapId);
}

TSK_ReturnStatus KOLMInitLogicalTxnAtSnap(KOLMLogicalContext* server, const ZARNUUID& volume,
                                          uint64_t snapId, Session* session, uint64_t bytes) {
  return KOLMInitLogicalTxnAtSnapOp(server, volume, snapId, Op::UNSPECIFIED, session, bytes);
}

TSK_ReturnStatus KOLMInitLogicalCloneTxn(LLog* log, Op op, Session* session, uint64_t bytes) {
  session->Begin(log, TxnConfig::ForOp(op));
  // The flush runs with the session begun but before any tuple-cache budget is claimed. If it
  // fails, the clone flag stays unset and nothing is claimed, yet the caller must still call End.
  const TSK_ReturnStatus status = log->Flush(false, op == Op::SNAPSHOT_VOLUME);
  if (status != TSK_OK) {
    return status;
  }
  session->config.Set(TxnConfig::kClone);
  return bytes == 0 ? TSK_OK : session->ClaimTupleCache(bytes);
}

TSK_ReturnStatus KOLMInitLogicalCloneTxnAtSnapOp(KOLMLogicalContext* server, const ZARNUUID& volume,
                                                 uint64_t snapId, Op op, Session* session,
                                                 uint64_t bytes) {
  return AtSnap(KOLMInitLogicalCloneTxn(LogOf(server), op, session, bytes), session, volume,
                snapId);
}

TSK_ReturnStatus KOLMInitLogicalCloneTxnAtSnap(KOLMLogicalContext* server, const ZARNUUID& volume,
                                               uint64_t snapId, Session* session,
                                               uint64_t bytes) {
  return KOLMInitLogicalCloneTxnAtSnapOp(server, volume, snapId, Op::UNSPECIFIED, session, bytes);
}

}  // namespace KOLMLogical
