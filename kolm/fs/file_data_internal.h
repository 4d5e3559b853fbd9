// What the file-data and file-I/O code share and nobody else needs: keys of a
// file's records, the session's stat copy of a held node with accessors of
// its fields (the entry code's KOLMNodeStat reads it too), the lite reference
// mode, and a region of zeros.
#pragma once

#include <cstdint>

#include "kolm/logical/session.h"
#include "kolm/runtime/clock.h"
#include "kolm/storage/fs_node_cache.h"
#include "kolm/trees/file_sys_tree.h"
#include "kolm/trees/interval.h"

class KOLMFSContext;

namespace kolm_fs_data {

using Stat = KOLMFileSysTreeValStat;
using Word0 = KOLMFileSysRcrdWord0;

// Feature bit 0: a tree sharing a leaf with a snapshot holds its blocks by the
// extent's shared bit, not by a count (a file clone still takes one).
constexpr uint32_t kFeatureRefLite = 1;
// Bit 61 of an extent record: allocated but never written.
constexpr uint64_t kUnwritten = Word0::kOpFlag;

inline KOLMFileSysTreeKey FileKey(uint64_t objId, uint64_t blk) {
  return KOLMFileSysTreeKey::Make(objId, KEY_FILE, blk);
}
// The key after the file's last possible record.
inline KOLMFileSysTreeKey FileEndKey(uint64_t objId) {
  return KOLMFileSysTreeKey::Make(objId, KEY_DIRENT, 0);
}
// The end of [first, first + count) in key space; past the last block (or
// ~0 for the rest of the file) it is the end of the file's records.
inline KOLMFileSysTreeKey RangeEndKey(uint64_t objId, uint64_t first, uint64_t count) {
  return count > ~uint64_t{0} - first ? FileEndKey(objId) : FileKey(objId, first + count);
}

// Embedded record: bit 0 set, bits 2-63 the byte count.
inline uint64_t EmbeddedLength(const KOLMFileSysTreeVal& v) { return Word0::Get(v) >> 2; }

// The session's entry of a node it holds; null when it holds none.
inline KOLMLogical::Session::LockEntry* HeldNode(KOLMLogical::Session* session,
                                                 KOLMFSNodeCache::Entry* node) {
  if (node == nullptr) {
    return nullptr;
  }
  auto it = session->lockTable.find(KOLMFSNodeCache::KeyOf(node));
  if (it == session->lockTable.end() || it->second.entry != node) {
    return nullptr;
  }
  return &it->second;
}
inline bool HeldShared(const KOLMLogical::Session::LockEntry* le) {
  return (le->flags & KOLMLogical::Session::LockEntry::kShared) != 0;
}
inline uint64_t NodeObjId(KOLMFSNodeCache::Entry* node) {
  return KOLMFSNodeCache::KeyOf(node).objectId;
}

// Fields of a stat copy, read and written in place.
inline uint64_t Get64(const KOLMFileSysTreeVal& v, size_t off) {
  return KOLMLoadLE64(v.bytes + off);
}
inline void Set64(KOLMFileSysTreeVal* v, size_t off, uint64_t x) {
  KOLMStoreLE64(v->bytes + off, x);
}
inline uint64_t SizeOf(const KOLMFileSysTreeVal& v) { return Get64(v, Stat::kSizeOffset); }
inline void SetSize(KOLMFileSysTreeVal* v, uint64_t size) { Set64(v, Stat::kSizeOffset, size); }
inline uint64_t BlocksOf(const KOLMFileSysTreeVal& v) { return Get64(v, Stat::kBlocksOffset); }
inline void AddBlocks(KOLMFileSysTreeVal* v, int64_t delta) {
  Set64(v, Stat::kBlocksOffset, BlocksOf(*v) + static_cast<uint64_t>(delta));
}
inline uint8_t TypeOf(const KOLMFileSysTreeVal& v) { return v.bytes[Stat::kTypeOffset]; }
inline KOLMTimeStamp TimeOf(const KOLMFileSysTreeVal& v, size_t off) {
  return KOLMDecodeTimeStamp(v.bytes + off);
}
inline void SetTime(KOLMFileSysTreeVal* v, size_t off, const KOLMTimeStamp& t) {
  KOLMEncodeTimeStamp(t, v->bytes + off);
}
// Seconds first, then nanoseconds.
inline bool TimeLess(const KOLMTimeStamp& a, const KOLMTimeStamp& b) {
  const uint64_t as = KOLMTimeStampSeconds(a), bs = KOLMTimeStampSeconds(b);
  return as < bs || (as == bs && a.nsec < b.nsec);
}
inline bool IsDelta(const KOLMFileSysTreeVal& v) {
  return (v.bytes[Stat::kStatFlagsOffset] & Stat::kPendingTimes) != 0;
}
// Turns a copy held shared into a delta stat: merged at commit with what
// other sessions wrote (times and size the larger, blocks added), so its
// block count becomes a difference. A copy that is one already keeps its
// difference.
inline void MakeDelta(KOLMFileSysTreeVal* v) {
  if (!IsDelta(*v)) {
    v->bytes[Stat::kStatFlagsOffset] |= Stat::kPendingTimes;
    Set64(v, Stat::kBlocksOffset, 0);
  }
}

bool LiteRefMode(const KOLMFSContext* server);
uint64_t DataBlkShift(const KOLMFSContext* server);

// At least `length` zero bytes: a shared region for short pieces, else a new
// zeroed buffer the caller frees with KOLMFree (*owned set).
const uint8_t* Zeros(uint64_t length, bool* owned);

}  // namespace kolm_fs_data
