/*
 * Answers how much capacity a cluster has, how much is in use, and how much goes to file system,
 * block attribute and transient overhead. Each question picks a source: above format version 12 a
 * single cluster-wide record holds the totals, otherwise a walk over directory entries adds them
 * up disk by disk, and a cluster set as single-tier is summed from its capacity tier entries. A
 * walk fetches a header, then the full entry, then unmarshals its record, and drops disks that are
 * excluded, unhealthy or on witness hosts, as the walk requires. Sums are gathered in locals and
 * zeroed on failure, so a half-finished walk does not reach the caller as a total. The transient
 * overhead is also divided by an efficiency ratio worked out from disk status counters and a
 * configuration option.
 */
#include "kolm/policy/zarn_capacity.h"

#include <strings.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kolm/platform/log.h"
#include "kolm/policy/zarn_directory.h"
#include "kolm/policy/zarn_info_tree.h"
#include "kolm/runtime/settings.h"

namespace {

// One of these bits is enough to fail a disk: flags 0x20 give 0x20 & 0x70 = 0x20, unhealthy, while
// 0x0f gives 0 and passes.
constexpr uint32_t kLodexHealthBadFlags = 0x70;

const char* StatusText(TSK_ReturnStatus status) { return TSK_ReturnStatusToString(status); }

ZARNUUID MakeUUID(uint64_t word0, uint64_t word1) {
  ZARNUUID u;
  u.words[0] = word0;
  u.words[1] = word1;
  return u;
}

void Zero(uint64_t* out) {
  if (out != nullptr) *out = 0;
}

// A full entry of the directory, freed when it goes.
class FullEntry {
 public:
  FullEntry() = default;
  // Also runs when no entry was fetched, in which case it hands over null.
  ~FullEntry() { ZarnDir_FreeEntry(entry_); }
  // Two copies would hold the same pointer and both free it, so copying is disabled.
  FullEntry(const FullEntry&) = delete;
  FullEntry& operator=(const FullEntry&) = delete;
  // Hands the address to a lookup to fill. The old entry is freed first and the pointer cleared,
  // so that a lookup which fails without writing does not leave a freed pointer for the destructor
  // to free again.
  ZarnDirEntry** out() {
    ZarnDir_FreeEntry(entry_);
    entry_ = nullptr;
    return &entry_;
  }
  // There is no null check here, so use it after a lookup through out() has returned TSK_OK.
  const ZarnDirEntry& operator*() const { return *entry_; }

 private:
  ZarnDirEntry* entry_ = nullptr;
};

// An unmarshalled record, freed with its table when it goes.
template <typename R>
class Record {
 public:
  // The field table must describe R exactly: both the unmarshalling and the freeing go by it. The
  // table and the name are kept as pointers and must outlive the record.
  Record(const ExprMshFieldDesc* fields, const char* name) : fields_(fields), name_(name) {}
  ~Record() { ExprMsh_DeallocStructure(&exprDefaultAlloc, fields_, &value_); }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  TSK_ReturnStatus Read(const ZarnDirEntry& entry) {
    // What an earlier Read left is released before it is overwritten. Clearing the value
    // afterwards matters too, because the destructor frees by the same table and would otherwise
    // meet the old pointers again if the new read fails early.
    ExprMsh_DeallocStructure(&exprDefaultAlloc, fields_, &value_);
    value_ = {};
    return ZarnDir_ReadRecord(entry, fields_, name_, &value_);
  }
  // Before a successful Read the fields are zero, so a caller has to check the status first to
  // tell a real zero from an unread one.
  const R* operator->() const { return &value_; }

 private:
  const ExprMshFieldDesc* fields_;
  const char* name_;
  R value_ = {};
};

// Owner and uuid keep their defaults here; a caller that wants to match on them sets them and the
// matching flag.
ZarnDirQuery Query(uint8_t kind, uint8_t matchFlags, const ZARNUUID& cluster) {
  ZarnDirQuery q;
  q.type = kind;
  q.matchFlags = matchFlags;
  q.cluster = cluster;
  return q;
}

ZarnDirQuery UuidQuery(uint8_t kind, uint8_t matchFlags, const ZARNUUID& uuid,
                       const ZARNUUID& cluster) {
  ZarnDirQuery q = Query(kind, matchFlags, cluster);
  q.uuid = uuid;
  return q;
}

// The first entry of `query`, whole.
TSK_ReturnStatus FindOne(ZARNUUID cluster, const ZarnDirQuery& query, FullEntry* entry) {
  // The cluster is taken by value because its address goes to the lookups: anything they write
  // through it is seen by the second lookup but not by the caller.
  ZarnDirEntry header;
  // Passing true starts a new search, so the first match is taken. The header found here is then
  // the key for fetching the full entry, which is why both calls must name the same cluster.
  TSK_ReturnStatus status = LODEX_FindEntryForCluster(&cluster, &query, true, &header);
  if (status != TSK_OK) return status;
  return LODEX_FindFullEntryByHeaderForCluster(&cluster, &header, entry->out());
}

// The tree's signature against this build's, on every call.
TSK_ReturnStatus CheckSig() {
  ZarnInfoTree* tree = ZarnInfoTree_Get();
  if (tree == nullptr) return TSK_OK;  // no tree to disagree with
  char kernelDate[kJekBuildDateSize] = {};
  const char* ownDate = "";
  TSK_ReturnStatus status = tree->CheckSig(kernelDate, &ownDate);
  if (status != TSK_OK) {
    // The buffer was filled outside this function, so its last byte is forced to a terminator
    // before it is printed as a string.
    kernelDate[kJekBuildDateSize - 1] = '\0';
    Warning("JEK MD5 signature mismatch. Teskel builton %s (my build date: %s)\n", kernelDate,
            ownDate != nullptr ? ownDate : "");
  }
  return status;
}

// Whether the disk (or SSD) `uuid` is healthy: its health entry exists and is
// marked healthy, its owner is not being decommissioned and its health flags
// have none of 0x70. Every failure counts as unhealthy.
bool DiskHealthy(const ZARNUUID& cluster, const ZARNUUID& uuid) {
  // Two lookups are needed: the health entry of the disk first, since it names the owner, then the
  // decommission state of that owner. False can therefore mean either a bad disk or a directory
  // read that failed; the log line tells them apart.
  const KOLMUUIDText text(uuid);
  FullEntry health;
  TSK_ReturnStatus status =
      FindOne(cluster, UuidQuery(kZarnDirKindHealth, kZarnDirMatchEntry, uuid, cluster), &health);
  if (status != TSK_OK) {
    Warning("Failed to query health entry for disk %s: %s\n", text.text, StatusText(status));
    return false;
  }
  // This tests the mark on the entry itself, which needs no unmarshalling; the flags inside the
  // record are tested at the end.
  if (!(*health).IsHealthy()) return false;
  const ZARNUUID owner = (*health).owner;
  const KOLMUUIDText ownerText(owner);
  FullEntry decomEntry;
  status = FindOne(cluster, UuidQuery(kZarnDirKindDecomState, kZarnDirMatchEntry, owner, cluster),
                   &decomEntry);
  if (status != TSK_OK) {
    Warning("Failed to query decom state for node %s: %s\n", ownerText.text, StatusText(status));
    return false;
  }
  Record<LodexDecomStateEntry> decom(lodexDecomStateEntryFields, "LodexDecomStateEntry");
  if ((status = decom.Read(*decomEntry)) != TSK_OK) {
    Warning("Failed to unmarshall decom state for node %s: %s\n", ownerText.text,
            StatusText(status));
    return false;
  }
  // Any state other than 0 rules out every disk of that owner.
  if (decom->decomState != 0) return false;
  Record<LodexHealthStatusEntry> record(lodexHealthStatusEntryFields, "LodexHealthStatusEntry");
  if ((status = record.Read(*health)) != TSK_OK) {
    Warning("Failed to unmarshall health entry for disk %s: %s\n", text.text, StatusText(status));
    return false;
  }
  return (record->healthFlags & kLodexHealthBadFlags) == 0;
}

// Whether the owner is a witness host; a failed read is returned.
TSK_ReturnStatus IsWitness(const ZARNUUID& cluster, const ZARNUUID& owner, bool* witness) {
  // Starting at 0 matters: ZarnGetNodeType writes the type on success alone, so after a failed
  // read the answer is false and means nothing until the status is checked.
  uint32_t type = 0;
  TSK_ReturnStatus status = ZarnGetNodeType(cluster.words[0], cluster.words[1], owner, &type);
  *witness = (type & kLodexNodeWitness) != 0;
  return status;
}

// The disk-walk query of the capacity sums.
ZarnDirQuery WalkQuery(uint8_t kind, const ZARNUUID& cluster, bool condition) {
  ZarnDirQuery q = Query(kind, kZarnDirMatchAll, cluster);
  if (condition) {
    // The owner match replaces the match-all flag rather than being added to it, so the walk is
    // narrowed to entries of the condition owner.
    q.owner = ZarnDir_ConditionOwner();
    q.matchFlags = kZarnDirMatchByOwner;
  }
  return q;
}

// A null or none entity matches nothing. Without the IsNone test, a none entity would equal an
// unset uuid, such as an empty SSD field, and drop that disk from the sum.
bool IsEntity(const ZARNUUID* entity, const ZARNUUID& u) {
  return entity != nullptr && !entity->IsNone() && *entity == u;
}

struct Sums {
  uint64_t totalRaw = 0;
  uint64_t usedRaw = 0;
  uint64_t totalLogical = 0;
  uint64_t usedLogical = 0;
  uint64_t dedupMetadata = 0;
};

// The record of a disk-keyed entry (kind 16 or 72, by the disk's uuid).
template <typename R>
TSK_ReturnStatus ReadDiskRecord(const ZARNUUID& cluster, uint8_t kind, const ZARNUUID& disk,
                                const char* queryMessage, const char* unmarshalMessage,
                                Record<R>* record) {
  // The entry is released on return while the record stays with the caller. Both messages are
  // prefixes: the disk's uuid and the status text are appended to them.
  FullEntry entry;
  TSK_ReturnStatus status =
      FindOne(cluster, UuidQuery(kind, kZarnDirMatchByUuid, disk, cluster), &entry);
  const KOLMUUIDText text(disk);
  if (status != TSK_OK) {
    Warning("%s%s: %s\n", queryMessage, text.text, StatusText(status));
    return status;
  }
  if ((status = record->Read(*entry)) != TSK_OK) {
    Warning("%s%s: %s\n", unmarshalMessage, text.text, StatusText(status));
  }
  return status;
}

// The per-disk sum.
TSK_ReturnStatus PerDiskSum(ZARNUUID cluster, const ZARNUUID* entity, bool condition, Sums* sums) {
  // A signature mismatch ends the sum before any entry is read.
  TSK_ReturnStatus status = CheckSig();
  if (status != TSK_OK) return status;
  const bool encrypted = ZarnIsEncryptedCluster();
  const ZarnDirQuery query = WalkQuery(kZarnDirKindDisk, cluster, condition);
  // The same header is passed to every lookup of the walk, so it lives outside the loop, while
  // entries and records are built and freed once per turn.
  ZarnDirEntry header;
  // A continue still runs the loop's step, so skipping the first disk does not restart the walk.
  for (bool first = true;; first = false) {
    status = LODEX_FindEntryForCluster(&cluster, &query, first, &header);
    // Running out of entries is the normal end. A cluster without disk entries thus returns TSK_OK
    // with sums of 0.
    if (status == TSK_NOT_FOUND) {
      status = TSK_OK;
      break;
    }
    if (status != TSK_OK) break;
    FullEntry entry;
    if ((status = LODEX_FindFullEntryByHeaderForCluster(&cluster, &header, entry.out())) !=
        TSK_OK) {
      Warning("Failed to retrieve full disk entry: %s\n", StatusText(status));
      break;
    }
    Record<LodexDiskEntry> disk(lodexDiskEntryFields, "LodexDiskEntry");
    if ((status = disk.Read(*entry)) != TSK_OK) {
      Warning("Failed to unmarshal disk entry: %s\n", StatusText(status));
      break;
    }
    // An entity can name a host, an SSD or a single disk. Naming an SSD drops each disk that
    // refers to it. The test comes before the health and status reads, so an excluded disk cannot
    // make the sum fail through them.
    if (IsEntity(entity, header.owner) || IsEntity(entity, disk->ssdUuid) ||
        IsEntity(entity, header.uuid)) {
      continue;
    }
    // SSDs add no capacity of their own. Where encryption is enforced, unencrypted disks are left
    // out as well.
    if ((encrypted && !disk->isEncrypted) || disk->isSsd) continue;
    // A disk counts while both it and its SSD are healthy. A failed health read just skips the
    // disk, whereas a failed node or status read further down ends the whole sum.
    if (!DiskHealthy(cluster, header.uuid) || !DiskHealthy(cluster, disk->ssdUuid)) continue;
    bool witness = false;
    if ((status = IsWitness(cluster, header.owner, &witness)) != TSK_OK) {
      Warning("Failed to retrieve node entry: %s\n", StatusText(status));
      break;
    }
    if (witness) continue;
    Record<LodexDiskStatus> diskStatus(lodexDiskStatusFields, "LodexDiskStatus");
    if ((status = ReadDiskRecord(cluster, kZarnDirKindDiskStatus, header.uuid,
                                 "Error querying LODEX for disk status for disk ",
                                 "Error unmarshalling LODEX disk status for disk ", &diskStatus)) !=
        TSK_OK) {
      break;
    }
    // Everything that can fail has been read by now, so a disk adds all five amounts or none, and
    // used space is not counted without its matching total.
    sums->totalRaw += disk->capacity;
    sums->totalLogical += disk->logicalCapacity;
    sums->dedupMetadata += disk->dedupMetadata;
    sums->usedRaw += diskStatus->capacityUsed;
    sums->usedLogical += diskStatus->logicalCapacityUsed;
  }
  if (status != TSK_OK) {
    Warning("Error getting total raw capacity: %s\n", StatusText(status));
  }
  return status;
}

// The cluster capacity record.
TSK_ReturnStatus ClusterCapacity(const ZARNUUID& cluster, Record<LodexClusterCapacity>* record) {
  // The record is keyed by the cluster's own uuid, so it is given both as the entry to match and
  // as the cluster to search.
  ZarnDirQuery q = UuidQuery(kZarnDirKindClusterCapacity, kZarnDirMatchByUuid, cluster, cluster);
  FullEntry entry;
  TSK_ReturnStatus status = FindOne(cluster, q, &entry);
  const KOLMUUIDText text(cluster);
  if (status != TSK_OK) {
    Warning("Error get capacity %s: %s\n", text.text, StatusText(status));
    return status;
  }
  if ((status = record->Read(*entry)) != TSK_OK) {
    Warning("Error unmarshalling LODEX cluster capacity %s: %s\n", text.text, StatusText(status));
  }
  return status;
}

// This just writes the log line; the caller has to zero its own values.
void ResetLine(const char* function, TSK_ReturnStatus status) {
  Warning("%s fails with status %s, reset capacity to 0\n", function, StatusText(status));
}

// The disk groups already counted by the overhead walk, by their SSD's uuid.
class GroupMap {
 public:
  // True the first time `ssd` is seen.
  bool Insert(const ZARNUUID& ssd) {
    // The hash picks one of 128 buckets and the full uuid is compared inside it, so two SSDs that
    // share a bucket are still told apart.
    std::vector<ZARNUUID>& bucket = buckets_[KOLMUUIDHash(ssd) % kBuckets];
    for (const ZARNUUID& u : bucket) {
      if (u == ssd) return false;
    }
    bucket.push_back(ssd);
    return true;
  }

 private:
  static constexpr size_t kBuckets = 128;
  std::array<std::vector<ZARNUUID>, kBuckets> buckets_;
};

struct Overheads {
  uint64_t fs = 0;
  uint64_t blkAttr = 0;
  uint64_t transientLogical = 0;
  uint64_t transientPhysical = 0;
};

uint64_t AddDivided(uint64_t sum, uint64_t amount, double ratio) {
  return static_cast<uint64_t>(static_cast<double>(sum) + static_cast<double>(amount) / ratio);
}

// Adds to *o as it goes, so after an error it holds part of the cluster; Zarn_GetFSOverhead clears
// it in that case.
TSK_ReturnStatus OverheadWalk(ZARNUUID cluster, Overheads* o) {
  const ZarnDirQuery query = Query(kZarnDirKindDiskUsage, kZarnDirMatchAll, cluster);
  GroupMap groups;
  ZarnDirEntry header;
  TSK_ReturnStatus status = TSK_OK;
  for (bool first = true;; first = false) {
    status = LODEX_FindEntryForCluster(&cluster, &query, first, &header);
    if (status != TSK_OK) break;
    if (!DiskHealthy(cluster, header.uuid)) {
      Warning("Skipping unhealthy host for overhead calculation.\n");
      continue;
    }
    ZARNUUID ssd;
    // These start as false because the details lookup may leave them untouched. A disk whose
    // details cannot be read is then counted in the last branch below, with no ratio applied.
    bool isSsd = false, scope2 = false, scope1 = false;
    if (ZARNGetSsdUuidDetails(cluster.words[0], cluster.words[1], header.uuid, &ssd, &isSsd,
                              &scope2, &scope1) == TSK_OK &&
        !DiskHealthy(cluster, ssd)) {
      Warning("Skipping unhealthy diskgroup for overhead calculation.\n");
      continue;
    }
    bool witness = false;
    if (IsWitness(cluster, header.owner, &witness) != TSK_OK) {
      Warning("Failed to retrieve node entry\n");
      // The caller gets the general TSK_FAILURE here, not the status of the node lookup.
      return TSK_FAILURE;
    }
    if (witness) {
      Warning("Skipping witness host for overhead calculation.\n");
      continue;
    }
    if (isSsd) continue;
    FullEntry entry;
    TSK_ReturnStatus s = LODEX_FindFullEntryByHeaderForCluster(&cluster, &header, entry.out());
    if (s != TSK_OK) {
      Warning("Failed to retrieve full disk header info: %s\n", StatusText(s));
      return s;
    }
    Record<LodexDiskUsage> usage(lodexDiskUsageFields, "LodexDiskUsage");
    if ((s = usage.Read(*entry)) != TSK_OK) {
      Warning("Failed to unmarshal disk usage: %s\n", StatusText(s));
      return s;
    }
    // These two are per-disk amounts and are added whatever the dedup scope; the branches below
    // deal with transient space alone.
    o->fs += usage->diskLogicalFSOverhead;
    o->blkAttr += usage->diskBlkAttrOverhead;
    if (scope2) {
      // With scope 2 the transient amount belongs to the whole disk group, so it is added for the
      // first disk seen of each SSD. Three disks behind one SSD reporting 100 add 100, not 300,
      // and the ratio comes from that first disk.
      if (groups.Insert(ssd)) {
        const double ratio =
            ZARNGetDedupRatioForPTS(header.uuid, usage->physDiskCapacityReserved, true, scope1);
        o->transientLogical += usage->dgTransientCapacityUsed;
        o->transientPhysical =
            AddDivided(o->transientPhysical, usage->dgTransientCapacityUsed, ratio);
      }
    } else if (scope1) {
      // With scope 1 each disk is counted by itself, with its own transient amount and its own
      // ratio.
      const double ratio =
          ZARNGetDedupRatioForPTS(header.uuid, usage->physDiskCapacityReserved, false, true);
      o->transientLogical += usage->diskTransientCapacityUsed;
      o->transientPhysical =
          AddDivided(o->transientPhysical, usage->diskTransientCapacityUsed, ratio);
    } else {
      // Without dedup or compression the space takes as much on disk as it does logically, so both
      // sums grow equally.
      o->transientLogical += usage->diskTransientCapacityUsed;
      o->transientPhysical += usage->diskTransientCapacityUsed;
    }
  }
  // The loop is left by break on any status but TSK_OK, and TSK_NOT_FOUND is the one that means
  // every entry was visited.
  if (status != TSK_NOT_FOUND) {
    Warning(
        "Error queryStatus should be TSK_NOT_FOUND at exit of the loop,                but it is "
        "not: %s\n",
        StatusText(status));
    return status;
  }
  return TSK_OK;
}

// a - b, or 0 when b is larger.
uint64_t Less(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
// a + b, held at the largest value.
uint64_t Plus(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

}  // namespace

// The two raw outputs are required, as checked at the end of this chain of calls; the other three
// may be null.
TSK_ReturnStatus Zarn_GetCapacity(uint64_t cluster0, uint64_t cluster1, uint64_t* totalRaw,
                                  uint64_t* usedRaw, uint64_t* totalLogical, uint64_t* usedLogical,
                                  uint64_t* dedupMetadata) {
  return Zarn_GetCapacityIgnoreEntity(cluster0, cluster1, totalRaw, usedRaw, totalLogical,
                                      usedLogical, dedupMetadata, nullptr);
}

TSK_ReturnStatus Zarn_GetCapacityIgnoreEntity(uint64_t cluster0, uint64_t cluster1,
                                              uint64_t* totalRaw, uint64_t* usedRaw,
                                              uint64_t* totalLogical, uint64_t* usedLogical,
                                              uint64_t* dedupMetadata, const ZARNUUID* entity) {
  return Zarn_GetCapacityWithCondition(cluster0, cluster1, totalRaw, usedRaw, totalLogical,
                                       usedLogical, dedupMetadata, entity, false);
}

TSK_ReturnStatus Zarn_GetCapacityWithCondition(uint64_t cluster0, uint64_t cluster1,
                                               uint64_t* totalRaw, uint64_t* usedRaw,
                                               uint64_t* totalLogical, uint64_t* usedLogical,
                                               uint64_t* dedupMetadata, const ZARNUUID* entity,
                                               bool condition) {
  static const char* const kFunction = "Zarn_GetCapacityWithCondition";
  // This is the one return that leaves the outputs unwritten. Past this point they are set on
  // success and failure alike.
  if (totalRaw == nullptr || usedRaw == nullptr) return TSK_BAD_PARAM;
  ZARNUUID cluster = MakeUUID(cluster0, cluster1);
  Sums sums;
  TSK_ReturnStatus status = Zarn_GetServerClusterUUIDIfNull(&cluster);
  if (status != TSK_OK) {
    Warning("%s Zarn_GetServerClusterUUIDIfNull return %s\n", kFunction, StatusText(status));
  } else if (IsSingleTierCluster(cluster.words[0], cluster.words[1])) {
    // The tier sum has no figure for dedup metadata, so that output stays 0 on this path.
    status = Zarn2_GetCapacityWithCondition(cluster.words[0], cluster.words[1], &sums.totalRaw,
                                            &sums.usedRaw, &sums.totalLogical, &sums.usedLogical,
                                            entity, condition);
  } else {
    uint32_t version = 0;
    status = LODEX_GetZarnFormatVersion(&cluster, &version);
    // The cluster record holds totals for the whole cluster, so it cannot answer once an entity is
    // excluded or a condition narrows the sum. Version 13 with no entity reads the record; version
    // 13 with an entity, or version 12, walks the disks.
    if (status == TSK_OK && version > 12 && (entity == nullptr || entity->IsNone()) && !condition) {
      Record<LodexClusterCapacity> c(lodexClusterCapacityFields, "LodexClusterCapacity");
      status = ClusterCapacity(cluster, &c);
      if (status == TSK_OK) {
        sums.totalRaw = c->totalRawCapacity;
        sums.usedRaw = c->usedRawCapacity;
        sums.totalLogical = c->totalLogicalCapacity;
        sums.usedLogical = c->usedLogicalCapacity;
        sums.dedupMetadata = c->dedupMetadataSize;
      }
    } else if (status == TSK_OK) {
      status = PerDiskSum(cluster, entity, condition, &sums);
    }
  }
  if (status != TSK_OK) {
    ResetLine(kFunction, status);
    // A walk that broke off may have added some disks already. Clearing the sums keeps a partial
    // total from looking like a small cluster.
    sums = {};
  }
  *totalRaw = sums.totalRaw;
  *usedRaw = sums.usedRaw;
  if (totalLogical != nullptr) *totalLogical = sums.totalLogical;
  if (usedLogical != nullptr) *usedLogical = sums.usedLogical;
  if (dedupMetadata != nullptr) *dedupMetadata = sums.dedupMetadata;
  return status;
}

TSK_ReturnStatus Zarn_GetCapacityAndFSOverhead(
    uint64_t cluster0, uint64_t cluster1, uint64_t* totalRaw, uint64_t* usedRaw,
    uint64_t* totalLogical, uint64_t* usedLogical, uint64_t* dedupMetadata, uint64_t* fsOverhead,
    uint64_t* blkAttrOverhead, uint64_t* transientLogical, uint64_t* transientPhysical) {
  TSK_ReturnStatus status = Zarn_GetCapacityIgnoreEntity(
      cluster0, cluster1, totalRaw, usedRaw, totalLogical, usedLogical, dedupMetadata, nullptr);
  if (status != TSK_OK) {
    Warning("Error getting total raw capacity: %s\n", StatusText(status));
    // The four overhead outputs are left untouched on this return, so a caller must check the
    // status before reading them. If the second step fails instead, the capacity outputs keep
    // their values and the overheads are 0.
    return status;
  }
  status = Zarn_GetFSOverhead(cluster0, cluster1, fsOverhead, blkAttrOverhead, transientLogical,
                              transientPhysical);
  if (status != TSK_OK) {
    Warning("Error getting FSOverhead: %s\n", StatusText(status));
  }
  return status;
}

TSK_ReturnStatus Zarn_GetFSOverhead(uint64_t cluster0, uint64_t cluster1, uint64_t* fsOverhead,
                                    uint64_t* blkAttrOverhead, uint64_t* transientLogical,
                                    uint64_t* transientPhysical) {
  // All four outputs may be null here. As with capacity, a failure writes 0 to those that are
  // given.
  ZARNUUID cluster = MakeUUID(cluster0, cluster1);
  Overheads o;
  TSK_ReturnStatus status = Zarn_GetServerClusterUUIDIfNull(&cluster);
  if (status != TSK_OK) {
    Warning("%s Zarn_GetServerClusterUUIDIfNull return %s\n", "Zarn_GetFSOverhead",
            StatusText(status));
  } else {
    uint32_t version = 0;
    status = LODEX_GetZarnFormatVersion(&cluster, &version);
    // Uses the same version limit as the capacity call, so for an ordinary cluster both take their
    // unfiltered figures from the same kind of source.
    if (status == TSK_OK && version > 12) {
      Record<LodexClusterCapacity> c(lodexClusterCapacityFields, "LodexClusterCapacity");
      status = ClusterCapacity(cluster, &c);
      if (status == TSK_OK) {
        o.fs = c->logicalFSOverhead;
        o.blkAttr = c->blkAttrOverhead;
        o.transientLogical = c->totalTransientSpace;
        o.transientPhysical = c->physicalTransientSpace;
      }
    } else if (status == TSK_OK) {
      status = OverheadWalk(cluster, &o);
    }
  }
  if (status != TSK_OK) {
    ResetLine("Zarn_GetFSOverhead", status);
    o = {};
  }
  if (fsOverhead != nullptr) *fsOverhead = o.fs;
  if (blkAttrOverhead != nullptr) *blkAttrOverhead = o.blkAttr;
  if (transientLogical != nullptr) *transientLogical = o.transientLogical;
  if (transientPhysical != nullptr) *transientPhysical = o.transientPhysical;
  return status;
}

TSK_ReturnStatus Zarn2_GetCapacityWithCondition(uint64_t cluster0, uint64_t cluster1,
                                                uint64_t* totalRaw, uint64_t* usedRaw,
                                                uint64_t* totalLogical, uint64_t* usedLogical,
                                                const ZARNUUID* entity, bool condition) {
  // Sums raw capacity over the capacity tier entries. Unlike the per-disk sum, it tests neither
  // disk health nor encryption and does not check the signature.
  ZARNUUID cluster = MakeUUID(cluster0, cluster1);
  uint64_t total = 0, used = 0;
  TSK_ReturnStatus status = TSK_OK;
  const ZarnDirQuery query = WalkQuery(kZarnDirKindCapacityTier, cluster, condition);
  ZarnDirEntry header;
  for (bool first = true;; first = false) {
    status = LODEX_FindEntryForCluster(&cluster, &query, first, &header);
    if (status == TSK_NOT_FOUND) {
      status = TSK_OK;
      break;
    }
    if (status != TSK_OK) {
      Warning("Error getting cluster capacity: %s\n", StatusText(status));
      break;
    }
    FullEntry entry;
    if ((status = LODEX_FindFullEntryByHeaderForCluster(&cluster, &header, entry.out())) !=
        TSK_OK) {
      Warning("Error getting cluster capacity: %s\n", StatusText(status));
      break;
    }
    Record<LodexDiskCapacityTier> tier(lodexDiskCapacityTierFields, "LodexDiskCapacityTier");
    if ((status = tier.Read(*entry)) != TSK_OK) {
      Warning("Failed to unmarshal disk capacity tier entry: %s\n", StatusText(status));
      break;
    }
    // An entity is matched against the host and the disk here; naming an SSD that these entries
    // merely depend on has no effect.
    if (IsEntity(entity, header.owner) || IsEntity(entity, header.uuid)) continue;
    bool witness = false;
    if ((status = IsWitness(cluster, header.owner, &witness)) != TSK_OK) {
      Warning("Failed to retrieve node entry: %s\n", StatusText(status));
      break;
    }
    if (witness) continue;
    Record<LodexDiskCapacityTierStatus> tierStatus(lodexDiskCapacityTierStatusFields,
                                                   "LodexDiskCapacityTierStatus");
    if ((status = ReadDiskRecord(cluster, kZarnDirKindCapacityTierStatus, header.uuid,
                                 "Error querying LODEX for disk capacity tier status for disk ",
                                 "Error unmarshalling LODEX disk capacity tier status for disk ",
                                 &tierStatus)) != TSK_OK) {
      break;
    }
    total += tier->capacity;
    used += tierStatus->physCapacityUsed;
  }
  if (status != TSK_OK) {
    ResetLine("Zarn2_GetCapacityWithCondition", status);
    total = used = 0;
  }
  // This sum has no logical figures, so those outputs are 0 on success as well as on failure.
  Zero(totalLogical);
  Zero(usedLogical);
  if (totalRaw != nullptr) *totalRaw = total;
  if (usedRaw != nullptr) *usedRaw = used;
  return status;
}

// The cluster arguments are ignored: one setting decides for every cluster. Letter case does not
// matter, so "TRUE" counts as on, while "2", "enabled" or a missing setting count as off.
bool IsSingleTierCluster(uint64_t, uint64_t) {
  std::string value;
  if (!KOLMSettings_Get()->GetString(kZarnSingleTierSetting, &value)) return false;
  for (const char* on : {"1", "true", "yes", "on"}) {
    if (strcasecmp(value.c_str(), on) == 0) return true;
  }
  return false;
}

bool Zarn_IsVFVCSDCompatible(uint64_t cluster0, uint64_t cluster1) {
  ZARNUUID cluster = MakeUUID(cluster0, cluster1);
  uint32_t version = 0;
  TSK_ReturnStatus status = LODEX_GetZarnFormatVersion(&cluster, &version);
  if (status != TSK_OK) {
    Warning("Error querying LODEX for ZarnFormatVersion: %s\n", StatusText(status));
    // A version that cannot be read counts as not compatible, so false does not prove an old
    // format.
    return false;
  }
  return version > 12;
}

TSK_ReturnStatus Zarn_GetServerClusterUUIDIfNull(ZARNUUID* cluster) {
  if (cluster == nullptr) return TSK_BAD_PARAM;
  // A uuid that is already set is kept as it is, without asking the directory whether such a
  // cluster exists.
  if (!cluster->IsNone()) return TSK_OK;
  // The search is made with the none uuid itself. The header found is dropped, so the caller gets
  // just the status and whatever the lookup writes through the pointer.
  const ZarnDirQuery query = UuidQuery(kZarnDirKindNode, kZarnDirMatchFirst, *cluster, *cluster);
  ZarnDirEntry header;
  return LODEX_FindEntryForCluster(cluster, &query, true, &header);
}

// Reads a one-byte setting from the info tree. Each failure is logged and answered with false,
// which makes PerDiskSum count unencrypted disks too.
bool ZarnIsEncryptedCluster() {
  uint32_t node = 0, module = 0;
  TSK_ReturnStatus status =
      Zarn_JekLookupPath("/tskModules/zarnutil/EnforceEncryptedPlacement", &node, &module);
  ZarnInfoTree* tree = ZarnInfoTree_Get();
  if (status != TSK_OK || tree == nullptr) {
    // When the path was found but there is no tree, the status is still TSK_OK, so
    // TSK_NOT_CONNECTED is logged in its place.
    Warning("Failed to look up EnforceEncryptedPlacement: %s\n",
            StatusText(status != TSK_OK ? status : TSK_NOT_CONNECTED));
    return false;
  }
  ZarnJekParamList* params = tree->ParamListCreate();
  if (params == nullptr) {
    Warning("Failed to retrieve encryption setting: %s\n", StatusText(TSK_NO_MEMORY));
    return false;
  }
  uint8_t value = 0;
  status = tree->ParamListAddString(params, "zarnutil");
  if (status == TSK_OK) status = tree->Get(node, params, &value, sizeof(value));
  // The list is destroyed before the status is looked at, so the error return below does not leak
  // it.
  tree->ParamListDestroy(params);
  if (status != TSK_OK) {
    Warning("Failed to retrieve encryption setting: %s\n", StatusText(status));
    return false;
  }
  return value != 0;
}

TSK_ReturnStatus ZarnGetNodeType(uint64_t cluster0, uint64_t cluster1, const ZARNUUID& node,
                                 uint32_t* type) {
  const ZARNUUID cluster = MakeUUID(cluster0, cluster1);
  FullEntry entry;
  TSK_ReturnStatus status =
      FindOne(cluster, UuidQuery(kZarnDirKindNode, kZarnDirMatchEntry, node, cluster), &entry);
  // On either error return *type is left as the caller set it, which IsWitness depends on.
  if (status != TSK_OK) return status;
  Record<LodexNodeEntry> record(lodexNodeEntryFields, "LodexNodeEntry");
  if ((status = record.Read(*entry)) != TSK_OK) return status;
  *type = record->flags;
  return TSK_OK;
}

TSK_ReturnStatus ZARNGetSsdUuidDetails(uint64_t cluster0, uint64_t cluster1, const ZARNUUID& disk,
                                       ZARNUUID* ssdUuid, bool* isSsd, bool* dedupScope2,
                                       bool* dedupScope1) {
  ZARNUUID cluster = MakeUUID(cluster0, cluster1);
  // Walks the disk entries from the start and compares uuids, so one call can cost a lookup for
  // every disk, and OverheadWalk makes such a call for each disk it finds healthy.
  const ZarnDirQuery query = Query(kZarnDirKindDisk, kZarnDirMatchAll, cluster);
  ZarnDirEntry header;
  for (bool first = true;; first = false) {
    TSK_ReturnStatus status = LODEX_FindEntryForCluster(&cluster, &query, first, &header);
    // TSK_OK is also returned when no entry matches, and the outputs are then left alone, so
    // callers must give them starting values.
    if (status == TSK_NOT_FOUND) return TSK_OK;
    if (status != TSK_OK) return status;
    if (header.uuid != disk) continue;
    FullEntry entry;
    if ((status = LODEX_FindFullEntryByHeaderForCluster(&cluster, &header, entry.out())) !=
        TSK_OK) {
      Warning("Failed to retrieve full disk entry\n");
      return status;
    }
    Record<LodexDiskEntry> record(lodexDiskEntryFields, "LodexDiskEntry");
    if ((status = record.Read(*entry)) != TSK_OK) {
      Warning("Failed to unmarshal disk entry: %s\n", StatusText(status));
      return status;
    }
    if (ssdUuid != nullptr) *ssdUuid = record->ssdUuid;
    if (isSsd != nullptr) *isSsd = record->isSsd;
    // Scope 2 sets the first flag, scope 1 the second, and any other value neither, so the two are
    // not both true after a match.
    if (dedupScope2 != nullptr) *dedupScope2 = record->dedupScope == 2;
    if (dedupScope1 != nullptr) *dedupScope1 = record->dedupScope == 1;
    return TSK_OK;
  }
}

TSK_ReturnStatus ZARNGetLODEXDiskStatusItemsForEfficiencyCalc(
    const ZARNUUID& disk, uint64_t* dgLogicalCapacityUsed, uint64_t* physDiskCapacityUsed,
    uint64_t* dgPendingDelete, uint64_t* dgPendingWrite, uint64_t* logicalCapacityUsed,
    uint64_t* pendingDelete, uint64_t* pendingWrite) {
  Record<LodexDiskStatus> s(lodexDiskStatusFields, "LodexDiskStatus");
  // Passes a default-built uuid as the cluster, as this call takes none from its caller.
  TSK_ReturnStatus status = ReadDiskRecord(ZARNUUID(), kZarnDirKindDiskStatus, disk,
                                           "Error querying LODEX for disk status for disk ",
                                           "Error unmarshalling LODEX disk status for disk ", &s);
  // The outputs are written on success alone and without null checks, so all seven pointers must
  // be valid.
  if (status != TSK_OK) return status;
  *dgLogicalCapacityUsed = s->dgLogicalCapacityUsed;
  *physDiskCapacityUsed = s->physDiskCapacityUsed;
  *dgPendingDelete = s->dgPendingDelete;
  *dgPendingWrite = s->dgPendingWrite;
  *logicalCapacityUsed = s->logicalCapacityUsed;
  *pendingDelete = s->pendingDelete;
  *pendingWrite = s->pendingWrite;
  return TSK_OK;
}

TSK_ReturnStatus GetJekConfigOptionIntValue(const char* option, int64_t* value) {
  if (option == nullptr || value == nullptr) return TSK_BAD_PARAM;
  // The option name is the last part of the path: option "abc" is looked up as
  // "/config/ZARN/intOpts/abc".
  const std::string path = std::string("/config/ZARN/intOpts/") + option;
  uint32_t node = 0, module = 0;
  TSK_ReturnStatus status = Zarn_JekLookupPath(path.c_str(), &node, &module);
  ZarnInfoTree* tree = ZarnInfoTree_Get();
  if (status == TSK_OK && tree == nullptr) status = TSK_NOT_CONNECTED;
  if (status != TSK_OK) {
    Warning("Failed to lookup jek '%s': %s.\n", path.c_str(), StatusText(status));
    return status;
  }
  ZarnJekParamList* params = tree->ParamListCreate();
  if (params == nullptr) {
    Warning("Failed to add JEK param for module ZARN: %s\n", StatusText(TSK_NO_MEMORY));
    return TSK_NO_MEMORY;
  }
  std::vector<uint8_t> record(kJekIntOptRecordSize);
  // The module name goes in before the option name, and the read follows once both were added. The
  // chain stops at the first failure, and each path through it reaches the one destroy call below.
  if ((status = tree->ParamListAddString(params, "ZARN")) != TSK_OK) {
    Warning("Failed to add JEK param for module ZARN: %s\n", StatusText(status));
  } else if ((status = tree->ParamListAddString(params, option)) != TSK_OK) {
    Warning("Failed to add JEK param for option %s: %s\n", option, StatusText(status));
  } else if ((status = tree->Get(node, params, record.data(), kJekIntOptRecordSize)) != TSK_OK) {
    Warning("Failed to JEK_Get '%s' (0x%x): %s.\n", path.c_str(), node, StatusText(status));
  }
  tree->ParamListDestroy(params);
  if (status != TSK_OK) return status;
  int32_t v;
  // The value sits at a byte offset inside the record, where it may not be aligned for a direct
  // read, hence the copy. It is a signed 32-bit number widened to 64 bits, so -1 stays -1.
  std::memcpy(&v, record.data() + kJekIntOptValueOffset, sizeof(v));
  *value = v;
  return TSK_OK;
}

// Estimates how many logical bytes fit in one physical byte, held between 1.0 and 10.0. If the
// option is off or something cannot be read it returns 1.0, which leaves the caller's amount
// undivided.
double ZARNGetDedupRatioForPTS(const ZARNUUID& disk, uint64_t adjustment, bool dedup,
                               bool compression) {
  int64_t stepFix = 0;
  if (GetJekConfigOptionIntValue("TolpEnableStepFix", &stepFix) != TSK_OK) {
    Warning("Failed to read ZARN.TolpEnableStepFix config option.\n");
    return 1.0;
  }
  if (stepFix == 0) {
    Log("ZARN.TolpEnableStepFix config option is not enabled.\n");
    return 1.0;
  }
  uint64_t dgLogicalUsed = 0, physDiskUsed = 0, dgPendingDelete = 0, dgPendingWrite = 0;
  uint64_t logicalUsed = 0, pendingDelete = 0, pendingWrite = 0;
  if (ZARNGetLODEXDiskStatusItemsForEfficiencyCalc(disk, &dgLogicalUsed, &physDiskUsed,
                                                   &dgPendingDelete, &dgPendingWrite, &logicalUsed,
                                                   &pendingDelete, &pendingWrite) != TSK_OK) {
    return 1.0;
  }
  // A pending amount above what it is taken from leaves nothing, not a wrap.
  uint64_t logical = 0, physical = 0;
  // Dedup takes precedence when both flags are set.
  if (dedup) {
    // With 1000 used, 100 pending delete, 50 pending write and an adjustment of 50, logical is
    // 1000. With 350 physical bytes used, physical is 350 - 50 - 50 = 250, and the ratio is 4.0.
    logical = Less(Less(Plus(dgLogicalUsed, dgPendingDelete), dgPendingWrite), adjustment);
    physical = Less(Less(physDiskUsed, dgPendingWrite), adjustment);
  } else if (compression) {
    // Compression uses the disk's own counters in place of the group's, against the same physical
    // usage.
    logical = Less(Less(Plus(logicalUsed, pendingDelete), pendingWrite), adjustment);
    physical = Less(Less(physDiskUsed, pendingWrite), adjustment);
  }
  double ratio = 1.0;
  // With nothing logical left there is nothing to compare, so the ratio stays 1.0.
  if ((dedup || compression) && logical >= 1) {
    const double l = static_cast<double>(logical);
    // A physical amount of 0 is taken as 1 to avoid dividing by zero: logical 5 then gives 5.0,
    // and logical 500 gives 500.0, which is cut to 10.0 below.
    const double p = physical < 1 ? 1.0 : static_cast<double>(physical);
    ratio = l / p;
    // Below 1.0 the division would make the physical overhead larger than the logical one, so the
    // ratio is raised to 1.0: 80 over 100 gives 0.8 and returns 1.0.
    if (ratio < 1.0) ratio = 1.0;
    if (ratio > 10.0) ratio = 10.0;
  }
  Log("dgLogicalCapacityUsed = %lu physDiskCapacityUsed = %lu dgPendingDelete = %lu "
      "dgPendingWrite = %lu logicalCapacityUsed = %lu pendingDelete = %lu pendingWrite = %lu "
      "logical = %lu physical = %lu ratio = %f dedup = %d compression = %d\n",
      static_cast<unsigned long>(dgLogicalUsed), static_cast<unsigned long>(physDiskUsed),
      static_cast<unsigned long>(dgPendingDelete), static_cast<unsigned long>(dgPendingWrite),
      static_cast<unsigned long>(logicalUsed), static_cast<unsigned long>(pendingDelete),
      static_cast<unsigned long>(pendingWrite), static_cast<unsigned long>(logical),
      static_cast<unsigned long>(physical), ratio, dedup ? 1 : 0, compression ? 1 : 0);
  return ratio;
}
