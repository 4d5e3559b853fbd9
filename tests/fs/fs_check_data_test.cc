// The data and attribute parts of the store check: clean on a file with extents and an
// owner with an attribute value, made record by record as the data path makes them, and
// each damage of a table found with its line.
#include "tests/fs/fs_check_data.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/fs/fs_fixture.h"

namespace fstest {
namespace {

using Session = KOLMLogical::Session;

// Each helper that makes records carries one status through its steps: after a failure the later
// steps are skipped and the first error is returned.
class FSCheckDataTest : public FSTest {
 protected:
  void SetUp() override {
    FSTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so the failure has to
    // be asked for here.
    if (HasFatalFailure()) {
      return;
    }
    // Assigned, not appended: parts already in the list are replaced.
    extraCheckParts_ = FSCheckDataParts();
  }

  // Blocks of the data store for the session, as the hole filling takes them.
  TSK_ReturnStatus AllocBlocks(Session* s, uint64_t n, uint64_t* first) {
    KOLMLogicalAllocNS::Extent ext;
    TSK_ReturnStatus status = llog()->Alloc(s, dataStore(), n, &ext);
    // An allocation may succeed with fewer blocks than asked for. Callers treat first to first + n
    // - 1 as one run under one extent record, so a shorter run counts as a failure.
    if (status == TSK_OK && ext.numBlks != n) {
      status = TSK_NO_SPACE;  // not in one run: the tests want one
    }
    *first = ext.blkAddr;
    return status;
  }

  // Only encodes the value: references, block counts and the allocation are left to the caller,
  // which lets a damage plant an extent that lacks one of them.
  static KOLMFileSysTreeVal ExtentVal(uint64_t blk, uint64_t n) {
    KOLMFileSysTreeVal v;
    KOLMFileSysTreeValExtent x;
    x.nblks = n;
    x.pblkoff = blk;
    x.dirty = true;
    x.Encode(v.bytes);
    return v;
  }
  // Edits the encoded stat in place, so the node must be held exclusively in the session. The cast
  // wraps modulo 2^64, so a negative n subtracts.
  static void AddBlocks(KOLMFileSysTreeVal* stat, int64_t n) {
    KOLMStoreLE64(stat->bytes + KOLMFileSysTreeValStat::kBlocksOffset,
                  KOLMLoadLE64(stat->bytes + KOLMFileSysTreeValStat::kBlocksOffset) +
                      static_cast<uint64_t>(n));
  }

  // An extent of `n` new blocks at file block `fileBlk` of objId, referenced, counted in the
  // object (and `alsoCount`, an owner) and the snapshot. *blk: its first block.
  TSK_ReturnStatus AddExtent(Session* s, uint64_t objId, uint64_t fileBlk, uint64_t n,
                             uint64_t alsoCount = 0, uint64_t* blk = nullptr) {
    uint64_t first = 0;
    TSK_ReturnStatus status = AllocBlocks(s, n, &first);
    if (status == TSK_OK) {
      // The pair is first block and length. The check wants exactly one reference on each block of
      // an extent, so a run of 3 gets three single references.
      status = s->RefAdjustRange(dataStore(), {first, n}, 1);
    }
    if (status == TSK_OK) {
      status =
          s->FSInsertRange(KOLMFileSysTreeKey::Make(objId, KEY_FILE, fileBlk), ExtentVal(first, n));
    }
    // An alsoCount of 0 means no owner and is skipped. For an attribute value both stats grow: its
    // one block is counted in the data object and again in the owner.
    for (uint64_t id : {objId, alsoCount}) {
      Entry* node = nullptr;
      if (status == TSK_OK && id != 0) {
        status = s->FSGetExcl(id, &node, true);
        if (status == TSK_OK) {
          AddBlocks(KOLMNodeStat(s, node), static_cast<int64_t>(n));
        }
      }
    }
    if (status == TSK_OK) {
      // Stands outside the loop because the blocks exist once, even when two objects count them.
      // The good store thus ends at 3 + 2 + 1 = 6.
      status = KOLMUpdateSuperBlock(server(), volume_, 0, s, 0, static_cast<int64_t>(n));
    }
    if (blk != nullptr) {
      *blk = first;
    }
    return status;
  }

  // An attribute entry `name` of owner naming dataId, counted in the owner's xattr field.
  TSK_ReturnStatus AddEntry(Session* s, uint64_t owner, const std::string& name, uint64_t dataId,
                            int64_t fieldDelta) {
    KOLMFileSysTreeValExtAttr x;
    x.dataId = dataId;
    x.name = name;
    KOLMFileSysTreeVal v;
    uint32_t size = 0;
    TSK_ReturnStatus status = x.Encode(v.bytes, sizeof v.bytes, &size);
    const uint64_t hash = KOLM_GetHashForName(name.data(), name.size());
    if (status == TSK_OK) {
      // The key depends only on the owner and the name's hash, so a second entry of the same owner
      // needs a name with another hash, as "user.w" beside "user.v".
      status = s->FSInsertRange(
          KOLMFileSysTreeKey::Make(owner, KEY_XATTR_DIR, KOLMNameHashWord(hash, 0)), v);
    }
    Entry* node = nullptr;
    if (status == TSK_OK) {
      status = s->FSGetExcl(owner, &node, true);
    }
    if (status == TSK_OK) {
      KOLMFileSysTreeVal* stat = KOLMNodeStat(s, node);
      // A 32-bit field, unlike the block count. The delta is the caller's and is not derived from
      // the name here.
      KOLMStoreLE32(stat->bytes + KOLMFileSysTreeValStat::kXattrOffset,
                    KOLMLoadLE32(stat->bytes + KOLMFileSysTreeValStat::kXattrOffset) +
                        static_cast<uint32_t>(fieldDelta));
    }
    return status;
  }

  // A type-4 data object, counted in the snapshot.
  TSK_ReturnStatus AddDataObject(Session* s, uint64_t* id) {
    // No entry names the new object yet. The caller must follow with AddEntry, or the check
    // reports it, as ValueWithoutEntry shows.
    TSK_ReturnStatus status = KOLM_GetObjectId(server(), volume_, 0, s, id);
    if (status == TSK_OK) {
      status = KOLM_InsertFSNode(server(), s, volume_, *id, 0, 0, 0, 0, 1, KOLM_OBJ_XATTR);
    }
    return status;
  }

  // File "f" with extents of 3 and 2 blocks at file blocks 0 and 5; owner "o" with the
  // attribute "user.v" whose data object has one block.
  void MakeGoodStore() {
    ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "f", KOLM_OBJ_FILE, 0644, &file_), TSK_OK);
    ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "o", KOLM_OBJ_FILE, 0644, &owner_), TSK_OK);
    ASSERT_EQ(InSession([&](Session* s) {
                TSK_ReturnStatus st = AddExtent(s, file_, 0, 3, 0, &firstBlk_);
                if (st == TSK_OK) {
                  // Together the extents cover file blocks 0-2 and 5-6, with a hole at 3-4, and
                  // give the file a count of 5.
                  st = AddExtent(s, file_, 5, 2);
                }
                if (st == TSK_OK) {
                  st = AddDataObject(s, &value_);
                }
                if (st == TSK_OK) {
                  st = AddEntry(s, owner_, "user.v", value_, 7);
                }
                return st;
              }),
              TSK_OK);
    // Needs value_ from the session above. Passing owner_ brings the owner's block count to 1
    // although it has no extent itself.
    ASSERT_EQ(InSession([&](Session* s) { return AddExtent(s, value_, 0, 1, owner_); }), TSK_OK);
  }

  // Matches a part of a line, so the table can leave out object ids and block numbers that depend
  // on the run.
  bool HasFinding(const std::vector<std::string>& findings, const std::string& text) {
    for (const std::string& f : findings) {
      if (f.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  uint64_t file_ = 0, owner_ = 0, value_ = 0, firstBlk_ = 0;
};

TEST_F(FSCheckDataTest, ExtentsAndValuesMadeAsTheDataPathMakesThemAreClean) {
  MakeGoodStore();
  // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
  // findings.
  EXPECT_EQ(CheckStore(), std::vector<std::string>{});
  // Also after the write-back, from the trees alone.
  OnFiber([&] { EXPECT_EQ(llog()->Flush(false, false), TSK_OK); });
  EXPECT_EQ(CheckStore(), std::vector<std::string>{});
}

// Damage and the test class need each other: the function type names the class, and the class
// derives from WithParamInterface<Damage>. A pointer needs no more than this declaration.
class FSCheckDamageTest;

struct Damage {
  // Becomes part of the gtest name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  // Changes the good store in a session; `t` is the test.
  std::function<TSK_ReturnStatus(FSCheckDamageTest* t, Session* s)> apply;
  const char* finding;  // a part of the line the check must print
};
// gtest finds this by argument-dependent lookup; without it a failing parameter would be shown as
// raw bytes.
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

// The table's lambdas are not members, so the using-declarations make the protected helpers and
// fields public for them.
class FSCheckDamageTest : public FSCheckDataTest, public ::testing::WithParamInterface<Damage> {
 public:
  // Access for the table's functions.
  using FSCheckDataTest::AddDataObject;
  using FSCheckDataTest::AddEntry;
  using FSCheckDataTest::AddExtent;
  using FSCheckDataTest::AllocBlocks;
  using FSCheckDataTest::dataStore;
  using FSCheckDataTest::ExtentVal;
  using FSCheckDataTest::file_;
  using FSCheckDataTest::firstBlk_;
  using FSCheckDataTest::owner_;
  using FSCheckDataTest::value_;
  using FSCheckDataTest::volume_;
  KOLMServer* Server() { return server(); }
  // An embedded-data record at file block 0, as small files keep their bytes.
  static TSK_ReturnStatus PutEmbedded(Session* s, uint64_t objId, const std::string& bytes) {
    KOLMFileSysTreeValEmbedded e;
    e.data = bytes;
    KOLMFileSysTreeVal v;
    uint32_t size = 0;
    const TSK_ReturnStatus status = e.Encode(v.bytes, sizeof v.bytes, &size);
    return status == TSK_OK ? s->FSInsertRange(KOLMFileSysTreeKey::Make(objId, KEY_FILE, 0), v)
                            : status;
  }
  // Reads and writes 64 bits at the offset, so it fits only 64-bit stat fields; XattrField stores
  // its 32-bit field itself.
  TSK_ReturnStatus Bump(Session* s, uint64_t id, size_t offset, int64_t delta) {
    Entry* node = nullptr;
    TSK_ReturnStatus status = s->FSGetExcl(id, &node, true);
    if (status == TSK_OK) {
      KOLMFileSysTreeVal* st = KOLMNodeStat(s, node);
      KOLMStoreLE64(st->bytes + offset,
                    KOLMLoadLE64(st->bytes + offset) + static_cast<uint64_t>(delta));
    }
    return status;
  }
};

TEST_P(FSCheckDamageTest, IsFound) {
  MakeGoodStore();
  // Shows that what is found below comes from the damage and not from the way the store was made.
  ASSERT_EQ(CheckStore(), std::vector<std::string>{});
  ASSERT_EQ(InSession([&](Session* s) { return GetParam().apply(this, s); }), TSK_OK);
  const std::vector<std::string> findings = CheckStore();
  std::string text;
  for (const std::string& f : findings) {
    text += "  " + f + "\n";
  }
  // One matching line is enough, since a damage may break several rules and bring other findings
  // with it.
  EXPECT_TRUE(HasFinding(findings, GetParam().finding)) << "findings:\n" << text;
  EXPECT_FALSE(CheckWholeStore().empty()) << "the consistency check misses it";
  checkStore_ = false;  // damaged on purpose
}

using T = FSCheckDamageTest;
// The expected numbers come from MakeGoodStore: 5 blocks in the file, 1 in the owner, 6 in the
// snapshot, 7 in the xattr field. A change there must be followed here.
const Damage kDamages[] = {
    {"ExtentOnFreeBlocks",
     [](T* t, Session* s) {
       // A block at the far end of the payload, never reserved.
       const uint64_t far = t->Server()->param_.dataStoreNumBytes / 4096 - 8;
       // Takes the steps of AddExtent except the allocation: reference, extent and both counts
       // agree, so the bitmap is what disagrees. File block 9 lies past the extents at 0-2 and
       // 5-6.
       TSK_ReturnStatus st = s->RefAdjustRange(t->dataStore(), {far, 1}, 1);
       if (st == TSK_OK) {
         st = s->FSInsertRange(KOLMFileSysTreeKey::Make(t->file_, KEY_FILE, 9),
                               t->ExtentVal(far, 1));
       }
       if (st == TSK_OK) {
         st = t->Bump(s, t->file_, KOLMFileSysTreeValStat::kBlocksOffset, 1);
       }
       return st == TSK_OK ? KOLMUpdateSuperBlock(t->Server(), t->volume_, 0, s, 0, 1) : st;
     },
     "free in the bitmap"},
    {"ExtentWithoutReference",
     [](T* t, Session* s) {
       // Takes the only reference from the middle block of the three-block extent, while the
       // extent record still names it.
       return s->RefAdjustRange(t->dataStore(), {t->firstBlk_ + 1, 1}, -1);
     },
     "references of block"},
    {"ExtentReferencedTwice",
     [](T* t, Session* s) {
       return s->RefAdjustRange(t->dataStore(), {t->firstBlk_, 1}, 1);
     },
     "expected=1 (its extent)"},
    {"ReferenceWithoutExtent",
     [](T* t, Session* s) {
       uint64_t blk = 0;
       TSK_ReturnStatus st = t->AllocBlocks(s, 2, &blk);
       // The blocks are allocated first, so the bitmap agrees with the references and only the
       // extent is lacking.
       return st == TSK_OK ? s->RefAdjustRange(t->dataStore(), {blk, 2}, 1) : st;
     },
     "expected=0 (no extent names it)"},
    {"FileBlockCount",
     [](T* t, Session* s) {
       return t->Bump(s, t->file_, KOLMFileSysTreeValStat::kBlocksOffset, 1);
     },
     " blocks, actual=6, expected=5"},
    {"OwnerWithoutItsValuesBlocks",
     [](T* t, Session* s) {
       // The data object keeps its own count of 1; only the owner's share drops, from 1 to 0.
       return t->Bump(s, t->owner_, KOLMFileSysTreeValStat::kBlocksOffset, -1);
     },
     " blocks, actual=0, expected=1"},
    {"SnapshotBlockCount",
     [](T* t, Session* s) { return KOLMUpdateSuperBlock(t->Server(), t->volume_, 0, s, 0, -2); },
     "block count, actual=4, expected=6"},
    {"EmbeddedBesideExtents",
     [](T* t, Session* s) {
       // No extent starts at file block 1, so only the record at 0 goes. The one at 5 stays, and
       // the embedded record then lies beside it.
       return s->FSDeleteRange(KOLMFileSysTreeKey::Make(t->file_, KEY_FILE, 0),
                               KOLMFileSysTreeKey::Make(t->file_, KEY_FILE, 1)) == TSK_OK
                  ? t->PutEmbedded(s, t->file_, "abc")
                  : TSK_FAILURE;
     },
     "embedded data, actual=beside extents"},
    {"XattrField",
     [](T* t, Session* s) {
       KOLMFSNodeCache::Entry* node = nullptr;
       TSK_ReturnStatus st = s->FSGetExcl(t->owner_, &node, true);
       if (st == TSK_OK) {
         // Stores a fixed 3 instead of adding; the entry "user.v" is untouched, so the check still
         // arrives at 7.
         KOLMStoreLE32(KOLMNodeStat(s, node)->bytes + KOLMFileSysTreeValStat::kXattrOffset, 3);
       }
       return st;
     },
     "xattr, actual=3, expected=7"},
    {"ValueNotTypeFour",
     [](T* t, Session* s) { return t->AddEntry(s, t->owner_, "user.w", t->file_, 7); },
     "type, actual=0, expected=4"},
    {"ValueNamedTwice",
     [](T* t, Session* s) { return t->AddEntry(s, t->owner_, "user.w", t->value_, 7); },
     "entries naming it, actual=2, expected=1"},
    {"ValueWithoutEntry",
     [](T* t, Session* s) {
       uint64_t id = 0;
       return t->AddDataObject(s, &id);
     },
     "entries naming it, actual=0, expected=1"},
    {"EntryNamesAPendingValue",
     [](T* t, Session* s) {
       // A pending value: a regular file "%lux" in "unlinked".
       uint64_t id = 0;
       TSK_ReturnStatus st = KOLM_GetObjectId(t->Server(), t->volume_, 0, s, &id);
       KOLMFSNodeCache::Entry* dir = nullptr;
       if (st == TSK_OK) {
         // Held from here on because the directory's count is raised after the entry is in.
         st = s->FSGetExcl(KOLM_UNLINKED_DIR_OBJ_ID, &dir, true);
       }
       // Built from the new id, which must therefore be taken first: id 42 gives "42x".
       const std::string name = std::to_string(id) + "x";
       KOLMFileSysTreeKey key;
       if (st == TSK_OK) {
         st = KOLMInsertDirEntry(t->Server(), s, 0100000, KOLM_UNLINKED_DIR_OBJ_ID, id, name.data(),
                                 name.size(), false, &key);
       }
       if (st == TSK_OK) {
         st = KOLM_InsertFSNode(t->Server(), s, t->volume_, id, 0, 0, 0100000, 0, 1, KOLM_OBJ_FILE);
       }
       if (st == TSK_OK) {
         // Uses the key that KOLMInsertDirEntry filled in, so it can only come after that call.
         st = KOLMInsertDirPtrEntry(s, KOLM_UNLINKED_DIR_OBJ_ID, key.word1(), id);
       }
       if (st == TSK_OK) {
         KOLMFileSysTreeVal* d = KOLMNodeStat(s, dir);
         KOLMStoreLE64(d->bytes + KOLMFileSysTreeValStat::kNlinkOffset,
                       KOLMLoadLE64(d->bytes + KOLMFileSysTreeValStat::kNlinkOffset) + 1);
       }
       // Up to here the pending value is complete, with its entry, node and directory count; the
       // damage is this attribute entry that names it.
       return st == TSK_OK ? t->AddEntry(s, t->owner_, "user.p", id, 7) : st;
     },
     "a pending value in \"unlinked\""},
};

// The generator names each case after its damage, as in
// Damages/FSCheckDamageTest.IsFound/XattrField, so one can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Damages, FSCheckDamageTest, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& i) { return i.param.name; });

}  // namespace
}  // namespace fstest
