/*
 * Builds a small volume store as real files and runs it for tests. LayOutStore computes the
 * extents, creates the objects and writes the header block that EncodeChunkHeaderBlock makes from
 * the finished layout. The StoreTest methods then stack a manager with its block cache, a server,
 * its physical log and a chunk store on those objects, and take them down in reverse order. The
 * pread and pwrite helpers reach the same files by path, past that stack. RunTestChild starts the
 * test program again as a separate process and collects its exit status.
 */
#include "tests/storage/store_layout.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/manager/manager.h"
#include "kolm/runtime/layout.h"
#include "kolm/runtime/memory.h"
#include "kolm/server/server.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/storage/file_backend.h"
#include "kolm/storage/manager_cache.h"
#include "kolm/storage/param.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"

namespace {

// Null when the server's back end is of another kind. LayOutStore turns that into TSK_BAD_PARAM;
// ObjectPath uses the pointer directly, so it needs a server with a file back end.
KOLMObjStoreBackend::FileBE* FileBEOf(KOLMServer* server) {
  return dynamic_cast<KOLMObjStoreBackend::FileBE*>(server->GetBackend());
}

}  // namespace

std::vector<uint8_t> EncodeChunkHeaderBlock(const StoreLayout& layout,
                                            const StoreLayoutOptions& options,
                                            uint64_t metaBlkShift, uint64_t dataBlkShift) {
  KOLMParam param;
  param.metaBlkShift = metaBlkShift;
  param.dataBlkShift = dataBlkShift;
  param.dataStoreNumBytes = options.dataStoreBytes;
  KOLMSubChunkExtent extents[StoreLayout::kNumSubChunks];
  for (int t = 0; t < StoreLayout::kNumSubChunks; t++) {
    extents[t] = {layout.subChunks[t].offset, layout.subChunks[t].length};
  }
  KOLMChunkHeaderBlock header;
  KOLMFormatInitChunkHeader(param, options.csType, layout.root, extents, options.featureCompat,
                            &header);
  // These two fields replace what the init call left in the header, so they must be set after it.
  header.header.version = options.version;
  header.plogRawChunkUUID = layout.plogObject;
  // Allocator 0 hands out the root object after its last sub-chunk; a PLog
  // of its own object is not in it.
  uint64_t end = 0;
  // Takes the highest end rather than the last entry's. An absent sub-chunk is {0, 0} and so never
  // raises it.
  for (int t = 0; t < StoreLayout::kNumSubChunks; t++) {
    const bool inRoot = t != KOLMSubChunkType_PLog || !options.plogInOwnObject;
    if (inRoot && layout.subChunks[t].offset + layout.subChunks[t].length > end) {
      end = layout.subChunks[t].offset + layout.subChunks[t].length;
    }
  }
  // With 4096-byte blocks and the default options the root holds 1 + 1 + 8 + 2 + 8 = 20 blocks, so
  // this is 81920. With the PLog in its own object it is 12 blocks, 49152. Tail blocks are not
  // counted, so they lie beyond this offset.
  header.allocator[0].curByteOff = end;
  std::vector<uint8_t> block(layout.blockSize, 0);
  EXPECT_EQ(KOLMFormatChunkHeaderImage(header, static_cast<uint32_t>(metaBlkShift), block.data()),
            TSK_OK);
  return block;
}

TSK_ReturnStatus LayOutStore(KOLMServer* server, const StoreLayoutOptions& options,
                             StoreLayout* layout) {
  KOLMObjStoreBackend::Backend* be = server->GetBackend();
  // Checked before *layout is reset, so a refused call leaves the caller's layout as it was.
  if (FileBEOf(server) == nullptr) {
    return TSK_BAD_PARAM;
  }
  const uint64_t bs = 1ULL << server->param_.metaBlkShift;
  *layout = StoreLayout();
  layout->root = server->GetUUID();
  layout->plogObject = layout->root;
  layout->blockSize = bs;

  // Block 0 (Unused) and block 1 (Header), then each present sub-chunk
  // after the previous one.
  const uint64_t blocks[StoreLayout::kNumSubChunks] = {
      1, 1, options.plogInOwnObject ? 0 : options.plogBlocks, options.ccmapRefCBlocks,
      options.ccmapBlocks};
  // The index is the sub-chunk type and also the order on disk. A type with 0 blocks keeps the {0,
  // 0} of the reset and takes no space. With 4096-byte blocks and the default options the offsets
  // are 0, 4096, 8192, 40960 and 49152, and next ends at 81920.
  uint64_t next = 0;
  for (int t = 0; t < StoreLayout::kNumSubChunks; t++) {
    if (blocks[t] != 0) {
      layout->subChunks[t] = {next, blocks[t] * bs};
      next += blocks[t] * bs;
    }
  }
  layout->rootBytes = next + options.tailBlocks * bs;

  TSK_ReturnStatus status;
  // This has to come before the header is encoded, because the header records both the object's
  // UUID and the PLog extent. With the default start block 2, 8 PLog blocks and 4096-byte blocks,
  // the object is 40960 bytes and the extent is {8192, 32768}. With no PLog blocks the object is
  // still created, but the extent stays {0, 0}.
  if (options.plogInOwnObject) {
    layout->plogObjectBytes = (options.plogObjectStartBlock + options.plogBlocks) * bs;
    status = be->Create(layout->plogObjectBytes, false, nullptr, &layout->plogObject);
    if (status != TSK_OK) {
      return status;
    }
    if (options.plogBlocks != 0) {
      layout->subChunks[2] = {options.plogObjectStartBlock * bs, options.plogBlocks * bs};
    }
  }

  // Create takes the UUID through a pointer, so it gets a copy and layout->root stays the server's
  // UUID.
  ZARNUUID root = layout->root;
  status = be->Create(layout->rootBytes, true, nullptr, &root);
  if (status != TSK_OK) {
    return status;
  }
  std::vector<uint8_t> header = EncodeChunkHeaderBlock(
      *layout, options, server->param_.metaBlkShift, server->param_.dataBlkShift);
  // The I/O buffer is allocated with block alignment, which the vector's own storage does not
  // promise.
  void* buffer = KOLMAlignedMalloc(static_cast<unsigned>(bs));
  memcpy(buffer, header.data(), bs);
  KOLMObjHandleStruct* handle = nullptr;
  status = be->Open(root, 0, &handle);
  if (status == TSK_OK) {
    // Both numbers are bs: one block is written, at the byte offset of block 1. Block 0 is left
    // unwritten.
    status = be->Write(handle, buffer, bs, bs);
    // The handle is closed even after a failed write. The write's error wins; a close error is
    // reported only when the write succeeded.
    TSK_ReturnStatus closed = be->Close(&handle);
    if (status == TSK_OK) {
      status = closed;
    }
  }
  KOLMAlignedFree(buffer);
  return status;
}

std::string ObjectPath(KOLMServer* server, const ZARNUUID& object) {
  return FileBEOf(server)->UUIDPath(object);
}

std::vector<uint8_t> PreadObject(KOLMServer* server, const ZARNUUID& object, uint64_t offset,
                                 uint64_t length) {
  return PreadFile(ObjectPath(server, object), offset, length);
}

std::vector<uint8_t> PreadFile(const std::string& path, uint64_t offset, uint64_t length) {
  std::vector<uint8_t> bytes(length, 0);
  const int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  if (fd >= 0) {
    // A short read fails the expectation as well as an error does. The check does not stop the
    // function, so the caller still gets `length` bytes.
    EXPECT_EQ(pread(fd, bytes.data(), length, static_cast<off_t>(offset)),
              static_cast<ssize_t>(length));
    close(fd);
  }
  return bytes;
}

void PwriteObject(KOLMServer* server, const ZARNUUID& object, uint64_t offset,
                  const std::vector<uint8_t>& bytes) {
  // Opened without O_CREAT or O_TRUNC: the object must exist already, and the bytes around the
  // written range keep their values.
  const int fd = open(ObjectPath(server, object).c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
  close(fd);
}

uint64_t ObjectFileSize(KOLMServer* server, const ZARNUUID& object) {
  struct stat st = {};
  EXPECT_EQ(stat(ObjectPath(server, object).c_str(), &st), 0);
  // The logical size, holes included, not the space the file takes on disk.
  return static_cast<uint64_t>(st.st_size);
}

TSK_ReturnStatus FormatCCMapRefCounts(KOLMServer* server, KOLMPhysicalTxn* txn,
                                      const StoreLayout& layout) {
  KOLMChunk* refC = nullptr;
  TSK_ReturnStatus status = KOLMFindChunk(nullptr, server, layout.root, KOLMChunkCategory_Sub,
                                          KOLMSubChunkType_CCMapRefC, &refC);
  if (status != TSK_OK) {
    return status;
  }
  // One count per CCMap block: a length of 32768 with 4096-byte blocks gives 8.
  return KOLMFormatRefCountBlocks(
      server->param_.metaBlkShift, txn, refC,
      layout.subChunks[KOLMSubChunkType_CCMap].length / layout.blockSize, 0);
}

// ---------------------------------------------------------------------------
// StoreTest

namespace {

// The tool's cap: its page manager hands a manager up to 8192 / 8 / 4 = 256
// pages at a time, enough for an ordinary transaction's 165.
constexpr uint64_t kTestBlockCacheBlocks = 8192;

}  // namespace

void StoreTest::TearDown() {
  CloseStore();
  BackendTest::TearDown();
}

// The server goes first, since it was built on the manager and its log uses the manager's cache.
// The null checks let TearDown call this after a test has closed the store itself or never opened
// one.
void StoreTest::CloseStore() {
  if (server_ != nullptr) {
    StopServer();
  }
  if (manager_ != nullptr) {
    StopProcess();
  }
}

void StoreTest::StartProcess() {
  manager_ = std::make_unique<KOLMManager>();
  manager_->params.blockCacheNumBlks = kTestBlockCacheBlocks;
  manager_->params.useMoreCpus = daemonSizedCache_;
  manager_->params.metaBlkShift = param_.metaBlkShift;
  manager_->params.dataBlkShift = param_.dataBlkShift;
  // The parameters are filled in and the manager is made current before the cache's Init, which is
  // handed this manager.
  KOLMSetManager(manager_.get());
  OnFiber([&] { ASSERT_EQ(manager_->cache->Init(manager_.get()), TSK_OK); });
}

void StoreTest::StopProcess() {
  RunOnMain([&] { manager_->cache->Exit(); });
  // The global pointer is cleared before the manager is destroyed, so it never points at a dead
  // object.
  KOLMSetManager(nullptr);
  manager_.reset();
}

void StoreTest::StartServer(const ZARNUUID& uuid, bool create) {
  param_.dir = dir_.path();
  auto server = std::make_unique<KOLMServer>(manager_.get(), param_, uuid);
  KOLMObjStoreBackend::Backend* be = nullptr;
  ASSERT_EQ(KOLMObjStoreInit(server.get(), &platform_, false, nullptr, &be), TSK_OK);
  server->SetBackend(be);
  // servers_ owns the server; server_ only borrows it, and StopServer must clear it when the owner
  // is erased.
  server_ = server.get();
  servers_.push_back(std::move(server));
  KOLMBlockCache* cache = &manager_->cache->blockCache();
  OnFiber([&] {
    if (create) {
      // The layout comes before the log's Create, because the log lives in the PLog sub-chunk that
      // the new header describes. A failed ASSERT in here leaves only the lambda, which then skips
      // the steps after it.
      ASSERT_EQ(LayOutStore(server_, options_, &layout_), TSK_OK);
      ASSERT_EQ(server_->GetPhysicalLog()->Create(cache), TSK_OK);
    } else {
      ASSERT_EQ(server_->GetPhysicalLog()->Open(cache, uuid), TSK_OK);
    }
    store_ = std::make_unique<KOLMChunkStore>(uuid);
    ASSERT_EQ(store_->Init(server_, uuid), TSK_OK);
  });
}

void StoreTest::StopServer() {
  // A test may have paralysed the log: its Exit then reports the failure.
  OnFiber([&] { server_->GetPhysicalLog()->Exit(); });
  // The chunk store was initialised with the server's pointer, so it goes before the server is
  // erased.
  store_.reset();
  for (auto it = servers_.begin(); it != servers_.end(); ++it) {
    if (it->get() == server_) {
      servers_.erase(it);
      break;
    }
  }
  server_ = nullptr;
}

void StoreTest::OpenStore(StoreLayoutOptions options) {
  // Replaces whatever PLog size the caller set; the other options are kept.
  options.plogBlocks = KOLMLogNumHdrBlks + KOLMDefaultMaxNumPLogBlocks;
  options_ = options;
  StartProcess();
  ZARNUUID uuid;
  KOLMUUIDGen(&uuid);
  StartServer(uuid, true);
}

void StoreTest::Restart() {
  // Copied by value, since StopServer destroys the server that holds it. The same UUID leads the
  // new server to the same root object.
  const ZARNUUID uuid = server_->GetUUID();
  StopServer();
  StopProcess();
  StartProcess();
  StartServer(uuid, false);
}

TSK_ReturnStatus StoreTest::InTxn(const std::function<TSK_ReturnStatus(KOLMPhysicalTxn*)>& fn) {
  TSK_ReturnStatus status = TSK_OK;
  OnFiber([&] {
    KOLMPhysicalTxn txn;
    status =
        server_->GetPhysicalLog()->Begin(&txn, static_cast<uint32_t>(KOLMDefaultPLogPagesPerTxn));
    if (status == TSK_OK) {
      // Commit runs even when fn fails, so changes fn made before its error are not rolled back
      // here. If Begin fails, neither fn nor Commit runs and Begin's status is returned.
      status = fn(&txn);
      txn.Commit(false);
    }
  });
  return status;
}

TSK_ReturnStatus StoreTest::Flush() {
  TSK_ReturnStatus status = TSK_OK;
  OnFiber([&] { status = server_->GetPhysicalLog()->FlushDrain(false); });
  return status;
}

KOLMChunk* StoreTest::SubChunk(uint8_t type) {
  KOLMChunk* chunk = nullptr;
  OnFiber([&] {
    EXPECT_EQ(KOLMFindChunk(store_.get(), server_, server_->GetUUID(), KOLMChunkCategory_Sub, type,
                            &chunk),
              TSK_OK);
  });
  return chunk;
}

KOLMChunk* StoreTest::OpenCCMapStore(uint64_t blocks) {
  StoreLayoutOptions options;
  options.ccmapBlocks = blocks;
  OpenStore(options);
  KOLMChunk* chunk = SubChunk(KOLMSubChunkType_CCMap);
  const TSK_ReturnStatus status =
      InTxn([&](KOLMPhysicalTxn* txn) { return FormatCCMapRefCounts(server_, txn, layout_); });
  EXPECT_EQ(status, TSK_OK);
  // The chunk is handed out only when its reference counts were formatted.
  return status == TSK_OK ? chunk : nullptr;
}

int RunTestChild(const std::string& test, const std::string& env, const std::string& logPath) {
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; e++) {
    envp.push_back(*e);
  }
  // The array only borrows the string's bytes, so `env` has to stay alive until the spawn below.
  // The null entry after it ends the list.
  envp.push_back(const_cast<char*>(env.c_str()));
  envp.push_back(nullptr);
  std::string exe(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size());
  // readlink adds no terminator, so the string is cut to the returned length, or to empty on an
  // error.
  exe.resize(n > 0 ? static_cast<size_t>(n) : 0);
  std::string filter = "--gtest_filter=" + test;
  // Without this flag gtest would skip the test, as its name starts with "DISABLED_".
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // The order matters: descriptor 1 is opened on the log first, then 2 is made a duplicate of it.
  // Both share one file offset, so error output does not overwrite standard output.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0);
  int status = 0;
  pid_t waited = -1;
  if (rc == 0) {
    // A signal must not end the wait early: the caller reopens what the child holds.
    do {
      waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    EXPECT_EQ(waited, pid) << "waitpid: " << strerror(errno);
  }
  if (waited != pid || !WIFEXITED(status)) {
    return -1;
  }
  // A child that exits 0 is a failure too, because it ran to its end without stopping at the crash
  // point. At most 20000 characters of its log go into the message.
  if (WEXITSTATUS(status) != KOLMCrashPointExitStatus) {
    std::ifstream log(logPath);
    std::stringstream text;
    text << log.rdbuf();
    ADD_FAILURE() << "child output:\n" << text.str().substr(0, 20000);
  }
  return WEXITSTATUS(status);
}
