// Fields of a node's stat copy (the KOLMFileSysTreeValStat bytes a session
// holds in its lock table) read and changed in place by the create and
// remove paths. The session owning the copy is the only one touching it.
#pragma once

#include <cstdint>

#include "kolm/runtime/clock.h"
#include "kolm/trees/file_sys_tree.h"

namespace kolm_stat {

using S = KOLMFileSysTreeValStat;

inline uint32_t Mode(const KOLMFileSysTreeVal* st) {
  return KOLMLoadLE32(st->bytes + S::kModeOffset);
}
inline uint8_t Type(const KOLMFileSysTreeVal* st) { return st->bytes[S::kTypeOffset]; }
inline uint64_t Nlink(const KOLMFileSysTreeVal* st) {
  return KOLMLoadLE64(st->bytes + S::kNlinkOffset);
}
inline void SetNlink(KOLMFileSysTreeVal* st, uint64_t n) {
  KOLMStoreLE64(st->bytes + S::kNlinkOffset, n);
}
inline uint64_t Size(const KOLMFileSysTreeVal* st) {
  return KOLMLoadLE64(st->bytes + S::kSizeOffset);
}
inline uint64_t Blocks(const KOLMFileSysTreeVal* st) {
  return KOLMLoadLE64(st->bytes + S::kBlocksOffset);
}
inline bool IsDir(const KOLMFileSysTreeVal* st) { return (Mode(st) & 0xf000) == 0x4000; }

// A directory counts its entries twice: nlink is 1 + all of them, the dev
// field the directories among them (its reported link count is 2 + those).
inline uint64_t Subdirs(const KOLMFileSysTreeVal* st) {
  return KOLMLoadLE64(st->bytes + S::kSubdirsOffset);
}
// One entry more in the directory; `subdir` when it names a directory.
inline void AddEntry(KOLMFileSysTreeVal* dir, bool subdir) {
  SetNlink(dir, Nlink(dir) + 1);
  if (subdir) {
    KOLMStoreLE64(dir->bytes + S::kSubdirsOffset, Subdirs(dir) + 1);
  }
}
// One entry less; a subdirectory count already 0 stays 0.
inline void DropEntry(KOLMFileSysTreeVal* dir, bool subdir) {
  SetNlink(dir, Nlink(dir) - 1);
  if (subdir && Subdirs(dir) != 0) {
    KOLMStoreLE64(dir->bytes + S::kSubdirsOffset, Subdirs(dir) - 1);
  }
}

inline void SetUnlinked(KOLMFileSysTreeVal* st, bool on) {
  uint8_t& flags = st->bytes[S::kStatFlagsOffset];
  flags = static_cast<uint8_t>(on ? flags | S::kUnlinked : flags & ~S::kUnlinked);
}
inline bool Unlinked(const KOLMFileSysTreeVal* st) {
  return (st->bytes[S::kStatFlagsOffset] & S::kUnlinked) != 0;
}

inline void SetCtime(KOLMFileSysTreeVal* st, const KOLMTimeStamp& t) {
  KOLMEncodeTimeStamp(t, st->bytes + S::kCtimeOffset);
}
// mtime and ctime at one instant, as a directory gets them when its entries change.
inline void SetMtimeCtime(KOLMFileSysTreeVal* st, const KOLMTimeStamp& t) {
  KOLMEncodeTimeStamp(t, st->bytes + S::kMtimeOffset);
  KOLMEncodeTimeStamp(t, st->bytes + S::kCtimeOffset);
}

inline KOLMTimeStamp Now() {
  KOLMTimeStamp t;
  KOLMGetTime(&t);
  return t;
}

}  // namespace kolm_stat
