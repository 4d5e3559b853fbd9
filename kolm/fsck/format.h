// The volume-store format: a working store from an empty back end, in the
// single-store layout (one store of type ONE_GCS) or the three-store layout
// (ROOT_MCS, DCS and MCS), with the physical log, every store's chunk
// skeleton and superblock with its empty trees, the index records that name
// the metadata and data stores, the logical log, and the management volume
// with its generated directories. Runs on the calling fiber of the format
// command, on a server that does not serve yet.
#pragma once

#include <cstdint>
#include <cstdio>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

class KOLMChunk;
class KOLMPhysicalTxn;
class KOLMLogicalContext;
class KOLMVolContext;

namespace KOLMFormat {

// Formats a new store with the server's parameters: single store when their
// oneGcs flag is set, else three stores. With a non-zero rootMcsUuid the root
// object takes that UUID. Progress goes to the log; on failure the line
// "ERROR: Failed to format kolm store: <status>" also goes to `out`, and
// every store and object the format created is removed again. On success
// the stores are registered with the server, the root store first, its
// logical log is open, and it knows the management volume (its UUID, also
// in bytes 273 to 288 of the metadata store's superblock, and the ids of
// its root directories).
// REQUIRES: called inside a fiber; the server has its back end and block
// cache and is not started.
TSK_ReturnStatus CreateInstance(KOLMVolContext* server, FILE* out);

// The management volume's UUID as the metadata store's superblock holds it
// (all zero for a store formatted without one).
// REQUIRES: called inside a fiber; the metadata store is registered.
TSK_ReturnStatus ReadMgmtVolUUID(KOLMLogicalContext* server, ZARNUUID* uuid);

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
