// The dump of a formatted store's metadata into a directory: one store or
// three, each dumped once and numbered in the log; the files hold the
// store's own bytes (the metadata superblock among them) and only the owner
// reads them; a directory that cannot take the files gives a clear status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/server/server.h"
#include "kolm/storage/chunk_store_core.h"
#include "tests/logical/llog_fixture.h"
#include "tests/support/capture_stream.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/storage/store_layout.h"

namespace {

// Runs the server's metadata dump on a fiber, capturing both its text output and its log, and
// compares the resulting files with the objects they were copied from. The comparison reads the
// objects through the server, so the first test calls WriteBack before Dump and keeps the server
// up until its checks are done. DumpLine searches the captured log, so a LogCapture has to exist
// before Dump is called. The second test gives Dump unusable arguments and checks the status, the
// message and what is left on disk.
class ServerDumpTest : public LLogTest {
 protected:
  // Everything committed is in the objects' files.
  void WriteBack() {
    // An ASSERT inside the lambda returns from the lambda alone: a failed Flush skips the drain,
    // but the calling test goes on.
    OnFiber([&] {
      ASSERT_EQ(llog()->Flush(false, false), TSK_OK);
      ASSERT_EQ(server_->GetPhysicalLog()->FlushDrain(false), TSK_OK);
    });
  }
  TSK_ReturnStatus Dump(const std::string& dir, uint64_t fileSize, std::string* text) {
    // Starts as a failure so that a dump that never ran cannot pass for TSK_OK.
    TSK_ReturnStatus status = TSK_FAILURE;
    *text = CaptureStream([&](FILE* out) {
      OnFiber([&] { status = server_->DumpMetaToDir(dir.c_str(), fileSize, out); });
    });
    return status;
  }
  // The position of the dump line of `store` in the log; npos without one.
  static size_t DumpLine(const ZARNUUID& store, size_t n, size_t total) {
    // The closing parenthesis and newline are part of the match, so a search for store 1 of 1 does
    // not accept a line that ends in (1/3).
    const std::string line = std::string("SERVER: DumpMetaToDir: ") + KOLMUUIDText(store).text +
                             " (" + std::to_string(n) + "/" + std::to_string(total) + ")\n";
    const std::vector<std::string> lines = LogCapture::Lines();
    for (size_t i = 0; i < lines.size(); i++) {
      if (lines[i].find(line) != std::string::npos) {
        return i;
      }
    }
    return std::string::npos;
  }
};

// Every byte range a dump file holds equals the object's bytes there.
void ExpectDumpMatchesObject(KOLMServer* server, const std::string& path, const ZARNUUID& object,
                             uint64_t window) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  const off_t end = lseek(fd, 0, SEEK_END);
  off_t at = 0;
  uint64_t compared = 0;
  while (at < end) {
    // The dump files can be sparse, so only their data ranges are compared. SEEK_DATA fails when
    // nothing but a hole is left before the end, which finishes the walk.
    const off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) {
      break;
    }
    off_t hole = lseek(fd, data, SEEK_HOLE);
    if (hole < 0) {
      hole = end;
    }
    for (off_t p = data; p < hole;) {
      // Compares at most 1 MiB at a time, so a long data range does not need one buffer of its
      // full size.
      const size_t n = static_cast<size_t>(std::min<off_t>(hole - p, 1 << 20));
      std::vector<uint8_t> got(n);
      ASSERT_EQ(pread(fd, got.data(), n, p), static_cast<ssize_t>(n));
      // Offset p in the file is offset window + p in the object: with a window of 1073741824, file
      // offset 4096 is object offset 1073745920.
      const std::vector<uint8_t> want =
          PreadObject(server, object, window + static_cast<uint64_t>(p), n);
      ASSERT_TRUE(got == want) << path << " at " << p;
      compared += n;
      p += static_cast<off_t>(n);
    }
    at = hole;
  }
  close(fd);
  // A file that is one single hole would pass the loop without a comparison, so at least one byte
  // must have been compared.
  EXPECT_GT(compared, 0u) << path;
}

TEST_F(ServerDumpTest, DumpsEachStoreOnceIntoOwnerOnlyCopiesOfItsBytes) {
  struct Case {
    const char* name;
    bool oneGcs;
    size_t stores;
  };
  const Case cases[] = {{"one global store", true, 1},
                        {"root, metadata and data stores", false, 3}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KOLMParam param = SmallParam();
    param.oneGcs = c.oneGcs;
    CreateStore(param);
    // A fatal failure inside CreateStore returns only from CreateStore, so the test has to stop
    // here itself before it uses the server.
    if (HasFatalFailure()) {
      return;
    }
    WriteBack();
    // Root first, then the metadata stores, then the data stores.
    std::vector<KOLMChunkStore*> order = {server_->GetRootChunkStore()};
    // With one global store the metadata and data stores are expected to be the root store again.
    // Skipping duplicates leaves one entry then and three otherwise, which the size check below
    // confirms.
    for (KOLMChunkStore* s : {metaStore(), dataStore()}) {
      if (std::find(order.begin(), order.end(), s) == order.end()) {
        order.push_back(s);
      }
    }
    ASSERT_EQ(order.size(), c.stores);

    // Each round gets its own directory, so the file checks below see only the files of this
    // round's layout.
    const std::string dir = dir_.path() + "/dump-" + std::to_string(round++);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    LogCapture log;
    std::string text;
    ASSERT_EQ(Dump(dir, 1ull << 30, &text), TSK_OK) << text;
    size_t previous = 0;
    for (size_t i = 0; i < order.size(); i++) {
      const size_t at = DumpLine(order[i]->GetUUID(), i + 1, c.stores);
      ASSERT_NE(at, std::string::npos) << "store " << i + 1;
      // The first store is exempt because previous starts at 0 and its line may itself be at index
      // 0.
      EXPECT_TRUE(i == 0 || at > previous) << "store " << i + 1 << " out of order";
      previous = at;
    }
    EXPECT_EQ(DumpLine(order[0]->GetUUID(), 1, c.stores + 1), std::string::npos);
    EXPECT_NE(text.find("Dump subchunk CCMap"), std::string::npos) << text;
    EXPECT_NE(text.find("Dump MetaPayload loff="), std::string::npos) << text;

    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      files++;
      struct stat st = {};
      ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
      // "<object>-<window start>"
      const std::string name = entry.path().filename().string();
      // There must be at least one character after the UUID and the dash, or the number parsed
      // below would be missing.
      ASSERT_GT(name.size(), KOLMUUIDTextLength + 1) << name;
      ZARNUUID object;
      ASSERT_EQ(KOLMUUIDFromString(name.substr(0, KOLMUUIDTextLength), &object), TSK_OK) << name;
      const uint64_t window = std::stoull(name.substr(KOLMUUIDTextLength + 1));
      ExpectDumpMatchesObject(server_, entry.path().string(), object, window);
    }
    EXPECT_GT(files, 0);

    // Each store's metadata superblock (block 1 of its metadata payload) is
    // in the dump, at its place in its object.
    const uint64_t blockSize = 1ull << server_->param_.metaBlkShift;
    for (KOLMChunkStore* store : order) {
      KOLMConcatExtent ext;
      TSK_ReturnStatus status = TSK_FAILURE;
      OnFiber([&] {
        status =
            store->LookupConcatExtent(KOLMConcatChunkType_MetaPayload, blockSize, blockSize, &ext);
      });
      ASSERT_EQ(status, TSK_OK);
      // The extent found may begin before block 1, and rawOffset belongs to ext.start. With
      // 4096-byte blocks, ext.start 0 and rawOffset 1048576, the block lies at 1052672.
      const uint64_t offset = ext.rawOffset + (blockSize - ext.start);
      // Must use the file size passed to Dump above. The division rounds down to the window start:
      // object offset 1610612736 is in the file ending in -1073741824, at file offset 536870912.
      const std::string path = dir + "/" + KOLMUUIDText(ext.rawChunk).text + "-" +
                               std::to_string(offset / (1ull << 30) * (1ull << 30));
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0) << path;
      std::vector<uint8_t> got(blockSize);
      EXPECT_EQ(pread(fd, got.data(), blockSize, static_cast<off_t>(offset % (1ull << 30))),
                static_cast<ssize_t>(blockSize));
      close(fd);
      EXPECT_TRUE(got == PreadObject(server_, ext.rawChunk, offset, blockSize));
      // A hole reads as zeros, so equality alone would also hold if both sides were empty; the
      // superblock must have content.
      EXPECT_NE(got, std::vector<uint8_t>(blockSize, 0));
    }
    Shutdown();
  }
}

TEST_F(ServerDumpTest, ADirectoryThatCannotTakeTheFilesGivesAClearStatus) {
  CreateStore();
  const std::string plain = dir_.File("plain");
  FILE* f = fopen(plain.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  const std::string dumpDir = dir_.path() + "/dump";
  ASSERT_EQ(mkdir(dumpDir.c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::string dir;
    uint64_t fileSize;
    TSK_ReturnStatus status;
    const char* message;  // in the output
  };
  // The zero-size case uses a usable directory, so its status can only come from the size. Its
  // empty message means that the output is not checked.
  const Case cases[] = {
      {"missing directory", dir_.path() + "/none", 1 << 20, TSK_IO_ERROR,
       "No such file or directory"},
      {"a plain file", plain, 1 << 20, TSK_IO_ERROR, "Not a directory"},
      {"files of no size", dumpDir, 0, TSK_BAD_PARAM, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    std::string text;
    EXPECT_EQ(Dump(c.dir, c.fileSize, &text), c.status);
    if (*c.message != '\0') {
      EXPECT_NE(text.find("Failed to create new file '" + c.dir + "/"), std::string::npos) << text;
      EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
    // The first store's failure ends the dump.
    EXPECT_NE(DumpLine(server_->GetUUID(), 1, 1), std::string::npos);
  }
  // This dump does not create its target directory, and the zero size was refused before a file
  // was made.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/none"));
  EXPECT_TRUE(std::filesystem::is_empty(dumpDir));
}

}  // namespace
