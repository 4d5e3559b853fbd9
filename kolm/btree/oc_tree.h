// What the engine's two sister trees (fixed-entry oc_bpt, extent oc_xt)
// share: their node page layout, the status of a damaged page, and the guard
// that turns a failed operation into a status.
//
// Node page (offsets in bytes from the page start):
//
//   | offset | width      | field                                          |
//   |--------|------------|------------------------------------------------|
//   | 0      | 40         | block header, never interpreted or copied      |
//   | 40     | u8         | flags: bit 0 root, bit 1 leaf                  |
//   | 41     | 3          | zero                                           |
//   | 44     | i32 LE     | entries in use, n                              |
//   | 48     | 256 x u8   | slot map: position k names the k-th slot       |
//   | 304    | 128        | root only: root attributes                     |
//   | 304    |            | entry slots (432 in the root), slot s at       |
//   |        |            | base + s x entry size                          |
//
// A leaf entry is the key and the value, an index entry the key and the u64
// LE address of the child. Positions 0..n-1 of the slot map name the used
// slots in key order. Of the 256 map positions only the first `cap` (the
// slots that fit in the page) are ever used: they always hold a permutation
// of 0..cap-1, which is what the page check verifies.
#pragma once

#include <cstdint>
#include <cstring>

#include "kolm/btree/btree_glue.h"
#include "kolm/btree/vxt.h"
#include "kolm/runtime/status.h"
#include "kolm/storage/physical_txn.h"

constexpr int kOcNdFlagsOff = 40;
constexpr int kOcNdNumOff = 44;
constexpr int kOcNdMapOff = 48;
constexpr int kOcNdHdrSize = 304;
constexpr int kOcNdRootHdrSize = 432;
constexpr int kOcNdRootAttrSize = 128;
constexpr int kOcNdMaxEnt = 256;
constexpr uint8_t kOcNdFlagRoot = 1;
constexpr uint8_t kOcNdFlagLeaf = 2;
// Deeper than any tree of fanout 5 could grow in a 64-bit address space.
constexpr int kOcMaxDepth = 40;

// The status of a node page that fails its checks (or a tree whose links
// loop or skip levels): the engine's one status for a damaged node.
constexpr TSK_ReturnStatus kOcNodeCorrupt = OC_VXT_BAD_NODE;

// Runs one tree operation. A KOLMBackendException (a callback that could not
// complete, or a damaged page) becomes its status; for an operation that
// changes the tree (`changing`) the caller's physical transaction, when the
// work unit has one, is marked failed, since the tree may be half changed.
template <class F>
TSK_ReturnStatus oc_tree_guard_b(Oc_wu* wu, bool changing, F&& fn) {
  try {
    fn();
    return TSK_OK;
  } catch (const KOLMBackendException& e) {
    if (changing && wu != nullptr && wu->txn != nullptr) {
      wu->txn->MarkFailed(e.status());
    }
    if (wu != nullptr && wu->ctx != nullptr) {
      wu->ctx->NoteFailure(e.status());
    }
    return e.status();
  }
}
