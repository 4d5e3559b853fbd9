// Growth of a chunk store's metadata payload (with its reference-count
// blocks) and data payload (with its bitmap and bitmap-summary blocks):
// offline in transactions of its own, or online, one step inside an
// allocating transaction. Payloads never shrink. The growth switch is one
// process-wide flag; everything else runs on the calling fiber.
#pragma once

#include <cstdint>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

class KOLMChunkStore;
class KOLMPhysicalTxn;
class KOLMLogicalContext;

namespace KOLMFormat {

// Offline growth by `blocks`: concat type 4 grows the metadata payload by
// blocks metadata blocks, type 5 the data payload by blocks data blocks
// rounded up to whole bitmap spans; any other type is TSK_BAD_PARAM and
// changes nothing.
// REQUIRES: called inside a fiber.
TSK_ReturnStatus GrowConcatPayload(KOLMLogicalContext* server, const ZARNUUID& store,
                                   uint64_t blocks, uint8_t concatType);
// One online step in the caller's transaction: the metadata payload by the
// parameters' online metadata growth, or the data payload by their online
// data growth.
// REQUIRES: called inside a fiber, in `txn`, begun.
TSK_ReturnStatus GrowConcatPayloadOnline(KOLMLogicalContext* server, KOLMPhysicalTxn* txn,
                                         const ZARNUUID& store, bool metadata);

// Largest metadata growth linked in one transaction: M x entries per
// reference-count block x 989 bytes.
uint64_t KOLMMetaPayloadSizeLimit(uint64_t metaBlkSize);

// The growth switch, on at start.
bool ShouldGrow();
void EnableGrow();
void DisableGrow();

// Installs the online growth as the chunk layer's payload-growth hook. The
// hook grows only while the switch is on, only a store that has the payload,
// and for metadata only when that payload's own free list is empty (the
// chunk layer calls it for any chunk whose list ran out). Installed when the
// library loads; calling it again is harmless.
void InstallPayloadGrowth();

}  // namespace KOLMFormat

// The growth steps on a store found by UUID (in the server's registry or
// through its registered chunks). `txn` null: transactions of their own (data
// growth one of 1024 pages; metadata growth one for the extents and one per
// batch of free-list links). `bytes` of data growth are whole bitmap spans.
// A growth that fails after it changed blocks marks its transaction failed,
// so that the half change never becomes durable.
// REQUIRES: called inside a fiber.
TSK_ReturnStatus KOLMFormatGrowDataPayload(KOLMLogicalContext* server, KOLMPhysicalTxn* txn,
                                           const ZARNUUID& store, uint64_t bytes);
TSK_ReturnStatus KOLMFormatGrowMetaPayload(KOLMLogicalContext* server, KOLMPhysicalTxn* txn,
                                           const ZARNUUID& store, uint64_t bytes);

// The chunk store of `uuid`: the server's root store, the store of its
// registered root raw chunk, or the registry's (which opens a closed store).
TSK_ReturnStatus KOLMFormatFindStore(KOLMLogicalContext* server, const ZARNUUID& uuid,
                                     KOLMChunkStore** store);
