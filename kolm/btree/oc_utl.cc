/*
 * Provides an intrusive chained hash table, a process-wide configuration with a few small helpers,
 * and a reference-counted pool of page descriptors with attached buffers. The table stores no
 * nodes of its own, as elements are chained through their own first word, and lookup, removal and
 * the walks all follow that link. Initialisation copies the configuration into a global and then
 * builds the pool from its page count. A page leaves the pool with one reference and goes back
 * when the last one is dropped. The functions here take no lock themselves.
 */
#include "kolm/btree/oc_utl.h"

#include <cstdio>
#include <cstring>

#include "kolm/btree/pl.h"
#include "kolm/platform/log.h"

// ---------------------------------------------------------------------------
// Hash table

namespace {

// The link is the element's first pointer-sized word, so an element type must reserve that word
// and can sit in only one table or list at a time.
void*& Next(void* element) { return *static_cast<void**>(element); }

// The modulo keeps the index in range whatever the hash returns: a hash of 23 with 10 buckets
// gives 3. It divides by num_buckets, so callers check Usable first.
uint32_t Bucket(const Oc_utl_htbl* table, const void* key) {
  return table->hash(key, table->num_buckets, 0) % static_cast<uint32_t>(table->num_buckets);
}

// False for a table that was zeroed by a failed create or by free; the operations then do nothing
// instead of reaching a null array or dividing by zero.
bool Usable(const Oc_utl_htbl* table) {
  return table->buckets != nullptr && table->num_buckets > 0;
}

// Unlinks the first element of `key`'s bucket that matches; null when none.
void* Unlink(Oc_utl_htbl* table, const void* key) {
  if (!Usable(table)) return nullptr;
  // slot points at the pointer that leads to the current element, either the bucket head or a
  // predecessor's link, so removing the first element needs no special case.
  void** slot = &table->buckets[Bucket(table, key)];
  while (*slot != nullptr) {
    void* e = *slot;
    if (table->compare(e, key) == 1) {
      *slot = Next(e);
      Next(e) = nullptr;
      table->num_elements--;
      return e;
    }
    slot = &Next(e);
  }
  return nullptr;
}

// Adds at the tail, so the list keeps the order in which elements arrive. The link is cleared
// first because it may still point into the bucket the element came from.
void Append(Oc_utl_list* list, void* e) {
  Next(e) = nullptr;
  if (list->tail == nullptr) {
    list->head = e;
  } else {
    Next(list->tail) = e;
  }
  list->tail = e;
  list->count++;
}

// The two-phase walk of discard and move: heads first, then successors of
// the last kept element.
void Discard(Oc_utl_htbl* table, Oc_utl_htbl_discard_fn fn, void* arg, Oc_utl_list* list) {
  if (!Usable(table)) return;
  for (int b = 0; b < table->num_buckets; b++) {
    void** slot = &table->buckets[b];
    while (*slot != nullptr) {
      void* e = *slot;
      // A discarding callback may free the element: its link is read first.
      void* next = Next(e);
      // Only a result of exactly 1 removes the element. slot and next are held across the call, so
      // fn must not insert into or remove from this table. After a removal slot stays put and
      // already leads to the next element, which handles runs of removed ones.
      if (fn(e, arg) == 1) {
        *slot = next;
        table->num_elements--;
        // Without a list the element is not touched again, as fn may have freed it. With a list it
        // is linked on here, so fn must leave it alive.
        if (list != nullptr) {
          Append(list, e);
        }
      } else {
        slot = &Next(e);
      }
    }
  }
}

}  // namespace

int oc_utl_htbl_create(Oc_utl_htbl* table, int n, void** buckets, Oc_utl_htbl_hash_fn hash,
                       Oc_utl_htbl_compare_fn compare) {
  // Zeroing comes before the checks so that a failed create leaves a table on which the other
  // operations do nothing.
  memset(table, 0, sizeof(*table));
  if (n <= 0) {
    Warning("oc_utl_htbl_create: %d buckets\n", n);
    return 0;
  }
  if (buckets == nullptr) {
    buckets = static_cast<void**>(pl_mm_malloc(sizeof(void*) * static_cast<size_t>(n)));
    if (buckets == nullptr) {
      return 0;
    }
    // Set only for an array allocated here; oc_utl_htbl_free leaves a caller's array allocated.
    table->owns_buckets = 1;
  }
  for (int i = 0; i < n; i++) buckets[i] = nullptr;
  table->buckets = buckets;
  table->num_buckets = n;
  table->hash = hash;
  table->compare = compare;
  table->num_elements = 0;
  return 1;
}

// Elements are neither freed nor unlinked from each other; they remain the caller's. The final
// zeroing makes a second call harmless.
void oc_utl_htbl_free(Oc_utl_htbl* table) {
  if (table->buckets != nullptr) {
    for (int i = 0; i < table->num_buckets; i++) table->buckets[i] = nullptr;
    if (table->owns_buckets != 0) pl_mm_free(table->buckets);
  }
  memset(table, 0, sizeof(*table));
}

// Duplicate keys are not checked. The newest element goes to the head of its bucket, so it hides
// an older one with the same key until it is removed.
void oc_utl_htbl_insert(Oc_utl_htbl* table, const void* key, void* element) {
  if (!Usable(table)) return;
  void** head = &table->buckets[Bucket(table, key)];
  Next(element) = *head;
  *head = element;
  table->num_elements++;
}

void* oc_utl_htbl_lookup(Oc_utl_htbl* table, const void* key) {
  if (!Usable(table)) return nullptr;
  for (void* e = table->buckets[Bucket(table, key)]; e != nullptr; e = Next(e)) {
    if (table->compare(e, key) == 1) return e;
  }
  return nullptr;
}

int oc_utl_htbl_exists(Oc_utl_htbl* table, const void* key) {
  return oc_utl_htbl_lookup(table, key) != nullptr ? 1 : 0;
}

void* oc_utl_htbl_extract(Oc_utl_htbl* table, const void* key) { return Unlink(table, key); }

// The element is only unlinked, and its pointer is not returned, so a caller who must free it
// needs its own pointer or oc_utl_htbl_extract.
int oc_utl_htbl_remove(Oc_utl_htbl* table, const void* key) {
  return Unlink(table, key) != nullptr ? 1 : 0;
}

void oc_utl_htbl_iter(Oc_utl_htbl* table, Oc_utl_htbl_iter_fn fn, void* arg) {
  if (!Usable(table)) return;
  for (int b = 0; b < table->num_buckets; b++) {
    for (void* e = table->buckets[b]; e != nullptr;) {
      void* next = Next(e);  // fn may reuse the element's link
      fn(e, arg);
      e = next;
    }
  }
}

void oc_utl_htbl_iter_discard(Oc_utl_htbl* table, Oc_utl_htbl_discard_fn fn, void* arg) {
  Discard(table, fn, arg, nullptr);
}

void oc_utl_htbl_iter_mv_to_list(Oc_utl_htbl* table, Oc_utl_htbl_discard_fn fn, void* arg,
                                 Oc_utl_list* list) {
  Discard(table, fn, arg, list);
}

// ---------------------------------------------------------------------------
// Configuration and small utilities

Oc_utl_conf oc_utl_conf_g;

namespace {

uint64_t req_id = 0;

}  // namespace

void oc_utl_default_config(Oc_utl_conf* conf) {
  memset(conf, 0, sizeof(*conf));
  // In bytes: the shifts in oc_utl_init_full print this as 1024 Mbyte, or 1048576 Kbyte.
  conf->lun_size = 0x40000000;
  conf->num_pages = 4096;
}

int oc_utl_init_full(const Oc_utl_conf* conf) {
  // The global is set before the pool is built and keeps the new values even if that fails and 0
  // is returned.
  oc_utl_conf_g = *conf;
  // The names are printed as strings: keep them terminated whatever came in.
  oc_utl_conf_g.data_dev[sizeof(oc_utl_conf_g.data_dev) - 1] = '\0';
  oc_utl_conf_g.ljl_dev[sizeof(oc_utl_conf_g.ljl_dev) - 1] = '\0';
  printf("====================\n");
  printf("UTL configuration:\n");
  printf("   lun size: %lu(Mbyte), or, %lu(Kbyte)\n",
         static_cast<unsigned long>(oc_utl_conf_g.lun_size >> 20),
         static_cast<unsigned long>(oc_utl_conf_g.lun_size >> 10));
  printf("   num_pages: %d\n", oc_utl_conf_g.num_pages);
  printf("   OSD version: %u\n", static_cast<unsigned>(oc_utl_conf_g.osd_version));
  printf("   data dev: %s\n", oc_utl_conf_g.data_dev);
  printf("   ljl dev: %s\n", oc_utl_conf_g.ljl_dev);
  printf("====================\n");
  return oc_utl_page_init(oc_utl_conf_g.num_pages);
}

int oc_utl_init(void) {
  Oc_utl_conf conf;
  oc_utl_default_config(&conf);
  return oc_utl_init_full(&conf);
}

void oc_utl_free_resources(void) { oc_utl_page_free_resources(); }

uint64_t oc_query_input_lun_size(void) { return oc_utl_conf_g.lun_size; }

// The increment comes first, so the first id is 1. Initialising or freeing the resources does not
// restart the count.
uint64_t oc_utl_get_req_id(void) { return ++req_id; }

// Rounds down: 10 goes 5, 2, 1 in three shifts and gives 3. Both 0 and 1 give 0.
uint32_t oc_utl_log2(uint32_t a) {
  uint32_t r = 0;
  while (a >= 2) {
    a >>= 1;
    r++;
  }
  return r;
}

const char* oc_utl_string_of_subcomponent_id(int id) {
  static const char* const kNames[] = {"OC_CRT", "OC_IO",  "OC_FS", "OC_BT", "OC_SN", "OC_CAT",
                                       "OC_OCT", "OC_PCT", "OC_RM", "OC_SM", "OC_OH", "OC_PH",
                                       "OC_RT",  "OC_PM",  "OC_JL", "OC_RC"};
  // Ids start at 1, so 1 maps to the first name and 16 to the last. Others give null, which
  // callers must check before printing.
  if (id < 1 || id > 16) {
    Warning("bad case\n");
    return nullptr;
  }
  return kNames[id - 1];
}

// ---------------------------------------------------------------------------
// Page pool

namespace {

Pl_mm_pool* page_pool = nullptr;
int free_pages = 0;
Oc_crt_atom_cnt free_pages_cnt;

// Wipes all but the buffer and its handle, which stay with the page for the pool's lifetime. The
// wait queue and the in-pool flag are set after the memset, which would erase them. The buffer's
// contents are not cleared, so a reused page can still hold old data.
void ResetPage(Oc_utl_page* page) {
  uint8_t* buf = page->buf;
  void* handle = page->handle;
  memset(page, 0, sizeof(*page));
  page->buf = buf;
  page->handle = handle;
  oc_crt_init_wait_q(&page->wait_q);
  page->flags |= kOcUtlPageInPool;
}

void InitPage(void* obj) {
  auto* page = static_cast<Oc_utl_page*>(obj);
  void* handle = nullptr;
  void* buf = nullptr;
  // No result is checked here; oc_utl_page_init looks for pages whose buf is null once the pool
  // exists.
  pl_utl_cfg.buf_alloc(kOcUtlPageSize, &handle, &buf);
  page->buf = static_cast<uint8_t*>(buf);
  page->handle = handle;
  ResetPage(page);
}

void FreePageBuffer(void* obj) {
  auto* page = static_cast<Oc_utl_page*>(obj);
  if (page->handle != nullptr) {
    pl_utl_cfg.buf_free(page->handle);
  }
  page->buf = nullptr;
  page->handle = nullptr;
}

}  // namespace

const char* oc_utl_page_string_of_state(int state) {
  switch (state) {
    case OC_UTL_PAGE_NORMAL:
      return "OC_UTL_PAGE_NORMAL";
    case OC_UTL_PAGE_IN_READ:
      return "OC_UTL_PAGE_IN_READ";
    case OC_UTL_PAGE_IN_WRITE:
      return "OC_UTL_PAGE_IN_WRITE";
    default:
      Warning("unknown state\n");
      return nullptr;
  }
}

int oc_utl_page_init(int n) {
  // The previous pool goes first, so no page from it may still be in use when this is called.
  oc_utl_page_free_resources();
  Pl_mm_pool* pool = nullptr;
  // The sign is tested before the cast, which would turn -1 into 4294967295 objects.
  bool ok = n >= 0 && pl_mm_pool_create(sizeof(Oc_utl_page), 4, static_cast<uint32_t>(n), InitPage,
                                        &pool) == 1;
  // A page without a buffer would hand out a null buffer later.
  for (uint32_t i = 0; ok && i < pool->num_objs; i++) {
    ok = static_cast<Oc_utl_page*>(pool->all[i])->buf != nullptr;
  }
  if (!ok) {
    Warning("Could not create the page-pool\n");
    pl_mm_pool_delete(pool, FreePageBuffer);
    return 0;
  }
  // The pool is published only once every page has a buffer; after a failure page_pool stays null
  // and the free count 0.
  page_pool = pool;
  free_pages = n;
  oc_crt_atom_cnt_init(&free_pages_cnt, n);
  return 1;
}

void oc_utl_page_free_resources(void) {
  pl_mm_pool_delete(page_pool, FreePageBuffer);
  page_pool = nullptr;
  free_pages = 0;
  memset(&free_pages_cnt, 0, sizeof(free_pages_cnt));
}

Oc_utl_page* oc_utl_page_alloc_b(Oc_wu*) {
  void* obj = nullptr;
  if (pl_mm_pool_alloc(page_pool, &obj) == 0) {
    return nullptr;
  }
  auto* page = static_cast<Oc_utl_page*>(obj);
  free_pages--;
  oc_crt_atom_cnt_dec(&free_pages_cnt, 1);
  // ResetPage left the count at 0, so the caller starts with exactly one reference.
  page->ref_count++;
  page->flags &= static_cast<uint8_t>(~kOcUtlPageInPool);
  return page;
}

Oc_utl_page* oc_utl_page_alloc_strict(Oc_wu* wu) { return oc_utl_page_alloc_b(wu); }

void oc_utl_page_inc(Oc_wu*, Oc_utl_page* page) { page->ref_count++; }

void oc_utl_page_dec(Oc_wu*, Oc_utl_page* page) {
  // An extra release of a page already back in the pool stops here, before it could be returned
  // twice and counted free twice.
  if (page->ref_count <= 0 || (page->flags & kOcUtlPageInPool) != 0) {
    Warning("oc_utl_page_dec: page %p has no references\n", static_cast<void*>(page));
    return;
  }
  if (--page->ref_count == 0) {
    // The reset must precede the return to the pool, since the page may be handed out again from
    // then on. For example, alloc, inc, dec, dec takes the count through 1, 2, 1, 0, and only the
    // last step gets here.
    ResetPage(page);
    pl_mm_pool_free(page_pool, page);
    free_pages++;
    oc_crt_atom_cnt_inc(&free_pages_cnt, 1);
  }
}

int oc_utl_page_num_free(void) { return free_pages; }
