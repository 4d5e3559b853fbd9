// The fixture of the archive tests: a volume of the registry with a model
// target on its live tree, snapshots, exports and the archive read back whole
// and checked, and the records of a snapshot's tree.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "kolm/fs/node.h"
#include "kolm/logical/session.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/trees/file_sys_tree.h"
#include "kolm/volume/archive.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/volume.h"
#include "tests/fs/fs_model.h"
#include "tests/volume/fs_model_handle.h"
#include "tests/volume/vol_fixture.h"

namespace archivetest {

using fsmodel::Op;
using fsmodel::OpKind;
using Session = KOLMLogical::Session;
using Key = KOLMFileSysTreeKey;
using Word0 = KOLMFileSysRcrdWord0;
using Stat = KOLMFileSysTreeValStat;

// Drives one live volume and looks at the outcome at three levels: the file tree a client sees,
// the raw records of a snapshot, and the bytes and parsed entries of an exported archive. File
// operations go through `target_`, which works on the open handle `h_` of `vol_`; `SetUp` must
// have filled all three before a helper is used. Snapshots are taken first, an export between two
// of them then writes a file into the live root, and that file is read back by object id.
// `ExportAndApply` joins the levels by replaying the archive's entries over the older snapshot's
// records and comparing the result with the newer one's.
constexpr uint64_t kBlk = 4096;

// A tree as records in key order; an extent's blocks one by one ("@" and
// the physical block), any other record as its encoded value.
using RecKey = std::tuple<uint64_t, uint8_t, uint64_t>;
using Records = std::map<RecKey, std::string>;

// The tuple sorts by plain ascending object id, type and word1, and the range erase in
// `ExportAndApply` relies on that order.
inline RecKey Rk(const Key& k) { return {k.objId(), k.type(), k.word1()}; }
inline std::string BlockText(uint64_t pblk) { return "@" + std::to_string(pblk); }

// Splitting extents makes two trees compare equal when they map the same blocks but cut them into
// different extents. An extent at word1 4 with 3 blocks from physical block 100 becomes 4 ->
// "@100", 5 -> "@101", 6 -> "@102".
inline void AddRecord(Records* out, const Key& start, const KOLMFileSysTreeVal& v) {
  if (Word0::IsExtent(start, v)) {
    for (uint64_t i = 0; i < Word0::Nblks(v); i++) {
      (*out)[{start.objId(), start.type(), start.word1() + i}] = BlockText(Word0::Pblk(v) + i);
    }
    return;
  }
  (*out)[Rk(start)] =
      std::string(reinterpret_cast<const char*>(v.bytes), KOLMArchiveValueLength(start, v));
}

class ArchiveFixture : public VolRegistryTest {
 public:
  void SetUp() override {
    VolRegistryTest::SetUp();
    // A fatal assertion in the base `SetUp` returns from that function alone, so the flag has to
    // be tested before the volume is used here.
    if (HasFatalFailure()) {
      return;
    }
    vol_ = NewVolume("exportvol");
    ASSERT_EQ(Open(vol_, 0, &h_), TSK_OK);
    // The target keeps working through the address of `h_`, so the handle has to be open first and
    // must stay in place while the target is in use.
    target_ = std::make_unique<fsmodel::HandleTarget>(&h_);
  }
  // `target_` is null afterwards, so `Do` and `Truncate` must not be called once this has run.
  void CloseHandles() override {
    h_.Close();
    target_.reset();
  }

  // `second` is the attribute name for `kSetXattr`, with the value in `data`, and the second path
  // for every other kind. The assertion at the end returns from `Do` alone: a caller goes on after
  // a failed operation unless it wraps the call in `ASSERT_NO_FATAL_FAILURE`.
  void Do(OpKind kind, const std::string& path, const std::string& second = "",
          const std::string& data = "", uint64_t offset = 0) {
    Op op;
    op.kind = kind;
    op.path = path;
    if (kind == OpKind::kSetXattr) {
      op.xname = second;
    } else {
      op.path2 = second;
    }
    op.data = data;
    op.offset = offset;
    op.mode = kind == OpKind::kMkdir ? 0755 : 0644;
    fsmodel::Result r;
    // The result comes back through a captured reference and is read on the next line, so the
    // closure has to be finished when `OnFiber` returns.
    OnFiber([&] { r = target_->Apply(op); });
    ASSERT_EQ(r.err, 0) << op.Text() << ": " << r.out;
  }
  void Write(const std::string& p, uint64_t offset, const std::string& data) {
    Do(OpKind::kWrite, p, "", data, offset);
  }
  uint64_t Snap(const std::string& name) {
    uint64_t id = 0;
    // `ASSERT_EQ` needs a void function, so a failure here is recorded and the test goes on with
    // whatever `id` holds, 0 at the start.
    EXPECT_EQ(Fiber([&] { return h_.Snapshot(name, &id); }), TSK_OK);
    return id;
  }
  KOLMSnapshotCacheKey At(uint64_t snap) const { return {vol_, snap}; }

  // A writable clone of snapshot `snap` of the fixture's volume.
  ZARNUUID CloneOf(uint64_t snap, const std::string& name) {
    ZARNUUID clone;
    KOLMUUIDGen(&clone);
    EXPECT_EQ(Fiber([&] { return KOLMVolume::CloneVolume(server(), vol_, snap, name, clone); }),
              TSK_OK);
    return clone;
  }
  // What a client of the snapshot sees.
  fsmodel::Tree DumpOf(const ZARNUUID& volume, uint64_t snap) {
    // A handle of its own lets this read any volume or snapshot, 0 being the live tree, without
    // touching `h_`.
    VolHandle h;
    EXPECT_EQ(Open(volume, snap, &h), TSK_OK);
    fsmodel::Tree tree;
    {
      // The inner block ends the target's life before the handle it points to is closed.
      fsmodel::HandleTarget t(&h);
      OnFiber([&] { tree = t.Dump(); });
    }
    Close(&h);
    return tree;
  }
  // Volumes whose records are import staging copies.
  size_t StagingVolumes() {
    size_t n = 0;
    EXPECT_EQ(InSession([&](KOLMLogical::Session* s) {
                KOLMVolSnapTreeNS::VolumeIterator it;
                TSK_ReturnStatus st = KOLMVolSnapTreeNS::VolSnapView(s).ScanVolumes(&it);
                while (st == TSK_OK && !it.AtEnd()) {
                  const KOLMVolSnapInterval& cur = it.Current();
                  KOLMVolSnapTreeValVolInfo info;
                  // The order of the tests matters: `info` is filled by `Decode`, so
                  // `IsImportStaging` may look at it after a successful decode and not before.
                  // Records that don't decode as volume info are passed over, not reported.
                  if (cur.defined() && !cur.start.snapshot() &&
                      KOLMVolSnapTreeValVolInfo::Decode(cur.value, &info) == TSK_OK &&
                      KOLMVolume::IsImportStaging(info)) {
                    n++;
                  }
                  // An error ends the loop and becomes the session's result, so a scan that broke
                  // off fails the expectation instead of passing as a low count.
                  st = it.Advance();
                }
                return st;
              }),
              TSK_OK);
    return n;
  }

  // `Do` has no parameter for a size, so this operation is put together here.
  void Truncate(const std::string& path, uint64_t size) {
    fsmodel::Op op;
    op.kind = OpKind::kTruncate;
    op.path = path;
    op.size = size;
    fsmodel::Result r;
    OnFiber([&] { r = target_->Apply(op); });
    ASSERT_EQ(r.err, 0) << op.Text() << ": " << r.out;
  }
  // s1: a mixed tree; s2: s1 changed every way (removals, overwrites inside
  // an extent, a truncation, embedded, one- and many-extent files, holes,
  // empty files, directories, hard and symbolic links, attributes, a rename).
  void MixedChange(uint64_t* s1, uint64_t* s2) {
    Do(OpKind::kMkdir, "d");
    Do(OpKind::kCreate, "gone");
    Write("gone", 0, std::string(3 * kBlk, 'g'));
    Do(OpKind::kCreate, "keep");
    Write("keep", 0, std::string(2 * kBlk, 'k'));
    Do(OpKind::kCreate, "small");
    Write("small", 0, "tiny");
    Do(OpKind::kCreate, "shrink");
    Write("shrink", 0, std::string(5 * kBlk, 's'));
    *s1 = Snap("s1");
    Do(OpKind::kUnlink, "gone");
    // Overwrites the second of the file's two blocks; the first keeps its s1 contents, so the
    // difference falls inside an extent.
    Write("keep", kBlk, std::string(kBlk, 'K'));
    // The new size is 4103 bytes: five blocks shrink to one full block and 7 bytes of a second, so
    // the cut is not on a block boundary.
    Truncate("shrink", kBlk + 7);
    Do(OpKind::kCreate, "d/embedded");
    Write("d/embedded", 0, "embedded bytes");
    Do(OpKind::kCreate, "d/one");
    Write("d/one", 0, std::string(2 * kBlk, '1'));
    Do(OpKind::kCreate, "many");
    // Blocks 0, 4, 9 and 20 are filled with 'a', 'e', 'j' and 'u'. None of them are neighbours, so
    // they can't join into one run, and the gaps stay holes.
    for (uint64_t b : {0, 4, 9, 20}) {
      Write("many", b * kBlk, std::string(kBlk, static_cast<char>('a' + b)));
    }
    Do(OpKind::kCreate, "holey");
    Write("holey", 8 * kBlk, std::string(kBlk, 'h'));
    Do(OpKind::kCreate, "empty");
    Do(OpKind::kMkdir, "d/sub");
    Do(OpKind::kLink, "d/one", "d/hard");
    Do(OpKind::kSymlink, "link", "d/one");
    Do(OpKind::kSetXattr, "small", "user.note", "a value");
    // The rename comes after the attribute is set, so an object known to s1 has both a new
    // attribute and a new directory in s2.
    Do(OpKind::kRename, "small", "d/small");
    *s2 = Snap("s2");
  }

  // The archive becomes a file in the live root. It is written after both snapshots were taken, so
  // it is part of neither side of the difference.
  TSK_ReturnStatus Export(const std::string& name, uint64_t from, uint64_t to) {
    return Fiber(
        [&] { return h_.ExportSnapshot(KOLM_ROOT_OBJ_ID, name.c_str(), At(from), At(to)); });
  }
  // The live object `name` of the root, or 0.
  uint64_t Lookup(const std::string& name) {
    uint64_t id = 0;
    uint32_t type = 0;
    const TSK_ReturnStatus st = Fiber([&] {
      return h_.Lookup(KOLM_ROOT_OBJ_ID, name.c_str(), ZARNUUID{}, false, 0xffff, &id, &type,
                       nullptr);
    });
    // Any failure gives 0, not just a name that isn't there. An archive with object id 0 is
    // refused by the check, so 0 is free to mean "none".
    return st == TSK_OK ? id : 0;
  }

  // Every record of the snapshot's tree.
  Records Scan(uint64_t snap) {
    Records out;
    EXPECT_EQ(InVolumeSession(
                  vol_,
                  [&](Session* s) {
                    KOLMFSExtentCache::StackedIterator it;
                    // The bounds run from the all-zero key to the highest object id, type and
                    // word1, so the scan isn't limited to one object or type.
                    TSK_ReturnStatus st = s->FSScan(
                        Key::Make(0, 0, 0), Key::Make(Key::kMaxObjId, 0xf, ~uint64_t{0}), &it);
                    while (st == TSK_OK && !it.AtEnd()) {
                      AddRecord(&out, it.Current().start, it.Current().value);
                      st = it.Step();
                    }
                    return st;
                  },
                  snap),
              TSK_OK);
    return out;
  }

  // The archive file `objId` of the live volume: its bytes, checked whole.
  struct Read {
    std::string bytes;
    uint64_t blocks = 0;
    KOLMArchiveContents contents;
    // Starts as a failure, so a read that broke off before the check can't be taken for a good
    // archive.
    TSK_ReturnStatus check = TSK_FAILURE;
    std::string reason;
    std::map<uint64_t, uint64_t> fileToPblk;  // archive block -> physical block
  };
  Read ReadArchive(uint64_t objId) {
    Read r;
    EXPECT_EQ(
        InVolumeSession(
            vol_,
            [&](Session* s) {
              KOLMFileSysTreeVal stat;
              TSK_ReturnStatus st = s->FSLookup(Key::Make(objId, KEY_STAT, 0), &stat);
              if (st != TSK_OK) {
                return st;
              }
              // The buffer is sized from the stat record, so the read below asks for exactly the
              // file's length.
              r.bytes.resize(KOLMLoadLE64(stat.bytes + Stat::kSizeOffset));
              r.blocks = KOLMLoadLE64(stat.bytes + Stat::kBlocksOffset);
              KOLMArchiveReader reader;
              reader.Init(server(), objId, s, 0);
              st = reader.Read(r.bytes.data(), r.bytes.size(), nullptr);
              if (st != TSK_OK) {
                return st;
              }
              // The first reader's offset has moved to the end of the file, and the check has to
              // start at offset 0, hence a second reader.
              KOLMArchiveReader checker;
              checker.Init(server(), objId, s, 0);
              // 12 is the block shift, 1 << 12 = `kBlk`. The status is stored and not returned, so
              // the caller sees the check's verdict and reason apart from read errors.
              r.check = KOLMArchiveCheck(&checker, r.bytes.size(), 12, {}, &r.contents, &r.reason);
              KOLMFSExtentCache::StackedIterator it;
              st = s->FSScan(Key::Make(objId, KEY_FILE, 0), Key::Make(objId, KEY_DIRENT, 0), &it);
              while (st == TSK_OK && !it.AtEnd()) {
                const auto& in = it.Current();
                if (Word0::IsExtent(in.start, in.value)) {
                  for (uint64_t i = 0; i < Word0::Nblks(in.value); i++) {
                    // The archive file's own block number is the key, which is also the number an
                    // archive entry uses to name its data.
                    r.fileToPblk[in.start.word1() + i] = Word0::Pblk(in.value) + i;
                  }
                }
                st = it.Step();
              }
              return st;
            }),
        TSK_OK);
    return r;
  }

  // Exports s1 -> s2 into `name`, checks the archive and that its entries
  // applied to s1's records give s2's.
  struct Applied {
    uint64_t entries = 0;
    uint64_t removals = 0;
    uint64_t embedded = 0;
    uint64_t dataBlks = 0;
  };
  Applied ExportAndApply(const std::string& name, uint64_t s1, uint64_t s2) {
    const Records older = Scan(s1);
    const Records newer = Scan(s2);
    // With equal snapshots the replay below would prove nothing, so the test data must make them
    // differ.
    EXPECT_NE(older, newer);

    EXPECT_EQ(Export(name, s1, s2), TSK_OK);
    const uint64_t id = Lookup(name);
    EXPECT_NE(id, 0u);
    const Read r = ReadArchive(id);
    EXPECT_EQ(r.check, TSK_OK) << r.reason;
    const KOLMArchiveHeader& h = r.contents.header;
    EXPECT_EQ(r.bytes.size(), h.dataOffset + h.dataLength);
    // Holds when the file's block count covers its whole length, padding before the data region
    // included.
    EXPECT_EQ(r.blocks, r.bytes.size() / kBlk);
    EXPECT_EQ(r.contents.snapshot.snapshotId, s2);

    Records applied = older;
    Applied got;
    got.entries = r.contents.entries.size();
    // These are references into `got`, so counting through them fills the value returned at the
    // end.
    uint64_t& removals = got.removals;
    uint64_t& embedded = got.embedded;
    uint64_t& dataBlks = got.dataBlks;
    for (const KOLMArchiveEntry& e : r.contents.entries) {
      EXPECT_EQ(e.volume, vol_);
      EXPECT_EQ(e.snapId, s2);
      const KOLMFileSysInterval& in = e.interval;
      if (!in.defined()) {
        removals++;
        // Removes the half-open range from start to end: with word1 0 and 10, records 0 to 9 go
        // and 10 stays. A range that holds no records erases nothing.
        applied.erase(applied.lower_bound(Rk(in.start)), applied.lower_bound(Rk(in.end)));
        continue;
      }
      if (!Word0::IsExtent(in.start, in.value)) {
        embedded += in.start.type() == KEY_FILE ? 1 : 0;
        AddRecord(&applied, in.start, in.value);
        continue;
      }
      // Data lies in the region, on the archive's own blocks.
      const uint64_t fileBlk = Word0::Pblk(in.value);
      // The block count is stored shifted left by two, so the low two bits must be clear.
      EXPECT_EQ(Word0::Get(in.value) & 3, 0u);
      // Extents have to fill the data region in entry order without gaps. With the data at offset
      // 4096 and 2 blocks already seen, the next extent must start at archive block 1 + 2 = 3.
      EXPECT_EQ(fileBlk, (h.dataOffset / kBlk) + dataBlks);
      for (uint64_t i = 0; i < Word0::Nblks(in.value); i++) {
        auto at = r.fileToPblk.find(fileBlk + i);
        if (at == r.fileToPblk.end()) {
          ADD_FAILURE() << "archive block " << fileBlk + i << " not mapped";
          continue;
        }
        // The archive block is translated to the physical block behind it. The final comparison
        // therefore also proves that the archive maps the very blocks of s2, not copies with equal
        // bytes.
        applied[{in.start.objId(), KEY_FILE, in.start.word1() + i}] = BlockText(at->second);
      }
      dataBlks += Word0::Nblks(in.value);
    }
    EXPECT_EQ(h.dataLength, dataBlks * kBlk);
    EXPECT_EQ(applied, newer);
    return got;
  }

  VolHandle h_;
  ZARNUUID vol_{};
  std::unique_ptr<fsmodel::HandleTarget> target_;
};

}  // namespace archivetest
