// The POSIX byte-range lock table: the merge and split rules as a table of
// request sequences, conflicts between owners and between connections, the
// last byte of the file, clearing by object, snapshot and connection, and a
// seeded run against the byte-map model.

#include "kolm/p9/p9_lock_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/p9/lock_model.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

// Range ends are inclusive, so kEOF to kEOF is a lock of one byte and kEOF - 1 is the byte next to
// it.
constexpr uint64_t kEOF = P9_LOCK_END_OF_FILE;
constexpr uint8_t R = P9_LOCK_TYPE_RDLCK;
constexpr uint8_t W = P9_LOCK_TYPE_WRLCK;
constexpr uint8_t U = P9_LOCK_TYPE_UNLCK;

// Owners of the table cases: A and B on connection 1, A2 (A's client id,
// another process) on connection 1, and C (A's ids) on connection 2.
enum Who { A, B, A2, C };

// Connections are compared by address only.
char gConn1 = 1;
// The two objects need distinct addresses and nothing else; their values are never read.
char gConn2 = 2;

P9LockEntry Lock(Who who, uint8_t type, uint64_t start, uint64_t end) {
  P9LockEntry e;
  // An owner is the client id, the process id and the connection together. B, A2 and C each differ
  // from A in exactly one of the three, so a conflict with A shows that this one field is
  // compared.
  e.clientId = who == B ? "client-b" : "client-a";
  e.procId = who == A2 ? 2 : 1;
  e.conn = who == C ? static_cast<const void*>(&gConn2) : static_cast<const void*>(&gConn1);
  e.type = type;
  e.start = start;
  e.end = end;
  return e;
}

ZARNUUID Volume(uint64_t w) {
  ZARNUUID v;
  v.words[0] = w;
  // The second word is the complement of the first, so even Volume(0) is not an all-zero id.
  v.words[1] = ~w;
  return v;
}

P9LockObject Key(uint64_t vol = 1, uint64_t snap = 0, uint64_t obj = 100) {
  return P9LockObject{Volume(vol), snap, obj};
}

std::string Text(const std::vector<P9LockEntry>& entries) {
  std::string s;
  for (const P9LockEntry& e : entries) {
    // The connection is tested first because C has the same ids as A and would otherwise be
    // printed as A.
    const char* who = e.conn == &gConn2          ? "C"
                      : e.procId == 2            ? "A2"
                      : e.clientId == "client-b" ? "B"
                                                 : "A";
    // Lists are compared as text, which makes a failure show owners, types and ranges in readable
    // form.
    s += std::string(s.empty() ? "" : " ") + who + lockmodel::Model::Text(e);
  }
  return s;
}

// The request and whether it must be blocked. A blocked request still returns TSK_OK, so the flag
// is the only sign of it.
struct Step {
  P9LockEntry request;
  bool blocked;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  std::vector<P9LockEntry> want;  // the list afterwards, in order
};

TEST(P9LockTableTest, RequestSequencesGiveTheirLists) {
  // The wanted lists follow the table's own order, which is not sorted by start across owners: A's
  // lock from 100 stands before B's from 0. Within one owner, new ranges cut old ones: a write of
  // 5 to 25 over reads of 0 to 9 and 20 to 29 leaves reads of 0 to 4 and 26 to 29 around it.
  const Case cases[] = {
      {"touching ranges of one type merge",
       {{Lock(A, W, 0, 99), false}, {Lock(A, W, 100, 199), false}},
       {Lock(A, W, 0, 199)}},
      {"a read inside a write splits it",
       {{Lock(A, W, 0, 99), false}, {Lock(A, R, 40, 59), false}},
       {Lock(A, W, 0, 39), Lock(A, R, 40, 59), Lock(A, W, 60, 99)}},
      {"an unlock inside a write splits it",
       {{Lock(A, W, 0, 99), false}, {Lock(A, U, 40, 59), false}},
       {Lock(A, W, 0, 39), Lock(A, W, 60, 99)}},
      {"the entry takes the new type",
       {{Lock(A, R, 0, 99), false}, {Lock(A, W, 0, 99), false}},
       {Lock(A, W, 0, 99)}},
      {"a write over a read next to a write becomes one entry",
       {{Lock(A, R, 0, 49), false}, {Lock(A, W, 50, 99), false}, {Lock(A, W, 0, 49), false}},
       {Lock(A, W, 0, 99)}},
      {"read locks of two owners share bytes; a write over them is blocked",
       {{Lock(A, R, 0, 99), false}, {Lock(B, R, 50, 149), false}, {Lock(B, W, 50, 149), true}},
       {Lock(A, R, 0, 99), Lock(B, R, 50, 149)}},
      {"a write over another owner's byte is blocked, a read over its write too",
       {{Lock(A, W, 10, 19), false},
        {Lock(B, W, 19, 30), true},
        {Lock(B, R, 0, 10), true},
        {Lock(B, R, 20, 30), false}},
       {Lock(A, W, 10, 19), Lock(B, R, 20, 30)}},
      {"one owner converts its read while another owner reads elsewhere",
       {{Lock(A, R, 0, 9), false}, {Lock(B, R, 20, 29), false}, {Lock(A, W, 0, 9), false}},
       {Lock(A, W, 0, 9), Lock(B, R, 20, 29)}},
      {"a write to the end of the file blocks every later start",
       {{Lock(A, W, 100, kEOF), false},
        {Lock(B, R, 100, 100), true},
        {Lock(B, R, kEOF, kEOF), true},
        {Lock(B, W, 1000000, kEOF), true},
        {Lock(B, W, 0, 99), false}},
       {Lock(A, W, 100, kEOF), Lock(B, W, 0, 99)}},
      {"touching write locks merge, a read next to a write does not",
       {{Lock(A, W, 0, 9), false}, {Lock(A, W, 10, 19), false}, {Lock(A, R, 20, 29), false}},
       {Lock(A, W, 0, 19), Lock(A, R, 20, 29)}},
      {"a write bridging two reads replaces what it covers",
       {{Lock(A, R, 0, 9), false}, {Lock(A, R, 20, 29), false}, {Lock(A, W, 5, 25), false}},
       {Lock(A, R, 0, 4), Lock(A, W, 5, 25), Lock(A, R, 26, 29)}},
      {"a lock over several entries of its type leaves one",
       {{Lock(A, W, 0, 9), false},
        {Lock(A, R, 11, 19), false},
        {Lock(A, W, 21, 29), false},
        {Lock(A, W, 5, 25), false}},
       {Lock(A, W, 0, 29)}},
      {"an unlock to the end of the file removes every lock of its owner",
       {{Lock(A, W, 0, 9), false},
        {Lock(A, R, 20, 29), false},
        {Lock(B, R, 40, 49), false},
        {Lock(A, U, 0, kEOF), false}},
       {Lock(B, R, 40, 49)}},
      {"an unlock of bytes not held changes nothing",
       {{Lock(A, W, 10, 19), false}, {Lock(A, U, 0, 9), false}, {Lock(B, U, 0, kEOF), false}},
       {Lock(A, W, 10, 19)}},
      {"owners that differ only in the process id conflict",
       {{Lock(A, W, 0, 9), false}, {Lock(A2, W, 5, 5), true}, {Lock(A2, R, 10, 10), false}},
       {Lock(A, W, 0, 9), Lock(A2, R, 10, 10)}},
      {"the same ids on another connection are another owner and never merge",
       {{Lock(A, W, 0, 9), false}, {Lock(C, W, 10, 19), false}, {Lock(C, R, 5, 5), true}},
       {Lock(A, W, 0, 9), Lock(C, W, 10, 19)}},
      {"a lock to the end of the file and a lock inside it of the same type are one",
       {{Lock(A, W, 10, kEOF), false}, {Lock(A, W, 20, 30), false}},
       {Lock(A, W, 10, kEOF)}},
      {"locks meeting at the last byte merge",
       {{Lock(A, W, kEOF, kEOF), false}, {Lock(A, W, kEOF - 1, kEOF - 1), false}},
       {Lock(A, W, kEOF - 1, kEOF)}},
      {"an unlock of the last byte shortens a lock to the end of the file",
       {{Lock(A, R, 0, kEOF), false}, {Lock(A, U, kEOF, kEOF), false}},
       {Lock(A, R, 0, kEOF - 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    P9LockTable table;
    for (const Step& step : c.steps) {
      // The flag starts as the opposite of the wanted value, so a call that failed to set it would
      // not pass.
      bool blocked = !step.blocked;
      EXPECT_EQ(table.HandlePosixLock(Key(), step.request, &blocked), TSK_OK);
      EXPECT_EQ(blocked, step.blocked) << lockmodel::Model::Text(step.request);
    }
    // The list is checked after the blocked steps as well, so a blocked request that left a trace
    // or cut an entry would show here.
    EXPECT_EQ(Text(table.GetLockEntries(Key())), Text(c.want));
    EXPECT_EQ(table.NumLockedObjects(), c.want.empty() ? 0u : 1u);
  }
}

// A lock to the end of the file, another lock of one type inside it and an
// unlock inside that: the unlocked bytes are free, whichever way the end of
// the first lock is compared.
TEST(P9LockTableTest, UnlockInsideALockToTheEndOfTheFileFreesItsBytes) {
  P9LockTable table;
  bool blocked = true;
  ASSERT_EQ(table.HandlePosixLock(Key(), Lock(A, W, 10, kEOF), &blocked), TSK_OK);
  // This range lies wholly inside the first lock and has its type, so the list stays a single
  // entry from 10 to the end of the file.
  ASSERT_EQ(table.HandlePosixLock(Key(), Lock(A, W, 20, 30), &blocked), TSK_OK);
  ASSERT_EQ(table.HandlePosixLock(Key(), Lock(A, U, 25, 26), &blocked), TSK_OK);
  // Had 20 to 30 stayed as a separate entry, the unlock could have cut one of the two and left
  // bytes 25 and 26 held by the other.
  EXPECT_EQ(Text(table.GetLockEntries(Key())), Text({Lock(A, W, 10, 24), Lock(A, W, 27, kEOF)}));
  // Another owner gets exactly the freed bytes.
  EXPECT_EQ(table.HandlePosixLock(Key(), Lock(B, W, 25, 26), &blocked), TSK_OK);
  EXPECT_FALSE(blocked);
  // Byte 25 now belongs to B itself and does not stand in its way; byte 24 is still under A's
  // write lock and blocks the read.
  EXPECT_EQ(table.HandlePosixLock(Key(), Lock(B, R, 24, 25), &blocked), TSK_OK);
  EXPECT_TRUE(blocked);
}

TEST(P9LockTableTest, RefusesARequestEndingBeforeItsStartAndAnUnknownType) {
  P9LockTable table;
  bool blocked = true;
  EXPECT_EQ(table.HandlePosixLock(Key(), Lock(A, W, 10, 9), &blocked), TSK_BAD_PARAM);
  // The flag was true before the call, so a refused request sets it to false: it is an error, not
  // a conflict.
  EXPECT_FALSE(blocked);
  EXPECT_EQ(table.HandlePosixLock(Key(), Lock(A, 3, 0, 9), &blocked), TSK_BAD_PARAM);
  // Validation comes before anything is stored, so the refused requests leave no object behind in
  // the table.
  EXPECT_EQ(table.NumLockedObjects(), 0u);
  ASSERT_EQ(table.HandlePosixLock(Key(), Lock(A, W, 0, 99), &blocked), TSK_OK);
  // Unlocks have their range checked like locks, and the lock that is already held stays whole.
  EXPECT_EQ(table.HandlePosixLock(Key(), Lock(A, U, 50, 40), &blocked), TSK_BAD_PARAM);
  EXPECT_EQ(Text(table.GetLockEntries(Key())), Text({Lock(A, W, 0, 99)}));
}

TEST(P9LockTableTest, AClunkOnOneConnectionKeepsTheOtherConnectionsLocks) {
  P9LockTable table;
  bool blocked = true;
  // Connection 1 holds reads of two owners, connection 2 a read, all on one object.
  ASSERT_EQ(table.HandlePosixLock(Key(), Lock(A, R, 0, 9), &blocked), TSK_OK);
  ASSERT_EQ(table.HandlePosixLock(Key(), Lock(B, R, 5, 14), &blocked), TSK_OK);
  ASSERT_EQ(table.HandlePosixLock(Key(), Lock(C, R, 0, kEOF), &blocked), TSK_OK);
  // A second object locked from connection 1 shows that the clear below is limited to object 100.
  ASSERT_EQ(table.HandlePosixLock(Key(1, 0, 200), Lock(A, W, 0, 0), &blocked), TSK_OK);

  // The connection alone selects the entries on the object, so the locks of both A and B go,
  // although they are different owners.
  table.ClearLockEntries(Volume(1), 0, 100, &gConn1);
  EXPECT_EQ(Text(table.GetLockEntries(Key())), Text({Lock(C, R, 0, kEOF)}));
  EXPECT_EQ(Text(table.GetLockEntries(Key(1, 0, 200))), Text({Lock(A, W, 0, 0)}));

  // The exit of connection 2 leaves nothing of it anywhere.
  table.ClearConnLockEntries(&gConn2);
  // C's read was the last entry on object 100, so the object itself leaves the table. What remains
  // is A's one lock on object 200.
  EXPECT_TRUE(table.GetLockEntries(Key()).empty());
  EXPECT_EQ(table.NumLockedObjects(), 1u);
  EXPECT_EQ(table.NumLockEntries(), 1u);
}

TEST(P9LockTableTest, ClearingBySnapshotWarnsPerObjectAndSparesOtherSnapshots) {
  P9LockTable table;
  bool blocked = true;
  // Three objects share volume 1 and snapshot 0. The other three keys reuse object 7 and differ
  // from the first in the snapshot or the volume, so a clear that ignored either would remove too
  // much.
  const P9LockObject keys[] = {Key(1, 0, 7), Key(1, 0, 8), Key(1, 0, 9),
                               Key(1, 3, 7), Key(2, 0, 7), Key(0, 0, 7)};
  for (const P9LockObject& k : keys) {
    ASSERT_EQ(table.HandlePosixLock(k, Lock(A, W, 0, 9), &blocked), TSK_OK);
  }
  ASSERT_EQ(table.HandlePosixLock(Key(1, 0, 8), Lock(C, R, 20, 29), &blocked), TSK_OK);

  {
    // Connection 2's entries of snapshot 0 of volume 1: only object 8 has any.
    LogCapture log;
    // An object id of 0 selects all objects of the snapshot, and the last argument narrows the
    // clear to one connection.
    table.ClearLockEntries(Volume(1), 0, 0, &gConn2);
    int warnings = 0;
    for (const std::string& line : LogCapture::Lines()) {
      warnings += line.find("Found remnant locks") != std::string::npos;
    }
    EXPECT_EQ(warnings, 1);
    EXPECT_TRUE(LogCapture::Contains("9PSRVR: Found remnant locks for obj: 0x8"));
  }
  // Six locks of A and one of C were placed, and only C's was removed.
  EXPECT_EQ(table.NumLockEntries(), 6u);
  {
    // A new capture keeps the warning of the first clear out of this list.
    LogCapture log;
    // Without a connection argument, the locks of all connections in the snapshot are cleared. The
    // warnings follow the order of the object ids: 7, 8, 9.
    table.ClearLockEntries(Volume(1), 0, 0);
    std::vector<std::string> found;
    for (const std::string& line : LogCapture::Lines()) {
      if (line.find("Found remnant locks") != std::string::npos) {
        found.push_back(line.substr(0, line.find('\n')));
      }
    }
    EXPECT_EQ(found, (std::vector<std::string>{"9PSRVR: Found remnant locks for obj: 0x7",
                                               "9PSRVR: Found remnant locks for obj: 0x8",
                                               "9PSRVR: Found remnant locks for obj: 0x9"}));
  }
  EXPECT_EQ(table.NumLockedObjects(), 3u);
  for (const P9LockObject& k : {Key(1, 3, 7), Key(2, 0, 7), Key(0, 0, 7)}) {
    EXPECT_EQ(table.GetLockEntries(k).size(), 1u);
  }
  // Every owner's entries of one object, then all.
  table.ClearLockEntries(Volume(2), 0, 7);
  EXPECT_EQ(table.NumLockedObjects(), 2u);
  table.FreeAllLockEntries();
  EXPECT_EQ(table.NumLockedObjects(), 0u);
  EXPECT_EQ(table.NumLockEntries(), 0u);
}

TEST(P9LockTableTest, KeysOrderByTheirFourWordsUnsigned) {
  P9LockObject a{Volume(1), 5, 9};
  P9LockObject b{Volume(1), 5, 10};
  // The fields after the deciding one are smaller here than in the key before it, 0 against 10, so
  // the order holds only if the snapshot is compared before the object.
  P9LockObject c{Volume(1), 6, 0};
  P9LockObject d{Volume(2), 0, 0};
  // Compared as signed numbers, this first word would be -1 and the key would sort before the
  // others.
  P9LockObject e{Volume(UINT64_MAX), 0, 0};
  EXPECT_TRUE(a < b && b < c && c < d && d < e);
  // The order has to be strict: a key that compared less than itself would break an ordered
  // container.
  EXPECT_FALSE(b < a || a < a);
  // The second word decides between equal first words, unsigned.
  P9LockObject f = a;
  f.volume.words[1] = 0;
  P9LockObject g = a;
  g.volume.words[1] = UINT64_MAX;
  EXPECT_TRUE(f < g);
}

// Seeded random requests of six holders (three owners on two connections)
// over one object, with the occasional clunk of a connection, each compared
// with the byte-map model; once at the start of the file and once at its
// last bytes.
TEST(P9LockTableTest, FollowsTheByteMapModel) {
  constexpr int kSteps = 100000;
  for (const lockmodel::Window window : {lockmodel::Window::kStart, lockmodel::Window::kTop}) {
    // The seeds are fixed, and the generator's sequence is defined by the C++ standard, so a
    // failing step can be reached again by running the test unchanged.
    const uint64_t seed = window == lockmodel::Window::kStart ? 0x5eed0001 : 0x5eed0002;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    const P9LockObject key = Key(3, 0, 42);
    lockmodel::Model model(window, key);
    P9LockTable table;
    for (int step = 0; step < kSteps; step++) {
      // One draw decides the kind of step: 0 clears a connection, 1 to 24 unlock, 25 to 59 take a
      // read lock and 60 to 99 a write lock.
      const uint64_t pick = rng() % 100;
      std::string what;
      if (pick == 0) {
        const int conn = static_cast<int>(rng() % lockmodel::kConns);
        // The table and the model have to be given the same clear, or they would drift apart and
        // the comparison below would fail for no reason of the table's.
        table.ClearLockEntries(key.volume, key.snapId, key.objId, model.Conn(conn));
        model.ClearConn(conn);
        what = "clear connection " + std::to_string(conn);
      } else {
        const int holder = static_cast<int>(rng() % lockmodel::kHolders);
        // Unlocks less often than locks, so that the map fills up.
        const uint8_t type = pick < 25 ? U : pick < 60 ? R : W;
        const int first = static_cast<int>(rng() % lockmodel::kCells);
        // Mostly short ranges, sometimes to the last cell.
        const int span = rng() % 8 == 0 ? lockmodel::kCells : static_cast<int>(rng() % 12);
        const int last = std::min(lockmodel::kCells - 1, first + span);
        const P9LockEntry request = model.Request(holder, type, first, last);
        bool blocked = false;
        ASSERT_EQ(table.HandlePosixLock(key, request, &blocked), TSK_OK);
        // The model decides on its own whether the request is blocked, and changes its map only
        // through this call, so it must follow each request in the same order as the table.
        const bool modelBlocked = model.Apply(holder, type, first, last);
        what = "holder " + std::to_string(holder) + " " + lockmodel::Model::Text(request);
        ASSERT_EQ(blocked, modelBlocked) << "step " << step << ": " << what;
      }
      // The whole state is compared after every step, not just at the end, so a failure names the
      // first request that made the two differ.
      const std::string diff = model.Compare(&table);
      ASSERT_TRUE(diff.empty()) << "step " << step << ": " << what << "\n" << diff;
      // An object whose last lock is gone must leave the table, so the count falls to 0 whenever
      // the model is empty.
      ASSERT_EQ(table.NumLockedObjects(), model.Empty() ? 0u : 1u) << "step " << step;
    }
  }
}

}  // namespace
