// The damage the consistency-check tests plant: a populated volume (every
// size class of file, directories, hard links, a symbolic link, a device
// node, attributes, a pending attribute value, an unlinked file, snapshots,
// a file clone and a volume clone), records planted or rewritten through a
// session's tree calls, and block edits. Shared by the tree check's own
// test and the table that runs the whole check.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "kolm/fs/attr.h"
#include "kolm/fs/create.h"
#include "kolm/fs/dir_entry.h"
#include "kolm/fs/file_io.h"
#include "kolm/fs/node.h"
#include "kolm/fs/remove.h"
#include "kolm/fs/rename.h"
#include "kolm/fs/xattr.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/volume/volume.h"
#include "tests/fs/file_fixture.h"

namespace fsckdamage {

// The finding lines of a run's output, in order.
inline std::vector<std::string> ErrorLines(const std::string& out) {
  // Keeps the order and any repeats of the run's lines, so a caller can compare positions as well
  // as text. Empty output, or output without a finding, gives an empty vector.
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // rfind with start position 0 can match only at the beginning of the line, so this is a prefix
    // test. A line that merely contains the marker further along is not a finding.
    if (line.rfind("ERROR: ", 0) == 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

// Each line is indented by two spaces and ended with a newline, so the result can follow a heading
// in a failure message. An empty list gives an empty string.
inline std::string Join(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) {
    text += "  " + l + "\n";
  }
  return text;
}

using Session = KOLMLogical::Session;

// Writes a name hash word the way findings print it: the hash in hex, then the index in decimal
// with nothing between them. A word with hash 0x5500 and index 0 therefore reads "0x55000". The
// cast makes the index print as a number even if its type is as narrow as a char.
inline std::string HashWordText(uint64_t word) {
  std::ostringstream os;
  os << "0x" << std::hex << KOLMNameHashOf(word) << std::dec
     << static_cast<unsigned>(KOLMNameIndexOf(word));
  return os.str();
}

// The damages below add small offsets to this (0, 2, 3, 4, 6 and 7), so each missing or invented
// object has an id of its own. It must stay above every id the populated volume hands out, or a
// "ghost" would name a real object.
constexpr uint64_t kGhost = 900000;  // an id no object has

// Writes the low `width` bytes of `value` at `offset` of block `blk` of
// `chunk` in a write transaction of its own; the bytes that were there.
// REQUIRES: on a fiber.
inline uint64_t EditBlock(KOLMVolContext* server, KOLMChunk* chunk, uint64_t blk, size_t offset,
                          size_t width, uint64_t value) {
  // Starts at zero, and only its low `width` bytes are filled, so the result can be passed back as
  // `value` to restore the block. It stays 0 if the block can't be had. `width` must be at most 8,
  // and offset plus width must stay inside the block.
  uint64_t old = 0;
  KOLMPhysicalTxn txn;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
  // function returns one. Execution therefore goes on after a failure, which is why the entry
  // pointer is tested below.
  EXPECT_EQ(server->GetPhysicalLog()->Begin(&txn, 5), TSK_OK);
  KOLMBlockCacheEntOpaque* e = nullptr;
  EXPECT_EQ(KOLMBlockCacheGet(chunk, blk, KOLMCacheFlagExclusive, &e, &txn), TSK_OK);
  if (e != nullptr) {
    KOLMBlockCacheMarkDirty(&txn, e);
    uint8_t* b = static_cast<uint8_t*>(KOLMBlockCacheData(e));
    memcpy(&old, b + offset, width);
    // Copies from the lowest address of `value`, which holds its low bytes on a little-endian
    // host: width 2 with value 0x0102 stores the bytes 02 01.
    memcpy(b + offset, &value, width);
    KOLMBlockCacheRelease(e, &txn);
  }
  // Outside the null test, so the transaction is ended also when no block was obtained.
  txn.Commit(false);
  return old;
}

// Fixture that holds the populated volume and the notes one damage leaves for its finding. The
// notes live in plain members that the damages share, so a test applies one damage and then asks
// for its finding; applying a second one first would overwrite them.
class DamageBase : public FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    // An ASSERT that fails inside the base SetUp returns only from that function. Without this
    // test, Populate would go on with a fixture that is only partly built.
    if (HasFatalFailure()) {
      return;
    }
    // The tests run their own check.
    checkStore_ = false;
    // Populate uses ASSERT throughout, so a failed step abandons the rest and marks the test as
    // fatally failed; gtest then skips the test body, and no damage is planted on half a volume.
    Populate();
  }

  // Every size class of file, a directory, hard links, a symbolic link, a
  // device node, attributes with small and block-sized values and a pending
  // one, a parked (unlinked) file, two snapshots with writes between and
  // after them, a file clone, and a volume cloned from snapshot 1.
  void Populate() {
    // Ids kept in members stay within reach of the damages; the files held in locals only give the
    // check more shapes to walk. The order matters from the first snapshot on, since it decides
    // what each snapshot and the volume clone contain.
    empty_ = NewFile("empty");
    small_ = NewFile("small");
    ASSERT_EQ(Write(small_, 0, Pattern(100, 1)), TSK_OK);
    one_ = NewFile("one");
    ASSERT_EQ(Write(one_, 0, Pattern(kBlk, 2)), TSK_OK);
    multi_ = NewFile("multi");
    // Six blocks, the last holding only 100 bytes, so the file's size isn't a whole number of
    // blocks.
    ASSERT_EQ(Write(multi_, 0, Pattern(5 * kBlk + 100, 3)), TSK_OK);
    const uint64_t edge = NewFile("edge");  // one byte past the embedding threshold
    ASSERT_EQ(Write(edge, 0, Pattern(KOLMDefaultEmbeddingThreshold + 1, 11)), TSK_OK);
    const uint64_t large = NewFile("large");  // many extents: written out of order
    // Each write covers three blocks, and some overlap: the write at 1 covers blocks 1 to 3,
    // replacing part of the earlier ones at 0 (blocks 0 to 2) and at 3 (blocks 3 to 5). Blocks 6
    // to 16, 20 to 39, 43 to 63 and 67 to 89 stay holes.
    for (uint64_t b : {40, 3, 17, 0, 64, 1, 90}) {
      ASSERT_EQ(Write(large, b * kBlk, Pattern(3 * kBlk, 12 + b)), TSK_OK);
    }
    const uint64_t prealloc = NewFile("prealloc");
    // Nothing writes to this file afterwards, so its preallocated range stays without written
    // data.
    ASSERT_EQ(Preallocate(prealloc, kBlk, 4 * kBlk), TSK_OK);
    const uint64_t sparse = NewFile("sparse");
    // Blocks 0 to 39 are a hole; only blocks 40 and 41 hold data.
    ASSERT_EQ(Write(sparse, 40 * kBlk, Pattern(2 * kBlk, 4)), TSK_OK);
    ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "d", KOLM_OBJ_DIR, 0755, &dir_), TSK_OK);
    // "d/f" must keep exactly one name: several damages alter it, and the one that removes its
    // back pointer expects its parent to be "d" without choosing between links.
    ASSERT_EQ(MakeObject(dir_, "f", KOLM_OBJ_FILE, 0644, &inner_), TSK_OK);
    ASSERT_EQ(Write(inner_, 0, Pattern(3 * kBlk, 5)), TSK_OK);
    // One further link lies in another directory and the next in the same one. The name "one-link"
    // is also the entry whose type the PosixType3 damage rewrites.
    ASSERT_EQ(Link(dir_, "one-link", one_), TSK_OK);
    ASSERT_EQ(Link(KOLM_ROOT_OBJ_ID, "multi-link", multi_), TSK_OK);
    ASSERT_EQ(InSession([&](Session* s) {
                return KOLM_SymlinkCreateWithTxn(server(), s, KOLM_ROOT_OBJ_ID, "sym", "one", 0, 0,
                                                 false, nullptr, nullptr);
              }),
              TSK_OK);
    // This call takes the volume and client instead of a session, so it runs through Fiber rather
    // than InSession, as do the attribute create, the rename and the volume clone below. Mode
    // 0020644 is a character device with permissions 0644.
    ASSERT_EQ(Fiber([&] {
                return KOLMMakeDevNode(server(), volume_, 0, KOLM_ROOT_OBJ_ID, "dev", 0, 0, 0020644,
                                       0x0801, client_, false, 0, false, nullptr, nullptr);
              }),
              TSK_OK);
    const KOLMXattrChangeFn noChange = [](uint64_t, const char*, bool) {};
    // The explicit tuples with size_t{...} give all three elements one type, which a braced list
    // in a range-for needs. "user.big" must stay too large to be embedded: the damages that look
    // for a value object search the attributes of "one" for it.
    for (const auto& [owner, name, size] :
         {std::tuple{one_, "user.small", size_t{3}}, std::tuple{one_, "user.big", size_t{3 * kBlk}},
          std::tuple{dir_, "user.dir", size_t{700}}}) {
      const std::string value = Pattern(size, 9);
      ASSERT_EQ(InSession([&](Session* s) {
                  return KOLM_XattrSet(server(), s, owner, name, value, nullptr, noChange);
                }),
                TSK_OK);
    }
    // A pending value is a file "<id>x" in "unlinked" until its clunk.
    uint64_t pending = 0;
    ASSERT_EQ(Fiber([&] {
                return KOLM_XattrCreate(server(), volume_, 0, multi_, "user.pending", 0, 2 * kBlk,
                                        client_, false, 0, noChange, nullptr, &pending, nullptr);
              }),
              TSK_OK);
    // Writes the full 2 * kBlk bytes that the create announced. No call finishes the attribute
    // after that, so the value is still pending when the snapshots are taken.
    ASSERT_EQ(InSession([&](Session* s) {
                std::vector<char> buf;
                KOLMFileIOInfo io = PlainAt(&buf, 0, Pattern(2 * kBlk, 10), 0);
                return KOLM_XattrWriteWithTxn(server(), s, multi_, pending, &io, 0, true);
              }),
              TSK_OK);
    ASSERT_EQ(Lookup(KOLM_UNLINKED_DIR_OBJ_ID, std::to_string(pending) + "x"), pending);
    ASSERT_EQ(MakeSnapshot(1), TSK_OK);
    // Changes blocks 1 and 2 of "multi" after snapshot 1, so the live file and the snapshot differ
    // there and agree in the other blocks. The write to "one" after snapshot 2 does the same for
    // that file's only block.
    ASSERT_EQ(Write(multi_, kBlk, Pattern(2 * kBlk, 6)), TSK_OK);
    // The clone's target must exist before KOLMCloneFile, which takes its id. Being made after
    // snapshot 1, it is in snapshot 2 and the live tree but not in the volume clone.
    const uint64_t copy = NewFile("f-clone");
    ASSERT_EQ(
        InSession([&](Session* s) { return KOLMCloneFile(server(), volume_, 0, s, inner_, copy); }),
        TSK_OK);
    ASSERT_EQ(MakeSnapshot(2), TSK_OK);
    ASSERT_EQ(Write(one_, 0, Pattern(kBlk, 7)), TSK_OK);
    const uint64_t victim = NewFile("victim");
    ASSERT_EQ(Write(victim, 0, Pattern(2 * kBlk, 8)), TSK_OK);
    // After this the object small_ is reachable as "victim" and the name "small" is gone, so code
    // that wants that file by name must use the new one.
    ASSERT_EQ(Fiber([&] {
                return KOLMRename(server(), volume_, 0, KOLM_ROOT_OBJ_ID, "small", KOLM_ROOT_OBJ_ID,
                                  "victim", client_, false, false, 0);
              }),
              TSK_OK);
    // The renamed-over file, with its data, waits in "unlinked" for the collector.
    ASSERT_EQ(Lookup(KOLM_UNLINKED_DIR_OBJ_ID, std::to_string(victim)), victim);
    // Taken from snapshot 1, so the copy has none of the later changes: no "f-clone", the old
    // contents of "one" and "multi", and "small" still under its first name.
    ASSERT_EQ(
        Fiber([&] { return KOLMVolume::CloneVolume(server(), volume_, 1, "copy", cloneVolume_); }),
        TSK_OK);
  }

 public:
  // The functions take the fixture as an argument because the table is static and outlives any one
  // test. Call `apply` first and check its status: `finding` and `before` read what it noted, so
  // they give the right text only after it succeeded. Public, so that code outside the fixture can
  // name the type.
  struct Damage {
    // Letters and digits only, which keeps the names usable as gtest parameter names.
    const char* name;
    // Plants the damage in a session at the live snapshot.
    std::function<TSK_ReturnStatus(DamageBase*, Session*)> apply;
    // Its finding: the last the run records, whose text the errors hold.
    std::function<std::string(DamageBase*)> finding;
    // A finding the walk records before that one, if any.
    std::function<std::string(DamageBase*)> before = nullptr;
  };
  // Damage planted through a session's tree calls, each with its finding.
  static const std::vector<Damage>& TreeDamages();

 protected:
  // Rewrites the POSIX type of the entry `name` of `dir`.
  static TSK_ReturnStatus SetEntryType(Session* s, uint64_t dir, const char* name, uint8_t posix) {
    // Looks the entry up to learn its hash word, reads and decodes the record under that word,
    // changes the one field and stores it again under the same key. The target's stat is not
    // touched, which is what sets the two at odds. The first failing call decides the result, and
    // nothing is stored after it.
    uint64_t obj = 0;
    KOLMNameHash word = 0;
    TSK_ReturnStatus st =
        KOLM_LookupInCurDir(s, dir, name, std::strlen(name), false, &obj, &word, nullptr);
    const KOLMFileSysTreeKey key = KOLMFileSysTreeKey::Make(dir, KEY_DIRENT, word);
    KOLMFileSysTreeVal val;
    if (st == TSK_OK) {
      st = s->FSLookup(key, &val);
    }
    KOLMFileSysTreeValDir entry;
    if (st == TSK_OK) {
      st = KOLMFileSysTreeValDir::Decode(val.bytes, sizeof val.bytes, &entry);
    }
    uint32_t size = 0;
    if (st == TSK_OK) {
      entry.posix = posix;
      st = entry.Encode(val.bytes, sizeof val.bytes, &size);
    }
    return st == TSK_OK ? s->FSInsertRange(key, val) : st;
  }

  // The first attribute of `owner` whose value is an object of its own.
  static TSK_ReturnStatus StoredValue(Session* s, uint64_t owner, KOLMFileSysTreeValExtAttr* x) {
    // Walks all hash words of the owner's attribute records, from 0 to the largest 64-bit value,
    // and stops at the first one not embedded. Rely on `*x` only when the result is TSK_OK: a
    // search that fails may leave the last embedded attribute it decoded there.
    KOLMFSExtentCache::StackedIterator it;
    TSK_ReturnStatus st = s->FSScan(KOLMFileSysTreeKey::Make(owner, KEY_XATTR_DIR, 0),
                                    KOLMFileSysTreeKey::Make(owner, KEY_XATTR_DIR, ~uint64_t{0}), &it);
    while (st == TSK_OK && !it.AtEnd()) {
      const KOLMFileSysInterval& cur = it.Current();
      // The order of the tests matters: the key type says whether the value is an attribute record
      // at all, and `embedded` means something only once Decode has filled `x`.
      if (cur.start.type() == KEY_XATTR_DIR &&
          KOLMFileSysTreeValExtAttr::Decode(cur.value.bytes, sizeof cur.value.bytes, x) == TSK_OK &&
          !x->embedded) {
        return TSK_OK;
      }
      st = it.AdvanceThroughUndefined();
    }
    // Leaving the loop with TSK_OK means that the records ran out, which becomes TSK_NOT_FOUND; an
    // error from the scan or the advance is passed on as it is.
    return st == TSK_OK ? TSK_NOT_FOUND : st;
  }

  // A further link `name` in the root to "one" under the hash word `word`, whatever the
  // name's hash, with its back pointer and both link counts.
  TSK_ReturnStatus LinkOneUnder(Session* s, const char* name, uint64_t word) {
    // Leaves everything but the hash word consistent, so that the word is the only thing for the
    // check to report. `word` is used as given in both the entry and the back pointer; if they
    // differed, the check would find a broken pair instead.
    KOLMFileSysTreeValDir rec;
    rec.objId = one_;
    rec.posix = KOLM_DT_REG;
    rec.name = name;
    KOLMFileSysTreeVal v;
    uint32_t size = 0;
    TSK_ReturnStatus st = rec.Encode(v.bytes, sizeof v.bytes, &size);
    if (st == TSK_OK) {
      st = s->FSInsertRange(KOLMFileSysTreeKey::Make(KOLM_ROOT_OBJ_ID, KEY_DIRENT, word), v);
    }
    if (st == TSK_OK) {
      st = KOLMInsertDirPtrEntry(s, KOLM_ROOT_OBJ_ID, word, one_);
    }
    // The target gains a name and the root gains an entry, and a directory's count rises for a
    // file entry too. The uint64_t{...} gives both list elements the same type. A failure on the
    // first id skips the second.
    for (const uint64_t id : {one_, uint64_t{KOLM_ROOT_OBJ_ID}}) {
      KOLMFSNodeCache::Entry* node = nullptr;
      KOLMFileSysTreeVal* stat = nullptr;
      if (st == TSK_OK) {
        // `stat` points at the record of the held node, so AddNlink changes it in place and no
        // insert follows.
        st = KOLMHoldNode(s, id, true, &node, &stat);
      }
      if (st == TSK_OK) {
        AddNlink(stat, 1);
      }
    }
    return st;
  }

  // The live snapshot's record.
  TSK_ReturnStatus LiveRecord(Session* s, KOLMVolSnapTreeValSnapInfo* info) {
    // Snapshot 0 is the live one, the same 0 that the findings print after the volume id.
    return KOLMVolSnapTreeNS::VolSnapView(s).LookupSnapshot(volume_, 0, info);
  }

  // Expects the true count in value_, noted before the damage, and the amount planted in `delta`.
  // With value_ 500 and delta -1 the text says actual=499, expected=500.
  std::string NumBlksFinding(int64_t delta) const {
    return "ERROR: snap(" + KOLMUUIDToString(volume_) +
           ":0).numBlks is corrupted, actual=" + std::to_string(value_ + delta) +
           ", expected=" + std::to_string(value_);
  }

  // What an application noted for its finding.
  KOLMFileSysTreeKey key_;
  KOLMFileSysTreeVal val_;
  // What this holds depends on the damage: a block count, the next object id or the id of a value
  // object. Signed, so that NumBlksFinding can add a negative delta.
  int64_t value_ = 0;
  uint64_t word_ = 0;
  uint64_t id_ = 0;

  const ZARNUUID client_ = fstest::Uuid(0xc11e, 0x47);
  const ZARNUUID cloneVolume_ = fstest::Uuid(0x0c10e, 0x0c10e);
  // Zero until Populate has made the objects. dir_ is "d" and inner_ is "d/f".
  uint64_t empty_ = 0, small_ = 0, one_ = 0, multi_ = 0, dir_ = 0, inner_ = 0;
};

// Built once, on the first call, and valid until the program ends. Apart from the planted fault,
// an entry keeps the records around it in step (link counts, name sums, object counts), since
// anything left behind would add findings of its own. A new entry should note in the fixture's
// members whatever its text needs, because the lambdas capture nothing.
inline const std::vector<DamageBase::Damage>& DamageBase::TreeDamages() {
  using T = DamageBase;
  static const std::vector<Damage> damages = {
      {"StatBlocks",
       [](T* t, Session* s) {
         KOLMFileSysTreeValStat stat;
         TSK_ReturnStatus st = KOLMGetStat(s, t->inner_, &stat);
         // Notes the right value; the stored one becomes one more, so value_ + 1 is the actual
         // figure in the text.
         t->value_ = static_cast<int64_t>(stat.blocks);
         return st == TSK_OK ? SetStatField(s, t->inner_, KOLMFileSysTreeValStat::kBlocksOffset,
                                            stat.blocks + 1)
                             : st;
       },
       [](T* t) {
         return "ERROR: stat(" + std::to_string(t->inner_) +
                ").blocks is corrupted, actual=" + std::to_string(t->value_ + 1) +
                ", expected=" + std::to_string(t->value_);
       }},
      {"EntryNamingNoObject",
       [](T* t, Session* s) {
         // The root's link count follows, as a create would leave it.
         KOLMFSNodeCache::Entry* root = nullptr;
         TSK_ReturnStatus st = s->FSGetExcl(KOLM_ROOT_OBJ_ID, &root, true);
         KOLMFileSysTreeKey key;
         if (st == TSK_OK) {
           // No stat record and no back pointer are made for kGhost. The call reports through
           // `key` the hash word it used, which the finding needs.
           st = KOLMInsertDirEntry(t->server(), s, 0100644, KOLM_ROOT_OBJ_ID, kGhost, "ghost", 5,
                                   false, &key);
         }
         if (st == TSK_OK) {
           AddNlink(KOLMNodeStat(s, root), 1);
           t->word_ = key.word1();
         }
         return st;
       },
       [](T* t) {
         return "ERROR: stat of objId - " + std::to_string(kGhost) +
                " named by dirent(2,KEY_DIRENT," + HashWordText(t->word_) +
                "), actual=none, expected=a stat record";
       }},
      {"BackPointerWithoutEntry",
       [](T* t, Session* s) {
         // Claims an entry in the root under hash 0x12345, index 0, where none was made. "d/f"
         // keeps its real back pointer beside this one.
         t->word_ = KOLMNameHashWord(0x12345, 0);
         return KOLMInsertDirPtrEntry(s, KOLM_ROOT_OBJ_ID, t->word_, t->inner_);
       },
       [](T* t) {
         // A back pointer's own key word is a hash of the parent id and the entry's word. Index 0
         // is right as long as no other back pointer of the same object has that hash.
         const uint64_t keyWord = KOLMNameHashWord(KOLMDirPtrHash(KOLM_ROOT_OBJ_ID, t->word_), 0);
         return "ERROR: dirent(2,KEY_DIRENT," + HashWordText(t->word_) + ") of back pointer(" +
                std::to_string(t->inner_) + ",KEY_DIR_PTR," + HashWordText(keyWord) +
                "), actual=none, expected=objId - " + std::to_string(t->inner_);
       }},
      {"EntryWithoutBackPointer",
       [](T* t, Session* s) {
         // The parent and the word are read before the deletion, which needs both. The entry in
         // "d" stays, and so does the link count.
         uint64_t parent = 0;
         KOLMNameHash word = 0;
         TSK_ReturnStatus st = KOLMLookupParentDir(s, t->inner_, &parent, &word);
         t->word_ = word;
         return st == TSK_OK ? KOLMDeleteBackPtr(s, t->inner_, parent, word) : st;
       },
       [](T* t) {
         return "ERROR: back pointers of objId - " + std::to_string(t->inner_) + " to dirent(" +
                std::to_string(t->dir_) + ",KEY_DIRENT," + HashWordText(t->word_) +
                "), actual=0, expected=1";
       }},
      {"OrphanStat",
       [](T* t, Session* s) {
         // An id handed out (and counted) as a create takes one.
         TSK_ReturnStatus st = KOLM_GetObjectId(t->server(), t->volume_, 0, s, &t->id_);
         // Since the id came from KOLM_GetObjectId, the next id and the object count agree with
         // the new record; only a name is lacking.
         return st == TSK_OK ? KOLM_InsertFSNode(t->server(), s, t->volume_, t->id_, 0, 0,
                                                 0100644, 0, 0, KOLM_OBJ_FILE)
                             : st;
       },
       [](T* t) {
         return "ERROR: Did not find dirent corresponding to stat for objId - " +
                std::to_string(t->id_);
       }},
      {"FileStatWithDirectoryEntry",
       [](T* t, Session* s) { return SetEntryType(s, t->dir_, "f", KOLM_DT_DIR); },
       [](T* t) {
         return "ERROR: Detected mismatch between stat and file posix type for objId - " +
                std::to_string(t->inner_);
       }},
      {"AccessCountOf400",
       [](T*, Session* s) {
         // Access counts lie under one shared object id, with the counted object's id as the last
         // part of the key. 400 must be an id that the populated volume doesn't reach.
         KOLMFileSysTreeValAccessCount count;
         count.readcount = 1;
         KOLMFileSysTreeVal val;
         count.Encode(val.bytes);
         return s->FSInsertRange(
             KOLMFileSysTreeKey::Make(KOLM_ACCESS_COUNT_OBJ_ID, KEY_ACCESS_COUNT, 400), val);
       },
       [](T*) {
         return std::string("ERROR: Extra access count entry of non-existing objId - 400");
       }},
      {"AntiVirusRecordOf400",
       [](T*, Session* s) {
         // Unlike the access count, this record is keyed by the object itself, so 400 stands in
         // the first part of the key.
         KOLMFileSysTreeValAV av;
         av.fileAVStatus = KOLM_AV_NOT_SCANNED;
         KOLMFileSysTreeVal val;
         av.Encode(val.bytes);
         return s->FSInsertRange(KOLMFileSysTreeKey::Make(400, KEY_AV_METADATA, 0), val);
       },
       [](T*) {
         return std::string("ERROR: Extra anti-virus metadata entry of non-existing objId - 400");
       }},
      {"AttributeNamingNoDataObject",
       [](T* t, Session* s) {
         // The owner's name sum follows, as an attribute create would leave it.
         KOLMFileSysTreeValExtAttr x;
         x.dataId = kGhost + 2;
         x.name = "user.ghost";
         KOLMFileSysTreeVal val;
         uint32_t size = 0;
         TSK_ReturnStatus st = x.Encode(val.bytes, sizeof val.bytes, &size);
         t->word_ = KOLMNameHashWord(KOLM_GetHashForName(x.name.data(), x.name.size()), 0);
         if (st == TSK_OK) {
           st = s->FSInsertRange(KOLMFileSysTreeKey::Make(t->inner_, KEY_XATTR_DIR, t->word_), val);
         }
         KOLMFSNodeCache::Entry* node = nullptr;
         KOLMFileSysTreeVal* stat = nullptr;
         if (st == TSK_OK) {
           st = KOLMHoldNode(s, t->inner_, true, &node, &stat);
         }
         if (st == TSK_OK) {
           // The stat holds a 32-bit little-endian sum over the owner's attributes of name length
           // plus one. "user.ghost" has 10 characters, so 11 is added; without this the sum would
           // be a second fault.
           uint8_t* field = stat->bytes + KOLMFileSysTreeValStat::kXattrOffset;
           KOLMStoreLE32(field, KOLMLoadLE32(field) + static_cast<uint32_t>(x.name.size() + 1));
         }
         return st;
       },
       [](T* t) {
         return "ERROR: extattr(" + std::to_string(t->inner_) + ",KEY_XATTR_DIR," +
                HashWordText(t->word_) + ") names objId - " + std::to_string(kGhost + 2) +
                ", actual=no stat, expected=type 4";
       }},
      {"AttributeValueNamedTwice",
       [](T* t, Session* s) {
         // A second attribute of the owner of "user.big" names its value object.
         KOLMFSExtentCache::StackedIterator it;
         TSK_ReturnStatus st =
             s->FSScan(KOLMFileSysTreeKey::Make(t->one_, KEY_XATTR_DIR, 0),
                       KOLMFileSysTreeKey::Make(t->one_, KEY_XATTR_DIR, ~uint64_t{0}), &it);
         KOLMFileSysTreeValExtAttr x;
         bool found = false;
         // Does not advance once the record is found. `x` then keeps the decoded attribute of
         // "user.big" for reuse below.
         while (st == TSK_OK && !it.AtEnd() && !found) {
           const KOLMFileSysInterval& cur = it.Current();
           if (cur.start.type() == KEY_XATTR_DIR &&
               KOLMFileSysTreeValExtAttr::Decode(cur.value.bytes, sizeof cur.value.bytes, &x) ==
                   TSK_OK &&
               !x.embedded) {
             found = true;
           } else {
             st = it.AdvanceThroughUndefined();
           }
         }
         if (st == TSK_OK && !found) {
           st = TSK_NOT_FOUND;
         }
         t->value_ = static_cast<int64_t>(x.dataId);
         // Only the name changes, so the new record still carries the data id of "user.big". The
         // value object itself is left as it was.
         x.name = "user.twin";
         KOLMFileSysTreeVal val;
         uint32_t size = 0;
         if (st == TSK_OK) {
           st = x.Encode(val.bytes, sizeof val.bytes, &size);
         }
         t->word_ = KOLMNameHashWord(KOLM_GetHashForName(x.name.data(), x.name.size()), 0);
         if (st == TSK_OK) {
           st = s->FSInsertRange(KOLMFileSysTreeKey::Make(t->one_, KEY_XATTR_DIR, t->word_), val);
         }
         KOLMFSNodeCache::Entry* node = nullptr;
         KOLMFileSysTreeVal* stat = nullptr;
         if (st == TSK_OK) {
           st = KOLMHoldNode(s, t->one_, true, &node, &stat);
         }
         if (st == TSK_OK) {
           // "user.twin" has 9 characters, so the owner's name sum grows by 10.
           uint8_t* field = stat->bytes + KOLMFileSysTreeValStat::kXattrOffset;
           KOLMStoreLE32(field, KOLMLoadLE32(field) + static_cast<uint32_t>(x.name.size() + 1));
         }
         return st;
       },
       [](T* t) {
         return "ERROR: extattr entries naming objId - " + std::to_string(t->value_) +
                ", actual=2, expected=1";
       }},
      {"DetachedTwoDirectoryLoop",
       [](T* t, Session* s) {
         // "a" in the root and "b" in it; then "a" is named from "b" instead of the root.
         uint64_t a = 0, b = 0;
         // Both directories end up with an entry and a back pointer, so only a walk down from the
         // root can tell that they are cut off. Linking "a" into "b" before the root's entry is
         // removed means that "a" has a name at every step. The expected text names "b".
         TSK_ReturnStatus st = t->MakeObject(s, KOLM_ROOT_OBJ_ID, "a", KOLM_OBJ_DIR, 0755, &a);
         if (st == TSK_OK) {
           st = t->MakeObject(s, a, "b", KOLM_OBJ_DIR, 0755, &b);
         }
         if (st == TSK_OK) {
           st = t->Link(s, b, "a", a);
         }
         uint64_t obj = 0;
         KOLMNameHash word = 0;
         if (st == TSK_OK) {
           // The removal goes by hash word, not by name, so the word of the root's entry is looked
           // up first.
           st = KOLM_LookupInCurDir(s, KOLM_ROOT_OBJ_ID, "a", 1, false, &obj, &word, nullptr);
         }
         KOLMFSNodeCache::Entry* rootNode = nullptr;
         KOLMFSNodeCache::Entry* aNode = nullptr;
         if (st == TSK_OK) {
           // Both nodes are locked together, and the removal takes them in the same order: the
           // parent, then the object losing its name.
           st = KOLMLockNodePair(s, KOLM_ROOT_OBJ_ID, a, &rootNode, &aNode);
         }
         if (st == TSK_OK) {
           st = KOLMRemoveDirEnt(s, rootNode, aNode, word);
         }
         t->id_ = b;
         return st;
       },
       [](T* t) {
         return "ERROR: directory objId - " + std::to_string(t->id_) +
                " reached from the root, actual=no, expected=yes";
       }},
      {"PosixType3", [](T* t, Session* s) { return SetEntryType(s, t->dir_, "one-link", 3); },
       [](T*) { return std::string("ERROR: Invalid posix type found - 3"); }},
      {"FileRecordWithoutStat",
       [](T* t, Session* s) {
         // The key and value are kept in the fixture because the finding prints the whole record.
         // The key's id is 900003, for which no stat exists.
         KOLMFileSysTreeValEmbedded e;
         e.data = "abc";
         uint32_t size = 0;
         TSK_ReturnStatus st = e.Encode(t->val_.bytes, sizeof t->val_.bytes, &size);
         t->key_ = KOLMFileSysTreeKey::Make(kGhost + 3, KEY_FILE, 0);
         return st == TSK_OK ? s->FSInsertRange(t->key_, t->val_) : st;
       },
       [](T* t) {
         std::ostringstream os;
         os << "ERROR: Did not find stat entry for key - (" << kGhost + 3 << ",KEY_FILE,0) val - "
            << KOLMFileSysTreeValPair{t->key_, t->val_};
         return os.str();
       }},
      {"BackPointerToNoDirectory",
       [](T* t, Session* s) {
         // Two findings come from this one record: the parent directory doesn't exist, which is
         // recorded first and given by `before`, and the entry it points to is missing.
         t->word_ = KOLMNameHashWord(0x4321, 0);
         return KOLMInsertDirPtrEntry(s, kGhost + 4, t->word_, t->inner_);
       },
       [](T* t) {
         const uint64_t keyWord = KOLMNameHashWord(KOLMDirPtrHash(kGhost + 4, t->word_), 0);
         return "ERROR: dirent(" + std::to_string(kGhost + 4) + ",KEY_DIRENT," +
                HashWordText(t->word_) + ") of back pointer(" + std::to_string(t->inner_) +
                ",KEY_DIR_PTR," + HashWordText(keyWord) + "), actual=none, expected=objId - " +
                std::to_string(t->inner_);
       },
       [](T* t) {
         return "ERROR: Did not find parent directory for objId - " + std::to_string(t->inner_);
       }},
      {"AttributeDataObjectWithoutEntry",
       [](T* t, Session* s) {
         // Made like the orphan file above but with the attribute type, so the check looks for an
         // attribute naming it and not for a directory entry.
         TSK_ReturnStatus st = KOLM_GetObjectId(t->server(), t->volume_, 0, s, &t->id_);
         return st == TSK_OK ? KOLM_InsertFSNode(t->server(), s, t->volume_, t->id_, 0, 0,
                                                 0100644, 0, 0, KOLM_OBJ_XATTR)
                             : st;
       },
       [](T* t) {
         return "ERROR: Did not find extattr corresponding to xattr stat for objId - " +
                std::to_string(t->id_);
       }},
      {"ValueObjectWithTwoLinks",
       [](T* t, Session* s) {
         KOLMFileSysTreeValExtAttr x;
         TSK_ReturnStatus st = StoredValue(s, t->one_, &x);
         // Read before the status is tested; if the search failed, the steps after it are skipped
         // and the id is never used.
         t->id_ = x.dataId;
         KOLMFileSysTreeValStat stat;
         if (st == TSK_OK) {
           st = KOLMGetStat(s, t->id_, &stat);
         }
         return st == TSK_OK ? SetStatField(s, t->id_, KOLMFileSysTreeValStat::kNlinkOffset,
                                            stat.nlink + 1)
                             : st;
       },
       [](T* t) {
         // The fixed figures rest on a value object having one link when it is made, for the
         // attribute that names it.
         return "ERROR: stat(" + std::to_string(t->id_) +
                ").nlink is corrupted, actual=2, expected=1";
       }},
      {"ValueObjectNamedByAnEntry",
       [](T* t, Session* s) {
         // A hard link "v" in the root to the value of "user.big", counted as links count.
         KOLMFileSysTreeValExtAttr x;
         // Link makes a complete hard link, which raises the object's count from 1 to 2. That
         // gives the link count finding first, then the one about the entry naming an attribute's
         // value.
         TSK_ReturnStatus st = StoredValue(s, t->one_, &x);
         t->id_ = x.dataId;
         return st == TSK_OK ? t->Link(s, KOLM_ROOT_OBJ_ID, "v", t->id_) : st;
       },
       [](T* t) {
         return "ERROR: xattr objId - " + std::to_string(t->id_) +
                " named by dirents, actual=1, expected=0";
       },
       [](T* t) {
         return "ERROR: stat(" + std::to_string(t->id_) +
                ").nlink is corrupted, actual=2, expected=1";
       }},
      {"AttributeOfNoObject",
       [](T* t, Session* s) {
         // Embedded, so that no value object is missing, and filed under the proper hash of its
         // name, so that the absent owner is the only fault. With no owner stat there is no name
         // sum to raise.
         KOLMFileSysTreeValExtAttr x;
         x.embedded = true;
         x.name = "user.lost";
         uint32_t size = 0;
         TSK_ReturnStatus st = x.Encode(t->val_.bytes, sizeof t->val_.bytes, &size);
         t->key_ = KOLMFileSysTreeKey::Make(
             kGhost + 6, KEY_XATTR_DIR,
             KOLMNameHashWord(KOLM_GetHashForName(x.name.data(), x.name.size()), 0));
         return st == TSK_OK ? s->FSInsertRange(t->key_, t->val_) : st;
       },
       [](T* t) {
         std::ostringstream os;
         os << "ERROR: Did not find stat entry for key - " << KOLMFileSysKeyText(t->key_)
            << " val - " << KOLMFileSysTreeValPair{t->key_, t->val_};
         return os.str();
       }},
      {"EntryUnderAnotherNamesHash",
       [](T* t, Session* s) {
         t->word_ = KOLMNameHashWord(0x5500, 0);
         return t->LinkOneUnder(s, "again", t->word_);
       },
       [](T* t) {
         std::ostringstream os;
         // The literal 0x5500 must match the hash planted above. std::hex comes after the entry's
         // text and affects only the computed hash that ends the line.
         os << "ERROR: dirent(2,KEY_DIRENT," << HashWordText(t->word_)
            << ") name hash, actual=0x5500, expected=0x" << std::hex
            << KOLM_GetHashForName("again", 5);
         return os.str();
       }},
      {"EntryUnderHashWordOne",
       [](T* t, Session* s) { return t->LinkOneUnder(s, "again", 1); },
       [](T*) {
         // Here the whole word is judged, not the hash against the name: 1 lies below 2, the
         // smallest word the check accepts for an entry.
         return "ERROR: dirent(2,KEY_DIRENT," + HashWordText(1) +
                ") hash word, actual=1, expected=2 or more";
       }},
      {"ObjectAtOrAboveNextObjId",
       [](T* t, Session* s) {
         // "high" in the root, its id one the snapshot never handed out.
         KOLMVolSnapTreeValSnapInfo info;
         // nextObjId is noted before anything is added. The object then gets all that a create
         // would give it: entry, stat, back pointer, link count and object count. Only the source
         // of its id is wrong.
         TSK_ReturnStatus st = t->LiveRecord(s, &info);
         t->value_ = static_cast<int64_t>(info.nextObjId);
         KOLMFSNodeCache::Entry* root = nullptr;
         if (st == TSK_OK) {
           st = s->FSGetExcl(KOLM_ROOT_OBJ_ID, &root, true);
         }
         KOLMFileSysTreeKey key;
         if (st == TSK_OK) {
           st = KOLMInsertDirEntry(t->server(), s, 0100644, KOLM_ROOT_OBJ_ID, kGhost + 7, "high", 4,
                                   false, &key);
         }
         if (st == TSK_OK) {
           st = KOLM_InsertFSNode(t->server(), s, t->volume_, kGhost + 7, 0, 0, 0100644, 0, 0,
                                  KOLM_OBJ_FILE);
         }
         if (st == TSK_OK) {
           st = KOLMInsertDirPtrEntry(s, KOLM_ROOT_OBJ_ID, key.word1(), kGhost + 7);
         }
         if (st == TSK_OK) {
           AddNlink(KOLMNodeStat(s, root), 1);
           // The object count is raised by hand because this id didn't come from KOLM_GetObjectId,
           // which would have counted it.
           st = s->SnapCacheUpdateCounts(t->volume_, 0, 1, 0, false, nullptr);
         }
         return st;
       },
       [](T* t) {
         return "ERROR: snap(" + KOLMUUIDToString(t->volume_) +
                ":0).nextObjId is corrupted, actual=" + std::to_string(t->value_) +
                ", expected=more than " + std::to_string(kGhost + 7);
       }},
      {"EmbeddedDataOffBlockZero",
       [](T* t, Session* s) {
         KOLMFileSysTreeValEmbedded e;
         e.data = "abc";
         uint32_t size = 0;
         TSK_ReturnStatus st = e.Encode(t->val_.bytes, sizeof t->val_.bytes, &size);
         // The file "empty" has no data of its own, so this record is its only one. The two 3s in
         // the finding are unrelated: one is the length of "abc", the other the file block in this
         // key.
         t->key_ = KOLMFileSysTreeKey::Make(t->empty_, KEY_FILE, 3);
         return st == TSK_OK ? s->FSInsertRange(t->key_, t->val_) : st;
       },
       [](T* t) {
         return "ERROR: embedded data" + KOLMFileSysKeyText(t->key_) +
                ", actual=3 bytes at file block 3, expected=at most " +
                std::to_string(KOLMDefaultEmbeddingThreshold) + " bytes at file block 0";
       }},
      {"EntryInAFile",
       [](T* t, Session* s) {
         // "x" in the file "empty" names "d/f", with its back pointer and link.
         KOLMFileSysTreeKey key;
         // Entry, back pointer and the target's link count agree with each other, so the fault is
         // only that the parent is a file. The parent's own count is not raised, unlike the root's
         // in LinkOneUnder.
         TSK_ReturnStatus st = KOLMInsertDirEntry(t->server(), s, 0100644, t->empty_, t->inner_,
                                                  "x", 1, false, &key);
         t->word_ = key.word1();
         if (st == TSK_OK) {
           st = KOLMInsertDirPtrEntry(s, t->empty_, t->word_, t->inner_);
         }
         KOLMFSNodeCache::Entry* node = nullptr;
         KOLMFileSysTreeVal* stat = nullptr;
         if (st == TSK_OK) {
           st = KOLMHoldNode(s, t->inner_, true, &node, &stat);
         }
         if (st == TSK_OK) {
           AddNlink(stat, 1);
         }
         return st;
       },
       [](T* t) {
         return "ERROR: dirent(" + std::to_string(t->empty_) + ",KEY_DIRENT," +
                HashWordText(t->word_) + ") lies in objId - " + std::to_string(t->empty_) +
                ", actual=type 0, expected=a directory";
       }},
      {"SharedCountBelowZero",
       [](T* t, Session* s) {
         // A rewritten record's counters add to the stored ones: -(shared + 1) leaves -1.
         KOLMVolSnapTreeValSnapInfo info;
         TSK_ReturnStatus st = t->LiveRecord(s, &info);
         KOLMVolSnapTreeValSnapInfo delta = info;
         delta.numBlks = 0;
         delta.numObjs = 0;
         // For an integer x, ~x equals -x - 1, so adding it always leaves -1: with 7 shared blocks
         // the delta is -8. The block and object counters are zeroed above because they would be
         // added as well, and so doubled.
         delta.sharedBlks = ~info.sharedBlks;
         return st == TSK_OK ? KOLMVolSnapTreeNS::VolSnapView(s).UpdateSnapshot(delta, false) : st;
       },
       [](T* t) {
         return "ERROR: snap(" + KOLMUUIDToString(t->volume_) +
                ":0).numSharedBlks is corrupted, actual=-1, expected=0 or more";
       }},
      {"AttributeUnderAnotherNamesHash",
       [](T* t, Session* s) {
         // An embedded attribute of "d/f" under a hash not its name's, its owner's name sum
         // following.
         KOLMFileSysTreeValExtAttr x;
         // Embedded, so the damage needs no value object; the finding is about the name's hash
         // alone.
         x.embedded = true;
         x.name = "user.h";
         uint32_t size = 0;
         TSK_ReturnStatus st = x.Encode(t->val_.bytes, sizeof t->val_.bytes, &size);
         t->word_ = KOLMNameHashWord(0x5500, 0);
         if (st == TSK_OK) {
           st = s->FSInsertRange(KOLMFileSysTreeKey::Make(t->inner_, KEY_XATTR_DIR, t->word_),
                                 t->val_);
         }
         KOLMFSNodeCache::Entry* node = nullptr;
         KOLMFileSysTreeVal* stat = nullptr;
         if (st == TSK_OK) {
           st = KOLMHoldNode(s, t->inner_, true, &node, &stat);
         }
         if (st == TSK_OK) {
           // "user.h" has 6 characters, so the sum grows by 7.
           uint8_t* field = stat->bytes + KOLMFileSysTreeValStat::kXattrOffset;
           KOLMStoreLE32(field, KOLMLoadLE32(field) + static_cast<uint32_t>(x.name.size() + 1));
         }
         return st;
       },
       [](T* t) {
         std::ostringstream os;
         // The object id is written before std::hex and so stays decimal, as the check prints it.
         os << "ERROR: extattr(" << t->inner_ << ",KEY_XATTR_DIR," << HashWordText(t->word_)
            << ") name hash, actual=0x5500, expected=0x" << std::hex
            << KOLM_GetHashForName("user.h", 6);
         return os.str();
       }},
      {"NumBlksOneMore",
       [](T* t, Session* s) {
         KOLMVolSnapTreeValSnapInfo info;
         TSK_ReturnStatus st = t->LiveRecord(s, &info);
         // Noted before the change, as the figure the check should arrive at. The update then adds
         // 1 to the block count and nothing to the object count, though no block was allocated.
         t->value_ = info.numBlks;
         return st == TSK_OK ? s->SnapCacheUpdateCounts(t->volume_, 0, 0, 1, false, nullptr) : st;
       },
       [](T* t) { return t->NumBlksFinding(1); }},
      {"NumBlksOneLess",
       [](T* t, Session* s) {
         KOLMVolSnapTreeValSnapInfo info;
         TSK_ReturnStatus st = t->LiveRecord(s, &info);
         // The mirror of the case above: the count drops by one while no block is freed, so a
         // check that noticed only an excess would miss it.
         t->value_ = info.numBlks;
         return st == TSK_OK ? s->SnapCacheUpdateCounts(t->volume_, 0, 0, -1, false, nullptr) : st;
       },
       [](T* t) { return t->NumBlksFinding(-1); }},
  };
  return damages;
}

}  // namespace fsckdamage
