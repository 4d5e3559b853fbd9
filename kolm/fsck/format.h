// The volume-store format: a working store from an empty back end, in the
// single-store layout (one store of type ONE_GCS) or the three-store layout
// (ROOT_MCS, DCS and MCS), with the physical log, every store's chunk
// skeleton and superblock with its empty trees, and the index records that
// name the metadata and data stores. Runs on the calling fiber of the format
// command, on a server that does not serve yet.
#pragma once

#include <cstdint>
#include <cstdio>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

class KOLMChunk;
class KOLMPhysicalTxn;
class KOLMLogicalContext;

namespace KOLMFormat {

// Formats a new store with the server's parameters: single store when their
// oneGcs flag is set, else three stores. With a non-zero rootMcsUuid the root
// object takes that UUID. Progress goes to the log; on failure the line
// "ERROR: Failed to format kolm store: <status>" also goes to `out`, and
// every store and object the format created is removed again. On success
// the stores are registered with the server, the root store first.
// REQUIRES: called inside a fiber; the server has its back end and block
// cache and is not started.
TSK_ReturnStatus CreateInstance(KOLMLogicalContext* server, FILE* out);

// The rootChunkUUID (bytes 56 to 71) of block 1 of the raw chunk `raw`.
// REQUIRES: called inside a fiber.
TSK_ReturnStatus KOLMGetRootChunkUUID(KOLMLogicalContext* server, const ZARNUUID& raw,
                                      ZARNUUID* root);

// A metadata chunk store (type MCS, its metadata payload only) in a new
// object, for the physical self-tests: its UUID and MetaPayload concat chunk.
// REQUIRES: called inside a fiber, on a formatted server.
TSK_ReturnStatus CreateTestChunk(KOLMLogicalContext* server, ZARNUUID* uuid, KOLMChunk** chunk);

}  // namespace KOLMFormat

// Creates the typed tree of block type `type` (33 to 49) in `chunk` and gives
// its root block; TSK_BAD_PARAM for another type.
// REQUIRES: called inside a fiber, in a begun write transaction.
TSK_ReturnStatus KOLMFormatCreateTree(uint8_t type, KOLMPhysicalTxn* txn, KOLMChunk* chunk,
                                      uint64_t* root);
