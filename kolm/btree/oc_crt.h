// The task and lock layer the engine's sister trees are written against. In
// this build every task, wait-queue, timer and counter call does nothing and
// the reader-writer lock only records the mode it was taken in: the trees
// built on it run on one thread at a time.
#pragma once

#include <cstdint>

// Twelve words, the ninth holding the state (0 unlocked, 1 read, 2 write);
// the rest are reserved for a real lock and stay zero.
struct Oc_crt_rw_lock {
  uint64_t words[12];
};
constexpr int kOcCrtLockStateWord = 8;

struct Oc_crt_wait_q {
  uint64_t words[3];
};
static_assert(sizeof(Oc_crt_wait_q) == 24);

struct Oc_crt_atom_cnt {
  int64_t value;
};

void oc_crt_init_rw_lock(Oc_crt_rw_lock* lock);
// They never wait.
void oc_crt_lock_read(Oc_crt_rw_lock* lock);
void oc_crt_lock_write(Oc_crt_rw_lock* lock);
void oc_crt_unlock(Oc_crt_rw_lock* lock);
int oc_crt_rw_is_locked_read(const Oc_crt_rw_lock* lock);
int oc_crt_rw_is_locked_write(const Oc_crt_rw_lock* lock);
int oc_crt_rw_is_unlocked(const Oc_crt_rw_lock* lock);

// Each answers 1.
int oc_crt_get_thread(void);
uint64_t oc_crt_get_time_millis(void);
int oc_crt_atom_cnt_get_val(const Oc_crt_atom_cnt* cnt);

// Each does nothing.
struct Oc_crt_config {
  int32_t reserved;
};
void oc_crt_init(void);
void oc_crt_init_full(const Oc_crt_config* cfg);
void oc_crt_default_config(Oc_crt_config* cfg);
void oc_crt_yield_task(void);
void oc_crt_assert(int cond);
void oc_crt_sleep(uint32_t millis);
void oc_crt_create_task(const char* name, void (*fn)(void*), void* arg);
void oc_crt_create_task_b(const char* name, void (*fn)(void*), void* arg);
void oc_crt_wake_up_all(Oc_crt_wait_q* q);
void oc_crt_init_wait_q(Oc_crt_wait_q* q);
void oc_crt_atom_cnt_init(Oc_crt_atom_cnt* cnt, int value);
void oc_crt_atom_cnt_inc(Oc_crt_atom_cnt* cnt, int amount);
void oc_crt_atom_cnt_dec(Oc_crt_atom_cnt* cnt, int amount);
