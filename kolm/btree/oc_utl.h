// The engine's utilities for its sister trees: an intrusive chained hash
// table, the engine-wide configuration with its printout, the names of the
// engine's subcomponents, a request counter, an integer logarithm, and a pool
// of page descriptors with 4096-byte buffers. None of it locks: the table,
// configuration and page pool are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kolm/btree/oc_crt.h"

struct Oc_wu;

// ---- Hash table ----

// Elements are the caller's records; their first 8 bytes link the next
// element of the same bucket. The table never allocates or frees elements.
typedef uint32_t (*Oc_utl_htbl_hash_fn)(const void* key, int num_buckets, int zero);
typedef int (*Oc_utl_htbl_compare_fn)(const void* element, const void* key);  // 1: match
typedef void (*Oc_utl_htbl_iter_fn)(void* element, void* arg);
typedef int (*Oc_utl_htbl_discard_fn)(void* element, void* arg);  // 1: unlink

struct Oc_utl_htbl {
  void** buckets;
  int32_t num_buckets;
  int32_t num_elements;
  int32_t owns_buckets;
  Oc_utl_htbl_hash_fn hash;
  Oc_utl_htbl_compare_fn compare;
};

struct Oc_utl_list {
  void* head;
  void* tail;
  int32_t count;
};

// Uses `buckets` or allocates n heads (then owns them). Returns 1; 0 when the
// array cannot be allocated, leaving the table without buckets (every later
// call on it then does nothing and finds nothing).
int oc_utl_htbl_create(Oc_utl_htbl* table, int n, void** buckets, Oc_utl_htbl_hash_fn hash,
                       Oc_utl_htbl_compare_fn compare);
void oc_utl_htbl_free(Oc_utl_htbl* table);
// At the head of its bucket; no duplicate check.
void oc_utl_htbl_insert(Oc_utl_htbl* table, const void* key, void* element);
void* oc_utl_htbl_lookup(Oc_utl_htbl* table, const void* key);
int oc_utl_htbl_exists(Oc_utl_htbl* table, const void* key);
void* oc_utl_htbl_extract(Oc_utl_htbl* table, const void* key);
int oc_utl_htbl_remove(Oc_utl_htbl* table, const void* key);
void oc_utl_htbl_iter(Oc_utl_htbl* table, Oc_utl_htbl_iter_fn fn, void* arg);
void oc_utl_htbl_iter_discard(Oc_utl_htbl* table, Oc_utl_htbl_discard_fn fn, void* arg);
// As discard, appending each unlinked element to the tail of `list`.
void oc_utl_htbl_iter_mv_to_list(Oc_utl_htbl* table, Oc_utl_htbl_discard_fn fn, void* arg,
                                 Oc_utl_list* list);

// ---- Configuration ----

// | 0 u64 lun size | 8 i32 pages | 12 u16 OSD version | 14 6 zero |
// | 20 60 data device name | 80 64 ljl device name |
struct Oc_utl_conf {
  uint64_t lun_size;
  int32_t num_pages;
  uint16_t osd_version;
  uint8_t zero[6];
  char data_dev[60];
  char ljl_dev[64];
};
static_assert(offsetof(Oc_utl_conf, num_pages) == 8);
static_assert(offsetof(Oc_utl_conf, osd_version) == 12);
static_assert(offsetof(Oc_utl_conf, data_dev) == 20);
static_assert(offsetof(Oc_utl_conf, ljl_dev) == 80);
static_assert(sizeof(Oc_utl_conf) == 144);

extern Oc_utl_conf oc_utl_conf_g;

void oc_utl_default_config(Oc_utl_conf* conf);
// Copies the record, prints it, creates the page pool: 1, or 0 when the pool
// could not be made (it is then empty).
int oc_utl_init_full(const Oc_utl_conf* conf);
int oc_utl_init(void);
void oc_utl_free_resources(void);
uint64_t oc_query_input_lun_size(void);
uint64_t oc_utl_get_req_id(void);
// floor(log2(a)); 0 below 2.
uint32_t oc_utl_log2(uint32_t a);
// Null (and a warning) for a value without a name.
const char* oc_utl_string_of_subcomponent_id(int id);

// ---- Page pool ----

constexpr uint32_t kOcUtlPageSize = 4096;
constexpr uint8_t kOcUtlPageInPool = 1u << 3;

// | 0 free-list link | 8 44 zero | 52 u8 flags | 53 3 zero | 56 24 wait queue |
// | 80 i32 references | 84 4 zero | 88 buffer | 96 buffer handle | 104 8 zero |
struct Oc_utl_page {
  void* link;
  uint8_t zero1[44];
  uint8_t flags;
  uint8_t zero2[3];
  Oc_crt_wait_q wait_q;
  int32_t ref_count;
  uint8_t zero3[4];
  uint8_t* buf;
  void* handle;
  uint8_t zero4[8];
};
static_assert(offsetof(Oc_utl_page, flags) == 52);
static_assert(offsetof(Oc_utl_page, wait_q) == 56);
static_assert(offsetof(Oc_utl_page, ref_count) == 80);
static_assert(offsetof(Oc_utl_page, buf) == 88);
static_assert(offsetof(Oc_utl_page, handle) == 96);
static_assert(sizeof(Oc_utl_page) == 112);

enum Oc_utl_page_state : int {
  OC_UTL_PAGE_NORMAL = 0,
  OC_UTL_PAGE_IN_READ = 1,
  OC_UTL_PAGE_IN_WRITE = 2,
};
const char* oc_utl_page_string_of_state(int state);

// A pool of n pages. 1; on failure warns "Could not create the page-pool",
// leaves the pool empty (no free pages) and answers 0.
int oc_utl_page_init(int n);
void oc_utl_page_free_resources(void);
// A page with one reference, or null when the pool is empty.
Oc_utl_page* oc_utl_page_alloc_b(Oc_wu* wu);
Oc_utl_page* oc_utl_page_alloc_strict(Oc_wu* wu);
void oc_utl_page_inc(Oc_wu* wu, Oc_utl_page* page);
// At 0 the page is reset and returns to the pool. A page without references
// is warned about and left alone.
void oc_utl_page_dec(Oc_wu* wu, Oc_utl_page* page);
int oc_utl_page_num_free(void);
