/*
 * Translates byte ranges of chunks into ranges of backing objects, transfers them, and opens and
 * registers chunks on first use. A look-up asks the server's registry, and on a miss opens a new
 * chunk and inserts it; only then does ownership pass to the registry. Map yields one contiguous
 * piece at a time, and the base class's ReadWrite and GetRawMapping repeat it until the range is
 * used up; the raw chunk ends the chain with the object I/O. A sub-chunk learns its extent once,
 * from the header block, while a concat chunk asks the store's tree on each Map. Log sub-chunks
 * opened before their store exists run with a null store until it is filled in.
 */
#include "kolm/storage/chunk.h"

#include <cstring>
#include <memory>

#include "kolm/platform/log.h"
#include "kolm/runtime/layout.h"
#include "kolm/runtime/memory.h"
#include "kolm/runtime/mutex.h"
#include "kolm/storage/store_context.h"
#include "kolm/storage/backend.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/block_header.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/storage/chunk_store_core.h"
#include "kolm/storage/data_cache.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/runtime/obj_handle.h"

namespace {

// The smallest block that holds the chunk header.
constexpr uint64_t kMinMetaBlkShift = 12;
// LoadSubChunkExtentInfo reads one metadata block and decodes the header from it, so a header
// larger than 4096 bytes (1 << 12) has to stop the build.
static_assert(KOLMChunkHeaderBlock::kSize <= 1u << kMinMetaBlkShift);

// Memory from KOLMAlignedMalloc must go back through KOLMAlignedFree; the default deleter would
// call delete on it.
struct AlignedFree {
  void operator()(void* p) const { KOLMAlignedFree(p); }
};

// Deletes through the base pointer; the virtual destructor makes this right for every kind of
// chunk.
void DestroyChunk(KOLMChunk* chunk) { delete chunk; }

// The look-ups call this before they insert anything, so the context knows how to destroy a chunk
// by the time it owns one. The static initialiser runs once even when first callers race.
void InstallDestroyFn() {
  static const bool installed = [] {
    KOLMStoreContext::SetChunkDestroyFn(&DestroyChunk);
    return true;
  }();
  (void)installed;
}

// The file back end locks an object against a second open, in this process
// too: two fibers that both miss a raw chunk in the registry must not both
// open its object, or the loser's refused open would fail-stop the server.
// Raw opens are rare (once per object), so one lock for the process will do.
KOLMMutex& RawOpenMutex() {
  // Never deleted, so the lock stays usable while static objects are destroyed at exit.
  static KOLMMutex* mutex = [] {
    auto* m = new KOLMMutex();
    m->SetName("GENCHUNK.rawOpen");
    return m;
  }();
  return *mutex;
}

TSK_ReturnStatus FindOrOpenRawChunk(KOLMChunkStoreCore* store, KOLMStoreContext* server, const ZARNUUID& uuid,
                                    KOLMRawChunk** out) {
  constexpr KOLMChunkIdentity kRaw = {KOLMChunkCategory_Raw, 0};
  *out = nullptr;
  InstallDestroyFn();
  KOLMChunk* found = server->FindChunk(uuid, kRaw.category, kRaw.type);
  if (found == nullptr) {
    KOLMMutexGuard guard(RawOpenMutex());
    // A second look, now under the mutex: another fiber may have opened and registered the object
    // while this one waited. Without it the object would be opened twice.
    found = server->FindChunk(uuid, kRaw.category, kRaw.type);
    if (found == nullptr) {
      auto raw = std::make_unique<KOLMRawChunk>();
      TSK_ReturnStatus status = raw->Open(store, uuid, kRaw, server);
      if (status != TSK_OK) {
        return status;
      }
      // Every raw insert happens under the mutex, so this cannot be refused.
      if (!server->InsertChunk(raw.get(), uuid, kRaw)) {
        return TSK_FAILURE;
      }
      // Released only after the registry has accepted the chunk. On the earlier returns the
      // unique_ptr destroys it, and its destructor closes a handle that was opened.
      found = raw.release();
    }
  }
  *out = static_cast<KOLMRawChunk*>(found);
  return TSK_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// KOLMChunk

KOLMChunk::~KOLMChunk() {
  // The derived destructor has already run here, so a raw chunk has closed its object; the cache
  // removal can count on the base fields only.
  ClearDataCache();
  ClearBlockCache();
}

void KOLMChunk::ClearDataCache() {
  if (server_ != nullptr) {
    KOLMDataCacheRemoveChunk(this);
  }
}

void KOLMChunk::ClearBlockCache() {
  if (server_ != nullptr) {
    KOLMBlockCacheRemoveChunk(this);
  }
}

TSK_ReturnStatus KOLMChunk::Open(KOLMChunkStoreCore* store, const ZARNUUID& uuid,
                                 KOLMChunkIdentity identity, KOLMStoreContext* server) {
  // Tested before any field is set: a refused chunk keeps a null server_, and its destructor then
  // leaves the caches alone.
  if (server == nullptr) {
    return TSK_BAD_PARAM;
  }
  store_ = store;
  uuid_ = uuid;
  identity_ = identity;
  server_ = server;
  return TSK_OK;
}

// Each round maps what is left and transfers the first piece. For 100 bytes at offset 50 where the
// first run ends at 90, it moves 40 bytes, then continues at offset 90 with 60 bytes to go and the
// buffer 40 further on. A length of 0 succeeds without calling Map, so its offset is not checked.
TSK_ReturnStatus KOLMChunk::ReadWrite(uint64_t offset, uint64_t length, bool write, void* buffer) {
  char* pos = static_cast<char*>(buffer);
  while (length > 0) {
    KOLMRawChunk* raw = nullptr;
    uint64_t rawOffset = 0;
    uint64_t rawLength = 0;
    TSK_ReturnStatus status = Map(offset, length, &raw, &rawOffset, &rawLength);
    // An empty piece would never finish the loop.
    if (status == TSK_OK && (raw == nullptr || rawLength == 0)) {
      status = TSK_FAILURE;
    }
    if (status != TSK_OK) {
      Warning("GENCHUNK: ChunkRW %s: cat=%d type=%d map %lu bytes at offset %lu: %s\n",
              server_->GetName(), static_cast<int>(identity_.category),
              static_cast<int>(identity_.type), length, offset, TSK_ReturnStatusToString(status));
      return status;
    }
    // Cut to what is still wanted, so a Map that reports a longer run can neither overrun the
    // buffer nor wrap `length`.
    const uint64_t piece = rawLength < length ? rawLength : length;
    status = raw->ReadWrite(rawOffset, piece, write, pos);
    if (status != TSK_OK) {
      Warning("GENCHUNK: rawRW %s: cat=%d type=%d %s %lu bytes at offset %lu: %s\n",
              server_->GetName(), static_cast<int>(identity_.category),
              static_cast<int>(identity_.type), write ? "write" : "read", piece, rawOffset,
              TSK_ReturnStatusToString(status));
      return status;
    }
    offset += piece;
    length -= piece;
    pos += piece;
  }
  return TSK_OK;
}

// The same walk as ReadWrite without the I/O. The extents are appended in range order and their
// lengths add up to `length` on success.
TSK_ReturnStatus KOLMChunk::GetRawMapping(uint64_t offset, uint64_t length, void* buffer,
                                          std::vector<KOLMFileRawExt>* extents) {
  char* pos = static_cast<char*>(buffer);
  while (length > 0) {
    KOLMRawChunk* raw = nullptr;
    uint64_t rawOffset = 0;
    uint64_t rawLength = 0;
    TSK_ReturnStatus status = Map(offset, length, &raw, &rawOffset, &rawLength);
    if (status == TSK_OK && (raw == nullptr || rawLength == 0)) {
      status = TSK_FAILURE;
    }
    if (status != TSK_OK) {
      Warning("GENCHUNK: RawMapping %s: cat=%d type=%d %lu bytes off %lu: %s\n", server_->GetName(),
              static_cast<int>(identity_.category), static_cast<int>(identity_.type), length,
              offset, TSK_ReturnStatusToString(status));
      return status;
    }
    const uint64_t piece = rawLength < length ? rawLength : length;
    extents->push_back({raw, rawOffset, piece, pos, 0});
    offset += piece;
    length -= piece;
    // A null buffer has to stay null in every extent; advancing it would give the later ones
    // addresses that point nowhere.
    if (pos != nullptr) {
      pos += piece;
    }
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMChunk::AllocDataBlk(KOLMPhysicalTxn*, uint64_t, uint64_t, uint64_t*,
                                         uint64_t*) {
  return TSK_FAILURE;
}

TSK_ReturnStatus KOLMChunk::GetBmpSumAndBitmaps(KOLMPhysicalTxn*, uint64_t, uint64_t, uint32_t,
                                                void*, void* const*, uint64_t*, bool*, uint32_t*,
                                                bool*, bool*) {
  return TSK_FAILURE;
}

TSK_ReturnStatus KOLMChunk::UnmapExtents(KOLMPhysicalTxn*, uint64_t, uint64_t, uint64_t,
                                         const void*, const void*, uint64_t*) {
  return TSK_FAILURE;
}

TSK_ReturnStatus KOLMChunk::FreeDataBlk(KOLMPhysicalTxn*, uint64_t, uint64_t) {
  return TSK_FAILURE;
}

// ---------------------------------------------------------------------------
// KOLMRawChunk

KOLMRawChunk::~KOLMRawChunk() { Close(); }

TSK_ReturnStatus KOLMRawChunk::Open(KOLMChunkStoreCore* store, const ZARNUUID& uuid,
                                    KOLMChunkIdentity identity, KOLMStoreContext* server) {
  // The base class goes first because it sets server_ and uuid_, which the steps below use.
  TSK_ReturnStatus status = KOLMChunk::Open(store, uuid, identity, server);
  if (status != TSK_OK) {
    return status;
  }
  KOLMObjStoreBackend::Backend* backend = server_->GetBackend();
  if (backend == nullptr) {
    return TSK_INVALID_STATE;
  }
  status = backend->Open(uuid_, 0, &handle_);
  if (status != TSK_OK) {
    // Cleared so that the destructor's Close does not hand the back end a handle from a failed
    // open.
    handle_ = nullptr;
    server_->FailStop(status);
  }
  return status;
}

TSK_ReturnStatus KOLMRawChunk::Close() {
  if (handle_ == nullptr) {
    return TSK_OK;
  }
  // Goes to the back end recorded in the handle, not to the server's current one. The handle is
  // passed by address so that it can be cleared, and the null test above then turns a repeated
  // Close into a no-op.
  return handle_->owner->Close(&handle_);
}

TSK_ReturnStatus KOLMRawChunk::CheckRange(uint64_t offset, uint64_t length) const {
  if (handle_ == nullptr) {
    return TSK_INVALID_HANDLE;
  }
  // Written so that no sum can wrap.
  const uint64_t size = handle_->size;
  // The first test keeps `size - length` from wrapping in the second. With size 100, offset 90 and
  // length 10 pass (90 > 90 is false), while length 20 is refused (90 > 80). Offset 100 with
  // length 0 passes.
  if (length > size || offset > size - length) {
    return TSK_BAD_PARAM;
  }
  return TSK_OK;
}

// A raw chunk maps onto itself in one piece, so GetRawMapping needs a single round for it. The
// outputs are written only on success.
TSK_ReturnStatus KOLMRawChunk::Map(uint64_t offset, uint64_t length, KOLMRawChunk** raw,
                                   uint64_t* rawOffset, uint64_t* rawLength) {
  TSK_ReturnStatus status = CheckRange(offset, length);
  if (status != TSK_OK) {
    return status;
  }
  *raw = this;
  *rawOffset = offset;
  *rawLength = length;
  return TSK_OK;
}

// The transfers of the other kinds end here too, so each piece is checked against the object's
// size whatever its own chunk's Map allowed.
TSK_ReturnStatus KOLMRawChunk::ReadWrite(uint64_t offset, uint64_t length, bool write,
                                         void* buffer) {
  TSK_ReturnStatus status = CheckRange(offset, length);
  if (status == TSK_OK) {
    KOLMObjStoreBackend::Backend* backend = handle_->owner;
    status = write ? backend->Write(handle_, buffer, length, offset)
                   : backend->Read(handle_, buffer, length, offset);
  }
  if (status != TSK_OK) {
    // The handle is null when CheckRange answered TSK_INVALID_HANDLE, hence the -1 in place of a
    // descriptor.
    Log("GENCHUNK: %s: %s failed fd=%d off=%lu len=%lu: %s (0x%x)\n", KOLMUUIDText(uuid_).text,
        "ReadWrite", handle_ != nullptr ? handle_->ioFd : -1, offset, length,
        TSK_ReturnStatusToString(status), status);
  }
  return status;
}

TSK_ReturnStatus KOLMRawChunk::AIOAddExtent(KOLMFiberAIO* batch, uint64_t offset, uint64_t length,
                                            bool write, const KOLMFileIOInfo& io) {
  TSK_ReturnStatus status = CheckRange(offset, length);
  if (status != TSK_OK) {
    return status;
  }
  handle_->owner->AIODescAddExtent(batch, handle_, offset, length, write, io);
  // Says only that the range was good and the extent was handed over; the result of the transfer
  // itself is not known here.
  return TSK_OK;
}

// ---------------------------------------------------------------------------
// KOLMSubChunk

TSK_ReturnStatus KOLMSubChunk::Open(KOLMChunkStoreCore* store, const ZARNUUID& uuid,
                                    KOLMChunkIdentity identity, KOLMStoreContext* server) {
  TSK_ReturnStatus status = KOLMChunk::Open(store, uuid, identity, server);
  if (status != TSK_OK) {
    return status;
  }
  KOLMRawChunk* raw = nullptr;
  status = FindOrOpenRawChunk(store_, server_, uuid_, &raw);
  if (status == TSK_OK) {
    // Both pointers must be set before the extent is loaded: the header is read through rawChunk_,
    // and extentRawChunk_ is the starting value that the loading replaces when the log lies in
    // another object.
    rawChunk_ = raw;
    extentRawChunk_ = raw;
    status = LoadSubChunkExtentInfo();
  }
  if (status != TSK_OK) {
    // This class inherits the base Close, which does nothing. The raw chunk stays registered and
    // serves the next look-up.
    Close();
  }
  return status;
}

// Differs from Open in that the caller supplies the raw chunk and the store stays null, also for a
// second raw chunk that the loading may open.
TSK_ReturnStatus KOLMSubChunk::BootstrapOpen(KOLMRawChunk* raw, KOLMStoreContext* server,
                                             KOLMChunkIdentity identity, const ZARNUUID& uuid) {
  TSK_ReturnStatus status = KOLMChunk::Open(nullptr, uuid, identity, server);
  if (status != TSK_OK) {
    return status;
  }
  rawChunk_ = raw;
  extentRawChunk_ = raw;
  status = LoadSubChunkExtentInfo();
  if (status != TSK_OK) {
    Close();
  }
  return status;
}

// The extent's offset and length are assigned last, after all checks. Until then extentLength_ is
// 0 and Map refuses every range that is not empty. extentRawChunk_ may already have changed when a
// later check fails.
TSK_ReturnStatus KOLMSubChunk::LoadSubChunkExtentInfo() {
  const KOLMUUIDText uuidText(uuid_);
  const char* typeName = KOLMSubChunkTypeName(identity_.type);
  // The type indexes the header's table further down, so it must be below kNumSubChunks before
  // anything is read.
  if (identity_.type >= KOLMChunkHeaderBlock::kNumSubChunks) {
    Log("GENCHUNK: %s has no subchunk %s (%lu, %lu)\n", uuidText.text, "invalid", 0UL, 0UL);
    return TSK_BAD_PARAM;
  }
  const uint64_t shift = server_->param_.metaBlkShift;
  // The lower bound guarantees that one block holds the whole header, the upper one limits the
  // allocation. A shift of 12 gives a block of 4096 bytes, read from byte 4096.
  if (shift < kMinMetaBlkShift || shift > KOLMMaxBlkizeShift) {
    return TSK_BAD_PARAM;
  }
  const uint64_t blockSize = 1ULL << shift;
  // ReadWrite needs a buffer with the back end's alignment; the unique_ptr frees it on each of the
  // returns below.
  std::unique_ptr<uint8_t, AlignedFree> block(
      static_cast<uint8_t*>(KOLMAlignedMalloc(static_cast<unsigned>(blockSize))));
  if (block == nullptr) {
    return TSK_NO_MEMORY;
  }
  // Block 1 of the raw chunk of the same UUID: the chunk header.
  TSK_ReturnStatus status = rawChunk_->ReadWrite(blockSize, blockSize, false, block.get());
  if (status != TSK_OK) {
    return status;
  }
  // Verified before decoding, so that offsets from a damaged block never become an extent.
  status = KOLMHeaderChecksumVerify(block.get(), static_cast<uint32_t>(blockSize));
  if (status != TSK_OK) {
    return status;
  }
  KOLMChunkHeaderBlock header;
  status = KOLMChunkHeaderDecode(block.get(), blockSize, &header);
  if (status != TSK_OK) {
    return status;
  }
  const uint64_t byteOff = header.subChunk[identity_.type].byteOff;
  const uint64_t numBytes = header.subChunk[identity_.type].numBytes;

  if (identity_ == KOLMPLogIdentity) {
    // The version is tested for the log sub-chunk alone; other types load from a header of any
    // version that decodes.
    if (header.header.version != KOLMHeaderVersion) {
      Warning("GENCHUNK: incompatible on-disk format: %u vs expected %u\n",
              static_cast<unsigned>(header.header.version),
              static_cast<unsigned>(KOLMHeaderVersion));
      return TSK_INCOMPATIBLE_FEATURES;
    }
    // The header may place the log in another object. That one is opened through the registry too,
    // so whoever else looks it up shares the same raw chunk and handle. Equal UUIDs need no
    // look-up.
    if (header.plogRawChunkUUID != extentRawChunk_->GetUUID()) {
      KOLMRawChunk* other = nullptr;
      status = FindOrOpenRawChunk(store_, server_, header.plogRawChunkUUID, &other);
      if (status != TSK_OK) {
        return status;
      }
      extentRawChunk_ = other;
    }
  }

  // A zero in either field means that the table has no such sub-chunk.
  if (byteOff == 0 || numBytes == 0) {
    Log("GENCHUNK: %s has no subchunk %s (%lu, %lu)\n", uuidText.text, typeName, byteOff, numBytes);
    return TSK_BAD_PARAM;
  }
  // A wrapping extent would map offsets to the object's start.
  if (byteOff + numBytes < byteOff) {
    Log("GENCHUNK: %s: subchunk %s extent (%lu, %lu) wraps\n", uuidText.text, typeName, byteOff,
        numBytes);
    return TSK_BAD_PARAM;
  }
  // The extent's end is not compared with the object's size here; the raw chunk's CheckRange does
  // that at each transfer.
  extentOffset_ = byteOff;
  extentLength_ = numBytes;
  return TSK_OK;
}

// Checks against the extent first, then shifts. With an extent of 4096 bytes at 8192, offset 1024
// maps to 9216; offset 4000 with length 200 is refused, since 4000 > 4096 - 200.
TSK_ReturnStatus KOLMSubChunk::Map(uint64_t offset, uint64_t length, KOLMRawChunk** raw,
                                   uint64_t* rawOffset, uint64_t* rawLength) {
  if (extentRawChunk_ == nullptr) {
    return TSK_INVALID_STATE;
  }
  // A range past the extent would reach the next sub-chunk.
  if (length > extentLength_ || offset > extentLength_ - length) {
    return TSK_BAD_PARAM;
  }
  *raw = extentRawChunk_;
  *rawOffset = extentOffset_ + offset;
  *rawLength = length;
  return TSK_OK;
}

// When the extent lies in the chunk's own raw chunk both pointers are equal, and the same store is
// simply set twice.
void KOLMSubChunk::FillChunkStorePtrAfterBootstrap(KOLMChunkStoreCore* store) {
  store_ = store;
  if (rawChunk_ != nullptr) {
    rawChunk_->SetStore(store);
  }
  if (extentRawChunk_ != nullptr) {
    extentRawChunk_->SetStore(store);
  }
}

// ---------------------------------------------------------------------------
// KOLMConcatChunk

KOLMConcatChunk::~KOLMConcatChunk() { Close(); }

const char* KOLMConcatChunk::GetLogStr() const { return server_->GetName(); }

TSK_ReturnStatus KOLMConcatChunk::Open(KOLMChunkStoreCore* store, const ZARNUUID& uuid,
                                       KOLMChunkIdentity identity, KOLMStoreContext* server) {
  // Its space is mapped by the store's chunk tree, keyed by one of the six
  // concat types.
  if (store == nullptr || identity.type > KOLMConcatChunkType_DataPayload) {
    return TSK_BAD_PARAM;
  }
  // Nothing is read from the tree here, so a space without records opens well and fails only at
  // Map.
  return KOLMChunk::Open(store, uuid, identity, server);
}

TSK_ReturnStatus KOLMConcatChunk::Map(uint64_t offset, uint64_t length, KOLMRawChunk** raw,
                                      uint64_t* rawOffset, uint64_t* rawLength) {
  const int cat = static_cast<int>(identity_.category);
  const int type = static_cast<int>(identity_.type);
  KOLMConcatExtent found;
  const TSK_ReturnStatus status = store_ != nullptr
                                      ? store_->LookupConcatExtent(identity_.type, offset, length,
                                                                   &found)
                                      : TSK_INVALID_STATE;
  // TSK_NOT_FOUND is let through to the hole check below, so a gap ends in the same TSK_FAILURE
  // whether the tree found nothing or a record that does not cover the offset.
  if (status != TSK_OK && status != TSK_NOT_FOUND) {
    Warning("GENCHUNK:: Concat::Map %s: cat=%d type=%d %lu bytes off %lu: %s\n", GetLogStr(), cat,
            type, length, offset, TSK_ReturnStatusToString(status));
    return status;
  }
  // The record must cover the offset itself; the tree hands it back cut to
  // start at the offset or as stored, so both forms are taken.
  const uint64_t recStart = found.start;
  const uint64_t recLength = found.length;
  // The order matters: `recStart > offset` is ruled out before the subtraction, which would
  // otherwise wrap. A record of 50 bytes at 100 does not cover offset 150, as 150 - 100 >= 50.
  if (status == TSK_NOT_FOUND || found.type != identity_.type || recStart > offset ||
      offset - recStart >= recLength) {
    Warning("GENCHUNK: %s: found hole in chunk tree.\n", GetLogStr());
    return TSK_FAILURE;
  }
  // With a record of 50 bytes at 100 stored at object offset 1000, a request for 60 bytes at 120
  // skips 20 and maps to 1020 with the 30 bytes left. The caller's loop asks again at 150 for the
  // rest.
  const uint64_t skip = offset - recStart;
  KOLMChunk* chunk = nullptr;
  // Goes through the registry, so the first Map that reaches an object opens it, and later ones
  // reuse the open chunk. Asking for the raw category is what makes the cast below valid.
  const TSK_ReturnStatus opened =
      KOLMFindChunk(store_, server_, found.rawChunk, KOLMChunkCategory_Raw, 0, &chunk);
  if (opened != TSK_OK) {
    Warning("GENCHUNK:: FindChunk %s: cat=%d type=%d %lu bytes off %lu: %s\n", GetLogStr(), cat,
            type, length, offset, TSK_ReturnStatusToString(opened));
    return opened;
  }
  const uint64_t left = recLength - skip;
  *raw = static_cast<KOLMRawChunk*>(chunk);
  *rawOffset = found.rawOffset + skip;
  *rawLength = length < left ? length : left;
  return TSK_OK;
}

// ---------------------------------------------------------------------------
// Look-ups

TSK_ReturnStatus KOLMFindChunk(KOLMChunkStoreCore* store, KOLMStoreContext* server, const ZARNUUID& uuid,
                               uint32_t category, uint8_t type, KOLMChunk** chunk) {
  *chunk = nullptr;
  if (server == nullptr) {
    return TSK_BAD_PARAM;
  }
  // Raw chunks take a path of their own because their object must not be opened twice. Opening a
  // sub-chunk or concat chunk twice does no harm, so those race without a lock and the loser is
  // thrown away.
  switch (category) {
    case KOLMChunkCategory_Raw: {
      // One object, one raw chunk: a second type would open it twice.
      if (type != 0) {
        return TSK_BAD_PARAM;
      }
      KOLMRawChunk* raw = nullptr;
      TSK_ReturnStatus status = FindOrOpenRawChunk(store, server, uuid, &raw);
      *chunk = raw;
      return status;
    }
    case KOLMChunkCategory_Sub:
    case KOLMChunkCategory_Concat:
      break;
    default:
      return TSK_BAD_PARAM;
  }
  InstallDestroyFn();
  const KOLMChunkIdentity identity = {category, type};
  // Opens first and registers afterwards, so no other fiber can find a half-opened chunk. When the
  // insertion is refused, `fresh` is destroyed at the end of the round and the next look-up finds
  // the winner.
  for (;;) {
    if (KOLMChunk* found = server->FindChunk(uuid, category, type)) {
      *chunk = found;
      return TSK_OK;
    }
    std::unique_ptr<KOLMChunk> fresh;
    if (category == KOLMChunkCategory_Sub) {
      fresh = std::make_unique<KOLMSubChunk>();
    } else {
      fresh = std::make_unique<KOLMConcatChunk>();
    }
    TSK_ReturnStatus status = fresh->Open(store, uuid, identity, server);
    // The failed chunk dies with `fresh`, so a later look-up starts anew. A raw chunk that it
    // opened on the way stays registered.
    if (status != TSK_OK) {
      return status;
    }
    if (server->InsertChunk(fresh.get(), uuid, identity)) {
      *chunk = fresh.release();
      return TSK_OK;
    }
    // Another fiber registered the key meanwhile; take its chunk.
  }
}

TSK_ReturnStatus KOLMFindChunkInBootstrap(KOLMStoreContext* server, const ZARNUUID& uuid,
                                          KOLMChunkIdentity identity, KOLMChunk** chunk) {
  *chunk = nullptr;
  // Only sub-chunks can open this early: a concat chunk needs the tree of a store, which does not
  // exist yet.
  if (server == nullptr || identity.category != KOLMChunkCategory_Sub) {
    return TSK_BAD_PARAM;
  }
  InstallDestroyFn();
  for (;;) {
    if (KOLMChunk* found = server->FindChunk(uuid, identity.category, identity.type)) {
      *chunk = found;
      return TSK_OK;
    }
    KOLMRawChunk* raw = nullptr;
    // Registers the raw chunk with a null store, where it remains even if the sub-chunk fails
    // below. An ordinary look-up of the same UUID later gets this very chunk.
    TSK_ReturnStatus status = FindOrOpenRawChunk(nullptr, server, uuid, &raw);
    if (status != TSK_OK) {
      Log("GENCHUNK: %s: Failed to open raw chunk: %s: %s\n", server->GetName(),
          KOLMUUIDText(uuid).text, TSK_ReturnStatusToString(status));
      return status;
    }
    auto sub = std::make_unique<KOLMSubChunk>();
    status = sub->BootstrapOpen(raw, server, identity, uuid);
    if (status != TSK_OK) {
      return status;
    }
    if (server->InsertChunk(sub.get(), uuid, identity)) {
      *chunk = sub.release();
      return TSK_OK;
    }
    // Nothing else should open chunks during the bootstrap; if something
    // did, its chunk is as good as ours.
  }
}

TSK_ReturnStatus KOLMFillChunkStorePtrAfterBootstrap(KOLMStoreContext* server, const ZARNUUID& uuid,
                                                     KOLMChunkStoreCore* store) {
  // Looks up the log's identity alone, so a sub-chunk of another type opened in the bootstrap is
  // not reached from here.
  KOLMChunk* found = server->FindChunk(uuid, KOLMPLogIdentity.category, KOLMPLogIdentity.type);
  if (found == nullptr) {
    return TSK_NOT_FOUND;
  }
  // The cast is unchecked; it holds because the look-ups register nothing but KOLMSubChunk objects
  // under the sub-chunk category.
  static_cast<KOLMSubChunk*>(found)->FillChunkStorePtrAfterBootstrap(store);
  return TSK_OK;
}
