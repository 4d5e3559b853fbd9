// The portability base of the engine's procedural library (the fixed-entry
// and extent trees and their utilities): tag-and-level tracing to standard
// output, allocation wrappers, fixed-size object pools, a replaceable table of
// platform functions with POSIX defaults, target-mode flags, random numbers, a
// memory pattern test and a per-user scratch directory under "/tmp".
// Nothing here locks: the trace tables, modes and platform table are set up
// once before use; pools are serialised by their users.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Tracing ----

enum Pl_trace_base_tag : int {
  PL_TRACE_BASE_ALL = 0,
  PL_TRACE_BASE_PL = 1,
  PL_TRACE_BASE_HNS = 2,
  PL_TRACE_BASE_OC_CRT = 3,
  PL_TRACE_BASE_OC_UTL = 4,
  PL_TRACE_BASE_OC_IO = 5,
  PL_TRACE_BASE_OC_BPT = 6,
  PL_TRACE_BASE_OC_PM = 7,
  PL_TRACE_BASE_OC_ALL = 8,
};
constexpr int kPlTraceNumTags = 9;
constexpr int kPlTraceMinLevel = 1;
constexpr int kPlTraceMaxLevel = 4;

// Clears every level, the global level and its flag; builds the name tables.
void pl_trace_base_init(void);
// Sets the global level once: returns level - 1. A second call or a level
// outside 1 to 4 prints why and ends the process with status 1.
int pl_trace_base_set_level(int level);
// Raises every tag's level to at least the global level.
void pl_trace_base_init_done(void);
void pl_trace_base_add_tag_lvl(int tag, int level);
// "TAG" or "TAG:L": raises the named tag ("ALL": 0-7, "OC_ALL": 3-8). A bad
// text prints why and ends the process with status 1.
void pl_trace_base_add_string_tag_full(const char* text);
bool pl_trace_base_is_set(int tag, int level);
// One message, prefixed by the tag's display field, cut to 199 characters.
void pl_trace_base(int tag, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void pl_trace_base_print_tag_list(void);
// The tag's short name ("OC_BPT") and display field ("<OC_BPT>   "); null
// for a tag outside 0 to 8.
const char* pl_trace_base_tag_name(int tag);
const char* pl_trace_base_tag_display(int tag);
int pl_trace_base_get_level(int tag);

// ---- Memory and pools ----

void pl_mm_init(void);
void pl_init(void);
// Heap allocation; a failure warns "out of memory" and returns null.
void* pl_mm_malloc(size_t size);
void pl_mm_free(void* p);

// A pool of fixed-size objects made at creation; it never grows. Free
// objects are linked through their first 8 bytes.
struct Pl_mm_pool {
  uint32_t obj_size;
  uint32_t num_objs;
  void* first_free;
  void* last_free;
  int32_t num_free;
  void** all;  // every object of the pool
};
static_assert(sizeof(Pl_mm_pool) == 40);

// Builds a pool of `count` objects of `size` bytes (alignment x ((size +
// alignment) / alignment) for an alignment other than 1), each zeroed and
// passed to `init` when given. Returns 1; 0 when memory runs out, with
// *pool null and nothing left allocated.
int pl_mm_pool_create(uint32_t size, uint32_t alignment, uint32_t count, void (*init)(void*),
                      Pl_mm_pool** pool);
// Calls `fn` (may be null) on every object, frees the objects, the array and
// the pool. A null pool does nothing.
void pl_mm_pool_delete(Pl_mm_pool* pool, void (*fn)(void*));
// 1 and the first free object; 0 and null when none is free.
int pl_mm_pool_alloc(Pl_mm_pool* pool, void** obj);
// Puts the object at the front of the free list.
void pl_mm_pool_free(Pl_mm_pool* pool, void* obj);

// ---- Platform table and modes ----

typedef uint32_t (*Pl_thread_create_fn)(void* (*start)(void*), void* arg);
typedef void (*Pl_unused_fn)(void);
typedef void* (*Pl_obj_create_fn)(void);
typedef void* (*Pl_sema_create_fn)(int count);
typedef void (*Pl_obj_fn)(void* obj);
typedef int (*Pl_obj_test_fn)(void* obj);
typedef void (*Pl_buf_alloc_fn)(size_t size, void** handle, void** buffer);
typedef void (*Pl_buf_free_fn)(void* handle);

struct Pl_utl_cfg {
  int32_t cluster_fs_mode;
  int32_t sim_mode;
  int32_t hns_mode;
  int32_t pad;
  Pl_thread_create_fn thread_create;
  Pl_unused_fn unused;  // reserved slot, null by default
  Pl_obj_create_fn event_create;
  Pl_obj_fn event_destroy;
  Pl_obj_fn event_signal;
  Pl_obj_fn event_wait;
  Pl_sema_create_fn sema_create;
  Pl_obj_fn sema_destroy;
  Pl_obj_fn sema_post;
  Pl_obj_fn sema_wait;
  Pl_obj_create_fn spin_create;
  Pl_obj_fn spin_destroy;
  Pl_obj_fn spin_lock;
  Pl_obj_fn spin_unlock;
  Pl_obj_test_fn spin_is_locked;
  Pl_buf_alloc_fn buf_alloc;
  Pl_buf_free_fn buf_free;
};
static_assert(sizeof(Pl_utl_cfg) == 152);

extern Pl_utl_cfg pl_utl_cfg;

// Replaces the seventeen function slots, in table order.
Pl_utl_cfg* pl_utl_set_funs(Pl_thread_create_fn thread_create, Pl_unused_fn unused,
                            Pl_obj_create_fn event_create, Pl_obj_fn event_destroy,
                            Pl_obj_fn event_signal, Pl_obj_fn event_wait,
                            Pl_sema_create_fn sema_create, Pl_obj_fn sema_destroy,
                            Pl_obj_fn sema_post, Pl_obj_fn sema_wait, Pl_obj_create_fn spin_create,
                            Pl_obj_fn spin_destroy, Pl_obj_fn spin_lock, Pl_obj_fn spin_unlock,
                            Pl_obj_test_fn spin_is_locked, Pl_buf_alloc_fn buf_alloc,
                            Pl_buf_free_fn buf_free);
// The defaults again (tests that replaced the table).
Pl_utl_cfg* pl_utl_reset_funs(void);
Pl_utl_cfg* pl_utl_set_cluster_fs(void);
Pl_utl_cfg* pl_utl_set_sim(void);
Pl_utl_cfg* pl_utl_set_hns(void);
// "hnsim", "hns", "sim" or "real"; the cluster mode plays no part.
const char* pl_utl_string_of_target_type(void);

// What pl_utl_vbuf_alloc fills; the first 8 bytes are the caller's.
struct Pl_utl_vbuf {
  uint64_t caller;
  uint32_t len;
  void* buf;
  uint32_t len2;
  void* buf2;
  void* handle;
};
void* pl_utl_vbuf_alloc(Pl_utl_vbuf* vbuf, uint32_t size);

// ---- Default platform functions ----

constexpr int32_t kPlSpinTag = 0x14c51d3;
constexpr int32_t kPlSemaTag = 1618033;

uint32_t pl_thread_create(void* (*start)(void*), void* arg);
void* pl_event_create(void);
void* pl_sem_create(int count);
void pl_sem_destroy(void* sem);
void pl_sem_post(void* sem);
void pl_sem_wait(void* sem);
void* pl_spin_create(void);
void pl_spin_destroy(void* spin);
void pl_spin_lock(void* spin);
void pl_spin_unlock(void* spin);
int pl_spin_is_locked(void* spin);
// A 512-byte aligned buffer, its address in both outs (null on failure).
void pl_buf_alloc(size_t size, void** handle, void** buffer);
void pl_buf_free(void* handle);

// ---- Other ----

// REQUIRES: n > 0.
uint32_t pl_rand_uint32(uint32_t n);
uint32_t pl_rand_uint32_r(unsigned int* seed, uint32_t n);
// 0 when each of the `len` bytes equals `byte` (also for len <= 0), else -1.
int pl_memtest(const void* buf, int byte, int len);

// Creates "/tmp/<USER>" (mode 0700) and returns its path. A user name that
// is empty, holds '/' or "..", or does not fit is refused; without USER the
// name is "uid-<uid>". A path that exists must be a directory of this user
// (not a link). On refusal or failure the reason is printed and null is
// returned.
const char* pl_create_base_dir(void);
// The same under another parent directory (tests).
const char* pl_create_base_dir_in(const char* parent);
// The path of the last successful pl_create_base_dir; "" before.
const char* pl_get_base_dir(void);
