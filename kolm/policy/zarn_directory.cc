/*
 * Holds the process's one ZarnDirectoryReader behind a mutex, forwards the LODEX_* lookups to it,
 * and converts records to directory entries and back. A lookup takes its own reference to the
 * reader and calls it with the lock released, so a slow lookup holds up neither other lookups nor
 * an install. Readers build entries with ZarnDir_MakeEntry from a record and its field table, and
 * callers decode the payload with ZarnDir_ReadRecord and the same table. An entry is one block of
 * exprDefaultAlloc. The field tables at the end fix each payload's layout and must stay in step
 * with the record structs.
 */
#include "kolm/policy/zarn_directory.h"

#include <cstring>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// Guards the gReader pointer only, not the reader's own state, which the reader must protect
// itself.
std::mutex gReaderMutex;
std::shared_ptr<ZarnDirectoryReader> gReader;

}  // namespace

ZARNUUID ZarnDir_ConditionOwner() {
  ZARNUUID owner;
  // Relies on a default ZARNUUID being all zero. Writing through a byte pointer puts the 2 in byte
  // 3 of memory whatever the machine's byte order.
  reinterpret_cast<uint8_t*>(&owner)[3] = 2;
  return owner;
}

void ZarnDirectory_Install(std::shared_ptr<ZarnDirectoryReader> reader) {
  std::lock_guard<std::mutex> g(gReaderMutex);
  // The old reference is dropped while the lock is held. If it was the last one, the old reader's
  // destructor runs here, so it must not call ZarnDirectory_Install or ZarnDirectory_Get, which
  // would lock the same mutex again.
  gReader = std::move(reader);
}

std::shared_ptr<ZarnDirectoryReader> ZarnDirectory_Get() {
  std::lock_guard<std::mutex> g(gReaderMutex);
  // The copy is made under the lock and adds a reference, so a reader replaced in the middle of a
  // call is destroyed only after that call lets go of it.
  return gReader;
}

TSK_ReturnStatus LODEX_FindEntryForCluster(ZARNUUID* cluster, const ZarnDirQuery* query, bool first,
                                           ZarnDirEntry* header) {
  if (query == nullptr || header == nullptr) return TSK_BAD_PARAM;
  std::shared_ptr<ZarnDirectoryReader> reader = ZarnDirectory_Get();
  if (reader == nullptr) return TSK_NOT_CONNECTED;
  ZARNUUID local;
  // With a null cluster the zero UUID in local stands in, and the UUID the reader fills in is
  // dropped with it. A caller that wants to learn the cluster's UUID must pass its own variable.
  return reader->FindEntryForCluster(cluster != nullptr ? cluster : &local, *query, first, header);
}

TSK_ReturnStatus LODEX_FindFullEntryByHeaderForCluster(const ZARNUUID* cluster,
                                                       const ZarnDirEntry* header,
                                                       ZarnDirEntry** entry) {
  if (header == nullptr || entry == nullptr) return TSK_BAD_PARAM;
  *entry = nullptr;
  // *entry is already null here, so after a missing reader the caller can still pass it to
  // ZarnDir_FreeEntry.
  std::shared_ptr<ZarnDirectoryReader> reader = ZarnDirectory_Get();
  if (reader == nullptr) return TSK_NOT_CONNECTED;
  return reader->FindFullEntryByHeaderForCluster(cluster != nullptr ? *cluster : ZARNUUID(),
                                                 *header, entry);
}

TSK_ReturnStatus LODEX_GetZarnFormatVersion(const ZARNUUID* cluster, uint32_t* version) {
  if (version == nullptr) return TSK_BAD_PARAM;
  std::shared_ptr<ZarnDirectoryReader> reader = ZarnDirectory_Get();
  if (reader == nullptr) return TSK_NOT_CONNECTED;
  return reader->GetZarnFormatVersion(cluster != nullptr ? *cluster : ZARNUUID(), version);
}

TSK_ReturnStatus ZarnDir_MakeEntry(const ZarnDirEntry& header, const ExprMshFieldDesc* fields,
                                   const char* name, const void* record, ZarnDirEntry** entry) {
  *entry = nullptr;
  // Records are small: one pass into a scratch buffer, a second only when it
  // was too short (the first then gave the size).
  std::vector<uint8_t> scratch(1024);
  // length goes in as the buffer size and comes back as the payload size. A record needing 1500
  // bytes fails the first pass with length set to 1500; the buffer grows to that and the second
  // pass fills it.
  uint32_t length = static_cast<uint32_t>(scratch.size());
  TSK_ReturnStatus status =
      ExprMsh_MshSingleStructure(fields, name, record, &length, scratch.data());
  if (status == TSK_BUFFER_TOO_SMALL) {
    scratch.resize(length);
    status = ExprMsh_MshSingleStructure(fields, name, record, &length, scratch.data());
  }
  if (status != TSK_OK) return status;
  // Header and payload share one block, because Payload() finds the payload directly behind the
  // header. A 200-byte payload takes 264 bytes and starts at offset 64.
  auto* e = static_cast<ZarnDirEntry*>(
      exprDefaultAlloc.allocate(exprDefaultAlloc.context, sizeof(ZarnDirEntry) + length));
  if (e == nullptr) return TSK_NO_MEMORY;
  *e = header;
  // Must come after the header is copied in, which would otherwise overwrite it with the caller's
  // payloadLen.
  e->payloadLen = length;
  std::memcpy(e + 1, scratch.data(), length);
  *entry = e;
  return TSK_OK;
}

// The argument must be a full entry: payloadLen bytes behind the header are read too. A bare
// header from LODEX_FindEntryForCluster can carry a nonzero payloadLen with nothing behind it, so
// it must not be passed here.
TSK_ReturnStatus ZarnDir_CopyEntry(const ZarnDirEntry& entry, ZarnDirEntry** copy) {
  const size_t size = sizeof(ZarnDirEntry) + entry.payloadLen;
  auto* e = static_cast<ZarnDirEntry*>(exprDefaultAlloc.allocate(exprDefaultAlloc.context, size));
  if (e == nullptr) {
    *copy = nullptr;
    return TSK_NO_MEMORY;
  }
  std::memcpy(static_cast<void*>(e), &entry, size);
  *copy = e;
  return TSK_OK;
}

void ZarnDir_FreeEntry(ZarnDirEntry* entry) {
  if (entry != nullptr) exprDefaultAlloc.free(exprDefaultAlloc.context, entry);
}

// Strings and lists are allocated from exprDefaultAlloc, but EXPRMSH_STRING_REF fields point into
// the entry's payload. Keep the entry until the record is no longer used.
TSK_ReturnStatus ZarnDir_ReadRecord(const ZarnDirEntry& entry, const ExprMshFieldDesc* fields,
                                    const char* name, void* record) {
  return ExprMsh_UmshSingleStructure(&exprDefaultAlloc, fields, entry.Payload(), entry.payloadLen,
                                     name, record);
}

// ---------------------------------------------------------------------------
// Record tables.

#define LODEX_FIELD(S, field, type) \
  { type, offsetof(S, field), 0, #field, nullptr, nullptr, nullptr, nullptr, sizeof #field - 1 }
// Tables are passed as bare pointers without a row count, so this all-zero row with its null name
// has to close each one.
#define LODEX_END \
  { 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0 }

#define F(field, type) LODEX_FIELD(LodexDiskEntry, field, type)
// Row order is the order of fields in the payload, so moving a row changes the format. The offset
// comes from the struct, but the type code is written by hand and must match the member's width:
// EXPRMSH_UINT64 on a uint32_t member would touch the bytes after it. volumeName and devName are
// allocated on reading and freed by ExprMsh_DeallocStructure.
const ExprMshFieldDesc lodexDiskEntryFields[] = {
    F(capacity, EXPRMSH_UINT64),
    F(iops, EXPRMSH_UINT64),
    F(iopsWritePenalty, EXPRMSH_INT64),
    F(throughput, EXPRMSH_UINT64),
    F(throughputWritePenalty, EXPRMSH_INT64),
    F(latency, EXPRMSH_UINT64),
    F(latencyDeviation, EXPRMSH_UINT64),
    F(reliabilityBase, EXPRMSH_UINT32),
    F(reliabilityExponent, EXPRMSH_UINT32),
    F(mtbf, EXPRMSH_UINT64),
    F(l2CacheCapacity, EXPRMSH_UINT64),
    F(l1CacheCapacity, EXPRMSH_UINT64),
    F(isSsd, EXPRMSH_BOOL),
    F(ssdUuid, EXPRMSH_UUID),
    F(volumeName, EXPRMSH_STRING),
    F(formatVersion, EXPRMSH_UINT32),
    F(devName, EXPRMSH_STRING),
    F(ssdCapacity, EXPRMSH_UINT64),
    F(qbtMuxGroup, EXPRMSH_UINT64),
    F(isAllFlash, EXPRMSH_BOOL),
    F(maxComponents, EXPRMSH_UINT64),
    F(logicalCapacity, EXPRMSH_UINT64),
    F(physDiskCapacity, EXPRMSH_UINT64),
    F(dedupScope, EXPRMSH_UINT32),
    F(dedupMetadata, EXPRMSH_UINT64),
    F(isEncrypted, EXPRMSH_BOOL),
    F(isMetaRedundancy, EXPRMSH_BOOL),
    F(dedupAddrRatio, EXPRMSH_UINT32),
    LODEX_END,
};
// 28 fields and the end row. The check catches a forgotten row, not a swapped one or a wrong type.
static_assert(std::size(lodexDiskEntryFields) == 29);
#undef F

#define F(field, type) LODEX_FIELD(LodexHealthStatusEntry, field, type)
const ExprMshFieldDesc lodexHealthStatusEntryFields[] = {
    F(healthFlags, EXPRMSH_UINT32),
    F(timestamp, EXPRMSH_UINT64),
    F(healthReason, EXPRMSH_UINT32),
    LODEX_END,
};
#undef F

// Here F fixes the type to 64 bits, so numTotalComponents, the one 32-bit member, spells out its
// row.
#define F(field) LODEX_FIELD(LodexDiskUsage, field, EXPRMSH_UINT64)
const ExprMshFieldDesc lodexDiskUsageFields[] = {
    F(capacityReserved),
    F(iopsReserved),
    F(throughPutReserved),
    F(l2CacheReserved),
    F(l1CacheReserved),
    F(addressSpaceSize),
    F(nsAddressSpaceSize),
    LODEX_FIELD(LodexDiskUsage, numTotalComponents, EXPRMSH_UINT32),
    F(physCapacityUsed),
    F(logicalCapacityReserved),
    F(physDiskCapacityReserved),
    F(logicalCapacityRequested),
    F(dgLogicalCapacityRequested),
    F(physDiskCapacityRequested),
    F(diskLogicalFSOverhead),
    F(dgLogicalFSOverhead),
    F(dgPhysicalFSOverhead),
    F(diskBlkAttrOverhead),
    F(dgBlkAttrOverhead),
    F(dgTransientCapacityUsed),
    F(diskTransientCapacityUsed),
    LODEX_END,
};
static_assert(std::size(lodexDiskUsageFields) == 22);
#undef F

#define F(field) LODEX_FIELD(LodexDiskStatus, field, EXPRMSH_UINT64)
// Four members are 32 bits wide and need F32: writeConsolidationRatio and the three component
// counts. estTimeToFailure is signed and is written out in full.
#define F32(field) LODEX_FIELD(LodexDiskStatus, field, EXPRMSH_UINT32)
const ExprMshFieldDesc lodexDiskStatusFields[] = {
    F(capacityUsed),
    F(l2CacheUsed),
    F(l1CacheUsed),
    F32(writeConsolidationRatio),
    F(avgReadsPerSecond),
    F(avgWritesPerSecond),
    F(avgThroughPutUsed),
    F(avgReadServiceTime),
    F(avgReadQueueTime),
    F(avgWriteServiceTime),
    F(avgWriteQueueTime),
    F(avgDiskReadsPerSec),
    F(avgDiskWritesPerSec),
    F(avgSSDReadsPerSec),
    F(avgSSDWritesPerSec),
    LODEX_FIELD(LodexDiskStatus, estTimeToFailure, EXPRMSH_INT64),
    F32(numDataComponents),
    F(logicalCapacityUsed),
    F(physDiskCapacityUsed),
    F(pendingWrite),
    F(pendingDelete),
    F(dgPendingWrite),
    F(dgPendingDelete),
    F(dgLogicalCapacityUsed),
    F(dgAvgDataDestageBytesSec),
    F(dgAvgZeroDestageBytesSec),
    F(dgAvgResyncReadBytesPerSec),
    F(dgAvgTotalReadBytesPerSec),
    F(dgAvgRecWriteBytesPerSec),
    F(dgAvgTotalWriteBytesPerSec),
    F(writeBufferSize),
    F(writeBufferUsage),
    F(pendingUnmap),
    F32(numPlannedDeltaComponents),
    F32(numUnplannedDeltaComponents),
    LODEX_END,
};
static_assert(std::size(lodexDiskStatusFields) == 36);
#undef F
#undef F32

#define F(field, type) LODEX_FIELD(LodexDecomStateEntry, field, type)
// Two lifetimes meet in this record: affObjList is allocated and must be released with
// ExprMsh_DeallocStructure, while auditReport points into the payload and dies with the entry.
const ExprMshFieldDesc lodexDecomStateEntryFields[] = {
    F(decomState, EXPRMSH_UINT32),
    F(decomJobType, EXPRMSH_UINT32),
    F(decomJobUuid, EXPRMSH_UUID),
    F(progress, EXPRMSH_UINT32),
    F(affObjList, EXPRMSH_UUID_LIST),
    F(errorCode, EXPRMSH_UINT32),
    F(updateNum, EXPRMSH_UINT32),
    F(majorVersion, EXPRMSH_UINT32),
    F(auditReport, EXPRMSH_STRING_REF),
    F(numObjectsEvacuated, EXPRMSH_UINT32),
    F(totalObjectstoEvacuate, EXPRMSH_UINT32),
    F(bytesToSyncRemaining, EXPRMSH_UINT64),
    F(totalBytesToSync, EXPRMSH_UINT64),
    F(ensureDurability, EXPRMSH_BOOL),
    LODEX_END,
};
static_assert(std::size(lodexDecomStateEntryFields) == 15);
#undef F

#define F(field) LODEX_FIELD(LodexClusterCapacity, field, EXPRMSH_UINT64)
// The rows run left to right, then down: total before used, raw before logical.
const ExprMshFieldDesc lodexClusterCapacityFields[] = {
    F(totalRawCapacity),       F(usedRawCapacity),
    F(totalLogicalCapacity),   F(usedLogicalCapacity),
    F(dedupMetadataSize),      F(logicalFSOverhead),
    F(blkAttrOverhead),        F(totalTransientSpace),
    F(physicalTransientSpace), LODEX_END,
};
static_assert(std::size(lodexClusterCapacityFields) == 10);
#undef F

#define F(field) LODEX_FIELD(LodexNodeEntry, field, EXPRMSH_UINT32)
// No size check follows this table, so a member added to LodexNodeEntry without a row here still
// compiles and is simply not marshalled.
const ExprMshFieldDesc lodexNodeEntryFields[] = {
    F(majorVersionNum),          F(minorVersionNum),     F(flags),  F(requiredZarnMajorVersion),
    F(requiredZarnMinorVersion), F(numVorpOwnerServers), LODEX_END,
};
#undef F

#define F(field) LODEX_FIELD(LodexDiskCapacityTier, field, EXPRMSH_UINT64)
// formatVersion is the only 32-bit member and so bypasses F.
const ExprMshFieldDesc lodexDiskCapacityTierFields[] = {
    LODEX_FIELD(LodexDiskCapacityTier, formatVersion, EXPRMSH_UINT32),
    F(capacity),
    F(flags),
    F(fsOverhead),
    F(lfsOverhead),
    F(maxComponents),
    F(qbtMuxGroup),
    LODEX_END,
};
#undef F

#define F(field) LODEX_FIELD(LodexDiskCapacityTierStatus, field, EXPRMSH_UINT64)
#define F32(field) LODEX_FIELD(LodexDiskCapacityTierStatus, field, EXPRMSH_UINT32)
// The three component counts are 32-bit and the ten sizes after them 64-bit; with the end row that
// makes the 14 checked below.
const ExprMshFieldDesc lodexDiskCapacityTierStatusFields[] = {
    F32(numComponents),
    F32(numDataComponents),
    F32(numNSComponents),
    F(physCapacityUsed),
    F(metadataCapacityUsed),
    F(dataCapacityUsed),
    F(logicalDataCapacityUsed),
    F(unwrittenReservedCapacity),
    F(transientCapacity),
    F(addressSpaceSize),
    F(nsAddressSpaceSize),
    F(expectedFullProvisionedCapacity),
    F(expectedFullProvisionedNSCapacity),
    LODEX_END,
};
static_assert(std::size(lodexDiskCapacityTierStatusFields) == 14);
#undef F
#undef F32
#undef LODEX_FIELD
#undef LODEX_END
