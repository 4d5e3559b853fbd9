// TreeReadAhead: the nodes of a tree read into the block cache ahead of a
// check that walks them one by one. Start reads the index levels, each level
// on several managers at once, and sets helper fibers on the other managers
// reading the leaves in key order; the caller validates the tree meanwhile
// and Finish stops the helpers and waits for them. It changes nothing and
// stays quiet: a block is read through the cache only once its image, read
// directly, passes its checksum, and only blocks the chunk tree maps in the
// tree's metadata payload are read; the children of an index node are
// followed only when its page passes the engine's page check. What it leaves
// out the check reads, and reports, itself. Read errors are logged by the
// storage layer, as for any read.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kolm/btree/vxt.h"

class KOLMDurableMapBase;

namespace KOLMFsckNS {

class TreeReadAhead {
 public:
  explicit TreeReadAhead(KOLMDurableMapBase* tree);
  ~TreeReadAhead();
  TreeReadAhead(const TreeReadAhead&) = delete;
  TreeReadAhead& operator=(const TreeReadAhead&) = delete;

  // REQUIRES: called inside a fiber, once.
  void Start();
  // Stops the helpers and waits for those that took a share of the leaves.
  void Finish();

  // Whether every index node was read and followed: then, for a tree the
  // validator passes, leaves() are all its leaves in key order.
  bool complete() const { return complete_; }
  const std::vector<uint64_t>& leaves() const;
  // The node stamps of the index nodes read (the root's among them when it
  // is not a leaf).
  const std::vector<uint64_t>& indexStamps() const { return indexStamps_; }
  uint64_t rootStamp() const { return rootStamp_; }

 private:
  struct Shared;

  KOLMDurableMapBase* const tree_;
  std::shared_ptr<Shared> shared_;
  bool complete_ = false;
  std::vector<uint64_t> indexStamps_;
  uint64_t rootStamp_ = 0;
  bool started_ = false;
};

}  // namespace KOLMFsckNS
