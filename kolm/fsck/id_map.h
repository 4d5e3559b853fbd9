// The checkers' per-tree tables from 64-bit ids to small values:
//   IdMap<V>          a hash map laid out flat (open addressing, linear
//                     probing): an insert or a look-up is a probe of one
//                     array and no entry is allocated by itself. Sized up
//                     front from the expected count and doubled when three
//                     quarters full. Iteration order is the table's.
//   SortedIdTable<V>  ids appended in ascending order, as a walk in key
//                     order meets them; look-ups by search, and a cursor for
//                     look-ups in ascending order that moves forward only.
// Each id keeps the first value inserted for it; nothing is removed.
// SortById sorts items by an id, stably.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace KOLMFsckNS {

template <typename V>
class IdMap {
 public:
  explicit IdMap(size_t expected = 0) { Reserve(expected); }

  // Room for n ids without growing.
  void Reserve(size_t n) {
    size_t capacity = 16;
    while (capacity / 4 * 3 < n) {
      capacity *= 2;
    }
    if (capacity > slots_.size()) {
      Rehash(capacity);
    }
  }

  // Inserts id -> value unless id is there; the entry and whether it is new.
  std::pair<V*, bool> TryEmplace(uint64_t id, const V& value) {
    if (id == kEmpty) {
      const bool fresh = !hasEmptyId_;
      if (fresh) {
        hasEmptyId_ = true;
        emptyIdValue_ = value;
        size_++;
      }
      return {&emptyIdValue_, fresh};
    }
    if (size_ + 1 > slots_.size() / 4 * 3) {
      Rehash(2 * slots_.size());
    }
    Slot* s = Probe(id);
    if (s->id == id) {
      return {&s->value, false};
    }
    s->id = id;
    s->value = value;
    size_++;
    return {&s->value, true};
  }
  // The value of id, inserted as V{} when absent.
  V& operator[](uint64_t id) { return *TryEmplace(id, V{}).first; }

  V* Find(uint64_t id) {
    if (id == kEmpty) {
      return hasEmptyId_ ? &emptyIdValue_ : nullptr;
    }
    Slot* s = Probe(id);
    return s->id == id ? &s->value : nullptr;
  }
  const V* Find(uint64_t id) const { return const_cast<IdMap*>(this)->Find(id); }
  bool Contains(uint64_t id) const { return Find(id) != nullptr; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  // The id no slot holds: a free slot's. The map keeps it aside.
  static constexpr uint64_t kEmpty = UINT64_MAX;

  struct Slot {
    uint64_t id = kEmpty;
    V value{};
  };

  // Fibonacci hashing: the top bits of the product, so that runs of
  // consecutive ids spread over the table.
  size_t Home(uint64_t id) const {
    return static_cast<size_t>((id * 0x9e3779b97f4a7c15ull) >> shift_);
  }
  // The slot of id, or the free slot where it would go.
  Slot* Probe(uint64_t id) {
    const size_t mask = slots_.size() - 1;
    for (size_t i = Home(id);; i = (i + 1) & mask) {
      Slot* s = &slots_[i];
      if (s->id == id || s->id == kEmpty) {
        return s;
      }
    }
  }
  void Rehash(size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    shift_ = 64;
    for (size_t c = capacity; c > 1; c >>= 1) {
      shift_--;
    }
    for (const Slot& s : old) {
      if (s.id != kEmpty) {
        *Probe(s.id) = s;
      }
    }
  }

  std::vector<Slot> slots_;
  int shift_ = 64;
  size_t size_ = 0;
  bool hasEmptyId_ = false;
  V emptyIdValue_{};
};

template <typename V>
class SortedIdTable {
 public:
  void Reserve(size_t n) {
    ids_.reserve(n);
    values_.reserve(n);
  }
  // Appends id -> value unless id is the last id; whether it did.
  // REQUIRES: id not below the last id.
  bool Append(uint64_t id, const V& value) {
    if (!ids_.empty() && ids_.back() == id) {
      return false;
    }
    ids_.push_back(id);
    values_.push_back(value);
    return true;
  }
  bool empty() const { return ids_.empty(); }
  size_t size() const { return ids_.size(); }
  uint64_t id(size_t i) const { return ids_[i]; }
  V& value(size_t i) { return values_[i]; }
  const V& value(size_t i) const { return values_[i]; }
  uint64_t backId() const { return ids_.back(); }
  V& back() { return values_.back(); }

  // The index of id, or size().
  size_t IndexOf(uint64_t id) const {
    const size_t n = ids_.size();
    if (n == 0 || id < ids_.front() || id > ids_.back()) {
      return n;
    }
    // Ids are mostly dense: the first guess is where id would be if they
    // were evenly spread; the search widens from there.
    const uint64_t span = ids_.back() - ids_.front();
    const uint64_t at = id - ids_.front();
    size_t guess = 0;
    if (span != 0 && span < (uint64_t{1} << 32) && n - 1 < (uint64_t{1} << 32)) {
      guess = static_cast<size_t>(at * (n - 1) / span);
    } else if (span != 0) {
      guess =
          std::min(n - 1, static_cast<size_t>(static_cast<double>(at) / static_cast<double>(span) *
                                              static_cast<double>(n - 1)));
    }
    const size_t i = ids_[guess] < id ? LowerBoundAfter(id, guess) : LowerBoundBefore(id, guess);
    return i < n && ids_[i] == id ? i : n;
  }
  V* Find(uint64_t id) {
    const size_t i = IndexOf(id);
    return i < ids_.size() ? &values_[i] : nullptr;
  }
  const V* Find(uint64_t id) const { return const_cast<SortedIdTable*>(this)->Find(id); }
  bool Contains(uint64_t id) const { return IndexOf(id) < ids_.size(); }

  // Look-ups of ids in ascending order.
  class Cursor {
   public:
    explicit Cursor(const SortedIdTable* table) : table_(table) {}
    // The index of id, or the table's size. REQUIRES: id not below the id
    // of the call before.
    size_t IndexOf(uint64_t id) {
      const size_t n = table_->ids_.size();
      if (pos_ < n && table_->ids_[pos_] < id) {
        pos_ = table_->LowerBoundAfter(id, pos_);
      }
      return pos_ < n && table_->ids_[pos_] == id ? pos_ : n;
    }
    const V* Find(uint64_t id) {
      const size_t i = IndexOf(id);
      return i < table_->size() ? &table_->values_[i] : nullptr;
    }

   private:
    const SortedIdTable* table_;
    size_t pos_ = 0;
  };

 private:
  // The first index holding id or more, searched in doubling steps from
  // `from` up, then by halves. REQUIRES: ids_[from] < id.
  size_t LowerBoundAfter(uint64_t id, size_t from) const {
    const size_t n = ids_.size();
    size_t lo = from;  // ids_[lo] < id
    size_t hi = lo + 1;
    size_t step = 1;
    while (hi < n && ids_[hi] < id) {
      lo = hi;
      step *= 2;
      hi = lo + step;
    }
    return static_cast<size_t>(
        std::lower_bound(ids_.begin() + static_cast<ptrdiff_t>(lo + 1),
                         ids_.begin() + static_cast<ptrdiff_t>(std::min(hi + 1, n)), id) -
        ids_.begin());
  }
  // The same from `from` down. REQUIRES: ids_[from] >= id.
  size_t LowerBoundBefore(uint64_t id, size_t from) const {
    size_t hi = from;  // ids_[hi] >= id
    size_t step = 1;
    while (hi > 0 && ids_[hi - 1] >= id) {
      const size_t lo = hi > step ? hi - step : 0;
      if (ids_[lo] < id) {
        return static_cast<size_t>(std::lower_bound(ids_.begin() + static_cast<ptrdiff_t>(lo),
                                                    ids_.begin() + static_cast<ptrdiff_t>(hi), id) -
                                   ids_.begin());
      }
      hi = lo;
      step *= 2;
    }
    return hi;
  }

  std::vector<uint64_t> ids_;
  std::vector<V> values_;
};

// Sorts the items by id(item), keeping the order of items of one id: a
// radix sort of 11-bit digits over the bits of the largest id.
template <typename T, typename IdOf>
void SortById(std::vector<T>* items, IdOf id) {
  uint64_t largest = 0;
  for (const T& t : *items) {
    largest = std::max<uint64_t>(largest, id(t));
  }
  constexpr int kBits = 11;
  constexpr size_t kBuckets = size_t{1} << kBits;
  std::vector<T> other(items->size());
  std::vector<size_t> count(kBuckets);
  for (int shift = 0; shift < 64 && (largest >> shift) != 0; shift += kBits) {
    std::fill(count.begin(), count.end(), 0);
    for (const T& t : *items) {
      count[(id(t) >> shift) & (kBuckets - 1)]++;
    }
    size_t at = 0;
    for (size_t& c : count) {
      const size_t n = c;
      c = at;
      at += n;
    }
    for (const T& t : *items) {
      other[count[(id(t) >> shift) & (kBuckets - 1)]++] = t;
    }
    items->swap(other);
  }
}

}  // namespace KOLMFsckNS
