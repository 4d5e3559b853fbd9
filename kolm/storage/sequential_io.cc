/*
 * Moves bytes between plain sources and a chunk through window buffers. The reader loads a window
 * when an offset falls outside the current one; the writer collects bytes in its window and sends
 * them out when an offset leaves it or Flush is called. Both need Init first, and the writer needs
 * a final Flush, because its destructor only frees the buffer. TSK_RETRY means the data or the
 * limit ended early, with the count telling how far it got.
 */
#include "kolm/storage/sequential_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kolm/runtime/memory.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/store_context.h"

namespace KOLMSequentialReaderWriterNS {

namespace {

constexpr uint64_t kBlocksPerWindow = 8;
constexpr uint64_t kCopyPiece = 65536;
constexpr uint64_t kSmallFlushUnit = 4096;

uint64_t RoundDown(uint64_t value, uint64_t unit) { return value - value % unit; }
// With unit 4096, 5000 rounds up to 8192 and 4096 stays 4096.
uint64_t RoundUp(uint64_t value, uint64_t unit) { return RoundDown(value + unit - 1, unit); }

bool IsDataPayload(const KOLMChunk* chunk) {
  return chunk->GetIdentity().type == KOLMConcatChunkType_DataPayload;
}

uint64_t BlockSizeOf(const KOLMChunk* chunk) {
  const KOLMStoreContext* server = chunk->GetServer();
  return 1ull << (IsDataPayload(chunk) ? server->param_.dataBlkShift : server->param_.metaBlkShift);
}

// A zeroed window buffer, so that a fresh accessor never exposes old memory.
uint8_t* NewWindowBuffer(uint64_t size) {
  auto* buffer = static_cast<uint8_t*>(KOLMAlignedMalloc(static_cast<unsigned>(size)));
  memset(buffer, 0, size);
  return buffer;
}

}  // namespace

TSK_ReturnStatus BufReader::Read(void* buffer, uint64_t length, uint64_t* bytesRead) {
  const uint64_t n = std::min(length, left_);
  if (n > 0) {
    memcpy(buffer, next_, n);
    next_ += n;
    left_ -= n;
  }
  if (bytesRead != nullptr) {
    *bytesRead = n;
  }
  return n == length ? TSK_OK : TSK_RETRY;
}

TSK_ReturnStatus SystemReader::Read(void* buffer, uint64_t length, uint64_t* bytesRead) {
  const size_t n = fread(buffer, 1, length, stream_);
  if (bytesRead != nullptr) {
    *bytesRead = n;
  }
  if (n == length) {
    return TSK_OK;
  }
  if (ferror(stream_)) {
    return KOLMWrapErrno(errno);
  }
  return TSK_RETRY;
}

SequentialReader::~SequentialReader() { KOLMAlignedFree(buffer_); }

void SequentialReader::Init(KOLMChunk* chunk, uint64_t limit, uint64_t windowBlocks) {
  KOLMAlignedFree(buffer_);
  chunk_ = chunk;
  limit_ = limit;
  windowStart_ = 0;
  position_ = 0;
  windowLength_ = 0;
  blockSize_ = BlockSizeOf(chunk);
  bufferSize_ = (windowBlocks == 0 ? kBlocksPerWindow : windowBlocks) * blockSize_;
  buffer_ = NewWindowBuffer(bufferSize_);
}

TSK_ReturnStatus SequentialReader::Seek(uint64_t offset) {
  if (offset >= windowStart_ && offset < windowStart_ + windowLength_) {
    position_ = offset - windowStart_;
    return TSK_OK;
  }
  // Checked on the offset, not its block: past a limit inside a block the
  // position would lie beyond the window.
  if (offset >= limit_) {
    return TSK_RETRY;
  }
  const uint64_t start = RoundDown(offset, blockSize_);
  // With 4096-byte blocks, a limit of 10000 and offset 9000, the window starts at 8192, is 1808
  // bytes long and the position is 808.
  position_ = offset % blockSize_;
  windowStart_ = start;
  windowLength_ = std::min(bufferSize_, limit_ - start);
  numLoads_++;
  const TSK_ReturnStatus status = chunk_->ReadWrite(start, windowLength_, false, buffer_);
  if (status != TSK_OK) {
    // Half-loaded bytes must not be served by a later read.
    windowLength_ = 0;
  }
  return status;
}

TSK_ReturnStatus SequentialReader::Read(void* buffer, uint64_t length, uint64_t offset,
                                        uint64_t* bytesRead) {
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t done = 0;
  TSK_ReturnStatus status = TSK_OK;
  // Each pass serves what one window holds. With a limit of 10000, a read of 4096 bytes at 8192
  // returns 1808 bytes and TSK_RETRY.
  while (done < length) {
    status = Seek(offset);
    if (status != TSK_OK) {
      break;
    }
    const uint64_t n = std::min(length - done, windowLength_ - position_);
    memcpy(out + done, buffer_ + position_, n);
    position_ += n;
    offset += n;
    done += n;
  }
  if (bytesRead != nullptr) {
    *bytesRead = done;
  }
  return status;
}

SequentialWriter::~SequentialWriter() { KOLMAlignedFree(buffer_); }

void SequentialWriter::Init(KOLMChunk* chunk, uint64_t limit) {
  KOLMAlignedFree(buffer_);
  chunk_ = chunk;
  limit_ = limit;
  windowStart_ = 0;
  windowLength_ = 0;
  position_ = 0;
  // Bytes not yet flushed are dropped here, so a writer in use must be flushed before it is set up
  // again.
  dirty_ = false;
  writtenLo_ = 0;
  writtenHi_ = 0;
  blockSize_ = BlockSizeOf(chunk);
  bufferSize_ = kBlocksPerWindow * blockSize_;
  buffer_ = NewWindowBuffer(bufferSize_);
}

uint64_t SequentialWriter::FlushUnit() const {
  const uint8_t type = chunk_->GetIdentity().type;
  return type == 0 ? kSmallFlushUnit : blockSize_;
}

TSK_ReturnStatus SequentialWriter::FillFromChunk(uint64_t from, uint64_t to) {
  if (from >= to) {
    return TSK_OK;
  }
  // Reads whole units into scratch memory, since reading straight into the window would overwrite
  // bytes already placed there. For window offsets 5000 to 6000 and unit 4096, it reads 4096 to
  // 8192 and copies 1000 bytes from scratch offset 904.
  const uint64_t unit = FlushUnit();
  const uint64_t lo = RoundDown(from, unit);
  const uint64_t hi = RoundUp(to, unit);
  auto* scratch = static_cast<uint8_t*>(KOLMAlignedMalloc(static_cast<unsigned>(hi - lo)));
  const TSK_ReturnStatus status = chunk_->ReadWrite(windowStart_ + lo, hi - lo, false, scratch);
  if (status == TSK_OK) {
    memcpy(buffer_ + from, scratch + (from - lo), to - from);
  }
  KOLMAlignedFree(scratch);
  return status;
}

TSK_ReturnStatus SequentialWriter::Seek(uint64_t offset) {
  if (offset >= windowStart_ && offset < windowStart_ + windowLength_) {
    position_ = offset - windowStart_;
    return TSK_OK;
  }
  // The pending bytes belong to the old window, so they go out before windowStart_ changes, even
  // when the offset then proves to be past the limit. The new window is not loaded; only the
  // written range of the buffer is meaningful.
  const TSK_ReturnStatus status = Flush();
  if (status != TSK_OK) {
    return status;
  }
  if (offset >= limit_) {
    return TSK_RETRY;
  }
  const uint64_t start = RoundDown(offset, blockSize_);
  position_ = offset % blockSize_;
  windowStart_ = start;
  windowLength_ = std::min(bufferSize_, limit_ - start);
  return TSK_OK;
}

TSK_ReturnStatus SequentialWriter::Write(const void* data, uint64_t length, uint64_t offset,
                                         uint64_t* bytesWritten) {
  const auto* in = static_cast<const uint8_t*>(data);
  uint64_t done = 0;
  TSK_ReturnStatus status = TSK_OK;
  while (done < length) {
    status = Seek(offset);
    if (status != TSK_OK) {
      break;
    }
    const uint64_t n = std::min(length - done, windowLength_ - position_);
    const uint64_t begin = position_;
    const uint64_t end = position_ + n;
    // The written range stays one run. With 0 to 100 placed, a write at 300 to 400 first fills 100
    // to 300 from the chunk; one that touches or overlaps the run reads nothing. A failed fill
    // leaves the range as it was.
    if (dirty_) {
      // A gap between this write and the bytes already placed would
      // otherwise reach the chunk with whatever the buffer held.
      status =
          begin > writtenHi_ ? FillFromChunk(writtenHi_, begin) : FillFromChunk(end, writtenLo_);
      if (status != TSK_OK) {
        break;
      }
      writtenLo_ = std::min(writtenLo_, begin);
      writtenHi_ = std::max(writtenHi_, end);
    } else {
      writtenLo_ = begin;
      writtenHi_ = end;
    }
    memcpy(buffer_ + begin, in + done, n);
    dirty_ = true;
    position_ = end;
    offset += n;
    done += n;
  }
  if (bytesWritten != nullptr) {
    *bytesWritten = done;
  }
  return status;
}

TSK_ReturnStatus SequentialWriter::Flush() {
  if (!dirty_) {
    return TSK_OK;
  }
  // For 5000 to 6000 written and unit 4096, 4096 to 8192 goes out, with 4096 to 5000 and 6000 to
  // 8192 read from the chunk.
  const uint64_t unit = FlushUnit();
  const uint64_t lo = RoundDown(writtenLo_, unit);
  const uint64_t hi = RoundUp(writtenHi_, unit);
  if (hi == 0) {
    return TSK_OK;
  }
  // Whole flush units go out; their bytes that the caller did not write are
  // the chunk's own.
  TSK_ReturnStatus status = FillFromChunk(lo, writtenLo_);
  if (status == TSK_OK) {
    status = FillFromChunk(writtenHi_, hi);
  }
  if (status != TSK_OK) {
    return status;
  }
  numFlushes_++;
  status = chunk_->ReadWrite(windowStart_ + lo, hi - lo, true, buffer_ + lo);
  // dirty_ and the range survive a failure, so a later Flush sends the same bytes again.
  if (status != TSK_OK) {
    return status;
  }
  windowStart_ = 0;
  windowLength_ = 0;
  position_ = 0;
  dirty_ = false;
  return TSK_OK;
}

TSK_ReturnStatus KOLMReaderWriterCopy(Writer* writer, Reader* reader, uint64_t* total) {
  auto* buffer = static_cast<uint8_t*>(KOLMAlloc(kCopyPiece));
  uint64_t copied = 0;
  uint64_t got = 0;
  TSK_ReturnStatus readStatus = reader->Read(buffer, kCopyPiece, &got);
  TSK_ReturnStatus status = readStatus;
  // A short read still carries bytes, so TSK_RETRY enters the loop and ends it after the write. A
  // source of 100000 bytes comes as 65536 with TSK_OK and 34464 with TSK_RETRY, and the copy
  // returns TSK_OK.
  while (readStatus == TSK_OK || readStatus == TSK_RETRY) {
    uint64_t put = 0;
    status = writer->Write(buffer, got, &put);
    if (status != TSK_OK) {
      // The writer reached its limit: the part that fitted is counted and TSK_RETRY is returned.
      // After other failures the piece is left out of the total.
      if (status == TSK_RETRY) {
        copied += put;
      }
      break;
    }
    copied += put;
    if (readStatus == TSK_RETRY) {
      break;
    }
    readStatus = reader->Read(buffer, kCopyPiece, &got);
    status = readStatus;
  }
  if (total != nullptr) {
    *total = copied;
  }
  KOLMFree(buffer);
  return status;
}

}  // namespace KOLMSequentialReaderWriterNS
