// Fixture of the server tests that open a formatted store as a start does:
// the logical-log fixture's store (one chunk store unless the test formats
// another layout), plain-file access to its root chunk header, servers opened
// step by step on it (physical log, root store, the format fields), and a
// digest of every file of the store to show that nothing was written.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/server/server.h"
#include "kolm/storage/block_header.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "tests/logical/llog_fixture.h"
#include "tests/storage/store_layout.h"

class ServerStoreTest : public LLogTest {
 protected:
  void TearDown() override {
    CloseOpened();
    LLogTest::TearDown();
  }

  uint64_t BlockSize() const { return uint64_t{1} << param_.metaBlkShift; }

  // ---- the root chunk header in the store's files ----

  // The file of the root object; read while a server of the store exists,
  // kept for later.
  const std::string& RootPath() {
    if (rootPath_.empty()) {
      rootPath_ = ObjectPath(opened_ != nullptr ? opened_ : server(), uuid_);
    }
    return rootPath_;
  }
  std::vector<uint8_t> ReadRoot(uint64_t offset, uint64_t length) {
    return PreadFile(RootPath(), offset, length);
  }
  // Block 1 of the root object, read from its file.
  std::vector<uint8_t> ReadHeaderBlock() { return ReadRoot(BlockSize(), BlockSize()); }
  // Writes block 1 back with its checksum set again.
  void WriteHeaderBlock(std::vector<uint8_t> block) {
    ASSERT_EQ(KOLMHeaderChecksumSet(block.data(), static_cast<uint32_t>(block.size())), TSK_OK);
    const int fd = open(RootPath().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, block.data(), block.size(), static_cast<off_t>(BlockSize())),
              static_cast<ssize_t>(block.size()));
    EXPECT_EQ(fsync(fd), 0);
    close(fd);
  }
  // The little-endian u32 at `offset` of the header block, from the file.
  uint32_t HeaderWord(size_t offset) {
    const std::vector<uint8_t> b = ReadRoot(BlockSize() + offset, 4);
    return static_cast<uint32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
  }

  // Name, size and the bytes of every data region of every file under the
  // store's directory.
  std::map<std::string, std::string> StoreFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
      if (!e.is_regular_file()) {
        continue;
      }
      std::string& text = files[e.path().string()];
      const int fd = open(e.path().c_str(), O_RDONLY);
      if (fd < 0) {
        ADD_FAILURE() << "cannot open " << e.path();
        continue;
      }
      const off_t size = lseek(fd, 0, SEEK_END);
      text = "size " + std::to_string(size) + "\n";
      for (off_t data = lseek(fd, 0, SEEK_DATA); data >= 0 && data < size;) {
        const off_t hole = lseek(fd, data, SEEK_HOLE);
        std::string bytes(static_cast<size_t>(hole - data), '\0');
        EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), data), static_cast<ssize_t>(bytes.size()));
        text += "@" + std::to_string(data) + ":" + bytes;
        data = lseek(fd, hole, SEEK_DATA);
      }
      close(fd);
    }
    return files;
  }

  // ---- servers opened step by step ----

  // A new server on the store, not started, with its file back end.
  KOLMServer* NewServer() {
    auto server = std::make_unique<KOLMServer>(manager_.get(), param_, uuid_);
    KOLMObjStoreBackend::Backend* be = nullptr;
    EXPECT_EQ(KOLMObjStoreInit(server.get(), &platform_, false, nullptr, &be), TSK_OK);
    server->SetBackend(be);
    opened_ = server.get();
    servers_.push_back(std::move(server));
    return opened_;
  }
  // What a start does up to the format fields: the physical log (unless
  // `withLog` is false, as with skipPlog), the root store, then
  // GetParamFromChunkStore. The first failure.
  TSK_ReturnStatus OpenFormatFields(bool withLog) {
    KOLMServer* server = NewServer();
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      if (withLog) {
        status = server->GetPhysicalLog()->Open(server->GetBlockCache(), uuid_);
      }
      KOLMChunkStore* root = nullptr;
      if (status == TSK_OK) {
        status = server->FindChunkStore(uuid_, &root, false);
      }
      if (status == TSK_OK) {
        status = server->GetParamFromChunkStore(root);
      }
    });
    return status;
  }
  // Ends what OpenFormatFields opened.
  void CloseOpened() {
    if (opened_ == nullptr) {
      return;
    }
    OnFiber([&] {
      // The refused store's log reports the refusal.
      if (opened_->GetPhysicalLog()->isOpen()) {
        opened_->GetPhysicalLog()->Exit();
      }
      opened_->RemoveAllChunkStores();
      opened_->RemoveAllChunks();
    });
    for (auto it = servers_.begin(); it != servers_.end(); ++it) {
      if (it->get() == opened_) {
        servers_.erase(it);
        break;
      }
    }
    opened_ = nullptr;
  }

  // ---- the reference-count tree ----

  // `n` records of one block each, two blocks apart from `first`, in the
  // data store's tree, in transactions of their own; the journal drained.
  void AddRefRecords(uint64_t n, uint64_t first = uint64_t{1} << 20) {
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      // Whatever the logical log caches goes into the tree first.
      status = llog()->Flush(false, true);
      for (uint64_t done = 0; done < n && status == TSK_OK;) {
        KOLMPhysicalTxn txn;
        status = server()->GetPhysicalLog()->Begin(
            &txn, static_cast<uint32_t>(KOLMDefaultPLogPagesPerTxn));
        for (uint64_t i = 0; i < 200 && done < n && status == TSK_OK; i++, done++) {
          status = refTree()->InsertRange(&txn, KOLMRefCountTreeKey::Make(first + 2 * done),
                                          KOLMRefCountTreeVal::Make(1, 1));
        }
        txn.Commit(false);
      }
      if (status == TSK_OK) {
        status = server()->GetPhysicalLog()->FlushDrain(false);
      }
    });
    ASSERT_EQ(status, TSK_OK);
  }

  KOLMServer* opened_ = nullptr;
  std::string rootPath_;
};

// How often a line holding `text` was logged while `capture` is alive.
inline int CountLogLines(const std::string& text) {
  int n = 0;
  for (const std::string& line : LogCapture::Lines()) {
    n += line.find(text) != std::string::npos;
  }
  return n;
}
