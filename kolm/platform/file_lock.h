// File locks of the base library: an exclusive (or shared) lock on a file that
// keeps every other holder, in this process or another, from locking it too.
// Built on open-file-description locks, so closing some other descriptor of
// the same file never drops the lock. Thread-safe; a token has one owner.
#pragma once

struct FileLockToken;

// Locks `path` for writing (or, with `readOnly`, for reading, which other
// readers may share). When the lock is held elsewhere, tries again every
// 10 ms until `msecMaxWait` has passed; the wait blocks the calling thread,
// so fibers pass 0. Returns the token, or null with *error set to the errno
// of the failure (EAGAIN when another holder has the lock). `msgList` is
// accepted for the callers' sake and not used.
FileLockToken* FileLock_Lock(const char* path, bool readOnly, unsigned msecMaxWait, int* error,
                             void* msgList);

// Releases the lock and frees the token. Returns 0, or the errno of the failed
// release (the token is freed anyway). A null token gives EINVAL.
int FileLock_Unlock(FileLockToken* token);
