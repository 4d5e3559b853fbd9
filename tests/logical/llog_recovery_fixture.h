// Fixture of the replay tests: the logical-log fixture, plus a snapshot
// whose record names a file-system tree (the replay gives file-system changes
// the trees of their snapshots' records), committed sessions of one stat
// change and one reference delta each, and stores opened from a directory
// by a fresh manager, so that a store another process changed is read from
// its files and not from this process's caches.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kolm/logical/llog.h"
#include "kolm/logical/log_record.h"
#include "kolm/logical/session.h"
#include "kolm/storage/chunk.h"
#include "kolm/trees/btree_iterator.h"
#include "kolm/trees/vol_snap_tree.h"
#include "tests/logical/llog_fixture.h"
#include "tests/support/crash_child.h"

class RecoveryTest : public ReopenFixture<LLogTest> {
 protected:
  static constexpr uint64_t kSnapId = 0;

  // A formatted store with one file-system tree and the snapshot record
  // naming it, written back; then nothing of it stays open in this process.
  void PrepareStore(uint64_t* root) {
    CreateStore();
    *root = NewFSTree();
    OnFiber([&] {
      EXPECT_EQ(Commit([&](KOLMLogical::Txn* t) { return PutSnapshot(t, *root); }), TSK_OK);
      EXPECT_EQ(llog()->Flush(false, false), TSK_OK);
    });
    dir_path_ = dir_.path();
    Shutdown();
  }

  // The snapshot record of (TestVolume(), kSnapId) naming `root`.
  TSK_ReturnStatus PutSnapshot(KOLMLogical::Txn* t, uint64_t root) {
    KOLMVolSnapTreeVal val;
    const KOLMVolSnapTreeValSnapInfo info =
        KOLMVolSnapTreeValSnapInfo::New(TestVolume(), kSnapId, root, KOLMTimeStamp{});
    TSK_ReturnStatus status = info.Encode(&val);
    if (status != TSK_OK) {
      return status;
    }
    const KOLMVolSnapTreeKey key = KOLMVolSnapTreeKey::Make(TestVolume(), true, kSnapId);
    return t->cache.volSnap.InsertInterval({Mcs()->GetUUID(), key},
                                           KOLMVolSnapInterval::Defined(key, val),
                                           Mcs()->Tree<KOLMVolSnapTree>());
  }

  // Session `id`: the stat of object id (size id) and one reference on block id.
  TSK_ReturnStatus CommitSession(const std::shared_ptr<KOLMFileSysTree>& tree, uint64_t id) {
    return Commit([&](KOLMLogical::Txn* t) {
      TSK_ReturnStatus status = InsertStat(t, tree, id, id, kSnapId);
      return status == TSK_OK ? AddDataRef(t, id, 1, 1) : status;
    });
  }

  // Whether session `id` is in the store, whole (*whole false when only one
  // of its two changes is). On a fiber.
  bool SessionPresent(const std::shared_ptr<KOLMFileSysTree>& tree, uint64_t id, bool* whole) {
    uint64_t size = 0;
    const TSK_ReturnStatus s = ReadStat(tree, id, &size, kSnapId);
    int64_t count = 0;
    EXPECT_EQ(RefCountOf(id, &count), TSK_OK);
    const bool stat = s == TSK_OK && size == id;
    EXPECT_TRUE(s == TSK_OK || s == TSK_NOT_FOUND) << "session " << id;
    *whole = stat == (count == 1);
    return stat;
  }

  // A fresh manager (when none runs) and a server started on the store of
  // `uuid` in `dir`: the physical log replays, then the logical log. `be`
  // (owned by the server) replaces the file back end.
  TSK_ReturnStatus OpenExisting(const std::string& dir, const ZARNUUID& uuid,
                                KOLMObjStoreBackend::FileBE* be = nullptr,
                                KOLMCrashPoint crashPoint = KOLMCrashPoint_None,
                                bool backgroundWriteBack = false) {
    ReopenOptions options;
    options.be = be;
    options.crashPoint = crashPoint;
    options.backgroundWriteBack = backgroundWriteBack;
    const TSK_ReturnStatus status = ReopenFixture<LLogTest>::OpenExisting(dir, uuid, options);
    if (status == TSK_OK) {
      OnFiber([&] {
        KOLMChunkStore* s = nullptr;
        EXPECT_EQ(server_->FindDataChunkStore(0, &s), TSK_OK);
        dcsOpen_ = s;
        EXPECT_EQ(server_->FindMetaChunkStore(&s), TSK_OK);
        mcsOpen_ = s;
      });
    }
    return status;
  }

  // Stops a server OpenExisting started and ends the manager, so that the
  // next open reads the files again.
  TSK_ReturnStatus CloseExisting(bool softCrash = false) {
    const TSK_ReturnStatus status = ReopenFixture<LLogTest>::CloseExisting(softCrash);
    dcsOpen_ = mcsOpen_ = nullptr;
    return status;
  }

  // The stores of the running server.
  KOLMChunkStore* Dcs() const { return dcsOpen_ != nullptr ? dcsOpen_ : dataStore(); }
  KOLMChunkStore* Mcs() const { return mcsOpen_ != nullptr ? mcsOpen_ : metaStore(); }

  // A reference-count delta on [blk, blk + n) of the data store.
  TSK_ReturnStatus AddDataRef(KOLMLogical::Txn* txn, uint64_t blk, uint64_t n, int64_t delta) {
    const KOLMRefExtentCache::Key key{Dcs()->GetUUID(), KOLMRefCountTreeKey::Make(blk)};
    return txn->cache.ref.AggregateInsert(
        key,
        KOLMRefCountInterval::Defined(KOLMRefCountTreeKey::Make(blk),
                                      KOLMRefCountTreeVal::Make(n, delta)),
        Dcs()->Tree<KOLMRefCountTree>());
  }
  // The count of `blk` in the data store's tree, 0 without a record.
  TSK_ReturnStatus RefCountOf(uint64_t blk, int64_t* count) {
    KOLMPhysicalTxn ro(server_->GetPhysicalLog(), false, KOLMDefaultPagesPerROTxn, true);
    KOLMRefCountTreeKey k;
    KOLMRefCountTreeVal v;
    const TSK_ReturnStatus status = Dcs()->Tree<KOLMRefCountTree>()->LookupRange(
        &ro, KOLMRefCountTreeKey::Make(blk), KOLMRefCountTreeKey::Make(blk + 1), &k, &v);
    *count = 0;
    if (status == TSK_NOT_FOUND) {
      return TSK_OK;
    }
    if (status == TSK_OK) {
      *count = v.count();
    }
    return status;
  }

  // Every record of the file-system tree at `root`, the data store's
  // reference counts and the metadata store's volume and snapshot records,
  // one line each. On a fiber.
  std::string DumpTrees(uint64_t root) {
    std::ostringstream out;
    std::shared_ptr<KOLMFileSysTree> tree;
    EXPECT_EQ(llog()->TreeOpen(root, &tree), TSK_OK);
    if (tree != nullptr) {
      KOLMBTreeIterator<KOLMFileSysTree> it;
      TSK_ReturnStatus s = it.Init(KOLMFileSysTreeKey::Make(0, 0, 0), KOLMLimits<KOLMFileSysTreeKey>::Max(),
                                   1, tree.get(), 8192);
      while (s == TSK_OK && !it.AtEnd()) {
        out << "fs " << it.key() << " "
            << Hex(it.rcrd().bytes, KOLMFileSysLoggedValueLengthOf(it.key(), it.rcrd())) << "\n";
        s = it.Advance();
      }
      EXPECT_EQ(s, TSK_OK);
    }
    {
      KOLMBTreeIterator<KOLMRefCountTree> it;
      TSK_ReturnStatus s = it.Init(KOLMRefCountTreeKey::Make(0), KOLMRefCountTreeKey::Make(UINT64_MAX),
                                   1, Dcs()->Tree<KOLMRefCountTree>(), 8192);
      while (s == TSK_OK && !it.AtEnd()) {
        out << "ref " << it.key().block() << " " << it.rcrd().length() << " " << it.rcrd().count()
            << "\n";
        s = it.Advance();
      }
      EXPECT_EQ(s, TSK_OK);
    }
    {
      ZARNUUID last;
      last.words[0] = last.words[1] = UINT64_MAX;
      KOLMBTreeIterator<KOLMVolSnapTree> it;
      TSK_ReturnStatus s = it.Init(KOLMVolSnapTreeKey::Make(ZARNUUID{}, false, 0),
                                   KOLMVolSnapTreeKey::Make(last, true, KOLMVolSnapTreeKey::kMaxSnapId),
                                   1, Mcs()->Tree<KOLMVolSnapTree>(), 8192);
      while (s == TSK_OK && !it.AtEnd()) {
        out << "volsnap " << Hex(it.key().bytes, sizeof it.key().bytes) << " "
            << Hex(it.rcrd().bytes, sizeof it.rcrd().bytes) << "\n";
        s = it.Advance();
      }
      EXPECT_EQ(s, TSK_OK);
    }
    return out.str();
  }

  static std::string Hex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
      s += digits[p[i] >> 4];
      s += digits[p[i] & 15];
    }
    return s;
  }
  static size_t KOLMFileSysLoggedValueLengthOf(const KOLMFileSysTreeKey& k,
                                               const KOLMFileSysTreeVal& v) {
    const uint32_t n = KOLMLogical::KOLMFileSysLoggedValueLength(k, v);
    return n < sizeof v.bytes ? n : sizeof v.bytes;
  }

  static void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::trunc);
    f << text;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  std::string dir_path_;
  KOLMChunkStore* dcsOpen_ = nullptr;
  KOLMChunkStore* mcsOpen_ = nullptr;
};
