// The engine's platform layer, task and lock stubs, chained hash table and
// page pool of the sister trees.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kolm/btree/oc_crt.h"
#include "kolm/btree/oc_utl.h"
#include "kolm/btree/pl.h"

namespace {

// ---- Tracing ----

class TraceTest : public ::testing::Test {
 protected:
  // Trace levels are global to the process, so each test starts by resetting them.
  void SetUp() override { pl_trace_base_init(); }
};

TEST_F(TraceTest, DisplayFieldsArePaddedNames) {
  EXPECT_STREQ(pl_trace_base_tag_name(PL_TRACE_BASE_OC_BPT), "OC_BPT");
  // Names are padded to a common width of 11 characters: <OC_BPT> has 8 and gets three spaces,
  // <ALL> has 5 and gets six. Messages then line up behind them.
  EXPECT_STREQ(pl_trace_base_tag_display(PL_TRACE_BASE_OC_BPT), "<OC_BPT>   ");
  EXPECT_STREQ(pl_trace_base_tag_display(PL_TRACE_BASE_ALL), "<ALL>      ");
  // The tags run from 0 to 8, so 9 is the first number without a name.
  EXPECT_EQ(pl_trace_base_tag_name(9), nullptr);
}

TEST_F(TraceTest, StringTagsRaiseTheNamedTags) {
  struct Case {
    const char* text;
    std::vector<int> levels;  // of tags 0..8 afterwards
  };
  // Without a level after the colon a tag is raised to 1. The group names reach different tags:
  // OC_ALL raises 3 to 8, while ALL raises 0 to 7 and leaves 8 at zero.
  const Case cases[] = {
      {"OC_BPT:3", {0, 0, 0, 0, 0, 0, 3, 0, 0}},
      {"OC_ALL", {0, 0, 0, 1, 1, 1, 1, 1, 1}},
      {"ALL:2", {2, 2, 2, 2, 2, 2, 2, 2, 0}},
      {"PL", {0, 1, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Levels add up from one call to the next, and SetUp runs only once per test, so each case
    // needs its own reset.
    pl_trace_base_init();
    pl_trace_base_add_string_tag_full(c.text);
    for (int t = 0; t < kPlTraceNumTags; t++) {
      EXPECT_EQ(pl_trace_base_get_level(t), c.levels[t]) << c.text << " tag " << t;
    }
  }
}

TEST_F(TraceTest, BadTagTextsEndTheProcess) {
  // EXPECT_EXIT runs the call in a child process, so the exit, and any level set before it, does
  // not touch the test process.
  EXPECT_EXIT(pl_trace_base_add_string_tag_full("OC_JL"), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(pl_trace_base_add_string_tag_full("X"), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(pl_trace_base_add_string_tag_full("OC_BPT_LONG_"), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(pl_trace_base_add_string_tag_full("OC_BPT:7"), ::testing::ExitedWithCode(1), "");
}

TEST_F(TraceTest, LevelIsSetOnceBetweenOneAndFour) {
  EXPECT_EQ(pl_trace_base_set_level(2), 1);
  EXPECT_EXIT(pl_trace_base_set_level(3), ::testing::ExitedWithCode(1), "");
  // The reset allows a level to be set again. Without it the next call would end the process for
  // being the second one, and the refusal of 5 would go untested.
  pl_trace_base_init();
  EXPECT_EXIT(pl_trace_base_set_level(5), ::testing::ExitedWithCode(1), "");
}

TEST_F(TraceTest, MessagesPrintAtOrBelowTheTagLevel) {
  pl_trace_base_add_tag_lvl(PL_TRACE_BASE_OC_BPT, 3);
  pl_trace_base_add_tag_lvl(PL_TRACE_BASE_OC_PM, 1);
  EXPECT_TRUE(pl_trace_base_is_set(PL_TRACE_BASE_OC_BPT, 2));
  EXPECT_FALSE(pl_trace_base_is_set(PL_TRACE_BASE_OC_PM, 2));
  testing::internal::CaptureStdout();
  pl_trace_base(PL_TRACE_BASE_OC_BPT, 2, "hello %d\n", 7);
  pl_trace_base(PL_TRACE_BASE_OC_PM, 2, "hidden\n");
  // The padded tag comes first, then one space, then the text. The message for the other tag is
  // missing because its level is 1 and the message asks for 2.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "<OC_BPT>    hello 7\n");

  pl_trace_base_init();
  pl_trace_base_set_level(2);
  // The general level reaches the individual tags in this step: afterwards each of them passes
  // level 2 and stops level 3.
  pl_trace_base_init_done();
  for (int t = 0; t < kPlTraceNumTags; t++) {
    EXPECT_TRUE(pl_trace_base_is_set(t, 2));
    EXPECT_FALSE(pl_trace_base_is_set(t, 3));
  }
}

TEST_F(TraceTest, LongMessagesAreCut) {
  pl_trace_base_add_tag_lvl(PL_TRACE_BASE_PL, 1);
  testing::internal::CaptureStdout();
  pl_trace_base(PL_TRACE_BASE_PL, 1, "%s", std::string(500, 'x').c_str());
  // The 199 characters are the whole output, tag prefix included, so fewer than 199 of the 500 x's
  // are printed.
  EXPECT_EQ(testing::internal::GetCapturedStdout().size(), 199u);
}

TEST_F(TraceTest, TagListHelp) {
  testing::internal::CaptureStdout();
  pl_trace_base_print_tag_list();
  const std::string out = testing::internal::GetCapturedStdout();
  // Searching backwards from position 0 can match only at the start, so this checks how the text
  // begins.
  EXPECT_EQ(out.rfind("    The set of possible tags is:\n\t ALL\n", 0), 0u);
  EXPECT_NE(out.find("\t OC_ALL\n    A level per-tag can be specified with <tag:level>\n"),
            std::string::npos);
  EXPECT_NE(out.find("    will trace tag OC_JL at levels 1 and 2\n"), std::string::npos);
}

// ---- Pools, table, modes ----

TEST(PlPoolTest, FixedObjectsHandedOutLastFreedFirst) {
  Pl_mm_pool* pool = nullptr;
  int inits = 0;
  // The callback given to the pool cannot capture a local variable, so it reaches the counter
  // through this static pointer.
  static int* counter;
  counter = &inits;
  ASSERT_EQ(pl_mm_pool_create(
                112, 4, 3, [](void*) { ++*counter; }, &pool),
            1);
  // Each object takes 112 + 4 = 116 bytes. The callback has already run for all three objects when
  // the pool is created, not when they are handed out.
  EXPECT_EQ(pool->obj_size, 116u);
  EXPECT_EQ(inits, 3);
  void* objs[4];
  for (int i = 0; i < 3; i++) ASSERT_EQ(pl_mm_pool_alloc(pool, &objs[i]), 1);
  // An exhausted pool answers 0 and sets the caller's pointer to null; it does not grow.
  EXPECT_EQ(pl_mm_pool_alloc(pool, &objs[3]), 0);
  EXPECT_EQ(objs[3], nullptr);
  pl_mm_pool_free(pool, objs[1]);
  void* again = nullptr;
  ASSERT_EQ(pl_mm_pool_alloc(pool, &again), 1);
  // The object freed last is handed out next, so its address comes back.
  EXPECT_EQ(again, objs[1]);
  pl_mm_pool_free(pool, objs[0]);
  pl_mm_pool_free(pool, again);
  pl_mm_pool_free(pool, objs[2]);
  EXPECT_EQ(pool->num_free, 3);
  pl_mm_pool_delete(pool, nullptr);
}

TEST(PlPoolTest, TinyObjectsStillHoldTheirLink) {
  Pl_mm_pool* pool = nullptr;
  // Two bytes are less than a pointer takes. Freeing two objects one after the other makes the
  // pool chain them, which has to work for objects this small as well.
  ASSERT_EQ(pl_mm_pool_create(2, 1, 4, nullptr, &pool), 1);
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(pl_mm_pool_alloc(pool, &a), 1);
  ASSERT_EQ(pl_mm_pool_alloc(pool, &b), 1);
  pl_mm_pool_free(pool, a);
  pl_mm_pool_free(pool, b);
  pl_mm_pool_delete(pool, nullptr);
}

TEST(PlUtlTest, TargetTypeAndModes) {
  // The mode flags are global, so they are cleared before the test and once more at its end, to
  // keep later tests in the plain mode.
  pl_utl_cfg.sim_mode = pl_utl_cfg.hns_mode = pl_utl_cfg.cluster_fs_mode = 0;
  EXPECT_STREQ(pl_utl_string_of_target_type(), "real");
  testing::internal::CaptureStdout();
  pl_utl_set_cluster_fs();
  // The cluster flag alone does not change the name; the text depends on the two other flags.
  // Simulator alone gives sim, both give hnsim, and harness alone gives hns.
  EXPECT_STREQ(pl_utl_string_of_target_type(), "real");
  pl_utl_set_sim();
  EXPECT_STREQ(pl_utl_string_of_target_type(), "sim");
  pl_utl_set_hns();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_STREQ(pl_utl_string_of_target_type(), "hnsim");
  EXPECT_NE(out.find("====================\nPL_UTL: Simulator mode\n====================\n"),
            std::string::npos);
  EXPECT_NE(out.find("PL_UTL: Harness mode\n"), std::string::npos);
  pl_utl_cfg.sim_mode = 0;
  EXPECT_STREQ(pl_utl_string_of_target_type(), "hns");
  pl_utl_cfg.sim_mode = pl_utl_cfg.hns_mode = pl_utl_cfg.cluster_fs_mode = 0;
}

TEST(PlUtlTest, DefaultObjectsWork) {
  void* spin = pl_utl_cfg.spin_create();
  // The object begins with a tag of four bytes that tells its type, so it can be checked through
  // an untyped pointer.
  EXPECT_EQ(*static_cast<int32_t*>(spin), kPlSpinTag);
  EXPECT_EQ(pl_utl_cfg.spin_is_locked(spin), 0);
  pl_utl_cfg.spin_lock(spin);
  EXPECT_EQ(pl_utl_cfg.spin_is_locked(spin), 1);
  pl_utl_cfg.spin_unlock(spin);
  pl_utl_cfg.spin_destroy(spin);

  void* sem = pl_utl_cfg.sema_create(1);
  EXPECT_EQ(*static_cast<int32_t*>(sem), kPlSemaTag);
  // The semaphore starts at 1, so the first wait passes at once. The second passes only because of
  // the post between them; a lost post would make the test hang here.
  pl_utl_cfg.sema_wait(sem);
  pl_utl_cfg.sema_post(sem);
  pl_utl_cfg.sema_wait(sem);
  pl_utl_cfg.sema_destroy(sem);

  static void* event;
  // The event is static because the thread function is a plain function without captures.
  event = pl_utl_cfg.event_create();
  EXPECT_NE(pl_utl_cfg.thread_create(
                [](void*) -> void* {
                  pl_utl_cfg.event_signal(event);
                  return nullptr;
                },
                nullptr),
            0u);
  // The thread may signal before this line is reached, so the event has to remember a signal that
  // nobody is waiting for yet.
  pl_utl_cfg.event_wait(event);
  pl_utl_cfg.event_destroy(event);

  Pl_utl_vbuf vbuf;
  // Set before the allocation to show that the call fills in the other fields and leaves this one
  // as it was.
  vbuf.caller = 77;
  void* buf = pl_utl_vbuf_alloc(&vbuf, 8192);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buf) % 512, 0u);
  EXPECT_EQ(vbuf.caller, 77u);
  EXPECT_EQ(vbuf.len, 8192u);
  EXPECT_EQ(vbuf.len2, 8192u);
  EXPECT_EQ(vbuf.buf2, buf);
  // The buffer is given back through its handle, not through the aligned address that was handed
  // out.
  pl_utl_cfg.buf_free(vbuf.handle);
}

TEST(PlUtlTest, SetFunsReplacesEverySlot) {
  static int allocs;
  allocs = 0;
  // The semaphore's destroy, post and wait functions are passed twice, once after pl_event_create
  // and once after pl_sem_create, so events here are driven by the semaphore functions. The
  // allocator is wrapped to count its calls.
  Pl_utl_cfg* cfg = pl_utl_set_funs(
      pl_thread_create, nullptr, pl_event_create, pl_sem_destroy, pl_sem_post, pl_sem_wait,
      pl_sem_create, pl_sem_destroy, pl_sem_post, pl_sem_wait, pl_spin_create, pl_spin_destroy,
      pl_spin_lock, pl_spin_unlock, pl_spin_is_locked,
      [](size_t size, void** h, void** b) {
        allocs++;
        pl_buf_alloc(size, h, b);
      },
      pl_buf_free);
  Pl_utl_vbuf vbuf;
  // The condition is evaluated first, so the handle is read only after the allocation has filled
  // it in. A failed allocation passes null instead.
  pl_utl_cfg.buf_free(pl_utl_vbuf_alloc(&vbuf, 512) != nullptr ? vbuf.handle : nullptr);
  EXPECT_EQ(allocs, 1);
  EXPECT_EQ(cfg, &pl_utl_cfg);
  // The function table is global. Without this the counting allocator would stay in place for the
  // tests that follow.
  pl_utl_reset_funs();
  EXPECT_EQ(pl_utl_cfg.buf_alloc, pl_buf_alloc);
}

TEST(PlUtlTest, MemtestAndRandom) {
  uint8_t buf[16];
  memset(buf, 0xab, sizeof(buf));
  EXPECT_EQ(pl_memtest(buf, 0xab, 16), 0);
  // A length of zero or less compares nothing and counts as a match.
  EXPECT_EQ(pl_memtest(buf, 0xab, 0), 0);
  EXPECT_EQ(pl_memtest(buf, 0xab, -3), 0);
  // Changing only the last byte shows that the comparison runs to the very end of the buffer.
  buf[15] = 0;
  EXPECT_EQ(pl_memtest(buf, 0xab, 16), -1);
  unsigned seed = 5;
  for (int i = 0; i < 100; i++) {
    // The bound itself is excluded: a bound of 7 gives 0 to 6. The second form keeps its state in
    // the caller's seed.
    EXPECT_LT(pl_rand_uint32(7), 7u);
    EXPECT_LT(pl_rand_uint32_r(&seed, 3), 3u);
  }
}

// ---- Scratch directory ----

class BaseDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name into the template, so this has to be a writable array and not
    // a string literal.
    char tmpl[] = "/tmp/kolm-pl-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    parent_ = tmpl;
  }
  void TearDown() override {
    // Deleting recursively removes a symbolic link itself and does not follow it, which matters
    // for the test that places a link to the root directory in here.
    std::string cmd = "rm -rf '" + parent_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    // The environment belongs to the whole process, so the name must not leak into later tests.
    unsetenv("USER");
  }
  std::string parent_;
};

TEST_F(BaseDirTest, PrivateDirectoryNamedAfterTheUser) {
  setenv("USER", "builder", 1);
  const char* path = pl_create_base_dir_in(parent_.c_str());
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::string(path), parent_ + "/builder");
  EXPECT_STREQ(pl_get_base_dir(), path);
  struct stat st;
  ASSERT_EQ(stat(path, &st), 0);
  // The mask removes the file type bits and leaves the permissions: full access for the owner and
  // none for others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(pl_create_base_dir_in(parent_.c_str()), nullptr);  // twice is fine
}

TEST_F(BaseDirTest, UnsafeNamesAndForeignPathsAreRefused) {
  // The name becomes one component of a path, so separators, two dots in a row and an empty name
  // are refused. Even x..y is, although it would not leave the parent directory.
  for (const char* name : {"../etc", "a/b", "..", "", "x..y"}) {
    setenv("USER", name, 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(pl_create_base_dir_in(parent_.c_str()), nullptr) << name;
    testing::internal::GetCapturedStdout();
  }
  // A name without any forbidden character is still refused when it is too long.
  setenv("USER", std::string(120, 'u').c_str(), 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(pl_create_base_dir_in(parent_.c_str()), nullptr);
  // A file or a link in the place of the directory is not ours to use.
  setenv("USER", "file", 1);
  FILE* f = fopen((parent_ + "/file").c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(pl_create_base_dir_in(parent_.c_str()), nullptr);
  setenv("USER", "link", 1);
  // The link leads to an existing directory, so a check that follows links would accept it. It has
  // to look at the link itself.
  ASSERT_EQ(symlink("/", (parent_ + "/link").c_str()), 0);
  EXPECT_EQ(pl_create_base_dir_in(parent_.c_str()), nullptr);
  testing::internal::GetCapturedStdout();
}

TEST_F(BaseDirTest, WithoutUserTheUidNamesIt) {
  unsetenv("USER");
  const char* path = pl_create_base_dir_in(parent_.c_str());
  ASSERT_NE(path, nullptr);
  // The fallback uses the effective user id, the one that owns what the process creates.
  EXPECT_EQ(std::string(path), parent_ + "/uid-" + std::to_string(geteuid()));
}

// ---- Task and lock stubs ----

TEST(OcCrtTest, LockRecordsItsMode) {
  Oc_crt_rw_lock lock;
  // Filling the lock with ones first shows that the initialisation clears every word instead of
  // relying on zeroed memory.
  memset(&lock, 0xff, sizeof(lock));
  oc_crt_init_rw_lock(&lock);
  EXPECT_EQ(oc_crt_rw_is_unlocked(&lock), 1);
  oc_crt_lock_read(&lock);
  EXPECT_EQ(oc_crt_rw_is_locked_read(&lock), 1);
  EXPECT_EQ(oc_crt_rw_is_locked_write(&lock), 0);
  EXPECT_EQ(oc_crt_rw_is_unlocked(&lock), 0);
  // Taking the lock for writing while it is held for reading, and then again, does not block. The
  // stub only stores the latest mode and provides no exclusion.
  oc_crt_lock_write(&lock);
  oc_crt_lock_write(&lock);
  EXPECT_EQ(oc_crt_rw_is_locked_write(&lock), 1);
  int state;
  // The mode is kept as an integer in word 8, where 2 means write. The other words must still be
  // zero, so locking touches nothing else in the structure.
  memcpy(&state, &lock.words[8], sizeof(state));
  EXPECT_EQ(state, 2);
  for (int w = 0; w < 12; w++) {
    if (w != 8) {
      EXPECT_EQ(lock.words[w], 0u);
    }
  }
  oc_crt_unlock(&lock);
  EXPECT_EQ(oc_crt_rw_is_unlocked(&lock), 1);
  EXPECT_EQ(oc_crt_get_thread(), 1);
  EXPECT_EQ(oc_crt_get_time_millis(), 1u);
  Oc_crt_atom_cnt cnt;
  oc_crt_atom_cnt_init(&cnt, 5);
  // The counter answers 1 although it was set to 5; like the thread number and the time above, the
  // stub returns a constant.
  EXPECT_EQ(oc_crt_atom_cnt_get_val(&cnt), 1);
}

// ---- Hash table ----

struct Elem {
  // The table is told no offset for the link, so the link has to stay the first member. Moving it
  // would make the chains overwrite other fields.
  Elem* link = nullptr;
  int key = 0;
  int tag = 0;
};

// The result must be below the number of buckets, because it is used as a bucket index.
uint32_t HashInt(const void* key, int n, int) {
  return static_cast<uint32_t>(*static_cast<const int*>(key)) % static_cast<uint32_t>(n);
}
// Returns 1 for a match, unlike strcmp, where equality is 0.
int CompareInt(const void* e, const void* key) {
  return static_cast<const Elem*>(e)->key == *static_cast<const int*>(key) ? 1 : 0;
}

TEST(OcUtlHtblTest, NewestOfEqualKeysFoundFirst) {
  Oc_utl_htbl t;
  // With no bucket array passed in, the table allocates its own and remembers that it has to free
  // it.
  ASSERT_EQ(oc_utl_htbl_create(&t, 7, nullptr, HashInt, CompareInt), 1);
  EXPECT_EQ(t.owns_buckets, 1);
  Elem a{nullptr, 3, 1};
  Elem b{nullptr, 3, 2};
  oc_utl_htbl_insert(&t, &a.key, &a);
  oc_utl_htbl_insert(&t, &b.key, &b);
  EXPECT_EQ(t.num_elements, 2);
  int k = 3;
  EXPECT_EQ(oc_utl_htbl_lookup(&t, &k), &b);
  // Only the newest of the equal keys is removed, so the older one shows up again. The elements
  // are local variables here; the table links them but never owns them.
  EXPECT_EQ(oc_utl_htbl_remove(&t, &k), 1);
  EXPECT_EQ(oc_utl_htbl_lookup(&t, &k), &a);
  EXPECT_EQ(oc_utl_htbl_extract(&t, &k), &a);
  EXPECT_EQ(oc_utl_htbl_exists(&t, &k), 0);
  EXPECT_EQ(oc_utl_htbl_remove(&t, &k), 0);
  EXPECT_EQ(t.num_elements, 0);
  oc_utl_htbl_free(&t);
  EXPECT_EQ(t.buckets, nullptr);
}

TEST(OcUtlHtblTest, WalksDiscardAndMove) {
  // The caller's array is passed without being initialised, so the creation has to clear the four
  // heads before the first insert.
  void* heads[4];
  Oc_utl_htbl t;
  ASSERT_EQ(oc_utl_htbl_create(&t, 4, heads, HashInt, CompareInt), 1);
  EXPECT_EQ(t.owns_buckets, 0);
  // The vector gets its full size at once, because the table stores the addresses of the elements
  // and growth would move them. Forty elements in four buckets, with only 13 different keys, make
  // long chains with duplicates.
  std::vector<Elem> elems(40);
  for (int i = 0; i < 40; i++) {
    elems[i].key = i % 13;
    elems[i].tag = i;
    oc_utl_htbl_insert(&t, &elems[i].key, &elems[i]);
  }
  int visited = 0;
  oc_utl_htbl_iter(
      &t, [](void*, void* arg) { ++*static_cast<int*>(arg); }, &visited);
  EXPECT_EQ(visited, 40);
  // Drop the odd tags, keep the even ones.
  oc_utl_htbl_iter_discard(
      &t, [](void* e, void*) { return static_cast<Elem*>(e)->tag % 2; }, nullptr);
  // A callback result other than 0 takes the element out. The tags run from 0 to 39, so 20 are odd
  // and 20 stay.
  EXPECT_EQ(t.num_elements, 20);
  visited = 0;
  oc_utl_htbl_iter(
      &t,
      [](void* e, void* arg) {
        EXPECT_EQ(static_cast<Elem*>(e)->tag % 2, 0);
        ++*static_cast<int*>(arg);
      },
      &visited);
  EXPECT_EQ(visited, 20);
  Oc_utl_list list{};
  oc_utl_htbl_iter_mv_to_list(
      &t, [](void*, void*) { return 1; }, nullptr, &list);
  EXPECT_EQ(t.num_elements, 0);
  EXPECT_EQ(list.count, 20);
  int n = 0;
  // The count is taken by following the links, to compare the real chain with the stored number.
  // The last element must end the chain, or this loop would run on into old bucket links.
  for (Elem* e = static_cast<Elem*>(list.head); e != nullptr; e = e->link) n++;
  EXPECT_EQ(n, 20);
  EXPECT_EQ(static_cast<Elem*>(list.tail)->link, nullptr);
  oc_utl_htbl_free(&t);
}

// ---- Utilities and the page pool ----

TEST(OcUtlTest, SmallUtilities) {
  struct Case {
    uint32_t a, log;
  };
  // The logarithm is rounded down, so 3 gives 1 and the largest value gives 31. Zero has no
  // logarithm and is answered with 0.
  for (const Case& c : {Case{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4096, 12}, {4294967295u, 31}}) {
    EXPECT_EQ(oc_utl_log2(c.a), c.log) << c.a;
  }
  // The counter is kept for the whole process, so 1 and 2 come back only if nothing has taken an
  // id earlier in the run.
  EXPECT_EQ(oc_utl_get_req_id(), 1u);
  EXPECT_EQ(oc_utl_get_req_id(), 2u);
  EXPECT_STREQ(oc_utl_string_of_subcomponent_id(1), "OC_CRT");
  EXPECT_STREQ(oc_utl_string_of_subcomponent_id(16), "OC_RC");
  EXPECT_EQ(oc_utl_string_of_subcomponent_id(17), nullptr);
  EXPECT_STREQ(oc_utl_page_string_of_state(2), "OC_UTL_PAGE_IN_WRITE");
  EXPECT_EQ(oc_utl_page_string_of_state(3), nullptr);
}

TEST(OcUtlTest, ConfigurationPrintout) {
  Oc_utl_conf conf;
  oc_utl_default_config(&conf);
  conf.num_pages = 4;
  snprintf(conf.data_dev, sizeof(conf.data_dev), "sda");
  testing::internal::CaptureStdout();
  ASSERT_EQ(oc_utl_init_full(&conf), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "====================\nUTL configuration:\n"
            "   lun size: 1024(Mbyte), or, 1048576(Kbyte)\n   num_pages: 4\n"
            "   OSD version: 0\n   data dev: sda\n   ljl dev: \n====================\n");
  // 0x40000000 bytes are 1024 megabytes or 1048576 kilobytes, the two figures in the printout.
  EXPECT_EQ(oc_query_input_lun_size(), 0x40000000u);
  EXPECT_EQ(oc_utl_page_num_free(), 4);
  oc_utl_free_resources();
  EXPECT_EQ(oc_utl_page_num_free(), 0);
}

TEST(OcUtlTest, PagesReturnAfterTheirLastReference) {
  ASSERT_EQ(oc_utl_page_init(2), 1);
  Oc_utl_page* p = oc_utl_page_alloc_b(nullptr);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(p->buf, nullptr);
  EXPECT_EQ(p->flags & kOcUtlPageInPool, 0);
  EXPECT_EQ(p->ref_count, 1);
  // Writes the page from end to end, so a buffer shorter than the page size would be overrun here.
  memset(p->buf, 1, kOcUtlPageSize);
  oc_utl_page_inc(nullptr, p);
  oc_utl_page_dec(nullptr, p);
  // The extra reference is gone but the first one is still held, so one of the two pages remains
  // in use.
  EXPECT_EQ(oc_utl_page_num_free(), 1);
  oc_utl_page_dec(nullptr, p);
  EXPECT_EQ(oc_utl_page_num_free(), 2);
  EXPECT_NE(p->flags & kOcUtlPageInPool, 0);
  oc_utl_page_dec(nullptr, p);  // warned, not counted twice
  EXPECT_EQ(oc_utl_page_num_free(), 2);
  Oc_utl_page* a = oc_utl_page_alloc_strict(nullptr);
  Oc_utl_page* b = oc_utl_page_alloc_b(nullptr);
  // The page returned last is handed out first. With both pages out, the next request gets null
  // and does not wait.
  EXPECT_EQ(a, p);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(oc_utl_page_alloc_b(nullptr), nullptr);
  EXPECT_EQ(oc_utl_page_num_free(), 0);
  oc_utl_page_dec(nullptr, a);
  oc_utl_page_dec(nullptr, b);
  oc_utl_page_free_resources();
}

TEST(OcUtlTest, FailedPoolIsEmpty) {
  // Buffers that cannot be had make the whole pool fail.
  pl_utl_cfg.buf_alloc = [](size_t, void** h, void** b) { *h = *b = nullptr; };
  EXPECT_EQ(oc_utl_page_init(8), 0);
  // The normal allocator is put back before the checks, so a failing check cannot leave the broken
  // one behind for other tests.
  pl_utl_reset_funs();
  EXPECT_EQ(oc_utl_page_num_free(), 0);
  EXPECT_EQ(oc_utl_page_alloc_b(nullptr), nullptr);
}

}  // namespace
