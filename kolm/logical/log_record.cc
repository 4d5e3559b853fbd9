/*
 * Turns a tuple cache into the payload of a journal record and reads such a payload back, entry by
 * entry, for replay and for printing. Encoder::EncodeCache writes the tree intervals, the deleted
 * roots, the data checks if given, and a trailer that closes the record. Decoder::Decode takes one
 * type byte, reads the body that type calls for, and keeps the result in the decoder until a later
 * call overwrites it. Codec holds the key layout and value length of each grouping for both
 * directions, so its PutKey and GetKey must change together. The payload carries no entry count: a
 * reader goes on until ENTRY_END or an error.
 */
#include "kolm/logical/log_record.h"

#include <sys/types.h>

#include <cinttypes>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>

#include "kolm/platform/log.h"
#include "kolm/runtime/log_setup.h"
#include "kolm/runtime/obj_handle.h"
#include "kolm/runtime/uuid.h"

namespace KOLMLogical {

namespace {

using FSG = KOLMFSCacheNS::BTreeGrouping;
using RefG = KOLMRefCacheNS::BTreeGrouping;
using VolSnapG = KOLMVolSnapCacheNS::BTreeGrouping;
using TagG = KOLMTagCacheNS::BTreeGrouping;

// The words go out in a fixed byte order rather than the host's, and GetUUID must read them back
// in the same one.
void PutUUID(const ZARNUUID& u, uint8_t* out) {
  KOLMStoreLE64(out, u.words[0]);
  KOLMStoreLE64(out + 8, u.words[1]);
}
ZARNUUID GetUUID(const uint8_t* in) {
  ZARNUUID u;
  u.words[0] = KOLMLoadLE64(in);
  u.words[1] = KOLMLoadLE64(in + 8);
  return u;
}

// Per grouping: the cache key's bytes and the value length of a DEFINED
// interval (kValue, or FS's by key type).
template <typename G>
struct Codec;

// The key is the volume (16 bytes), the snapshot id (8) and the tree key (16), 40 in all.
// DefinedLength looks at the interval here, unlike in the other groupings, because the size of a
// file-system value follows from its key type and its own fields.
template <>
struct Codec<FSG> {
  static constexpr size_t kKey = 40;
  static void PutKey(const FSG::Key& k, uint8_t* out) {
    PutUUID(k.volume, out);
    KOLMStoreLE64(out + 16, k.snapId);
    memcpy(out + 24, k.treeKey.bytes, KOLMFileSysTreeKey::kSize);
  }
  static void GetKey(const uint8_t* in, FSG::Key* k) {
    k->volume = GetUUID(in);
    k->snapId = KOLMLoadLE64(in + 16);
    memcpy(k->treeKey.bytes, in + 24, KOLMFileSysTreeKey::kSize);
  }
  static uint64_t DefinedLength(const FSG::Interval& i) {
    return KOLMFileSysLoggedValueLength(i.start, i.value);
  }
};

// The key starts with the UUID of a chunk store, as it does for VolSnap and Tag: replay uses it to
// find the store whose tree the interval belongs to.
template <>
struct Codec<RefG> {
  static constexpr size_t kKey = 24;
  static void PutKey(const RefG::Key& k, uint8_t* out) {
    PutUUID(k.store, out);
    memcpy(out + 16, k.treeKey.bytes, KOLMRefCountTreeKey::kSize);
  }
  static void GetKey(const uint8_t* in, RefG::Key* k) {
    k->store = GetUUID(in);
    memcpy(k->treeKey.bytes, in + 16, KOLMRefCountTreeKey::kSize);
  }
  static uint64_t DefinedLength(const RefG::Interval&) { return KOLMRefCountTreeVal::kSize; }
};

template <>
struct Codec<VolSnapG> {
  static constexpr size_t kKey = 40;
  static void PutKey(const VolSnapG::Key& k, uint8_t* out) {
    PutUUID(k.store, out);
    memcpy(out + 16, k.treeKey.bytes, KOLMVolSnapTreeKey::kSize);
  }
  static void GetKey(const uint8_t* in, VolSnapG::Key* k) {
    k->store = GetUUID(in);
    memcpy(k->treeKey.bytes, in + 16, KOLMVolSnapTreeKey::kSize);
  }
  static uint64_t DefinedLength(const VolSnapG::Interval&) { return KOLMVolSnapTreeVal::kSize; }
};

template <>
struct Codec<TagG> {
  static constexpr size_t kKey = 36;
  static void PutKey(const TagG::Key& k, uint8_t* out) {
    PutUUID(k.store, out);
    memcpy(out + 16, k.treeKey.bytes, KOLMTagTreeKey::kSize);
  }
  static void GetKey(const uint8_t* in, TagG::Key* k) {
    k->store = GetUUID(in);
    memcpy(k->treeKey.bytes, in + 16, KOLMTagTreeKey::kSize);
  }
  static uint64_t DefinedLength(const TagG::Interval&) { return KOLMTagTreeVal::kSize; }
};

template <typename G>
constexpr size_t kKeyBytes = sizeof(typename G::BTreeKey);
template <typename G>
constexpr size_t kValBytes = sizeof(typename G::Val);

// Type byte, cache key, start key, state, length.
template <typename G>
constexpr uint64_t kEntryHeader = 1 + Codec<G>::kKey + kKeyBytes<G> + 1 + 2;

// These sums pin the record layout: for FS, 1 type byte + 40 key + 16 start key + 1 state + 2
// length = 60. A key or value struct that changes size stops the build here instead of silently
// shifting the bytes of records already in a journal.
static_assert(kEntryHeader<FSG> == 60 && kEntryHeader<RefG> == 36 &&
              kEntryHeader<VolSnapG> == 68 && kEntryHeader<TagG> == 60);
static_assert(kValBytes<RefG> == 16 && kValBytes<VolSnapG> == 636 && kValBytes<TagG> == 20);

// Must match byte for byte what EncodeTreeCacheEntry writes for the same interval. A defined
// RefCount interval takes 36 + 16 = 52 bytes; in any other state it carries its 8-byte end key
// instead of a value and takes 44.
template <typename G>
uint64_t TreeEntrySize(const typename G::Interval& i) {
  return kEntryHeader<G> + (i.defined() ? Codec<G>::DefinedLength(i) : kKeyBytes<G>);
}

// Relies on UNMAPPED being the highest state. A state numbered above it would be refused by both
// the encoder and the decoder until this bound moves.
bool KnownState(uint8_t state) { return state <= KOLMIntervalStates::UNMAPPED; }

std::string DumpKey(const KOLMFileSysTreeKey& k) { return KOLMFileSysKeyText(k); }

template <typename T>
std::string Text(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

}  // namespace

// Gives how many leading bytes of the value are worth logging. The decoder calls it again on the
// bytes it has read and refuses a mismatch, so the result may depend only on the start key's type
// and on value bytes that lie within the returned length. A key type without a case here yields 0,
// and its value would not be logged at all.
uint32_t KOLMFileSysLoggedValueLength(const KOLMFileSysTreeKey& start,
                                      const KOLMFileSysTreeVal& value) {
  const uint8_t* b = value.bytes;
  uint64_t n = 0;
  switch (start.type()) {
    case KEY_STAT:
      n = KOLMFileSysTreeValStat::kSize;
      break;
    case KEY_FILE:
      // Bit 0 of the first word tells the variable form from an extent, and the bits from 2 up
      // hold its byte count. A first word of 401 (100 * 4 + 1) gives 8 + 100 = 108 bytes.
      n = (b[0] & 1) != 0 ? 8 + (KOLMLoadLE64(b) >> 2) : KOLMFileSysTreeValExtent::kSize;
      break;
    case KEY_DIRENT:
      // The mask drops the bits of this word that are not part of the name length: a masked length
      // of 5 gives 165 bytes.
      n = 160 + (KOLMLoadLE16(b + 8) & KOLMFileSysTreeValDir::kNameLenMask);
      break;
    case KEY_XATTR_DIR:
      n = 11 + uint64_t{KOLMLoadLE16(b + 9)};
      break;
    case KEY_DIR_PTR:
    case KEY_ACCESS_COUNT:
      n = 16;
      break;
    case KEY_AV_METADATA:
      n = KOLMFileSysTreeValAV::kSize;
      break;
    default:
      n = 0;
      break;
  }
  // A damaged count can be far beyond 32 bits. Clamping keeps it huge, so the callers' bound
  // checks reject it, where a plain cast could wrap it to a small, plausible length.
  return n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                  : static_cast<uint32_t>(n);
}

uint64_t EntryEncSize(const KOLMFileSysInterval& i) { return TreeEntrySize<FSG>(i); }
uint64_t EntryEncSize(const KOLMRefCountInterval& i) { return TreeEntrySize<RefG>(i); }
uint64_t EntryEncSize(const KOLMVolSnapInterval& i) { return TreeEntrySize<VolSnapG>(i); }
uint64_t EntryEncSize(const KOLMTagInterval& i) { return TreeEntrySize<TagG>(i); }

// ---- Encoder ----------------------------------------------------------------

TSK_ReturnStatus Encoder::Put(const void* data, uint64_t length) {
  uint64_t written = 0;
  const TSK_ReturnStatus status = writer_->Write(data, length, &written);
  if (status != TSK_OK) {
    return status;
  }
  // A write that succeeds but takes fewer bytes is a failure too, since every later entry would be
  // read from the wrong offset.
  return written == length ? TSK_OK : TSK_IO_ERROR;
}

// The length and the state are checked before the first byte goes out, so a refused interval
// leaves no partial entry in the writer. A write that fails midway does leave one.
template <typename G>
TSK_ReturnStatus Encoder::EncodeTreeCacheEntry(const typename G::Key& key,
                                               const typename G::Interval& interval,
                                               EntryType type) {
  const bool defined = interval.defined();
  const uint64_t length = defined ? Codec<G>::DefinedLength(interval) : kKeyBytes<G>;
  if (length > (defined ? kValBytes<G> : kKeyBytes<G>) || !KnownState(interval.state)) {
    return KOLMLogRecordCorrupt;
  }
  uint8_t keyBytes[Codec<G>::kKey];
  Codec<G>::PutKey(key, keyBytes);
  const uint8_t state = static_cast<uint8_t>(interval.state);
  uint8_t len[2];
  KOLMStoreLE16(len, static_cast<uint16_t>(length));
  TSK_ReturnStatus status = Put(&type, 1);
  if (status == TSK_OK) {
    status = Put(keyBytes, sizeof keyBytes);
  }
  if (status == TSK_OK) {
    status = Put(interval.start.bytes, kKeyBytes<G>);
  }
  if (status == TSK_OK) {
    status = Put(&state, 1);
  }
  if (status == TSK_OK) {
    status = Put(len, sizeof len);
  }
  if (status == TSK_OK) {
    // A defined interval logs its value and not its end key; an interval in any other state has no
    // value and logs the end key. The state byte written before tells the decoder which of the two
    // follows.
    status = Put(defined ? interval.value.bytes : interval.end.bytes, length);
  }
  return status;
}

// Writes the entries of cache.map() in map order, holding the read lock across the writer's calls.
// An error breaks out of the loop instead of returning, so that the lock is released on that path
// as well.
template <typename G>
TSK_ReturnStatus Encoder::EncodeTreeCache(const typename KOLMExtentCacheModule<G>::Cache& cache,
                                          EntryType type) {
  cache.ReadLock();
  TSK_ReturnStatus status = TSK_OK;
  for (const auto& [key, entry] : cache.map()) {
    status = EncodeTreeCacheEntry<G>(key, entry.interval, type);
    cache.AssertReadLocked();
    if (status != TSK_OK) {
      break;
    }
  }
  cache.ReadUnlock();
  return status;
}

// Roots are written as they come, duplicates included: RecoverFSTrees sorts the replayed list and
// removes repeats before any root is deleted.
TSK_ReturnStatus Encoder::EncodeDeletedFSRoots(const std::vector<uint64_t>& roots) {
  for (const uint64_t root : roots) {
    uint8_t entry[kDeletedRootEntrySize];
    entry[0] = ENTRY_DELETED_ROOT;
    KOLMStoreLE64(entry + 1, root);
    TSK_ReturnStatus status = Put(entry, 1);
    if (status == TSK_OK) {
      status = Put(entry + 1, 8);
    }
    if (status != TSK_OK) {
      return status;
    }
  }
  return TSK_OK;
}

// The handle of each check must be set, as it is dereferenced without a test. After the type byte
// come the object's 16 bytes as they lie in memory, then offset, length and hash of 8 bytes each,
// 40 in all; Decoder::DataCheck reads the same offsets less the type byte.
TSK_ReturnStatus Encoder::EncodeDataChecks(const std::vector<KOLMDataCheck>& checks) {
  for (const KOLMDataCheck& c : checks) {
    uint8_t entry[kDataCheckEntrySize];
    entry[0] = ENTRY_DATA_CHECK;
    memcpy(entry + 1, &c.handle->object, 16);
    KOLMStoreLE64(entry + 17, c.offset);
    KOLMStoreLE64(entry + 25, c.length);
    KOLMStoreLE64(entry + 33, c.hash);
    TSK_ReturnStatus status = Put(entry, 1);
    if (status == TSK_OK) {
      status = Put(entry + 1, kDataCheckBytes);
    }
    if (status != TSK_OK) {
      return status;
    }
  }
  return TSK_OK;
}

// File-system entries may precede the VolSnap entry of their snapshot, because replay looks up the
// trees only after it has read the whole record. On failure the bytes already written stay in the
// writer, so the caller must not commit the payload.
TSK_ReturnStatus Encoder::EncodeCache(const UnlockedTupleCache& cache,
                                      const std::vector<KOLMDataCheck>* checks) {
  TSK_ReturnStatus status = EncodeTreeCache<FSG>(cache.fs, ENTRY_FS);
  if (status == TSK_OK) {
    status = EncodeTreeCache<RefG>(cache.ref, ENTRY_REF);
  }
  if (status == TSK_OK) {
    status = EncodeTreeCache<TagG>(cache.tag, ENTRY_TAG);
  }
  if (status == TSK_OK) {
    status = EncodeTreeCache<VolSnapG>(cache.volSnap, ENTRY_VOLSNAP);
  }
  if (status == TSK_OK) {
    status = EncodeDeletedFSRoots(cache.deletedRoots);
  }
  if (status == TSK_OK && checks != nullptr) {
    status = EncodeDataChecks(*checks);
  }
  if (status == TSK_OK) {
    // Written even for an empty cache, whose record is then these 10 bytes alone. A root LSN of 0
    // does no harm, as replay keeps the larger of the old and new values. Without ENTRY_END the
    // reader would run off the payload and report TSK_INCOMPLETE.
    uint8_t trailer[kRecordTrailerSize];
    trailer[0] = ENTRY_ROOT_LSN;
    KOLMStoreLE64(trailer + 1, cache.maxRootLSN);
    trailer[9] = ENTRY_END;
    status = Put(trailer, 1);
    if (status == TSK_OK) {
      status = Put(trailer + 1, 8);
    }
    if (status == TSK_OK) {
      status = Put(trailer + 9, 1);
    }
  }
  if (status != TSK_OK) {
    Warning("LOGTXN: Failed to encode cache: %s\n", TSK_ReturnStatusToString(status));
  }
  return status;
}

// The template bodies are in this source file, so callers elsewhere can link only against the
// instantiations listed here. A new grouping needs its Codec and its own lines in this list.
template TSK_ReturnStatus Encoder::EncodeTreeCache<FSG>(const KOLMFSExtentCache::Cache&, EntryType);
template TSK_ReturnStatus Encoder::EncodeTreeCache<RefG>(const KOLMRefExtentCache::Cache&,
                                                         EntryType);
template TSK_ReturnStatus Encoder::EncodeTreeCache<VolSnapG>(const KOLMVolSnapExtentCache::Cache&,
                                                             EntryType);
template TSK_ReturnStatus Encoder::EncodeTreeCache<TagG>(const KOLMTagExtentCache::Cache&,
                                                         EntryType);
template TSK_ReturnStatus Encoder::EncodeTreeCacheEntry<FSG>(const FSG::Key&,
                                                             const FSG::Interval&, EntryType);
template TSK_ReturnStatus Encoder::EncodeTreeCacheEntry<RefG>(const RefG::Key&,
                                                              const RefG::Interval&, EntryType);
template TSK_ReturnStatus Encoder::EncodeTreeCacheEntry<VolSnapG>(const VolSnapG::Key&,
                                                                  const VolSnapG::Interval&,
                                                                  EntryType);
template TSK_ReturnStatus Encoder::EncodeTreeCacheEntry<TagG>(const TagG::Key&,
                                                              const TagG::Interval&, EntryType);

// ---- Decoder ----------------------------------------------------------------

TSK_ReturnStatus Decoder::Get(void* buffer, uint64_t length) {
  // Running out of bytes is an error between entries too: when Decode asks for the next type byte
  // and none is left, the record has lost its ENTRY_END.
  uint64_t got = 0;
  const TSK_ReturnStatus status = reader_->Read(buffer, length, &got);
  if (status == TSK_RETRY || (status == TSK_OK && got != length)) {
    return TSK_INCOMPLETE;  // the payload ends inside the entry
  }
  return status;
}

// Reads the fixed-size head first, because only its state and length say how many bytes follow and
// whether they are a value or an end key.
template <typename G>
TSK_ReturnStatus Decoder::DecodeTree(LogEntry<G>* entry) {
  // The entry header without its type byte, which Decode has already consumed: 59 bytes for FS,
  // against a kEntryHeader of 60.
  uint8_t head[Codec<G>::kKey + kKeyBytes<G> + 1 + 2];
  TSK_ReturnStatus status = Get(head, sizeof head);
  uint8_t state = 0;
  uint16_t length = 0;
  if (status == TSK_OK) {
    state = head[Codec<G>::kKey + kKeyBytes<G>];
    length = KOLMLoadLE16(head + Codec<G>::kKey + kKeyBytes<G> + 1);
    const bool defined = state == KOLMIntervalStates::DEFINED;
    // The bound has to hold before the buffer is resized and copied, as it keeps both memcpy calls
    // below inside the value or the end key. An end key must have its exact size, while a value
    // may be shorter than its struct.
    if (!KnownState(state) || length > (defined ? kValBytes<G> : kKeyBytes<G>) ||
        (!defined && length != kKeyBytes<G>)) {
      status = KOLMLogRecordCorrupt;
    }
  }
  if (status == TSK_OK) {
    buffer_.resize(length);
    status = Get(buffer_.data(), length);
  }
  typename G::Interval interval;
  if (status == TSK_OK) {
    memcpy(interval.start.bytes, head + Codec<G>::kKey, kKeyBytes<G>);
    interval.state = state;
    if (state == KOLMIntervalStates::DEFINED) {
      interval.end = typename G::BTreeKey{};
      // A key type with no logged value gives length 0, and an empty vector's data() may be null,
      // which memcpy must not be given.
      if (length > 0) {
        memcpy(interval.value.bytes, buffer_.data(), length);
      }
      // The value's own fields must give the length it was logged with.
      if (Codec<G>::DefinedLength(interval) != length) {
        // For example, a file value whose first word calls for 108 bytes but which was logged with
        // a length of 100 ends here.
        status = KOLMLogRecordCorrupt;
      }
    } else {
      interval.value = typename G::Val{};
      memcpy(interval.end.bytes, buffer_.data(), length);
    }
  }
  if (status != TSK_OK) {
    Warning("LOGTXN: Failed to decode entry: %s\n", TSK_ReturnStatusToString(status));
    return status;
  }
  // The caller's entry is touched only now, after every check, so a failed decode leaves the
  // previous one whole.
  Codec<G>::GetKey(head, &entry->key);
  entry->interval = interval;
  return TSK_OK;
}

TSK_ReturnStatus Decoder::DecodeLogEntry(FSEntry* entry) { return DecodeTree(entry); }
TSK_ReturnStatus Decoder::DecodeLogEntry(RefEntry* entry) { return DecodeTree(entry); }
TSK_ReturnStatus Decoder::DecodeLogEntry(VolSnapEntry* entry) { return DecodeTree(entry); }
TSK_ReturnStatus Decoder::DecodeLogEntry(TagEntry* entry) { return DecodeTree(entry); }

// These bodies share buffer_ with the tree entries, so Word, DataCheck and buffer() must be read
// before the next Decode call.
TSK_ReturnStatus Decoder::DecodeGenericEntry(uint64_t n) {
  buffer_.resize(n);
  return Get(buffer_.data(), n);
}

// Meaningful only right after a successful Decode of a deleted root or a root LSN; with fewer than
// 8 bytes buffered it returns 0, which looks like a real value.
uint64_t Decoder::Word() const { return buffer_.size() >= 8 ? KOLMLoadLE64(buffer_.data()) : 0; }

// The object's identity comes back through the parameter, and the handle of the returned check is
// not filled in. If the buffer is too short, *object is left as it was.
KOLMDataCheck Decoder::DataCheck(ZARNUUID* object) const {
  KOLMDataCheck c;
  if (buffer_.size() >= kDataCheckBytes) {
    memcpy(object, buffer_.data(), 16);
    c.offset = KOLMLoadLE64(buffer_.data() + 16);
    c.length = KOLMLoadLE64(buffer_.data() + 24);
    c.hash = KOLMLoadLE64(buffer_.data() + 32);
  }
  return c;
}

// An unknown type ends the reading of the record, since nothing in the payload gives the size of
// its body and so it cannot be skipped. A new type needs its size here and a case in
// RecoverRecordEntries. ENTRY_GENERIC is decoded and printed, but replay answers it with
// KOLMLogRecordUnknownType.
TSK_ReturnStatus Decoder::Decode(EntryType* type) {
  uint8_t byte = 0;
  TSK_ReturnStatus status = Get(&byte, 1);
  if (status != TSK_OK) {
    return status;
  }
  *type = static_cast<EntryType>(byte);
  switch (byte) {
    case ENTRY_FS:
      return DecodeLogEntry(&fs_);
    case ENTRY_REF:
      return DecodeLogEntry(&ref_);
    case ENTRY_VOLSNAP:
      return DecodeLogEntry(&volSnap_);
    case ENTRY_TAG:
      return DecodeLogEntry(&tag_);
    case ENTRY_GENERIC:
      return DecodeGenericEntry(kGenericEntryBytes);
    case ENTRY_DELETED_ROOT:
    case ENTRY_ROOT_LSN:
      return DecodeGenericEntry(8);
    case ENTRY_DATA_CHECK:
      return DecodeGenericEntry(kDataCheckBytes);
    case ENTRY_END:
      return TSK_OK;
    default:
      Warning("LOGTXN: %s: unknown type id: %u.\n", "Decode", static_cast<unsigned>(byte));
      return KOLMLogRecordUnknownType;
  }
}

// ---- Printing ---------------------------------------------------------------

void PrintLogRecord(FILE* file, uint64_t recordIndex, const uint8_t* payload, uint64_t length) {
  KOLMSequentialReaderWriterNS::BufReader reader(payload, length);
  Decoder decoder(&reader);
  const auto index = static_cast<ssize_t>(recordIndex);
  for (ssize_t n = 0;; n++) {
    EntryType type = ENTRY_END;
    const TSK_ReturnStatus status = decoder.Decode(&type);
    // The entries before the damage have been printed by now; nothing after it can be located, so
    // printing stops.
    if (status != TSK_OK) {
      LogWithFile(file, "txn %zd decode error %d (%s)\n", index, static_cast<int>(status),
                  TSK_ReturnStatusToString(status));
      return;
    }
    // A fresh stream for each entry keeps the std::hex set for a data check's hash from carrying
    // over into the numbers of the next line.
    std::ostringstream os;
    switch (type) {
      case ENTRY_FS: {
        const FSEntry& e = decoder.fsEntry();
        os << "FileSys key:[vol=" << KOLMUUIDText(e.key.volume).text << ", ss=" << e.key.snapId
           << "]," << e.key.treeKey << " interval:" << e.interval.String();
        break;
      }
      case ENTRY_REF: {
        const RefEntry& e = decoder.refEntry();
        os << "RefCount key:" << KOLMUUIDText(e.key.store).text << "," << e.key.treeKey.block()
           << " interval:" << e.interval.String();
        break;
      }
      case ENTRY_VOLSNAP: {
        const VolSnapEntry& e = decoder.volSnapEntry();
        // The low bit is a flag and the rest a number, printed apart: a word of 15 shows as 1,7.
        const uint64_t word = e.key.treeKey.word2();
        os << "VolSnap key:" << KOLMUUIDText(e.key.store).text << ","
           << KOLMUUIDText(e.key.treeKey.uuid()).text << "," << (word & 1) << "," << (word >> 1)
           << " interval:" << e.interval.String();
        break;
      }
      case ENTRY_TAG: {
        const TagEntry& e = decoder.tagEntry();
        os << "Tag key:" << KOLMUUIDText(e.key.store).text << ","
           << KOLMUUIDText(e.key.treeKey.client()).text << "," << e.key.treeKey.tag()
           << " interval:" << e.interval.String();
        break;
      }
      case ENTRY_GENERIC: {
        os << "Generic:";
        // Exactly a space, two hex digits and the terminating null.
        char hex[4];
        for (const uint8_t b : decoder.buffer()) {
          snprintf(hex, sizeof hex, " %02x", b);
          os << hex;
        }
        break;
      }
      case ENTRY_DELETED_ROOT:
        os << "DeletedRoot: " << decoder.Word();
        break;
      case ENTRY_ROOT_LSN:
        os << "RootLSN: " << decoder.Word();
        break;
      case ENTRY_DATA_CHECK: {
        ZARNUUID object;
        const KOLMDataCheck c = decoder.DataCheck(&object);
        os << "DataCheck: " << KOLMUUIDText(object).text << " " << c.offset << " " << c.length
           << " " << std::hex << c.hash;
        break;
      }
      case ENTRY_END:
      default:
        return;
    }
    LogWithFile(file, "txn %zd rec %zd %s\n", index, n, os.str().c_str());
  }
}

static void DumpFSCacheLayer(const KOLMFSExtentCache::BTreeIntervalSet& layer, FILE* out);

// The read lock is held over all the layers, so they are printed as one view of the cache.
void DumpFSCache(const KOLMFSExtentCache::Cache& cache, FILE* out) {
  cache.ReadLock();
  // The live layer, then the one being written back (if any) under a heading of its own.
  bool live = true;
  cache.ForEachLayer([&](const KOLMFSExtentCache::BTreeIntervalSet& layer) {
    if (!live) {
      fprintf(out, "frozen:\n");
    }
    live = false;
    DumpFSCacheLayer(layer, out);
  });
  cache.ReadUnlock();
}

// Prints a heading each time the volume or snapshot differs from that of the entry before, which
// gives one heading per snapshot as long as the map keeps a snapshot's entries together.
static void DumpFSCacheLayer(const KOLMFSExtentCache::BTreeIntervalSet& layer, FILE* out) {
  bool first = true;
  ZARNUUID volume;
  uint64_t snapId = 0;
  for (const auto& [key, entry] : layer) {
    // Without the first flag, a first key equal to the starting values of volume and snapId would
    // get no heading.
    if (first || key.volume != volume || key.snapId != snapId) {
      fprintf(out, "[vol=%s, ss=%" PRIu64 "]:\n", KOLMUUIDText(key.volume).text, key.snapId);
      volume = key.volume;
      snapId = key.snapId;
      first = false;
    }
    const KOLMFileSysInterval& i = entry.interval;
    if (i.defined()) {
      // The value is printed together with its key because the key's type decides how the value's
      // bytes are to be read.
      KOLMFileSysTreeValPair pair;
      pair.key = i.start;
      pair.rcrd = i.value;
      fprintf(out, "  %s -> %s\n", DumpKey(i.start).c_str(), Text(pair).c_str());
    } else {
      // Intervals without a value show their range instead, with the end key excluded.
      fprintf(out, "  [%s, %s): %s\n", DumpKey(i.start).c_str(), DumpKey(i.end).c_str(),
              KOLMIntervalStateName(i.state));
    }
  }
}

}  // namespace KOLMLogical
