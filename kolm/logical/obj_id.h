// Object ids of a volume snapshot, handed out from the nextObjId of its
// snapshot record directly in the log's shared VolSnap cache, outside any
// transaction: an id once handed out is never handed out again.
#pragma once

#include <cstdint>

#include "kolm/logical/tuple_cache.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

namespace KOLMLogical {

// Ids below this belong to the volume's own objects (2 to 6) or are never
// handed out (7 to 19).
constexpr uint64_t kFirstUserObjId = 20;

// The id a stored nextObjId hands out: 7 to 19 become 20.
constexpr uint64_t KOLMObjIdFor(uint64_t nextObjId) {
  return nextObjId >= 7 && nextObjId < kFirstUserObjId ? kFirstUserObjId : nextObjId;
}

// Under `objIdMtx`: reads the snapshot record {store, volume, snapId} through
// the shared VolSnap cache and `tree`, hands out KOLMObjIdFor(nextObjId) and
// stores id + 1 as the record's nextObjId in the shared cache. A snapshot
// without a record is TSK_NOT_FOUND, and no record is made. When the shared
// cache gained an entry, its 744 bytes are claimed (blocking) from the shared
// cache's admission controller, when it has one: a refused claim is
// TSK_NO_RESOURCES (the id stays handed out).
TSK_ReturnStatus KOLMAllocObjId(KOLMMutex* objIdMtx, SharedTupleCache* shared,
                                const ZARNUUID& store, KOLMVolSnapTree* tree,
                                const ZARNUUID& volume, uint64_t snapId, uint64_t* id);

}  // namespace KOLMLogical
