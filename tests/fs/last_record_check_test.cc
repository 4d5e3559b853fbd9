// A commit whose record names its file data by hash syncs the record and the data together.
// A replay keeps the journal's last record only if the data it names reached stable storage;
// the records before it are kept whatever their data holds now (a later overwrite changes it).
// An overwrite in place of the data the last record names first commits a record after it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kolm/fs/file_io.h"
#include "kolm/logical/llog.h"
#include "kolm/runtime/obj_handle.h"
#include "tests/fs/fs_check.h"
#include "tests/fs/fs_fixture.h"
#include "tests/support/crash_child.h"

namespace {

using KOLMLogical::Session;

class LastRecordCheckTest : public ReopenFixture<FSTest> {
 protected:
  void TearDown() override {
    if (started_) {
      EXPECT_EQ(CloseExisting(), TSK_OK);
    }
    FSTest::TearDown();
  }

  // Writes `data` at `offset` of `f` in a session of its own; the session's data checks.
  std::vector<KOLMDataCheck> WriteAt(uint64_t f, uint64_t offset, const std::string& data) {
    std::vector<KOLMDataCheck> checks;
    EXPECT_EQ(InSession([&](Session* s) {
                KOLMFileIOInfo io;
                io.offset = offset;
                io.length = data.size();
                io.buffer = const_cast<char*>(data.data());
                const TSK_ReturnStatus st =
                    KOLMWriteWithTxn(server(), s, f, &io, 0, false, nullptr);
                checks = s->dataChecks;
                return st;
              }),
              TSK_OK);
    return checks;
  }

  std::string Read(uint64_t f, uint64_t length) {
    std::string got(length, 0);
    KOLMFileIOInfo io;
    io.offset = 0;
    io.length = got.size();
    io.buffer = got.data();
    uint64_t n = 0;
    EXPECT_EQ(InSession([&](Session* s) { return KOLMReadWithTxn(server(), s, f, &io, &n); }),
              TSK_OK);
    got.resize(n);
    return got;
  }

  // The process ends without the logical log's final flush: its records stay to be replayed.
  void Crash() {
    OnFiber([&] { server()->SoftCrashStop(); });
    started_ = false;
    CloseExisting();
  }

  // Zeroes the bytes a check names in the store's file, as if they never left the device's cache.
  void LoseData(const KOLMDataCheck& c) {
    const std::string path = dir_.path() + "/" + KOLMUUIDToString(object_);
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string zeros(c.length, '\0');
    ASSERT_EQ(pwrite(fd, zeros.data(), zeros.size(), static_cast<off_t>(c.offset)),
              static_cast<ssize_t>(zeros.size()));
    close(fd);
  }

  void Reopen() {
    ASSERT_EQ(OpenExisting(dir_.path(), uuid_), TSK_OK);
    OnFiber([&] { EXPECT_EQ(fstest::FSCheckStrict(server()), std::vector<std::string>{}); });
  }

  ZARNUUID object_{};
};

TEST_F(LastRecordCheckTest, TheLastRecordStaysOnlyWithItsData) {
  struct Case {
    const char* name;
    bool loseLast;   // the appended data of the last record
    bool loseFirst;  // the data of the record before it
    uint64_t size;   // what the file reads after the replay
  };
  const Case cases[] = {
      {"all data there", false, false, 16384},
      {"the last record's data lost", true, false, 8192},
      {"older data changed", false, true, 16384},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    uint64_t f = 0;
    ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, k.name, KOLM_OBJ_FILE, 0644, &f), TSK_OK);
    const std::string a(8192, 'a');
    const std::string b(8192, 'b');
    const std::vector<KOLMDataCheck> first = WriteAt(f, 0, a);
    const std::vector<KOLMDataCheck> last = WriteAt(f, 8192, b);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(last.size(), 1u);
    object_ = last[0].handle->object;
    Crash();
    if (k.loseFirst) {
      LoseData(first[0]);
    }
    if (k.loseLast) {
      LoseData(last[0]);
    }
    Reopen();
    ASSERT_FALSE(HasFatalFailure());
    const std::string got = Read(f, 16384);
    ASSERT_EQ(got.size(), k.size);
    EXPECT_EQ(got.substr(0, 8192), k.loseFirst ? std::string(8192, '\0') : a);
    if (k.size > 8192) {
      EXPECT_EQ(got.substr(8192), b);
    }
  }
}

// The overwrite comes right after the append its block was named by: a record goes first, so
// that a replay never judges the append's record by the overwrite's bytes.
TEST_F(LastRecordCheckTest, AnOverwriteOfTheLastRecordsDataCommitsARecordFirst) {
  server()->param_.mtimeInterval = 3600;  // overwrites in place commit nothing of their own
  uint64_t f = 0;
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "f", KOLM_OBJ_FILE, 0644, &f), TSK_OK);
  const std::string a(8192, 'a');
  const std::string c(4096, 'c');
  ASSERT_EQ(WriteAt(f, 0, a).size(), 1u);
  const uint64_t groups = server()->GetLLog()->groupCount();
  WriteAt(f, 4096, c);
  EXPECT_GT(server()->GetLLog()->groupCount(), groups);
  // Another overwrite of it finds no record naming it: nothing more is committed.
  const uint64_t after = server()->GetLLog()->groupCount();
  WriteAt(f, 4096, c);
  EXPECT_EQ(server()->GetLLog()->groupCount(), after);
  Crash();
  Reopen();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(Read(f, 8192), a.substr(0, 4096) + c);
}

// Appends that end inside a block: the record names the bytes up to the new size, the block
// that holds it by a check of its own. The next append writes that block again whole without a
// record first, and its new bytes past the old size, on the device before its record, do not
// fail the last record at a replay; the last append's own bytes lost do.
TEST_F(LastRecordCheckTest, UnalignedAppendsCommitOneRecordEach) {
  constexpr uint64_t kPiece = 6000;
  struct Case {
    const char* name;
    bool nextAppendOnDisk;  // bytes past the size as an append in flight left them
    bool loseTail;          // the last append's bytes in the block that holds the size
    uint64_t size;          // what the file reads after the replay
  };
  const Case cases[] = {
      {"the next append's bytes on the device", true, false, 4 * kPiece},
      {"the last append's tail lost", false, true, 3 * kPiece},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    uint64_t f = 0;
    ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, k.name, KOLM_OBJ_FILE, 0644, &f), TSK_OK);
    std::string all;
    std::vector<KOLMDataCheck> last;
    for (int i = 0; i < 4; i++) {
      const std::string piece(kPiece, static_cast<char>('a' + i));
      const uint64_t groups = server()->GetLLog()->groupCount();
      last = WriteAt(f, all.size(), piece);
      all += piece;
      EXPECT_EQ(server()->GetLLog()->groupCount() - groups, 1u) << "append " << i;
    }
    // 24000 bytes: the last append's blocks [16384, 20480) and [20480, 24000).
    ASSERT_EQ(last.size(), 2u);
    EXPECT_EQ(last[1].length, all.size() % 4096);
    EXPECT_EQ(last[0].offset + last[0].length, last[1].offset);
    object_ = last[1].handle->object;
    const KOLMDataCheck tail = last[1];
    Crash();
    if (k.nextAppendOnDisk) {
      const std::string path = dir_.path() + "/" + KOLMUUIDToString(object_);
      const int fd = open(path.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      const std::string next(4096 - tail.length, 'x');
      ASSERT_EQ(pwrite(fd, next.data(), next.size(), static_cast<off_t>(tail.offset + tail.length)),
                static_cast<ssize_t>(next.size()));
      close(fd);
    }
    if (k.loseTail) {
      LoseData(tail);
    }
    Reopen();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(Read(f, 8 * kPiece), all.substr(0, k.size));
    // Grown past a gap, the bytes past the size read as zeros, not as what the device held.
    WriteAt(f, k.size + 100, "y");
    EXPECT_EQ(Read(f, 8 * kPiece), all.substr(0, k.size) + std::string(100, '\0') + "y");
  }
}

// One session writes the same bytes twice: the record keeps no hash of the first write (the
// data it names is synced before it), so a replay keeps it.
TEST_F(LastRecordCheckTest, BytesWrittenTwiceInOneGroupDoNotFailItsRecord) {
  uint64_t f = 0;
  ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, "f", KOLM_OBJ_FILE, 0644, &f), TSK_OK);
  const std::string a(8192, 'a');
  const std::string b(4096, 'b');
  ASSERT_EQ(InSession([&](Session* s) {
              for (const auto& [offset, data] :
                   {std::pair<uint64_t, const std::string*>{0, &a}, {4096, &b}}) {
                KOLMFileIOInfo io;
                io.offset = offset;
                io.length = data->size();
                io.buffer = const_cast<char*>(data->data());
                const TSK_ReturnStatus st =
                    KOLMWriteWithTxn(server(), s, f, &io, 0, false, nullptr);
                if (st != TSK_OK) {
                  return st;
                }
              }
              EXPECT_EQ(s->dataChecks.size(), 2u);
              return TSK_OK;
            }),
            TSK_OK);
  Crash();
  Reopen();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(Read(f, 8192), a.substr(0, 4096) + b);
}

}  // namespace
