// KOLMJournalNS::Journal: the checksum-chained redo journal of a log chunk
// (records appended and committed, checkpointed, replayed after a crash).
// No lock: its owner calls it from one fiber at a time.
//
// The code, by file (kolm/storage/):
//   journal_codec.cc    the on-disk layouts below: little-endian Encode/Decode, the header
//                       checksums, ParseRecord and ParseRecordView
//   journal_header.cc   JournalHeader: blocks 0 and 1 formatted, read and rewritten
//   journal.cc          Init (format, or replay and truncate), UpdateCheckpointedRegion,
//                       Truncate, Exit, AccumulateError
//   journal_wrap.cc     wrap mode: room in the ring (PlaceInRing, LiveBytes), the wrap marker
//   journal_append.cc   AllocRecord, Write, Reserve/Filled, CommitRecord and the record buffer
//   journal_sealed.cc   CanSeal, SealRecord, WriteSealed, SyncSealed, ReleaseSealed
//   journal_area.cc     batched writes of area bytes (WriteArea) and syncs of their objects
//   journal_read.cc     ReadRecordAt (one record read plainly) and PastArea
//   journal_replay.cc   ReplayRecords and its read-ahead reader with per-block CRC combination
//   journal_print.cc    Print, PrintConfigHeader, PrintUpdateHeader
//   journal_internal.h  helpers these files share
#pragma once

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <utility>
#include <vector>

#include "kolm/runtime/layout.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/storage/param.h"
#include "kolm/storage/chunk_identity.h"
#include "kolm/storage/sequential_io.h"

class KOLMChunk;
struct KOLMObjHandleStruct;
class KOLMStoreContext;

namespace KOLMJournalNS {

// Called with each replayed payload in order, then once with (null, 0).
using RecoveryFn = std::function<TSK_ReturnStatus(const uint8_t* payload, uint64_t length)>;
// Asked about the last valid record of a replay only: false drops it, and the journal ends
// before it (its commit never completed).
using LastRecordCheckFn = std::function<bool(const uint8_t* payload, uint64_t length)>;

// On-disk layouts, little-endian, no padding; only the Encode and Decode
// functions below touch the bytes.
//
// ConfigHeader (block 0):          UpdateHeader (block 1):
//   offset width field               offset width field
//   0      4     magicNumber         0      4     magicNumber
//   4      4     checksum (8..25)    4      4     checksum (8..36)
//   8      8     logSize             8      8     logVersion
//   16     4     checksumAlgo        16     8     recVersion
//   20     4     compressAlgo        24     8     checkpointedLength
//   24     2     version             32     4     checkpointedChecksum
//   26                               36     1     dirty
//                                    37
// A record at a block-aligned log offset:
//   0      4     RecordHeader.magicNumber
//   4      8     RecordHeader.payloadSize  (the record's length: payload + 28)
//   12     n     payload
//   12+n   4     RecordFooter.magicNumber
//   16+n   4     RecordFooter.checksum     (CRC-32 of the payload, seeded with the chain)
//   20+n   8     RecordFooter.recordLength (the payload's length n)
//   28+n         padding to the block size
// A wrap marker, one block where the records stop short of the area's end (the next record
// starts at log offset 0); chained like a record:
//   0      4     RecordHeader.magicNumber  (kWrapMagic)
//   4      8     RecordHeader.payloadSize  (36)
//   12     8     payload: the marker's own log offset
//   20     4     RecordFooter.magicNumber
//   24     4     RecordFooter.checksum     (CRC-32 of the payload, seeded with the chain)
//   28     8     RecordFooter.recordLength (8)
//   36           padding to the block size
// The journal's data area is a ring of log offsets [0, area size): the live records run from
// the checkpoint (checkpointedLength, its chain value checkpointedChecksum) to the end, across
// a wrap marker or the area's very end to offset 0. A journal that never wraps keeps them in
// [checkpoint, end) as it always did.
struct ConfigHeader {
  static constexpr size_t kSize = 26;
  uint32_t magicNumber = 0;
  uint32_t checksum = 0;  // over the bytes after it
  uint64_t logSize = 0;
  uint32_t checksumAlgo = 0;
  uint32_t compressAlgo = 0;
  uint16_t version = 0;
};

struct UpdateHeader {
  static constexpr size_t kSize = 37;
  uint32_t magicNumber = 0;
  uint32_t checksum = 0;  // over the bytes after it
  uint64_t logVersion = 0;
  uint64_t recVersion = 0;
  uint64_t checkpointedLength = 0;
  uint32_t checkpointedChecksum = 0;
  uint8_t dirty = 0;
};

struct RecordHeader {
  static constexpr size_t kSize = 12;
  uint32_t magicNumber = 0;
  uint64_t payloadSize = 0;  // the whole record's length
};

struct RecordFooter {
  static constexpr size_t kSize = 16;
  uint32_t magicNumber = 0;
  uint32_t checksum = 0;
  uint64_t recordLength = 0;  // the payload's length
};

void EncodeConfigHeader(const ConfigHeader& h, uint8_t* out);
ConfigHeader DecodeConfigHeader(const uint8_t* in);
void EncodeUpdateHeader(const UpdateHeader& h, uint8_t* out);
UpdateHeader DecodeUpdateHeader(const uint8_t* in);
void EncodeRecordHeader(const RecordHeader& h, uint8_t* out);
RecordHeader DecodeRecordHeader(const uint8_t* in);
void EncodeRecordFooter(const RecordFooter& f, uint8_t* out);
RecordFooter DecodeRecordFooter(const uint8_t* in);
// The checksums the headers carry: CRC-32 (seed 0) of their encoded bytes from 8 on.
uint32_t ConfigHeaderChecksum(const ConfigHeader& h);
uint32_t UpdateHeaderChecksum(const UpdateHeader& h);

constexpr uint32_t kConfigMagic = 0x9650D961;
constexpr uint32_t kUpdateMagic = 0x9650D962;
constexpr uint32_t kFooterMagic = 0x9650D963;
constexpr uint32_t kHeaderMagic = 0x9650D964;
constexpr uint32_t kWrapMagic = 0x9650D965;
constexpr uint64_t kRecordOverhead = RecordHeader::kSize + RecordFooter::kSize;
constexpr uint64_t kWrapPayload = 8;

// Fills `block` (`bs` bytes) with the wrap marker at log offset `offset` chained on `seed`;
// `*checksum` receives the chain value after it.
void EncodeWrapMarker(uint64_t offset, uint32_t seed, uint64_t bs, uint8_t* block,
                      uint32_t* checksum);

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
  bool wrap = false;  // a wrap marker: the next record is at log offset 0
};

// The same, naming the payload where it lies instead of copying it.
struct RecordView {
  const uint8_t* payload = nullptr;  // set once the footer is found, valid or not
  uint64_t length = 0;
  uint64_t advance = 0;
  uint32_t checksum = 0;
  bool valid = false;
  bool wrap = false;
};
// What ParseRecord found in the bytes of a journal area from a record's offset on.
enum class RecordParse {
  kValid,      // a whole record (or wrap marker) whose checksum continues the chain
  kInvalid,    // no record: wrong magic, impossible length or checksum mismatch
  kNeedBytes,  // the record is longer than the bytes given: `*needed` bytes are
};

// Decodes the record at the start of `bytes` (the `available` bytes of the area from the
// record's offset to the area's end, or fewer), chained on `seed`, with journal block
// size `bs`. Pure: it reads only the given bytes.
RecordParse ParseRecord(const uint8_t* bytes, uint64_t available, uint64_t areaLeft, uint64_t bs,
                        uint32_t seed, Record* record, uint64_t* needed);

// The same in place; `crc` (with `ctx`), when given, computes the payload's CRC-32 continued
// from the seed instead of the parse.
using PayloadCrcFn = uint32_t (*)(const uint8_t* payload, uint64_t length, uint32_t seed,
                                  void* ctx);
RecordParse ParseRecordView(const uint8_t* bytes, uint64_t available, uint64_t areaLeft,
                            uint64_t bs, uint32_t seed, RecordView* record, uint64_t* needed,
                            PayloadCrcFn crc = nullptr, void* ctx = nullptr);
// A record sealed in memory (its footer written, the chain moved on past it) and not yet written:
// the journal's next record may be built while this one goes out.
struct SealedRecord {
  uint8_t* buffer = nullptr;  // aligned; the record's bytes (and a staged header block)
  uint64_t capacity = 0;
  uint64_t position = 0;     // the area position of the buffer's first byte
  uint64_t length = 0;       // whole blocks
  uint64_t recordStart = 0;  // the area position of the record itself
  uint64_t end = 0;          // the log offset after the record
  bool syncHeader = false;   // block 1 changed since the last sync and is not in the buffer
};

// A place in the log between records: the log offset after a record and the chain value there
// (what the next record is chained on).
struct JournalMark {
  uint64_t end = 0;
  uint32_t chain = 0;
};

// Blocks 0 and 1 of the journal area.
class JournalHeader {
 public:
  JournalHeader();
  ~JournalHeader();
  JournalHeader(const JournalHeader&) = delete;
  JournalHeader& operator=(const JournalHeader&) = delete;

  void Init(KOLMStoreContext* server, KOLMChunkIdentity identity, KOLMChunk* chunk);
  // TSK_OK with the update header invalid when block 0 is no config header;
  // TSK_NOT_IMPLEMENTED for a config header of another size or format.
  TSK_ReturnStatus Read();
  TSK_ReturnStatus Format();
  TSK_ReturnStatus Update(const UpdateRecord& r);
  // The same change, made in memory only: `block` (one block) receives the block as Update
  // would write it, for the caller to write along with other blocks.
  TSK_ReturnStatus Stage(const UpdateRecord& r, uint8_t* block);
  uint64_t BlockSize() const;
  void Reset();
  bool ConfigHeaderValid() const;
  static bool UpdateHeaderValid(const UpdateHeader& header);

  const UpdateHeader& GetUpdateHeader() const { return update_; }
  bool IsUpdateHeaderValid() const { return updateValid_; }

 private:
  uint64_t MaxBlocks() const;
  void SetConfig();
  TSK_ReturnStatus WriteBlock(uint64_t block, const void* bytes, size_t length);

  KOLMStoreContext* server_ = nullptr;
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
  ~Journal() override;
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Opens (or with `format` formats) the journal of `identity` in the store
  // `storeUUID`; a dirty journal is replayed to `recover` and truncated.
  // REQUIRES: called inside a fiber.
  TSK_ReturnStatus Init(KOLMStoreContext* server, const ZARNUUID& storeUUID, KOLMChunkIdentity identity,
                        bool format, const RecoveryFn& recover);
  // TSK_BUSY while a record is open, TSK_NO_SPACE when the rest of the data
  // area cannot hold it (in wrap mode: when it would reach the checkpoint). In wrap mode a
  // record that does not fit before the area's end starts at log offset 0, after a wrap
  // marker written and synced here when a block remains at the end.
  TSK_ReturnStatus AllocRecord(uint64_t payloadLength);
  TSK_ReturnStatus Write(const void* data, uint64_t length, uint64_t* bytesWritten) override;
  // Room for `length` more bytes of the open record that stays in memory until the record is
  // sealed, for the caller to fill (from several fibers at once if it likes) before it calls
  // Filled. Null when the record would not then fit in memory whole (CanSeal): use Write.
  uint8_t* Reserve(uint64_t length);
  // Counts the reserved bytes into the record's checksum: `crc` is their CRC from seed 0.
  // REQUIRES: the last Reserve's length; nothing written since.
  void Filled(uint64_t length, uint32_t crc);
  // `endOffset` (may be null) receives the log offset after the record.
  TSK_ReturnStatus CommitRecord(uint64_t* endOffset);
  // Whether the open record's bytes, footer and padding included, are all still in memory:
  // then SealRecord may take the place of CommitRecord.
  bool CanSeal() const;
  // Ends the open record in memory as CommitRecord does, but hands its bytes to `out` instead
  // of writing them: the record counts (a later record chains on it) and the caller writes it
  // with WriteSealed before it may count as durable. A reader after a crash takes no record
  // past one that was never written whole, since each record's checksum chains on the last.
  // REQUIRES: CanSeal().
  TSK_ReturnStatus SealRecord(SealedRecord* out);
  // Writes a sealed record as one batch and, with `sync`, syncs it (and block 1 when it changed
  // before the seal): once it returns TSK_OK the record is on stable storage, provided every
  // record sealed before it is too. Without `sync` the record counts only after a SyncSealed
  // that starts once this write and every earlier record's have returned. Touches nothing of
  // the journal the owner's fiber uses, so it may run on another fiber of the owner's manager
  // while the next record is built. `lone`: no other record is in flight beside it (see
  // KOLMAsyncIOOp::lone).
  TSK_ReturnStatus WriteSealed(const SealedRecord& record, bool sync = true, bool lone = false);
  // One data sync of the objects that hold the written records `first` to `last` (consecutive
  // in the journal, across a wrap too), and of block 1's with `header`. The same may run beside
  // WriteSealed.
  TSK_ReturnStatus SyncSealed(const SealedRecord& first, const SealedRecord& last, bool header);
  // Whether records may be written with their syncs (WriteSealed with `sync`) several at once:
  // each then reports its own failure. False when the back end does not sync at all.
  bool SyncedWritesOverlap() const;
  // Takes a written (or abandoned) sealed record's buffer back for later records.
  void ReleaseSealed(SealedRecord* record);
  // Checkpoints at `offset`, taking the chain value at the end: TSK_BAD_PARAM past the end,
  // TSK_OK without a change behind the checkpoint. In wrap mode only the end itself is taken.
  TSK_ReturnStatus UpdateCheckpointedRegion(uint64_t offset);
  // Checkpoints at `mark`: the update header names its offset and chain value. TSK_BAD_PARAM,
  // with nothing written, for a mark off the block grid or not between the checkpoint and the
  // end in ring order.
  // REQUIRES: `mark` was taken by Mark() since the checkpoint last moved past its offset.
  TSK_ReturnStatus UpdateCheckpointedRegion(const JournalMark& mark);
  // The log offset after the last committed or sealed record (or wrap marker), with the chain
  // value there.
  JournalMark Mark() const { return {end_, chain_}; }
  // Wrap mode: records go on past the usable size, round the whole data area, as long as they
  // stay short of the checkpoint (the owner bounds a record's size); each checkpoint's header
  // is durable before a record can take the room it frees. Off by default.
  // REQUIRES: no record open.
  void SetWrap(bool on) { wrap_ = on; }
  // The bytes from the checkpoint to the end in ring order (the tail skipped at a wrap
  // included): what a checkpoint at the end would free.
  uint64_t LiveBytes() const;
  // The data area's length: log offsets run in [0, AreaSize()).
  uint64_t AreaSize() const { return totalSize_ - KOLMLogNumHdrBlks * bs_; }
  // Empties the log; TSK_BUSY while records lie past the checkpoint.
  TSK_ReturnStatus Truncate();
  // Puts everything written to the area so far on stable storage whatever the back end's
  // syncWrites says (Backend::SyncAlways of each object, nothing for one with nothing new).
  // Safe beside the fiber that appends.
  TSK_ReturnStatus SyncAlways();
  // The objects that hold the area, each once.
  TSK_ReturnStatus ObjectHandles(std::vector<KOLMObjHandleStruct*>* handles);
  // Set before Init: the replay holds each record back until the next one parses, and asks
  // `check` about the last.
  void SetLastRecordCheck(LastRecordCheckFn check) { lastCheck_ = std::move(check); }
  // Objects the next CommitRecord syncs together with the record, in one sync where they share
  // an object (file data the record names by hash); cleared by CommitRecord.
  void SyncWithNextRecord(std::vector<KOLMObjHandleStruct*> handles) {
    syncWith_ = std::move(handles);
  }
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
  // The replay hands `recover` each payload where it lies in its read buffers. With a release
  // function set, a payload stays valid after its call until `release` runs, which the replay
  // calls before it reuses or frees a buffer; without one, only during its call.
  void SetReplayRelease(std::function<void()> release) { replayRelease_ = std::move(release); }
  void AccumulateError(TSK_ReturnStatus status, const char* where = nullptr);

  uint64_t GetEnd() const { return end_; }
  uint64_t GetTotalSize() const { return totalSize_; }
  uint64_t GetUsableSize() const { return usableSize_; }
  const UpdateHeader& GetUpdateHeader() const { return header_.GetUpdateHeader(); }
  // Data syncs the journal asked of its objects (commits and formatting).
  uint64_t GetNumSyncs() const { return numSyncs_.load(std::memory_order_relaxed); }
  bool IsOverSize() const { return overSize_; }
  void ClearOverSize() { overSize_ = false; }

 private:
  const char* Letter() const { return physical_ ? "p" : "l"; }
  const char* Name() const { return physical_ ? "plog" : "llog"; }
  TSK_ReturnStatus UpdateHeaderWith(uint64_t logVersion, uint64_t checkpointedLength,
                                    uint32_t checkpointedChecksum, uint8_t dirty);
  TSK_ReturnStatus ReadAt(uint64_t position, void* buffer, uint64_t length);
  // Whether a record at log offset `offset` would start too late for its header to fit in the
  // area (the end of the records).
  bool PastArea(uint64_t offset) const;
  // Wrap mode's room check for a record of `rounded` bytes: `*wraps` when it starts at offset 0.
  TSK_ReturnStatus PlaceInRing(uint64_t rounded, bool* wraps) const;
  // Writes and syncs the wrap marker at the end, from the record buffer; moves the chain on.
  TSK_ReturnStatus WriteWrapMarker();
  // Copies bytes into the record buffer, writing it out whenever it fills.
  TSK_ReturnStatus AppendToRecord(const void* data, uint64_t length);
  // Writes the record buffer's whole blocks (all of it, padded, when `last`) to the chunk.
  TSK_ReturnStatus WriteRecordBuffer(bool last);
  // Syncs the objects that hold the area's bytes [position, position + length).
  TSK_ReturnStatus SyncArea(uint64_t position, uint64_t length);
  // The same without the header's state: with `header`, block 1's object too.
  TSK_ReturnStatus SyncObjects(uint64_t position, uint64_t length, bool header,
                               bool always = false);
  TSK_ReturnStatus CollectHandles(uint64_t position, uint64_t length, bool header,
                                  std::vector<KOLMObjHandleStruct*>* handles);
  TSK_ReturnStatus SyncHandles(const std::vector<KOLMObjHandleStruct*>& handles, bool always);
  // Writes `length` bytes at area position `position` as one batch, each write completing on
  // stable storage with `dsync` when the back end syncs; `*synced` says whether it did.
  TSK_ReturnStatus WriteArea(uint8_t* buffer, uint64_t position, uint64_t length, bool dsync,
                             bool* synced, bool lone = false);

  ZARNUUID storeUUID_;
  KOLMChunk* chunk_ = nullptr;
  KOLMSequentialReaderWriterNS::SequentialReader reader_;
  JournalHeader header_;
  // The open record's bytes not yet written, from area position bufferStart_ on; whole
  // blocks go out when it fills, the rest (padded) at commit, followed by a data sync.
  uint8_t* recordBuffer_ = nullptr;
  uint64_t recordBufferSize_ = 0;
  uint64_t bufferStart_ = 0;
  uint64_t bufferLength_ = 0;
  std::atomic<uint64_t> numSyncs_{0};
  LastRecordCheckFn lastCheck_;
  std::vector<KOLMObjHandleStruct*> syncWith_;
  std::vector<std::pair<uint8_t*, uint64_t>> spareBuffers_;  // of sealed records, written
  bool headerUnsynced_ = false;  // block 1 written since the last sync
  bool recordSynced_ = false;    // the last piece went out with its data sync
  bool headerStaged_ = false;    // the record buffer starts with the header block
  bool headerRewrite_ = false;   // a staged dirty header may not have reached the object
  uint64_t recordWriteStart_ = 0;  // where the open record's first piece goes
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
  bool wrap_ = false;
  TSK_ReturnStatus firstError_ = TSK_OK;

  // Replay.
  std::function<void()> replayRelease_;
};

}  // namespace KOLMJournalNS
