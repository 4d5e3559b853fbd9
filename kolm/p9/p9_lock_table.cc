/*
 * Keeps a map from each locked object to a list of held byte ranges and applies the POSIX
 * record-lock rules to it under one mutex. A lock request is first checked against other owners'
 * entries; only without a conflict is the same owner's run of entries merged, split or trimmed.
 * Entries are heap nodes linked into intrusive lists, which do not own them, so the erase helpers
 * free them explicitly. A key whose list goes empty leaves the map, a rule the removal paths
 * share. The private helpers take no lock and rely on their callers holding it.
 */
#include "kolm/p9/p9_lock_table.h"

#include <algorithm>
#include <tuple>

#include "kolm/p9/wire/p9_types.h"
#include "kolm/platform/log.h"

bool P9LockObject::operator<(const P9LockObject& other) const {
  return std::tie(volume.words[0], volume.words[1], snapId, objId) <
         std::tie(other.volume.words[0], other.volume.words[1], other.snapId, other.objId);
}

P9LockTable::P9LockTable() { lockMutex_.SetName("9p-server-rcrd"); }

P9LockTable::~P9LockTable() { FreeAllLockEntries(); }

P9LockEntry* P9LockTable::InsertLockEntry(List* list, List::iterator pos,
                                          const P9LockEntry& entry) {
  P9LockEntry* copy = new P9LockEntry(entry);
  list->insert(pos, *copy);
  return copy;
}

// The entry is unlinked and its successor stored before it is freed: a safe_link hook must not be
// destroyed while still linked, and the iterator must not point into freed memory.
void P9LockTable::EraseLockEntry(List* list, List::iterator* pos) {
  P9LockEntry* entry = &**pos;
  *pos = list->erase(*pos);
  delete entry;
}

P9LockTable::Table::iterator P9LockTable::FreeObjectLockEntries(Table::iterator it) {
  List* list = it->second.get();
  // Clearing alone would only unlink the nodes; the disposer frees them before the map drops the
  // list.
  list->clear_and_dispose([](P9LockEntry* e) { delete e; });
  return lockTable_.erase(it);
}

P9LockTable::Table::iterator P9LockTable::FreeConnObjectLockEntries(Table::iterator it,
                                                                    const void* conn,
                                                                    size_t* removed) {
  *removed = 0;
  List* list = it->second.get();
  for (List::iterator pos = list->begin(); pos != list->end();) {
    if (conn == nullptr || pos->conn == conn) {
      EraseLockEntry(list, &pos);
      (*removed)++;
    } else {
      ++pos;
    }
  }
  if (list->empty()) {
    return lockTable_.erase(it);
  }
  return std::next(it);
}

// Ranges are inclusive and may end at the last byte of the file, so no
// comparison adds one to an end or takes one from a start without first
// ruling out the wrap.
TSK_ReturnStatus P9LockTable::HandlePosixLock(const P9LockObject& key, const P9LockEntry& request,
                                              bool* blocked) {
  *blocked = false;
  if (request.type > P9_LOCK_TYPE_UNLCK || request.end < request.start) {
    return TSK_BAD_PARAM;
  }
  P9LockEntry r(request);
  const bool isLock = r.type != P9_LOCK_TYPE_UNLCK;

  KOLMMutexGuard guard(lockMutex_);
  Table::iterator found = lockTable_.find(key);
  // An absent key gets a list that enters the table only if it ends up used.
  std::unique_ptr<List> fresh;
  List* list = nullptr;
  if (found != lockTable_.end()) {
    list = found->second.get();
  } else {
    fresh = std::make_unique<List>();
    list = fresh.get();
  }

  if (isLock) {
    for (const P9LockEntry& e : *list) {
      // Ranges are inclusive: 0-9 and 9-20 overlap, 0-9 and 10-20 do not. At least one side must
      // be a write lock for an overlap to count.
      if (!e.SameOwner(r) && e.end >= r.start && e.start <= r.end &&
          (r.type == P9_LOCK_TYPE_WRLCK || e.type == P9_LOCK_TYPE_WRLCK)) {
        *blocked = true;
        break;
      }
    }
  }

  if (!*blocked) {
    List::iterator pos = std::find_if(list->begin(), list->end(),
                                      [&](const P9LockEntry& e) { return e.SameOwner(r); });
    if (pos == list->end()) {
      if (isLock) {
        // Order matters only within one owner's run, so an owner's first lock can go at the list's
        // end.
        InsertLockEntry(list, list->end(), r);
      }
    } else {
      // The owner's entries stand together, ordered by start, and do not
      // overlap. `held` is the entry that now stands for the request.
      P9LockEntry* held = nullptr;
      // left and right are the entries of another type that stick out before and after the
      // request. They are trimmed after the loop, once r has its final range.
      P9LockEntry* left = nullptr;
      P9LockEntry* right = nullptr;
      bool added = false;
      while (pos != list->end() && pos->SameOwner(r)) {
        P9LockEntry& e = *pos;
        // With r at 10-19, an entry 0-8 is passed by, while 0-9 touches it and merges to 0-19. A
        // start of 0 and an end at the end of the file are ruled out first, as the neighbouring
        // offset would wrap.
        if (e.type == r.type) {
          // Ranges of one type that overlap or touch merge.
          if (r.start > 0 && e.end < r.start - 1) {
            ++pos;
            continue;
          }
          if (r.end != P9_LOCK_END_OF_FILE && e.start > r.end + 1) {
            break;
          }
          r.start = std::min(r.start, e.start);
          r.end = std::max(r.end, e.end);
          // held already stands for the request, so a further merged entry is absorbed into it and
          // freed.
          if (added) {
            held->start = r.start;
            held->end = r.end;
            EraseLockEntry(list, &pos);
          } else {
            e.start = r.start;
            e.end = r.end;
            held = &e;
            added = true;
            ++pos;
          }
          continue;
        }
        if (e.end < r.start) {
          ++pos;
          continue;
        }
        if (e.start > r.end) {
          break;
        }
        if (!isLock) {
          added = true;  // an unlock is never inserted
        }
        if (e.start < r.start) {
          left = &e;
        }
        if (e.end > r.end) {
          right = &e;
          break;
        }
        if (left == &e) {
          ++pos;
          continue;
        }
        // e lies within the request.
        if (added) {
          EraseLockEntry(list, &pos);
        } else {
          // The first covered entry is reused for the request; later ones are freed.
          e.start = r.start;
          e.end = r.end;
          e.type = r.type;
          held = &e;
          added = true;
          ++pos;
        }
      }
      // pos now stands at the first entry beyond the request, at the one sticking out past its
      // end, or at the end of the run, so inserting here keeps the run ordered by start.
      if (!added && isLock) {
        held = InsertLockEntry(list, pos, r);
      }
      if (right != nullptr) {
        // With a write lock on 0-99 and a read request for 40-59, held is 40-59, the copy becomes
        // 0-39 and the original keeps 60-99. The copy must be made before right->start moves,
        // since it takes its start from there.
        if (right == left) {
          // The request lies strictly inside one entry of another type: it
          // splits in two around the request.
          List::iterator before =
              held != nullptr ? list->iterator_to(*held) : list->iterator_to(*right);
          left = InsertLockEntry(list, before, *right);
        }
        // Cannot wrap: right was chosen because its end lies beyond r.end.
        right->start = r.end + 1;
      }
      if (left != nullptr) {
        // Cannot wrap: left starts before the request, so r.start is at least 1.
        left->end = r.start - 1;
      }
    }
    if (isLock && fresh != nullptr) {
      found = lockTable_.emplace(key, std::move(fresh)).first;
    }
  }

  if (found != lockTable_.end() && found->second->empty()) {
    lockTable_.erase(found);
  }
  return TSK_OK;
}

bool P9LockTable::TestPosixLock(const P9LockObject& key, const P9LockEntry& request,
                                P9LockEntry* conflict) {
  KOLMMutexGuard guard(lockMutex_);
  Table::iterator it = lockTable_.find(key);
  if (it == lockTable_.end()) {
    return false;
  }
  for (const P9LockEntry& e : *it->second) {
    if (e.SameOwner(request) || e.end < request.start || e.start > request.end) {
      continue;
    }
    // Two read locks never contradict each other.
    if (e.type == 1 || request.type == 1) {
      conflict->clientId = e.clientId;
      conflict->procId = e.procId;
      conflict->start = e.start;
      conflict->end = e.end;
      conflict->type = e.type;
      conflict->conn = e.conn;
      return true;
    }
  }
  return false;
}

void P9LockTable::ClearLockEntries(const ZARNUUID& volume, uint64_t snapId, uint64_t objId,
                                   const void* conn) {
  KOLMMutexGuard guard(lockMutex_);
  size_t removed = 0;
  if (objId != 0) {
    Table::iterator it = lockTable_.find(P9LockObject{volume, snapId, objId});
    if (it != lockTable_.end()) {
      FreeConnObjectLockEntries(it, conn, &removed);
    }
    return;
  }
  // Object id 0 sorts before the snapshot's other keys, and the key order puts volume and snapshot
  // ahead of the object id, so the loop walks one adjacent block of keys.
  Table::iterator it = lockTable_.lower_bound(P9LockObject{volume, snapId, 0});
  while (it != lockTable_.end() && it->first.volume == volume && it->first.snapId == snapId) {
    // Read first, because the next call may erase the key.
    const uint64_t lockedObj = it->first.objId;
    it = FreeConnObjectLockEntries(it, conn, &removed);
    if (removed != 0) {
      Warning("9PSRVR: Found remnant locks for obj: 0x%lx\n", lockedObj);
    }
  }
}

void P9LockTable::ClearConnLockEntries(const void* conn) {
  KOLMMutexGuard guard(lockMutex_);
  size_t removed = 0;
  for (Table::iterator it = lockTable_.begin(); it != lockTable_.end();) {
    it = FreeConnObjectLockEntries(it, conn, &removed);
  }
}

void P9LockTable::FreeAllLockEntries() {
  KOLMMutexGuard guard(lockMutex_);
  for (Table::iterator it = lockTable_.begin(); it != lockTable_.end();) {
    it = FreeObjectLockEntries(it);
  }
}

std::vector<P9LockEntry> P9LockTable::GetLockEntries(const P9LockObject& key) {
  KOLMMutexGuard guard(lockMutex_);
  std::vector<P9LockEntry> out;
  Table::iterator it = lockTable_.find(key);
  if (it != lockTable_.end()) {
    for (const P9LockEntry& e : *it->second) {
      out.push_back(e);
    }
  }
  return out;
}

size_t P9LockTable::NumLockedObjects() {
  KOLMMutexGuard guard(lockMutex_);
  return lockTable_.size();
}

size_t P9LockTable::NumLockEntries() {
  KOLMMutexGuard guard(lockMutex_);
  size_t n = 0;
  for (const auto& [key, list] : lockTable_) {
    // Each size() walks its list, as the list type keeps no count.
    n += list->size();
  }
  return n;
}
