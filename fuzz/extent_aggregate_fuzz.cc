// Arbitrary bytes as a run of changes to a shared cache and deltas of a
// staging cache (reference counts or file extents), then the group commit's
// resolution of the deltas against the shared cache: the caches must keep
// their invariants, and the resolved staging cache must hold only intervals
// that the write-back takes (DEFINED or UNMAPPED), non-empty, in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <tuple>

#include "kolm/logical/cache_writeback.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    abort();
  }
}

template <typename Module>
void CheckCache(const typename Module::Cache& c, bool resolved) {
  using Traits = typename Module::Interval::TraitsType;
  const typename Module::Interval* prev = nullptr;
  for (const auto& [key, entry] : c.map()) {
    const auto& i = entry.interval;
    Check(key.treeKey == i.start);
    Check(Traits::Less(i.start, i.End()));
    if (resolved) {
      Check(i.state == Module::Interval::DEFINED || i.state == Module::Interval::UNMAPPED);
    }
    if (prev != nullptr) {
      Check(!Traits::Less(i.start, prev->End()));
    }
    prev = &i;
  }
}

struct Reader {
  const uint8_t* p;
  size_t n;
  bool More() const { return n >= 4; }
  uint8_t Next() {
    n--;
    return *p++;
  }
};

// One run on a cache of type C: `change` reads the rest of a change whose
// first byte is `op` (the key, the record from it and the deletion from it);
// op % 4 puts the record or the deletion into the shared cache, or combines
// it into the staging cache.
template <typename C, typename Change>
void Run(Reader r, Change change) {
  typename C::ConcurrentCache shared;
  typename C::UnlockedCache staging;
  while (r.More()) {
    const uint8_t op = r.Next();
    const auto [key, def, del] = change(op, &r);
    switch (op % 4) {
      case 0:
        Check(shared.InsertInterval(key, def, nullptr) == TSK_OK);
        break;
      case 1:
        Check(shared.InsertInterval(key, del, nullptr) == TSK_OK);
        break;
      case 2:
        Check(staging.AggregateInsert(key, def, nullptr) == TSK_OK);
        break;
      default:
        Check(staging.AggregateInsert(key, del, nullptr) == TSK_OK);
    }
  }
  CheckCache<C>(shared, false);
  CheckCache<C>(staging, false);
  Check(staging.AggregateStacked(shared) == TSK_OK);
  CheckCache<C>(staging, true);
}

void RunRef(Reader r) {
  using C = KOLMRefExtentCache;
  ZARNUUID store;
  store.words[0] = 1;
  Run<C>(r, [&](uint8_t, Reader* in) {
    const uint64_t s = in->Next();
    const uint64_t e = s + 1 + in->Next() % 64;
    const int64_t count = static_cast<int8_t>(in->Next());
    const C::Key key{store, KOLMRefCountTreeKey::Make(s)};
    const KOLMRefCountInterval def =
        KOLMRefCountInterval::Defined(key.treeKey, KOLMRefCountTreeVal::Make(e - s, count));
    const KOLMRefCountInterval del = KOLMRefCountInterval::Range(
        key.treeKey, KOLMRefCountTreeKey::Make(e), KOLMRefCountInterval::UNMAPPED);
    return std::tuple{key, def, del};
  });
}

void RunFs(Reader r) {
  using C = KOLMFSExtentCache;
  using W = KOLMFileSysRcrdWord0;
  ZARNUUID vol;
  vol.words[1] = 2;
  Run<C>(r, [&](uint8_t op, Reader* in) {
    const uint64_t obj = 1 + (op >> 4) % 2;
    const uint64_t s = in->Next();
    const uint64_t n = 1 + in->Next() % 64;
    const uint64_t pblk = 1000 + in->Next();
    const C::Key key{vol, 1, KOLMFileSysTreeKey::Make(obj, KEY_FILE, s)};
    const KOLMFileSysInterval def =
        KOLMFileSysInterval::Defined(key.treeKey, W::MakeExtent(n, pblk, op & W::kDirty));
    // Deletions may run into the next object.
    const KOLMFileSysTreeKey end = (op & 8) != 0 ? KOLMFileSysTreeKey::Make(obj + 1, KEY_FILE, n)
                                                 : KOLMFileSysTreeKey::Make(obj, KEY_FILE, s + n);
    const KOLMFileSysInterval del =
        KOLMFileSysInterval::Range(key.treeKey, end, KOLMFileSysInterval::UNMAPPED);
    return std::tuple{key, def, del};
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  Reader r{data + 1, size - 1};
  if (data[0] % 2 == 0) {
    RunRef(r);
  } else {
    RunFs(r);
  }
  return 0;
}
