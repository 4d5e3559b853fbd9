// Capacity and cluster-state helpers over the installed directory reader
// (zarn_directory.h) and information tree (zarn_info_tree.h): the cluster's
// total and used capacity, file-system overheads, whether the cluster
// encrypts, a host's node type, disk health and host options.
//
// A cluster UUID is passed as its two words; all zero means this host's
// cluster. Capacity helpers never leave partial sums: on failure every given
// output is 0 and one warning line says why. All block in the reader and the
// tree; fibers call them on helper threads. Thread-safe.
#pragma once

#include <cstdint>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

// The single-tier switch (a process setting, "1", "true", "yes" or "on").
inline constexpr const char* kZarnSingleTierSetting = "singleTierCluster";

// Zarn_GetCapacityIgnoreEntity with no entity. totalRaw and usedRaw are
// required (TSK_BAD_PARAM), the others may be null.
TSK_ReturnStatus Zarn_GetCapacity(uint64_t cluster0, uint64_t cluster1, uint64_t* totalRaw,
                                  uint64_t* usedRaw, uint64_t* totalLogical, uint64_t* usedLogical,
                                  uint64_t* dedupMetadata);
// Zarn_GetCapacityWithCondition with the condition flag clear.
TSK_ReturnStatus Zarn_GetCapacityIgnoreEntity(uint64_t cluster0, uint64_t cluster1,
                                              uint64_t* totalRaw, uint64_t* usedRaw,
                                              uint64_t* totalLogical, uint64_t* usedLogical,
                                              uint64_t* dedupMetadata, const ZARNUUID* entity);
// A single-tier cluster is answered by Zarn2_GetCapacityWithCondition; with a
// format version above 12 and neither an entity nor the condition, the cluster
// capacity record; else the sum over the counted disks: not an SSD, healthy
// with a healthy cache, not on a witness host, encrypted when the cluster
// encrypts, and (with an entity) not owned by, cached on or being the entity.
// The condition asks the directory for the disks of the condition owner.
TSK_ReturnStatus Zarn_GetCapacityWithCondition(uint64_t cluster0, uint64_t cluster1,
                                               uint64_t* totalRaw, uint64_t* usedRaw,
                                               uint64_t* totalLogical, uint64_t* usedLogical,
                                               uint64_t* dedupMetadata, const ZARNUUID* entity,
                                               bool condition);

// Offered to the rest of the system.

// Zarn_GetCapacityIgnoreEntity (no entity), then Zarn_GetFSOverhead.
TSK_ReturnStatus Zarn_GetCapacityAndFSOverhead(
    uint64_t cluster0, uint64_t cluster1, uint64_t* totalRaw, uint64_t* usedRaw,
    uint64_t* totalLogical, uint64_t* usedLogical, uint64_t* dedupMetadata, uint64_t* fsOverhead,
    uint64_t* blkAttrOverhead, uint64_t* transientLogical, uint64_t* transientPhysical);
// Above format version 12 the cluster capacity record's overheads; else the
// walk over the disk usages (a deduplicating disk group counted once).
TSK_ReturnStatus Zarn_GetFSOverhead(uint64_t cluster0, uint64_t cluster1, uint64_t* fsOverhead,
                                    uint64_t* blkAttrOverhead, uint64_t* transientLogical,
                                    uint64_t* transientPhysical);
// The capacity of a single-tier cluster: the capacity tiers' sum; the
// logical outputs are 0.
TSK_ReturnStatus Zarn2_GetCapacityWithCondition(uint64_t cluster0, uint64_t cluster1,
                                                uint64_t* totalRaw, uint64_t* usedRaw,
                                                uint64_t* totalLogical, uint64_t* usedLogical,
                                                const ZARNUUID* entity, bool condition);
// The single-tier switch of the process settings (the UUID is not used).
bool IsSingleTierCluster(uint64_t cluster0, uint64_t cluster1);
// Whether the cluster's format version is above 12; false on failure.
bool Zarn_IsVFVCSDCompatible(uint64_t cluster0, uint64_t cluster1);
// Fills in this host's cluster for a zero UUID.
TSK_ReturnStatus Zarn_GetServerClusterUUIDIfNull(ZARNUUID* cluster);
// The tree's "/tskModules/zarnutil/EnforceEncryptedPlacement"; false on failure.
bool ZarnIsEncryptedCluster();
// The flags of the node's record (bit 1: witness).
TSK_ReturnStatus ZarnGetNodeType(uint64_t cluster0, uint64_t cluster1, const ZARNUUID& node,
                                 uint32_t* type);
// The disk's cache SSD, whether it is an SSD, and whether its dedupScope is 2
// and 1. A disk that is not found gives 0 and leaves the outputs untouched.
TSK_ReturnStatus ZARNGetSsdUuidDetails(uint64_t cluster0, uint64_t cluster1, const ZARNUUID& disk,
                                       ZARNUUID* ssdUuid, bool* isSsd, bool* dedupScope2,
                                       bool* dedupScope1);
// Seven items of the disk's status record (this host's cluster).
TSK_ReturnStatus ZARNGetLODEXDiskStatusItemsForEfficiencyCalc(
    const ZARNUUID& disk, uint64_t* dgLogicalCapacityUsed, uint64_t* physDiskCapacityUsed,
    uint64_t* dgPendingDelete, uint64_t* dgPendingWrite, uint64_t* logicalCapacityUsed,
    uint64_t* pendingDelete, uint64_t* pendingWrite);
// The host option "ZARN.<option>" through "/config/ZARN/intOpts/<option>".
TSK_ReturnStatus GetJekConfigOptionIntValue(const char* option, int64_t* value);
// The disk's logical-to-physical ratio, 1.0 to 10.0 (1.0 unless the host
// option TolpEnableStepFix is on). Differences that would go below zero count
// as 0.
double ZARNGetDedupRatioForPTS(const ZARNUUID& disk, uint64_t adjustment, bool dedup,
                               bool compression);
