// The consistency check ("fsck") of one server's volume store: the data chunk
// store's concat chunks, bitmaps, bitmap summaries and reference counts, and
// the file-system trees of one snapshot, one volume or every volume. Each
// inconsistency is a finding line "ERROR: <item>, actual=<found>,
// expected=<computed>"; a run with findings ends TSK_FAILURE. Repair mode
// rewrites one thing, the block count of a snapshot record, each repair
// committed in a session of its own; a last check-only pass gives the run's
// status. Runs on the calling fiber with the server's background tasks
// stopped.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

class KOLMVolContext;

namespace KOLMLogical {
class Session;
}

namespace KOLMFsckNS {

// What the caller asks for; the run reads and updates it.
struct Params {
  KOLMVolContext* server = nullptr;
  // All zero: every volume.
  ZARNUUID volUUID;
  // Bit 0: a snapshot is named; bits 1 to 63: its id.
  uint64_t snap = 0;
  bool needsFix = false;
  // Progress lines and findings.
  std::ostream* out = nullptr;
  // The recorded findings (append and replace styles).
  std::string errors;
  // TSK_OK, or TSK_FAILURE once a finding is recorded.
  TSK_ReturnStatus status = TSK_OK;
};

// One bit per block of the data payload: set when a walked tree uses it.
using UsedBlockMap = std::vector<bool>;

// Outside the lite reference mode: how many walked extents reach each data
// block, a byte per block with the counts from 255 on in a side map.
class BlockRefCounts {
 public:
  explicit BlockRefCounts(uint64_t numBlocks) : counts_(numBlocks, 0) {}
  uint64_t Size() const { return counts_.size(); }
  // REQUIRES: block < Size().
  void Add(uint64_t block) {
    if (counts_[block] < 255) {
      ++counts_[block];
    } else {
      ++overflow_[block];
    }
  }
  uint64_t Get(uint64_t block) const {
    if (overflow_.empty()) {
      return counts_[block];
    }
    const auto it = overflow_.find(block);
    return counts_[block] + (it == overflow_.end() ? 0 : it->second);
  }
  // The first block of [from, to) whose count is not `count`, else `to`.
  // REQUIRES: to <= Size().
  uint64_t NextOther(uint64_t from, uint64_t to, uint64_t count) const {
    if (!overflow_.empty() || count > 254) {
      while (from < to && Get(from) == count) {
        from++;
      }
      return from;
    }
    const uint8_t c = static_cast<uint8_t>(count);
    while (from < to && counts_[from] == c) {
      from++;
    }
    return from;
  }

 private:
  std::vector<uint8_t> counts_;
  std::unordered_map<uint64_t, uint64_t> overflow_;
};

class VerifiedBlocks;

// Shared by a run's chunk store checker and its file-system tree checkers.
struct CheckContext {
  Params* params = nullptr;
  KOLMLogical::Session* session = nullptr;
  // Only when every volume is checked.
  std::shared_ptr<UsedBlockMap> usedBlocks;
  // Only when every volume is checked outside the lite reference mode; the
  // tree checkers count into it instead of applying the shared-bit rule.
  std::shared_ptr<BlockRefCounts> blockRefs;
  // Repair mode: the snapshot records rewritten in this session. With
  // stopAfterRepair a tree check ends the pass after its repair
  // (TSK_INTERRUPTED), so that the driver commits the repair alone.
  uint64_t repairs = 0;
  bool stopAfterRepair = false;
  // The metadata blocks the tree checkers' read-aheads verified (made by the
  // first that needs it).
  std::shared_ptr<VerifiedBlocks> verifiedBlocks;
};

// The injectors' request.
struct ErrorInjectParams {
  KOLMVolContext* server = nullptr;
  // 0: a bitmap bit; 1: a bitmap-summary entry.
  uint32_t type = 0;
  // Block number inside the concat chunk.
  uint32_t blockIdx = 0;
  // Bit number inside the bitmap area, or entry number inside the summary.
  uint64_t blockOffset = 0;
  uint64_t value = 0;
};

// Records an append-style finding: `text` (ending in a newline) goes to the
// output and to the end of the errors, and the status becomes TSK_FAILURE.
void AppendFinding(Params* params, const std::string& text);
// Records a replace-style finding: the text and a newline go to the output,
// the errors become the text alone, and the status becomes TSK_FAILURE.
void ReplaceFinding(Params* params, const std::string& text);

}  // namespace KOLMFsckNS

// Runs the check; the status with which the run's session ended.
// REQUIRES: called inside a fiber, on a started server.
TSK_ReturnStatus KOLMFsck(KOLMFsckNS::Params* params);

// The file-system tree check of one snapshot in the caller's session, as the
// session sees it, without the store-wide parts (no exclusion, no flush, no
// block maps): *findings gets what it records, empty when the tree is sound.
// A non-OK result means the check stopped.
TSK_ReturnStatus KOLMFsckSnapTree(KOLMVolContext* server, KOLMLogical::Session* session,
                                  const ZARNUUID& volume, uint64_t snapId, std::string* findings);

// Corrupts one bitmap bit or one bitmap-summary entry of the data chunk
// store, committed, so the damage survives a restart.
// REQUIRES: called inside a fiber, on a started server.
TSK_ReturnStatus ErrorInjectMetaData(KOLMFsckNS::ErrorInjectParams* params);

// Adds `value` to the block count of the current volume's snapshot record.
// REQUIRES: called inside a fiber, on a started server.
TSK_ReturnStatus ErrorInjectVolSnapTreeBlkNum(KOLMFsckNS::ErrorInjectParams* params);
