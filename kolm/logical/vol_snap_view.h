// KOLMVolSnapTreeNS::VolSnapView: the volume and snapshot catalogue as one
// session sees it. Records are read through the session's private VolSnap
// cache, the log's shared VolSnap cache and the metadata store's VolSnap
// tree, and written only into the private cache, so that catalogue changes
// commit (or vanish) with the session's other changes. A view is a thin
// value on its caller's stack, used by the fiber that owns the session.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "kolm/logical/extent_cache.h"
#include "kolm/logical/cache_iterators.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/trees/vol_snap_tree.h"

class KOLMChunkStore;

namespace KOLMLogical {
class Session;
}

namespace KOLMVolSnapTreeNS {

// A scan of every record, stepped volume record by volume record.
class VolumeIterator : public KOLMVolSnapExtentCache::StackedIterator {
 public:
  // On to the next volume record, passing snapshot records; TSK_OK at the
  // end of the scan too.
  TSK_ReturnStatus Advance();
};

// A scan of one volume's snapshot records; step it with
// AdvanceThroughUndefined until AtEnd.
class SnapIterator : public KOLMVolSnapExtentCache::StackedIterator {};

// A catalogue iterator on the heap, not yet positioned (ScanVolumes or
// ScanSnapshots starts it); the caller owns it.
template <typename It>
std::unique_ptr<It> MakeUnique() {
  static_assert(std::is_same_v<It, VolumeIterator> || std::is_same_v<It, SnapIterator>);
  return std::make_unique<It>();
}

class VolSnapView {
 public:
  // Through the session's log: its shared VolSnap cache and metadata store.
  explicit VolSnapView(KOLMLogical::Session* session);
  // Through the layers given (a session without a log, such as in a tool).
  VolSnapView(KOLMLogical::Session* session, KOLMVolSnapExtentCache::ConcurrentCache* shared,
              KOLMChunkStore* store);

  // `info` may be null.
  TSK_ReturnStatus LookupVolume(const ZARNUUID& volume, KOLMVolSnapTreeValVolInfo* info);
  TSK_ReturnStatus LookupSnapshot(const ZARNUUID& volume, uint64_t snapId,
                                  KOLMVolSnapTreeValSnapInfo* info);
  // TSK_OK with false for a volume without a record.
  TSK_ReturnStatus VolumeExists(const ZARNUUID& volume, bool* exists);
  // True when the volume has no snapshot record (the live subvolume counts).
  TSK_ReturnStatus IsVolumeEmpty(const ZARNUUID& volume, bool* empty);

  // With mustNotExist, an existing record is TSK_EXISTS. Two sessions that
  // create the same volume are serialised: the second waits until the first
  // has ended and then finds its record (or not, if it was cancelled).
  TSK_ReturnStatus UpdateVolume(const KOLMVolSnapTreeValVolInfo& info, bool mustNotExist);
  // TSK_NOT_FOUND when the snapshot's volume has no record.
  TSK_ReturnStatus UpdateSnapshot(const KOLMVolSnapTreeValSnapInfo& info, bool mustNotExist);

  // A new volume: created now, quota 0, next snapshot id 1; name and
  // configuration cut to their fields.
  static void InitVolume(KOLMVolSnapTreeValVolInfo* info, const ZARNUUID& volume,
                         const std::string& name, uint32_t backendType,
                         const std::string& backendConfig);
  // A new snapshot: created now, counters 0, next object id 5, "liveSubvol".
  static void InitSnapshot(KOLMVolSnapTreeValSnapInfo* info, const ZARNUUID& volume,
                           uint64_t snapId, uint64_t fsTreeAddr);

  // The volume's record and nothing of the next volume; TSK_NOT_EMPTY while
  // it has snapshot records, TSK_BAD_PARAM for the all-ones UUID.
  TSK_ReturnStatus DeleteVolume(const ZARNUUID& volume);
  // Exactly the snapshot's record.
  TSK_ReturnStatus DeleteSnapshot(const ZARNUUID& volume, uint64_t snapId);

  // Every record of the store.
  TSK_ReturnStatus ScanVolumes(VolumeIterator* it);
  // The volume's snapshot records only; TSK_BAD_PARAM for the all-ones UUID.
  TSK_ReturnStatus ScanSnapshots(const ZARNUUID& volume, SnapIterator* it);

  // The raw record of `key` through the three layers; `val` may be null.
  TSK_ReturnStatus Get(const KOLMVolSnapTreeKey& key, KOLMVolSnapTreeVal* val);
  // The private cache's key of `key`.
  KOLMVolSnapCacheNS::Key CacheKey(const KOLMVolSnapTreeKey& key) const;
  KOLMVolSnapTree* tree() const;
  KOLMChunkStore* store() const { return store_; }

 private:
  KOLMLogical::Session* session_;
  KOLMVolSnapExtentCache::ConcurrentCache* shared_;
  KOLMChunkStore* store_;
};

}  // namespace KOLMVolSnapTreeNS
