// Byte streams of the storage layer: the Reader and Writer interfaces, readers
// over memory and standard streams, and block-buffered accessors of a chunk.
// An object is used by one fiber at a time; none of them locks.
#pragma once

#include <cstdint>
#include <cstdio>

#include "kolm/runtime/status.h"

class KOLMChunk;

namespace KOLMSequentialReaderWriterNS {

// Every class here reports the end of its data as TSK_RETRY together with the
// count still transferred; callers take TSK_RETRY as the end of the stream.
class Reader {
 public:
  virtual ~Reader() = default;
  // `bytesRead` may be null.
  virtual TSK_ReturnStatus Read(void* buffer, uint64_t length, uint64_t* bytesRead) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // `bytesWritten` may be null.
  virtual TSK_ReturnStatus Write(const void* data, uint64_t length, uint64_t* bytesWritten) = 0;
};

// A read cursor over memory that the caller owns.
class BufReader : public Reader {
 public:
  BufReader(const void* data, uint64_t length)
      : next_(static_cast<const uint8_t*>(data)), left_(length) {}
  TSK_ReturnStatus Read(void* buffer, uint64_t length, uint64_t* bytesRead) override;

 private:
  const uint8_t* next_;
  uint64_t left_;
};

// A standard stream that the caller owns and closes.
class SystemReader : public Reader {
 public:
  explicit SystemReader(FILE* stream) : stream_(stream) {}
  TSK_ReturnStatus Read(void* buffer, uint64_t length, uint64_t* bytesRead) override;

 private:
  FILE* stream_;
};

// Reads a chunk through a window of eight blocks, loaded in one chunk read.
// The block size is the server's data block size for a DataPayload chunk,
// else its metadata block size.
class SequentialReader {
 public:
  SequentialReader() = default;
  ~SequentialReader();
  SequentialReader(const SequentialReader&) = delete;
  SequentialReader& operator=(const SequentialReader&) = delete;

  // Binds the chunk (not owned) and the byte length that may be read; the
  // window holds `windowBlocks` blocks (eight unless a sequential scan asks
  // for larger loads).
  void Init(KOLMChunk* chunk, uint64_t limit, uint64_t windowBlocks = 8);
  // TSK_RETRY when `offset` is at or past the limit; a failed load is
  // returned and leaves no window.
  TSK_ReturnStatus Seek(uint64_t offset);
  // Reads `length` bytes at chunk byte `offset`; `bytesRead` may be null.
  // REQUIRES: called inside a fiber (window loads read the chunk).
  TSK_ReturnStatus Read(void* buffer, uint64_t length, uint64_t offset, uint64_t* bytesRead);

  uint64_t GetNumLoads() const { return numLoads_; }
  uint64_t GetBlockSize() const { return blockSize_; }

 private:
  uint8_t* buffer_ = nullptr;
  uint64_t bufferSize_ = 0;
  uint64_t blockSize_ = 0;
  uint64_t windowStart_ = 0;
  uint64_t position_ = 0;
  uint64_t windowLength_ = 0;
  uint64_t limit_ = 0;
  KOLMChunk* chunk_ = nullptr;
  uint64_t numLoads_ = 0;
};

// Writes a chunk through a window of eight blocks, written in one chunk write
// when the window moves or on Flush. The chunk never receives a byte its
// caller did not write: the unwritten rest of the flush units at the edges
// of the written range, and gaps left between writes, are read back from the
// chunk first.
class SequentialWriter {
 public:
  SequentialWriter() = default;
  ~SequentialWriter();
  SequentialWriter(const SequentialWriter&) = delete;
  SequentialWriter& operator=(const SequentialWriter&) = delete;

  void Init(KOLMChunk* chunk, uint64_t limit);
  // Moving the window flushes the current one first.
  TSK_ReturnStatus Seek(uint64_t offset);
  // Places `length` bytes at chunk byte `offset` in the buffer; TSK_RETRY at
  // the limit. `bytesWritten` (may be null) counts the bytes placed.
  // REQUIRES: called inside a fiber.
  TSK_ReturnStatus Write(const void* data, uint64_t length, uint64_t offset,
                         uint64_t* bytesWritten);
  // Writes the buffered window; a failure keeps it buffered for a retry.
  // REQUIRES: called inside a fiber.
  TSK_ReturnStatus Flush();

  uint64_t GetNumFlushes() const { return numFlushes_; }
  uint64_t GetBlockSize() const { return blockSize_; }

 private:
  uint64_t FlushUnit() const;
  // Fills window bytes [from, to) with the chunk's current bytes.
  TSK_ReturnStatus FillFromChunk(uint64_t from, uint64_t to);

  uint8_t* buffer_ = nullptr;
  uint64_t blockSize_ = 0;
  uint64_t bufferSize_ = 0;
  uint64_t windowStart_ = 0;
  uint64_t windowLength_ = 0;
  uint64_t position_ = 0;
  uint64_t limit_ = 0;
  KOLMChunk* chunk_ = nullptr;
  bool dirty_ = false;
  uint64_t numFlushes_ = 0;
  // The window bytes [writtenLo_, writtenHi_) hold the caller's bytes (and
  // chunk bytes read back into gaps); valid while dirty.
  uint64_t writtenLo_ = 0;
  uint64_t writtenHi_ = 0;
};

// Copies the reader's stream into the writer in 64 KiB pieces; `total` (may
// be null) receives the bytes written.
TSK_ReturnStatus KOLMReaderWriterCopy(Writer* writer, Reader* reader, uint64_t* total);

}  // namespace KOLMSequentialReaderWriterNS
