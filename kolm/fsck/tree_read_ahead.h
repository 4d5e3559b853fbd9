// TreeReadAhead: the nodes of a tree read into the block cache ahead of a
// check that walks them one by one. Start reads the index levels, each level
// on several managers at once, and sets helper fibers on the other managers
// reading the leaves in key order, in shares of consecutive leaves; the
// caller validates the tree meanwhile and Finish stops the helpers and waits
// for them. Given a walker, the helpers also hand each share's leaves to it,
// in order, once each leaf's page passed the engine's page check.
//
// It changes nothing and stays quiet: a block is read through the cache only
// once its image, read directly, passes its checksum (or did so before in the
// run: VerifiedBlocks), and only blocks the chunk tree maps in the tree's
// metadata payload are read; the children of an index node are followed only
// when its page passes the engine's page check. What it leaves out the check
// reads, and reports, itself. Read errors are logged by the storage layer, as
// for any read.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kolm/btree/vxt.h"

class KOLMDurableMapBase;

namespace KOLMFsckNS {

// Metadata blocks whose image a read-ahead of the run read directly and
// found with its checksum right; nothing writes them during a pass.
class VerifiedBlocks {
 public:
  bool Has(uint64_t block) const {
    return block / 64 < words_.size() && (words_[block / 64] >> (block % 64) & 1) != 0;
  }
  void Add(uint64_t block) {
    if (block / 64 >= words_.size()) {
      words_.resize(block / 64 + 1, 0);
    }
    words_[block / 64] |= uint64_t{1} << (block % 64);
  }

 private:
  std::vector<uint64_t> words_;
};

// Leaves of a share when a walker takes them (64); tests change it.
extern uint64_t walkedLeavesPerShare;

class TreeReadAhead {
 public:
  // What the helpers do with the leaves of a share, called for different
  // shares at once.
  class Walker {
   public:
    virtual ~Walker() = default;
    // Before any Walk: the root's node stamp and how many shares there are.
    virtual void Root(uint64_t stamp) = 0;
    virtual void Shares(uint64_t count) = 0;
    // Leaf `block` of share `share`; false: the share is not walked whole.
    virtual bool Walk(uint64_t share, uint64_t block) = 0;
  };

  // `verified` (may be null) is read by the helpers and added to by Finish.
  TreeReadAhead(KOLMDurableMapBase* tree, VerifiedBlocks* verified);
  ~TreeReadAhead();
  TreeReadAhead(const TreeReadAhead&) = delete;
  TreeReadAhead& operator=(const TreeReadAhead&) = delete;

  // REQUIRES: called inside a fiber, once.
  void Start(Walker* walker = nullptr);
  // Stops the helpers and waits for those that took a share.
  void Finish();

  // Whether every index node was read and followed: then, for a tree the
  // validator passes, leaves() are all its leaves in key order.
  bool complete() const { return complete_; }
  const std::vector<uint64_t>& leaves() const;
  // After Finish: whether the walker was handed every leaf of share s, and
  // took it. Share s holds leaves [s * leavesPerShare(), (s + 1) * ...).
  bool Walked(uint64_t share) const;
  uint64_t leavesPerShare() const;
  // The node stamps of the index nodes read (the root's among them when it
  // is not a leaf).
  const std::vector<uint64_t>& indexStamps() const { return indexStamps_; }
  uint64_t rootStamp() const { return rootStamp_; }

 private:
  struct Shared;

  KOLMDurableMapBase* const tree_;
  VerifiedBlocks* const verified_;
  std::shared_ptr<Shared> shared_;
  bool complete_ = false;
  bool started_ = false;
  std::vector<uint64_t> indexStamps_;
  uint64_t rootStamp_ = 0;
};

}  // namespace KOLMFsckNS
