// P9LockTable: the advisory POSIX byte-range locks (TLOCK) that the clients
// of one 9P server hold, per locked object, in memory only. A request either
// is refused because another owner's lock contradicts it, or changes the
// caller's locks by the merge and split rules of POSIX record locks; nothing
// waits. Owned by the 9P server; thread-safe: every call holds the table's
// mutex "9p-server-rcrd" for its whole run and takes no other lock under it.
//
// The owner of a lock is its connection together with the client id and
// process id of the TLOCK. Locks of one connection are released by that
// connection only (clunk, exit), and locks of two connections never merge.
#pragma once

#include <boost/intrusive/list.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

// The last byte of a file: a lock that ends here runs to the end of the file.
constexpr uint64_t P9_LOCK_END_OF_FILE = UINT64_MAX;

// The key of one locked object, ordered by the four 64-bit words unsigned:
// volume UUID (two words), snapshot id, object id.
struct P9LockObject {
  ZARNUUID volume;
  uint64_t snapId = 0;
  uint64_t objId = 0;

  bool operator<(const P9LockObject& other) const;
  bool operator==(const P9LockObject& other) const = default;
};

// One held lock, or one request (type 2 unlocks, only in requests).
struct P9LockEntry {
  using LinkHook =
      boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::safe_link>>;

  LinkHook link;  // position in its object's list; copies start unlinked
  std::string clientId;
  uint32_t procId = 0;
  uint64_t start = 0;
  uint64_t end = 0;  // inclusive; P9_LOCK_END_OF_FILE is to the end of the file
  uint8_t type = 0;  // P9LockType: 0 read, 1 write, 2 unlock
  // The connection that took the lock, compared by identity only.
  const void* conn = nullptr;

  // Same connection, same client id bytes, same process id.
  bool SameOwner(const P9LockEntry& other) const {
    return conn == other.conn && procId == other.procId && clientId == other.clientId;
  }
};

class P9LockTable {
 public:
  using List = boost::intrusive::list<
      P9LockEntry,
      boost::intrusive::member_hook<P9LockEntry, P9LockEntry::LinkHook, &P9LockEntry::link>,
      boost::intrusive::constant_time_size<false>>;

  P9LockTable();
  // Frees whatever is left.
  ~P9LockTable();
  P9LockTable(const P9LockTable&) = delete;
  P9LockTable& operator=(const P9LockTable&) = delete;

  // Applies one TLOCK request (owner, inclusive range, type 0, 1 or 2) to the
  // object's locks. *blocked is set when another owner's lock contradicts a
  // lock request; a refused request changes nothing, an unlock is never
  // refused. TSK_BAD_PARAM (nothing changed, *blocked false) for a type
  // above 2 or an end before the start; TSK_OK otherwise.
  TSK_ReturnStatus HandlePosixLock(const P9LockObject& key, const P9LockEntry& request,
                                   bool* blocked);

  // F_GETLK: the first lock of another owner that contradicts `request` (a
  // read or write lock over an inclusive range), copied to *conflict; false
  // when none does. Nothing changes.
  bool TestPosixLock(const P9LockObject& key, const P9LockEntry& request, P9LockEntry* conflict);

  // Removes the locks of one object (objId not 0) or of every object of the
  // volume snapshot (objId 0, with the warning "Found remnant locks" for each
  // object that had any). With `conn`, only the entries that connection took
  // go; without, every owner's.
  void ClearLockEntries(const ZARNUUID& volume, uint64_t snapId, uint64_t objId,
                        const void* conn = nullptr);
  // Removes every entry that `conn` took, on every object.
  void ClearConnLockEntries(const void* conn);
  // Removes every key and entry.
  void FreeAllLockEntries();

  // Copies of the object's entries in list order (empty without a key).
  std::vector<P9LockEntry> GetLockEntries(const P9LockObject& key);
  size_t NumLockedObjects();
  size_t NumLockEntries();

 private:
  using Table = std::map<P9LockObject, std::unique_ptr<List>>;

  // Inserts a copy of `entry` before `pos` and returns it.
  static P9LockEntry* InsertLockEntry(List* list, List::iterator pos, const P9LockEntry& entry);
  // Unlinks and frees the entry at *pos; *pos moves on to the next entry.
  static void EraseLockEntry(List* list, List::iterator* pos);
  // Removes the key, frees its entries and list; the next key's position.
  Table::iterator FreeObjectLockEntries(Table::iterator it);
  // Frees the entries of `conn` (all with conn null) of the key; the next
  // key's position, the key itself gone when its list went empty. The
  // number of entries freed in *removed.
  Table::iterator FreeConnObjectLockEntries(Table::iterator it, const void* conn, size_t* removed);

  KOLMMutex lockMutex_;  // "9p-server-rcrd"
  Table lockTable_;      // under lockMutex_; a key is present only with entries
};
