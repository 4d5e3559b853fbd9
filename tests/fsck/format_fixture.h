// Fixture of the formatter's tests: the process's manager with its caches and
// one server with a file back end in the test's directory, not yet formatted;
// plain-file readers of its objects that do not go through the code under
// test, and zlib's CRC-32 as the independent checksum.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kolm/fsck/format.h"
#include "kolm/logical/llog.h"
#include "kolm/manager/manager.h"
#include "kolm/runtime/fiber_aio.h"
#include "kolm/storage/manager_cache.h"
#include "kolm/storage/param.h"
#include "kolm/server/server.h"
#include "kolm/chunkstore/chunk_store.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "tests/storage/backend_fixture.h"
#include "tests/storage/store_layout.h"

inline uint64_t LE64At(const std::vector<uint8_t>& b, size_t off) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | b[off + i];
  return v;
}
inline uint32_t LE32At(const std::vector<uint8_t>& b, size_t off) {
  return static_cast<uint32_t>(LE64At(b, off) & 0xffffffffu);
}
inline ZARNUUID UUIDAt(const std::vector<uint8_t>& b, size_t off) {
  ZARNUUID u;
  memcpy(u.words, b.data() + off, sizeof u.words);
  return u;
}
// The stored checksum equals zlib's CRC-32 of bytes 4 to the end.
inline bool ChecksumOK(const std::vector<uint8_t>& block) {
  return LE32At(block, 0) ==
         static_cast<uint32_t>(crc32(0, block.data() + 4, static_cast<uInt>(block.size() - 4)));
}

class FormatTest : public BackendTest {
 protected:
  void TearDown() override {
    Stop();
    BackendTest::TearDown();
  }

  // Small payloads so that a format stays quick; the layout rules do not
  // depend on their size.
  static KOLMParam SmallParam() {
    KOLMParam p;
    p.metaStoreNumBytes = 4ull << 20;
    p.dcsMetaStoreNumBytes = 2ull << 20;
    p.dataStoreNumBytes = 266338304ull;  // one bitmap span
    p.oneChunkNumBytes = 4ull << 30;
    return p;
  }

  // The manager, its caches and an unformatted server with `param`.
  void Start(KOLMParam param) {
    manager_ = std::make_unique<KOLMManager>();
    // Large enough that one transaction may claim the 1024 pages of a chunk-store creation.
    manager_->params.blockCacheNumBlks = 32768;
    manager_->params.useMoreCpus = true;
    manager_->params.metaBlkShift = param.metaBlkShift;
    manager_->params.dataBlkShift = param.dataBlkShift;
    manager_->platform = &platform_;
    KOLMSetManager(manager_.get());
    OnFiber([&] { ASSERT_EQ(manager_->cache->Init(manager_.get()), TSK_OK); });
    param.dir = dir_.path();
    server_param_ = param;
    ZARNUUID none;
    KOLMServer* server = nullptr;
    ASSERT_EQ(KOLMServer::Allocate(manager_.get(), none, param, &server), TSK_OK);
    server_ = server;
    servers_.emplace_back(server);
  }

  // CreateInstance on a fiber; its output stream's text into *text.
  TSK_ReturnStatus Format(std::string* text = nullptr) {
    TSK_ReturnStatus status = TSK_OK;
    FILE* out = tmpfile();
    OnFiber([&] { status = KOLMFormat::CreateInstance(server_, out); });
    rewind(out);
    std::string t(1 << 16, '\0');
    t.resize(fread(t.data(), 1, t.size(), out));
    fclose(out);
    if (text != nullptr) *text = t;
    formatted_ = status == TSK_OK;
    return status;
  }

  // Closes the logical log the format opened, its changes written back and
  // its reservations given back: tests that run their own allocation or meta
  // server on the store then have it to themselves.
  void CloseLLog() {
    OnFiber([&] { ASSERT_EQ(server_->GetLLog()->Exit(false), TSK_OK); });
  }

  // One write transaction on a fiber.
  TSK_ReturnStatus InTxn(const std::function<TSK_ReturnStatus(KOLMPhysicalTxn*)>& fn) {
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      KOLMPhysicalTxn txn;
      status = server_->GetPhysicalLog()->Begin(
          &txn, static_cast<uint32_t>(KOLMDefaultPLogPagesPerTxn));
      if (status == TSK_OK) {
        status = fn(&txn);
        txn.Commit(false);
      }
    });
    return status;
  }

  // Writes every dirty block home, so the object files can be read.
  void Flush() {
    OnFiber([&] { EXPECT_EQ(server_->GetPhysicalLog()->FlushDrain(false), TSK_OK); });
    OnFiber([&] { EXPECT_EQ(server_->GetPhysicalLog()->FlushDrain(false), TSK_OK); });
  }

  void Stop() {
    if (server_ != nullptr) {
      // The logical log, when the format opened it, then the physical log,
      // then the stores and chunks.
      OnFiber([&] { server_->Stop(); });
      servers_.clear();
      server_ = nullptr;
    }
    if (manager_ != nullptr) {
      RunOnMain([&] { manager_->cache->Exit(); });
      KOLMSetManager(nullptr);
      manager_.reset();
    }
  }

  std::vector<std::string> ObjectFiles() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
      if (e.is_regular_file()) names.push_back(e.path().string());
    }
    return names;
  }

  std::unique_ptr<KOLMManager> manager_;
  KOLMServer* server_ = nullptr;
  KOLMParam server_param_;  // what the server was made with
  bool formatted_ = false;
};
