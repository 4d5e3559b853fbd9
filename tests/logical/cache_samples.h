// Test helper: the keys and intervals the extent-cache tests build their
// cases from: UUIDs from two words, file-extent keys and extents, reference
// count intervals and their text.
#pragma once

#include <cstdint>
#include <string>

#include "kolm/logical/extent_cache.h"

namespace cachetest {

using FsC = KOLMFSExtentCache;
using RefC = KOLMRefExtentCache;
using FsI = KOLMFileSysInterval;
using RefI = KOLMRefCountInterval;
using W = KOLMFileSysRcrdWord0;

inline ZARNUUID Uuid(uint64_t w0, uint64_t w1) {
  ZARNUUID u;
  u.words[0] = w0;
  u.words[1] = w1;
  return u;
}

inline KOLMFileSysTreeKey FileKey(uint64_t obj, uint64_t block) {
  return KOLMFileSysTreeKey::Make(obj, KEY_FILE, block);
}

// A file extent of `n` blocks of object `obj` from block `from`, stored at `pblk`.
inline FsI Ext(uint64_t obj, uint64_t from, uint64_t n, uint64_t pblk) {
  return FsI::Defined(FileKey(obj, from), W::MakeExtent(n, pblk));
}

// A stat record; `pending`: its times still to be resolved against a base.
inline KOLMFileSysTreeVal StatVal(uint64_t sec, uint64_t size, uint64_t blocks, uint32_t uid,
                                  bool pending, uint32_t nsec = 0) {
  KOLMFileSysTreeValStat s;
  s.atime = s.mtime = s.ctime = KOLMMakeTimeStamp(sec, nsec);
  s.size = size;
  s.blocks = blocks;
  s.uid = uid;
  s.statFlags = pending ? KOLMFileSysTreeValStat::kPendingTimes : 0;
  KOLMFileSysTreeVal v;
  s.Encode(v.bytes);
  return v;
}

// Blocks [from, to) with reference count `count`.
inline RefI RefDefined(uint64_t from, uint64_t to, int64_t count) {
  return RefI::Defined(KOLMRefCountTreeKey::Make(from),
                       KOLMRefCountTreeVal::Make(to - from, count));
}

inline RefI RefRange(uint64_t from, uint64_t to, uint32_t state) {
  return RefI::Range(KOLMRefCountTreeKey::Make(from), KOLMRefCountTreeKey::Make(to), state);
}

// "from-end:count", or the state's name in place of the count.
inline std::string RefText(const RefI& i) {
  return std::to_string(i.start.block()) + "-" + std::to_string(i.End().block()) + ":" +
         (i.defined() ? std::to_string(i.value.count()) : KOLMIntervalStateName(i.state));
}

}  // namespace cachetest
