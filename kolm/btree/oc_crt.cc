/*
 * Keeps a lock's mode as one int inside the lock itself, which the lock calls overwrite and the
 * queries compare; the remaining calls ignore their arguments.
 */
#include "kolm/btree/oc_crt.h"

#include <cstring>

namespace {

// The state is an int in the first bytes of its word.
void SetState(Oc_crt_rw_lock* lock, int state) {
  // Copying bytes avoids accessing a uint64_t through an int pointer; the word's other bytes keep
  // the zeros from init.
  memcpy(&lock->words[kOcCrtLockStateWord], &state, sizeof(state));
}

int State(const Oc_crt_rw_lock* lock) {
  int state;
  memcpy(&state, &lock->words[kOcCrtLockStateWord], sizeof(state));
  return state;
}

}  // namespace

void oc_crt_init_rw_lock(Oc_crt_rw_lock* lock) { memset(lock, 0, sizeof(*lock)); }
// The store is unconditional and counts no readers: after two read locks, one unlock already
// leaves 0.
void oc_crt_lock_read(Oc_crt_rw_lock* lock) { SetState(lock, 1); }
void oc_crt_lock_write(Oc_crt_rw_lock* lock) { SetState(lock, 2); }
void oc_crt_unlock(Oc_crt_rw_lock* lock) { SetState(lock, 0); }
int oc_crt_rw_is_locked_read(const Oc_crt_rw_lock* lock) { return State(lock) == 1; }
int oc_crt_rw_is_locked_write(const Oc_crt_rw_lock* lock) { return State(lock) == 2; }
int oc_crt_rw_is_unlocked(const Oc_crt_rw_lock* lock) { return State(lock) == 0; }

int oc_crt_get_thread(void) { return 1; }
uint64_t oc_crt_get_time_millis(void) { return 1; }
int oc_crt_atom_cnt_get_val(const Oc_crt_atom_cnt*) { return 1; }

void oc_crt_init(void) {}
void oc_crt_init_full(const Oc_crt_config*) {}
void oc_crt_default_config(Oc_crt_config*) {}
void oc_crt_yield_task(void) {}
// A zero condition does not stop the caller.
void oc_crt_assert(int) {}
void oc_crt_sleep(uint32_t) {}
// fn is never called, so work handed to a task does not run.
void oc_crt_create_task(const char*, void (*)(void*), void*) {}
void oc_crt_create_task_b(const char*, void (*)(void*), void*) {}
void oc_crt_wake_up_all(Oc_crt_wait_q*) {}
void oc_crt_init_wait_q(Oc_crt_wait_q*) {}
// The value is not stored.
void oc_crt_atom_cnt_init(Oc_crt_atom_cnt*, int) {}
void oc_crt_atom_cnt_inc(Oc_crt_atom_cnt*, int) {}
void oc_crt_atom_cnt_dec(Oc_crt_atom_cnt*, int) {}
