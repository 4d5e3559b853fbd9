// Directory entries: collision indexes under forced hashes, case-insensitive
// directories and switching the mode with entries present, path components,
// parents, entry removal and its guards, node pairs, the consistency check's
// findings on damaged namespaces.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/fs/fs_fixture.h"

namespace {

using Session = KOLMLogical::Session;
using Entry = KOLMFSNodeCache::Entry;

// The case-insensitive slot of a name has zeros in the low 22 bits of its hash (h33 << 22). This
// value has 0x9abcd there, so an exact entry forced onto it cannot be mistaken for one in a
// case-insensitive slot.
constexpr uint64_t kForcedHash = 0x123456789abcdULL;  // exact part non-zero

// Ignores the name, so all names made while this override is set compete for the indexes of a
// single hash.
uint64_t ForcedHash(const char*, size_t) { return kForcedHash; }
uint64_t ZeroHash(const char*, size_t) { return 0; }

// One more link in the stat record itself (a held node's copy reaches it only at commit).
TSK_ReturnStatus RaiseNlinkOf(Session* s, uint64_t objId) {
  // Goes past the node cache: the record is read by key, changed in a local buffer and written
  // back under the same key. A failed lookup is returned before anything is written, so an object
  // without a stat record stays without one.
  const KOLMFileSysTreeKey key = KOLMFileSysTreeKey::Make(objId, KEY_STAT, 0);
  KOLMFileSysTreeVal v;
  const TSK_ReturnStatus st = s->FSLookup(key, &v);
  if (st != TSK_OK) {
    return st;
  }
  // The count is a little-endian 64-bit field inside the raw record. Loading, adding and storing
  // at the same offset leaves all other bytes of the record as they were read.
  KOLMStoreLE64(v.bytes + KOLMFileSysTreeValStat::kNlinkOffset,
                KOLMLoadLE64(v.bytes + KOLMFileSysTreeValStat::kNlinkOffset) + 1);
  return s->FSInsertRange(key, v);
}

// Adds readers that each open a session of their own, so they report what earlier sessions
// committed. Calling them inside another session's lambda would not show that session's pending
// changes; the tests use KOLMNodeStat there.
class DirEntryTest : public FSTest {
 protected:
  // The hash word of `name`'s entry in `dir`, or 0.
  KOLMNameHash WordOf(uint64_t dir, const std::string& name, bool ci = false) {
    // A failed lookup is not reported; the result is then the 0 set here. That cannot be confused
    // with an entry's word, since a name of hash 0 starts at index 2 and so has a word of at least
    // 2.
    KOLMNameHash word = 0;
    InSession([&](Session* s) {
      return KOLM_LookupInCurDir(s, dir, name.data(), name.size(), ci, nullptr, &word, nullptr);
    });
    return word;
  }
  // Reads the count by object id from the stat record. Declaring it here would hide the base
  // class's overload that takes a record, which is why the using declaration follows: tests call
  // both forms.
  uint64_t Nlink(uint64_t objId) {
    KOLMFileSysTreeValStat st;
    EXPECT_EQ(GetStat(objId, &st), TSK_OK);
    return st.nlink;
  }
  using FSTest::Nlink;

};

// Traces the index choice: "a" takes 0 and "b" takes 1, removing "a" frees 0, and "c" takes that
// gap instead of going on to 2. The index therefore says nothing about the order in which names
// were made.
TEST_F(DirEntryTest, ForcedCollisionsTakeTheFirstFreeIndex) {
  KOLMSetNameHashOverride(&ForcedHash);
  uint64_t a = 0, b = 0, c = 0;
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "a", KOLM_OBJ_FILE, 0644, &a), TSK_OK);
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "b", KOLM_OBJ_FILE, 0644, &b), TSK_OK);
  EXPECT_EQ(WordOf(KOLM_ROOT_OBJ_ID, "a"), KOLMNameHashWord(kForcedHash, 0));
  EXPECT_EQ(WordOf(KOLM_ROOT_OBJ_ID, "b"), KOLMNameHashWord(kForcedHash, 1));
  ASSERT_EQ(Unlink(KOLM_ROOT_OBJ_ID, "a"), TSK_OK);
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "c", KOLM_OBJ_FILE, 0644, &c), TSK_OK);
  EXPECT_EQ(WordOf(KOLM_ROOT_OBJ_ID, "c"), KOLMNameHashWord(kForcedHash, 0));
  // A name already there is refused whatever its index.
  uint64_t dup = 0;
  // Index 2 is free, so the refusal comes from comparing names. An insert that stopped at the
  // first free index without looking at the remaining entries of the hash could make a second "b".
  EXPECT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "b", KOLM_OBJ_FILE, 0644, &dup), TSK_EXISTS);
  // The start looks the management volume's directories up by their own hashes.
  KOLMSetNameHashOverride(nullptr);
  Restart();
  KOLMSetNameHashOverride(&ForcedHash);
  // Both remaining entries have the hash that "a" is given, so finding nothing shows that a lookup
  // compares the stored name and does not settle for an equal hash.
  EXPECT_EQ(Lookup(KOLM_ROOT_OBJ_ID, "a"), 0u);
  EXPECT_EQ(Lookup(KOLM_ROOT_OBJ_ID, "b"), b);
  EXPECT_EQ(Lookup(KOLM_ROOT_OBJ_ID, "c"), c);
}

// The index is eight bits wide, so one hash has room for indexes 0 to 255. The names n0 to n255
// use them all up, and n256 is refused although the directory itself sets no such limit.
TEST_F(DirEntryTest, The257thNameOfOneHashFindsNoIndex) {
  KOLMSetNameHashOverride(&ForcedHash);
  uint64_t dir = 0;
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "full", KOLM_OBJ_DIR, 0755, &dir), TSK_OK);
  // All 256 files are made in one session, so they are committed together. The first failing
  // creation ends the loop, and its status becomes the result of the session.
  ASSERT_EQ(InSession([&](Session* s) {
              for (int i = 0; i < 256; i++) {
                uint64_t id = 0;
                const TSK_ReturnStatus st =
                    MakeObject(s, dir, "n" + std::to_string(i), KOLM_OBJ_FILE, 0644, &id);
                if (st != TSK_OK) {
                  return st;
                }
              }
              return TSK_OK;
            }),
            TSK_OK);
  uint64_t id = 0;
  EXPECT_EQ(MakeObject(dir, "n256", KOLM_OBJ_FILE, 0644, &id), TSK_NO_SPACE);
  // The names were made in ascending order with no removals, so the number in a name is also its
  // index: n0 has 0 and n255 has the last one.
  EXPECT_EQ(WordOf(dir, "n255"), KOLMNameHashWord(kForcedHash, 255));
  // A directory's count is 1 plus one for each entry: 1 + 256 = 257. The refused n256 must not
  // have raised it.
  EXPECT_EQ(Nlink(dir), 257u);
}

// With hash 0 the word is the bare index, and words 0 and 1 are not given out. The three names
// made here get 2, 3 and 4 in turn, which leaves 0 free to mean that there is no entry.
TEST_F(DirEntryTest, AZeroNameHashStartsAtIndexTwo) {
  KOLMSetNameHashOverride(&ZeroHash);
  uint64_t z = 0, y = 0;
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "z", KOLM_OBJ_FILE, 0644, &z), TSK_OK);
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "y", KOLM_OBJ_FILE, 0644, &y), TSK_OK);
  EXPECT_EQ(WordOf(KOLM_ROOT_OBJ_ID, "z"), 2u);
  EXPECT_EQ(WordOf(KOLM_ROOT_OBJ_ID, "y"), 3u);
  // In case-insensitive mode too: its slot of H33 0 is hash 0.
  uint64_t x = 0;
  // Made case-insensitively, yet it shares the row of words with the two exact entries, so it must
  // step over 2 and 3 and land on 4.
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "x", KOLM_OBJ_FILE, 0644, &x, true), TSK_OK);
  EXPECT_EQ(WordOf(KOLM_ROOT_OBJ_ID, "x", true), 4u);
  EXPECT_EQ(Lookup(KOLM_ROOT_OBJ_ID, "z"), z);
  EXPECT_EQ(Lookup(KOLM_ROOT_OBJ_ID, "y"), y);
  EXPECT_EQ(Lookup(KOLM_ROOT_OBJ_ID, "x"), x);
}

// The search starts at the index already in the key and rewrites the key to the first free one at
// or after it. It does not look back: a start at 3 gives 4 although 2 is free.
TEST_F(DirEntryTest, FindUnusedHashIndexStopsAtTheFirstGap) {
  // Records of one hash at indexes 0, 1, 3 and 5 under an object's attribute keys.
  const uint64_t obj = 50;
  const uint64_t hash = 0x777;
  // The records belong to an object that has no stat record. Ending the session with TSK_ABORTED
  // discards them, and InSession hands that status back, so it is the expected result and not a
  // failure.
  EXPECT_EQ(
      InSession([&](Session* s) {
        KOLMFileSysTreeVal v;
        for (uint8_t i : {0, 1, 3, 5}) {
          EXPECT_EQ(s->FSInsertRange(
                        KOLMFileSysTreeKey::Make(obj, KEY_XATTR_DIR, KOLMNameHashWord(hash, i)), v),
                    TSK_OK);
        }
        // A neighbour hash does not count.
        EXPECT_EQ(
            s->FSInsertRange(
                KOLMFileSysTreeKey::Make(obj, KEY_XATTR_DIR, KOLMNameHashWord(hash + 1, 2)), v),
            TSK_OK);
        struct Case {
          uint8_t from, chosen;
        };
        // With 0, 1, 3 and 5 taken, a start at 0 passes 0 and 1 and stops at 2. A start at 2 stays
        // there, one at 3 gives 4, one at 5 gives 6, and one at 6 stays, being past the last
        // record.
        for (const Case& c : {Case{0, 2}, Case{2, 2}, Case{3, 4}, Case{5, 6}, Case{6, 6}}) {
          KOLMFileSysTreeKey key =
              KOLMFileSysTreeKey::Make(obj, KEY_XATTR_DIR, KOLMNameHashWord(hash, c.from));
          EXPECT_EQ(KOLM_FindUnusedHashIndex(s, &key), TSK_OK);
          EXPECT_EQ(KOLMNameIndexOf(key.word1()), c.chosen) << int(c.from);
          // Moving to another index must leave the hash part of the word alone, or the entry would
          // be filed under another name's hash.
          EXPECT_EQ(KOLMNameHashOf(key.word1()), hash);
        }
        // All 256 taken.
        for (int i = 0; i < 256; i++) {
          // Four of these keys already hold a record. Inserting over them is accepted, so the loop
          // need not leave them out to fill the whole range.
          EXPECT_EQ(s->FSInsertRange(
                        KOLMFileSysTreeKey::Make(obj, KEY_XATTR_DIR,
                                                 KOLMNameHashWord(hash, static_cast<uint8_t>(i))),
                        v),
                    TSK_OK);
        }
        KOLMFileSysTreeKey key =
            KOLMFileSysTreeKey::Make(obj, KEY_XATTR_DIR, KOLMNameHashWord(hash, 0));
        EXPECT_EQ(KOLM_FindUnusedHashIndex(s, &key), TSK_NO_SPACE);
        // The largest hash: the scan ends at the next key type.
        KOLMFileSysTreeKey top =
            KOLMFileSysTreeKey::Make(obj, KEY_XATTR_DIR, KOLMNameHashWord(KOLMNameHashMask, 0));
        // No larger hash exists within this key type, so the record after this position, if there
        // is one, belongs to other keys. It must not be taken for an occupied index: the answer is
        // 0, the starting index itself.
        EXPECT_EQ(KOLM_FindUnusedHashIndex(s, &top), TSK_OK);
        EXPECT_EQ(KOLMNameIndexOf(top.word1()), 0u);
        return TSK_ABORTED;
      }),
      TSK_ABORTED);
}

// Runs the same two spellings through both modes. The case-insensitive directory refuses the
// second one and finds the first under any case, while the exact directory keeps both as separate
// objects.
TEST_F(DirEntryTest, ACaseInsensitiveDirectoryHoldsOneSpelling) {
  uint64_t ci = 0, exact = 0;
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "ci", KOLM_OBJ_DIR, 0755, &ci), TSK_OK);
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "exact", KOLM_OBJ_DIR, 0755, &exact), TSK_OK);
  uint64_t upper = 0, other = 0;
  ASSERT_EQ(MakeObject(ci, "README", KOLM_OBJ_FILE, 0644, &upper, true), TSK_OK);
  EXPECT_EQ(MakeObject(ci, "Readme", KOLM_OBJ_FILE, 0644, &other, true), TSK_EXISTS);
  // Keyed by its case-insensitive part alone.
  const uint64_t h33 = KOLMNameHashCI("README", 6);
  // Shifting by 22 leaves the exact part zero, so all spellings of the name share one slot. As the
  // first entry there, README has index 0.
  EXPECT_EQ(WordOf(ci, "README", true), KOLMNameHashWord(h33 << 22, 0));
  for (const char* spelling : {"README", "Readme", "readme", "rEaDmE"}) {
    EXPECT_EQ(Lookup(ci, spelling, true), upper) << spelling;
  }
  // Names that are one character shorter or longer must not match: folding the case does not relax
  // the comparison of lengths.
  EXPECT_EQ(Lookup(ci, "READM", true), 0u);
  EXPECT_EQ(Lookup(ci, "READMEE", true), 0u);

  uint64_t a = 0, b = 0;
  ASSERT_EQ(MakeObject(exact, "README", KOLM_OBJ_FILE, 0644, &a), TSK_OK);
  ASSERT_EQ(MakeObject(exact, "Readme", KOLM_OBJ_FILE, 0644, &b), TSK_OK);
  EXPECT_NE(a, b);
  EXPECT_EQ(Lookup(exact, "README"), a);
  EXPECT_EQ(Lookup(exact, "Readme"), b);
  EXPECT_EQ(Lookup(exact, "readme"), 0u);
  // 1 for the directory plus 1 for README. The refused Readme left no link behind.
  EXPECT_EQ(Nlink(ci), 2u);
  EXPECT_EQ(Nlink(exact), 3u);
}

// The mode is an argument of each call, so one directory can hold entries filed in both ways. An
// insert or a lookup therefore has to consider the exact slot and the case-insensitive one, or a
// name could be made twice or go missing after a switch.
TEST_F(DirEntryTest, SwitchingTheModeKeepsEntriesReachableAndUnique) {
  uint64_t dir = 0;
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "mixed", KOLM_OBJ_DIR, 0755, &dir), TSK_OK);
  // Exact mode first: two spellings of one name.
  uint64_t alpha = 0, ALPHA = 0, beta = 0;
  ASSERT_EQ(MakeObject(dir, "Alpha", KOLM_OBJ_FILE, 0644, &alpha), TSK_OK);
  ASSERT_EQ(MakeObject(dir, "ALPHA", KOLM_OBJ_FILE, 0644, &ALPHA), TSK_OK);
  ASSERT_EQ(MakeObject(dir, "beta", KOLM_OBJ_FILE, 0644, &beta), TSK_OK);
  // Then case-insensitive: each is found by its own name, no spelling of them is new.
  uint64_t gamma = 0, id = 0;
  // The directory holds Alpha and ALPHA but not "alpha". Both are filed under their exact hashes,
  // so this refusal needs a search that goes beyond the case-insensitive slot.
  EXPECT_EQ(MakeObject(dir, "alpha", KOLM_OBJ_FILE, 0644, &id, true), TSK_EXISTS);
  EXPECT_EQ(MakeObject(dir, "Alpha", KOLM_OBJ_FILE, 0644, &id, true), TSK_EXISTS);
  EXPECT_EQ(MakeObject(dir, "BETA", KOLM_OBJ_FILE, 0644, &id, true), TSK_EXISTS);
  ASSERT_EQ(MakeObject(dir, "Gamma", KOLM_OBJ_FILE, 0644, &gamma, true), TSK_OK);
  // Then exact again: the entry made case-insensitively is found by its bytes and is not
  // made twice; another spelling of it may be.
  uint64_t GAMMA = 0;
  // Gamma lies in its case-insensitive slot, while an exact insert files by the full hash. Without
  // a look into the other slot this call would succeed and leave two entries with identical bytes.
  EXPECT_EQ(MakeObject(dir, "Gamma", KOLM_OBJ_FILE, 0644, &id), TSK_EXISTS);
  ASSERT_EQ(MakeObject(dir, "GAMMA", KOLM_OBJ_FILE, 0644, &GAMMA), TSK_OK);
  EXPECT_EQ(MakeObject(dir, "GAMMA", KOLM_OBJ_FILE, 0644, &id, true), TSK_EXISTS);

  struct Case {
    const char* name;
    uint64_t id;
  };
  const Case all[] = {
      {"Alpha", alpha}, {"ALPHA", ALPHA}, {"beta", beta}, {"Gamma", gamma}, {"GAMMA", GAMMA}};
  // The first round checks the entries as they were made, the second after the store has been
  // opened again. The restart that ends the second round also means the removals below work on a
  // reopened store.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round == 0 ? "as made" : "after a restart");
    for (const Case& c : all) {
      // An exact lookup may return just the entry with the same bytes. A case-insensitive one has
      // several candidates, such as Alpha and ALPHA, and must prefer the entry spelled as asked.
      EXPECT_EQ(Lookup(dir, c.name, false), c.id) << c.name << " exact";
      EXPECT_EQ(Lookup(dir, c.name, true), c.id) << c.name << " case-insensitive";
    }
    EXPECT_EQ(Lookup(dir, "gamma", false), 0u);
    // No entry is spelled "gamma", so there is no preferred match. Which of the two candidates
    // comes back is left open on purpose; callers must not rely on either.
    const uint64_t g = Lookup(dir, "gamma", true);
    EXPECT_TRUE(g == gamma || g == GAMMA);
    // No entry's own name can be made again, in either mode.
    for (const Case& c : all) {
      for (bool ci : {false, true}) {
        EXPECT_EQ(MakeObject(dir, c.name, KOLM_OBJ_FILE, 0644, &id, ci), TSK_EXISTS)
            << c.name << (ci ? " case-insensitive" : " exact");
      }
    }
    Restart();
  }
  // Removed in exact mode: found through its case-insensitive slot.
  ASSERT_EQ(Unlink(dir, "Gamma"), TSK_OK);
  // With Gamma gone, the same question is answered by the other spelling. This also shows that the
  // removal took the entry that was named and not its neighbour.
  EXPECT_EQ(Lookup(dir, "Gamma", true), GAMMA);
  EXPECT_EQ(Lookup(dir, "Gamma", false), 0u);
  ASSERT_EQ(Unlink(dir, "Alpha", true), TSK_OK);
  EXPECT_EQ(Lookup(dir, "Alpha", true), ALPHA);
  // Five entries less the two removed leaves three, plus 1 for the directory itself.
  EXPECT_EQ(Nlink(dir), 4u);
}

TEST_F(DirEntryTest, NamesWithANulInsideAreRefused) {
  uint64_t a = 0;
  // This file makes the checks below meaningful: code that stopped at the NUL would read the name
  // "a", find this entry and report success or a duplicate instead of a bad parameter.
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "a", KOLM_OBJ_FILE, 0644, &a), TSK_OK);
  // The explicit length keeps all three bytes. Built from the pointer alone, the string would end
  // at the NUL and be just "a".
  const std::string withNul("a\0b", 3);
  EXPECT_EQ(InSession([&](Session* s) {
              Entry* root = nullptr;
              EXPECT_EQ(s->FSGetExcl(KOLM_ROOT_OBJ_ID, &root, true), TSK_OK);
              KOLMFileSysTreeKey key;
              // A value that is no valid answer here, so the check for 0 below shows that a
              // refused lookup clears its output and does not leave the caller an old id.
              uint64_t id = 7;
              for (bool ci : {false, true}) {
                EXPECT_EQ(KOLMInsertDirEntry(server(), s, 0x8000, KOLM_ROOT_OBJ_ID, 99,
                                             withNul.data(), withNul.size(), ci, &key),
                          TSK_BAD_PARAM);
                EXPECT_EQ(KOLM_LookupInCurDir(s, KOLM_ROOT_OBJ_ID, withNul.data(), withNul.size(),
                                              ci, &id, nullptr, nullptr),
                          TSK_BAD_PARAM);
                EXPECT_EQ(id, 0u);
              }
              // One byte over the longest accepted name. A name of 255 bytes is valid and merely
              // not found, as the test of path components shows.
              const std::string n256(256, 'a');
              EXPECT_EQ(KOLM_LookupInCurDir(s, KOLM_ROOT_OBJ_ID, n256.data(), n256.size(), false,
                                            &id, nullptr, nullptr),
                        TSK_BAD_PARAM);
              EXPECT_EQ(KOLMInsertDirEntry(server(), s, 0x8000, KOLM_ROOT_OBJ_ID, 99, ".", 1, false,
                                           &key),
                        TSK_BAD_PARAM);
              return TSK_OK;
            }),
            TSK_OK);
}

// Each row gives a directory, a name and the expected outcome, and runs under a shared and an
// exclusive lock. The rows cover "." and "..", fixed and newly made objects, a valid but absent
// name, and both ends of the length range. The root is its own parent, so ".." there stays put.
TEST_F(DirEntryTest, LookupObjIdOfPathComponents) {
  uint64_t file = 0, sub = 0;
  ASSERT_EQ(MakeObject(KOLM_KOLM_DIR_OBJ_ID, "f", KOLM_OBJ_FILE, 0644, &file), TSK_OK);
  ASSERT_EQ(MakeObject(KOLM_UNLINKED_DIR_OBJ_ID, "sub", KOLM_OBJ_DIR, 0755, &sub), TSK_OK);
  const std::string n255(255, 'a');
  const std::string n256(256, 'a');
  struct Case {
    uint64_t dir;
    std::string name;
    TSK_ReturnStatus status;
    uint64_t objId;
    uint32_t qid;
  };
  const Case cases[] = {
      {KOLM_ROOT_OBJ_ID, ".", TSK_OK, KOLM_ROOT_OBJ_ID, KOLM_QID_DIR},
      {KOLM_ROOT_OBJ_ID, "..", TSK_OK, KOLM_ROOT_OBJ_ID, KOLM_QID_DIR},
      {KOLM_KOLM_DIR_OBJ_ID, ".", TSK_OK, KOLM_KOLM_DIR_OBJ_ID, KOLM_QID_DIR},
      {KOLM_KOLM_DIR_OBJ_ID, "..", TSK_OK, KOLM_ROOT_OBJ_ID, KOLM_QID_DIR},
      {KOLM_UNLINKED_DIR_OBJ_ID, "..", TSK_OK, KOLM_KOLM_DIR_OBJ_ID, KOLM_QID_DIR},
      {sub, "..", TSK_OK, KOLM_UNLINKED_DIR_OBJ_ID, KOLM_QID_DIR},
      {KOLM_ROOT_OBJ_ID, ".kolm", TSK_OK, KOLM_KOLM_DIR_OBJ_ID, KOLM_QID_DIR},
      {KOLM_KOLM_DIR_OBJ_ID, "nextSnapId", TSK_OK, KOLM_NEXT_SNAP_ID_OBJ_ID, KOLM_QID_FILE},
      {KOLM_KOLM_DIR_OBJ_ID, "f", TSK_OK, file, KOLM_QID_FILE},
      {KOLM_ROOT_OBJ_ID, "f", TSK_NOT_FOUND, 0, 0},
      {KOLM_ROOT_OBJ_ID, n255, TSK_NOT_FOUND, 0, 0},
      {KOLM_ROOT_OBJ_ID, "", TSK_BAD_PARAM, 0, 0},
      {KOLM_ROOT_OBJ_ID, n256, TSK_BAD_PARAM, 0, 0},
  };
  for (bool shared : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("dir " + std::to_string(c.dir) + " name " + c.name.substr(0, 8) +
                   (shared ? " shared" : " exclusive"));
      // Every row gets a new session, whose lock table starts without the locks of earlier rows.
      // In a common session a lock left by one row would hide a missing or an unexpected one in
      // the next.
      EXPECT_EQ(InSession([&](Session* s) {
                  uint64_t id = 0;
                  uint32_t qid = 0;
                  const TSK_ReturnStatus st =
                      KOLMLookupObjId(s, c.dir, c.name.c_str(), shared, false, &id, &qid);
                  EXPECT_EQ(st, c.status);
                  if (st == TSK_OK) {
                    EXPECT_EQ(id, c.objId);
                    EXPECT_EQ(qid, c.qid);
                  }
                  // "." takes no lock; every other valid name locks the directory.
                  const bool locked = c.status != TSK_BAD_PARAM && c.name != ".";
                  const auto held = s->lockTable.find({volume_, 0, c.dir});
                  EXPECT_EQ(held != s->lockTable.end(), locked);
                  if (locked && held != s->lockTable.end()) {
                    EXPECT_EQ((held->second.flags & Session::LockEntry::kShared) != 0, shared);
                  }
                  return TSK_OK;
                }),
                TSK_OK);
    }
  }
}

// The resolver of the snapshot directory's names: "snap<N>" is snapshot N.
TSK_ReturnStatus SnapName(Session*, const char* name, uint64_t* snapId) {
  // After four matching characters name[4] can be read, being at worst the terminating NUL, which
  // fails the digit test. So "snap" and "snapshot" are not found, while "snap7" goes on and gives
  // 7.
  if (std::strncmp(name, "snap", 4) != 0 || name[4] < '0' || name[4] > '9') {
    return TSK_NOT_FOUND;
  }
  *snapId = std::strtoull(name + 4, nullptr, 10);
  return TSK_OK;
}

// Looking up a snapshot's name has a side effect: it switches the session to that snapshot and
// returns the root directory's id. Object ids are the same in the live volume and the snapshot, so
// the session's current snapshot decides which tree a later lookup reads.
TEST_F(DirEntryTest, ANameInTheSnapshotDirectoryMovesTheSession) {
  uint64_t before = 0, after = 0;
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "before", KOLM_OBJ_FILE, 0644, &before), TSK_OK);
  ASSERT_EQ(MakeSnapshot(1), TSK_OK);
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "after", KOLM_OBJ_FILE, 0644, &after), TSK_OK);
  // The snapshot number is session state and has to be copied out before the session ends. It is
  // copied on failure too, since the checks need to see that a failed lookup did not move the
  // session.
  auto lookupIn5 = [&](const char* name, uint64_t* snap, uint64_t* id, uint32_t* qid) {
    return InSession([&](Session* s) {
      const TSK_ReturnStatus st =
          KOLMLookupObjId(s, KOLM_SNAPSHOT_DIR_OBJ_ID, name, true, false, id, qid);
      *snap = s->curSnapId;
      return st;
    });
  };
  uint64_t snap = 0, id = 0;
  uint32_t qid = 0;
  // No resolver yet: no snapshot names.
  EXPECT_EQ(lookupIn5("snap1", &snap, &id, &qid), KOLMWrapErrno(ENOENT));
  EXPECT_EQ(snap, 0u);
  KOLMSetSnapshotNameResolver(&SnapName);
  EXPECT_EQ(lookupIn5("other", &snap, &id, &qid), KOLMWrapErrno(ENOENT));
  EXPECT_EQ(snap, 0u);
  // A snapshot without a record: the session stays where it was.
  EXPECT_NE(lookupIn5("snap7", &snap, &id, &qid), TSK_OK);
  EXPECT_EQ(snap, 0u);
  ASSERT_EQ(lookupIn5("snap1", &snap, &id, &qid), TSK_OK);
  EXPECT_EQ(snap, 1u);
  EXPECT_EQ(id, KOLM_ROOT_OBJ_ID);
  EXPECT_EQ(qid, KOLM_QID_DIR);
  // From there on the session reads the snapshot.
  EXPECT_EQ(InSession([&](Session* s) {
              uint32_t q = 0;
              // This lookup has to come first: it moves the session to snapshot 1. The same root
              // id then names the snapshot's root, where "before" exists and "after" does not.
              EXPECT_EQ(KOLMLookupObjId(s, KOLM_SNAPSHOT_DIR_OBJ_ID, "snap1", true, false, &id, &q),
                        TSK_OK);
              uint64_t found = 0;
              EXPECT_EQ(KOLMLookupObjId(s, KOLM_ROOT_OBJ_ID, "before", true, false, &found, &q),
                        TSK_OK);
              EXPECT_EQ(found, before);
              EXPECT_EQ(KOLMLookupObjId(s, KOLM_ROOT_OBJ_ID, "after", true, false, &found, &q),
                        TSK_NOT_FOUND);
              return TSK_OK;
            }),
            TSK_OK);
  // The move lasted as long as its session. A new one starts on the live volume again and sees
  // both files, unless a snapshot number is passed as in the next two calls.
  EXPECT_EQ(Lookup(KOLM_ROOT_OBJ_ID, "after"), after);
  EXPECT_EQ(Lookup(KOLM_ROOT_OBJ_ID, "after", false, 1), 0u);
  EXPECT_EQ(Lookup(KOLM_ROOT_OBJ_ID, "before", false, 1), before);
}

// The parent is read from the object's own back pointer, which holds the directory's id and the
// hash word of the entry. No directory is searched, so the answer is as good as the back pointers
// are.
TEST_F(DirEntryTest, ParentsComeFromTheFirstBackPointer) {
  uint64_t file = 0, d = 0;
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "d", KOLM_OBJ_DIR, 0755, &d), TSK_OK);
  ASSERT_EQ(MakeObject(d, "f", KOLM_OBJ_FILE, 0644, &file), TSK_OK);
  const KOLMNameHash word = WordOf(d, "f");
  EXPECT_EQ(InSession([&](Session* s) {
              uint64_t parent = 0;
              KOLMNameHash w = 0;
              EXPECT_EQ(KOLMLookupParentDir(s, file, &parent, &w), TSK_OK);
              EXPECT_EQ(parent, d);
              EXPECT_EQ(w, word);
              // The root answers with itself and a word of 0, so a walk up the tree has to stop on
              // reaching the root id and not wait for a failure.
              EXPECT_EQ(KOLMLookupParentDir(s, KOLM_ROOT_OBJ_ID, &parent, &w), TSK_OK);
              EXPECT_EQ(parent, KOLM_ROOT_OBJ_ID);
              EXPECT_EQ(w, 0u);
              // An object without back pointers has no parent.
              EXPECT_EQ(
                  KOLM_InsertFSNode(server(), s, volume_, 300, 0, 0, 0644, 0, 0, KOLM_OBJ_FILE),
                  TSK_OK);
              // Preset to a wrong value to show that the output is written. Having no parent is
              // reported as TSK_OK with id 0, so a caller must check the id as well as the status.
              parent = 9;
              EXPECT_EQ(KOLMLookupParentDir(s, 300, &parent, nullptr), TSK_OK);
              EXPECT_EQ(parent, 0u);
              return TSK_ABORTED;
            }),
            TSK_ABORTED);
}

// Each link to the file adds an entry, a back pointer to that entry and one to the file's count.
// Here "f" in the root and "g" and "h" in d give a count of 3, and d has 1 + 2 = 3.
TEST_F(DirEntryTest, AHardLinkHasABackPointerPerEntry) {
  uint64_t d = 0, file = 0;
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "d", KOLM_OBJ_DIR, 0755, &d), TSK_OK);
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "f", KOLM_OBJ_FILE, 0644, &file), TSK_OK);
  ASSERT_EQ(Link(d, "g", file), TSK_OK);
  ASSERT_EQ(Link(d, "h", file), TSK_OK);
  EXPECT_EQ(Nlink(file), 3u);
  EXPECT_EQ(Nlink(d), 3u);
  EXPECT_EQ(Lookup(d, "h"), file);
  // Deleting one back pointer leaves the others; a pointer that is not there is no failure.
  const KOLMNameHash g = WordOf(d, "g");
  // The first call removes the pointer, the second finds it gone, and the third names a directory
  // the file is not in. All return TSK_OK, so the deletion is committed and the check below sees
  // the damage.
  EXPECT_EQ(InSession([&](Session* s) {
              EXPECT_EQ(KOLMDeleteBackPtr(s, file, d, g), TSK_OK);
              EXPECT_EQ(KOLMDeleteBackPtr(s, file, d, g), TSK_OK);
              return KOLMDeleteBackPtr(s, file, 12345, g);
            }),
            TSK_OK);
  const std::vector<std::string> findings = CheckWholeStore();
  // Exactly one finding: the pointers for "f" and "h" still match their entries, and the link
  // counts were not touched.
  ASSERT_EQ(findings.size(), 1u) << JoinFindings(findings);
  EXPECT_NE(findings[0].find("back pointers of objId - " + std::to_string(file) + " to dirent(" +
                             std::to_string(d) + ",KEY_DIRENT,"),
            std::string::npos)
      << findings[0];
  // Put back, the entry has its one back pointer again.
  ASSERT_EQ(InSession([&](Session* s) { return KOLMInsertDirPtrEntry(s, d, g, file); }), TSK_OK);
  ASSERT_EQ(CheckWholeStore(), std::vector<std::string>{});
  ASSERT_EQ(Unlink(KOLM_ROOT_OBJ_ID, "f"), TSK_OK);
  ASSERT_EQ(Unlink(d, "g"), TSK_OK);
  EXPECT_EQ(Nlink(file), 1u);
  Restart();
  EXPECT_EQ(Lookup(d, "h"), file);
  uint64_t parent = 0;
  // The pointer to the root went with "f", so the first one left leads to d. The parent of a file
  // with several links can change when one of them is removed.
  ASSERT_EQ(InSession([&](Session* s) { return KOLMLookupParentDir(s, file, &parent, nullptr); }),
            TSK_OK);
  EXPECT_EQ(parent, d);
  // This was the last link, so the object goes with its entry and its stat record can no longer be
  // read.
  ASSERT_EQ(Unlink(d, "h"), TSK_OK);
  KOLMFileSysTreeValStat st;
  EXPECT_EQ(GetStat(file, &st), TSK_NOT_FOUND);
}

// Removal has to tolerate a back pointer that is already gone; otherwise an entry damaged in this
// way could not be removed at all.
TEST_F(DirEntryTest, RemovingAnEntryWithoutItsBackPointer) {
  uint64_t file = 0;
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "f", KOLM_OBJ_FILE, 0644, &file), TSK_OK);
  const KOLMNameHash word = WordOf(KOLM_ROOT_OBJ_ID, "f");
  EXPECT_EQ(InSession([&](Session* s) {
              EXPECT_EQ(KOLMDeleteBackPtr(s, file, KOLM_ROOT_OBJ_ID, word), TSK_OK);
              Entry* dir = nullptr;
              Entry* obj = nullptr;
              EXPECT_EQ(KOLMLockNodePair(s, KOLM_ROOT_OBJ_ID, file, &dir, &obj), TSK_OK);
              EXPECT_EQ(KOLMRemoveDirEnt(s, dir, obj, word), TSK_OK);
              // The root falls from 3 to 2 in the session's own copy, while the file's count still
              // reads 1, as before the removal.
              EXPECT_EQ(Nlink(KOLMNodeStat(s, dir)), 2u);
              EXPECT_EQ(Nlink(KOLMNodeStat(s, obj)), 1u);
              uint64_t id = 0;
              EXPECT_EQ(
                  KOLM_LookupInCurDir(s, KOLM_ROOT_OBJ_ID, "f", 1, false, &id, nullptr, nullptr),
                  TSK_NOT_FOUND);
              // The object goes too, so that the store stays whole.
              uint64_t removed = 0;
              EXPECT_EQ(KOLM_DeleteFSNode(server(), s, file, KOLM_OBJ_FILE, &removed), TSK_OK);
              // The node was deleted directly, without the fixture's Unlink, so the volume's
              // object count has to be lowered by one here. Left out, the consistency check would
              // report numObjs.
              return KOLMUpdateSuperBlock(server(), volume_, 0, s, -1, 0);
            }),
            TSK_OK);
  EXPECT_EQ(Nlink(KOLM_ROOT_OBJ_ID), 2u);
  EXPECT_EQ(Lookup(KOLM_ROOT_OBJ_ID, "f"), 0u);
}

// The counts are unsigned, so lowering 0 would wrap to the largest value. The removal must refuse
// with TSK_INVALID_STATE before it changes anything: the entry stays, both counts stay, and a log
// line names the object.
TEST_F(DirEntryTest, ALinkCountOfZeroIsNeverLowered) {
  uint64_t file = 0;
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "f", KOLM_OBJ_FILE, 0644, &file), TSK_OK);
  const KOLMNameHash word = WordOf(KOLM_ROOT_OBJ_ID, "f");
  struct Case {
    bool zeroDir;
  };
  for (const Case& c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.zeroDir ? "directory at 0" : "object at 0");
    LogCapture log;
    EXPECT_EQ(InSession([&](Session* s) {
                Entry* dir = nullptr;
                Entry* obj = nullptr;
                EXPECT_EQ(KOLMLockNodePair(s, KOLM_ROOT_OBJ_ID, file, &dir, &obj), TSK_OK);
                KOLMFileSysTreeVal* zeroed = KOLMNodeStat(s, c.zeroDir ? dir : obj);
                // Adding the negative of the current value brings the held node's count to exactly
                // 0, whatever it was: the file's 1 or the root's 3.
                AddNlink(zeroed, -static_cast<int64_t>(FSTest::Nlink(zeroed)));
                // Read after the zeroing, so the expected value is 3 when the file was zeroed and
                // 0 when the root was.
                const uint64_t dirNlink = FSTest::Nlink(KOLMNodeStat(s, dir));
                EXPECT_EQ(KOLMRemoveDirEnt(s, dir, obj, word), TSK_INVALID_STATE);
                // Nothing changed.
                EXPECT_EQ(FSTest::Nlink(zeroed), 0u);
                EXPECT_EQ(FSTest::Nlink(KOLMNodeStat(s, dir)), dirNlink);
                uint64_t id = 0;
                EXPECT_EQ(
                    KOLM_LookupInCurDir(s, KOLM_ROOT_OBJ_ID, "f", 1, false, &id, nullptr, nullptr),
                    TSK_OK);
                EXPECT_EQ(id, file);
                // Gives up the zeroed count, so the second case starts from undamaged records and
                // the counts after the loop are 1 and 3 again.
                return TSK_ABORTED;
              }),
              TSK_ABORTED);
    EXPECT_TRUE(LogCapture::Contains("FS: ")) << "no FS: line";
    EXPECT_TRUE(LogCapture::Contains(
        "nlink of objId " + std::to_string(c.zeroDir ? KOLM_ROOT_OBJ_ID : file) + " is 0"));
  }
  EXPECT_EQ(Nlink(file), 1u);
  EXPECT_EQ(Nlink(KOLM_ROOT_OBJ_ID), 3u);
}

// Locking the same id twice must neither block on itself nor create two nodes. The session ends up
// with one lock entry, and both outputs point to the same cache entry.
TEST_F(DirEntryTest, LockNodePairOfOneIdGivesThatNodeTwice) {
  uint64_t file = 0;
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "f", KOLM_OBJ_FILE, 0644, &file), TSK_OK);
  EXPECT_EQ(InSession([&](Session* s) {
              Entry* a = nullptr;
              Entry* b = nullptr;
              EXPECT_EQ(KOLMLockNodePair(s, file, file, &a, &b), TSK_OK);
              EXPECT_NE(a, nullptr);
              EXPECT_EQ(a, b);
              EXPECT_EQ(s->lockTable.size(), 1u);
              const Session::LockEntry& le = s->lockTable.at({volume_, 0, file});
              // Comparing the whole flag word also shows that kShared is not set: the pair is
              // locked for writing.
              EXPECT_EQ(le.flags, Session::LockEntry::kDirty);
              // In the order of the ids; either output may be left out.
              Entry* dir = nullptr;
              EXPECT_EQ(KOLMLockNodePair(s, KOLM_ROOT_OBJ_ID, file, &dir, nullptr), TSK_OK);
              EXPECT_EQ(KOLMFSNodeCache::KeyOf(dir).objectId, KOLM_ROOT_OBJ_ID);
              Entry* second = nullptr;
              EXPECT_EQ(KOLMLockNodePair(s, KOLM_ROOT_OBJ_ID, file, nullptr, &second), TSK_OK);
              // Locking a node that the session already holds gives back the same cache entry, so
              // pointers obtained earlier still refer to the current node.
              EXPECT_EQ(second, a);
              EXPECT_EQ(KOLMNodeStat(s, nullptr), nullptr);
              return TSK_OK;
            }),
            TSK_OK);
  // A node without a stat record cannot be locked.
  EXPECT_EQ(InSession([&](Session* s) {
              Entry* a = nullptr;
              return KOLMLockNodePair(s, KOLM_ROOT_OBJ_ID, 999, &a, nullptr);
            }),
            TSK_NOT_FOUND);
}

// The tick counter makes the check visible: one successful insert takes it from 1000 to 999. The
// refused duplicate leaves it at 999, so the check comes after an insert and not on the way to a
// refusal.
TEST_F(DirEntryTest, TheCreateDirEntCrashPointIsCheckedAfterEachInsert) {
  // In tick mode every check counts one tick down; far from 0 nothing ends.
  server()->SetCrashPointTicks(1000);
  uint64_t id = 0;
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "a", KOLM_OBJ_FILE, 0644, &id), TSK_OK);
  EXPECT_EQ(server()->param_.crashPointTicks, 999u);
  EXPECT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "a", KOLM_OBJ_FILE, 0644, &id), TSK_EXISTS);
  EXPECT_EQ(server()->param_.crashPointTicks, 999u);
  server()->DisableCrashPoint();
}

// Damage of the namespace, committed, and the consistency check's finding for it; each
// case on a store of its own.
struct NamespaceDamage {
  // Also used as the suffix of the test's name, so it must be unique in the table and consist of
  // letters, digits and underscores, as GoogleTest requires.
  const char* what;
  // Runs in a session that is committed when it returns TSK_OK. It gets the directory d, the file
  // in it and the hash word of that file's entry.
  std::function<TSK_ReturnStatus(Session*, uint64_t d, uint64_t file, KOLMNameHash word)> damage;
  // Pieces of the finding, in order on its line.
  std::function<std::vector<std::string>(const std::string& volume, uint64_t d, uint64_t file)>
      finding;
};

// The table is built on the first call and lives until the program ends, so the references handed
// out stay valid and each index names the same case in the instantiation, the test name and the
// test body.
const std::vector<NamespaceDamage>& NamespaceDamages() {
  static const std::vector<NamespaceDamage> cases = {
      {"NoBackPointer",
       [](Session* s, uint64_t d, uint64_t file, KOLMNameHash word) {
         // The entry remains but nothing points back to it: 0 pointers where one entry calls for
         // 1.
         return KOLMDeleteBackPtr(s, file, d, word);
       },
       [](const std::string&, uint64_t d, uint64_t file) {
         return std::vector<std::string>{"back pointers of objId - " + std::to_string(file) +
                                             " to dirent(" + std::to_string(d) + ",KEY_DIRENT,",
                                         "actual=0, expected=1"};
       }},
      {"ASecondBackPointer",
       [](Session* s, uint64_t d, uint64_t file, KOLMNameHash word) {
         // Repeats the pointer that creating the file already made, so two now lead to the one
         // entry. The insert does not refuse the duplicate.
         return KOLMInsertDirPtrEntry(s, d, word, file);
       },
       [](const std::string&, uint64_t d, uint64_t file) {
         return std::vector<std::string>{"back pointers of objId - " + std::to_string(file) +
                                             " to dirent(" + std::to_string(d) + ",KEY_DIRENT,",
                                         "actual=2, expected=1"};
       }},
      {"ABackPointerWithoutItsEntry",
       [](Session* s, uint64_t, uint64_t file, KOLMNameHash) {
         // The root has no entry under word 0x4200, so the check has to start from the back
         // pointer to see this; walking the entries alone would miss it.
         return KOLMInsertDirPtrEntry(s, KOLM_ROOT_OBJ_ID, 0x4200, file);
       },
       [](const std::string&, uint64_t, uint64_t file) {
         return std::vector<std::string>{"ERROR: dirent(2,KEY_DIRENT,",
                                         ") of back pointer(" + std::to_string(file) + ",",
                                         "actual=none, expected=objId - " + std::to_string(file)};
       }},
      {"NoStatRecord",
       [](Session* s, uint64_t, uint64_t file, KOLMNameHash) {
         // The object count follows.
         const TSK_ReturnStatus st = s->FSTreeDelete(KOLMFileSysTreeKey::Make(file, KEY_STAT, 0));
         // Without this the volume would still count the deleted object, and a second finding
         // would break the test's rule of exactly one per case.
         return st == TSK_OK ? KOLMUpdateSuperBlock(s->log->server(), s->curVolume, 0, s, -1, 0)
                             : st;
       },
       [](const std::string&, uint64_t d, uint64_t file) {
         return std::vector<std::string>{"ERROR: stat of objId - " + std::to_string(file) +
                                             " named by dirent(" + std::to_string(d) + ",",
                                         "actual=none, expected=a stat record"};
       }},
      {"ADirectorysNlink",
       [](Session* s, uint64_t d, uint64_t, KOLMNameHash) { return RaiseNlinkOf(s, d); },
       [](const std::string&, uint64_t d, uint64_t) {
         // d holds one entry, so 1 + 1 = 2 is expected, and the raised record says 3.
         return std::vector<std::string>{"ERROR: stat(" + std::to_string(d) +
                                         ").nlink is corrupted, actual=3, expected=2"};
       }},
      {"AFilesNlink",
       [](Session* s, uint64_t, uint64_t file, KOLMNameHash) { return RaiseNlinkOf(s, file); },
       [](const std::string&, uint64_t, uint64_t file) {
         return std::vector<std::string>{"ERROR: stat(" + std::to_string(file) +
                                         ").nlink is corrupted, actual=2, expected=1"};
       }},
      {"TheObjectCount",
       [](Session* s, uint64_t, uint64_t, KOLMNameHash) {
         // Adds 1 to the count without adding an object. The check counts 6, among them d and its
         // file, against the recorded 7.
         return KOLMUpdateSuperBlock(s->log->server(), s->curVolume, 0, s, 1, 0);
       },
       [](const std::string& volume, uint64_t, uint64_t) {
         return std::vector<std::string>{"ERROR: snap(" + volume +
                                         ":0).numObjs is corrupted, actual=7, expected=6"};
       }},
      {"AnEntryUnderTheWrongHash",
       [](Session* s, uint64_t d, uint64_t file, KOLMNameHash) {
         // A second entry for the file, its back pointer and link with it, under a hash
         // that is not its name's.
         KOLMFileSysTreeValDir rec;
         rec.objId = file;
         rec.posix = KOLM_DT_REG;
         rec.name = "g";
         KOLMFileSysTreeVal v;
         uint32_t size = 0;
         TSK_ReturnStatus st = rec.Encode(v.bytes, sizeof v.bytes, &size);
         // A made-up hash with index 0. It is not derived from the name "g", and that mismatch is
         // the one thing this case is meant to show.
         const KOLMNameHash word = KOLMNameHashWord(0x5500, 0);
         if (st == TSK_OK) {
           st = s->FSInsertRange(KOLMFileSysTreeKey::Make(d, KEY_DIRENT, word), v);
         }
         if (st == TSK_OK) {
           st = KOLMInsertDirPtrEntry(s, d, word, file);
         }
         if (st == TSK_OK) {
           // The file now has two entries, so its count must be 2, and d needs 1 + 2 = 3. Skipping
           // either raise would add an nlink finding beside the one about the hash.
           st = RaiseNlinkOf(s, file);
         }
         return st == TSK_OK ? RaiseNlinkOf(s, d) : st;
       },
       [](const std::string&, uint64_t d, uint64_t) {
         // The text stops after "expected=", so the case does not depend on the real hash of the
         // name.
         return std::vector<std::string>{"ERROR: dirent(" + std::to_string(d) + ",KEY_DIRENT,",
                                         ") name hash, actual=0x5500, expected="};
       }},
  };
  return cases;
}

// The parameter is an index into the damage table and not the case itself, which keeps the
// functions out of the parameter and lets the name generator use the same table.
class DirEntryDamageTest : public DirEntryTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(DirEntryDamageTest, TheConsistencyCheckFindsIt) {
  const NamespaceDamage& c = NamespaceDamages().at(GetParam());
  uint64_t d = 0, file = 0;
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "d", KOLM_OBJ_DIR, 0755, &d), TSK_OK);
  ASSERT_EQ(MakeObject(d, "f", KOLM_OBJ_FILE, 0644, &file), TSK_OK);
  const KOLMNameHash word = WordOf(d, "f");
  // Shows that the store is whole before the damage, so the single finding afterwards can be put
  // down to it.
  ASSERT_EQ(CheckWholeStore(), std::vector<std::string>{});
  ASSERT_EQ(InSession([&](Session* s) { return c.damage(s, d, file, word); }), TSK_OK);
  checkStore_ = false;  // damaged on purpose
  const std::vector<std::string> findings = CheckWholeStore();
  ASSERT_EQ(findings.size(), 1u) << JoinFindings(findings);
  // Each piece is searched for from the end of the one before, so the pieces must appear in order
  // and must not overlap. Text between them, such as a hash word that the case does not spell out,
  // is skipped.
  size_t at = 0;
  for (const std::string& piece : c.finding(KOLMUUIDToString(volume_), d, file)) {
    at = findings[0].find(piece, at);
    ASSERT_NE(at, std::string::npos) << "\"" << piece << "\" in " << findings[0];
    at += piece.size();
  }
}

// The range runs over the size of the table, so a new case added there becomes a test without a
// change here.
INSTANTIATE_TEST_SUITE_P(Cases, DirEntryDamageTest,
                         ::testing::Range(size_t{0}, NamespaceDamages().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(NamespaceDamages().at(info.param).what);
                         });

}  // namespace
