// KOLMPhysicalTxn: the unit of atomicity and of block-cache admission for
// changes of metadata blocks. A transaction belongs to one fiber and is never
// shared; nested transactions join the fiber's current one, and all page
// accounting goes to the outermost.
#pragma once

#include <cstdint>

#include "kolm/runtime/status.h"

class KOLMPhysicalLog;
class KOLMStoreContext;
struct KOLMBlockCacheEntOpaque;

// Page budgets. The ordinary write budget is set by the log unit's start-up.
extern uint64_t KOLMDefaultPLogPagesPerTxn;       // 165
constexpr uint64_t KOLMDefaultPagesPerROTxn = 5;  // also the commit reserve
constexpr uint64_t KOLMDefaultPLogMaxPagesPerTxn = 1024;

class KOLMPhysicalTxn {
 public:
  // Zeroed: the form KOLMPhysicalLog::Begin fills in.
  KOLMPhysicalTxn() = default;
  // Joinable: joins the fiber's current transaction, or becomes it and claims
  // `pages` (waiting until they are free). Not joinable: outermost is itself
  // and nothing is claimed (Begin claimed the budget).
  KOLMPhysicalTxn(KOLMPhysicalLog* log, bool active, uint32_t pages, bool joinable);
  // The same on the server's physical log.
  KOLMPhysicalTxn(KOLMStoreContext* server, bool active, uint32_t pages, bool joinable);
  // A joinable outermost transaction gives back its claim and clears the
  // fiber's slot. A write transaction still active is committed first, so that
  // no path leaves it open in the log; any other does nothing.
  ~KOLMPhysicalTxn();
  KOLMPhysicalTxn(const KOLMPhysicalTxn&) = delete;
  KOLMPhysicalTxn& operator=(const KOLMPhysicalTxn&) = delete;

  // Ends a write transaction; the last one out may flush the group. Never
  // fails: a flush failure paralyses the log. Nothing for an inactive one.
  void Commit(bool force);
  // Tells the transaction that its change failed half-way: the log is
  // paralysed with `status` and the server fail-stops, so that the half change
  // never becomes durable; the Commit that follows flushes nothing. Nothing for
  // an inactive transaction or a TSK_OK status.
  void MarkFailed(TSK_ReturnStatus status);
  // Adds a block-cache entry to the log's current group the first time the
  // entry turns dirty, and returns the group number (never 0). A write
  // transaction keeps its blocks on a list of its own, which its Commit links
  // into its group, under the log's mutex it takes anyway.
  // REQUIRES: the caller holds the entry's lock.
  uint64_t Include(KOLMBlockCacheEntOpaque* entry);

  KOLMPhysicalLog* log() const { return log_; }
  KOLMPhysicalTxn* outermost() { return outermost_ != nullptr ? outermost_ : this; }
  bool active() const { return active_; }
  bool joinable() const { return joinable_; }
  uint32_t usedPages() const { return usedPages_; }
  uint32_t claimedPages() const { return claimedPages_; }
  uint64_t includedPages() const { return includedPages_; }
  // The log group a write transaction began in; kept after Commit, so that the committer can
  // wait for that group alone (KOLMPhysicalLog::WaitDurable(group)). 0 for others.
  uint64_t group() const { return outermost_ != nullptr ? outermost_->group_ : group_; }
  TSK_ReturnStatus failure() const { return failure_; }

  // Block-cache charges, kept on the outermost transaction (one fiber only,
  // so no lock).
  void ChargePage() { ++outermost()->usedPages_; }
  void UnchargePage() { --outermost()->usedPages_; }

 private:
  friend class KOLMPhysicalLog;

  KOLMPhysicalLog* log_ = nullptr;
  uint64_t includedPages_ = 0;  // pages this transaction linked into the group
  uint64_t group_ = 0;          // set by Begin
  // The blocks included and not yet linked into the group (kept on the
  // outermost), in the order they were first dirtied.
  KOLMBlockCacheEntOpaque* unlinkedHead_ = nullptr;
  KOLMBlockCacheEntOpaque* unlinkedTail_ = nullptr;
  uint64_t unlinkedPages_ = 0;
  KOLMPhysicalTxn* outermost_ = nullptr;
  uint32_t usedPages_ = 0;
  uint32_t claimedPages_ = 0;
  bool active_ = false;
  bool joinable_ = false;
  TSK_ReturnStatus failure_ = TSK_OK;  // set by MarkFailed
};
