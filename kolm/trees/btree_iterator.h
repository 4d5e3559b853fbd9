// KOLMBTreeIterator<Map>: a buffered range scan of one typed tree. Each batch is
// one engine range lookup in a short read-only physical transaction of its own;
// between batches the iterator holds no tree block, so writers may change the
// tree meanwhile and each batch shows the tree as it was at its load. An
// iterator is used by one fiber at a time.
#pragma once

#include <cstdint>

#include "kolm/runtime/status.h"
#include "kolm/trees/durable_map.h"

// The key- and record-independent part of a scan: the buffers (keys and
// record slots of the current batch, from KOLMAlloc), the position and the
// batch loads. The typed iterator owns the current, load and end keys and
// the current record, and hands their addresses to this part.
class KOLMBTreeIteratorBase {
 public:
  KOLMBTreeIteratorBase(void* curKey, void* curRcrd, void* loadKey, void* endKey)
      : curKey_(curKey), curRcrd_(curRcrd), loadKey_(loadKey), endKey_(endKey) {}
  ~KOLMBTreeIteratorBase() { FreeBuffers(); }
  KOLMBTreeIteratorBase(const KOLMBTreeIteratorBase&) = delete;
  KOLMBTreeIteratorBase& operator=(const KOLMBTreeIteratorBase&) = delete;

  // Loads a batch starting at the current key: up to `capacity` records that
  // overlap [current key, end key], the first of them made current.
  TSK_ReturnStatus LoadBuffer();
  // Steps to the next record, loading the next batch from the key after the
  // last buffered extent when the batch is used up. An extent that ends at
  // the top of the key space ends the scan (there is no key after it).
  // REQUIRES: not at end, and the last load succeeded.
  TSK_ReturnStatus Advance();
  // After a change of the tree: clears both buffers and loads again from the
  // current key.
  TSK_ReturnStatus Reinit();
  // Frees the buffers and clears every field; the iterator is then at end.
  void Clear();

  bool AtEnd() const { return loaded_ <= 0; }
  // A buffered record is current.
  bool valid() const { return valid_ != 0; }
  int loaded() const { return loaded_; }
  int index() const { return index_; }
  int capacity() const { return capacity_; }
  uint64_t slotSize() const { return slotSize_; }

 protected:
  // (Re)starts the scan of `map` from `start` up to `end` (inclusive or
  // exclusive) with a budget of `budget` bytes of keys and record slots, and
  // loads the first batch. A failed load leaves the iterator cleared.
  TSK_ReturnStatus Start(KOLMDurableMapBase* map, const void* start, const void* end,
                         bool inclusive, uint64_t budget);

 private:
  void FreeBuffers();
  void CopyCurrent();

  uint8_t* keyBuf_ = nullptr;
  uint8_t* rcrdBuf_ = nullptr;
  KOLMDurableMapBase* map_ = nullptr;
  void* curKey_;
  void* curRcrd_;
  void* loadKey_;
  void* endKey_;
  uint32_t valid_ = 0;
  int loaded_ = 0;
  int index_ = 0;
  int capacity_ = 0;
  uint64_t slotSize_ = 0;
  uint32_t keySize_ = 0;
  bool empty_ = false;  // the range holds no key at all
};

template <typename Map>
class KOLMBTreeIterator : public KOLMBTreeIteratorBase {
 public:
  using Key = typename Map::KeyType;
  using Val = typename Map::ValType;

  KOLMBTreeIterator() : KOLMBTreeIteratorBase(&curKey_, &curRcrd_, &loadKey_, &endKey_) {}

  // The scan of [start, end) with a budget of count * unit bytes (the
  // file-system, volume/snapshot and reference-count trees' callers).
  TSK_ReturnStatus Init(const Key& start, const Key& end, uint32_t count, Map* map, uint32_t unit) {
    return Start(map, &start, &end, false, uint64_t{count} * unit);
  }

  // The current record; meaningful while valid().
  const Key& key() const { return curKey_; }
  const Val& rcrd() const { return curRcrd_; }
  // The key the last load started from.
  const Key& loadKey() const { return loadKey_; }
  // The scan's last key, inclusive.
  const Key& endKey() const { return endKey_; }

 private:
  template <typename K, typename V, KOLMBlkType N>
  friend class KOLMVarExtDurableMap;

  Key curKey_{};
  Val curRcrd_{};
  Key loadKey_{};
  Key endKey_{};
};

template <typename Key, typename Val, KOLMBlkType N>
TSK_ReturnStatus KOLMVarExtDurableMap<Key, Val, N>::InitScan(
    const Key& start, const Key& end, KOLMBTreeIterator<KOLMVarExtDurableMap>& it) {
  return it.Start(this, &start, &end, ScanEndInclusive(), KOLMTreeScanBudget);
}
