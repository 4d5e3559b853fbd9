/*
 * Holds the arithmetic and decisions around a transaction's life: how many bytes of tuple cache to
 * claim for it, what its commit should do and whether its volume is over quota. These are pure
 * functions of their arguments; only the gate keeps state, a count of held slots guarded by its
 * mutex.
 */
#include "kolm/logical/txn_config.h"

#include <algorithm>

#include "kolm/runtime/fiber_aio.h"
#include "kolm/logical/logical_context.h"

namespace KOLMLogical {

const char* OpName(uint8_t op) {
  static const char* const kNames[] = {
      "UNSPECIFIED",     "CREATE_DIR_ENT",  "RECOVER",
      "GROUP_COMMIT",    "UNIT_TEST_MGMT_TREE", "FIND_VOLUME",
      "FIND_DEFAULT_VOLUME", "FIND_SNAPSHOT", "FLUSH",
      "LIST_VOLUMES",    "CREATE_VOLUME",   "DELETE_VOLUME",
      "SNAPSHOT_VOLUME", "CLONE_VOLUME",    "DELETE_SNAPSHOT",
      "IMPORT_SNAPSHOT", "VOL_LIB_OPEN",    "VOL_SET_UUID",
      "FSCK",            "DUMP_FSTREE",     "XATTR_GET",
      "XATTR_SET",       "XATTR_CREATE",    "SNAPSHOT_STATE_UPDATE",
  };
  // The operation value is the index, so a new Op needs its name at the same position and a new
  // bound here and below.
  static_assert(sizeof kNames / sizeof kNames[0] == 24);
  return op < 24 ? kNames[op] : "XXX";
}

uint64_t KOLMCalcTupleCacheForBlocks(uint64_t n, uint64_t maxNumExtentsToUnmap) {
  // With n = 100 and a maximum of 10, m is 10 and the result 2 x (22 x 512 + 10 x 72 + 744) =
  // 25456.
  const uint64_t m = std::min(n, maxNumExtentsToUnmap);
  return 2 * ((m + 12) * 512 + m * 72 + 744);
}

uint64_t KOLMCalcTupleCacheForBlocks(uint64_t n, const KOLMLogicalContext* server) {
  return KOLMCalcTupleCacheForBlocks(n, server->param_.maxNumExtentsToUnmap);
}

uint64_t KOLMCalcTupleCacheForWrite(uint64_t length, uint64_t dataBlkShift) {
  // The mask keeps the shift below the type's 32 bits, as a larger one would be undefined.
  const uint32_t blockSize = uint32_t{1} << (dataBlkShift & 31);
  // Rounds down: 10000 bytes with a shift of 12 give q = 2 and a budget of 8208.
  const uint64_t q = length / blockSize;
  return 2 * ((q + 4) * 512 + (q + 2) * 72 + 744);
}

uint64_t KOLMCalcTupleCacheForWrite(const KOLMLogicalContext* server, const KOLMFileIOInfo* io) {
  return KOLMCalcTupleCacheForWrite(io->length, server->param_.dataBlkShift);
}

uint64_t KOLMCalcTupleCacheForRead() { return 1024; }

CommitAction KOLMCommitActionFor(uint64_t snapId, Op op, bool cachesEmpty, bool fsCacheEmpty) {
  // Tested first, so a session that only read at a snapshot ends quietly and is not refused.
  if (cachesEmpty) {
    return CommitAction::kNothing;
  }
  if (snapId == 0 || snapId == kNoSnapshot) {
    return CommitAction::kCommit;
  }
  if ((op == Op::DELETE_SNAPSHOT || op == Op::SNAPSHOT_STATE_UPDATE) && fsCacheEmpty) {
    return CommitAction::kCommit;
  }
  return CommitAction::kRefuse;
}

bool KOLMQuotaExceeded(uint64_t quota, uint64_t quotaBlocks, uint32_t dataBlkSize,
                       uint64_t dataPayloadBytes) {
  if (quota == 0 || quotaBlocks == 0) {
    return false;
  }
  // 128 bits keep the product from wrapping. 300 blocks of 4096 are 1228800 bytes and exceed a
  // quota of 1048576; 256 blocks equal it and do not.
  const unsigned __int128 used = static_cast<unsigned __int128>(quotaBlocks) * dataBlkSize;
  return used > quota && used <= dataPayloadBytes;
}

void InFlightGate::Enter(InFlightSlot* slot) {
  KOLMMutexGuard g(mtx_);
  if (slot->held) {
    return;
  }
  // Tested again after each wake-up, since another fiber may have taken the freed place first.
  while (count_ >= limit_) {
    cond_.Wait(&mtx_);
  }
  count_++;
  slot->held = true;
}

void InFlightGate::Leave(InFlightSlot* slot) {
  KOLMMutexGuard g(mtx_);
  if (!slot->held) {
    return;
  }
  slot->held = false;
  count_--;
  cond_.Signal(&mtx_);
}

uint32_t InFlightGate::count() {
  KOLMMutexGuard g(mtx_);
  return count_;
}

}  // namespace KOLMLogical
