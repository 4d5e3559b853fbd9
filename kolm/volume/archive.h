// Clone-difference archives: the file layout, its encoders, the sequential
// writer and reader over an archive file inside a session, and the checking
// pass that reads a whole archive and refuses anything malformed before an
// import changes a thing. Values and functions only; a writer or reader is
// used by one fiber at a time.
//
// Layout (little-endian; entries in the logical-log entry encoding):
//
//   offset       width   content
//   0            1       entry type 4
//   1            8       metadata size: bytes from 0 through the end entry
//   9            8       data offset: metadata size + 32 rounded up to a block
//   17           8       data length
//   25           varies  type-0 entries (state 1 with the value, state 3 with
//                        the end key), in key order
//   ...          704     type-2 entry: zero cache key, 0xff start key, state
//                        1, length 636, the snapshot record
//   ...          1       entry type 7
//   data offset  length  the exported extents' blocks, each extent on a block
//                        boundary; an extent's value names its archive block
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kolm/logical/cache_groupings.h"
#include "kolm/logical/log_record.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/storage/fs_node_cache.h"
#include "kolm/storage/sequential_io.h"
#include "kolm/trees/interval.h"
#include "kolm/trees/vol_snap_tree.h"

class KOLMFSContext;

namespace KOLMLogical {
class Session;
}

// A volume snapshot: where an archive lives, the two ends of a difference,
// an import's target.
struct KOLMSnapshotCacheKey {
  ZARNUUID volume;
  uint64_t snapId = 0;

  friend bool operator==(const KOLMSnapshotCacheKey&, const KOLMSnapshotCacheKey&) = default;
};

// Sizes of the fixed parts.
constexpr uint64_t KOLMArchiveHeaderSize = 25;
constexpr uint64_t KOLMArchiveSnapEntrySize = 704;
constexpr uint64_t KOLMArchiveEndEntrySize = 1;
// Snapshot entry and end entry together.
constexpr uint64_t KOLMArchiveTrailerSize = KOLMArchiveSnapEntrySize + KOLMArchiveEndEntrySize;
// Room between the metadata and the data region.
constexpr uint64_t KOLMArchiveDataGap = 32;
// A file-system entry without its value, and one in a state other than 1.
constexpr uint64_t KOLMArchiveFsEntryFixedSize = 60;
constexpr uint64_t KOLMArchiveFsRangeEntrySize = 76;

struct KOLMArchiveHeader {
  uint64_t metadataSize = 0;
  uint64_t dataOffset = 0;
  uint64_t dataLength = 0;
};

// The encoded value length of a defined record by its key type (0 for an
// unused type).
uint32_t KOLMArchiveValueLength(const KOLMFileSysTreeKey& key, const KOLMFileSysTreeVal& value);
// Bytes of the type-0 entry of `interval`.
uint64_t KOLMArchiveFsEntrySize(const KOLMFileSysInterval& interval);
// Metadata size + 32 rounded up to a multiple of 1 << blkShift.
uint64_t KOLMArchiveDataOffset(uint64_t metadataSize, uint32_t blkShift);
// The value of an extent of `nblks` blocks whose data lies at archive file
// block `fileBlk`: flags clear.
KOLMFileSysTreeVal KOLMArchiveExtentValue(uint64_t nblks, uint64_t fileBlk);

TSK_ReturnStatus KOLMArchiveEncodeHeader(KOLMSequentialReaderWriterNS::Writer* writer,
                                         const KOLMArchiveHeader& header);
// Bytes 1 to 24 of the header entry (the rewrite at the end of an export).
void KOLMArchiveHeaderWords(const KOLMArchiveHeader& header, uint8_t out[24]);
// A type-0 entry under the cache key {to, interval.start}; state 1 or 3 only
// (KOLMLogRecordCorrupt otherwise, nothing written).
TSK_ReturnStatus KOLMArchiveEncodeFsEntry(KOLMSequentialReaderWriterNS::Writer* writer,
                                          const KOLMSnapshotCacheKey& to,
                                          const KOLMFileSysInterval& interval);
TSK_ReturnStatus KOLMArchiveEncodeSnapEntry(KOLMSequentialReaderWriterNS::Writer* writer,
                                            const KOLMVolSnapTreeValSnapInfo& info);
TSK_ReturnStatus KOLMArchiveEncodeEnd(KOLMSequentialReaderWriterNS::Writer* writer);

// Writes an archive file of a session at a moving offset through KOLMWriteInt.
class KOLMArchiveWriter : public KOLMSequentialReaderWriterNS::Writer {
 public:
  void Init(KOLMFSContext* server, KOLMFSNodeCache::Entry* node, KOLMLogical::Session* session,
            uint64_t offset, uint64_t objId);
  // `written` (may be null): `size` on success, else 0.
  TSK_ReturnStatus Write(const void* buf, uint64_t size, uint64_t* written) override;

  uint64_t offset() const { return offset_; }
  void set_offset(uint64_t offset) { offset_ = offset; }
  // Data blocks the writes allocated.
  int64_t allocatedBlks() const { return allocatedBlks_; }

 private:
  KOLMFSContext* server_ = nullptr;
  KOLMFSNodeCache::Entry* node_ = nullptr;
  KOLMLogical::Session* session_ = nullptr;
  uint64_t offset_ = 0;
  int64_t allocatedBlks_ = 0;
  uint64_t objId_ = 0;
};

// Reads an archive file of a session at a moving offset through KOLMReadWrite.
class KOLMArchiveReader : public KOLMSequentialReaderWriterNS::Reader {
 public:
  void Init(KOLMFSContext* server, uint64_t objId, KOLMLogical::Session* session, uint64_t offset);
  // `read` is not written.
  TSK_ReturnStatus Read(void* buf, uint64_t size, uint64_t* read) override;

  uint64_t offset() const { return offset_; }

 private:
  KOLMFSContext* server_ = nullptr;
  uint64_t objId_ = 0;
  KOLMLogical::Session* session_ = nullptr;
  uint64_t offset_ = 0;
};

// Gathers small writes into pieces of up to `capacity` bytes for `inner`, so
// that an archive's many small entries cost one file write per piece. A
// write that fails in a later Flush fails there.
class KOLMArchiveBufferedWriter : public KOLMSequentialReaderWriterNS::Writer {
 public:
  explicit KOLMArchiveBufferedWriter(KOLMSequentialReaderWriterNS::Writer* inner,
                                     size_t capacity = 256 * 1024);
  TSK_ReturnStatus Write(const void* buf, uint64_t size, uint64_t* written) override;
  // Writes what is gathered.
  TSK_ReturnStatus Flush();

 private:
  KOLMSequentialReaderWriterNS::Writer* inner_;
  std::vector<uint8_t> buf_;
  size_t capacity_;
};

// Reads `inner` ahead in pieces of up to `capacity` bytes, never past the
// `size` bytes left in it.
class KOLMArchiveBufferedReader : public KOLMSequentialReaderWriterNS::Reader {
 public:
  KOLMArchiveBufferedReader(KOLMSequentialReaderWriterNS::Reader* inner, uint64_t size,
                            size_t capacity = 256 * 1024);
  TSK_ReturnStatus Read(void* buf, uint64_t size, uint64_t* read) override;

 private:
  KOLMSequentialReaderWriterNS::Reader* inner_;
  uint64_t left_;  // in `inner` past the buffer
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t capacity_;
};

// One difference entry as the import applies it.
struct KOLMArchiveEntry {
  uint64_t offset = 0;  // of its type byte in the archive
  ZARNUUID volume;      // of the cache key: the exported snapshot
  uint64_t snapId = 0;
  KOLMFileSysInterval interval;
};

struct KOLMArchiveContents {
  KOLMArchiveHeader header;
  std::vector<KOLMArchiveEntry> entries;
  KOLMVolSnapTreeVal snapRecord;
  KOLMVolSnapTreeValSnapInfo snapshot;
};

// Whether bytes [offset, offset + length) of the archive file are backed by
// data blocks.
using KOLMArchiveMapped = std::function<bool(uint64_t offset, uint64_t length)>;

// Reads the archive of `fileSize` bytes from its start through `reader` and
// checks it whole; changes nothing. A malformed archive logs
// "KOLMVOL: Invalid exo-clone file: <reason> at offset <n>" and gives
// TSK_BAD_PARAM (`*reason`, when given, the reason and offset); an empty one
// logs "KOLMVOL: Empty exo-clone file." (TSK_BAD_PARAM); an entry type the
// import does not use warns "Unexpected typeId during exo-clone import: %u"
// and gives TSK_FAILURE; a read failure is returned as it is. `mapped` may
// be empty: every byte counts as mapped. Without keepEntries `out` gets no
// entries: the check's memory does not grow with the archive.
TSK_ReturnStatus KOLMArchiveCheck(KOLMSequentialReaderWriterNS::Reader* reader, uint64_t fileSize,
                                  uint32_t blkShift, const KOLMArchiveMapped& mapped,
                                  KOLMArchiveContents* out, std::string* reason = nullptr,
                                  bool keepEntries = true);

// Decodes up to `max` file-system entries of a checked archive from `*offset`
// (KOLMArchiveHeaderSize for the first) and moves it past them; *done once the
// snapshot entry is next. Anything but a file-system or snapshot entry there
// is TSK_BAD_PARAM: the archive changed since its check.
TSK_ReturnStatus KOLMArchiveReadFsEntries(KOLMSequentialReaderWriterNS::Reader* reader,
                                          uint64_t fileSize, uint64_t* offset, size_t max,
                                          std::vector<KOLMArchiveEntry>* out, bool* done);
