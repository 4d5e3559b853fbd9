// A part of the tests' store check: every object with a stat record, but the
// extended-attribute data objects, is reached from the root through directory
// entries. A directory moved into its own subtree would still be named once
// and counted right, but cut off with its subtree: this part finds it.
//
//   extraCheckParts_.push_back(fstest::ReachabilityPart);
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/fs/fs_check.h"

namespace fstest {

inline void ReachabilityPart(KOLMLogical::Session* /*session*/, const FSCheckTree& tree,
                             std::vector<std::string>* findings) {
  std::multimap<uint64_t, uint64_t> children;  // directory -> objects its entries name
  for (const FSCheckEntry& e : tree.entries) {
    children.emplace(e.dirId, e.rcrd.objId);
  }
  std::set<uint64_t> reached{KOLM_ROOT_OBJ_ID};
  std::vector<uint64_t> todo{KOLM_ROOT_OBJ_ID};
  while (!todo.empty()) {
    const uint64_t dir = todo.back();
    todo.pop_back();
    auto [from, to] = children.equal_range(dir);
    for (auto it = from; it != to; ++it) {
      if (reached.insert(it->second).second) {
        todo.push_back(it->second);
      }
    }
  }
  for (const auto& [objId, stat] : tree.stats) {
    if (stat.type != KOLM_OBJ_XATTR && reached.count(objId) == 0) {
      findings->push_back("object " + std::to_string(objId) +
                          " reached from the root, actual=no, expected=yes");
    }
  }
}

}  // namespace fstest
