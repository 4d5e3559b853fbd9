/*
 * Supplies the platform layer on top of POSIX: levelled tracing by tag, fixed-size object pools,
 * locks, semaphores, threads, aligned buffers and a per-user base directory. Threads,
 * synchronisation and buffers can be reached through the global table pl_utl_cfg, which starts
 * with the default functions defined here and can be refilled or reset. Tracing keeps one level
 * per tag in a shared structure that pl_trace_base_init clears, so levels have to be set after it,
 * and a global level takes effect only in pl_trace_base_init_done. Neither the trace state, the
 * table nor a pool takes a lock of its own, so callers must order changes to them.
 */
#include "kolm/btree/pl.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kolm/platform/log.h"

// ---------------------------------------------------------------------------
// Tracing

namespace {

// Room for 11 characters and the NUL, which holds the longest tag name together with its two angle
// brackets.
constexpr int kNameLen = 12;
constexpr int kTraceLineMax = 200;  // 199 characters and the NUL

// The position of a name is its tag number. The group tags raise runs of neighbouring numbers, so
// the order matters beyond the lookup.
const char* const kTagNames[kPlTraceNumTags] = {"ALL",   "PL",     "HNS",   "OC_CRT", "OC_UTL",
                                                "OC_IO", "OC_BPT", "OC_PM", "OC_ALL"};

// A tag's entry in levels is the highest level it prints, and 0 means that nothing was switched
// on. The flag global_set keeps the global level from being set twice.
struct TraceState {
  char names[kPlTraceNumTags][kNameLen];
  char display[kPlTraceNumTags][kNameLen];
  uint8_t levels[kPlTraceNumTags];
  int global_level;
  bool global_set;
};

TraceState trace;
// Lets the functions that need the name tables build them on first use when pl_trace_base_init has
// not run.
bool trace_built = false;

void BuildTables() {
  for (int t = 0; t < kPlTraceNumTags; t++) {
    snprintf(trace.names[t], kNameLen, "%s", kTagNames[t]);
    // "<NAME>" padded with spaces to 11 characters.
    char* d = trace.display[t];
    // The field is filled with spaces first and the name laid over it, so each display text has
    // the same width. PL becomes <PL> and 7 spaces.
    memset(d, ' ', kNameLen - 1);
    d[kNameLen - 1] = '\0';
    const size_t n = strlen(kTagNames[t]);
    d[0] = '<';
    memcpy(d + 1, kTagNames[t], n);
    d[n + 1] = '>';
  }
  trace_built = true;
}

// Unusable trace settings end the process with status 1, after the printed reason has been
// flushed.
[[noreturn]] void TraceExit() {
  fflush(stdout);
  exit(1);
}

// Levels only go up: a tag at 3 stays at 3 when 2 is asked for. Tags outside the table are
// ignored.
void Raise(int tag, int level) {
  if (tag >= 0 && tag < kPlTraceNumTags && trace.levels[tag] < level) {
    trace.levels[tag] = static_cast<uint8_t>(level);
  }
}

}  // namespace

void pl_trace_base_init(void) {
  memset(&trace, 0, sizeof(trace));
  BuildTables();
}

// Stores the global level without touching the tags. It works once; a second call, or a level
// outside the range, ends the process.
int pl_trace_base_set_level(int level) {
  if (trace.global_set) {
    printf("pl_trace_base: the trace level has already been set, exiting.\n");
    TraceExit();
  }
  if (level < kPlTraceMinLevel || level > kPlTraceMaxLevel) {
    printf("pl_trace_base: the trace level can be between %d and %d.\n", kPlTraceMinLevel,
           kPlTraceMaxLevel);
    printf("           Level %d is not supported.\n", level);
    TraceExit();
  }
  trace.global_level = level;
  trace.global_set = true;
  return level - 1;
}

void pl_trace_base_init_done(void) {
  for (int t = 0; t < kPlTraceNumTags; t++) {
    // Since Raise never lowers a level, a tag that was given a higher one keeps it. Without a
    // global level the value is 0 and nothing changes.
    Raise(t, trace.global_level);
  }
}

void pl_trace_base_add_tag_lvl(int tag, int level) { Raise(tag, level); }

// Reads a tag with an optional one-digit level: "PL:3" sets PL to 3, and "PL" alone sets it to 1.
// A tag or level that is not supported ends the process.
void pl_trace_base_add_string_tag_full(const char* text) {
  if (!trace_built) {
    BuildTables();
  }
  const size_t len = strlen(text);
  // The shortest text is two characters, because the parser looks at the last but one for the
  // colon.
  if (len < 2) {
    printf("pl_trace_base: Tag too short, has to be at least of size %d\n", 2);
    TraceExit();
  }
  // At most 11 characters fit into tag, whose zero filling then supplies the NUL.
  if (len > 11) {
    printf("pl_trace_base: Tag too long, has to be shorter than %d\n", 12);
    TraceExit();
  }
  char tag[kNameLen] = {};
  int level = 1;
  if (text[len - 2] == ':') {
    memcpy(tag, text, len - 2);
    level = text[len - 1] - '0';
    if (level < kPlTraceMinLevel || level > kPlTraceMaxLevel) {
      printf("pl_trace_base: Level %d not supported\n", level);
      TraceExit();
    }
  } else {
    memcpy(tag, text, len);
  }
  for (int t = 0; t < kPlTraceNumTags; t++) {
    if (strcmp(tag, trace.names[t]) != 0) {
      continue;
    }
    if (t == PL_TRACE_BASE_ALL) {
      // The group covers the tags up to OC_PM, so the level of OC_ALL itself stays as it was.
      for (int i = PL_TRACE_BASE_ALL; i <= PL_TRACE_BASE_OC_PM; i++) Raise(i, level);
    } else if (t == PL_TRACE_BASE_OC_ALL) {
      for (int i = PL_TRACE_BASE_OC_CRT; i <= PL_TRACE_BASE_OC_ALL; i++) Raise(i, level);
    } else {
      Raise(t, level);
    }
    return;
  }
  printf("pl_trace_base: tag=%s is not supported.\n", tag);
  TraceExit();
}

bool pl_trace_base_is_set(int tag, int level) {
  // The range test comes before the array access. For a valid tag, level 0 or below always counts
  // as set.
  return tag >= 0 && tag < kPlTraceNumTags && trace.levels[tag] >= level;
}

void pl_trace_base(int tag, int level, const char* fmt, ...) {
  // This test also guards the use of tag as an index further down.
  if (!pl_trace_base_is_set(tag, level)) {
    return;
  }
  if (!trace_built) {
    BuildTables();
  }
  char line[kTraceLineMax];
  int n = snprintf(line, sizeof(line), "%s ", trace.display[tag]);
  if (n > 0 && n < kTraceLineMax) {
    va_list ap;
    va_start(ap, fmt);
    // The message follows the 12 characters of prefix and blank, which leaves 187 for it; longer
    // text is cut. No newline is added, so the format has to bring its own.
    vsnprintf(line + n, sizeof(line) - n, fmt, ap);
    va_end(ap);
  }
  printf("%s", line);
  fflush(stdout);
}

void pl_trace_base_print_tag_list(void) {
  printf("    The set of possible tags is:\n");
  for (int t = 0; t < kPlTraceNumTags; t++) {
    printf("\t %s\n", kTagNames[t]);
  }
  printf("    A level per-tag can be specified with <tag:level>\n");
  printf("    For example:\n");
  printf("\t OC_JL:2 \n");
  printf("    will trace tag OC_JL at levels 1 and 2\n");
}

const char* pl_trace_base_tag_name(int tag) {
  if (!trace_built) BuildTables();
  // An unknown tag gives a null pointer here and in pl_trace_base_tag_display, while
  // pl_trace_base_get_level returns 0 for it.
  return tag >= 0 && tag < kPlTraceNumTags ? trace.names[tag] : nullptr;
}

const char* pl_trace_base_tag_display(int tag) {
  if (!trace_built) BuildTables();
  return tag >= 0 && tag < kPlTraceNumTags ? trace.display[tag] : nullptr;
}

int pl_trace_base_get_level(int tag) {
  return tag >= 0 && tag < kPlTraceNumTags ? trace.levels[tag] : 0;
}

// ---------------------------------------------------------------------------
// Memory and pools

void pl_mm_init(void) {}
void pl_init(void) { pl_mm_init(); }

void* pl_mm_malloc(size_t size) {
  // A request for 0 bytes takes 1, so that a null result can only mean failure.
  void* p = malloc(size != 0 ? size : 1);
  if (p == nullptr) {
    Warning("out of memory\n");
  }
  return p;
}

void pl_mm_free(void* p) { free(p); }

namespace {

// The free list needs no memory of its own: the first bytes of a free object hold the pointer to
// the next. Whatever the user had stored there is lost once the object is freed.
void*& Link(void* obj) { return *static_cast<void**>(obj); }

}  // namespace

// Allocates all count objects at once; the pool does not grow later. Returns 1 with the pool in
// out, or 0 with out null and everything allocated so far given back.
int pl_mm_pool_create(uint32_t size, uint32_t alignment, uint32_t count, void (*init)(void*),
                      Pl_mm_pool** out) {
  *out = nullptr;
  if (size < 4) {
    Warning("can't create a memory pool for objects smaller than an integer\n");
  }
  if (alignment == 0) {
    alignment = 1;
  }
  uint32_t obj_size = size;
  if (alignment != 1) {
    // Rounds up to a multiple of the alignment. Size 10 with alignment 8 gives 8 * (18 / 8) = 16,
    // and a size that already is a multiple gains one more step, so 16 gives 24.
    obj_size = alignment * ((size + alignment) / alignment);
  }
  // The free-list link needs 8 bytes whatever the object's own size.
  const size_t alloc_size = obj_size < sizeof(void*) ? sizeof(void*) : obj_size;
  auto* pool = static_cast<Pl_mm_pool*>(pl_mm_malloc(sizeof(Pl_mm_pool)));
  if (pool == nullptr) {
    return 0;
  }
  memset(pool, 0, sizeof(*pool));
  pool->all = static_cast<void**>(pl_mm_malloc(sizeof(void*) * (count != 0 ? count : 1)));
  if (pool->all == nullptr) {
    pl_mm_free(pool);
    return 0;
  }
  memset(pool->all, 0, sizeof(void*) * (count != 0 ? count : 1));
  pool->obj_size = obj_size;
  for (uint32_t i = 0; i < count; i++) {
    void* obj = pl_mm_malloc(alloc_size);
    if (obj == nullptr) {
      // num_objs counts the objects made so far, so the deletion frees just those.
      pl_mm_pool_delete(pool, nullptr);
      return 0;
    }
    memset(obj, 0, alloc_size);
    pool->all[i] = obj;
    pool->num_objs = i + 1;
    if (init != nullptr) {
      init(obj);
    }
    // The link is cleared after init has run, so init cannot leave a value in the first
    // pointer-sized bytes.
    Link(obj) = nullptr;
    // New objects join at the tail, so a fresh pool hands them out in the order they were made.
    if (pool->last_free == nullptr) {
      pool->first_free = obj;
    } else {
      Link(pool->last_free) = obj;
    }
    pool->last_free = obj;
    pool->num_free++;
  }
  *out = pool;
  return 1;
}

void pl_mm_pool_delete(Pl_mm_pool* pool, void (*fn)(void*)) {
  if (pool == nullptr) {
    return;
  }
  // The walk follows the table of all objects and not the free list, so objects still handed out
  // are freed as well and must no longer be used. If fn is given, it sees each object just before
  // that.
  for (uint32_t i = 0; i < pool->num_objs; i++) {
    if (pool->all[i] == nullptr) continue;
    if (fn != nullptr) {
      fn(pool->all[i]);
    }
    pl_mm_free(pool->all[i]);
  }
  pl_mm_free(pool->all);
  pl_mm_free(pool);
}

int pl_mm_pool_alloc(Pl_mm_pool* pool, void** obj) {
  // An exhausted pool is a normal result: the caller gets 0 and a null object.
  if (pool == nullptr || pool->first_free == nullptr) {
    *obj = nullptr;
    return 0;
  }
  void* o = pool->first_free;
  pool->first_free = Link(o);
  // Taking the last free object empties the list, and both ends must then be null, because
  // pl_mm_pool_free looks at last_free to recognise an empty list.
  if (pool->first_free == nullptr) {
    pool->last_free = nullptr;
  }
  Link(o) = nullptr;
  pool->num_free--;
  *obj = o;
  return 1;
}

// Puts the object at the head, so the one freed last is reused first. It must have come from this
// pool and be handed out at the time.
void pl_mm_pool_free(Pl_mm_pool* pool, void* obj) {
  Link(obj) = pool->first_free;
  pool->first_free = obj;
  if (pool->last_free == nullptr) {
    pool->last_free = obj;
  }
  pool->num_free++;
}

// ---------------------------------------------------------------------------
// Platform table and modes

namespace {

// The spin lock of the table is a pthread mutex here, so a waiting thread may sleep.
struct PlSpin {
  int32_t tag;
  pthread_mutex_t mutex;
};

struct PlSema {
  int32_t tag;
  sem_t sem;
};

// The values are matched to the fields of Pl_utl_cfg by position, so the two orders have to agree.
// Events have only a create function of their own and otherwise use the semaphore functions.
constexpr Pl_utl_cfg kDefaults = {
    0,
    0,
    0,
    0,
    pl_thread_create,
    nullptr,
    pl_event_create,
    pl_sem_destroy,
    pl_sem_post,
    pl_sem_wait,
    pl_sem_create,
    pl_sem_destroy,
    pl_sem_post,
    pl_sem_wait,
    pl_spin_create,
    pl_spin_destroy,
    pl_spin_lock,
    pl_spin_unlock,
    pl_spin_is_locked,
    pl_buf_alloc,
    pl_buf_free,
};

void Banner(const char* line) { printf("====================\n%s\n====================\n", line); }

}  // namespace

Pl_utl_cfg pl_utl_cfg = kDefaults;

// Replaces each function in the table, with no test for null, and leaves the mode flags alone.
// Objects made by one set of functions have to be destroyed by the same set.
Pl_utl_cfg* pl_utl_set_funs(Pl_thread_create_fn thread_create, Pl_unused_fn unused,
                            Pl_obj_create_fn event_create, Pl_obj_fn event_destroy,
                            Pl_obj_fn event_signal, Pl_obj_fn event_wait,
                            Pl_sema_create_fn sema_create, Pl_obj_fn sema_destroy,
                            Pl_obj_fn sema_post, Pl_obj_fn sema_wait, Pl_obj_create_fn spin_create,
                            Pl_obj_fn spin_destroy, Pl_obj_fn spin_lock, Pl_obj_fn spin_unlock,
                            Pl_obj_test_fn spin_is_locked, Pl_buf_alloc_fn buf_alloc,
                            Pl_buf_free_fn buf_free) {
  pl_utl_cfg.thread_create = thread_create;
  pl_utl_cfg.unused = unused;
  pl_utl_cfg.event_create = event_create;
  pl_utl_cfg.event_destroy = event_destroy;
  pl_utl_cfg.event_signal = event_signal;
  pl_utl_cfg.event_wait = event_wait;
  pl_utl_cfg.sema_create = sema_create;
  pl_utl_cfg.sema_destroy = sema_destroy;
  pl_utl_cfg.sema_post = sema_post;
  pl_utl_cfg.sema_wait = sema_wait;
  pl_utl_cfg.spin_create = spin_create;
  pl_utl_cfg.spin_destroy = spin_destroy;
  pl_utl_cfg.spin_lock = spin_lock;
  pl_utl_cfg.spin_unlock = spin_unlock;
  pl_utl_cfg.spin_is_locked = spin_is_locked;
  pl_utl_cfg.buf_alloc = buf_alloc;
  pl_utl_cfg.buf_free = buf_free;
  return &pl_utl_cfg;
}

Pl_utl_cfg* pl_utl_reset_funs(void) {
  // Brings back the default functions and also clears the modes that were switched on.
  pl_utl_cfg = kDefaults;
  return &pl_utl_cfg;
}

Pl_utl_cfg* pl_utl_set_cluster_fs(void) {
  Banner("PL_UTL: Cluster file-system mode");
  pl_utl_cfg.cluster_fs_mode = 1;
  return &pl_utl_cfg;
}

Pl_utl_cfg* pl_utl_set_sim(void) {
  Banner("PL_UTL: Simulator mode");
  pl_utl_cfg.sim_mode = 1;
  return &pl_utl_cfg;
}

Pl_utl_cfg* pl_utl_set_hns(void) {
  Banner("PL_UTL: Harness mode");
  pl_utl_cfg.hns_mode = 1;
  return &pl_utl_cfg;
}

const char* pl_utl_string_of_target_type(void) {
  // The combination is tested first, since either single test would also match it.
  if (pl_utl_cfg.hns_mode != 0 && pl_utl_cfg.sim_mode != 0) return "hnsim";
  if (pl_utl_cfg.hns_mode != 0) return "hns";
  if (pl_utl_cfg.sim_mode != 0) return "sim";
  return "real";
}

void* pl_utl_vbuf_alloc(Pl_utl_vbuf* vbuf, uint32_t size) {
  void* handle = nullptr;
  void* buf = nullptr;
  // Going through the table makes a replaced allocator count here too. Both length and buffer
  // pairs describe the same memory, and the lengths are set even when no buffer came back, so the
  // caller tests the returned pointer.
  pl_utl_cfg.buf_alloc(size, &handle, &buf);
  vbuf->len = size;
  vbuf->buf = buf;
  vbuf->len2 = size;
  vbuf->buf2 = buf;
  vbuf->handle = handle;
  return buf;
}

// ---------------------------------------------------------------------------
// Default platform functions

uint32_t pl_thread_create(void* (*start)(void*), void* arg) {
  pthread_t thread;
  const int rc = pthread_create(&thread, nullptr, start, arg);
  if (rc != 0) {
    const int err = errno;
    printf("Could not create a pthread\n");
    // pthread_create returns its error code, so the text is taken from rc.
    printf("error (rc=%d) (errno=%d) %s\n", rc, err, strerror(rc));
    return 0;
  }
  // Only the low half of the handle goes back, so nobody could join it.
  pthread_detach(thread);
  return static_cast<uint32_t>(thread);
}

void* pl_sem_create(int count) {
  auto* s = static_cast<PlSema*>(pl_mm_malloc(sizeof(PlSema)));
  if (s == nullptr) {
    return nullptr;
  }
  s->tag = kPlSemaTag;
  if (sem_init(&s->sem, 0, static_cast<unsigned>(count)) != 0) {
    const int err = errno;
    if (err == EINVAL) {
      printf("value exceeds the maximal counter value SEM_VALUE_MAX\n");
    } else if (err == ENOSYS) {
      printf("pshared is not zero\n");
    }
    Warning("sem_init failed (errno=%d) %s\n", err, strerror(err));
  }
  return s;
}

// An event is a semaphore that starts at 0: a wait blocks until a signal comes, a signal sent
// earlier is kept, and each one lets a single waiter through.
void* pl_event_create(void) { return pl_sem_create(0); }

void pl_sem_destroy(void* sem) {
  auto* s = static_cast<PlSema*>(sem);
  if (s == nullptr) return;
  // The tag is overwritten before the memory goes, so it no longer reads as a live semaphore.
  s->tag = -1;
  if (sem_destroy(&s->sem) != 0) {
    Warning("sem_destroy failed (errno=%d) %s\n", errno, strerror(errno));
  }
  pl_mm_free(s);
}

void pl_sem_post(void* sem) {
  auto* s = static_cast<PlSema*>(sem);
  if (sem_post(&s->sem) != 0) {
    Warning("sem_post failed (errno=%d) %s\n", errno, strerror(errno));
  }
}

void pl_sem_wait(void* sem) {
  auto* s = static_cast<PlSema*>(sem);
  // A signal handler can interrupt the wait, which is not a wake-up, so EINTR starts it again.
  // After another error the function returns without having taken the semaphore.
  while (sem_wait(&s->sem) != 0) {
    if (errno != EINTR) {
      Warning("sem_wait failed (errno=%d) %s\n", errno, strerror(errno));
      return;
    }
  }
}

void* pl_spin_create(void) {
  auto* s = static_cast<PlSpin*>(pl_mm_malloc(sizeof(PlSpin)));
  if (s == nullptr) {
    return nullptr;
  }
  s->tag = kPlSpinTag;
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) {
    Warning("mutexattr_init\n");
  }
  // The mutex has default attributes, so a thread that holds the lock must not take it again.
  if (pthread_mutex_init(&s->mutex, &attr) != 0) {
    Warning("mutex_init\n");
  }
  if (pthread_mutexattr_destroy(&attr) != 0) {
    Warning("mutexattr_destroy\n");
  }
  return s;
}

void pl_spin_destroy(void* spin) {
  auto* s = static_cast<PlSpin*>(spin);
  if (s == nullptr) return;
  if (pthread_mutex_destroy(&s->mutex) != 0) {
    Warning("pl_spin_destroy: pthread_mutex_destroy\n");
  }
  pl_mm_free(s);
}

void pl_spin_lock(void* spin) {
  auto* s = static_cast<PlSpin*>(spin);
  const int rc = pthread_mutex_lock(&s->mutex);
  if (rc != 0) {
    Warning("pthread_mutex_lock: (%d) %s\n", rc, strerror(rc));
  }
}

void pl_spin_unlock(void* spin) {
  auto* s = static_cast<PlSpin*>(spin);
  const int rc = pthread_mutex_unlock(&s->mutex);
  if (rc != 0) {
    Warning("pthread_mutex_unlock: (%d) %s\n", rc, strerror(rc));
  }
}

int pl_spin_is_locked(void* spin) {
  auto* s = static_cast<PlSpin*>(spin);
  // The test tries to take the lock and gives it back if that worked. The answer can be out of
  // date as soon as it returns.
  if (pthread_mutex_trylock(&s->mutex) == EBUSY) {
    return 1;
  }
  pthread_mutex_unlock(&s->mutex);
  return 0;
}

void pl_buf_alloc(size_t size, void** handle, void** buffer) {
  void* p = nullptr;
  // The buffer starts on a 512-byte boundary, and a size of 0 takes 512 bytes. Handle and buffer
  // are the same pointer, which is why pl_buf_free can pass the handle to free; both are null on
  // failure.
  if (posix_memalign(&p, 512, size != 0 ? size : 512) != 0) {
    p = nullptr;
  }
  *handle = p;
  *buffer = p;
}

void pl_buf_free(void* handle) { free(handle); }

// ---------------------------------------------------------------------------
// Other

uint32_t pl_rand_uint32(uint32_t n) { return static_cast<uint32_t>(rand()) % n; }

// Gives a value from 0 to n - 1, so n must not be 0. The state is in the caller's seed, which lets
// each thread keep its own sequence.
uint32_t pl_rand_uint32_r(unsigned int* seed, uint32_t n) {
  return static_cast<uint32_t>(rand_r(seed)) % n;
}

// Returns 0 when all len bytes equal the low 8 bits of byte and -1 at the first that differs. A
// length of 0 or less gives 0.
int pl_memtest(const void* buf, int byte, int len) {
  const auto* p = static_cast<const uint8_t*>(buf);
  for (int i = 0; i < len; i++) {
    if (p[i] != static_cast<uint8_t>(byte)) {
      return -1;
    }
  }
  return 0;
}

namespace {

constexpr size_t kBaseDirLen = 100;
// Changes only after a directory was made or accepted, so pl_get_base_dir returns an empty string
// until then.
char base_dir[kBaseDirLen];

// The path is built from the environment: only a plain name is taken.
bool NameIsPlain(const char* name) {
  // Names such as "build" pass, while "a/b", "." and anything containing two dots in a row are
  // refused, since they could lead out of the parent directory.
  return name[0] != '\0' && strchr(name, '/') == nullptr && strstr(name, "..") == nullptr &&
         strcmp(name, ".") != 0;
}

// Creates `path` 0700 or accepts it when it already is a directory of ours.
bool MakePrivateDir(const char* path) {
  if (mkdir(path, 0700) == 0) {
    return true;
  }
  // Only an existing entry is looked at further; any other error means that there is no directory
  // to use.
  if (errno != EEXIST) {
    printf("error creating directory \"%s\" : errno %i\n", path, errno);
    return false;
  }
  struct stat st;
  // lstat does not follow a symbolic link, so a link to a directory fails the directory test below
  // instead of being taken for one.
  if (lstat(path, &st) != 0) {
    printf("error creating directory \"%s\" : errno %i\n", path, errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    printf("error creating directory \"%s\" : it exists and is not a directory of this user\n",
           path);
    return false;
  }
  return true;
}

}  // namespace

const char* pl_create_base_dir_in(const char* parent) {
  // A failure here is printed but does not stop the function, as the user's own directory is what
  // decides the result.
  if (mkdir(parent, 0755) != 0 && errno != EEXIST) {
    printf("error creating base directory \"%s\": errno %i\n", parent, errno);
  }
  char uid_name[32];
  const char* user = getenv("USER");
  if (user == nullptr) {
    // Without USER the numeric id forms the name, such as uid-1000.
    snprintf(uid_name, sizeof(uid_name), "uid-%u", static_cast<unsigned>(geteuid()));
    user = uid_name;
  }
  if (!NameIsPlain(user)) {
    printf("error creating directory: the user name \"%s\" is not a plain name\n", user);
    return nullptr;
  }
  char path[kBaseDirLen];
  const int n = snprintf(path, sizeof(path), "%s/%s", parent, user);
  // The count leaves out the NUL, so 99 characters is the longest path that fits; under /tmp that
  // allows a user name of 94.
  if (n < 0 || static_cast<size_t>(n) >= sizeof(path)) {
    // A cut path would name some other directory.
    printf("error creating directory: the path for user \"%s\" is too long\n", user);
    return nullptr;
  }
  if (!MakePrivateDir(path)) {
    return nullptr;
  }
  // The copy takes the NUL along and comes last, so a failed call leaves the earlier base
  // directory in place.
  memcpy(base_dir, path, static_cast<size_t>(n) + 1);
  return base_dir;
}

const char* pl_create_base_dir(void) { return pl_create_base_dir_in("/tmp"); }

const char* pl_get_base_dir(void) { return base_dir; }
