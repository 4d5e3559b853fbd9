// What a write or a truncation cut short by a crash may leave: their blocks
// are written in place ahead of the commit, so after a crash the file they
// were changing may hold some of the new bytes (a truncation: zeros past its
// new size in its last block) while the rest of the tree is as before. The
// crash tests take such a tree as the operation done in part, and do it again.
#pragma once

#include <cstdint>
#include <string>

#include "tests/fs/fs_model.h"

namespace fsmodel {

// Whether each byte of `got` is that of `old` or of `now` (zero past either's end), or a
// zero at `zerosFrom` or after.
inline bool MixOf(const std::string& got, const std::string& old, const std::string& now,
                  uint64_t zerosFrom) {
  for (uint64_t i = 0; i < got.size(); i++) {
    const char o = i < old.size() ? old[i] : '\0';
    const char n = i < now.size() ? now[i] : '\0';
    if (got[i] != o && got[i] != n && !(i >= zerosFrom && got[i] == '\0')) {
      return false;
    }
  }
  return true;
}

// Whether `got` is `before` but for the file an operation in flight was changing in place
// ahead of its commit, as the data path does: a write's blocks (each byte old or new, the
// size either) and a truncation's zeros past its new size in its last block.
inline bool DoneInPart(const Op& op, const Tree& before, const Tree& after, const Tree& got) {
  const bool write = op.kind == OpKind::kWrite;
  const bool truncate = op.kind == OpKind::kTruncate;
  auto target = before.find(op.path);
  if (!(write || truncate) || target == before.end() || before.size() != got.size() ||
      before.size() != after.size()) {
    return false;
  }
  for (const auto& [path, b] : before) {
    auto k = got.find(path);
    auto a = after.find(path);
    if (k == got.end() || a == after.end()) {
      return false;
    }
    if (b.group != target->second.group) {
      if (!(k->second == b)) {
        return false;
      }
      continue;
    }
    const Node& n = k->second;
    if (n.type != b.type || n.perm != b.perm || n.nlink != b.nlink || n.group != b.group) {
      return false;
    }
    if (n.xattrs != b.xattrs || (n.size != b.size && n.size != a->second.size) ||
        n.content.size() != n.size ||
        !MixOf(n.content, b.content, a->second.content, truncate ? op.size : UINT64_MAX)) {
      return false;
    }
  }
  return true;
}

}  // namespace fsmodel
