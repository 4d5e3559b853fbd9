/*
 * Gives names, text, ordering, merging and equality to the cached intervals of the trees. The key
 * comparison underlies the file-system traits' Less, and through it the overlap and clip logic of
 * those intervals. Merging and equality both read the start key's type first, because it decides
 * how the record bytes are to be read. Nothing here changes an interval.
 */
#include "kolm/trees/interval.h"

#include <cstdio>
#include <cstring>

#include "kolm/runtime/uuid.h"

const char* KOLMIntervalStateName(uint32_t state) {
  static const char* const kNames[] = {"UNDEFINED", "DEFINED", "INCOMPLETE", "UNMAPPED"};
  // The table is indexed by state, so its order must follow the enum values 0 to 3.
  return state <= KOLMIntervalStates::UNMAPPED ? kNames[state] : "INVALID";
}

int KOLMFileSysTreeKeyCompare(const KOLMFileSysTreeKey& a, const KOLMFileSysTreeKey& b) {
  if (a.objId() != b.objId()) {
    // The sign is the reverse of memcmp: object 5 against object 9 gives 1.
    return a.objId() < b.objId() ? 1 : -1;
  }
  if (a.type() != b.type()) {
    return a.type() < b.type() ? 1 : -1;
  }
  if (a.word1() != b.word1()) {
    return a.word1() < b.word1() ? 1 : -1;
  }
  return 0;
}

std::ostream& operator<<(std::ostream& os, const KOLMFileSysTreeKey& key) {
  return os << KOLMFileSysKeyText(key);
}

void KOLMExtentTraits<KOLMFileSysTreeKey, KOLMFileSysTreeVal>::WriteDefinedTail(std::ostream& os,
                                                                                const Key& s,
                                                                                const Val& v) {
  // The record's bytes don't say what kind they are, so the key travels with them to the printer.
  KOLMFileSysTreeValPair pair;
  pair.key = s;
  pair.rcrd = v;
  os << pair;
}

void KOLMExtentTraits<KOLMVolSnapTreeKey, KOLMVolSnapTreeVal>::WriteKey(std::ostream& os,
                                                                        const Key& k) {
  os << KOLMUUIDText(k.uuid()).text << "," << (k.snapshot() ? 1 : 0) << "," << k.snapId();
}

void KOLMExtentTraits<KOLMTagTreeKey, KOLMTagTreeVal>::WriteKey(std::ostream& os, const Key& k) {
  os << KOLMUUIDText(k.client()).text << "," << k.tag();
}

KOLMFileSysTreeKey KOLMFileSysIntervalEnd(const KOLMFileSysInterval& interval) {
  KOLMFileSysTreeKey k = interval.start;
  // Unlike End(), this keeps the start's object id and type. An UNMAPPED range from (5, KEY_FILE,
  // 10) to (6, KEY_FILE, 2) gives (5, KEY_FILE, 2), as the unsigned length wraps.
  k.set_word1(interval.start.word1() + interval.Len());
  return k;
}

bool KOLMFileSysCanMerge(const KOLMFileSysInterval& prev, const KOLMFileSysInterval& next) {
  using W = KOLMFileSysRcrdWord0;
  constexpr uint64_t kJoinFlags = W::kDirty | W::kShared | W::kOpFlag | uint64_t{3} << 62;
  if (prev.state != next.state || !(prev.End() == next.start)) {
    return false;
  }
  // Adjacency alone is not enough: the stored end of an UNMAPPED range may lie in another object.
  const bool sameFile = prev.start.type() == KEY_FILE && next.start.type() == KEY_FILE &&
                        prev.start.objId() == next.start.objId();
  switch (prev.state) {
    case KOLMIntervalStates::DEFINED:
      // Blocks must also be contiguous on disk: 4 blocks at 100 join only a piece at 104.
      return sameFile && !W::Embedded(prev.value) && !W::Embedded(next.value) &&
             // Flags must agree: a join keeps the first piece's, and a lost shared bit
             // would let a write overwrite blocks another file still reads.
             (W::Get(prev.value) & kJoinFlags) == (W::Get(next.value) & kJoinFlags) &&
             W::Pblk(prev.value) + W::Nblks(prev.value) == W::Pblk(next.value);
    case KOLMIntervalStates::UNMAPPED:
      return sameFile;
    default:
      return false;
  }
}

bool operator==(const KOLMRefCountInterval& a, const KOLMRefCountInterval& b) {
  if (a.state != b.state || !(a.start == b.start)) {
    return false;
  }
  // The stored end is skipped, since a DEFINED range takes its length from the record.
  if (a.state == KOLMIntervalStates::DEFINED) {
    return a.value.length() == b.value.length() && a.value.count() == b.value.count();
  }
  return a.end == b.end;
}

bool operator==(const KOLMFileSysInterval& a, const KOLMFileSysInterval& b) {
  using W = KOLMFileSysRcrdWord0;
  if (a.state != b.state || !(a.start == b.start)) {
    return false;
  }
  if (!a.defined()) {
    return a.end == b.end;
  }
  if (a.start.type() == KEY_FILE) {
    // The shared bit and bits 61-63 don't count here, though they do block a merge.
    return !W::Embedded(a.value) && !W::Embedded(b.value) && W::Pblk(a.value) == W::Pblk(b.value) &&
           W::Nblks(a.value) == W::Nblks(b.value) &&
           (W::Get(a.value) & W::kDirty) == (W::Get(b.value) & W::kDirty);
  }
  uint32_t sa = 0, sb = 0;
  const bool sizedA =
      KOLMFileSysTreeRcrdCheck(a.start, a.value.bytes, sizeof a.value.bytes, &sa) == TSK_OK;
  const bool sizedB =
      KOLMFileSysTreeRcrdCheck(b.start, b.value.bytes, sizeof b.value.bytes, &sb) == TSK_OK;
  if (sizedA != sizedB) {
    return false;
  }
  // Without a size the whole buffer decides, so that equality stays reflexive.
  const size_t n = sizedA ? sa : sizeof a.value.bytes;
  // Sizes are compared first, or a shorter record could match the beginning of a longer one.
  return (!sizedA || sa == sb) && memcmp(a.value.bytes, b.value.bytes, n) == 0;
}
