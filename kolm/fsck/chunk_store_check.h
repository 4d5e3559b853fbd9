// ChunkStoreCheck: the checker one consistency-check run makes. It checks
// that the data chunk store's concat chunks are as large as their chunk-tree
// extents say, that the bitmap, summary and reference-count chunks have the
// blocks their payloads need, that every summary entry agrees with its
// bitmap block and every bitmap bit with the reference-count tree; it drives
// the file-system tree checks of one snapshot, one volume or every volume,
// and compares the bitmaps with the blocks those trees use (every bit of the
// payload and the header's free count only when every volume was walked).
// Findings are recorded in append style; a non-OK result means a check could
// not run. Lives for one run, on the driver's fiber.
#pragma once

#include <cstdint>
#include <vector>

#include "kolm/fsck/fsck.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/storage/chunk_identity.h"

class KOLMChunk;
class KOLMChunkStore;
class KOLMVolContext;
struct KOLMBlockCacheEntOpaque;

namespace KOLMFsckNS {

// How long a run waits for the snapshot locks before it gives up busy, and
// the tuple-cache budget of a repairing run; tests change them.
extern int lockWaitMSec;           // 30000
extern uint64_t repairTupleBytes;  // 1488

class ChunkStoreCheck {
 public:
  // Reads the blocks of one concat chunk in shared mode, keeping the last one
  // held until the next read of another block or Release.
  class BlockCursor {
   public:
    BlockCursor() = default;
    BlockCursor(KOLMChunkStore* store, KOLMChunk* chunk, const char* serverName)
        : store_(store), chunk_(chunk), serverName_(serverName) {}
    ~BlockCursor() { Release(); }
    BlockCursor(const BlockCursor&) = delete;
    BlockCursor& operator=(const BlockCursor&) = delete;
    BlockCursor& operator=(BlockCursor&& other) noexcept;

    // *data: the block's image, valid while it stays held. A failing get is
    // logged and returned.
    TSK_ReturnStatus Read(uint64_t blk, const uint8_t** data);
    TSK_ReturnStatus Release();

   private:
    KOLMChunkStore* store_ = nullptr;
    KOLMChunk* chunk_ = nullptr;
    KOLMBlockCacheEntOpaque* entry_ = nullptr;
    uint64_t blockNum_ = 0;
    const char* serverName_ = "";
  };

  // The first four members and the sizes from the server's block shifts.
  ChunkStoreCheck(CheckContext* context, KOLMVolContext* server);
  ~ChunkStoreCheck() = default;
  ChunkStoreCheck(const ChunkStoreCheck&) = delete;
  ChunkStoreCheck& operator=(const ChunkStoreCheck&) = delete;

  // The data store of index 0, the metadata store, the two cursors.
  TSK_ReturnStatus Init();
  // The whole check; the parameters' status when every check ran.
  TSK_ReturnStatus Run();
  // The block count of concat chunk `type` from the chunk tree, compared
  // with the header's byte size.
  TSK_ReturnStatus VerifyConcatChunkBlkCnt(KOLMConcatChunkType type, uint64_t* count);
  TSK_ReturnStatus VerifySnapshotFSTree(const ZARNUUID& volume, uint64_t snapId);
  TSK_ReturnStatus VerifyVolumeFSTrees(const ZARNUUID& volume);
  TSK_ReturnStatus VerifyAllFSTrees();
  TSK_ReturnStatus VerifyDataChunkStore();
  TSK_ReturnStatus VerifyBitmapAndBitmapSum();
  // Entry j of summary block i (its image `sum`).
  TSK_ReturnStatus VerifyBitmapSum(const uint8_t* sum, uint64_t i, uint64_t j);
  // Bitmap block b (its image) against the in-use map.
  void VerifyBitmap(const uint8_t* block, uint64_t b);
  // Zero bits in the block's bitmap bytes in use.
  uint32_t GetFreeBlockCount(const uint8_t* block) const;
  TSK_ReturnStatus VerifyRefCountTree();
  // The bitmap bits of data blocks [first, end) against reference count c.
  TSK_ReturnStatus CheckRange(uint64_t first, uint64_t end, int64_t c);
  TSK_ReturnStatus VerifyAllChunkHeaders();
  TSK_ReturnStatus VerifyChunkHeader(KOLMChunkStore* store);

  // Gives back both cursors' held blocks.
  void ReleaseCursors();

 private:
  // Bit k of a bitmap block's image, clear past its bytes in use.
  bool BitmapBit(const uint8_t* block, uint64_t k) const;
  // The bitmap bit of data block d: clear for a block past the bitmaps or
  // under an uninitialised summary entry (never written, never read).
  TSK_ReturnStatus ReadBit(uint64_t d, bool* bit);
  // Whether a walked tree or a held reservation uses data block d.
  bool InUse(uint64_t d) const;
  // The data blocks of the reservations recorded in the data store.
  TSK_ReturnStatus LoadReservations();
  bool Lite() const;
  // The least root stamp of the volume's trees; UINT64_MAX when none is read.
  uint64_t LeastRootStamp(const ZARNUUID& volume);

 public:
  CheckContext* const context;
  Params* const parameters;
  KOLMLogical::Session* const session;
  KOLMVolContext* const server;
  KOLMChunkStore* rootStore_ = nullptr;
  KOLMChunkStore* metaStore_ = nullptr;
  KOLMChunkStore* dataStore_ = nullptr;
  uint32_t dataBlkSize_ = 0;
  uint32_t metaBlkSize_ = 0;
  uint64_t numEntPerBmpSum_ = 0;
  uint64_t numEntPerBmp_ = 0;
  uint64_t maxBytePerBmp_ = 0;
  uint64_t numEntPerRefCBlk_ = 0;
  uint64_t bmpBlkCnt_ = 0;
  uint64_t sumBlkCnt_ = 0;
  uint64_t dataBlkCnt_ = 0;
  uint64_t metaBlkCnt_ = 0;
  uint64_t refcBlkCnt_ = 0;
  uint64_t llogBlkCnt_ = 0;
  BlockCursor bmpCursor_;
  BlockCursor sumCursor_;

 private:
  // Blocks of each concat chunk by the header's size: the walks never pass
  // min(tree count, header count).
  uint64_t headerBlkCnt_[6] = {};
  // Data blocks the in-use map and the walks cover: the payload, never past
  // the header's.
  uint64_t payloadBlks_ = 0;
  // Every volume was walked: the in-use map is complete.
  bool wholeStore_ = false;
  // Per bitmap block: its summary entry says initialised.
  std::vector<bool> bmpInit_;
  // Data blocks held by reservations.
  std::vector<bool> reserved_;
  // Once the walks are done: bit d of word d / 64 set when InUse(d).
  std::vector<uint64_t> inUse_;
};

}  // namespace KOLMFsckNS
