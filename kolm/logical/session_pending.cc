// TEMPORARY: stand-ins for the node-lock operations the session's end calls
// and the lock table's key functions, until their real implementation lands.
// Delete this file then.
#include "kolm/logical/session.h"
#include "kolm/runtime/city_hash.h"

namespace KOLMLogical {

size_t Session::KeyHash::operator()(const KOLMFSNodeCacheKey& k) const {
  const uint64_t words[4] = {k.volume.words[0], k.volume.words[1], k.snapshotId, k.objectId};
  return static_cast<size_t>(CityHash_HashQuads(words, 4));
}

bool Session::KeyEq::operator()(const KOLMFSNodeCacheKey& a, const KOLMFSNodeCacheKey& b) const {
  return a.volume == b.volume && a.snapshotId == b.snapshotId && a.objectId == b.objectId;
}

void Session::ReleaseRangeLock() {}

TSK_ReturnStatus Session::DoFlushEntry(KOLMFSNodeCache::Entry*) { return TSK_INVALID_STATE; }

}  // namespace KOLMLogical
