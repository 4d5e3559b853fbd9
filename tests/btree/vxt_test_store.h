// An in-memory page store for the tree engine's tests and benchmarks: pages
// with reference counts, holds checked the way a block cache would block on
// them, allocation counts and one injected failure; and an extent tree type
// on it (u64 start keys, records of variable size). Single-threaded, or, with
// `blocking`, shared by the fibers of one fiber manager: a conflicting hold
// then waits as in a block cache, and gets may yield to mix the fibers' steps.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kolm/btree/vxt.h"
#include "kolm/btree/vxt_node.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/status.h"
#include "kolm/storage/block_header.h"

struct VxtTestPage {
  uint64_t block = 0;
  std::vector<uint8_t> data;
  int32_t refs = 0;  // 0: free
  uint64_t gen = 0;
  int shared = 0;  // shared holds
  bool excl = false;
  bool checked = false;  // the engine's mark; kept only with track_checked
};

enum class VxtFault { kNone, kGetSl, kGetXl, kAlloc, kFree, kAddRef, kGetRef, kCow, kAnyPage };

class VxtTestStore {
 public:
  // Page memory is taken when a page is first allocated.
  // With track_checked the engine's page-checked marks are kept (as the
  // block cache keeps them); without, every get checks the whole page.
  VxtTestStore(uint32_t shift, size_t capacity, bool track = false)
      : track_checked(track), shift_(shift), pages_(capacity + 1) {
    for (size_t b = 1; b < pages_.size(); b++) {
      pages_[b].block = b;
    }
  }

  uint64_t node_size() const { return uint64_t{1} << shift_; }
  // Looks at references alone, so a page freed while held counts here although Alloc would not
  // hand it out yet.
  size_t FreePages() const {
    size_t n = 0;
    for (size_t b = 1; b < pages_.size(); b++) {
      n += pages_[b].refs == 0;
    }
    return n;
  }
  VxtTestPage* Page(uint64_t b) { return b > 0 && b < pages_.size() ? &pages_[b] : nullptr; }
  // -1 means no such block; 0 means the block exists but is free.
  int32_t Refs(uint64_t b) { return Page(b) != nullptr ? Page(b)->refs : -1; }

  // Fails call number `nth` (from 1) of `kind` from now on with `status`.
  void FailAt(VxtFault kind, int nth, TSK_ReturnStatus status) {
    // Arming replaces an earlier fault that has not fired. With nth 3, two calls pass and the
    // third fails; nth must be at least 1, as Fault decrements before it tests for 0.
    fault_ = kind;
    fault_left_ = nth;
    fault_status_ = status;
  }
  // Counts the calls of the armed kind: call `nth` fails.
  TSK_ReturnStatus Fault(VxtFault kind) {
    // kAnyPage runs one countdown over both kinds of get and allocation: with nth 2, a shared get
    // followed by an allocation fails the allocation.
    const bool page =
        kind == VxtFault::kGetSl || kind == VxtFault::kGetXl || kind == VxtFault::kAlloc;
    if (fault_ == kind || (fault_ == VxtFault::kAnyPage && page)) {
      if (--fault_left_ == 0) {
        // Disarmed before it returns, so the cleanup after the failure runs without another one.
        // faults_hit tells a test whether the armed call was reached at all.
        fault_ = VxtFault::kNone;
        faults_hit++;
        return fault_status_;
      }
    }
    return TSK_OK;
  }

  TSK_ReturnStatus Get(uint64_t b, bool excl, VxtTestPage** out) {
    if (blocking && yield_one_in > 0 && NextRandom() % yield_one_in == 0) {
      KOLMFiber::Yield();
    }
    VxtTestPage* pg = Page(b);
    if (pg == nullptr || pg->data.empty() || (pg->refs == 0 && !blocking)) {
      Error("get of free block " + std::to_string(b));
      return TSK_NOT_FOUND;
    }
    // A fiber that gave up a hold to take it again may find the block freed
    // (or reused) meanwhile, as in a cache: the engine must see it changed.
    stale_gets += pg->refs == 0;
    // Single-threaded, a cache would block the operation for good on these;
    // shared by fibers, the get waits for the other holders.
    for (long spins = 0; pg->excl || (excl && pg->shared > 0); spins++) {
      if (!blocking || spins == 10000000) {
        Error("conflicting hold of block " + std::to_string(b));
        return TSK_LOCKED;
      }
      waits += spins == 0;
      KOLMFiber::Yield();
    }
    shared_gets += !excl;
    if (excl) {
      pg->excl = true;
    } else {
      pg->shared++;
    }
    gets++;
    if (record_gets) {
      got.push_back(b);
    }
    *out = pg;
    return TSK_OK;
  }

  void Release(VxtTestPage* pg) {
    // No mode is passed in, and none is needed: Get refuses to mix the two kinds and Alloc takes
    // only unheld pages, so excl alone tells which hold ends.
    if (pg->excl) {
      pg->excl = false;
    } else if (pg->shared > 0) {
      pg->shared--;
    } else {
      // Returns before the count, so a surplus release cannot hide a missing one in Outstanding.
      Error("release of block " + std::to_string(pg->block) + " not held");
      return;
    }
    releases++;
  }

  TSK_ReturnStatus Alloc(VxtTestPage** out) {
    for (size_t n = 0; n + 1 < pages_.size(); n++) {
      VxtTestPage& pg = pages_[next_];
      next_ = next_ + 1 < pages_.size() ? next_ + 1 : 1;
      if (pg.refs == 0 && pg.shared == 0 && !pg.excl) {
        pg.refs = 1;
        pg.data.resize(size_t{1} << shift_);
        KOLMInitHeaderBlk(pg.data.data(), shift_, KOLM_BLK_TYPE_TEST_TREE);
        OcVxtStore64(pg.data.data() + KOLMHeader::kNodeStampOffset, new_stamp);
        pg.excl = true;
        pg.checked = false;
        pg.gen++;
        gets++;
        allocs++;
        *out = &pg;
        return TSK_OK;
      }
    }
    return TSK_NO_SPACE;
  }

  // Drops one reference; the block is free only when the last is gone. frees therefore counts
  // dropped references and can exceed allocs once AddRef has been used.
  TSK_ReturnStatus Free(uint64_t b) {
    VxtTestPage* pg = Page(b);
    if (pg == nullptr || pg->refs <= 0) {
      Error("free of free block " + std::to_string(b));
      return TSK_FAILURE;
    }
    // Dropping a reference of a held page is fine while others remain. Only reaching 0 under a
    // hold is an error, and even then the reference is dropped and the hold still has to be
    // released.
    if (--pg->refs == 0 && (pg->excl || pg->shared > 0)) {
      Error("block " + std::to_string(b) + " freed while held");
    }
    frees++;
    return TSK_OK;
  }

  int64_t Outstanding() const { return gets - releases; }
  uint64_t NextRandom() {
    rng_ = rng_ * 6364136223846793005ull + 1442695040888963407ull;
    return rng_ >> 33;
  }
  void Error(const std::string& what) { errors.push_back(what); }

  int64_t gets = 0;
  int64_t shared_gets = 0;
  int64_t insert_shared_gets = 0;  // shared gets made by inserts
  int64_t waits = 0;
  int64_t stale_gets = 0;  // with blocking: gets of a block freed meanwhile  // gets that found the block held against them
  bool blocking = false;
  int yield_one_in = 0;  // with blocking: a get yields first once in this many
  std::vector<uint64_t> got;  // block of every get, in order, with record_gets
  bool record_gets = true;
  int64_t releases = 0;
  int64_t allocs = 0;
  int64_t frees = 0;
  int faults_hit = 0;
  uint64_t new_stamp = 0;       // stamp of every new page
  // Keep the engine's page-checked marks (as the block cache does); without
  // it the engine checks every page at every get.
  bool track_checked = false;
  uint64_t released_units = 0;  // RcrdRelease
  std::vector<std::string> errors;

 private:
  uint32_t shift_;
  uint64_t rng_ = 1;
  std::vector<VxtTestPage> pages_;  // index = block number; 0 unused
  size_t next_ = 1;
  VxtFault fault_ = VxtFault::kNone;
  int fault_left_ = 0;
  TSK_ReturnStatus fault_status_ = TSK_OK;
};

// The work unit of one operation on the store.
struct VxtTestCtx {
  Oc_wu wu{};
  VxtTestStore* store = nullptr;
  bool inserting = false;  // counts its shared gets in insert_shared_gets
};

// Valid only for a work unit that sits inside a VxtTestCtx; VxtTestTree::Ctx builds them that way.
inline VxtTestStore* VxtStoreOf(Oc_wu* wu) { return reinterpret_cast<VxtTestCtx*>(wu)->store; }
// An Oc_vxt_ent here is just a page pointer under another type. It may be passed around and cast
// back, but not read as an Oc_vxt_ent.
inline VxtTestPage* VxtPageOf(const Oc_vxt_ent* e) {
  return reinterpret_cast<VxtTestPage*>(const_cast<Oc_vxt_ent*>(e));
}
inline Oc_vxt_ent* VxtEntOf(VxtTestPage* pg) { return reinterpret_cast<Oc_vxt_ent*>(pg); }

// ---- The extent record ----
//
//   record offset  width  field
//   0              8      length in key units
//   8              8      base: the value of the first unit (unit u holds base + u - key)
//   16             2      payload bytes m
//   18             1      flags: bit 0 shared
//   19             1      zero
//   20             2      payload seed (byte i of the payload is seed * 31 + i)
//   22             2      fixed size (the tree's nominal record size, at least 24)
//   24             ..     zero up to the fixed size, then the m payload bytes
//
// Keys: the start unit as u64 in bytes 0-7, the rest of the key zero.

struct VxtExt {
  uint64_t start = 0;
  uint64_t len = 0;
  uint64_t base = 0;
  uint16_t m = 0;
  uint16_t seed = 0;
  bool shared = false;
  // The last unit, inclusive: start 10 and len 5 end at 14. len must be at least 1.
  uint64_t end() const { return start + len - 1; }
  // shared is left out because a copy on write sets it without changing what the extent maps.
  bool operator==(const VxtExt& o) const {
    return start == o.start && len == o.len && base == o.base && m == o.m && seed == o.seed;
  }
};

// Joins neighbouring extents that continue each other (same payload, base
// running on): the engine may store one extent as two pieces.
inline std::vector<VxtExt> VxtCoalesce(const std::vector<VxtExt>& in) {
  // Expects input sorted by start, since each extent is compared only with the last one put out.
  // Start 0, len 4, base 100 and start 4, len 4, base 104 become start 0, len 8, base 100.
  std::vector<VxtExt> out;
  for (const VxtExt& e : in) {
    if (!out.empty()) {
      VxtExt& p = out.back();
      if (p.end() + 1 == e.start && p.base + p.len == e.base && p.m == e.m && p.seed == e.seed) {
        // The grown extent stays in place to be joined with the next one, and it keeps the shared
        // flag of its first piece.
        p.len += e.len;
        continue;
      }
    }
    out.push_back(e);
  }
  return out;
}

// What a tree should hold, as non-overlapping extents by start: the model of
// the engine's model tests.
class VxtExtentModel {
 public:
  // Removes [f, t]; returns the units removed.
  uint64_t Remove(uint64_t f, uint64_t t) {
    uint64_t removed = 0;
    auto it = m_.upper_bound(f);
    if (it != m_.begin()) {
      --it;
    }
    std::vector<VxtExt> keep;
    while (it != m_.end() && it->first <= t) {
      const VxtExt e = it->second;
      if (e.end() < f) {
        ++it;
        continue;
      }
      removed += std::min(e.end(), t) - std::max(e.start, f) + 1;
      if (e.start < f) {
        keep.push_back(Cut(e, e.start, f - 1));
      }
      if (e.end() > t) {
        keep.push_back(Cut(e, t + 1, e.end()));
      }
      it = m_.erase(it);
    }
    for (const VxtExt& e : keep) {
      m_[e.start] = e;
    }
    return removed;
  }
  uint64_t Insert(const VxtExt& e) {
    const uint64_t removed = Remove(e.start, e.end());
    m_[e.start] = e;
    return removed;
  }
  std::vector<VxtExt> Lookup(uint64_t f, uint64_t t) const {
    std::vector<VxtExt> out;
    auto it = m_.upper_bound(f);
    if (it != m_.begin()) {
      --it;
    }
    for (; it != m_.end() && it->first <= t; ++it) {
      if (it->second.end() >= f) {
        out.push_back(Cut(it->second, std::max(it->first, f), std::min(it->second.end(), t)));
      }
    }
    return out;
  }
  size_t size() const { return m_.size(); }

 private:
  static VxtExt Cut(const VxtExt& e, uint64_t s, uint64_t t) {
    VxtExt c = e;
    c.start = s;
    c.len = t - s + 1;
    c.base = e.base + (s - e.start);
    return c;
  }
  std::map<uint64_t, VxtExt> m_;
};

namespace vxt_test {

inline uint64_t K(const void* k) { return OcVxtLoad64(static_cast<const uint8_t*>(k)); }
// Touches eight bytes and leaves the rest of a longer key as it was. K reads the same eight, so
// the rest has no part in the ordering.
inline void SetK(void* k, uint64_t v) { OcVxtStore64(static_cast<uint8_t*>(k), v); }
inline const uint8_t* R(const void* r) { return static_cast<const uint8_t*>(r); }
inline uint8_t* W(void* r) { return static_cast<uint8_t*>(r); }
inline uint64_t Len(const void* r) { return OcVxtLoad64(R(r)); }
inline uint64_t Base(const void* r) { return OcVxtLoad64(R(r) + 8); }
inline uint16_t M(const void* r) { return OcVxtLoad16(R(r) + 16); }
inline uint16_t Fixed(const void* r) { return OcVxtLoad16(R(r) + 22); }
// Taken from the record alone, so callbacks that get no configuration can size it: fixed size 24
// with 10 payload bytes gives 34.
inline uint64_t Size(const void* r) { return uint64_t{Fixed(r)} + M(r); }

// The sign is the reverse of memcmp: 1 when a is the smaller key. RcrdCompare0 follows the same
// convention.
inline int KeyCompare(const Oc_vxt_key* a, const Oc_vxt_key* b) {
  return K(a) < K(b) ? 1 : K(a) > K(b) ? -1 : 0;
}
inline void KeyInc(const Oc_vxt_key* s, Oc_vxt_key* d) { SetK(d, K(s) + 1); }
// Key 0 has no predecessor and stays 0; wrapping would turn it into the greatest key.
inline void KeyDec(const Oc_vxt_key* s, Oc_vxt_key* d) { SetK(d, K(s) == 0 ? 0 : K(s) - 1); }
inline void KeyToString(const Oc_vxt_key* k, char* buf, size_t size) {
  snprintf(buf, size, "%llu", static_cast<unsigned long long>(K(k)));
}
inline uint64_t ExtLength(const Oc_vxt_key*, const Oc_vxt_rcrd* r) { return Len(r); }
inline uint64_t ValueSize(const Oc_vxt_key*, const Oc_vxt_rcrd* r) { return Size(r); }
inline void EndOffset(const Oc_vxt_key* k, const Oc_vxt_rcrd* r, Oc_vxt_key* out) {
  SetK(out, K(k) + Len(r) - 1);
}
// Both ranges include their ends, and the order of the tests matters: equal ranges would also pass
// as covered. [10,19] against [15,30] is PART_OVERLAP_SML, [12,14] against [10,19] is COVERED. At
// the last line neither range contains the other, so the starts differ.
inline Oc_vxt_cmp Relation(uint64_t s1, uint64_t t1, uint64_t s2, uint64_t t2) {
  if (t1 < s2) return OC_VXT_CMP_SML;
  if (s1 > t2) return OC_VXT_CMP_GRT;
  if (s1 == s2 && t1 == t2) return OC_VXT_CMP_EQUAL;
  if (s1 >= s2 && t1 <= t2) return OC_VXT_CMP_COVERED;
  if (s1 <= s2 && t1 >= t2) return OC_VXT_CMP_FULLY_COVERS;
  return s1 < s2 ? OC_VXT_CMP_PART_OVERLAP_SML : OC_VXT_CMP_PART_OVERLAP_GRT;
}
inline Oc_vxt_cmp RcrdCompare(const Oc_vxt_key* k1, const Oc_vxt_rcrd* r1, const Oc_vxt_key* k2,
                              const Oc_vxt_rcrd* r2) {
  return Relation(K(k1), K(k1) + Len(r1) - 1, K(k2), K(k2) + Len(r2) - 1);
}
// Places a key against an extent: for start 10 and length 5, key 9 gives 1, key 14 gives 0 and key
// 15 gives -1.
inline int RcrdCompare0(const Oc_vxt_key* key, const Oc_vxt_key* ek, const Oc_vxt_rcrd* er) {
  if (K(key) < K(ek)) return 1;
  if (K(key) > K(ek) + Len(er) - 1) return -1;
  return 0;
}
// Content equality; the shared flag does not count.
inline Oc_vxt_cmp FileRcrdCompare(const Oc_vxt_key* k1, const Oc_vxt_rcrd* r1, const Oc_vxt_key* k2,
                                  const Oc_vxt_rcrd* r2) {
  // The sizes are compared before the bytes so that memcmp stays inside both records. Byte 18, the
  // flags, falls between the two compared ranges. GRT here only means different, not greater.
  bool same = K(k1) == K(k2) && Size(r1) == Size(r2) && memcmp(R(r1), R(r2), 18) == 0 &&
              memcmp(R(r1) + 19, R(r2) + 19, Size(r1) - 19) == 0;
  return same ? OC_VXT_CMP_EQUAL : OC_VXT_CMP_GRT;
}
// The piece [s, t] of the extent (k, r) into (ko, ro).
inline void Piece(const void* k, const void* r, uint64_t s, uint64_t t, void* ko, void* ro) {
  // The outputs must not alias the inputs: memcpy forbids overlap, and K(k) is read again after ko
  // is written. ro needs room for the whole record, as each piece carries the full payload.
  memcpy(ro, r, Size(r));
  SetK(ko, s);
  OcVxtStore64(W(ro), t - s + 1);
  // Moves the base along with the start: piece [120,129] of an extent at 100 with base 1000 gets
  // base 1020.
  OcVxtStore64(W(ro) + 8, Base(r) + (s - K(k)));
}
inline Oc_vxt_cmp BoundSplit(const Oc_vxt_key* k, const Oc_vxt_rcrd* r, const Oc_vxt_key* from,
                             const Oc_vxt_key* to, Oc_vxt_key* keys[3], Oc_vxt_rcrd* rcrds[3]) {
  // Cuts the extent into the parts before `from`, inside the bounds and after `to`: [10,39] with
  // bounds [20,29] gives [10,19], [20,29] and [30,39].
  const uint64_t s = K(k);
  const uint64_t t = s + Len(r) - 1;
  const uint64_t f = K(from);
  const uint64_t g = K(to);
  bool present[3] = {s < f, s <= g && t >= f, t > g};
  // f - 1 and g + 1 can wrap at the ends of the key range, but then the piece concerned is not
  // present and its bounds go unused.
  uint64_t lo[3] = {s, std::max(s, f), g + 1};
  uint64_t hi[3] = {f - 1, std::min(t, g), t};
  // Matters when the extent misses the bounds altogether: [10,19] with `from` 30 must give [10,19]
  // as its first piece, not [10,29]. The line below does the same on the other side.
  if (present[0]) hi[0] = std::min(t, f - 1);
  if (present[2]) lo[2] = std::max(s, g + 1);
  for (int i = 0; i < 3; i++) {
    if (!present[i]) {
      // Null in the slot tells the caller that the piece does not exist. A slot that came in null
      // is skipped, so a caller can leave out pieces or ask just for the relation.
      keys[i] = nullptr;
      rcrds[i] = nullptr;
    } else if (keys[i] != nullptr && rcrds[i] != nullptr) {
      Piece(k, r, lo[i], hi[i], keys[i], rcrds[i]);
    }
  }
  return Relation(s, t, f, g);
}
inline void ChopLength(Oc_vxt_key* k, Oc_vxt_rcrd* r, uint64_t n) {
  // Drops n units from the front, so key, length and base move together: start 10, length 5, base
  // 100 with n 2 becomes 12, 3, 102. n has to be below the length.
  SetK(k, K(k) + n);
  OcVxtStore64(W(r), Len(r) - n);
  OcVxtStore64(W(r) + 8, Base(r) + n);
}
inline void ChopTop(const Oc_vxt_key* k, Oc_vxt_rcrd* r, const Oc_vxt_key* at) {
  // Keeps the units before `at`: start 10, length 10 cut at 15 leaves 10 to 14. Key and base stay,
  // as the front does not move. `at` must lie inside the extent and past its start.
  OcVxtStore64(W(r), K(at) - K(k));
}
inline void SplitIntoSub(const Oc_vxt_key* k, const Oc_vxt_rcrd* r, int n, Oc_vxt_key** keys,
                         Oc_vxt_rcrd** rcrds) {
  // The last piece takes the remainder: length 10 in 3 pieces gives 3, 3 and 4. n must not exceed
  // the length, or the earlier pieces would be empty.
  const uint64_t each = Len(r) / n;
  uint64_t s = K(k);
  for (int i = 0; i < n; i++) {
    const uint64_t t = i + 1 == n ? K(k) + Len(r) - 1 : s + each - 1;
    Piece(k, r, s, t, keys[i], rcrds[i]);
    s = t + 1;
  }
}
inline void Release(Oc_wu* wu, const Oc_vxt_key*, const Oc_vxt_rcrd* r) {
  // Adds up units, not records, so the total does not depend on how the engine cut the extents.
  VxtStoreOf(wu)->released_units += Len(r);
}
inline void RcrdToString(const Oc_vxt_key* k, const Oc_vxt_rcrd* r, char* buf, size_t size) {
  snprintf(buf, size, "[%llu+%llu base %llu m %u]", static_cast<unsigned long long>(K(k)),
           static_cast<unsigned long long>(Len(r)), static_cast<unsigned long long>(Base(r)), M(r));
}
inline bool CanSplit(const Oc_vxt_key*) { return true; }

// Writes through the record pointers into the page itself. Setting the bit twice does no harm, and
// FileRcrdCompare ignores it.
inline void MarkShared(Oc_vxt_key* const*, Oc_vxt_rcrd* const* rcrds, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    W(rcrds[i])[18] |= 1;
  }
}

// ---- Page callbacks ----

inline uint8_t* PageHdr(Oc_vxt_ent* e) { return VxtPageOf(e)->data.data(); }
inline uint64_t DiskAddr(const Oc_vxt_ent* e) { return VxtPageOf(e)->block; }
inline uint64_t GetStamp(Oc_vxt_ent* e) {
  return OcVxtLoad64(PageHdr(e) + KOLMHeader::kNodeStampOffset);
}
inline void SetStamp(Oc_vxt_ent* e, uint64_t v) {
  OcVxtStore64(PageHdr(e) + KOLMHeader::kNodeStampOffset, v);
}
inline uint64_t Gen(const Oc_vxt_ent* e) { return VxtPageOf(e)->gen; }
inline bool PageChecked(const Oc_vxt_ent* e) { return VxtPageOf(e)->checked; }
inline void SetPageChecked(Oc_vxt_ent* e) { VxtPageOf(e)->checked = true; }

inline TSK_ReturnStatus GetNode(Oc_wu* wu, uint64_t b, Oc_vxt_state* st, Oc_vxt_ent** out,
                                bool excl) {
  VxtTestStore* s = VxtStoreOf(wu);
  TSK_ReturnStatus rc = s->Fault(excl ? VxtFault::kGetXl : VxtFault::kGetSl);
  VxtTestPage* pg = nullptr;
  if (rc == TSK_OK) {
    rc = s->Get(b, excl, &pg);
  }
  if (rc != TSK_OK) {
    return rc;
  }
  *out = VxtEntOf(pg);
  if (!excl && reinterpret_cast<VxtTestCtx*>(wu)->inserting) {
    s->insert_shared_gets++;
  }
  if (b == st->root_block) {
    oc_vxt_set_root_stamp(st, GetStamp(*out));
  }
  return TSK_OK;
}
inline TSK_ReturnStatus GetSl(Oc_wu* wu, uint64_t b, Oc_vxt_state* st, Oc_vxt_ent** out) {
  return GetNode(wu, b, st, out, false);
}
inline TSK_ReturnStatus GetXl(Oc_wu* wu, uint64_t b, Oc_vxt_state* st, Oc_vxt_ent** out) {
  return GetNode(wu, b, st, out, true);
}
inline void ReleaseNode(Oc_wu* wu, Oc_vxt_ent* e) { VxtStoreOf(wu)->Release(VxtPageOf(e)); }
inline TSK_ReturnStatus Alloc(Oc_wu* wu, uint8_t, uint8_t, Oc_vxt_ent** out) {
  VxtTestStore* s = VxtStoreOf(wu);
  TSK_ReturnStatus rc = s->Fault(VxtFault::kAlloc);
  VxtTestPage* pg = nullptr;
  if (rc == TSK_OK) {
    rc = s->Alloc(&pg);
  }
  if (rc == TSK_OK) {
    *out = VxtEntOf(pg);
  }
  return rc;
}
inline TSK_ReturnStatus FreeNode(Oc_wu* wu, uint64_t b, int) {
  VxtTestStore* s = VxtStoreOf(wu);
  TSK_ReturnStatus rc = s->Fault(VxtFault::kFree);
  return rc != TSK_OK ? rc : s->Free(b);
}
inline TSK_ReturnStatus AddRef(Oc_wu* wu, uint64_t b) {
  VxtTestStore* s = VxtStoreOf(wu);
  TSK_ReturnStatus rc = s->Fault(VxtFault::kAddRef);
  if (rc == TSK_OK && s->Page(b) != nullptr && s->Page(b)->refs > 0) {
    s->Page(b)->refs++;
  }
  return rc;
}
inline int32_t GetRef(Oc_wu* wu, uint64_t b) {
  VxtTestStore* s = VxtStoreOf(wu);
  return s->Fault(VxtFault::kGetRef) != TSK_OK ? -1 : s->Refs(b);
}
inline void MarkDirty(Oc_wu*, Oc_vxt_ent** e, bool, Oc_vxt_state*) { VxtPageOf(*e)->gen++; }

// The typed trees' copy on write: a new page with the old one's contents and
// its own stamp, a copied leaf's records marked shared, one reference of the
// old block dropped.
inline TSK_ReturnStatus PerformCOW(Oc_wu* wu, Oc_vxt_ent** e, bool, Oc_vxt_state* st) {
  VxtTestStore* s = VxtStoreOf(wu);
  // An armed kAlloc can fire in here as well, through Alloc below. Either failure returns with the
  // old page untouched and still held by the caller.
  TSK_ReturnStatus rc = s->Fault(VxtFault::kCow);
  Oc_vxt_ent* fresh = nullptr;
  if (rc == TSK_OK) {
    rc = Alloc(wu, st->height, 0, &fresh);
  }
  if (rc != TSK_OK) {
    return rc;
  }
  // Saved first because the copy overwrites the whole page, header and stamp included.
  const uint64_t stamp = GetStamp(fresh);
  memcpy(PageHdr(fresh), PageHdr(*e), s->node_size());
  SetStamp(fresh, stamp);
  if (oc_vxt_nd_is_leaf(st, fresh)) {
    // Room for the most entries the node can hold. The pointers lead into the new page, so marking
    // changes the copy and leaves the old page's records alone.
    const int max = oc_vxt_nd_max_ent_in_node(st, fresh);
    std::vector<Oc_vxt_key*> keys(max);
    std::vector<Oc_vxt_rcrd*> rcrds(max);
    const int n = oc_vxt_nd_get_values(st, fresh, keys.data(), rcrds.data());
    if (n > 0) {
      MarkShared(keys.data(), rcrds.data(), n);
    }
  }
  // Runs while the old page is still held, so the block needs another reference; dropping its last
  // one here would be recorded as freed while held.
  rc = FreeNode(wu, DiskAddr(*e), 0);
  // The swap takes place even if the free failed: the caller then gets the error but holds the new
  // page, and that is the one to release.
  ReleaseNode(wu, *e);
  *e = fresh;
  return rc;
}

}  // namespace vxt_test

// One extent tree on a store. Each operation runs with its own work unit.
class VxtTestTree {
 public:
  // rcrd_size: the nominal record size (at least 24). A root_fanout_limit of
  // -1 takes fanout_limit.
  VxtTestTree(VxtTestStore* store, int key_size, int rcrd_size, int fanout_limit = 0,
              int root_fanout_limit = -1)
      : store_(store) {
    namespace t = vxt_test;
    cfg = Oc_vxt_cfg{};
    cfg.key_size = key_size;
    cfg.rcrd_size = rcrd_size;
    cfg.node_size = store->node_size();
    cfg.root_fanout_limit = root_fanout_limit < 0 ? fanout_limit : root_fanout_limit;
    cfg.node_fanout_limit = fanout_limit;
    cfg.GetNodeStamp = t::GetStamp;
    cfg.SetNodeStamp = t::SetStamp;
    cfg.GetGenerationNum = t::Gen;
    cfg.VxtMarkShared = t::MarkShared;
    cfg.VxtNodeAlloc = t::Alloc;
    cfg.VxtNodeMarkDirty = t::MarkDirty;
    cfg.VxtPerformCOW = t::PerformCOW;
    cfg.free_node = t::FreeNode;
    cfg.get_node_sl = t::GetSl;
    cfg.get_node_xl = t::GetXl;
    cfg.release_node = t::ReleaseNode;
    cfg.add_ref = t::AddRef;
    cfg.get_ref = t::GetRef;
    cfg.page_hdr = t::PageHdr;
    cfg.page_disk_addr = t::DiskAddr;
    if (store->track_checked) {
      cfg.page_checked = t::PageChecked;
      cfg.set_page_checked = t::SetPageChecked;
    }
    cfg.KeyCompare = t::KeyCompare;
    cfg.KeyDec = t::KeyDec;
    cfg.KeyInc = t::KeyInc;
    cfg.KeyToString = t::KeyToString;
    cfg.RcrdCompare = t::RcrdCompare;
    cfg.RcrdCompare0 = t::RcrdCompare0;
    cfg.FileRcrdCompare = t::FileRcrdCompare;
    cfg.RcrdBoundSplit = t::BoundSplit;
    cfg.RcrdEndOffset = t::EndOffset;
    cfg.RcrdChopLength = t::ChopLength;
    cfg.RcrdChopTop = t::ChopTop;
    cfg.RcrdSplitIntoSub = t::SplitIntoSub;
    cfg.RcrdExtLength = t::ExtLength;
    cfg.RcrdValueSize = t::ValueSize;
    cfg.RcrdRelease = t::Release;
    cfg.RcrdToString = t::RcrdToString;
    cfg.KeyTypeCanSplit = t::CanSplit;
    init_status = oc_vxt_init_config(&cfg);
    VxtTestCtx ctx = Ctx();
    oc_vxt_init_state_b(&ctx.wu, &state, &cfg);
  }
  VxtTestTree(const VxtTestTree&) = delete;
  VxtTestTree& operator=(const VxtTestTree&) = delete;

  // Returned by value: each operation keeps it in a local, so that the work unit lives until the
  // engine call is over.
  VxtTestCtx Ctx() {
    VxtTestCtx c;
    c.store = store_;
    return c;
  }
  int rcrd_size() const { return cfg.rcrd_size; }

  std::vector<uint8_t> Key(uint64_t v) const {
    std::vector<uint8_t> k(cfg.key_size, 0);
    vxt_test::SetK(k.data(), v);
    return k;
  }
  std::vector<uint8_t> Rcrd(const VxtExt& e) const {
    // The zero fill matters, as FileRcrdCompare also compares byte 19 and the padding up to the
    // fixed size. With rcrd_size 32 and m 5 the record has 37 bytes and its payload starts at 32.
    std::vector<uint8_t> r(cfg.rcrd_size + e.m, 0);
    OcVxtStore64(r.data(), e.len);
    OcVxtStore64(r.data() + 8, e.base);
    OcVxtStore16(r.data() + 16, e.m);
    r[18] = e.shared ? 1 : 0;
    OcVxtStore16(r.data() + 20, e.seed);
    // Stored in 16 bits, so rcrd_size must fit in them; Size and Decode find the payload through
    // this field.
    OcVxtStore16(r.data() + 22, static_cast<uint16_t>(cfg.rcrd_size));
    for (int i = 0; i < e.m; i++) {
      // Cut to the low byte: seed 10 gives 310 for byte 0, stored as 54. Decode makes the same cut
      // when it checks.
      r[cfg.rcrd_size + i] = static_cast<uint8_t>(e.seed * 31 + i);
    }
    return r;
  }
  // Decodes an extent; false when its payload bytes are not its own.
  static bool Decode(const void* key, const void* rec, VxtExt* e) {
    namespace t = vxt_test;
    // All fields are filled before the payload check, so the extent can be printed even when the
    // result is false.
    e->start = t::K(key);
    e->len = t::Len(rec);
    e->base = t::Base(rec);
    e->m = t::M(rec);
    e->seed = OcVxtLoad16(t::R(rec) + 20);
    e->shared = t::R(rec)[18] & 1;
    for (int i = 0; i < e->m; i++) {
      if (t::R(rec)[t::Fixed(rec) + i] != static_cast<uint8_t>(e->seed * 31 + i)) {
        return false;
      }
    }
    return true;
  }

  TSK_ReturnStatus Create() {
    VxtTestCtx c = Ctx();
    return oc_vxt_create_b(&c.wu, &state);
  }
  TSK_ReturnStatus Insert(const VxtExt& e, uint64_t* replaced = nullptr) {
    VxtTestCtx c = Ctx();
    c.inserting = true;
    auto k = Key(e.start);
    auto r = Rcrd(e);
    return oc_vxt_op_insert_range_b(&c.wu, &state, k.data(), r.data(), replaced);
  }
  TSK_ReturnStatus Remove(uint64_t from, uint64_t to, uint64_t* removed = nullptr) {
    VxtTestCtx c = Ctx();
    auto f = Key(from);
    auto t = Key(to);
    return oc_vxt_op_remove_range_b(&c.wu, &state, f.data(), t.data(), removed);
  }
  // Extents overlapping [from, to], at most max; false in *ok for a record
  // whose payload came back wrong.
  TSK_ReturnStatus Lookup(uint64_t from, uint64_t to, int max, std::vector<VxtExt>* out,
                          bool* ok = nullptr) {
    VxtTestCtx c = Ctx();
    auto f = Key(from);
    auto t = Key(to);
    const size_t stride = cfg.max_value_size;
    std::vector<uint8_t> keys(size_t(max) * cfg.key_size);
    std::vector<uint8_t> rcrds(size_t(max) * stride);
    int count = 0;
    TSK_ReturnStatus s = oc_vxt_lookup_range_b(&c.wu, &state, f.data(), t.data(), max, keys.data(),
                                               rcrds.data(), stride, &count);
    out->clear();
    for (int i = 0; i < count; i++) {
      VxtExt e;
      bool good = Decode(keys.data() + size_t(i) * cfg.key_size, rcrds.data() + i * stride, &e);
      if (ok != nullptr && !good) {
        *ok = false;
      }
      out->push_back(e);
    }
    return s;
  }
  TSK_ReturnStatus Validate() {
    VxtTestCtx c = Ctx();
    return oc_vxt_op_validate_b(&c.wu, &state);
  }
  TSK_ReturnStatus Stats(Oc_vxt_stats* st, bool print = false) {
    VxtTestCtx c = Ctx();
    *st = Oc_vxt_stats{};
    return oc_vxt_op_statistics_b(&c.wu, &state, st, print);
  }
  TSK_ReturnStatus CloneFrom(VxtTestTree& source) {
    VxtTestCtx c = Ctx();
    return oc_vxt_clone_b(&c.wu, &source.state, &state);
  }
  TSK_ReturnStatus Delete() {
    VxtTestCtx c = Ctx();
    return oc_vxt_op_delete_b(&c.wu, &state);
  }

  Oc_vxt_cfg cfg;
  Oc_vxt_state state{};
  TSK_ReturnStatus init_status = TSK_OK;

 private:
  // Not owned; the store has to outlive the tree.
  VxtTestStore* store_;
};
