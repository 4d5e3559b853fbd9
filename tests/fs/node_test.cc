// Object identity: the name rule, the name and back-pointer hashes against a
// re-implementation, inode numbers per snapshot, the stat record of a new
// node, qid types, node deletion and the snapshot counters, and the layout
// of a new volume.
#include <cstring>
#include <string>
#include <vector>

#include "kolm/runtime/sip_hash.h"
#include "tests/fs/fs_fixture.h"

namespace {

using Session = KOLMLogical::Session;

// ---- The hashes, written again from their definition ----

uint64_t Fold(const std::string& bytes, unsigned n) {
  // Folds the 64-bit hash to its low n bits, XORed with bits from the top. The count n has to lie
  // in 1 to 63, since a shift by 64 is undefined.
  const uint64_t h = SipHash_Calc(bytes.data(), bytes.size());
  const uint64_t low = h & ((uint64_t{1} << n) - 1);
  // Above 32 bits fewer than n bits are left over, so all of them are folded in: for n = 33 the
  // low 33 bits meet the top 31. Up to 32 only the top n bits are used: for n = 22 bits 0 to 21
  // meet bits 42 to 63, and the ones between have no part in the result.
  return n > 32 ? low ^ (h >> n) : low ^ (h >> (64 - n));
}

// Brings ASCII letters to an alternating case, lower at even byte offsets and upper at odd ones,
// so names that differ only in case become equal: "README", "Readme" and "readme" all give
// "rEaDmE". The length and every other byte stay as they are.
std::string Normalised(const std::string& name) {
  std::string out = name;
  for (size_t i = 0; i < out.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    if (i % 2 == 0 && c >= 'A' && c <= 'Z') {
      out[i] = static_cast<char>(c + 32);
    } else if (i % 2 == 1 && c >= 'a' && c <= 'z') {
      out[i] = static_cast<char>(c - 32);
    }
  }
  return out;
}

// The part that ignores case: 33 bits over the normalised name.
uint64_t H33(const std::string& name) { return Fold(Normalised(name), 33); }
// The shift binds tighter than the OR, so the 33 bits sit above the 22 that come from the name as
// spelled, which makes 55 bits in all. Case variants therefore agree after a shift right by 22 and
// can differ only below it.
uint64_t NameHash(const std::string& name) { return H33(name) << 22 | Fold(name, 22); }

// Writes the value out byte by byte, lowest first, so the hashed bytes don't depend on the host's
// byte order: 0x100 becomes 00 01 and six zero bytes.
std::string LE64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; i++) {
    s[i] = static_cast<char>(v >> (8 * i));
  }
  return s;
}

// Hashes 16 bytes, the directory id before the word, and folds as Fold does with n = 55: the low
// 55 bits XOR the top 9.
uint64_t DirPtrHash(uint64_t dir, uint64_t word) {
  const std::string bytes = LE64(dir) + LE64(word);
  const uint64_t h = SipHash_Calc(bytes.data(), bytes.size());
  return (h & ((uint64_t{1} << 55) - 1)) ^ (h >> 55);
}

TEST(NameRuleTest, LengthDotsSlashAndNul) {
  struct Case {
    std::string name;
    bool valid;
  };
  // The lengths 255 and 256 sit on both sides of the limit. Only the exact names "." and ".." are
  // refused, so "...", ".a" and "..a" pass, as do bytes that are not valid UTF-8.
  const Case cases[] = {
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"/", false},
      {std::string("a\0b", 3), false},
      {"...", true},
      {".a", true},
      {"..a", true},
      {"a.", true},
      {"\x80\xff", true},
      {std::string(1, '\x80'), true},
      {"with space", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("name of " + std::to_string(c.name.size()) + " bytes: " + c.name.substr(0, 8));
    EXPECT_EQ(KOLMIsValidName(c.name.data(), c.name.size()), c.valid);
    // The overload that takes a C string would stop at the NUL and judge "a", a valid name, so the
    // case with an embedded NUL goes through the overload with a length only.
    if (c.name.find('\0') == std::string::npos) {
      const KOLMNameCheck check = KOLMIsValidName(c.name.c_str());
      EXPECT_EQ(check.valid, c.valid);
      // Counted up to 256 whatever the verdict.
      EXPECT_EQ(check.length, std::min<uint64_t>(c.name.size(), 256));
    }
  }
  const std::string long300(300, 'x');
  // Counting stops at 256, so that value means "too long" and not the real length, which is 300
  // here.
  EXPECT_EQ(KOLMIsValidName(long300.c_str()).length, 256u);
}

TEST(NameHashTest, FoldsAndNameHashEqualTheirDefinition) {
  const std::vector<std::string> names = {"a",
                                          "A",
                                          "aB",
                                          "Ab",
                                          "README",
                                          "Readme",
                                          "readme",
                                          "\x80\xff",
                                          "x.y.z",
                                          std::string(255, 'Q'),
                                          std::string("mixed-Case_123")};
  for (const std::string& n : names) {
    SCOPED_TRACE(n.substr(0, 16));
    // 22 and 33 are the widths a name hash is built from. 32 and 33 also lie on either side of the
    // branch in Fold, and 1 and 63 are the ends of its range.
    for (unsigned bits : {22u, 33u, 1u, 32u, 55u, 63u}) {
      EXPECT_EQ(KOLM_GetHashForNameInt(n.data(), n.size(), bits), Fold(n, bits)) << bits;
    }
    EXPECT_EQ(KOLMNameHashCI(n.data(), n.size()), H33(n));
    // Starts as a failure, so the check for TSK_OK below passes only if the call writes the
    // status.
    TSK_ReturnStatus status = TSK_FAILURE;
    EXPECT_EQ(KOLM_GetHashForName(n.data(), n.size(), &status), NameHash(n));
    EXPECT_EQ(status, TSK_OK);
    EXPECT_LE(KOLM_GetHashForName(n.data(), n.size()), KOLMNameHashMask);
    std::string norm(n.size(), '\0');
    KOLMNormaliseName(n.data(), n.size(), norm.data());
    EXPECT_EQ(norm, Normalised(n));
  }
  // Literal results for the helper itself; the comparisons above would not notice a mistake made
  // in the same way on both sides.
  EXPECT_EQ(Normalised("aBcD"), "aBcD");
  EXPECT_EQ(Normalised("AbCd"), "aBcD");
}

TEST(NameHashTest, CaseVariantsShareTheCaseInsensitivePart) {
  struct Case {
    std::string a, b;
  };
  for (const Case& c :
       {Case{"a", "A"}, Case{"aB", "Ab"}, Case{"README", "readme"}, Case{"README", "Readme"}}) {
    const uint64_t ha = KOLM_GetHashForName(c.a.data(), c.a.size());
    const uint64_t hb = KOLM_GetHashForName(c.b.data(), c.b.size());
    EXPECT_EQ(ha >> 22, hb >> 22) << c.a << " " << c.b;
    // The upper parts were just found equal, so the difference has to be in the low 22 bits. A
    // hash doesn't promise that for any two names; it holds for these fixed pairs.
    EXPECT_NE(ha, hb) << c.a << " " << c.b;
  }
  // Bytes outside ASCII letters do not fold.
  EXPECT_NE(KOLMNameHashCI("\xe4", 1), KOLMNameHashCI("\xc4", 1));
}

TEST(NameHashTest, ALengthAbove255HasNoHash) {
  const std::string n256(256, 'a');
  TSK_ReturnStatus status = TSK_OK;
  EXPECT_EQ(KOLM_GetHashForName(n256.data(), n256.size(), &status), 0u);
  EXPECT_EQ(status, TSK_BAD_PARAM);
  // The same buffer with a length of 255 is accepted: the length passed in decides, not the byte
  // that follows. The status must also change back from TSK_BAD_PARAM to TSK_OK.
  EXPECT_EQ(KOLM_GetHashForName(n256.data(), 255, &status), NameHash(n256.substr(0, 255)));
  EXPECT_EQ(status, TSK_OK);
}

TEST(NameHashTest, DirPtrHashEqualsItsDefinition) {
  struct Case {
    uint64_t dir, word;
  };
  // Covers the highest name hash combined with index 255, a directory id with all 60 low bits set,
  // and zero for both inputs, which is hashed like any other pair.
  for (const Case& c : {Case{2, 0x100}, Case{3, KOLMNameHashWord(KOLMNameHashMask, 255)},
                        Case{(uint64_t{1} << 60) - 1, 2}, Case{0, 0}}) {
    EXPECT_EQ(KOLMDirPtrHash(c.dir, c.word), DirPtrHash(c.dir, c.word));
    EXPECT_LE(KOLMDirPtrHash(c.dir, c.word), KOLMNameHashMask);
  }
}

TEST(NameHashTest, TheOverrideHookReplacesBothParts) {
  KOLMSetNameHashOverride([](const char* name, size_t length) -> uint64_t {
    // For "xyz" the hook returns 0xabc above the low 22 bits, the length 3 within them, and bit
    // 60. The full hash loses bit 60, and the part that ignores case is what remains above the low
    // 22 bits, 0xabc.
    return (uint64_t{0xabc} << 22 | length) | (uint64_t{1} << 60);  // bits past 55 dropped
  });
  EXPECT_EQ(KOLM_GetHashForName("xyz", 3), uint64_t{0xabc} << 22 | 3);
  EXPECT_EQ(KOLMNameHashCI("xyz", 3), 0xabcu);
  // The hook stays in force until it is cleared and would change the name hashes of later tests.
  // The checks above are EXPECTs, which don't leave the test on failure, so this line is still
  // reached.
  KOLMSetNameHashOverride(nullptr);
  EXPECT_EQ(KOLM_GetHashForName("xyz", 3), NameHash("xyz"));
}

// ---- Nodes in a volume ----

class NodeTest : public FSTest {};

TEST_F(NodeTest, ANewVolumeHoldsTheReservedObjects) {
  struct Case {
    uint64_t id;
    uint32_t mode;
    uint8_t type;
    uint64_t nlink;
    uint64_t parent;
    const char* name;
  };
  // The link counts fit one for the directory itself plus one for each entry in it, files
  // included: the root has 2 because of .kolm, and .kolm has 4 because of its three entries. The
  // root is its own parent and has no name to look up.
  const Case cases[] = {
      {KOLM_ROOT_OBJ_ID, 0x4000 | 0777, KOLM_OBJ_DIR, 2, KOLM_ROOT_OBJ_ID, nullptr},
      {KOLM_KOLM_DIR_OBJ_ID, 0x4000 | 0755, KOLM_OBJ_DIR, 4, KOLM_ROOT_OBJ_ID, ".kolm"},
      {KOLM_UNLINKED_DIR_OBJ_ID, 0x4000 | 0755, KOLM_OBJ_DIR, 1, KOLM_KOLM_DIR_OBJ_ID, "unlinked"},
      {KOLM_SNAPSHOT_DIR_OBJ_ID, 0x4000 | 0755, KOLM_OBJ_DIR, 1, KOLM_KOLM_DIR_OBJ_ID, "snapshot"},
      {KOLM_NEXT_SNAP_ID_OBJ_ID, 0x8000 | 0444, KOLM_OBJ_FILE, 1, KOLM_KOLM_DIR_OBJ_ID,
       "nextSnapId"},
  };
  // The second round reads the same objects after a restart. A restart also ends that round, so
  // the ids handed out further down come from a reopened volume too.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round == 0 ? "as made" : "after a restart");
    for (const Case& c : cases) {
      SCOPED_TRACE("object " + std::to_string(c.id));
      KOLMFileSysTreeValStat st;
      ASSERT_EQ(GetStat(c.id, &st), TSK_OK);
      EXPECT_EQ(st.mode, c.mode);
      EXPECT_EQ(st.type, c.type);
      EXPECT_EQ(st.nlink, c.nlink);
      EXPECT_EQ(st.uid, 0u);
      EXPECT_EQ(st.gid, 0u);
      uint64_t parent = 99;
      ASSERT_EQ(
          InSession([&](Session* s) { return KOLMLookupParentDir(s, c.id, &parent, nullptr); }),
          TSK_OK);
      EXPECT_EQ(parent, c.parent);
      if (c.name != nullptr) {
        EXPECT_EQ(Lookup(c.parent, c.name), c.id);
      }
    }
    uint64_t numObjs = 0, next = 0;
    SnapCounters(0, &numObjs, &next);
    EXPECT_EQ(numObjs, KOLM_NUM_OBJS_IN_EMPTY_FS);
    EXPECT_EQ(next, KOLM_FIRST_USER_OBJ_ID);
    Restart();
  }
  // Ids 7 to 19 are never handed out.
  uint64_t id = 0;
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "first", KOLM_OBJ_FILE, 0644, &id), TSK_OK);
  EXPECT_EQ(id, KOLM_FIRST_USER_OBJ_ID);
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "second", KOLM_OBJ_FILE, 0644, &id), TSK_OK);
  EXPECT_EQ(id, KOLM_FIRST_USER_OBJ_ID + 1);
}

TEST_F(NodeTest, ANewDirectorysStat) {
  uint64_t id = 0;
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "d", KOLM_OBJ_DIR, 0750, &id), TSK_OK);
  KOLMFileSysTreeValStat st;
  ASSERT_EQ(GetStat(id, &st), TSK_OK);
  EXPECT_EQ(st.mode, 0x4000u | 0750);
  EXPECT_EQ(st.type, KOLM_OBJ_DIR);
  EXPECT_EQ(st.nlink, 1u);
  EXPECT_EQ(st.size, 0u);
  EXPECT_EQ(st.blocks, 0u);
  EXPECT_EQ(st.blksize, 4096u);
  EXPECT_EQ(st.dev, 0u);
  EXPECT_EQ(st.rdev, 0u);
  EXPECT_EQ(st.flags + st.gen + st.hashSalt + st.xattr + st.xattrgen, 0u);
  // One instant for all four times.
  EXPECT_EQ(std::memcmp(&st.atime, &st.mtime, sizeof st.atime), 0);
  EXPECT_EQ(std::memcmp(&st.atime, &st.ctime, sizeof st.atime), 0);
  EXPECT_EQ(std::memcmp(&st.atime, &st.btime, sizeof st.atime), 0);
  EXPECT_GT(KOLMTimeStampSeconds(st.ctime), 0u);
  // The parent counts it.
  ASSERT_EQ(GetStat(KOLM_ROOT_OBJ_ID, &st), TSK_OK);
  // A new volume's root has 2 links, and the new directory adds one.
  EXPECT_EQ(st.nlink, 3u);
}

TEST_F(NodeTest, InsertFSNodeOrsTheTypeBitsAndWritesTheGivenFields) {
  struct Case {
    KOLMObjType type;
    uint32_t mode;
    uint32_t stored;
  };
  // Files, directories and symlinks get their type bits from the object type. A device node's mode
  // has to bring its own, because one object type covers several kinds, and an attribute node gets
  // none.
  const Case cases[] = {
      {KOLM_OBJ_FILE, 0644, 0x8000 | 0644},
      {KOLM_OBJ_DIR, 0755, 0x4000 | 0755},
      {KOLM_OBJ_SYMLINK, 0777, 0xa000 | 0777},
      {KOLM_OBJ_DEVNODE, 0x2000 | 0600, 0x2000 | 0600},
      {KOLM_OBJ_DEVNODE, 0x1000 | 0600, 0x1000 | 0600},
      {KOLM_OBJ_XATTR, 0600, 0600},
  };
  uint64_t objId = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    // Looked at inside the session, which is then cancelled: the store stays as it was.
    EXPECT_EQ(InSession([&](Session* s) {
                EXPECT_EQ(KOLM_InsertFSNode(server(), s, volume_, objId, 7, 8, c.mode, 0x0801,
                                            12345, c.type),
                          TSK_OK);
                KOLMFileSysTreeValStat st;
                EXPECT_EQ(KOLMGetStat(s, objId, &st), TSK_OK);
                EXPECT_EQ(st.mode, c.stored);
                EXPECT_EQ(st.type, c.type);
                EXPECT_EQ(st.uid, 7u);
                EXPECT_EQ(st.gid, 8u);
                EXPECT_EQ(st.rdev, 0x0801u);
                EXPECT_EQ(st.size, 12345u);
                EXPECT_EQ(st.nlink, 1u);
                EXPECT_EQ(st.blocks, 0u);
                EXPECT_EQ(st.blksize, 4096u);
                // Any status other than TSK_OK cancels the session and comes back from InSession,
                // so the outer check expects this same value.
                return TSK_ABORTED;
              }),
              TSK_ABORTED);
    KOLMFileSysTreeValStat st;
    EXPECT_EQ(GetStat(objId, &st), TSK_NOT_FOUND);
    objId++;
  }
}

TEST_F(NodeTest, GetStatOfAMissingObjectLeavesTheOutputAlone) {
  EXPECT_EQ(InSession([&](Session* s) {
              KOLMFileSysTreeValStat st;
              // Values that no lookup would produce here, so a write on the failure path would
              // show.
              st.size = 4242;
              EXPECT_EQ(KOLMGetStat(s, 77, &st), TSK_NOT_FOUND);
              EXPECT_EQ(st.size, 4242u);
              uint32_t qid = 9;
              EXPECT_EQ(KOLMGetObjType(s, 77, &qid), TSK_NOT_FOUND);
              EXPECT_EQ(qid, 9u);
              return TSK_OK;
            }),
            TSK_OK);
}

TEST_F(NodeTest, QidTypesOfEveryKind) {
  struct Case {
    const char* name;
    KOLMObjType type;
    uint32_t mode;
    uint32_t qid;
  };
  // The four device kinds differ only in their mode bits and share one qid type. Each case is
  // checked by two routes, from the node and from its directory entry, which have to agree.
  const Case cases[] = {
      {"file", KOLM_OBJ_FILE, 0644, KOLM_QID_FILE},
      {"dir", KOLM_OBJ_DIR, 0755, KOLM_QID_DIR},
      {"link", KOLM_OBJ_SYMLINK, 0777, KOLM_QID_SYMLINK},
      {"fifo", KOLM_OBJ_DEVNODE, 0x1000 | 0644, KOLM_QID_OTHER},
      {"chr", KOLM_OBJ_DEVNODE, 0x2000 | 0644, KOLM_QID_OTHER},
      {"blk", KOLM_OBJ_DEVNODE, 0x6000 | 0644, KOLM_QID_OTHER},
      {"sock", KOLM_OBJ_DEVNODE, 0xc000 | 0644, KOLM_QID_OTHER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t id = 0;
    ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, c.name, c.type, c.mode, &id), TSK_OK);
    ASSERT_EQ(InSession([&](Session* s) {
                uint32_t qid = 99;
                EXPECT_EQ(KOLMGetObjType(s, id, &qid), TSK_OK);
                EXPECT_EQ(qid, c.qid);
                // The entry's POSIX type gives the same qid type.
                uint32_t entryQid = 99;
                uint64_t found = 0;
                EXPECT_EQ(
                    KOLMLookupObjId(s, KOLM_ROOT_OBJ_ID, c.name, true, false, &found, &entryQid),
                    TSK_OK);
                EXPECT_EQ(found, id);
                EXPECT_EQ(entryQid, c.qid);
                return TSK_OK;
              }),
              TSK_OK);
  }
}

TEST_F(NodeTest, InodesDependOnTheSnapshotButSnapshotOne) {
  ASSERT_EQ(MakeSnapshot(1), TSK_OK);
  ASSERT_EQ(MakeSnapshot(2), TSK_OK);
  const std::string uuidBytes(reinterpret_cast<const char*>(volume_.words), 16);
  auto sip = [](const std::string& b) { return SipHash_Calc(b.data(), b.size()); };
  const uint64_t mask = (uint64_t{1} << 60) - 1;
  // Snapshot 1 leaves its id out of the hashed bytes: 24 bytes of UUID and object id, against 32
  // for snapshots 0 and 2, where the snapshot id stands between the two. The result is cut to 60
  // bits.
  const uint64_t inSnap1 = sip(uuidBytes + LE64(20)) & mask;
  EXPECT_EQ(KOLMComputeInode(volume_, 1, 20), inSnap1);
  uint64_t bySnap[3] = {};
  for (uint64_t snap : {0, 1, 2}) {
    ASSERT_EQ(InSession(
                  [&](Session* s) {
                    uint64_t inode = 0;
                    // No object 20 is made in this test: the number is computed from the ids alone
                    // and needs no stat record.
                    EXPECT_EQ(KOLM_GetInode(s, 20, &inode), TSK_OK);
                    EXPECT_EQ(inode, KOLMComputeInode(s, 20));
                    bySnap[snap] = inode;
                    return TSK_OK;
                  },
                  snap),
              TSK_OK);
  }
  EXPECT_EQ(bySnap[1], inSnap1);
  EXPECT_EQ(bySnap[0], sip(uuidBytes + LE64(0) + LE64(20)) & mask);
  EXPECT_EQ(bySnap[2], sip(uuidBytes + LE64(2) + LE64(20)) & mask);
  EXPECT_NE(bySnap[0], bySnap[1]);
  EXPECT_NE(bySnap[2], bySnap[1]);
  EXPECT_NE(bySnap[0], bySnap[2]);
  // Stable: another object differs, the same one does not.
  EXPECT_NE(KOLMComputeInode(volume_, 0, 21), bySnap[0]);
  EXPECT_EQ(KOLMComputeInode(volume_, 0, 20), bySnap[0]);
}

TEST_F(NodeTest, DeletingANodeCountsItAlsoWithoutAStatRecord) {
  // A node of its own (no entry), counted, then deleted and uncounted in a second session.
  uint64_t id = 0;
  ASSERT_EQ(InSession([&](Session* s) {
              TSK_ReturnStatus st = KOLM_GetObjectId(server(), volume_, 0, s, &id);
              if (st == TSK_OK) {
                st = KOLM_InsertFSNode(server(), s, volume_, id, 0, 0, 0600, 0, 0, KOLM_OBJ_XATTR);
              }
              return st;
            }),
            TSK_OK);
  uint64_t numObjs = 0, next = 0;
  SnapCounters(0, &numObjs, &next);
  EXPECT_EQ(numObjs, KOLM_NUM_OBJS_IN_EMPTY_FS + 1);
  ASSERT_EQ(InSession([&](Session* s) {
              Entry* node = nullptr;
              EXPECT_EQ(s->FSGetExcl(id, &node, true), TSK_OK);
              // Starts at 5 to show that a deletion adds to the caller's counter and doesn't set
              // it: 6 after the first, 8 after the two that find no record.
              uint64_t counter = 5;
              EXPECT_EQ(KOLM_DeleteFSNode(server(), s, id, KOLM_OBJ_XATTR, &counter), TSK_OK);
              EXPECT_EQ(counter, 6u);
              KOLMFileSysTreeValStat st;
              EXPECT_EQ(KOLMGetStat(s, id, &st), TSK_NOT_FOUND);
              // Gone from the node cache for this session: it cannot be locked again.
              EXPECT_EQ(s->FSGetShared(id, &node), TSK_NOT_FOUND);
              // No record (deleted just now, or never made): deleted all the same, and counted.
              EXPECT_EQ(KOLM_DeleteFSNode(server(), s, id, KOLM_OBJ_XATTR, &counter), TSK_OK);
              EXPECT_EQ(KOLM_DeleteFSNode(server(), s, 12345, KOLM_OBJ_FILE, &counter), TSK_OK);
              EXPECT_EQ(counter, 8u);
              // Deleting a node leaves the snapshot's object count alone, so the caller has to
              // apply the change. It is -1 and not the 3 deletions counted, because only one node
              // existed.
              return KOLMUpdateSuperBlock(server(), volume_, 0, s, -1, 0);
            }),
            TSK_OK);
  Restart();
  KOLMFileSysTreeValStat st;
  EXPECT_EQ(GetStat(id, &st), TSK_NOT_FOUND);
  SnapCounters(0, &numObjs, &next);
  EXPECT_EQ(numObjs, KOLM_NUM_OBJS_IN_EMPTY_FS);
  // Deletion lowers the object count but doesn't give the id back; the next one is still id + 1.
  EXPECT_EQ(next, id + 1);
}

TEST_F(NodeTest, CountersMoveByTheirDeltasAndFailWithoutASnapshotRecord) {
  // The last two arguments are signed changes, objects first and then blocks: 7 blocks are added
  // here and taken away again below, with the object count untouched.
  ASSERT_EQ(
      InSession([&](Session* s) { return KOLMUpdateSuperBlock(server(), volume_, 0, s, 0, 7); }),
      TSK_OK);
  auto counts = [&](uint64_t* objs, uint64_t* blks) {
    uint64_t shared = 0;
    ASSERT_EQ(InSession([&](Session* s) {
                return s->SnapCacheGetCounts(volume_, 0, objs, blks, &shared);
              }),
              TSK_OK);
  };
  uint64_t objs = 0, blks = 0;
  counts(&objs, &blks);
  EXPECT_EQ(objs, KOLM_NUM_OBJS_IN_EMPTY_FS);
  EXPECT_EQ(blks, 7u);
  ASSERT_EQ(
      InSession([&](Session* s) { return KOLMUpdateSuperBlock(server(), volume_, 0, s, 0, -7); }),
      TSK_OK);
  counts(&objs, &blks);
  EXPECT_EQ(blks, 0u);
  // Snapshot 99 has no record, so both taking an id and moving the counters fail. The second
  // status leaves through the session, which is cancelled by it.
  EXPECT_EQ(InSession([&](Session* s) {
              uint64_t id = 0;
              EXPECT_EQ(KOLM_GetObjectId(server(), volume_, 99, s, &id), TSK_NOT_FOUND);
              return KOLMUpdateSuperBlock(server(), volume_, 99, s, 1, 0);
            }),
            TSK_NOT_FOUND);
}

}  // namespace
