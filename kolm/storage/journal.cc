#include "kolm/storage/journal.h"

#include <cstddef>
#include <limits.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string>

#include <zlib.h>

#include "kolm/platform/crc32.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/log_setup.h"
#include "kolm/runtime/memory.h"
#include "kolm/storage/store_context.h"
#include "kolm/storage/backend.h"
#include "kolm/runtime/fiber_aio.h"
#include "kolm/storage/chunk.h"

namespace KOLMJournalNS {

namespace {

constexpr uint16_t kVersion = 4;
constexpr double kReplayReportSec = 30.0;

uint64_t RoundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

bool IsLogical(KOLMChunkIdentity identity) { return identity == KOLMLLogIdentity; }

uint64_t MetaBlockSize(const KOLMStoreContext* server) { return 1ull << server->param_.metaBlkShift; }

// A record's bytes are gathered in memory and written in pieces of at most this many
// blocks (one piece, with its data sync, for every record up to 8 MiB of 8 KiB blocks).
constexpr uint64_t kRecordBufferBlocks = 1024;

template <typename T>
void PutLE(T v, uint8_t* p) {
  for (size_t i = 0; i < sizeof(T); i++) {
    p[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
  }
}

template <typename T>
T GetLE(const uint8_t* p) {
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); i++) {
    v |= static_cast<uint64_t>(p[i]) << (8 * i);
  }
  return static_cast<T>(v);
}

UpdateHeader FreshUpdateHeader() {
  UpdateHeader h;
  h.magicNumber = kUpdateMagic;
  h.checksum = UpdateHeaderChecksum(h);
  return h;
}

}  // namespace

void EncodeConfigHeader(const ConfigHeader& h, uint8_t* out) {
  PutLE(h.magicNumber, out + 0);
  PutLE(h.checksum, out + 4);
  PutLE(h.logSize, out + 8);
  PutLE(h.checksumAlgo, out + 16);
  PutLE(h.compressAlgo, out + 20);
  PutLE(h.version, out + 24);
}

ConfigHeader DecodeConfigHeader(const uint8_t* in) {
  ConfigHeader h;
  h.magicNumber = GetLE<uint32_t>(in + 0);
  h.checksum = GetLE<uint32_t>(in + 4);
  h.logSize = GetLE<uint64_t>(in + 8);
  h.checksumAlgo = GetLE<uint32_t>(in + 16);
  h.compressAlgo = GetLE<uint32_t>(in + 20);
  h.version = GetLE<uint16_t>(in + 24);
  return h;
}

void EncodeUpdateHeader(const UpdateHeader& h, uint8_t* out) {
  PutLE(h.magicNumber, out + 0);
  PutLE(h.checksum, out + 4);
  PutLE(h.logVersion, out + 8);
  PutLE(h.recVersion, out + 16);
  PutLE(h.checkpointedLength, out + 24);
  PutLE(h.checkpointedChecksum, out + 32);
  out[36] = h.dirty;
}

UpdateHeader DecodeUpdateHeader(const uint8_t* in) {
  UpdateHeader h;
  h.magicNumber = GetLE<uint32_t>(in + 0);
  h.checksum = GetLE<uint32_t>(in + 4);
  h.logVersion = GetLE<uint64_t>(in + 8);
  h.recVersion = GetLE<uint64_t>(in + 16);
  h.checkpointedLength = GetLE<uint64_t>(in + 24);
  h.checkpointedChecksum = GetLE<uint32_t>(in + 32);
  h.dirty = in[36];
  return h;
}

void EncodeRecordHeader(const RecordHeader& h, uint8_t* out) {
  PutLE(h.magicNumber, out + 0);
  PutLE(h.payloadSize, out + 4);
}

RecordHeader DecodeRecordHeader(const uint8_t* in) {
  RecordHeader h;
  h.magicNumber = GetLE<uint32_t>(in + 0);
  h.payloadSize = GetLE<uint64_t>(in + 4);
  return h;
}

void EncodeRecordFooter(const RecordFooter& f, uint8_t* out) {
  PutLE(f.magicNumber, out + 0);
  PutLE(f.checksum, out + 4);
  PutLE(f.recordLength, out + 8);
}

RecordFooter DecodeRecordFooter(const uint8_t* in) {
  RecordFooter f;
  f.magicNumber = GetLE<uint32_t>(in + 0);
  f.checksum = GetLE<uint32_t>(in + 4);
  f.recordLength = GetLE<uint64_t>(in + 8);
  return f;
}

uint32_t ConfigHeaderChecksum(const ConfigHeader& h) {
  uint8_t bytes[ConfigHeader::kSize];
  EncodeConfigHeader(h, bytes);
  return Crc32_Compute(bytes + 8, sizeof(bytes) - 8, 0);
}

uint32_t UpdateHeaderChecksum(const UpdateHeader& h) {
  uint8_t bytes[UpdateHeader::kSize];
  EncodeUpdateHeader(h, bytes);
  return Crc32_Compute(bytes + 8, sizeof(bytes) - 8, 0);
}

RecordParse ParseRecordView(const uint8_t* bytes, uint64_t available, uint64_t areaLeft,
                            uint64_t bs, uint32_t seed, RecordView* record, uint64_t* needed,
                            PayloadCrcFn crc, void* ctx) {
  *record = RecordView();
  *needed = 0;
  if (available < RecordHeader::kSize) {
    if (areaLeft < RecordHeader::kSize) {
      return RecordParse::kInvalid;
    }
    *needed = RecordHeader::kSize;
    return RecordParse::kNeedBytes;
  }
  const RecordHeader rh = DecodeRecordHeader(bytes);
  if (rh.magicNumber != kHeaderMagic || rh.payloadSize < kRecordOverhead ||
      rh.payloadSize > areaLeft) {
    return RecordParse::kInvalid;
  }
  if (available < rh.payloadSize) {
    *needed = rh.payloadSize;
    return RecordParse::kNeedBytes;
  }
  const uint64_t room = rh.payloadSize - kRecordOverhead;
  const RecordFooter footer = DecodeRecordFooter(bytes + RecordHeader::kSize + room);
  if (footer.magicNumber != kFooterMagic || footer.recordLength > room) {
    return RecordParse::kInvalid;
  }
  record->payload = bytes + RecordHeader::kSize;
  record->length = footer.recordLength;
  record->checksum = crc != nullptr ? crc(record->payload, record->length, seed, ctx)
                                    : Crc32_Compute(record->payload, record->length, seed);
  record->advance = bs == 0 ? rh.payloadSize : RoundUp(rh.payloadSize, bs);
  record->valid = record->checksum == footer.checksum;
  return record->valid ? RecordParse::kValid : RecordParse::kInvalid;
}

RecordParse ParseRecord(const uint8_t* bytes, uint64_t available, uint64_t areaLeft, uint64_t bs,
                        uint32_t seed, Record* record, uint64_t* needed) {
  *record = Record();
  RecordView view;
  const RecordParse parse =
      ParseRecordView(bytes, available, areaLeft, bs, seed, &view, needed);
  if (view.payload != nullptr) {
    record->payload.assign(view.payload, view.payload + view.length);
  }
  record->checksum = view.checksum;
  record->advance = view.advance;
  record->valid = view.valid;
  return parse;
}

JournalHeader::JournalHeader() {
  config_.magicNumber = kConfigMagic;
  config_.checksumAlgo = 1;
  config_.version = kVersion;
  update_ = FreshUpdateHeader();
}

JournalHeader::~JournalHeader() { KOLMAlignedFree(buffer_); }

uint64_t JournalHeader::BlockSize() const { return MetaBlockSize(server_); }

uint64_t JournalHeader::MaxBlocks() const {
  return IsLogical(identity_) ? KOLMDefaultMaxNumLLogBlocks : KOLMDefaultMaxNumPLogBlocks;
}

void JournalHeader::SetConfig() {
  config_.logSize = MaxBlocks() * BlockSize();
  config_.checksum = ConfigHeaderChecksum(config_);
}

void JournalHeader::Init(KOLMStoreContext* server, KOLMChunkIdentity identity, KOLMChunk* chunk) {
  server_ = server;
  identity_ = identity;
  chunk_ = chunk;
  const uint64_t bs = BlockSize();
  if (buffer_ == nullptr || bufferSize_ != bs) {
    KOLMAlignedFree(buffer_);
    buffer_ = static_cast<uint8_t*>(KOLMAlignedMalloc(static_cast<unsigned>(bs)));
    bufferSize_ = bs;
  }
  memset(buffer_, 0, bufferSize_);
  SetConfig();
}

bool JournalHeader::ConfigHeaderValid() const {
  return config_.magicNumber == kConfigMagic && config_.checksum == ConfigHeaderChecksum(config_);
}

bool JournalHeader::UpdateHeaderValid(const UpdateHeader& header) {
  return header.magicNumber == kUpdateMagic && header.checksum == UpdateHeaderChecksum(header);
}

TSK_ReturnStatus JournalHeader::WriteBlock(uint64_t block, const void* bytes, size_t length) {
  memset(buffer_, 0, bufferSize_);
  memcpy(buffer_, bytes, length);
  return chunk_->ReadWrite(block * bufferSize_, bufferSize_, true, buffer_);
}

TSK_ReturnStatus JournalHeader::Format() {
  SetConfig();
  update_ = FreshUpdateHeader();
  updateValid_ = true;
  // The last block first, so that the whole area exists in the object.
  memset(buffer_, 0, bufferSize_);
  const uint64_t total = (KOLMLogNumHdrBlks + MaxBlocks()) * bufferSize_;
  TSK_ReturnStatus status = chunk_->ReadWrite(total - bufferSize_, bufferSize_, true, buffer_);
  if (status == TSK_OK) {
    uint8_t bytes[ConfigHeader::kSize];
    EncodeConfigHeader(config_, bytes);
    status = WriteBlock(0, bytes, sizeof(bytes));
  }
  if (status == TSK_OK) {
    uint8_t bytes[UpdateHeader::kSize];
    EncodeUpdateHeader(update_, bytes);
    status = WriteBlock(1, bytes, sizeof(bytes));
  }
  return status;
}

TSK_ReturnStatus JournalHeader::Read() {
  updateValid_ = false;
  TSK_ReturnStatus status = chunk_->ReadWrite(0, bufferSize_, false, buffer_);
  if (status != TSK_OK) {
    return status;
  }
  config_ = DecodeConfigHeader(buffer_);
  if (!ConfigHeaderValid()) {
    return TSK_OK;
  }
  if (config_.logSize != MaxBlocks() * BlockSize() || config_.checksumAlgo != 1 ||
      config_.compressAlgo != 0 || config_.version != kVersion) {
    return TSK_NOT_IMPLEMENTED;
  }
  status = chunk_->ReadWrite(bufferSize_, bufferSize_, false, buffer_);
  if (status != TSK_OK) {
    return status;
  }
  update_ = DecodeUpdateHeader(buffer_);
  updateValid_ = UpdateHeaderValid(update_);
  return TSK_OK;
}

namespace {

UpdateHeader NextUpdateHeader(const UpdateRecord& r) {
  UpdateHeader h;
  h.magicNumber = kUpdateMagic;
  h.logVersion = r.logVersion;
  h.recVersion = r.recVersion + 1;
  h.checkpointedLength = r.checkpointedLength;
  h.checkpointedChecksum = r.checkpointedChecksum;
  h.dirty = r.dirty;
  h.checksum = UpdateHeaderChecksum(h);
  return h;
}

}  // namespace

TSK_ReturnStatus JournalHeader::Update(const UpdateRecord& r) {
  if (!UpdateHeaderValid(update_)) {
    return TSK_FAILURE;
  }
  const UpdateHeader h = NextUpdateHeader(r);
  uint8_t bytes[UpdateHeader::kSize];
  EncodeUpdateHeader(h, bytes);
  const TSK_ReturnStatus status = WriteBlock(1, bytes, sizeof(bytes));
  if (status == TSK_OK) {
    update_ = h;
  }
  return status;
}

TSK_ReturnStatus JournalHeader::Stage(const UpdateRecord& r, uint8_t* block) {
  if (!UpdateHeaderValid(update_)) {
    return TSK_FAILURE;
  }
  const UpdateHeader h = NextUpdateHeader(r);
  memset(block, 0, bufferSize_);
  EncodeUpdateHeader(h, block);
  update_ = h;
  return TSK_OK;
}

void JournalHeader::Reset() {
  chunk_ = nullptr;
  if (server_ != nullptr) {
    SetConfig();
  }
  update_ = UpdateHeader();
  update_.checksum = UpdateHeaderChecksum(update_);
  updateValid_ = false;
}

TSK_ReturnStatus Journal::Init(KOLMStoreContext* server, const ZARNUUID& storeUUID,
                               KOLMChunkIdentity identity, bool format, const RecoveryFn& recover) {
  storeUUID_ = storeUUID;
  const std::string uuid = KOLMUUIDToString(storeUUID);
  KOLMChunk* chunk = nullptr;
  TSK_ReturnStatus status;
  if (identity == KOLMPLogIdentity) {
    physical_ = true;
    status = KOLMFindChunkInBootstrap(server, storeUUID, identity, &chunk);
  } else {
    // The logical log lives in a concat chunk of the root store.
    physical_ = false;
    status = KOLMFindChunk(server->RootStore(), server, storeUUID, identity.category,
                           identity.type, &chunk);
  }
  if (status != TSK_OK) {
    return status;
  }
  chunk_ = chunk;
  bs_ = MetaBlockSize(server);
  const uint64_t maxBlocks = physical_ ? KOLMDefaultMaxNumPLogBlocks : KOLMDefaultMaxNumLLogBlocks;
  totalSize_ = (KOLMLogNumHdrBlks + maxBlocks) * bs_;
  usableSize_ =
      physical_ ? maxBlocks * bs_ : KOLMDefaultLLogUsableNumBytes - KOLMLogNumHdrBlks * bs_;
  reader_.Init(chunk_, totalSize_);
  header_.Init(server, identity, chunk_);
  end_ = 0;
  chain_ = 0;
  headerStaged_ = false;
  headerRewrite_ = false;

  if (format) {
    Log("JOURNAL: %s: Formatting first-time-opened journal: size: %lu, usable: %lu\n", uuid.c_str(),
        totalSize_, usableSize_);
    status = header_.Format();
    if (status == TSK_OK) {
      // A store is not used before its journal would survive a power loss.
      status = SyncArea(0, totalSize_);
    }
  } else {
    status = header_.Read();
    if (status == TSK_OK && !header_.IsUpdateHeaderValid()) {
      status = TSK_FAILURE;
    }
    if (status == TSK_OK) {
      const UpdateHeader& h = header_.GetUpdateHeader();
      end_ = h.checkpointedLength;
      chain_ = h.checkpointedChecksum;
      if (h.dirty != 0) {
        Log("JOURNAL: %s: %s: recovering journal -- off=%lu v=%lu/%lu\n", uuid.c_str(), Name(),
            h.checkpointedLength, h.logVersion, h.recVersion);
        status = ReplayRecords(Name(), recover);
        if (status == TSK_OK) {
          Log("JOURNAL: %s: %s: truncating journal\n", uuid.c_str(), Name());
          status = Truncate();
        }
      } else if (h.checkpointedLength != 0) {
        Log("JOURNAL: %s: Journal is marked clean but the length is non-zero\n", uuid.c_str());
        status = TSK_FAILURE;
      }
    }
  }
  if (status != TSK_OK) {
    chunk_ = nullptr;
    AccumulateError(status);
    Log("JOURNAL: %s: %s: init failed: %s\n", uuid.c_str(), Name(),
        TSK_ReturnStatusToString(status));
  }
  return status;
}

TSK_ReturnStatus Journal::UpdateHeaderWith(uint64_t logVersion, uint64_t checkpointedLength,
                                           uint32_t checkpointedChecksum, uint8_t dirty) {
  const UpdateHeader& h = header_.GetUpdateHeader();
  headerUnsynced_ = true;
  return header_.Update(
      {logVersion, h.recVersion, checkpointedLength, checkpointedChecksum, dirty});
}

Journal::~Journal() {
  KOLMAlignedFree(recordBuffer_);
  for (auto& spare : spareBuffers_) {
    KOLMAlignedFree(spare.first);
  }
}

TSK_ReturnStatus Journal::SyncArea(uint64_t position, uint64_t length) {
  const TSK_ReturnStatus status = SyncObjects(position, length, headerUnsynced_);
  if (status == TSK_OK) {
    headerUnsynced_ = false;
  }
  return status;
}

TSK_ReturnStatus Journal::SyncObjects(uint64_t position, uint64_t length, bool header) {
  std::vector<KOLMObjHandleStruct*> handles;
  auto collect = [&](uint64_t pos, uint64_t len) -> TSK_ReturnStatus {
    while (len > 0) {
      KOLMRawChunk* raw = nullptr;
      uint64_t rawOffset = 0;
      uint64_t rawLength = 0;
      TSK_ReturnStatus status = chunk_->Map(pos, len, &raw, &rawOffset, &rawLength);
      if (status == TSK_OK && (raw == nullptr || rawLength == 0)) {
        status = TSK_FAILURE;
      }
      if (status != TSK_OK) {
        return status;
      }
      KOLMObjHandleStruct* h = raw->GetHandle();
      if (std::find(handles.begin(), handles.end(), h) == handles.end()) {
        handles.push_back(h);
      }
      const uint64_t piece = std::min(rawLength, len);
      pos += piece;
      len -= piece;
    }
    return TSK_OK;
  };
  TSK_ReturnStatus status = collect(position, length);
  if (status == TSK_OK && header) {
    status = collect(bs_, bs_);
  }
  for (size_t i = 0; status == TSK_OK && i < handles.size(); i++) {
    if (handles[i] != nullptr && handles[i]->owner != nullptr) {
      numSyncs_.fetch_add(1, std::memory_order_relaxed);
      status = handles[i]->owner->Sync(handles[i]);
    }
  }
  return status;
}

TSK_ReturnStatus Journal::WriteRecordBuffer(bool last) {
  uint64_t length = bufferLength_;
  if (last) {
    length = RoundUp(bufferLength_, bs_);
    memset(recordBuffer_ + bufferLength_, 0, length - bufferLength_);
  }
  if (length == 0) {
    return TSK_OK;
  }
  // The record's last piece goes out as one batch of writes that complete only once on stable
  // storage (when the back end syncs at all): the write and its data sync in one operation.
  bool dsync = false;
  const TSK_ReturnStatus status = WriteArea(recordBuffer_, bufferStart_, length, last, &dsync);
  if (status == TSK_OK) {
    if (dsync && headerStaged_) {
      headerUnsynced_ = false;  // it went out in this piece
    }
    headerStaged_ = false;
    recordSynced_ = dsync;
    bufferStart_ += length;
    bufferLength_ = 0;
  }
  return status;
}

TSK_ReturnStatus Journal::WriteArea(uint8_t* buffer, uint64_t position, uint64_t length, bool dsync,
                                    bool* synced, bool lone) {
  *synced = false;
  std::vector<std::pair<KOLMRawChunk*, std::pair<uint64_t, uint64_t>>> pieces;
  uint64_t pos = position;
  uint64_t left = length;
  while (left > 0) {
    KOLMRawChunk* raw = nullptr;
    uint64_t rawOffset = 0;
    uint64_t rawLength = 0;
    TSK_ReturnStatus status = chunk_->Map(pos, left, &raw, &rawOffset, &rawLength);
    if (status == TSK_OK && (raw == nullptr || rawLength == 0)) {
      status = TSK_FAILURE;
    }
    if (status != TSK_OK) {
      return status;
    }
    const uint64_t piece = std::min(rawLength, left);
    pieces.push_back({raw, {rawOffset, piece}});
    pos += piece;
    left -= piece;
  }
  KOLMObjStoreBackend::Backend* be = pieces.front().first->GetHandle()->owner;
  dsync = dsync && be->SyncsWrites();
  KOLMFiberAIO batch(static_cast<unsigned>(pieces.size()), IOV_MAX);
  uint64_t done = 0;
  for (const auto& [raw, range] : pieces) {
    KOLMFileIOInfo io;
    io.offset = range.first;
    io.length = range.second;
    io.buffer = buffer + done;
    const TSK_ReturnStatus status =
        raw->AIOAddExtent(&batch, range.first, range.second, true, io);
    if (status != TSK_OK) {
      return status;
    }
    done += range.second;
  }
  batch.SetDataSync(dsync);
  batch.SetLone(lone);
  const TSK_ReturnStatus status = be->AIODescSubmit(&batch, -1);
  if (status == TSK_OK && dsync) {
    numSyncs_.fetch_add(1, std::memory_order_relaxed);
    *synced = true;
  }
  return status;
}

TSK_ReturnStatus Journal::AllocRecord(uint64_t payloadLength) {
  if (recordOpen_) {
    return TSK_BUSY;
  }
  const uint64_t length = payloadLength + kRecordOverhead;
  const uint64_t rounded = RoundUp(length, bs_);
  if (rounded > usableSize_) {
    if (!physical_ && rounded < totalSize_) {
      // The caller empties the log right after this record.
      overSize_ = true;
    } else {
      Warning("JOURNAL: %s: %sLog: Failed to allocate record: recordLen %lu > journalSize %lu\n",
              KOLMUUIDToString(storeUUID_).c_str(), physical_ ? "P" : "L", rounded, totalSize_);
      return TSK_BAD_PARAM;
    }
  } else if (end_ + rounded > usableSize_) {
    return TSK_NO_SPACE;
  }
  const UpdateHeader& h = header_.GetUpdateHeader();
  // The first record of a clean journal marks it dirty. Its header block lies right before the
  // record's first block: it goes out with the record's first piece (and that piece's sync)
  // instead of as a write of its own.
  const bool markDirty = h.dirty == 0 || headerRewrite_;
  const bool stageHeader =
      markDirty && end_ == 0 && KOLMLogNumHdrBlks == 2 && header_.BlockSize() == bs_;
  if (markDirty && !stageHeader) {
    const TSK_ReturnStatus status =
        UpdateHeaderWith(h.logVersion, h.checkpointedLength, h.checkpointedChecksum, 1);
    if (status != TSK_OK) {
      AccumulateError(status, "AllocRecord");
      return status;
    }
    headerRewrite_ = false;
  }
  const uint64_t want = std::min(rounded, kRecordBufferBlocks * bs_) + (stageHeader ? bs_ : 0);
  if (recordBufferSize_ < want) {
    KOLMAlignedFree(recordBuffer_);
    recordBuffer_ = static_cast<uint8_t*>(KOLMAlignedMalloc(static_cast<unsigned>(want)));
    recordBufferSize_ = want;
  }
  bufferStart_ = KOLMLogNumHdrBlks * bs_ + end_;
  bufferLength_ = 0;
  if (stageHeader) {
    const TSK_ReturnStatus status = header_.Stage(
        {h.logVersion, h.recVersion, h.checkpointedLength, h.checkpointedChecksum, 1},
        recordBuffer_);
    if (status != TSK_OK) {
      AccumulateError(status, "AllocRecord");
      return status;
    }
    headerUnsynced_ = true;
    headerStaged_ = true;
    headerRewrite_ = false;
    bufferStart_ -= bs_;
    bufferLength_ = bs_;
  }
  recordOpen_ = true;
  recordLength_ = length;
  bytesLeft_ = length;
  writeOffset_ = end_;
  runningChecksum_ = chain_;
  recordWriteStart_ = bufferStart_;
  RecordHeader rh;
  rh.magicNumber = kHeaderMagic;
  rh.payloadSize = length;
  EncodeRecordHeader(rh, recordBuffer_ + bufferLength_);
  bufferLength_ += RecordHeader::kSize;
  writeOffset_ += RecordHeader::kSize;
  bytesLeft_ -= RecordHeader::kSize;
  return TSK_OK;
}

TSK_ReturnStatus Journal::AppendToRecord(const void* data, uint64_t length) {
  const auto* in = static_cast<const uint8_t*>(data);
  while (length > 0) {
    if (bufferLength_ == recordBufferSize_) {
      const TSK_ReturnStatus status = WriteRecordBuffer(false);
      if (status != TSK_OK) {
        return status;
      }
    }
    const uint64_t piece = std::min(length, recordBufferSize_ - bufferLength_);
    memcpy(recordBuffer_ + bufferLength_, in, piece);
    bufferLength_ += piece;
    in += piece;
    length -= piece;
  }
  return TSK_OK;
}

TSK_ReturnStatus Journal::Write(const void* data, uint64_t length, uint64_t* bytesWritten) {
  if (bytesWritten != nullptr) {
    *bytesWritten = 0;
  }
  // The footer's bytes stay reserved.
  if (!recordOpen_ || length > bytesLeft_ - RecordFooter::kSize) {
    return TSK_NO_SPACE;
  }
  const TSK_ReturnStatus status = AppendToRecord(data, length);
  if (status != TSK_OK) {
    AccumulateError(status, "Write");
    return status;
  }
  writeOffset_ += length;
  bytesLeft_ -= length;
  runningChecksum_ = Crc32_Compute(data, length, runningChecksum_);
  if (bytesWritten != nullptr) {
    *bytesWritten = length;
  }
  return TSK_OK;
}

uint8_t* Journal::Reserve(uint64_t length) {
  if (!recordOpen_ || length > bytesLeft_ - RecordFooter::kSize ||
      bufferStart_ != recordWriteStart_ ||
      RoundUp(bufferLength_ + length + RecordFooter::kSize, bs_) > recordBufferSize_) {
    return nullptr;
  }
  uint8_t* room = recordBuffer_ + bufferLength_;
  bufferLength_ += length;
  writeOffset_ += length;
  bytesLeft_ -= length;
  return room;
}

void Journal::Filled(uint64_t length, uint32_t crc) {
  runningChecksum_ = static_cast<uint32_t>(
      crc32_combine_op(runningChecksum_, crc, crc32_combine_gen(static_cast<z_off_t>(length))));
}

TSK_ReturnStatus Journal::CommitRecord(uint64_t* endOffset) {
  if (!recordOpen_) {
    return TSK_BAD_PARAM;
  }
  RecordFooter footer;
  footer.magicNumber = kFooterMagic;
  footer.checksum = runningChecksum_;
  footer.recordLength = recordLength_ - kRecordOverhead;
  uint8_t bytes[RecordFooter::kSize];
  EncodeRecordFooter(footer, bytes);
  const uint64_t recordStart = KOLMLogNumHdrBlks * bs_ + end_;
  const uint64_t rounded = RoundUp(recordLength_, bs_);
  // The record's last piece goes out as one batch; then one data sync of its objects (and of
  // the header block when it changed since the last sync), before the commit counts.
  TSK_ReturnStatus status = AppendToRecord(bytes, sizeof(bytes));
  const bool onePiece = bufferStart_ == recordWriteStart_;
  if (status == TSK_OK) {
    status = WriteRecordBuffer(true);
  }
  if (status == TSK_OK) {
    // A record written in one synced piece needs a sync only for a changed header block.
    if (!onePiece || !recordSynced_) {
      status = SyncArea(recordStart, rounded);
    } else if (headerUnsynced_) {
      status = SyncArea(bs_, bs_);
    }
  }
  if (status == TSK_OK) {
    chain_ = runningChecksum_;
    end_ += rounded;
    if (endOffset != nullptr) {
      *endOffset = end_;
    }
  }
  recordOpen_ = false;
  if (headerStaged_) {
    // The piece that held the dirty header never went out: the next record writes it.
    headerRewrite_ = true;
    headerStaged_ = false;
  }
  recordLength_ = 0;
  bytesLeft_ = 0;
  writeOffset_ = 0;
  runningChecksum_ = 0;
  bufferLength_ = 0;
  if (status != TSK_OK) {
    AccumulateError(status, "CommitRecord");
  }
  return status;
}

bool Journal::CanSeal() const {
  return recordOpen_ && bufferStart_ == recordWriteStart_ &&
         RoundUp(bufferLength_ + RecordFooter::kSize, bs_) <= recordBufferSize_;
}

TSK_ReturnStatus Journal::SealRecord(SealedRecord* out) {
  if (!CanSeal()) {
    return TSK_BAD_PARAM;
  }
  RecordFooter footer;
  footer.magicNumber = kFooterMagic;
  footer.checksum = runningChecksum_;
  footer.recordLength = recordLength_ - kRecordOverhead;
  EncodeRecordFooter(footer, recordBuffer_ + bufferLength_);
  bufferLength_ += RecordFooter::kSize;
  const uint64_t length = RoundUp(bufferLength_, bs_);
  memset(recordBuffer_ + bufferLength_, 0, length - bufferLength_);
  const uint64_t rounded = RoundUp(recordLength_, bs_);
  *out = SealedRecord();
  out->buffer = recordBuffer_;
  out->capacity = recordBufferSize_;
  out->position = bufferStart_;
  out->length = length;
  out->recordStart = KOLMLogNumHdrBlks * bs_ + end_;
  // A staged header goes out with the record; block 1 written since the last sync is synced
  // after the record's write.
  out->syncHeader = headerUnsynced_ && !headerStaged_;
  headerUnsynced_ = false;
  headerStaged_ = false;
  chain_ = runningChecksum_;
  end_ += rounded;
  out->end = end_;
  recordBuffer_ = nullptr;
  recordBufferSize_ = 0;
  if (!spareBuffers_.empty()) {
    recordBuffer_ = spareBuffers_.back().first;
    recordBufferSize_ = spareBuffers_.back().second;
    spareBuffers_.pop_back();
  }
  recordOpen_ = false;
  recordLength_ = 0;
  bytesLeft_ = 0;
  writeOffset_ = 0;
  runningChecksum_ = 0;
  bufferLength_ = 0;
  return TSK_OK;
}

TSK_ReturnStatus Journal::WriteSealed(const SealedRecord& record, bool sync, bool lone) {
  bool synced = false;
  TSK_ReturnStatus status =
      WriteArea(record.buffer, record.position, record.length, sync, &synced, lone);
  if (status == TSK_OK && sync && (!synced || record.syncHeader)) {
    // Not synced by its own writes (or block 1 changed apart from it): one sync of the objects.
    status = synced ? SyncObjects(bs_, bs_, false)
                    : SyncObjects(record.recordStart,
                                  record.position + record.length - record.recordStart,
                                  record.syncHeader);
  }
  if (status != TSK_OK) {
    AccumulateError(status, "CommitRecord");
  }
  return status;
}

TSK_ReturnStatus Journal::SyncSealed(const SealedRecord& first, const SealedRecord& last,
                                     bool header) {
  const TSK_ReturnStatus status =
      SyncObjects(first.position, last.position + last.length - first.position, header);
  if (status != TSK_OK) {
    AccumulateError(status, "CommitRecord");
  }
  return status;
}

bool Journal::SyncedWritesOverlap() const {
  KOLMRawChunk* raw = nullptr;
  uint64_t rawOffset = 0;
  uint64_t rawLength = 0;
  if (chunk_ == nullptr ||
      chunk_->Map(KOLMLogNumHdrBlks * bs_, bs_, &raw, &rawOffset, &rawLength) != TSK_OK ||
      raw == nullptr) {
    return false;
  }
  const KOLMObjStoreBackend::Backend* be = raw->GetHandle()->owner;
  return be != nullptr && be->SyncsWrites() && be->SyncedWritesOverlap();
}

void Journal::ReleaseSealed(SealedRecord* record) {
  if (record->buffer == nullptr) {
    return;
  }
  // As many as a log keeps sealed records in flight: a buffer freed and taken again from the
  // allocator faults in page by page while the next record is copied into it.
  constexpr size_t kMaxSpares = 8;
  if (spareBuffers_.size() < kMaxSpares) {
    spareBuffers_.emplace_back(record->buffer, record->capacity);
  } else {
    KOLMAlignedFree(record->buffer);
  }
  record->buffer = nullptr;
  record->capacity = 0;
}

TSK_ReturnStatus Journal::UpdateCheckpointedRegion(uint64_t offset) {
  if (offset > end_) {
    return TSK_BAD_PARAM;
  }
  const UpdateHeader& h = header_.GetUpdateHeader();
  if (offset < h.checkpointedLength) {
    return TSK_OK;
  }
  const TSK_ReturnStatus status = UpdateHeaderWith(h.logVersion, offset, chain_, h.dirty);
  if (status != TSK_OK) {
    AccumulateError(status, "UpdateCheckpointedRegion");
  }
  return status;
}

TSK_ReturnStatus Journal::Truncate() {
  const UpdateHeader& h = header_.GetUpdateHeader();
  if (end_ != h.checkpointedLength) {
    return TSK_BUSY;
  }
  const uint64_t logVersion = h.logVersion + 1;
  end_ = 0;
  chain_ = static_cast<uint32_t>(logVersion);
  TSK_ReturnStatus status = UpdateHeaderWith(logVersion, 0, chain_, 0);
  // Records of the new cycle are chained on its version: the header must be durable first.
  if (status == TSK_OK) {
    status = SyncArea(bs_, bs_);
  }
  return status;
}

TSK_ReturnStatus Journal::Exit(bool keep) {
  if (!keep && chunk_ != nullptr) {
    const TSK_ReturnStatus status = Truncate();
    if (status != TSK_OK) {
      AccumulateError(status, "Exit");
    }
  }
  end_ = 0;
  chain_ = 0;
  header_.Reset();
  chunk_ = nullptr;
  recordOpen_ = false;
  recordLength_ = 0;
  bytesLeft_ = 0;
  writeOffset_ = 0;
  if (firstError_ != TSK_OK) {
    Log("JOURNAL: %s: %slog journal closed: %s\n", KOLMUUIDToString(storeUUID_).c_str(), Letter(),
        TSK_ReturnStatusToString(firstError_));
    return firstError_;
  }
  return TSK_OK;
}

bool Journal::PastArea(uint64_t offset) const {
  // Whether no record header fits at the log offset: counted from the area's end, so that an
  // offset near 2^64 cannot wrap onto the header blocks.
  const uint64_t room = totalSize_ - KOLMLogNumHdrBlks * bs_;
  return offset >= room || room - offset <= RecordHeader::kSize;
}

TSK_ReturnStatus Journal::ReadAt(uint64_t position, void* buffer, uint64_t length) {
  return reader_.Read(buffer, length, position, nullptr);
}

TSK_ReturnStatus Journal::ReadRecordAt(uint64_t offset, uint32_t seed, Record* record) {
  *record = Record();
  if (offset % bs_ != 0) {
    return TSK_BAD_PARAM;
  }
  if (PastArea(offset)) {
    return TSK_RETRY;
  }
  const uint64_t p = KOLMLogNumHdrBlks * bs_ + offset;
  std::vector<uint8_t> bytes(RecordHeader::kSize);
  TSK_ReturnStatus status = ReadAt(p, bytes.data(), bytes.size());
  if (status != TSK_OK) {
    return status;
  }
  uint64_t needed = 0;
  RecordParse parse = ParseRecord(bytes.data(), bytes.size(), totalSize_ - p, bs_, seed, record,
                                  &needed);
  if (parse == RecordParse::kNeedBytes) {
    bytes.resize(needed);
    status = ReadAt(p + RecordHeader::kSize, bytes.data() + RecordHeader::kSize,
                    needed - RecordHeader::kSize);
    if (status != TSK_OK) {
      return status;
    }
    parse = ParseRecord(bytes.data(), bytes.size(), totalSize_ - p, bs_, seed, record, &needed);
  }
  if (parse != RecordParse::kValid) {
    // An invalid record keeps its computed checksum and advance for the dump, not its bytes.
    record->payload.clear();
  }
  return TSK_OK;
}

namespace {

// The replay's reader: the journal area in large sequential reads, records parsed where they
// lie. While the caller works on the records of one piece, helper fibers read the next few
// pieces of the area, each its own request in flight.
class ReplayReader {
 public:
  ReplayReader(KOLMChunk* chunk, uint64_t totalSize, uint64_t bs,
               const std::function<void()>& release)
      : chunk_(chunk), totalSize_(totalSize), bs_(bs), release_(release) {}
  ~ReplayReader() {
    Release();
    DropAhead();
    KOLMAlignedFree(buf_);
    for (uint8_t* spare : spares_) {
      KOLMAlignedFree(spare);
    }
  }
  ReplayReader(const ReplayReader&) = delete;
  ReplayReader& operator=(const ReplayReader&) = delete;

  // Makes the area bytes [p, p + need) present; `p` is block-aligned and p + need lies in the
  // area. `*bytes` receives the address of byte p and `*available` the bytes present from it.
  TSK_ReturnStatus Ensure(uint64_t p, uint64_t need, const uint8_t** bytes, uint64_t* available) {
    if (p < pos_ || p + need > pos_ + len_) {
      Release();
      TSK_ReturnStatus status = TakeAhead(p, need);
      if (status == TSK_OK && (p < pos_ || p + need > pos_ + len_)) {
        status = ReadAt(p, need);
      }
      if (status != TSK_OK) {
        return status;
      }
      StartAhead();
    }
    *bytes = data_ + (p - pos_);
    *available = pos_ + len_ - p;
    return TSK_OK;
  }

  uint64_t loads() const { return loads_; }

  // The CRC-32 of `length` bytes of the buffer from `payload` on, continued from `seed`: a
  // record's payload, 12 bytes after the record's block-aligned start. The CRCs of its whole
  // blocks, computed by the fibers that read them, are combined; the rest is computed here.
  static uint32_t PayloadCrc(const uint8_t* payload, uint64_t length, uint32_t seed, void* ctx) {
    return static_cast<ReplayReader*>(ctx)->Crc(payload, length, seed);
  }

  // A payload inside the buffer went to the consumer.
  void Handed() { handed_ = true; }

 private:
  // Tells the consumer that the payloads it was handed are about to go.
  void Release() {
    if (handed_ && release_) {
      release_();
    }
    handed_ = false;
  }

  // A piece of the area read ahead; its bytes go kKeepBytes into its buffer, so that a record
  // begun in the current buffer continues there without a second read.
  struct Piece {
    uint8_t* buffer = nullptr;  // kPieceCap bytes
    uint64_t pos = 0;
    uint64_t len = 0;
    TSK_ReturnStatus status = TSK_OK;
    KOLMFiber* fiber = nullptr;
  };
  static constexpr uint64_t kReadBytes = 4ULL << 20;
  static constexpr uint64_t kKeepBytes = 4ULL << 20;
  static constexpr uint64_t kPieceCap = kKeepBytes + kReadBytes;
  // Pieces in flight at most; the first pieces of a replay read fewer ahead, so that a short
  // replay reads little past its records.
  static constexpr size_t kMaxAhead = 3;

  uint64_t ReadLength(uint64_t from, uint64_t need) const {
    const uint64_t want = std::max(RoundUp(need, bs_), kReadBytes);
    return std::min(want, totalSize_ - from);
  }

  uint8_t* TakeBuffer() {
    if (spares_.empty()) {
      return static_cast<uint8_t*>(KOLMAlignedMalloc(static_cast<unsigned>(kPieceCap)));
    }
    uint8_t* buffer = spares_.back();
    spares_.pop_back();
    return buffer;
  }

  // The current buffer is done with: a piece's buffer is kept for the next piece.
  void PutBuffer(uint8_t* buffer, uint64_t cap) {
    if (buffer != nullptr && cap == kPieceCap) {
      spares_.push_back(buffer);
    } else {
      KOLMAlignedFree(buffer);
    }
  }

  // Waits for every piece in flight and forgets them.
  void DropAhead() {
    for (std::unique_ptr<Piece>& piece : ahead_) {
      piece->fiber->Join();
      PutBuffer(piece->buffer, kPieceCap);
    }
    ahead_.clear();
  }

  uint32_t Crc(const uint8_t* payload, uint64_t length, uint32_t seed) {
    constexpr uint64_t kHead = RecordHeader::kSize;
    const uint64_t at = pos_ + static_cast<uint64_t>(payload - data_);
    const uint64_t start = at - kHead;
    const uint64_t blocks = (kHead + length) / bs_;
    bool whole = at >= kHead && start % bs_ == 0 && blocks > 0 && payload >= data_ + kHead &&
                 payload + length <= data_ + len_;
    for (uint64_t b = 0; whole && b < blocks; b++) {
      whole = haveCrc_[start / bs_ + b] != 0;
    }
    if (!whole) {
      return Crc32_Compute(payload, length, seed);
    }
    // crc(header + payload) from its blocks' CRCs and the tail.
    uint32_t all = blockCrc_[start / bs_];
    for (uint64_t b = 1; b < blocks; b++) {
      all = static_cast<uint32_t>(crc32_combine_op(all, blockCrc_[start / bs_ + b], blockOp_));
    }
    const uint8_t* tail = payload - kHead + blocks * bs_;
    all = Crc32_Compute(tail, kHead + length - blocks * bs_, all);
    // Without the header: crc(h + x) = shift(crc(h), |x|) ^ crc(x); then from the seed.
    const uLong op = crc32_combine_gen(static_cast<z_off_t>(length));
    const uint32_t head = Crc32_Compute(payload - kHead, kHead, 0);
    const uint32_t bare = all ^ static_cast<uint32_t>(crc32_combine_op(head, 0, op));
    const uint32_t crc = static_cast<uint32_t>(crc32_combine_op(seed, bare, op));
    return crc;
  }

  // A plain read of [p, p + need) and more, keeping the buffered bytes from p on.
  TSK_ReturnStatus ReadAt(uint64_t p, uint64_t need) {
    DropAhead();
    uint64_t keep = 0;
    if (p >= pos_ && p < pos_ + len_) {
      keep = pos_ + len_ - p;
    }
    const uint64_t length = std::max(ReadLength(p, need), keep);
    if (length > cap_) {
      auto* grown = static_cast<uint8_t*>(KOLMAlignedMalloc(static_cast<unsigned>(length)));
      if (keep > 0) {
        memcpy(grown, data_ + (p - pos_), keep);
      }
      PutBuffer(buf_, cap_);
      buf_ = grown;
      cap_ = length;
    } else if (keep > 0) {
      memmove(buf_, data_ + (p - pos_), keep);
    }
    data_ = buf_;
    pos_ = p;
    len_ = keep;
    if (length > keep) {
      loads_++;
      // Read here: its blocks' CRCs are not known.
      for (uint64_t b = (p + keep) / bs_; b < (p + length + bs_ - 1) / bs_ && b < haveCrc_.size();
           b++) {
        haveCrc_[b] = 0;
      }
      const TSK_ReturnStatus status =
          chunk_->ReadWrite(p + keep, length - keep, false, buf_ + keep);
      if (status != TSK_OK) {
        len_ = 0;
        return status;
      }
      len_ = length;
    }
    return TSK_OK;
  }

  // Starts reads of the pieces after the buffer, up to the depth, each on a helper fiber that
  // also computes the CRC of each of its blocks: on the other managers in turn when there are
  // any, else on this one, where it submits its read before the caller goes on.
  void StartAhead() {
    if (blockCrc_.empty()) {
      blockCrc_.assign(totalSize_ / bs_ + 1, 0);
      haveCrc_.assign(totalSize_ / bs_ + 1, 0);
      blockOp_ = crc32_combine_gen(static_cast<z_off_t>(bs_));
    }
    const unsigned managers = KOLMFiber_GetIOManagers();
    const unsigned self = KOLMFiber_GetManagerIndex();
    uint64_t from = ahead_.empty() ? pos_ + len_ : ahead_.back()->pos + ahead_.back()->len;
    while (ahead_.size() < depth_ && from < totalSize_) {
      auto piece = std::make_unique<Piece>();
      Piece* pc = piece.get();
      pc->buffer = TakeBuffer();
      pc->pos = from;
      pc->len = std::min(kReadBytes, totalSize_ - from);
      loads_++;
      unsigned on = self;
      if (managers > 1) {
        on = (self + 1 + static_cast<unsigned>(started_++ % (managers - 1))) % managers;
      }
      pc->fiber = KOLMFiber_CreateOn(
          static_cast<int>(on),
          [this, pc] {
            pc->status = chunk_->ReadWrite(pc->pos, pc->len, false, pc->buffer + kKeepBytes);
            if (pc->status == TSK_OK && pc->pos % bs_ == 0) {
              for (uint64_t off = 0; off + bs_ <= pc->len; off += bs_) {
                const uint64_t b = (pc->pos + off) / bs_;
                blockCrc_[b] = Crc32_Compute(pc->buffer + kKeepBytes + off, bs_, 0);
                haveCrc_[b] = 1;
              }
            }
          },
          "journal-readahead");
      ahead_.push_back(std::move(piece));
      from += pc->len;
      if (on == self) {
        KOLMFiber::Yield();
      }
    }
  }

  // Continues the buffer with the first piece read ahead, when it is what [p, p + need) lacks.
  TSK_ReturnStatus TakeAhead(uint64_t p, uint64_t need) {
    if (ahead_.empty()) {
      return TSK_OK;
    }
    Piece& pc = *ahead_.front();
    if (pc.pos != pos_ + len_ || p < pos_ || p + need > pc.pos + pc.len) {
      return TSK_OK;  // not of use here: a plain read follows
    }
    const uint64_t keep = pc.pos > p ? pc.pos - p : 0;
    if (keep > kKeepBytes) {
      return TSK_OK;
    }
    pc.fiber->Join();
    pc.fiber = nullptr;
    std::unique_ptr<Piece> piece = std::move(ahead_.front());
    ahead_.pop_front();
    if (piece->status != TSK_OK) {
      PutBuffer(piece->buffer, kPieceCap);
      return piece->status;
    }
    uint8_t* next = piece->buffer + kKeepBytes - keep;
    if (keep > 0) {
      memcpy(next, data_ + (p - pos_), keep);
    }
    PutBuffer(buf_, cap_);
    buf_ = piece->buffer;
    cap_ = kPieceCap;
    data_ = next;
    pos_ = piece->pos - keep;
    len_ = keep + piece->len;
    depth_ = std::min(depth_ + 1, kMaxAhead);
    return TSK_OK;
  }

  KOLMChunk* chunk_;
  uint64_t totalSize_;
  uint64_t bs_;
  uint8_t* buf_ = nullptr;
  uint64_t cap_ = 0;
  const uint8_t* data_ = nullptr;  // area byte pos_, inside buf_
  uint64_t pos_ = 0;
  uint64_t len_ = 0;
  uint64_t loads_ = 0;
  std::deque<std::unique_ptr<Piece>> ahead_;  // in area order, the first one after the buffer
  size_t depth_ = 1;
  std::vector<uint8_t*> spares_;  // piece buffers not in use
  const std::function<void()>& release_;
  bool handed_ = false;
  // Per block of the area: its CRC-32 from 0, and whether a piece's fiber computed it over the
  // bytes now read. Written by a piece's fiber before it ends, read after its join.
  std::vector<uint32_t> blockCrc_;
  std::vector<uint8_t> haveCrc_;
  uLong blockOp_ = 0;
  uint64_t started_ = 0;
};

}  // namespace

TSK_ReturnStatus Journal::ReplayRecords(const char* name, const RecoveryFn& recover) {
  const std::string uuid = KOLMUUIDToString(storeUUID_);
  const UpdateHeader& h = header_.GetUpdateHeader();
  end_ = h.checkpointedLength;
  chain_ = h.checkpointedChecksum;
  const uint64_t startNs = KOLMGetTimeSteadyNanoSec();
  uint64_t readNs = 0;
  uint64_t recoverNs = 0;
  uint64_t records = 0;
  uint64_t bytes = 0;
  double nextReport = kReplayReportSec;
  ReplayReader reader(chunk_, totalSize_, bs_, replayRelease_);
  for (;;) {
    uint64_t t0 = KOLMGetTimeSteadyNanoSec();
    // Records start on the block grid: a checkpoint off it (read from the update header)
    // names none, and the open fails with the journal left as it is.
    if (end_ % bs_ != 0) {
      return TSK_BAD_PARAM;
    }
    if (PastArea(end_)) {
      break;
    }
    const uint64_t p = KOLMLogNumHdrBlks * bs_ + end_;
    const uint8_t* at = nullptr;
    uint64_t available = 0;
    TSK_ReturnStatus status = reader.Ensure(p, RecordHeader::kSize, &at, &available);
    RecordView record;
    uint64_t needed = 0;
    RecordParse parse = RecordParse::kInvalid;
    if (status == TSK_OK) {
      parse = ParseRecordView(at, available, totalSize_ - p, bs_, chain_, &record, &needed,
                              &ReplayReader::PayloadCrc, &reader);
      if (parse == RecordParse::kNeedBytes) {
        status = reader.Ensure(p, needed, &at, &available);
        if (status == TSK_OK) {
          parse = ParseRecordView(at, available, totalSize_ - p, bs_, chain_, &record, &needed,
                                  &ReplayReader::PayloadCrc, &reader);
        }
      }
    }
    uint64_t t1 = KOLMGetTimeSteadyNanoSec();
    readNs += t1 - t0;
    if (status != TSK_OK) {
      return status;
    }
    if (parse != RecordParse::kValid) {
      break;
    }
    if (records == 0) {
      Warning("JOURNAL: %s: %s: starting recovery (%lu/%lu KB)\n", uuid.c_str(), name, end_ / 1024,
              totalSize_ / 1024);
    }
    reader.Handed();
    const TSK_ReturnStatus rs = recover(record.payload, record.length);
    t0 = KOLMGetTimeSteadyNanoSec();
    recoverNs += t0 - t1;
    if (rs != TSK_OK) {
      return rs;
    }
    chain_ = record.checksum;
    end_ += record.advance;
    bytes += record.advance;
    records++;
    const double elapsed = (t0 - startNs) / 1e9;
    if (elapsed >= nextReport) {
      const double spent = static_cast<double>(readNs + recoverNs);
      Warning(
          "JOURNAL: %s: %s: recovered %lu records (%lu KB, %lu chunk reads, %f%% in read %f%% "
          "in recovery) in %.1f sec\n",
          uuid.c_str(), name, records, bytes / 1024, reader.loads(), 100.0 * readNs / spent,
          100.0 * recoverNs / spent, elapsed);
      while (nextReport <= elapsed) {
        nextReport += kReplayReportSec;
      }
    }
  }
  reader_.Init(chunk_, totalSize_);
  TSK_ReturnStatus status = recover(nullptr, 0);
  if (status != TSK_OK) {
    return status;
  }
  if (records > 0) {
    Warning("JOURNAL: %s: %s: %lu records recovered in %.1f sec (%lu KB)\n", uuid.c_str(), name,
            records, (KOLMGetTimeSteadyNanoSec() - startNs) / 1e9, bytes / 1024);
    status = UpdateCheckpointedRegion(end_);
    if (status != TSK_OK) {
      return status;
    }
  }
  Log("JOURNAL: %s: %s: recovered %lu records\n", uuid.c_str(), name, records);
  return TSK_OK;
}

TSK_ReturnStatus Journal::PrintConfigHeader(FILE* stream) {
  LogWithFile(stream, "Block 0: ConfigHeader size %zu\n", ConfigHeader::kSize);
  uint8_t bytes[ConfigHeader::kSize];
  uint64_t n = 0;
  const TSK_ReturnStatus status = reader_.Read(bytes, sizeof(bytes), 0, &n);
  const ConfigHeader h = DecodeConfigHeader(bytes);
  if (status != TSK_OK || n != sizeof(bytes)) {
    LogWithFile(stream, "Failed to read journal off=%ld: %s bytesRead=%zu\n", 0L,
                TSK_ReturnStatusToString(status), static_cast<size_t>(n));
    return TSK_IO_ERROR;
  }
  if (h.magicNumber != kConfigMagic) {
    LogWithFile(stream, "Wrong magicNumber 0x%X, expected 0x%X\n", h.magicNumber, kConfigMagic);
    return 0x0bad001c;
  }
  const uint64_t logSize = h.logSize;
  LogWithFile(stream, "u32 magicNumber=0x%X\n", h.magicNumber);
  LogWithFile(stream, "u32 checksum=0x%08X (%sVALID)\n", h.checksum,
              h.checksum == ConfigHeaderChecksum(h) ? "" : "IN");
  LogWithFile(stream, "u64 record.logSize=0x%lX (%lu %luMB)\n", logSize, logSize, logSize >> 20);
  LogWithFile(stream, "u32 record.checksumAlgo=0x%X\n", h.checksumAlgo);
  LogWithFile(stream, "u32 record.compressAlgo=0x%X\n", h.compressAlgo);
  LogWithFile(stream, "u16 record.version=0x%X\n", h.version);
  LogWithFile(stream, "\n");
  return TSK_OK;
}

TSK_ReturnStatus Journal::PrintUpdateHeader(FILE* stream, UpdateHeader* header) {
  UpdateHeader& h = *header;
  LogWithFile(stream, "Block 1: UpdateHeader size %zu\n", UpdateHeader::kSize);
  uint8_t bytes[UpdateHeader::kSize];
  uint64_t n = 0;
  const TSK_ReturnStatus status = reader_.Read(bytes, sizeof(bytes), bs_, &n);
  h = DecodeUpdateHeader(bytes);
  if (status != TSK_OK || n != sizeof(bytes)) {
    LogWithFile(stream, "Failed to read journal off=%ld: %s bytesRead=%zu\n",
                static_cast<long>(bs_), TSK_ReturnStatusToString(status), static_cast<size_t>(n));
    return TSK_IO_ERROR;
  }
  if (h.magicNumber != kUpdateMagic) {
    LogWithFile(stream, "Wrong magicNumber 0x%X, expected 0x%X\n", h.magicNumber, kUpdateMagic);
    return 0x0bad001c;
  }
  const uint64_t logVersion = h.logVersion;
  const uint64_t recVersion = h.recVersion;
  const uint64_t length = h.checkpointedLength;
  LogWithFile(stream, "u32 magicNumber=0x%X\n", h.magicNumber);
  LogWithFile(stream, "u32 checksum=0x%08X (%sVALID)\n", h.checksum,
              JournalHeader::UpdateHeaderValid(h) ? "" : "IN");
  LogWithFile(stream, "u64 logVersion=0x%lX (%ld)\n", logVersion, static_cast<long>(logVersion));
  LogWithFile(stream, "u64 recVersion=0x%lX (%ld)\n", recVersion, static_cast<long>(recVersion));
  LogWithFile(stream, "u64 checkpointedLength=0x%lX (%ld)\n", length, static_cast<long>(length));
  LogWithFile(stream, "u64 checkpointedChecksum=0x%08X (%d)\n", h.checkpointedChecksum,
              static_cast<int>(h.checkpointedChecksum));
  LogWithFile(stream, "u8  dirty=%d\n", h.dirty);
  LogWithFile(stream, "\n");
  return TSK_OK;
}

void Journal::Print(bool meta, bool verbose, uint32_t maxLines, const PrintFn& printer) {
  FILE* out = stderr;
  if (chunk_ == nullptr) {
    return;
  }
  // The dump must see the chunk as it is now, not an old window.
  reader_.Init(chunk_, totalSize_);
  TSK_ReturnStatus status = PrintConfigHeader(out);
  if (status != TSK_OK) {
    LogWithFile(out, "Failed to read Config Header: %s\n", TSK_ReturnStatusToString(status));
    return;
  }
  UpdateHeader uh;
  status = PrintUpdateHeader(out, &uh);
  if (status != TSK_OK) {
    LogWithFile(out, "Failed to read Update Header: %s\n", TSK_ReturnStatusToString(status));
    return;
  }
  LogWithFile(out, "Journal is %s\n", uh.dirty != 0 ? "dirty" : "clean");
  uint64_t offset = uh.checkpointedLength;
  uint32_t seed = uh.checkpointedChecksum;
  for (size_t i = 0;; i++) {
    const uint64_t p = KOLMLogNumHdrBlks * bs_ + offset;
    uint8_t rhBytes[RecordHeader::kSize];
    uint64_t n = 0;
    status = reader_.Read(rhBytes, sizeof(rhBytes), p, &n);
    const RecordHeader rh = DecodeRecordHeader(rhBytes);
    if (status != TSK_OK || n != sizeof(rhBytes)) {
      LogWithFile(out, "End of journal: read RecordHeader failed\n");
      return;
    }
    if (rh.magicNumber != kHeaderMagic) {
      LogWithFile(out, "End of journal: RecordHeader wrong magic number\n");
      return;
    }
    const uint64_t size = rh.payloadSize;
    if (meta) {
      LogWithFile(out, "%zd: Blk %ld RecordHeader size %zu (start of txn)\n", i,
                  static_cast<long>(p / bs_), RecordHeader::kSize);
      LogWithFile(out, "u32 magicNumber=0x%X\n", rh.magicNumber);
      LogWithFile(out, "u64 payloadSize=0x%lX (%ld blks %ld bytes)\n", size,
                  static_cast<long>(size / bs_), static_cast<long>(size));
      LogWithFile(out, "\n");
    }
    Record record;
    status = ReadRecordAt(offset, seed, &record);
    if (status != TSK_OK) {
      LogWithFile(out, "End of journal: read record failed\n");
      return;
    }
    if (!record.valid) {
      LogWithFile(out, "End of journal: record checksum mismatch\n");
      return;
    }
    uint8_t footerBytes[RecordFooter::kSize];
    const uint64_t at = p + RecordHeader::kSize + size - kRecordOverhead;
    status = reader_.Read(footerBytes, sizeof(footerBytes), at, &n);
    const RecordFooter footer = DecodeRecordFooter(footerBytes);
    if (status != TSK_OK || n != sizeof(footerBytes)) {
      LogWithFile(out, "Failed to read footer off=%ld: %s bytesRead=%zu\n", static_cast<long>(at),
                  TSK_ReturnStatusToString(status), static_cast<size_t>(n));
      return;
    }
    if (footer.magicNumber != kFooterMagic) {
      LogWithFile(out, "End of journal: RecordFooter wrong magic number\n");
      return;
    }
    const uint64_t length = footer.recordLength;
    if (meta) {
      LogWithFile(out, "Block %ld RecordFooter size %zu (end of txn)\n",
                  static_cast<long>(offset / bs_), RecordFooter::kSize);
      LogWithFile(out, "u32 magicNumber=0x%X\n", footer.magicNumber);
      LogWithFile(out, "u32 checksum=0x%08X\n", footer.checksum);
      LogWithFile(out, "u64 recordLength=0x%lX (%ld blks %ld bytes)\n", length,
                  static_cast<long>(length / bs_), static_cast<long>(length));
      LogWithFile(out, "\n");
    }
    LogWithFile(out, "txn %zd: blkOff=%ld numBlks=%ld\n", i, static_cast<long>(offset / bs_),
                static_cast<long>(record.payload.size() / bs_));
    if (verbose && printer) {
      printer(out, i, record.payload.data(), record.payload.size());
    }
    offset += record.advance;
    seed = record.checksum;
  }
}

void Journal::AccumulateError(TSK_ReturnStatus status, const char* where) {
  const char* w = where != nullptr ? where : "";
  const char* sep = where != nullptr ? ": " : "";
  if (firstError_ == TSK_OK) {
    firstError_ = status;
    Log("JOURNAL: %s: %s%s%slog journal observed status: %s\n",
        KOLMUUIDToString(storeUUID_).c_str(), w, sep, Letter(), TSK_ReturnStatusToString(status));
  } else {
    Log("JOURNAL: %s: %s%s%slog journal observed status: %s (already: %s)\n",
        KOLMUUIDToString(storeUUID_).c_str(), w, sep, Letter(), TSK_ReturnStatusToString(status),
        TSK_ReturnStatusToString(firstError_));
  }
}

}  // namespace KOLMJournalNS
