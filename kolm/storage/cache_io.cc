/*
 * Turns chunk ranges into one asynchronous batch and formats (chunk, block) keys as text. A batch
 * takes three steps: the ranges are mapped to raw pieces, each piece is added to the batch through
 * its own chunk, and the server's back end submits the whole. A failure in the first two steps, or
 * a server without a back end, returns before the submit call.
 */
#include "kolm/storage/cache_io.h"

#include <limits.h>

#include <cstdio>

#include "kolm/runtime/fiber_aio.h"
#include "kolm/storage/backend.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/process_context.h"
#include "kolm/storage/store_context.h"

TSK_ReturnStatus KOLMCacheBatchIO(KOLMStoreContext* server,
                                  const std::vector<KOLMCacheIORange>& ranges, bool write) {
  if (ranges.empty()) {
    return TSK_OK;
  }
  std::vector<KOLMFileRawExt> pieces;
  pieces.reserve(ranges.size());
  for (const KOLMCacheIORange& r : ranges) {
    const TSK_ReturnStatus status = r.chunk->GetRawMapping(r.offset, r.length, r.buffer, &pieces);
    if (status != TSK_OK) {
      return status;
    }
  }
  const KOLMProcessContext* manager = KOLMGetProcessContext();
  // Without a process context the merge limit falls back to the platform's IOV_MAX.
  const unsigned maxMerge = manager != nullptr ? manager->maxIoVectors : IOV_MAX;
  // Sized by pieces, not ranges, since the mapping decides how many pieces a range yields.
  KOLMFiberAIO batch(static_cast<unsigned>(pieces.size()), maxMerge);
  for (const KOLMFileRawExt& p : pieces) {
    KOLMFileIOInfo io;
    io.offset = p.rawOffset;
    io.length = p.length;
    io.mode = KOLMFileIOInfo::kPlain;
    io.buffer = p.buffer;
    const TSK_ReturnStatus status = p.chunk->AIOAddExtent(&batch, p.rawOffset, p.length, write, io);
    if (status != TSK_OK) {
      return status;
    }
  }
  KOLMObjStoreBackend::Backend* backend = server->GetBackend();
  if (backend == nullptr) {
    return TSK_INVALID_STATE;
  }
  return backend->AIODescSubmit(&batch, -1);
}

void KOLMCacheChunkBlockKeyText(const char* kind, const KOLMChunk* chunk, uint64_t blockNum,
                                char* buf, size_t size) {
  if (size == 0) {
    return;
  }
  if (chunk == nullptr) {
    snprintf(buf, size, "%s {[ none ], %lu }", kind, blockNum);
    return;
  }
  const KOLMChunkIdentity id = chunk->GetIdentity();
  const char* typeName = KOLMChunkTypeName(id);
  // A type without a name prints as "(null)", but its number still follows.
  snprintf(buf, size, "%s {[ %s %s (%u) %s (%u)], %lu }", kind, KOLMUUIDText(chunk->GetUUID()).text,
           KOLMChunkCategoryName(id.category), id.category,
           typeName != nullptr ? typeName : "(null)", static_cast<unsigned>(id.type), blockNum);
}
