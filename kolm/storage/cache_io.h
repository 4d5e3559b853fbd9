// What the block and data caches share: the batched I/O (ranges of chunks mapped onto their
// raw pieces and read or written as one asynchronous batch through a server's back end) and
// the text of a (chunk, block) key. Stateless; each call uses the calling fiber's batch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kolm/runtime/status.h"

class KOLMChunk;
class KOLMStoreContext;

// `length` bytes at byte `offset` of `chunk`, to or from `buffer`.
struct KOLMCacheIORange {
  KOLMChunk* chunk;
  uint64_t offset;
  uint64_t length;
  void* buffer;
};

// Maps every range through its chunk and runs all pieces as one batch through `server`'s back
// end, merging adjacent pieces up to the process manager's I/O vector limit. The status of the
// first mapping failure (nothing is then submitted) or of the batch. Nothing for no ranges.
// REQUIRES: called inside a fiber; buffers, offsets and lengths meet the back end's alignment.
TSK_ReturnStatus KOLMCacheBatchIO(KOLMStoreContext* server,
                                  const std::vector<KOLMCacheIORange>& ranges, bool write);

// "<kind> {[ <chunk UUID> <category name> (<category>) <type name> (<type>)], <block> }" into
// `buf`, cut to size - 1 characters; "<kind> {[ none ], <block> }" without a chunk.
void KOLMCacheChunkBlockKeyText(const char* kind, const KOLMChunk* chunk, uint64_t blockNum,
                                char* buf, size_t size);
