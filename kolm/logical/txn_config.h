// The operation and configuration of a logical transaction, the tuple-cache
// budgets that sessions claim, and the gate that bounds the transactions of
// one log in flight. Plain values and pure functions, except the gate, which
// is fiber-safe.
#pragma once

#include <cstdint>

#include "kolm/runtime/mutex.h"

class KOLMLogicalContext;
struct KOLMFileIOInfo;

namespace KOLMLogical {

// The snapshot id of a session without a current snapshot.
constexpr uint64_t kNoSnapshot = INT64_MAX;

// The operation a transaction belongs to.
enum class Op : uint8_t {
  UNSPECIFIED = 0,
  CREATE_DIR_ENT = 1,
  RECOVER = 2,
  GROUP_COMMIT = 3,
  UNIT_TEST_MGMT_TREE = 4,
  FIND_VOLUME = 5,
  FIND_DEFAULT_VOLUME = 6,
  FIND_SNAPSHOT = 7,
  FLUSH = 8,
  LIST_VOLUMES = 9,
  CREATE_VOLUME = 10,
  DELETE_VOLUME = 11,
  SNAPSHOT_VOLUME = 12,
  CLONE_VOLUME = 13,
  DELETE_SNAPSHOT = 14,
  IMPORT_SNAPSHOT = 15,
  VOL_LIB_OPEN = 16,
  VOL_SET_UUID = 17,
  FSCK = 18,
  DUMP_FSTREE = 19,
  XATTR_GET = 20,
  XATTR_SET = 21,
  XATTR_CREATE = 22,
  SNAPSHOT_STATE_UPDATE = 23,
};

// The name of an operation value as the table gives it; "XXX" above 23.
const char* OpName(uint8_t op);

// 16 bits: the low byte flags, the high byte the operation.
struct TxnConfig {
  static constexpr uint16_t kClone = 1 << 0;      // a clone transaction
  static constexpr uint16_t kInFlight = 1 << 1;   // begun, not yet committed
  static constexpr uint16_t kCommitting = 1 << 2;  // cleared at every commit

  uint16_t bits = 0;

  constexpr TxnConfig() = default;
  constexpr explicit TxnConfig(uint16_t v) : bits(v) {}
  static constexpr TxnConfig ForOp(Op op) {
    return TxnConfig(static_cast<uint16_t>(static_cast<uint16_t>(op) << 8));
  }
  constexpr uint8_t opValue() const { return static_cast<uint8_t>(bits >> 8); }
  constexpr Op op() const { return static_cast<Op>(opValue()); }
  constexpr bool Has(uint16_t flag) const { return (bits & flag) != 0; }
  void Set(uint16_t flag) { bits = static_cast<uint16_t>(bits | flag); }
  void Clear(uint16_t flag) { bits = static_cast<uint16_t>(bits & ~flag); }
  const char* String() const { return OpName(opValue()); }
};

// Budgets, from the entry weights of a group (FS 512, Ref 72, VolSnap 744),
// doubled. Blocks: n capped at the server's maxNumExtentsToUnmap,
// 2 x ((m + 12) x 512 + m x 72 + 744).
uint64_t KOLMCalcTupleCacheForBlocks(uint64_t n, const KOLMLogicalContext* server);
uint64_t KOLMCalcTupleCacheForBlocks(uint64_t n, uint64_t maxNumExtentsToUnmap);
// A write of q whole data blocks: 1168 x q + 5872.
uint64_t KOLMCalcTupleCacheForWrite(const KOLMLogicalContext* server, const KOLMFileIOInfo* io);
uint64_t KOLMCalcTupleCacheForWrite(uint64_t length, uint64_t dataBlkShift);
// A read: 1024.
uint64_t KOLMCalcTupleCacheForRead();

// What a commit does with a session's changes.
enum class CommitAction : uint8_t {
  kNothing,  // nothing changed: cancel, TSK_OK, the log is not reached
  kCommit,   // hand the transaction to the group commit
  kRefuse,   // cancel and fail with TSK_READ_ONLY: the changes cannot be kept
};
// The live subvolume (snapshot 0) keeps every change, as does a session
// without a current snapshot (catalogue work). At another snapshot
// only DELETE_SNAPSHOT and SNAPSHOT_STATE_UPDATE commit, and only catalogue
// changes (no FS-tree change); any other change there is refused rather
// than dropped, so a write is never reported done and lost.
CommitAction KOLMCommitActionFor(uint64_t snapId, Op op, bool cachesEmpty, bool fsCacheEmpty);

// The quota check of a session's end: true when the volume has a quota, the
// bytes the snapshot reaches (blocks x block size) exceed it, and those bytes
// do not exceed the data payload (a larger figure is no real use).
bool KOLMQuotaExceeded(uint64_t quota, uint64_t quotaBlocks, uint32_t dataBlkSize,
                       uint64_t dataPayloadBytes);

// The transactions of one log in flight.
constexpr uint32_t kInFlightLimit = 1024;

// A transaction's slot in the gate. The slot is given back once, by whoever
// comes first (the group commit that folds the transaction, or its cancel).
struct InFlightSlot {
  bool held = false;
};

class InFlightGate {
 public:
  explicit InFlightGate(uint32_t limit = kInFlightLimit) : limit_(limit) {}
  InFlightGate(const InFlightGate&) = delete;
  InFlightGate& operator=(const InFlightGate&) = delete;

  // Waits, without a time-out, until fewer than the limit are in flight, then
  // takes a slot for `slot`. A slot already held is kept as it is.
  void Enter(InFlightSlot* slot);
  // Gives back `slot` and wakes one waiter; does nothing when it is not held.
  void Leave(InFlightSlot* slot);
  uint32_t count();

 private:
  KOLMMutex mtx_;
  KOLMCond cond_;
  uint32_t count_ = 0;
  uint32_t limit_;
};

}  // namespace KOLMLogical
