// Test helpers for the storage back ends: a fiber runtime per test (io_uring,
// or the helper-thread fallback when asked), a temporary work directory and
// servers whose back ends come from KOLMObjStoreInit. Back-end calls run on
// manager 0's fibers through RunOnMain.
#pragma once

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kolm/hostlib/platform.h"
#include "kolm/runtime/async_io.h"
#include "kolm/runtime/memory.h"
#include "kolm/server/server.h"
#include "kolm/storage/backend_select.h"
#include "kolm/storage/file_backend.h"
#include "tests/runtime/runtime_fixture.h"

// A 4096-byte aligned buffer filled with one byte value.
class AlignedBuf {
 public:
  explicit AlignedBuf(size_t size, int fill = 0)
      : size_(size), data_(static_cast<char*>(KOLMAlignedMalloc(static_cast<unsigned>(size)))) {
    memset(data_, fill, size);
  }
  ~AlignedBuf() { KOLMAlignedFree(data_); }
  AlignedBuf(const AlignedBuf&) = delete;
  AlignedBuf& operator=(const AlignedBuf&) = delete;

  char* data() const { return data_; }
  size_t size() const { return size_; }
  bool AllAre(char c) const {
    for (size_t i = 0; i < size_; i++) {
      if (data_[i] != c) {
        return false;
      }
    }
    return true;
  }

 private:
  size_t size_;
  char* data_;
};

class BackendTest : public FiberRuntimeTest {
 protected:
  void SetUp() override {
    KOLMAsyncIO_ForceFallback(fallback_);
    FiberRuntimeTest::SetUp();
  }
  void TearDown() override {
    servers_.clear();  // each ends and destroys its back end
    FiberRuntimeTest::TearDown();
    KOLMAsyncIO_ForceFallback(false);
  }

  // Runs `fn` on a fiber of manager 1 and waits for it from the test's
  // thread, which stays free for work outside the runtime.
  template <typename F>
  static void OnFiber(F fn) {
    KOLMFiber_CreateOn(1, std::move(fn), "backend-test")->Join();
  }

  // A server on the test's directory with a file back end.
  KOLMServer* MakeServer(bool readOnly, bool directIO = false) {
    KOLMParam param;
    param.dir = dir_.path();
    param.readOnly = readOnly;
    ZARNUUID uuid;
    KOLMUUIDGen(&uuid);
    auto server = std::make_unique<KOLMServer>(nullptr, param, uuid);
    platform_.useODirect = directIO;
    KOLMObjStoreBackend::Backend* be = nullptr;
    EXPECT_EQ(KOLMObjStoreInit(server.get(), &platform_, false, nullptr, &be), TSK_OK);
    server->SetBackend(be);
    servers_.push_back(std::move(server));
    return servers_.back().get();
  }
  static KOLMObjStoreBackend::FileBE* FileBEOf(KOLMServer* server) {
    return static_cast<KOLMObjStoreBackend::FileBE*>(server->GetBackend());
  }

  // Creates an object of `size` bytes through `be` and opens it.
  static KOLMObjHandleStruct* CreateAndOpen(KOLMObjStoreBackend::Backend* be, uint64_t size) {
    ZARNUUID uuid;
    EXPECT_EQ(be->Create(size, false, nullptr, &uuid), TSK_OK);
    KOLMObjHandleStruct* h = nullptr;
    EXPECT_EQ(be->Open(uuid, 0, &h), TSK_OK);
    return h;
  }

  static struct stat Stat(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st;
  }

  static KOLMFileIOInfo Plain(void* buffer, uint64_t offset, uint64_t length) {
    KOLMFileIOInfo io;
    io.offset = offset;
    io.length = length;
    io.buffer = buffer;
    return io;
  }

  bool fallback_ = false;
  TempDir dir_;
  KOLMPlatform platform_;
  std::vector<std::unique_ptr<KOLMServer>> servers_;
};
