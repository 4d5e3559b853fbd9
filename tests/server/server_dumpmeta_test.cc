// The server's "dumpmeta": the target directory is checked or made (0755),
// the store's metadata goes into it, and the installed writer adds the
// discovery file for the store; paths that cannot be used are refused with
// their line and nothing dumped.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kolm/server/server.h"
#include "tests/logical/llog_fixture.h"
#include "tests/support/capture_stream.h"

namespace {

// Calls the server's DumpMeta on a fiber with different target paths and checks the status, the
// printed text, the directory and the calls to the backend config writer. The writer is set on the
// class KOLMServer, not on one server, so it outlasts a test unless it is cleared. The tests'
// writers capture locals by reference, which are gone by TearDown, so TearDown removes the writer
// before the base class shuts down. These writers create no file themselves, so Files counts what
// the store dump produced.
class ServerDumpMetaTest : public LLogTest {
 protected:
  void TearDown() override {
    KOLMServer::SetBackendConfigFn(nullptr);
    LLogTest::TearDown();
  }
  TSK_ReturnStatus DumpMeta(const std::string& dir, uint64_t fileSize, std::string* text) {
    TSK_ReturnStatus status = TSK_FAILURE;
    *text = CaptureStream([&](FILE* out) {
      OnFiber([&] { status = server_->DumpMeta(out, dir.c_str(), fileSize); });
    });
    return status;
  }
  static size_t Files(const std::string& dir) {
    size_t n = 0;
    // Looks at the directory itself and not below it; subdirectories are not counted.
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      n += e.is_regular_file() ? 1 : 0;
    }
    return n;
  }
};

TEST_F(ServerDumpMetaTest, RefusedPaths) {
  CreateStore();
  const std::string file = dir_.File("plain");
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  struct Case {
    std::string path;
    std::string line;
  };
  // Three different failures: the path exists but is a file, a parent of the path is a file, and
  // the parent is missing. The last shows that only the final directory is made, not a chain of
  // them.
  const std::vector<Case> cases = {
      {file, "Not a directory: " + file + "\n"},
      {file + "/below", "Invalid target dir " + file + "/below, err=Not a directory (20)\n"},
      {dir_.File("missing/below"), "Failed to create target dir " + dir_.File("missing/below") +
                                       ", err=No such file or directory (2)\n"},
  };
  int calls = 0;
  KOLMServer::SetBackendConfigFn([&](const ZARNUUID&, bool, const std::string&) {
    calls++;
    return TSK_OK;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string text;
    EXPECT_EQ(DumpMeta(c.path, 1 << 20, &text), TSK_BAD_PARAM);
    // Compares the whole output, so any text from a dump that started anyway would fail here.
    EXPECT_EQ(text, c.line);
  }
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("missing")));
}

TEST_F(ServerDumpMetaTest, NewAndExistingDirectories) {
  CreateStore();
  OnFiber([&] { ASSERT_EQ(llog()->Flush(false, false), TSK_OK); });
  struct Call {
    ZARNUUID root;
    bool domainRoot;
    std::string dir;
  };
  std::vector<Call> calls;
  // Captured by reference, so changing it later changes the installed writer's result without
  // installing it again.
  TSK_ReturnStatus answer = TSK_OK;
  KOLMServer::SetBackendConfigFn(
      [&](const ZARNUUID& root, bool domainRoot, const std::string& dir) {
        calls.push_back({root, domainRoot, dir});
        return answer;
      });
  const std::string dump = dir_.File("dump");
  std::string text;
  ASSERT_EQ(DumpMeta(dump, 1 << 20, &text), TSK_OK) << text;
  struct stat st;
  ASSERT_EQ(stat(dump.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  const size_t files = Files(dump);
  EXPECT_GT(files, 0u);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].root, uuid_);
  EXPECT_FALSE(calls[0].domainRoot);
  EXPECT_EQ(calls[0].dir, dump);

  // Into the same directory again; the writer's failure is the dump's.
  answer = TSK_FAILURE;
  EXPECT_EQ(DumpMeta(dump, 1 << 20, &text), TSK_FAILURE) << text;
  EXPECT_EQ(calls.size(), 2u);
  // An equal count shows that the second dump reused the file names of the first and added none.
  EXPECT_EQ(Files(dump), files);

  // Without a writer the stores alone are dumped.
  KOLMServer::SetBackendConfigFn(nullptr);
  // Unlike in the test above, nothing exists at this path yet, so DumpMeta has to make the
  // directory.
  const std::string plain = dir_.File("plain");
  EXPECT_EQ(DumpMeta(plain, 1 << 20, &text), TSK_OK) << text;
  EXPECT_EQ(Files(plain), files);
}

}  // namespace
