// KOLMJournalNS::Journal: the checksum-chained redo journal of a log chunk
// (records appended and committed, checkpointed, replayed after a crash).
// No lock: its owner calls it from one fiber at a time.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "kolm/runtime/layout.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/server/param.h"
#include "kolm/storage/chunk_identity.h"
#include "kolm/storage/sequential_io.h"

class KOLMChunk;
class KOLMServer;

namespace KOLMJournalNS {

// Called with each replayed payload in order, then once with (null, 0).
using RecoveryFn = std::function<TSK_ReturnStatus(const uint8_t* payload, uint64_t length)>;

// The on-disk headers are these packed structs copied byte for byte; the
// format is little-endian, which the copy is only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "journal headers are little-endian");

#pragma pack(push, 1)
struct ConfigHeader {
  uint32_t magicNumber;
  uint32_t checksum;  // over the bytes after it
  uint64_t logSize;
  uint32_t checksumAlgo;
  uint32_t compressAlgo;
  uint16_t version;
};
static_assert(sizeof(ConfigHeader) == 26);

struct UpdateHeader {
  uint32_t magicNumber;
  uint32_t checksum;  // over the bytes after it
  uint64_t logVersion;
  uint64_t recVersion;
  uint64_t checkpointedLength;
  uint32_t checkpointedChecksum;
  uint8_t dirty;
};
static_assert(sizeof(UpdateHeader) == 37);

struct RecordHeader {
  uint32_t magicNumber;
  uint64_t payloadSize;  // the whole record's length
};
static_assert(sizeof(RecordHeader) == 12);

struct RecordFooter {
  uint32_t magicNumber;
  uint32_t checksum;
  uint64_t recordLength;  // the payload's length
};
static_assert(sizeof(RecordFooter) == 16);
#pragma pack(pop)

constexpr uint32_t kConfigMagic = 0x9650D961;
constexpr uint32_t kUpdateMagic = 0x9650D962;
constexpr uint32_t kFooterMagic = 0x9650D963;
constexpr uint32_t kHeaderMagic = 0x9650D964;
constexpr uint64_t kRecordOverhead = sizeof(RecordHeader) + sizeof(RecordFooter);

struct UpdateRecord {
  uint64_t logVersion;
  uint64_t recVersion;
  uint64_t checkpointedLength;
  uint32_t checkpointedChecksum;
  uint8_t dirty;
};

struct Record {
  std::vector<uint8_t> payload;
  uint64_t advance = 0;  // the record's length rounded up to the block size
  uint32_t checksum = 0;
  bool valid = false;
};

// Blocks 0 and 1 of the journal area.
class JournalHeader {
 public:
  JournalHeader();
  ~JournalHeader();
  JournalHeader(const JournalHeader&) = delete;
  JournalHeader& operator=(const JournalHeader&) = delete;

  void Init(KOLMServer* server, KOLMChunkIdentity identity, KOLMChunk* chunk);
  // TSK_OK with the update header invalid when block 0 is no config header;
  // TSK_NOT_IMPLEMENTED for a config header of another size or format.
  TSK_ReturnStatus Read();
  TSK_ReturnStatus Format();
  TSK_ReturnStatus Update(const UpdateRecord& r);
  void Reset();
  bool ConfigHeaderValid() const;
  static bool UpdateHeaderValid(const UpdateHeader& header);

  const UpdateHeader& GetUpdateHeader() const { return update_; }
  bool IsUpdateHeaderValid() const { return updateValid_; }

 private:
  uint64_t BlockSize() const;
  uint64_t MaxBlocks() const;
  void SetConfig();
  TSK_ReturnStatus WriteBlock(uint64_t block, const void* bytes, size_t length);

  KOLMServer* server_ = nullptr;
  KOLMChunkIdentity identity_ = {0, 0};
  KOLMChunk* chunk_ = nullptr;
  ConfigHeader config_;
  UpdateHeader update_;
  uint8_t* buffer_ = nullptr;  // one block, aligned
  uint64_t bufferSize_ = 0;
  bool updateValid_ = false;
};

class Journal : public KOLMSequentialReaderWriterNS::Writer {
 public:
  Journal() = default;
  ~Journal() override = default;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Opens (or with `format` formats) the journal of `identity` in the store
  // `storeUUID`; a dirty journal is replayed to `recover` and truncated.
  // REQUIRES: called inside a fiber.
  TSK_ReturnStatus Init(KOLMServer* server, const ZARNUUID& storeUUID, KOLMChunkIdentity identity,
                        bool format, const RecoveryFn& recover);
  // TSK_BUSY while a record is open, TSK_NO_SPACE when the rest of the data
  // area cannot hold it.
  TSK_ReturnStatus AllocRecord(uint64_t payloadLength);
  TSK_ReturnStatus Write(const void* data, uint64_t length, uint64_t* bytesWritten) override;
  // `endOffset` (may be null) receives the log offset after the record.
  TSK_ReturnStatus CommitRecord(uint64_t* endOffset);
  TSK_ReturnStatus UpdateCheckpointedRegion(uint64_t offset);
  // Empties the log; TSK_BUSY while records lie past the checkpoint.
  TSK_ReturnStatus Truncate();
  // `keep`: close without truncating. Returns the first error observed.
  TSK_ReturnStatus Exit(bool keep);
  uint32_t BlockSize() const { return static_cast<uint32_t>(bs_); }

  // Debug dump of the headers and the records after the checkpoint to
  // standard error; `printer` (may be empty) sees each payload when verbose.
  using PrintFn =
      std::function<void(FILE* stream, uint64_t index, const uint8_t* payload, uint64_t length)>;
  void Print(bool meta, bool verbose, uint32_t maxLines, const PrintFn& printer);
  TSK_ReturnStatus PrintConfigHeader(FILE* stream);
  TSK_ReturnStatus PrintUpdateHeader(FILE* stream, UpdateHeader* header);

  TSK_ReturnStatus ReadRecordAt(uint64_t offset, uint32_t seed, Record* record);
  TSK_ReturnStatus ReplayRecords(const char* name, const RecoveryFn& recover);
  void AccumulateError(TSK_ReturnStatus status, const char* where = nullptr);

  uint64_t GetEnd() const { return end_; }
  uint64_t GetTotalSize() const { return totalSize_; }
  uint64_t GetUsableSize() const { return usableSize_; }
  const UpdateHeader& GetUpdateHeader() const { return header_.GetUpdateHeader(); }
  bool IsOverSize() const { return overSize_; }
  void ClearOverSize() { overSize_ = false; }

 private:
  const char* Letter() const { return physical_ ? "p" : "l"; }
  const char* Name() const { return physical_ ? "plog" : "llog"; }
  TSK_ReturnStatus UpdateHeaderWith(uint64_t logVersion, uint64_t checkpointedLength,
                                    uint32_t checkpointedChecksum, uint8_t dirty);
  TSK_ReturnStatus ReadAt(uint64_t position, void* buffer, uint64_t length);

  ZARNUUID storeUUID_;
  KOLMChunk* chunk_ = nullptr;
  KOLMSequentialReaderWriterNS::SequentialReader reader_;
  KOLMSequentialReaderWriterNS::SequentialWriter writer_;
  JournalHeader header_;
  uint64_t end_ = 0;
  uint64_t totalSize_ = 0;
  uint64_t usableSize_ = 0;
  uint64_t bs_ = 0;
  uint32_t chain_ = 0;
  uint32_t runningChecksum_ = 0;
  uint64_t writeOffset_ = 0;
  uint64_t recordLength_ = 0;
  uint64_t bytesLeft_ = 0;
  bool recordOpen_ = false;
  bool physical_ = true;
  bool overSize_ = false;
  TSK_ReturnStatus firstError_ = TSK_OK;
};

}  // namespace KOLMJournalNS
