// JournalHeader: blocks 0 and 1 of the journal area (the config header and the update
// header), formatted, read back and rewritten in place.
#include <cstring>

#include "kolm/runtime/memory.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/journal.h"
#include "kolm/storage/journal_internal.h"

namespace KOLMJournalNS {

namespace {

constexpr uint16_t kVersion = 4;

bool IsLogical(KOLMChunkIdentity identity) { return identity == KOLMLLogIdentity; }

UpdateHeader FreshUpdateHeader() {
  UpdateHeader h;
  h.magicNumber = kUpdateMagic;
  h.checksum = UpdateHeaderChecksum(h);
  return h;
}

}  // namespace

JournalHeader::JournalHeader() {
  config_.magicNumber = kConfigMagic;
  config_.checksumAlgo = 1;
  config_.version = kVersion;
  update_ = FreshUpdateHeader();
}

JournalHeader::~JournalHeader() { KOLMAlignedFree(buffer_); }

uint64_t JournalHeader::BlockSize() const { return MetaBlockSize(server_); }

// Any identity other than KOLMLLogIdentity gets the second limit. The count leaves out the header
// blocks, which Format adds.
uint64_t JournalHeader::MaxBlocks() const {
  return IsLogical(identity_) ? KOLMDefaultMaxNumLLogBlocks : KOLMDefaultMaxNumPLogBlocks;
}

// logSize has to be set before the checksum, which covers it. Needs server_, from which the block
// size is read.
void JournalHeader::SetConfig() {
  config_.logSize = MaxBlocks() * BlockSize();
  config_.checksum = ConfigHeaderChecksum(config_);
}

// Can be called again on the same object: server_ and identity_ are stored first because the block
// size and SetConfig depend on them, and the buffer is replaced only when the block size changed.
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

// Zeroes the shared buffer_ first, so the rest of the block never carries bytes of an earlier read
// or write. The length must fit in one block. Read uses the same buffer, so the two must not
// overlap in time.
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
  // The header blocks come on top of the logSize blocks, so the last block of the area starts at
  // total - bufferSize_.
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

// A status of TSK_OK means the reads worked, not that the headers are good. The caller learns that
// from ConfigHeaderValid and updateValid_, which stays false on each early return.
TSK_ReturnStatus JournalHeader::Read() {
  updateValid_ = false;
  TSK_ReturnStatus status = chunk_->ReadWrite(0, bufferSize_, false, buffer_);
  if (status != TSK_OK) {
    return status;
  }
  config_ = DecodeConfigHeader(buffer_);
  // A block without a valid config header is not an I/O error, and block 1 is then not read.
  if (!ConfigHeaderValid()) {
    return TSK_OK;
  }
  // An intact header with other settings is refused here. logSize also ties the journal to its
  // block size: with the same block count, going from 4096 to 8192 bytes doubles the expected size
  // and fails this test.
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

// Stores the given recVersion plus one, so 7 becomes 8. The checksum comes last because it covers
// the fields set above it.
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

// Rewrites block 1 at once and adopts the new header only after the write succeeded, so a failed
// write leaves update_ at its previous value.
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

// Performs no I/O: it encodes block 1 into the caller's buffer, which must hold bufferSize_ bytes,
// and update_ moves ahead immediately. Writing the block is up to the caller.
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
  // Before Init there is no server_ to take the block size from, so the config is left alone. The
  // buffer is kept for a later Init.
  if (server_ != nullptr) {
    SetConfig();
  }
  update_ = UpdateHeader();
  update_.checksum = UpdateHeaderChecksum(update_);
  updateValid_ = false;
}

}  // namespace KOLMJournalNS
