// A byte-map model of the POSIX lock table for one object: for each lock
// holder (a connection and an owner) the lock type it holds on each cell of
// a window of 65 cells. A window maps its cells onto file offsets either at
// the start of the file (cells 0 to 63 are bytes 0 to 63, cell 64 is every
// byte from 64 to the end of the file) or at the top (cell i is byte
// 2^64 - 65 + i, so cell 64 is the all-ones last byte). Every request is
// applied to the model and to a P9LockTable, and Compare checks that the
// table holds exactly the model's locks in its canonical form: per holder,
// one entry per maximal run of one type, entries of one holder together and
// in order. No test framework here, so that a fuzz target can share it.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kolm/p9/p9_lock_table.h"
#include "kolm/p9/wire/p9_types.h"

namespace lockmodel {

constexpr int kCells = 65;
constexpr int kConns = 2;
constexpr int kOwners = 3;
constexpr int kHolders = kConns * kOwners;
constexpr uint8_t kNone = 0xff;

// Two owners differ only in the process id, two only in the client id.
struct OwnerId {
  const char* clientId;
  uint32_t procId;
};
constexpr OwnerId kOwnerIds[kOwners] = {{"client-a", 1}, {"client-a", 2}, {"client-b", 1}};

enum class Window { kStart, kTop };

class Model {
 public:
  Model(Window window, const P9LockObject& key) : window_(window), key_(key) {
    for (auto& h : cells_) {
      h.fill(kNone);
    }
  }

  // The connection token of connection c.
  const void* Conn(int c) const { return &connTokens_[c]; }

  uint64_t Offset(int cell) const {
    if (window_ == Window::kStart) {
      return static_cast<uint64_t>(cell);
    }
    return UINT64_MAX - static_cast<uint64_t>(kCells - 1 - cell);
  }
  // The inclusive end offset of a run ending at `cell`.
  uint64_t EndOffset(int cell) const {
    if (window_ == Window::kStart && cell == kCells - 1) {
      return P9_LOCK_END_OF_FILE;
    }
    return Offset(cell);
  }

  P9LockEntry Request(int holder, uint8_t type, int first, int last) const {
    P9LockEntry r;
    r.conn = Conn(holder / kOwners);
    r.clientId = kOwnerIds[holder % kOwners].clientId;
    r.procId = kOwnerIds[holder % kOwners].procId;
    r.type = type;
    r.start = Offset(first);
    r.end = EndOffset(last);
    return r;
  }

  // Applies a request on cells [first, last] and returns whether the model
  // refuses it.
  bool Apply(int holder, uint8_t type, int first, int last) {
    if (type != P9_LOCK_TYPE_UNLCK) {
      for (int h = 0; h < kHolders; h++) {
        if (h == holder) {
          continue;
        }
        for (int c = first; c <= last; c++) {
          const uint8_t held = cells_[h][c];
          if (held != kNone && (type == P9_LOCK_TYPE_WRLCK || held == P9_LOCK_TYPE_WRLCK)) {
            return true;
          }
        }
      }
    }
    for (int c = first; c <= last; c++) {
      cells_[holder][c] = type == P9_LOCK_TYPE_UNLCK ? kNone : type;
    }
    return false;
  }

  // Drops every lock of connection `conn`.
  void ClearConn(int conn) {
    for (int o = 0; o < kOwners; o++) {
      cells_[conn * kOwners + o].fill(kNone);
    }
  }

  bool Empty() const {
    for (const auto& h : cells_) {
      for (uint8_t t : h) {
        if (t != kNone) {
          return false;
        }
      }
    }
    return true;
  }

  // The canonical entries of one holder: maximal runs of one type.
  std::vector<P9LockEntry> Expected(int holder) const {
    std::vector<P9LockEntry> out;
    int c = 0;
    while (c < kCells) {
      const uint8_t t = cells_[holder][c];
      if (t == kNone) {
        c++;
        continue;
      }
      int last = c;
      while (last + 1 < kCells && cells_[holder][last + 1] == t) {
        last++;
      }
      out.push_back(Request(holder, t, c, last));
      c = last + 1;
    }
    return out;
  }

  // Empty when the table's entries for the key are exactly the model's;
  // otherwise what differs.
  std::string Compare(P9LockTable* table) const {
    const std::vector<P9LockEntry> actual = table->GetLockEntries(key_);
    std::string diff;
    std::vector<bool> seen(kHolders, false);
    size_t i = 0;
    while (i < actual.size()) {
      const int holder = HolderOf(actual[i]);
      if (holder < 0) {
        return "entry of an unknown holder\n";
      }
      if (seen[holder]) {
        diff += "entries of holder " + std::to_string(holder) + " are not together\n";
      }
      seen[holder] = true;
      std::vector<P9LockEntry> got;
      while (i < actual.size() && HolderOf(actual[i]) == holder) {
        got.push_back(actual[i]);
        i++;
      }
      diff += CompareHolder(holder, got);
    }
    for (int h = 0; h < kHolders; h++) {
      if (!seen[h]) {
        diff += CompareHolder(h, {});
      }
    }
    return diff;
  }

  static std::string Text(const P9LockEntry& e) {
    char buf[96];
    snprintf(buf, sizeof buf, "%c[%llu,%llu]", "RWU?"[e.type < 3 ? e.type : 3],
             static_cast<unsigned long long>(e.start), static_cast<unsigned long long>(e.end));
    return buf;
  }

 private:
  int HolderOf(const P9LockEntry& e) const {
    for (int h = 0; h < kHolders; h++) {
      const OwnerId& o = kOwnerIds[h % kOwners];
      if (e.conn == Conn(h / kOwners) && e.procId == o.procId && e.clientId == o.clientId) {
        return h;
      }
    }
    return -1;
  }

  std::string CompareHolder(int holder, const std::vector<P9LockEntry>& got) const {
    const std::vector<P9LockEntry> want = Expected(holder);
    bool same = want.size() == got.size();
    for (size_t k = 0; same && k < want.size(); k++) {
      same =
          want[k].start == got[k].start && want[k].end == got[k].end && want[k].type == got[k].type;
    }
    if (same) {
      return "";
    }
    std::string s = "holder " + std::to_string(holder) + ": want";
    for (const P9LockEntry& e : want) {
      s += " " + Text(e);
    }
    s += ", table has";
    for (const P9LockEntry& e : got) {
      s += " " + Text(e);
    }
    return s + "\n";
  }

  Window window_;
  P9LockObject key_;
  std::array<std::array<uint8_t, kCells>, kHolders> cells_;
  char connTokens_[kConns] = {};
};

}  // namespace lockmodel
