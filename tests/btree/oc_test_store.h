// An in-memory page store for the sister trees' tests, fuzz targets and
// benchmark: pages with reference counts, holds checked the way a block cache
// would block on them, and one injected failure, which the callbacks raise as
// KOLMBackendException like the block-cache glue. The store is reached from
// the work unit (reserved[0]). Single-threaded.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kolm/btree/btree_glue.h"
#include "kolm/btree/oc_tree.h"

struct OcTestPage {
  uint64_t addr = 0;
  std::vector<uint8_t> data;
  int refs = 0;  // 0: free
  int shared = 0;
  bool excl = false;
};

class OcTestStore {
 public:
  explicit OcTestStore(int node_size) : node_size_(node_size) { wu_.reserved[0] = this; }

  static OcTestStore* Of(Oc_wu* wu) { return static_cast<OcTestStore*>(wu->reserved[0]); }
  static OcTestPage* Pg(KOLMBlockCacheEntOpaque* n) { return reinterpret_cast<OcTestPage*>(n); }
  static KOLMBlockCacheEntOpaque* Ent(OcTestPage* p) {
    return reinterpret_cast<KOLMBlockCacheEntOpaque*>(p);
  }

  Oc_wu* wu() { return &wu_; }
  int node_size() const { return node_size_; }

  // Fails call number `nth` (from 1) of any callback from now on.
  void FailAt(int nth) { fail_left_ = nth; }
  void Tick() {
    calls++;
    if (fail_left_ > 0 && --fail_left_ == 0) {
      faults_hit++;
      throw KOLMBackendException(TSK_IO_ERROR);
    }
  }
  // A conflict a cache would block on for good, or a page that is not live.
  [[noreturn]] void Fatal(const std::string& what) {
    errors.push_back(what);
    throw KOLMBackendException(TSK_LOCKED);
  }

  size_t LivePages() const {
    size_t n = 0;
    for (const auto& p : pages_) n += p->refs > 0;
    return n;
  }
  size_t Held() const {
    size_t n = 0;
    for (const auto& p : pages_) n += p->shared + (p->excl ? 1 : 0);
    return n;
  }
  OcTestPage* Page(uint64_t addr) {
    return addr >= 1 && addr <= pages_.size() ? pages_[addr - 1].get() : nullptr;
  }
  int Refs(uint64_t addr) {
    OcTestPage* p = Page(addr);
    return p != nullptr ? p->refs : -1;
  }

  // ---- Callbacks ----

  static KOLMBlockCacheEntOpaque* Alloc(Oc_wu* wu) { return Of(wu)->DoAlloc(0); }
  static KOLMBlockCacheEntOpaque* AllocAt(Oc_wu* wu, uint64_t addr) {
    return Of(wu)->DoAlloc(addr);
  }
  static void Dealloc(Oc_wu* wu, uint64_t addr) {
    OcTestStore* s = Of(wu);
    s->Tick();
    OcTestPage* p = s->Page(addr);
    if (p == nullptr || p->refs <= 0) s->Fatal("dealloc of free page " + std::to_string(addr));
    if (--p->refs == 0) {
      if (p->shared > 0 || p->excl) s->Fatal("freed while held " + std::to_string(addr));
      s->free_.push_back(addr);
    }
  }
  static KOLMBlockCacheEntOpaque* GetSl(Oc_wu* wu, uint64_t addr) {
    return Of(wu)->Get(addr, false);
  }
  static KOLMBlockCacheEntOpaque* GetXl(Oc_wu* wu, uint64_t addr) {
    return Of(wu)->Get(addr, true);
  }
  static void Release(Oc_wu* wu, KOLMBlockCacheEntOpaque* n) {
    OcTestStore* s = Of(wu);
    OcTestPage* p = Pg(n);
    if (p->excl) {
      p->excl = false;
    } else if (p->shared > 0) {
      p->shared--;
    } else {
      s->errors.push_back("release of a page not held " + std::to_string(p->addr));
    }
  }
  static void MarkDirty(Oc_wu* wu, KOLMBlockCacheEntOpaque** n, int shared) {
    OcTestStore* s = Of(wu);
    s->Tick();
    OcTestPage* p = Pg(*n);
    if (!p->excl) s->Fatal("mark dirty without exclusive hold " + std::to_string(p->addr));
    s->dirtied++;
    if (shared == 0) return;
    KOLMBlockCacheEntOpaque* copy = s->DoAlloc(0);
    OcTestPage* c = Pg(copy);
    memcpy(c->data.data() + kOcNdFlagsOff, p->data.data() + kOcNdFlagsOff,
           static_cast<size_t>(s->node_size_) - kOcNdFlagsOff);
    p->excl = false;
    p->refs--;  // still referenced by the other tree
    *n = copy;
  }
  static void IncRef(Oc_wu* wu, uint64_t addr) {
    OcTestStore* s = Of(wu);
    s->Tick();
    OcTestPage* p = s->Page(addr);
    if (p == nullptr || p->refs <= 0) s->Fatal("inc of free page " + std::to_string(addr));
    p->refs++;
  }
  static int GetRef(Oc_wu* wu, uint64_t addr) {
    OcTestStore* s = Of(wu);
    OcTestPage* p = s->Page(addr);
    return p != nullptr ? p->refs : 0;
  }
  static uint8_t* PageData(KOLMBlockCacheEntOpaque* n) { return Pg(n)->data.data(); }
  static uint64_t NodeAddr(const KOLMBlockCacheEntOpaque* n) {
    return reinterpret_cast<const OcTestPage*>(n)->addr;
  }

  // Installs the page callbacks into a configuration of either tree.
  template <class Cfg>
  void Install(Cfg* cfg) {
    cfg->node_size = node_size_;
    cfg->node_alloc = &Alloc;
    cfg->node_alloc_at = &AllocAt;
    cfg->node_dealloc = &Dealloc;
    cfg->node_get_sl = &GetSl;
    cfg->node_get_xl = &GetXl;
    cfg->node_release = &Release;
    cfg->node_mark_dirty = &MarkDirty;
    cfg->fs_inc_refcount = &IncRef;
    cfg->fs_get_refcount = &GetRef;
    cfg->page_data = &PageData;
    cfg->node_addr = &NodeAddr;
  }

  // Writes a raw page image (fuzzing): a live page of its own.
  uint64_t AddRawPage(const uint8_t* bytes, size_t len) {
    KOLMBlockCacheEntOpaque* n = DoAlloc(0);
    OcTestPage* p = Pg(n);
    p->excl = false;
    memset(p->data.data(), 0, p->data.size());
    memcpy(p->data.data(), bytes, std::min(len, p->data.size()));
    return p->addr;
  }

  // The form the node fuzz targets read: a first byte `lead`, then pages 1,
  // 2, ... (at most `max`) one after the other.
  std::string Image(char lead, size_t max) {
    std::string out(1, lead);
    for (uint64_t a = 1; Page(a) != nullptr && a <= max; a++) {
      out.append(reinterpret_cast<const char*>(Page(a)->data.data()), Page(a)->data.size());
    }
    return out;
  }
  // Reads such pages back (without the first byte): raw pages 1, 2, ... of
  // the node size each, at most `max`, the last one cut short.
  void AddRawPages(const uint8_t* bytes, size_t len, size_t max) {
    for (size_t p = 0, off = 0; p < max && off < len; p++, off += static_cast<size_t>(node_size_)) {
      AddRawPage(bytes + off, len - off);
    }
  }

  std::vector<std::string> errors;
  long calls = 0;
  long faults_hit = 0;
  long dirtied = 0;

 private:
  KOLMBlockCacheEntOpaque* DoAlloc(uint64_t at) {
    Tick();
    OcTestPage* p = nullptr;
    if (at != 0) {
      while (pages_.size() < at) NewPage();
      p = Page(at);
      if (p->refs > 0) Fatal("alloc at a live page " + std::to_string(at));
      for (size_t i = 0; i < free_.size(); i++) {
        if (free_[i] == at) {
          free_.erase(free_.begin() + static_cast<long>(i));
          break;
        }
      }
    } else if (!free_.empty()) {
      p = Page(free_.back());
      free_.pop_back();
    } else {
      p = NewPage();
      free_.pop_back();
    }
    memset(p->data.data(), 0xee, p->data.size());  // old contents must not matter
    p->refs = 1;
    p->excl = true;
    return Ent(p);
  }
  OcTestPage* NewPage() {
    pages_.push_back(std::make_unique<OcTestPage>());
    OcTestPage* p = pages_.back().get();
    p->addr = pages_.size();
    p->data.assign(static_cast<size_t>(node_size_), 0);
    free_.push_back(p->addr);
    return p;
  }
  KOLMBlockCacheEntOpaque* Get(uint64_t addr, bool excl) {
    Tick();
    OcTestPage* p = Page(addr);
    if (p == nullptr || p->refs <= 0) Fatal("get of free page " + std::to_string(addr));
    if (p->excl || (excl && p->shared > 0)) Fatal("conflicting hold " + std::to_string(addr));
    if (excl) {
      p->excl = true;
    } else {
      p->shared++;
    }
    return Ent(p);
  }

  int node_size_;
  Oc_wu wu_{};
  std::vector<std::unique_ptr<OcTestPage>> pages_;
  std::vector<uint64_t> free_;
  int fail_left_ = 0;
};

// u64 keys and values, little-endian in the tree.
namespace oc_test {

inline uint64_t Get64(const void* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
inline void Put64(void* p, uint64_t v) { memcpy(p, &v, 8); }

inline int KeyCompare(const void* a, const void* b) {
  const uint64_t x = Get64(a);
  const uint64_t y = Get64(b);
  return x == y ? 0 : x < y ? 1 : -1;
}
inline void KeyInc(const void* k, void* out) { Put64(out, Get64(k) + 1); }
inline void KeyString(const void* k, char* buf, int size) {
  snprintf(buf, static_cast<size_t>(size), "%lu", static_cast<unsigned long>(Get64(k)));
}

// Writes `bytes` to the file `path`; false when it cannot be opened.
inline bool WriteFile(const std::string& path, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  return true;
}

}  // namespace oc_test
