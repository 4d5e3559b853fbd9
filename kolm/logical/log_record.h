// The payload of one logical-log record: a group's staging tuple cache as a
// sequence of typed entries, little-endian. Each entry starts with its type
// byte (EntryType). A tree entry (types 0-3) is
//
//   offset       width  field
//   0            1      type
//   1            K      the grouping's cache key (FS 40, Ref 24, VolSnap 40, Tag 36)
//   1+K          S      the interval's start key (FS 16, Ref 8, VolSnap 24, Tag 20)
//   1+K+S        1      state: 0 UNDEFINED, 1 DEFINED, 2 INCOMPLETE, 3 UNMAPPED
//   2+K+S        2      u16 length L
//   4+K+S        L      DEFINED: the value (FS by key type, Ref 16, VolSnap 636,
//                       Tag 20); otherwise the end key (S bytes)
//
// type 4 carries 24 opaque bytes (never written), 5 a deleted FS root (u64),
// 6 the group's maximum root LSN (u64), 7 ends the record, 8 names file data
// written with the record and synced with it: the object's UUID (16 bytes),
// then offset, length and the CityHash64 of the bytes (u64 each). The encoder
// writes every FS, Ref, Tag and VolSnap interval (each cache in map order), one
// entry per deleted root, one per data check, one RootLSN entry and one End
// entry. Records of stores written before type 8 existed carry none.
//
// The decoder accepts a tree entry only with a known state and exactly the
// length its kind and value call for; anything else fails the record
// (KOLMLogRecordCorrupt), a payload that stops short of its End entry too
// (TSK_INCOMPLETE). Encoder and decoder are used by one fiber at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "kolm/logical/data_check.h"
#include "kolm/logical/tuple_cache.h"
#include "kolm/runtime/status.h"
#include "kolm/storage/sequential_io.h"
#include "kolm/trees/tree_callbacks.h"

namespace KOLMLogical {

enum EntryType : uint8_t {
  ENTRY_FS = 0,
  ENTRY_REF = 1,
  ENTRY_VOLSNAP = 2,
  ENTRY_TAG = 3,
  ENTRY_GENERIC = 4,
  ENTRY_DELETED_ROOT = 5,
  ENTRY_ROOT_LSN = 6,
  ENTRY_END = 7,
  ENTRY_DATA_CHECK = 8,
};

// A tree entry whose state, length or value contradicts its kind.
constexpr TSK_ReturnStatus KOLMLogRecordCorrupt = KOLMTreeRcrdCorrupt;
// An entry type the format does not know.
constexpr TSK_ReturnStatus KOLMLogRecordUnknownType = TSK_NOT_IMPLEMENTED;

constexpr uint64_t kGenericEntryBytes = 24;
// Encoded sizes: a deleted root, and the RootLSN and End entries together.
constexpr uint64_t kDeletedRootEntrySize = 9;
constexpr uint64_t kRecordTrailerSize = 10;
constexpr uint64_t kDataCheckBytes = 40;
constexpr uint64_t kDataCheckEntrySize = 1 + kDataCheckBytes;

// A decoded tree entry: the cache key and its interval.
template <typename G>
struct LogEntry {
  typename G::Key key{};
  typename G::Interval interval{};
};
using FSEntry = LogEntry<KOLMFSCacheNS::BTreeGrouping>;
using RefEntry = LogEntry<KOLMRefCacheNS::BTreeGrouping>;
using VolSnapEntry = LogEntry<KOLMVolSnapCacheNS::BTreeGrouping>;
using TagEntry = LogEntry<KOLMTagCacheNS::BTreeGrouping>;

// Bytes of a DEFINED FS record by its key type: 0 for unused types, 144 for
// a stat record, 8 + n (embedded data) or 16 for a file record, 160 + name
// length for a directory entry, 11 + length for an attribute, 16 for a back
// pointer or access counts, 129 for an anti-virus state. May exceed the
// largest record for a corrupt value.
uint32_t KOLMFileSysLoggedValueLength(const KOLMFileSysTreeKey& start,
                                      const KOLMFileSysTreeVal& value);

// Encoded size of one tree entry.
uint64_t EntryEncSize(const KOLMFileSysInterval& interval);
uint64_t EntryEncSize(const KOLMRefCountInterval& interval);
uint64_t EntryEncSize(const KOLMVolSnapInterval& interval);
uint64_t EntryEncSize(const KOLMTagInterval& interval);

class Encoder {
 public:
  explicit Encoder(KOLMSequentialReaderWriterNS::Writer* writer) : writer_(writer) {}

  // The exact number of bytes EncodeCache writes for `cache`; each cache is
  // walked under its read lock. Always TSK_OK.
  template <typename Tuple>
  static TSK_ReturnStatus CacheEncSize(const Tuple& cache, uint64_t* size) {
    uint64_t n = SizeOf(cache.fs) + SizeOf(cache.ref) + SizeOf(cache.volSnap) + SizeOf(cache.tag);
    n += cache.deletedRoots.size() * kDeletedRootEntrySize + kRecordTrailerSize;
    *size = n;
    return TSK_OK;
  }

  // The whole record; the first failing write ends it, logged.
  TSK_ReturnStatus EncodeCache(const UnlockedTupleCache& cache,
                               const std::vector<KOLMDataCheck>* checks = nullptr);
  template <typename G>
  TSK_ReturnStatus EncodeTreeCache(const typename KOLMExtentCacheModule<G>::Cache& cache,
                                   EntryType type);
  // KOLMLogRecordCorrupt (nothing written) for a DEFINED FS value whose
  // length fields run past the largest record.
  template <typename G>
  TSK_ReturnStatus EncodeTreeCacheEntry(const typename G::Key& key,
                                        const typename G::Interval& interval, EntryType type);
  TSK_ReturnStatus EncodeDeletedFSRoots(const std::vector<uint64_t>& roots);
  // Data checks go after the caches, before the trailer (EncodeCache's `checks`).
  TSK_ReturnStatus EncodeDataChecks(const std::vector<KOLMDataCheck>& checks);

 private:
  template <typename C>
  static uint64_t SizeOf(const C& c) {
    c.ReadLock();
    uint64_t n = 0;
    for (const auto& [key, entry] : c.map()) {
      n += EntryEncSize(entry.interval);
    }
    c.ReadUnlock();
    return n;
  }
  TSK_ReturnStatus Put(const void* data, uint64_t length);

  KOLMSequentialReaderWriterNS::Writer* writer_;
};

class Decoder {
 public:
  explicit Decoder(KOLMSequentialReaderWriterNS::Reader* reader) : reader_(reader) {}

  // Reads one entry; the decoded entry stays in the decoder. An unknown type
  // is KOLMLogRecordUnknownType, warned.
  TSK_ReturnStatus Decode(EntryType* type);
  TSK_ReturnStatus DecodeLogEntry(FSEntry* entry);
  TSK_ReturnStatus DecodeLogEntry(RefEntry* entry);
  TSK_ReturnStatus DecodeLogEntry(VolSnapEntry* entry);
  TSK_ReturnStatus DecodeLogEntry(TagEntry* entry);
  // Reads n bytes into the buffer.
  TSK_ReturnStatus DecodeGenericEntry(uint64_t n);

  const FSEntry& fsEntry() const { return fs_; }
  const RefEntry& refEntry() const { return ref_; }
  const VolSnapEntry& volSnapEntry() const { return volSnap_; }
  const TagEntry& tagEntry() const { return tag_; }
  const std::vector<uint8_t>& buffer() const { return buffer_; }
  // The u64 of a DeletedRoot or RootLSN entry.
  uint64_t Word() const;
  // A data-check entry's fields (its handle null).
  KOLMDataCheck DataCheck(ZARNUUID* object) const;

 private:
  template <typename G>
  TSK_ReturnStatus DecodeTree(LogEntry<G>* entry);
  TSK_ReturnStatus Get(void* buffer, uint64_t length);

  KOLMSequentialReaderWriterNS::Reader* reader_;
  std::vector<uint8_t> buffer_;
  FSEntry fs_;
  RefEntry ref_;
  VolSnapEntry volSnap_;
  TagEntry tag_;
};

// The journal printer of logical-log records: one line per entry,
// "txn <index> rec <n> <text>", numbered from 0, through LogWithFile; no line
// for End; a decode failure prints "txn <index> decode error <status> (<text>)"
// and ends the record.
void PrintLogRecord(FILE* file, uint64_t recordIndex, const uint8_t* payload, uint64_t length);

// One FS cache under its read lock: a "[vol=<uuid>, ss=<id>]:" line whenever
// the volume or snapshot changes, then one line per interval.
void DumpFSCache(const KOLMFSExtentCache::Cache& cache, FILE* out = stdout);

}  // namespace KOLMLogical
