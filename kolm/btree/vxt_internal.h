// Pieces shared by the tree operations of the engine: the node hold that
// releases what it holds on every path, small key and record buffers, and
// the helpers one operation file lends another. One operation, one fiber.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "kolm/btree/vxt.h"
#include "kolm/btree/vxt_node.h"

// One node held by an operation. Whatever path leaves the operation, each node
// it got is released exactly once: by Release, Dealloc, Delete, Detach or the
// destructor.
class OcVxtHold {
 public:
  OcVxtHold(Oc_wu* wu, Oc_vxt_state* state) : wu_(wu), state_(state) {}
  ~OcVxtHold() { Release(); }
  OcVxtHold(const OcVxtHold&) = delete;
  OcVxtHold& operator=(const OcVxtHold&) = delete;
  OcVxtHold(OcVxtHold&& o) noexcept : wu_(o.wu_), state_(o.state_), ent_(o.ent_), p_(o.p_) {
    o.ent_ = nullptr;
    o.p_ = nullptr;
  }
  // REQUIRES: both holds belong to the same operation.
  OcVxtHold& operator=(OcVxtHold&& o) noexcept {
    if (this != &o) {
      Release();
      ent_ = o.ent_;
      p_ = o.p_;
      o.ent_ = nullptr;
      o.p_ = nullptr;
    }
    return *this;
  }

  // Every get checks the node's place (`want`: kOcVxtRootLevel, a child's
  // level from OcVxtChildLevel, or kOcVxtAnyLevel) and, unless the page
  // holder marked it checked, the whole page: OC_VXT_BAD_NODE, nothing held.
  TSK_ReturnStatus GetSl(uint64_t block, int want);
  TSK_ReturnStatus GetXl(uint64_t block, int want);
  // Held exclusive, dirty and private to this tree; `parent` (may be null)
  // gets entry `index` repointed when the node is copied.
  TSK_ReturnStatus GetForWrite(uint64_t block, Oc_vxt_ent* parent, int index, int want);
  // The node held exclusive made dirty and private, as GetForWrite does;
  // without `may_copy` a node that needs a copy is released and TSK_RETRY.
  // `retaken`: the hold was given up since the node was read, and a block
  // freed meanwhile is a TSK_RETRY.
  TSK_ReturnStatus MakePrivate(Oc_vxt_ent* parent, int index, bool may_copy,
                               bool retaken = false);
  // The shared hold becomes exclusive, dirty and private (MakePrivate): the
  // hold is given up and the block taken again, and a node that changed
  // meanwhile is released with TSK_RETRY.
  TSK_ReturnStatus Upgrade(int want, Oc_vxt_ent* parent, int index, bool may_copy);
  // Child `index` of the index node `parent`, its level one below.
  TSK_ReturnStatus GetChildSl(const uint8_t* parent, int index);
  TSK_ReturnStatus GetChildXl(const uint8_t* parent, int index);
  TSK_ReturnStatus GetChildForWrite(const OcVxtHold& parent, int index);
  // A shared hold with no check: for the validator, which checks and reports
  // the page itself before it reads any entry.
  TSK_ReturnStatus GetSlUnchecked(uint64_t block);
  // A new empty node of the template's kind and level, not root, with the
  // template's stamp and its own block header.
  TSK_ReturnStatus AllocBeside(const uint8_t* tmpl);
  void Adopt(Oc_vxt_ent* ent);
  Oc_vxt_ent* Detach();
  void Release();
  // Releases the node and drops one reference of its block.
  TSK_ReturnStatus Dealloc();
  // RcrdRelease of every record of a leaf, then Dealloc.
  TSK_ReturnStatus Delete();

  bool held() const { return ent_ != nullptr; }
  Oc_vxt_ent* ent() const { return ent_; }
  uint8_t* p() const { return p_; }
  uint64_t block() const { return state_->cfg->page_disk_addr(ent_); }
  Oc_wu* wu() const { return wu_; }
  Oc_vxt_state* state() const { return state_; }

  // Whether the held node needs a copy before a write, and whether the copy
  // must raise its children's references; TSK_IO_ERROR for an unreadable count.
  TSK_ReturnStatus CopyNeeded(bool* copy, bool* raise, int32_t* refs = nullptr);

 private:
  TSK_ReturnStatus Get(uint64_t block, bool excl, int want);


  Oc_wu* wu_;
  Oc_vxt_state* state_;
  Oc_vxt_ent* ent_ = nullptr;
  uint8_t* p_ = nullptr;
};

// The level a child of this index node must have.
inline int OcVxtChildLevel(const uint8_t* parent) { return oc_vxt_pg_level(parent) - 1; }

// The node's place and, unless its holder marked it checked, its whole page:
// TSK_OK or OC_VXT_BAD_NODE (warned). The node stays held either way.
TSK_ReturnStatus OcVxtCheckNode(const Oc_vxt_state* state, Oc_vxt_ent* node, int want);

// A zeroed buffer for one key or record, on the stack when small.
class OcVxtBuf {
 public:
  explicit OcVxtBuf(size_t size) {
    if (size > sizeof(inline_)) {
      heap_.reset(new uint8_t[size]);
    }
    memset(data(), 0, size);
  }
  uint8_t* data() { return heap_ ? heap_.get() : inline_; }

 private:
  alignas(8) uint8_t inline_[128];
  std::unique_ptr<uint8_t[]> heap_;
};

// A buffer for one record of up to the tree's largest value size, not
// zeroed: on the stack for the node sizes of a store (8 KiB nodes keep values
// below 2 KiB), so that an insert allocates nothing.
class OcVxtRecBuf {
 public:
  explicit OcVxtRecBuf(size_t size) {
    if (size > sizeof(inline_)) {
      heap_.reset(new uint8_t[size]);
    }
  }
  uint8_t* data() { return heap_ ? heap_.get() : inline_; }

 private:
  alignas(8) uint8_t inline_[2048];
  std::unique_ptr<uint8_t[]> heap_;
};

// The tail of an older extent that did not fit into its leaf when something
// was cut out of its middle; inserted again once the change is through.
struct OcVxtOverflow {
  bool present = false;
  std::vector<uint8_t> key;
  std::vector<uint8_t> rec;
};

// KeyInc into out; false when the key has no successor (the step wrapped).
bool OcVxtKeySucc(const Oc_vxt_cfg* c, const void* key, void* out);

// Removes [from, to] from a leaf (held exclusive), cutting the extents that
// cross a bound; returns the units removed. A tail that needs a new entry
// stays in the leaf only if `reserve` cells remain free besides; otherwise it
// goes to *overflow.
uint64_t OcVxtLeafRemoveRange(Oc_wu* wu, const Oc_vxt_cfg* c, uint8_t* leaf, const void* from,
                              const void* to, OcVxtOverflow* overflow, int reserve);
// Puts (key, rec) into a leaf held exclusive (with room) after removing what
// it overlaps there; returns the units removed.
uint64_t OcVxtPlaceInLeaf(OcVxtHold& leaf, const uint8_t* key, const uint8_t* rec,
                          OcVxtOverflow* overflow);
// The leaf's extent that contains `key` covers the whole extent (key,
// expected), and its piece over that range has the expected record's size
// and bytes.
bool OcVxtSameAsOld(const Oc_vxt_cfg* c, const uint8_t* leaf, const void* key,
                    const void* expected);
// Moves the upper part of the node into a new right sibling; `parent` (may
// be null) and `index` name the node's entry for the node-split hook.
TSK_ReturnStatus OcVxtSplit(OcVxtHold& node, OcVxtHold* sibling, const OcVxtHold* parent = nullptr,
                            int index = -1);
// Whether the operation-log hooks marked * in Oc_vxt_cfg may be called.
inline bool OcVxtLogLoud(const Oc_vxt_state* st) { return (st->flags & kOcVxtStateQuietLog) == 0; }
// Entry index of parent becomes (left's first key, left) and (right's first
// key, right) is placed at index + 1.
void OcVxtIndexReplaceW2(const Oc_vxt_cfg* c, uint8_t* parent, int index, const OcVxtHold& left,
                         const OcVxtHold& right);
// Deletes the subtree of a node held exclusive (released by the call).
TSK_ReturnStatus OcVxtDeleteSubtree(OcVxtHold& node);
// Deletes every subtree below an index node held exclusive; the node keeps its
// entries and stays held.
TSK_ReturnStatus OcVxtDeleteAllBelow(OcVxtHold& node);
