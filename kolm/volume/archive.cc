// Clone-difference archive layout, writer, reader and checking pass.
#include "kolm/volume/archive.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "kolm/fs/attr.h"
#include "kolm/fs/file_io.h"
#include "kolm/platform/log.h"
#include "kolm/trees/tree_callbacks.h"

namespace {

using FSG = KOLMFSCacheNS::BTreeGrouping;
using VolSnapG = KOLMVolSnapCacheNS::BTreeGrouping;
using KOLMSequentialReaderWriterNS::Reader;
using KOLMSequentialReaderWriterNS::Writer;

// Counts the bytes taken from the archive and stops at its size.
class BoundedReader : public Reader {
 public:
  // The limit counts from where `inner` stands now, so offset() is relative to that point:
  // KOLMArchiveReadFsEntries has to add its base, while KOLMArchiveCheck starts at byte 0.
  BoundedReader(Reader* inner, uint64_t limit) : inner_(inner), limit_(limit) {}
  TSK_ReturnStatus Read(void* buffer, uint64_t length, uint64_t* bytesRead) override {
    if (bytesRead != nullptr) {
      *bytesRead = 0;
    }
    // offset_ never passes limit_, so the subtraction cannot wrap, while offset_ + length could
    // for a huge length. With limit 100 and offset 90, a read of 11 gives TSK_RETRY before `inner`
    // is touched.
    if (length > limit_ - offset_) {
      return TSK_RETRY;
    }
    // Preset to the full length because KOLMArchiveReader::Read leaves its count argument
    // unwritten; starting from 0, each of its successful reads would look short.
    uint64_t got = length;
    const TSK_ReturnStatus status = inner_->Read(buffer, length, &got);
    if (status != TSK_OK) {
      return status;
    }
    if (got != length) {
      return TSK_RETRY;
    }
    offset_ += length;
    if (bytesRead != nullptr) {
      *bytesRead = length;
    }
    return TSK_OK;
  }
  uint64_t offset() const { return offset_; }

 private:
  Reader* inner_;
  uint64_t limit_;
  uint64_t offset_ = 0;
};

// Logs and returns TSK_BAD_PARAM in one step, so that a check can end with `return Invalid(...)`.
// `reason` may be null; the log line is written either way.
TSK_ReturnStatus Invalid(const std::string& why, uint64_t offset, std::string* reason) {
  Log("KOLMVOL: Invalid exo-clone file: %s at offset %" PRIu64 "\n", why.c_str(), offset);
  if (reason != nullptr) {
    *reason = why + " at offset " + std::to_string(offset);
  }
  return TSK_BAD_PARAM;
}

// Checks one record through its decoder at the length its key type calls for.
bool ValueDecodes(const KOLMFileSysTreeKey& key, const KOLMFileSysTreeVal& v, uint32_t length) {
  uint32_t size = 0;
  // The record's own size must equal the length derived from its key type, so neither a short
  // value nor one with bytes left over gets to a decoder.
  if (KOLMFileSysTreeRcrdCheck(key, v.bytes, length, &size) != TSK_OK || size != length) {
    return false;
  }
  TSK_ReturnStatus s = TSK_OK;
  switch (key.type()) {
    case KEY_STAT: {
      KOLMFileSysTreeValStat r;
      s = KOLMFileSysTreeValStat::Decode(v.bytes, length, &r);
      break;
    }
    case KEY_FILE:
      // KEY_FILE records come in two forms with separate decoders, and the value itself tells
      // which one applies.
      if (KOLMFileSysRcrdWord0::Embedded(v)) {
        KOLMFileSysTreeValEmbedded r;
        s = KOLMFileSysTreeValEmbedded::Decode(v.bytes, length, &r);
      } else {
        KOLMFileSysTreeValExtent r;
        s = KOLMFileSysTreeValExtent::Decode(v.bytes, length, &r);
      }
      break;
    case KEY_DIRENT: {
      KOLMFileSysTreeValDir r;
      s = KOLMFileSysTreeValDir::Decode(v.bytes, length, &r);
      break;
    }
    case KEY_XATTR_DIR: {
      KOLMFileSysTreeValExtAttr r;
      s = KOLMFileSysTreeValExtAttr::Decode(v.bytes, length, &r);
      break;
    }
    case KEY_DIR_PTR: {
      KOLMFileSysTreeValDirPtr r;
      s = KOLMFileSysTreeValDirPtr::Decode(v.bytes, length, &r);
      break;
    }
    case KEY_ACCESS_COUNT: {
      KOLMFileSysTreeValAccessCount r;
      s = KOLMFileSysTreeValAccessCount::Decode(v.bytes, length, &r);
      break;
    }
    case KEY_AV_METADATA: {
      KOLMFileSysTreeValAV r;
      s = KOLMFileSysTreeValAV::Decode(v.bytes, length, &r);
      break;
    }
    // A key type without a case above is refused even when its size check passed.
    default:
      return false;
  }
  return s == TSK_OK;
}

}  // namespace

uint32_t KOLMArchiveValueLength(const KOLMFileSysTreeKey& key, const KOLMFileSysTreeVal& value) {
  return KOLMLogical::KOLMFileSysLoggedValueLength(key, value);
}

uint64_t KOLMArchiveFsEntrySize(const KOLMFileSysInterval& interval) {
  // An interval that is not defined carries its end key in place of a value, so its entry size is
  // constant. A defined one with a 40-byte value takes 60 + 40 = 100 bytes.
  if (!interval.defined()) {
    return KOLMArchiveFsRangeEntrySize;
  }
  return KOLMArchiveFsEntryFixedSize + KOLMArchiveValueLength(interval.start, interval.value);
}

uint64_t KOLMArchiveDataOffset(uint64_t metadataSize, uint32_t blkShift) {
  const uint64_t blk = uint64_t{1} << blkShift;
  // With 4096-byte blocks, metadata of 4064 bytes plus the gap of 32 ends exactly at 4096 and
  // gives 4096; one byte more gives 8192. The sum must not wrap, which is why the check bounds the
  // metadata size by the file size before it calls this.
  return (metadataSize + KOLMArchiveDataGap + blk - 1) / blk * blk;
}

KOLMFileSysTreeVal KOLMArchiveExtentValue(uint64_t nblks, uint64_t fileBlk) {
  return KOLMFileSysRcrdWord0::MakeExtent(nblks, fileBlk, 0);
}

void KOLMArchiveHeaderWords(const KOLMArchiveHeader& header, uint8_t out[24]) {
  // The order and offsets 0, 8 and 16 must stay the same as in the loads KOLMArchiveCheck makes
  // from the header entry.
  KOLMStoreLE64(out, header.metadataSize);
  KOLMStoreLE64(out + 8, header.dataOffset);
  KOLMStoreLE64(out + 16, header.dataLength);
}

namespace {
// Turns a short write that reports success into TSK_IO_ERROR, so callers need to look only at the
// status.
TSK_ReturnStatus PutAll(Writer* writer, const void* data, uint64_t length) {
  uint64_t written = 0;
  const TSK_ReturnStatus status = writer->Write(data, length, &written);
  if (status != TSK_OK) {
    return status;
  }
  return written == length ? TSK_OK : TSK_IO_ERROR;
}
}  // namespace

TSK_ReturnStatus KOLMArchiveEncodeHeader(Writer* writer, const KOLMArchiveHeader& header) {
  uint8_t bytes[KOLMArchiveHeaderSize];
  // The type byte comes first, which puts the three words at file offsets 1, 9 and 17, the offsets
  // the check names when it refuses one of them.
  bytes[0] = KOLMLogical::ENTRY_GENERIC;
  KOLMArchiveHeaderWords(header, bytes + 1);
  return PutAll(writer, bytes, sizeof bytes);
}

TSK_ReturnStatus KOLMArchiveEncodeFsEntry(Writer* writer, const KOLMSnapshotCacheKey& to,
                                          const KOLMFileSysInterval& interval) {
  // The check accepts these same two states; an entry in another one would make an archive that no
  // import could pass through it.
  if (interval.state != KOLMIntervalStates::DEFINED &&
      interval.state != KOLMIntervalStates::UNMAPPED) {
    return KOLMLogical::KOLMLogRecordCorrupt;
  }
  FSG::Key key;
  // All entries of an archive must name one snapshot, and it must be the one in the snapshot
  // record: the check compares volume and snapshot id with volUUID and snapshotId.
  key.volume = to.volume;
  key.snapId = to.snapId;
  // The start key is stored twice, in the cache key and in the interval, and the check refuses an
  // entry where the two differ.
  key.treeKey = interval.start;
  KOLMLogical::Encoder encoder(writer);
  return encoder.EncodeTreeCacheEntry<FSG>(key, interval, KOLMLogical::ENTRY_FS);
}

TSK_ReturnStatus KOLMArchiveEncodeSnapEntry(Writer* writer,
                                            const KOLMVolSnapTreeValSnapInfo& info) {
  KOLMVolSnapInterval interval;
  interval.start = KOLMLimits<KOLMVolSnapTreeKey>::Max();
  interval.state = KOLMIntervalStates::DEFINED;
  // Encoding comes before any output, so a record that fails to encode leaves the writer
  // untouched.
  TSK_ReturnStatus status = info.Encode(&interval.value);
  if (status != TSK_OK) {
    return status;
  }
  VolSnapG::Key key;
  // Everything in the cache key except treeKey stays zero; the check compares the decoded key with
  // one zeroed the same way.
  memset(static_cast<void*>(&key), 0, sizeof key);
  key.treeKey = interval.start;
  KOLMLogical::Encoder encoder(writer);
  return encoder.EncodeTreeCacheEntry<VolSnapG>(key, interval, KOLMLogical::ENTRY_VOLSNAP);
}

// The end entry is its type byte alone. The header's metadataSize must count it, since the check
// compares that size with the offset just past this byte.
TSK_ReturnStatus KOLMArchiveEncodeEnd(Writer* writer) {
  const uint8_t end = KOLMLogical::ENTRY_END;
  return PutAll(writer, &end, 1);
}

// ---- Writer and reader ------------------------------------------------------

void KOLMArchiveWriter::Init(KOLMFSContext* server, KOLMFSNodeCache::Entry* node,
                             KOLMLogical::Session* session, uint64_t offset, uint64_t objId) {
  server_ = server;
  node_ = node;
  session_ = session;
  offset_ = offset;
  // Counting restarts here, so allocatedBlks() covers the writes since the last Init; set_offset
  // leaves the count alone.
  allocatedBlks_ = 0;
  objId_ = objId;
}

TSK_ReturnStatus KOLMArchiveWriter::Write(const void* buf, uint64_t size, uint64_t* written) {
  KOLMFileIOInfo io;
  io.offset = offset_;
  io.length = size;
  // The same structure serves KOLMArchiveReader::Read, which fills the buffer, so its pointer is
  // not const.
  io.buffer = const_cast<void*>(buf);
  int64_t blkDelta = 0;
  const TSK_ReturnStatus status = KOLMWriteInt(server_, session_, node_, &io, 0, false, &blkDelta);
  // Offset and block count move only on success, so after a failed write the writer still points
  // at the same place.
  if (status == TSK_OK) {
    offset_ += size;
    allocatedBlks_ += blkDelta;
  }
  if (written != nullptr) {
    *written = status == TSK_OK ? size : 0;
  }
  return status;
}

void KOLMArchiveReader::Init(KOLMFSContext* server, uint64_t objId, KOLMLogical::Session* session,
                             uint64_t offset) {
  server_ = server;
  objId_ = objId;
  session_ = session;
  offset_ = offset;
}

TSK_ReturnStatus KOLMArchiveReader::Read(void* buf, uint64_t size, uint64_t* /*read*/) {
  KOLMFileIOInfo io;
  io.offset = offset_;
  io.length = size;
  io.buffer = buf;
  const TSK_ReturnStatus status =
      KOLMReadWrite(server_, objId_, session_, false, &io, 0, false, nullptr);
  // A successful read is taken as a full one and moves the offset by `size`. As the count argument
  // is ignored, a caller that inspects its count must preset it.
  if (status == TSK_OK) {
    offset_ += size;
  }
  return status;
}

KOLMArchiveBufferedWriter::KOLMArchiveBufferedWriter(Writer* inner, size_t capacity)
    : inner_(inner), capacity_(capacity) {
  // Write never lets the buffer grow past capacity_, so this one allocation lasts for the writer's
  // life.
  buf_.reserve(capacity_);
}

TSK_ReturnStatus KOLMArchiveBufferedWriter::Write(const void* buf, uint64_t size,
                                                  uint64_t* written) {
  if (written != nullptr) {
    *written = 0;
  }
  TSK_ReturnStatus status = TSK_OK;
  // Held bytes must go out before newer ones to keep the stream in order. With capacity 10 and 7
  // bytes held, a write of 5 flushes the 7 and then gathers the 5. If the flush fails, the new
  // bytes are neither gathered nor written.
  if (buf_.size() + size > capacity_) {
    status = Flush();
  }
  // The buffer is empty whenever this branch is taken: either it was just flushed, or `size`
  // equals the capacity and nothing was held. A large piece can therefore bypass it without
  // overtaking earlier bytes.
  if (status == TSK_OK && size >= capacity_) {
    status = PutAll(inner_, buf, size);
  } else if (status == TSK_OK) {
    const auto* b = static_cast<const uint8_t*>(buf);
    buf_.insert(buf_.end(), b, b + size);
  }
  // Gathered bytes count as written although `inner` has not seen them. The last piece gets there
  // only through an explicit Flush, as no destructor does it.
  if (status == TSK_OK && written != nullptr) {
    *written = size;
  }
  return status;
}

TSK_ReturnStatus KOLMArchiveBufferedWriter::Flush() {
  if (buf_.empty()) {
    return TSK_OK;
  }
  const TSK_ReturnStatus status = PutAll(inner_, buf_.data(), buf_.size());
  // Cleared whatever the status, so a failed piece is not tried again. The caller must heed the
  // first failure: a further Flush finds nothing gathered and returns TSK_OK.
  buf_.clear();
  return status;
}

KOLMArchiveBufferedReader::KOLMArchiveBufferedReader(Reader* inner, uint64_t size, size_t capacity)
    : inner_(inner), left_(size), capacity_(capacity) {}

TSK_ReturnStatus KOLMArchiveBufferedReader::Read(void* buf, uint64_t size, uint64_t* read) {
  auto* out = static_cast<uint8_t*>(buf);
  uint64_t done = 0;
  while (done < size) {
    // Refills only once the buffer is used up. With capacity 4 and 6 bytes left, a read of 5 takes
    // 4, refills with the remaining 2 and takes 1 of them; the other stays for the next read.
    if (pos_ == buf_.size()) {
      const uint64_t want = std::min<uint64_t>(capacity_, left_);
      if (want == 0) {
        break;  // the stream's end
      }
      buf_.resize(want);
      pos_ = 0;
      // No count is asked for, so `inner` must either fill the whole piece or return a failure.
      const TSK_ReturnStatus status = inner_->Read(buf_.data(), want, nullptr);
      if (status != TSK_OK) {
        // pos_ is already 0, so emptying the buffer makes the two equal again and the next Read
        // refills instead of handing out bytes that never arrived.
        buf_.clear();
        return status;
      }
      left_ -= want;
    }
    const uint64_t n = std::min<uint64_t>(size - done, buf_.size() - pos_);
    memcpy(out + done, buf_.data() + pos_, n);
    pos_ += n;
    done += n;
  }
  if (read != nullptr) {
    *read = done;
  }
  // At the stream's end the bytes that were there are still copied and counted in `read`, but the
  // status is TSK_RETRY. A read of 0 bytes succeeds even there.
  return done == size ? TSK_OK : TSK_RETRY;
}

// ---- Checking pass ----------------------------------------------------------

TSK_ReturnStatus KOLMArchiveCheck(Reader* reader, uint64_t fileSize, uint32_t blkShift,
                                  const KOLMArchiveMapped& mapped, KOLMArchiveContents* out,
                                  std::string* reason, bool keepEntries) {
  *out = KOLMArchiveContents{};
  if (fileSize == 0) {
    Log("KOLMVOL: Empty exo-clone file.\n");
    if (reason != nullptr) {
      *reason = "empty";
    }
    return TSK_BAD_PARAM;
  }
  // The shift comes from the caller and not from the archive, so it is not reported as an invalid
  // archive. The bound also keeps the 64-bit shifts below well defined.
  if (blkShift >= 32) {
    return TSK_BAD_PARAM;
  }
  const uint64_t blk = uint64_t{1} << blkShift;
  BoundedReader in(reader, fileSize);
  KOLMLogical::Decoder decoder(&in);
  KOLMArchiveHeader& h = out->header;
  bool sawSnap = false;
  bool haveLast = false;
  KOLMFileSysTreeKey lastEnd;
  // What the end entry checks against the snapshot record: the first entry's
  // snapshot (all others must name it) and the largest object ids named.
  struct Largest {
    uint64_t id = 0;
    uint64_t offset = 0;
    bool seen = false;
    // Keeps the first place where the largest id occurs: ids 5 at 100, 9 at 160 and 9 at 300 leave
    // 9 at 160. `seen` stays false when nothing was noted, and the end entry then skips that test.
    void Note(uint64_t v, uint64_t at) {
      if (!seen || v > id) {
        id = v;
        offset = at;
        seen = true;
      }
    }
  };
  bool haveFirst = false;
  ZARNUUID firstVolume;
  uint64_t firstSnapId = 0;
  uint64_t firstOffset = 0;
  // The limit for these ids is in the snapshot record, which follows all file-system entries.
  // Remembering just the maximum of each kind allows the test at the end without keeping the
  // entries.
  Largest named, counted, owner;
  // None of the four types an archive uses, so a decode that fails before it sets the type is not
  // mistaken for a file-system entry, whose type is 0.
  const uint8_t kNoType = 0xff;
  while (true) {
    // Taken before decoding, so that messages name the entry's type byte and not the place where
    // decoding stopped.
    const uint64_t at = in.offset();
    KOLMLogical::EntryType type = static_cast<KOLMLogical::EntryType>(kNoType);
    const TSK_ReturnStatus status = decoder.Decode(&type);
    // BoundedReader gives TSK_RETRY when an entry would run past the file size, so a truncated
    // archive ends up here.
    if (status == TSK_INCOMPLETE || status == TSK_RETRY) {
      return Invalid("archive ends inside an entry or before its end entry", at, reason);
    }
    // Stands before the test for unused types, so any stray type after the snapshot entry is
    // reported as a missing end entry. A second snapshot entry is let through to get its own
    // message below.
    if (sawSnap && type != KOLMLogical::ENTRY_END && type != KOLMLogical::ENTRY_VOLSNAP) {
      return Invalid("no end entry after the snapshot entry", at, reason);
    }
    // Whatever the first byte is, an archive starts with its header.
    if (at == 0 && (type != KOLMLogical::ENTRY_GENERIC || status != TSK_OK)) {
      return Invalid("no header entry", at, reason);
    }
    const bool used = type == KOLMLogical::ENTRY_FS || type == KOLMLogical::ENTRY_VOLSNAP ||
                      type == KOLMLogical::ENTRY_GENERIC || type == KOLMLogical::ENTRY_END;
    // Tested before the decode status, so an unused type is named as such even when its entry did
    // not decode.
    if (!used) {
      Warning("Unexpected typeId during exo-clone import: %u\n", static_cast<unsigned>(type));
      if (reason != nullptr) {
        *reason = "unexpected type " + std::to_string(static_cast<unsigned>(type)) + " at offset " +
                  std::to_string(at);
      }
      return TSK_FAILURE;
    }
    if (status == KOLMLogical::KOLMLogRecordCorrupt) {
      return Invalid("malformed entry", at, reason);
    }
    if (status != TSK_OK) {
      return status;
    }
    switch (type) {
      case KOLMLogical::ENTRY_GENERIC: {
        if (at != 0) {
          return Invalid("second header entry", at, reason);
        }
        const std::vector<uint8_t>& b = decoder.buffer();
        h.metadataSize = KOLMLoadLE64(b.data());
        h.dataOffset = KOLMLoadLE64(b.data() + 8);
        h.dataLength = KOLMLoadLE64(b.data() + 16);
        // The smallest archive has no file-system entries: 25 + 705 = 730 bytes of metadata.
        if (h.metadataSize < KOLMArchiveHeaderSize + KOLMArchiveTrailerSize ||
            h.metadataSize > fileSize) {
          return Invalid("metadata size " + std::to_string(h.metadataSize) + " outside the file", 1,
                         reason);
        }
        if (h.dataOffset != KOLMArchiveDataOffset(h.metadataSize, blkShift)) {
          return Invalid("data offset " + std::to_string(h.dataOffset) + " breaks the layout", 9,
                         reason);
        }
        // Comparing the offset first keeps the subtraction from wrapping. With a file of 12288
        // bytes and data offset 4096 the length must be 8192; an archive without data must still
        // reach its data offset.
        if (h.dataOffset > fileSize || h.dataLength != fileSize - h.dataOffset) {
          return Invalid(
              "data length " + std::to_string(h.dataLength) + " disagrees with the file size", 17,
              reason);
        }
        break;
      }
      case KOLMLogical::ENTRY_FS: {
        if (sawSnap) {
          return Invalid("file-system entry after the snapshot entry", at, reason);
        }
        const KOLMLogical::FSEntry& e = decoder.fsEntry();
        const KOLMFileSysInterval& i = e.interval;
        if (!(e.key.treeKey == i.start)) {
          return Invalid("cache key and start key differ", at, reason);
        }
        if (i.state != KOLMIntervalStates::DEFINED && i.state != KOLMIntervalStates::UNMAPPED) {
          return Invalid("entry state " + std::to_string(i.state), at, reason);
        }
        if (i.start.objId() < 2) {
          return Invalid("object id " + std::to_string(i.start.objId()), at, reason);
        }
        // By this comparison an interval's start is the greater key and its end the lesser, so
        // entries run downwards: each must start at or below the previous end. Equality is
        // allowed, since neighbours may touch.
        if (haveLast && KOLMFileSysTreeKeyCompare(i.start, lastEnd) > 0) {
          return Invalid("entry out of key order", at, reason);
        }
        if (i.state == KOLMIntervalStates::UNMAPPED) {
          // The start must compare strictly above the end, so an empty range is refused as well as
          // a reversed one.
          if (i.end.objId() != i.start.objId() || KOLMFileSysTreeKeyCompare(i.start, i.end) <= 0) {
            return Invalid("removed range not inside one object", at, reason);
          }
        } else {
          const uint32_t length = KOLMArchiveValueLength(i.start, i.value);
          // Must come before the extent and directory fields below are taken from the raw value
          // bytes.
          if (!ValueDecodes(i.start, i.value, length)) {
            return Invalid("malformed value", at, reason);
          }
          if (KOLMFileSysRcrdWord0::IsExtent(i.start, i.value)) {
            const uint64_t first = KOLMFileSysRcrdWord0::Pblk(i.value);
            const uint64_t n = KOLMFileSysRcrdWord0::Nblks(i.value);
            const uint64_t dataBlks = h.dataLength >> blkShift;
            const uint64_t dataFirst = h.dataOffset >> blkShift;
            // Written as subtractions so that huge block numbers cannot wrap a sum. With data
            // offset 4096, length 8192 and 4096-byte blocks, dataFirst is 1 and dataBlks 2: block
            // 2 with one block passes (1 <= 2 - 1), with two blocks it fails (1 > 0). A partial
            // block at the file's end is not counted and cannot hold an extent.
            if (first < dataFirst || first - dataFirst > dataBlks || n > dataBlks ||
                first - dataFirst > dataBlks - n) {
              return Invalid("extent outside the data region", at, reason);
            }
            // `mapped` takes bytes, not blocks. The bounds above keep both products within the
            // file size, so they cannot overflow.
            if (mapped && !mapped(first * blk, n * blk)) {
              return Invalid("extent over a hole of the data region", at, reason);
            }
          }
        }
        lastEnd = i.End();
        haveLast = true;
        if (!haveFirst) {
          haveFirst = true;
          firstVolume = e.key.volume;
          firstSnapId = e.key.snapId;
          firstOffset = at;
        } else if (!(e.key.volume == firstVolume) || e.key.snapId != firstSnapId) {
          return Invalid("entry of another snapshot", at, reason);
        }
        // Only a defined entry has a value to read the id from; a removed range has none.
        if (i.defined() && i.start.type() == KEY_DIRENT) {
          const uint64_t id = KOLMLoadLE64(i.value.bytes + KOLMFileSysTreeValDir::kObjIdOffset);
          if (id < 2) {
            return Invalid("entry names object id " + std::to_string(id), at, reason);
          }
          named.Note(id, at);
        }
        // The holder's own id is not noted in `owner` and so is not held against the next object
        // id; the counted object's id is tested in its place.
        if (i.start.objId() == KOLM_ACCESS_COUNT_OBJ_ID && i.start.type() == KEY_ACCESS_COUNT) {
          // The volume's access counts: records of one holder, each named
          // by the counted object.
          if (i.defined()) {
            const uint64_t id = i.start.word1();
            if (id < 2) {
              return Invalid("access count of object id " + std::to_string(id), at, reason);
            }
            counted.Note(id, at);
          }
        } else {
          owner.Note(i.start.objId(), at);
        }
        if (keepEntries) {
          out->entries.push_back({at, e.key.volume, e.key.snapId, i});
        }
        break;
      }
      case KOLMLogical::ENTRY_VOLSNAP: {
        if (sawSnap) {
          return Invalid("second snapshot entry", at, reason);
        }
        sawSnap = true;
        const KOLMLogical::VolSnapEntry& e = decoder.volSnapEntry();
        KOLMVolSnapCacheNS::Key zero;
        memset(static_cast<void*>(&zero), 0, sizeof zero);
        // With treeKey copied over, the comparison demands zero in the remaining fields of the
        // cache key.
        zero.treeKey = e.key.treeKey;
        if (!(e.key == zero) || !(e.interval.start == KOLMLimits<KOLMVolSnapTreeKey>::Max()) ||
            !e.interval.defined()) {
          return Invalid("malformed snapshot entry", at, reason);
        }
        out->snapRecord = e.interval.value;
        if (KOLMVolSnapTreeValSnapInfo::Decode(out->snapRecord, &out->snapshot) != TSK_OK) {
          return Invalid("malformed snapshot record", at, reason);
        }
        break;
      }
      case KOLMLogical::ENTRY_END: {
        if (!sawSnap) {
          return Invalid("end entry without a snapshot entry", at, reason);
        }
        // The end byte has been read by now, so the offset is the full metadata length, which must
        // match the header exactly.
        if (in.offset() != h.metadataSize) {
          return Invalid("end entry off the metadata size " + std::to_string(h.metadataSize), at,
                         reason);
        }
        const uint64_t next = out->snapshot.nextObjId;
        // An archive without file-system entries has nothing to compare and passes. Later entries
        // were already matched against the first, so testing that one covers them all.
        if (haveFirst &&
            (!(firstVolume == out->snapshot.volUUID) || firstSnapId != out->snapshot.snapshotId)) {
          return Invalid("entry of another snapshot", firstOffset, reason);
        }
        // The next object id itself is already out of range: with 100 there, 99 passes and 100 is
        // refused.
        if (named.seen && named.id >= next) {
          return Invalid("entry names object id " + std::to_string(named.id), named.offset, reason);
        }
        if (counted.seen && counted.id >= next) {
          return Invalid("access count of object id " + std::to_string(counted.id), counted.offset,
                         reason);
        }
        if (owner.seen && owner.id >= next) {
          return Invalid("object id " + std::to_string(owner.id) + " past the next object id " +
                             std::to_string(next),
                         owner.offset, reason);
        }
        // The one successful way out of the loop.
        return TSK_OK;
      }
      default:
        break;
    }
    // An entry other than the end entry has reached the metadata size, so no room is left for the
    // end byte. Stopping here keeps the decoder from going on into the gap and the data region.
    if (h.metadataSize != 0 && in.offset() >= h.metadataSize) {
      return Invalid("no end entry within the metadata size", in.offset(), reason);
    }
  }
}

TSK_ReturnStatus KOLMArchiveReadFsEntries(Reader* reader, uint64_t fileSize, uint64_t* offset,
                                          size_t max, std::vector<KOLMArchiveEntry>* out,
                                          bool* done) {
  out->clear();
  *done = false;
  // Keeps fileSize - base below from wrapping.
  if (*offset > fileSize) {
    return TSK_BAD_PARAM;
  }
  const uint64_t base = *offset;
  // `reader` must already stand at `*offset`: nothing here moves it there, and the base serves
  // only to compute positions.
  BoundedReader in(reader, fileSize - base);
  KOLMLogical::Decoder decoder(&in);
  // A full batch returns without looking at what follows. With max 2, four entries come as 2, 2
  // and then an empty batch with *done set; five come as 2, 2 and 1 with *done set. A max of 0
  // reads nothing and never sets *done.
  while (out->size() < max) {
    const uint64_t at = base + in.offset();
    KOLMLogical::EntryType type = KOLMLogical::ENTRY_END;
    const TSK_ReturnStatus status = decoder.Decode(&type);
    if (status != TSK_OK) {
      // The check has already accepted these entries, so truncation or corruption now means the
      // file changed. Other failures are returned as they are.
      return status == TSK_INCOMPLETE || status == TSK_RETRY ||
                     status == KOLMLogical::KOLMLogRecordCorrupt
                 ? Invalid("archive changed since its check", at, nullptr)
                 : status;
    }
    if (type == KOLMLogical::ENTRY_VOLSNAP) {
      *done = true;
      // `*offset` stays at the snapshot entry, as it moves only past file-system entries.
      return TSK_OK;
    }
    if (type != KOLMLogical::ENTRY_FS) {
      return Invalid("archive changed since its check", at, nullptr);
    }
    const KOLMLogical::FSEntry& e = decoder.fsEntry();
    // The offset moves on after each entry, so if a later one fails, `out` and `*offset` still
    // agree on what was decoded.
    out->push_back({at, e.key.volume, e.key.snapId, e.interval});
    *offset = base + in.offset();
  }
  return TSK_OK;
}
