// ZarnDirectoryReader: the cluster directory as the capacity and cluster-state
// helpers read it. Entries are found by a 64-byte query (first, then next),
// fetched whole by their header, and their payloads (binary expressions) read
// as the records below with the marshalling layer (expr_marshal.h).
//
// One reader is installed per process: the manager installs the plain-Linux
// one (zarn_directory_linux.h), tests install fakes. The LODEX_* calls below
// go to the installed reader and give TSK_NOT_CONNECTED without one.
// Implementations must be thread-safe; the helpers call them from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kolm/policy/expr_marshal.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

// A directory query (64 bytes, zero unless set).
//
//   bytes   field
//   0-15    owner to match
//   16-31   entry uuid to match
//   32-47   cluster uuid
//   56      entry kind
//   57      match flags (below)
struct ZarnDirQuery {
  ZARNUUID owner;
  ZARNUUID uuid;
  ZARNUUID cluster;
  uint8_t reserved0[8] = {};
  uint8_t type = 0;
  uint8_t matchFlags = 0;
  uint8_t reserved1[6] = {};
};
static_assert(sizeof(ZarnDirQuery) == 64);
static_assert(offsetof(ZarnDirQuery, cluster) == 32);
static_assert(offsetof(ZarnDirQuery, type) == 56);
static_assert(offsetof(ZarnDirQuery, matchFlags) == 57);

// A directory entry: the 64-byte header, then payloadLen bytes of payload in a
// full entry.
//
//   bytes   field
//   0-15    uuid of the object the entry describes
//   16-31   owner (the host; zero: none)
//   32-39   revision
//   40      kind in the low 7 bits
//   41      flags; 0x02 healthy
//   60-63   payload length
struct ZarnDirEntry {
  ZARNUUID uuid;
  ZARNUUID owner;
  uint64_t revision = 0;
  uint8_t type = 0;
  uint8_t flags = 0;
  uint8_t reserved[18] = {};
  uint32_t payloadLen = 0;

  uint8_t Kind() const { return type & 0x7f; }
  bool IsHealthy() const { return (flags & kHealthy) != 0; }
  const uint8_t* Payload() const { return reinterpret_cast<const uint8_t*>(this + 1); }

  static constexpr uint8_t kHealthy = 0x02;
};
static_assert(sizeof(ZarnDirEntry) == 64);
static_assert(offsetof(ZarnDirEntry, type) == 40);
static_assert(offsetof(ZarnDirEntry, payloadLen) == 60);

// Match flags the helpers send. Only the values are fixed; what 0x05 and 0x07
// select is the directory service's business (the plain-Linux reader and the
// test fakes read 0x05 as "by uuid" and 0x07 as "the first of the kind").
inline constexpr uint8_t kZarnDirMatchEntry = 0x05;
inline constexpr uint8_t kZarnDirMatchFirst = 0x07;
inline constexpr uint8_t kZarnDirMatchByUuid = 0x09;
inline constexpr uint8_t kZarnDirMatchByOwner = 0x0a;
inline constexpr uint8_t kZarnDirMatchAll = 0x0b;

// Entry kinds read by the helpers.
inline constexpr uint8_t kZarnDirKindNode = 3;
inline constexpr uint8_t kZarnDirKindDisk = 4;
inline constexpr uint8_t kZarnDirKindHealth = 7;
inline constexpr uint8_t kZarnDirKindDiskUsage = 15;
inline constexpr uint8_t kZarnDirKindDiskStatus = 16;
inline constexpr uint8_t kZarnDirKindDecomState = 24;
inline constexpr uint8_t kZarnDirKindClusterCapacity = 63;
inline constexpr uint8_t kZarnDirKindCapacityTier = 70;
inline constexpr uint8_t kZarnDirKindCapacityTierStatus = 72;

// The owner the capacity walk sends with its condition flag: zero but byte 3,
// which is 2 (the entries the service picks for it are its business).
ZARNUUID ZarnDir_ConditionOwner();

class ZarnDirectoryReader {
 public:
  virtual ~ZarnDirectoryReader() = default;

  // The header of the first entry that matches `query` (first), or of the
  // matching entry after the one *header names (next: same kind, uuid and
  // owner). An all-zero *cluster is this host's cluster and is filled in.
  // TSK_NOT_FOUND when there is none (more).
  virtual TSK_ReturnStatus FindEntryForCluster(ZARNUUID* cluster, const ZarnDirQuery& query,
                                               bool first, ZarnDirEntry* header) = 0;
  // The whole entry that `header` names (kind, uuid, owner): header and
  // payload in one allocation of exprDefaultAlloc (ZarnDir_FreeEntry).
  virtual TSK_ReturnStatus FindFullEntryByHeaderForCluster(const ZARNUUID& cluster,
                                                           const ZarnDirEntry& header,
                                                           ZarnDirEntry** entry) = 0;
  // The cluster's format version.
  virtual TSK_ReturnStatus GetZarnFormatVersion(const ZARNUUID& cluster, uint32_t* version) = 0;
};

// The process's reader; null uninstalls. A call that has the reader keeps it
// alive until it returns.
void ZarnDirectory_Install(std::shared_ptr<ZarnDirectoryReader> reader);
std::shared_ptr<ZarnDirectoryReader> ZarnDirectory_Get();

// The installed reader's calls; TSK_NOT_CONNECTED without one. `cluster` may
// be null for this host's cluster.
TSK_ReturnStatus LODEX_FindEntryForCluster(ZARNUUID* cluster, const ZarnDirQuery* query, bool first,
                                           ZarnDirEntry* header);
TSK_ReturnStatus LODEX_FindFullEntryByHeaderForCluster(const ZARNUUID* cluster,
                                                       const ZarnDirEntry* header,
                                                       ZarnDirEntry** entry);
TSK_ReturnStatus LODEX_GetZarnFormatVersion(const ZARNUUID* cluster, uint32_t* version);

// A full entry (header fields as given, payloadLen set) holding `record`
// marshalled as a structure with `fields`; for readers. Free with
// ZarnDir_FreeEntry.
TSK_ReturnStatus ZarnDir_MakeEntry(const ZarnDirEntry& header, const ExprMshFieldDesc* fields,
                                   const char* name, const void* record, ZarnDirEntry** entry);
// A copy of a full entry, in an allocation of exprDefaultAlloc.
TSK_ReturnStatus ZarnDir_CopyEntry(const ZarnDirEntry& entry, ZarnDirEntry** copy);
void ZarnDir_FreeEntry(ZarnDirEntry* entry);
// Reads the entry's payload as a structure into `record` (zeroed by the
// caller; freed with ExprMsh_DeallocStructure and the same table).
TSK_ReturnStatus ZarnDir_ReadRecord(const ZarnDirEntry& entry, const ExprMshFieldDesc* fields,
                                    const char* name, void* record);

// ---------------------------------------------------------------------------
// Payload records, read as structures (fields in table order).

// Kind 4.
struct LodexDiskEntry {
  uint64_t capacity;
  uint64_t iops;
  int64_t iopsWritePenalty;
  uint64_t throughput;
  int64_t throughputWritePenalty;
  uint64_t latency;
  uint64_t latencyDeviation;
  uint32_t reliabilityBase;
  uint32_t reliabilityExponent;
  uint64_t mtbf;
  uint64_t l2CacheCapacity;
  uint64_t l1CacheCapacity;
  bool isSsd;
  ZARNUUID ssdUuid;
  char* volumeName;  // allocated
  uint32_t formatVersion;
  char* devName;  // allocated
  uint64_t ssdCapacity;
  uint64_t qbtMuxGroup;
  bool isAllFlash;
  uint64_t maxComponents;
  uint64_t logicalCapacity;
  uint64_t physDiskCapacity;
  uint32_t dedupScope;  // 1 compression only, 2 deduplication
  uint64_t dedupMetadata;
  bool isEncrypted;
  bool isMetaRedundancy;
  uint32_t dedupAddrRatio;
};
extern const ExprMshFieldDesc lodexDiskEntryFields[];

// Kind 7.
struct LodexHealthStatusEntry {
  uint32_t healthFlags;
  uint64_t timestamp;
  uint32_t healthReason;
};
extern const ExprMshFieldDesc lodexHealthStatusEntryFields[];

// Kind 15.
struct LodexDiskUsage {
  uint64_t capacityReserved;
  uint64_t iopsReserved;
  uint64_t throughPutReserved;
  uint64_t l2CacheReserved;
  uint64_t l1CacheReserved;
  uint64_t addressSpaceSize;
  uint64_t nsAddressSpaceSize;
  uint32_t numTotalComponents;
  uint64_t physCapacityUsed;
  uint64_t logicalCapacityReserved;
  uint64_t physDiskCapacityReserved;
  uint64_t logicalCapacityRequested;
  uint64_t dgLogicalCapacityRequested;
  uint64_t physDiskCapacityRequested;
  uint64_t diskLogicalFSOverhead;
  uint64_t dgLogicalFSOverhead;
  uint64_t dgPhysicalFSOverhead;
  uint64_t diskBlkAttrOverhead;
  uint64_t dgBlkAttrOverhead;
  uint64_t dgTransientCapacityUsed;
  uint64_t diskTransientCapacityUsed;
};
extern const ExprMshFieldDesc lodexDiskUsageFields[];

// Kind 16.
struct LodexDiskStatus {
  uint64_t capacityUsed;
  uint64_t l2CacheUsed;
  uint64_t l1CacheUsed;
  uint32_t writeConsolidationRatio;
  uint64_t avgReadsPerSecond;
  uint64_t avgWritesPerSecond;
  uint64_t avgThroughPutUsed;
  uint64_t avgReadServiceTime;
  uint64_t avgReadQueueTime;
  uint64_t avgWriteServiceTime;
  uint64_t avgWriteQueueTime;
  uint64_t avgDiskReadsPerSec;
  uint64_t avgDiskWritesPerSec;
  uint64_t avgSSDReadsPerSec;
  uint64_t avgSSDWritesPerSec;
  int64_t estTimeToFailure;
  uint32_t numDataComponents;
  uint64_t logicalCapacityUsed;
  uint64_t physDiskCapacityUsed;
  uint64_t pendingWrite;
  uint64_t pendingDelete;
  uint64_t dgPendingWrite;
  uint64_t dgPendingDelete;
  uint64_t dgLogicalCapacityUsed;
  uint64_t dgAvgDataDestageBytesSec;
  uint64_t dgAvgZeroDestageBytesSec;
  uint64_t dgAvgResyncReadBytesPerSec;
  uint64_t dgAvgTotalReadBytesPerSec;
  uint64_t dgAvgRecWriteBytesPerSec;
  uint64_t dgAvgTotalWriteBytesPerSec;
  uint64_t writeBufferSize;
  uint64_t writeBufferUsage;
  uint64_t pendingUnmap;
  uint32_t numPlannedDeltaComponents;
  uint32_t numUnplannedDeltaComponents;
};
extern const ExprMshFieldDesc lodexDiskStatusFields[];

// Kind 24.
struct LodexDecomStateEntry {
  uint32_t decomState;  // 0: not decommissioning
  uint32_t decomJobType;
  ZARNUUID decomJobUuid;
  uint32_t progress;
  ZarnConfigUuidList affObjList;  // allocated
  uint32_t errorCode;
  uint32_t updateNum;
  uint32_t majorVersion;
  const char* auditReport;  // into the payload
  uint32_t numObjectsEvacuated;
  uint32_t totalObjectstoEvacuate;
  uint64_t bytesToSyncRemaining;
  uint64_t totalBytesToSync;
  bool ensureDurability;
};
extern const ExprMshFieldDesc lodexDecomStateEntryFields[];

// Kind 63.
struct LodexClusterCapacity {
  uint64_t totalRawCapacity;
  uint64_t usedRawCapacity;
  uint64_t totalLogicalCapacity;
  uint64_t usedLogicalCapacity;
  uint64_t dedupMetadataSize;
  uint64_t logicalFSOverhead;
  uint64_t blkAttrOverhead;
  uint64_t totalTransientSpace;
  uint64_t physicalTransientSpace;
};
extern const ExprMshFieldDesc lodexClusterCapacityFields[];

// Kind 3. Bit 1 of flags marks a witness host, which holds no capacity.
struct LodexNodeEntry {
  uint32_t majorVersionNum;
  uint32_t minorVersionNum;
  uint32_t flags;
  uint32_t requiredZarnMajorVersion;
  uint32_t requiredZarnMinorVersion;
  uint32_t numVorpOwnerServers;
};
extern const ExprMshFieldDesc lodexNodeEntryFields[];
inline constexpr uint32_t kLodexNodeWitness = 0x2;

// Kind 70.
struct LodexDiskCapacityTier {
  uint32_t formatVersion;
  uint64_t capacity;
  uint64_t flags;
  uint64_t fsOverhead;
  uint64_t lfsOverhead;
  uint64_t maxComponents;
  uint64_t qbtMuxGroup;
};
extern const ExprMshFieldDesc lodexDiskCapacityTierFields[];

// Kind 72.
struct LodexDiskCapacityTierStatus {
  uint32_t numComponents;
  uint32_t numDataComponents;
  uint32_t numNSComponents;
  uint64_t physCapacityUsed;
  uint64_t metadataCapacityUsed;
  uint64_t dataCapacityUsed;
  uint64_t logicalDataCapacityUsed;
  uint64_t unwrittenReservedCapacity;
  uint64_t transientCapacity;
  uint64_t addressSpaceSize;
  uint64_t nsAddressSpaceSize;
  uint64_t expectedFullProvisionedCapacity;
  uint64_t expectedFullProvisionedNSCapacity;
};
extern const ExprMshFieldDesc lodexDiskCapacityTierStatusFields[];
