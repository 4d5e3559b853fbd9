// Fixture of the file-data tests: FSTest in one reference mode (lite or
// counted) with the data cache on or off, its objects opened with O_DIRECT so
// that a transfer of unaligned memory fails; helpers that make files, write,
// read and preallocate them through the data path, list their extents and
// keep a byte model of each; and a data part of the store check: a file's
// extents add up to its block count and none lies past its size, and the
// snapshot's block count is the sum of its files'.
//
//   class MyTest : public FileModeTest {};
//   TEST_P(MyTest, X) {
//     const uint64_t f = NewFile("f");
//     ASSERT_EQ(Write(f, 100, "abc"), TSK_OK);
//     EXPECT_EQ(ReadAll(f), model_[f]);
//   }
//   INSTANTIATE_TEST_SUITE_P(Modes, MyTest, kAllFileModes, FileModeName);
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kolm/fs/file_data.h"
#include "kolm/fs/file_io.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/runtime/memory.h"
#include "kolm/storage/data_cache.h"
#include "tests/fs/fs_fixture.h"

struct FileMode {
  bool lite;
  bool dataCache;
};

inline constexpr FileMode kFileModes[] = {
    {false, false}, {false, true}, {true, false}, {true, true}};
#define kAllFileModes ::testing::ValuesIn(kFileModes)

inline std::string FileModeName(const ::testing::TestParamInfo<FileMode>& info) {
  return std::string(info.param.lite ? "Lite" : "Counted") +
         (info.param.dataCache ? "Cached" : "Direct");
}

// `n` bytes that differ from block to block and from seed to seed, never all zero.
inline std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 12345;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345;
    s[i] = static_cast<char>((x >> 16) | 1);
  }
  return s;
}

class FileTest : public FSTest {
 protected:
  static constexpr uint64_t kBlk = 4096;
  static constexpr uint32_t kCacheBlocks = 64;

  void SetUp() override {
    platform_.useODirect = true;
    FSTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    if (mode_.lite) {
      OnFiber([&] { EXPECT_EQ(server()->EnableFeatureSnapshotRefLite(), TSK_OK); });
    }
  }

  uint32_t DataCacheBlocks() const override { return mode_.dataCache ? kCacheBlocks : 0; }

  void TearDown() override {
    if (checkStore_ && server_ != nullptr && !HasFatalFailure()) {
      ExpectNoExtentPastTheSize();
    }
    KOLMSetFillHoleAllocFn(nullptr);
    FSTest::TearDown();
  }

  // ---- files ----

  uint64_t NewFile(const std::string& name) {
    uint64_t id = 0;
    EXPECT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, name, KOLM_OBJ_FILE, 0644, &id), TSK_OK);
    model_[id];
    return id;
  }

  // A plain descriptor of `data`, `misalign` bytes past an aligned address of `store`.
  static KOLMFileIOInfo PlainAt(std::vector<char>* store, uint64_t offset, const std::string& data,
                                size_t misalign) {
    store->assign(data.size() + misalign + 2 * kBlk, '\0');
    char* base = store->data();
    base += (kBlk - reinterpret_cast<uintptr_t>(base) % kBlk) % kBlk + misalign;
    std::memcpy(base, data.data(), data.size());
    KOLMFileIOInfo io;
    io.offset = offset;
    io.length = data.size();
    io.buffer = base;
    return io;
  }

  TSK_ReturnStatus Write(uint64_t obj, uint64_t offset, const std::string& data,
                         KOLMIOFlags flags = 0, size_t misalign = 0) {
    std::vector<char> store;
    KOLMFileIOInfo io = PlainAt(&store, offset, data, misalign);
    const KOLMFileIOInfo before = io;
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] { status = KOLMWrite(server(), volume_, 0, obj, &io, flags, false); });
    EXPECT_EQ(io.offset, before.offset) << "the caller's descriptor moved";
    EXPECT_EQ(io.buffer, before.buffer) << "the caller's descriptor moved";
    if (status == TSK_OK) {
      ModelWrite(obj, offset, data);
    }
    return status;
  }
  TSK_ReturnStatus WriteIO(uint64_t obj, KOLMFileIOInfo* io, bool preallocate = false) {
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] { status = KOLMWrite(server(), volume_, 0, obj, io, 0, preallocate); });
    return status;
  }
  TSK_ReturnStatus Preallocate(uint64_t obj, uint64_t offset, uint64_t length) {
    KOLMFileIOInfo io;
    io.offset = offset;
    io.length = length;
    const TSK_ReturnStatus status = WriteIO(obj, &io, true);
    if (status == TSK_OK) {
      std::string& m = model_[obj];
      if (m.size() < offset + length) {
        m.resize(offset + length, '\0');
      }
    }
    return status;
  }
  void ModelWrite(uint64_t obj, uint64_t offset, const std::string& data) {
    std::string& m = model_[obj];
    if (m.size() < offset + data.size()) {
      m.resize(offset + data.size(), '\0');
    }
    m.replace(offset, data.size(), data);
  }

  // `length` bytes from `offset` as a new session reads them.
  std::string Read(uint64_t obj, uint64_t offset, uint64_t length, size_t misalign = 0,
                   uint64_t snap = 0, TSK_ReturnStatus* result = nullptr) {
    std::vector<char> store;
    KOLMFileIOInfo io = PlainAt(&store, offset, std::string(length, '\x5a'), misalign);
    uint64_t n = 0;
    const TSK_ReturnStatus status =
        InSession([&](Session* s) { return KOLMReadWithTxn(server(), s, obj, &io, &n); }, snap);
    if (result != nullptr) {
      *result = status;
    } else {
      EXPECT_EQ(status, TSK_OK);
    }
    return std::string(static_cast<char*>(io.buffer), n);
  }
  std::string ReadAll(uint64_t obj, size_t misalign = 0) {
    return Read(obj, 0, StatOf(obj).size + 10, misalign);
  }

  KOLMFileSysTreeValStat StatOf(uint64_t obj, uint64_t snap = 0) {
    KOLMFileSysTreeValStat st;
    EXPECT_EQ(GetStat(obj, &st, snap), TSK_OK);
    return st;
  }

  std::vector<KOLMFileSysExt> Extents(uint64_t obj, bool sharedOnly = false) {
    std::vector<KOLMFileSysExt> exts;
    bool truncated = false;
    EXPECT_EQ(InSession([&](Session* s) {
                return KOLM_GetFileExt(server(), s, obj, 0, ~uint64_t{0}, sharedOnly, ~uint64_t{0},
                                       &exts, &truncated);
              }),
              TSK_OK);
    return exts;
  }
  bool Embedded(uint64_t obj) {
    bool embedded = false;
    EXPECT_EQ(InSession([&](Session* s) { return KOLMIsFileEmbedded(obj, s, &embedded); }), TSK_OK);
    return embedded;
  }
  int64_t SnapBlocks(uint64_t snap = 0) {
    int64_t blocks = 0;
    EXPECT_EQ(InSession(
                  [&](Session* s) {
                    KOLMVolSnapTreeValSnapInfo info;
                    const TSK_ReturnStatus st =
                        KOLMVolSnapTreeNS::VolSnapView(s).LookupSnapshot(volume_, snap, &info);
                    blocks = info.numBlks;
                    return st;
                  },
                  snap),
              TSK_OK);
    return blocks;
  }

  FileMode mode_{};
  std::map<uint64_t, std::string> model_;
};

class FileModeTest : public FileTest, public ::testing::WithParamInterface<FileMode> {
 protected:
  FileModeTest() { mode_ = GetParam(); }
};
