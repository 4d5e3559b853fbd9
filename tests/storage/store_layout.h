// Test helper: lays out a small volume store in a server's file back end, so
// that chunks, sequential I/O and the journal can be tested on a real object:
// the root raw chunk (the object named by the server's UUID) with its chunk
// header in block 1 and the PLog, CCMapRefC and CCMap sub-chunks after it, in
// the order the formatter uses; and StoreTest, the fixture of tests that
// change metadata blocks through the block cache and the physical log. One
// fiber builds one layout at a time.
//
// Whole stores come from the formatter (kolm/fsck, tested in tests/fsck);
// this helper keeps what the formatter cannot make: stores of a few blocks
// (a CCMap of 8 blocks, a PLog in an object of its own, another header
// version), whose edge cases the chunk, journal and log tests need.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/manager/manager.h"
#include "kolm/runtime/fiber_aio.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/util.h"
#include "kolm/runtime/uuid.h"
#include "kolm/storage/block_header.h"
#include "kolm/storage/param.h"
#include "tests/storage/backend_fixture.h"

class KOLMChunk;
class KOLMPhysicalTxn;
class KOLMServer;

// Sizes in metadata blocks (the server's metaBlkShift); 0 leaves a sub-chunk
// out of the table.
struct StoreLayoutOptions {
  uint64_t plogBlocks = 8;
  uint64_t ccmapRefCBlocks = 2;
  uint64_t ccmapBlocks = 8;
  // Blocks of the root object after the last sub-chunk.
  uint64_t tailBlocks = 0;
  uint16_t version = KOLMHeaderVersion;
  // The PLog extent in a second object, starting at this block of it,
  // instead of in the root object.
  bool plogInOwnObject = false;
  uint64_t plogObjectStartBlock = 2;
  uint8_t csType = 7;          // ONE_GCS
  uint32_t featureCompat = 1;  // refTreeLite
  // The data payload whose blocks the header counts as free.
  uint64_t dataStoreBytes = 0;
};

struct StoreLayout {
  static constexpr int kNumSubChunks = 5;

  ZARNUUID root;        // the server's UUID
  ZARNUUID plogObject;  // the root unless the PLog has its own object
  uint64_t blockSize = 0;
  // Byte offset and length of every sub-chunk type in its object, as the
  // header's table holds them; {0, 0} for an absent one.
  KOLMExtent subChunks[kNumSubChunks] = {};
  uint64_t rootBytes = 0;
  uint64_t plogObjectBytes = 0;  // 0 without a PLog object
};

// The bytes of the chunk header block (block 1) for `layout`: the 432-byte
// header, zeros to the end of the block, and the block checksum.
std::vector<uint8_t> EncodeChunkHeaderBlock(const StoreLayout& layout,
                                            const StoreLayoutOptions& options,
                                            uint64_t metaBlkShift, uint64_t dataBlkShift);

// Creates the objects (sparse) and writes the chunk header through the
// server's back end; the objects are closed again when it returns.
// REQUIRES: called inside a fiber; the server has a file back end.
TSK_ReturnStatus LayOutStore(KOLMServer* server, const StoreLayoutOptions& options,
                             StoreLayout* layout);

// Plain file access to an object of the server's file back end, for checks
// that must not go through the code under test.
std::string ObjectPath(KOLMServer* server, const ZARNUUID& object);
// `length` bytes of the file at `offset` (zeros past what could be read,
// with a test failure).
std::vector<uint8_t> PreadFile(const std::string& path, uint64_t offset, uint64_t length);
std::vector<uint8_t> PreadObject(KOLMServer* server, const ZARNUUID& object, uint64_t offset,
                                 uint64_t length);
void PwriteObject(KOLMServer* server, const ZARNUUID& object, uint64_t offset,
                  const std::vector<uint8_t>& bytes);
uint64_t ObjectFileSize(KOLMServer* server, const ZARNUUID& object);

// Re-runs this test program as a child that runs only the disabled test `test` (its
// "DISABLED_" name), with `env` ("NAME=value") added to the environment and its output in
// `logPath`. Returns its exit status, -1 when it did not exit; a status other than
// KOLMCrashPointExitStatus adds a failure with the child's output.
int RunTestChild(const std::string& test, const std::string& env, const std::string& logPath);

// The formatter's reference-count layout of the CCMap sub-chunk in `txn`: a
// fresh free list over all of its blocks (KOLMFormatRefCountBlocks from 0).
// REQUIRES: called inside a fiber.
TSK_ReturnStatus FormatCCMapRefCounts(KOLMServer* server, KOLMPhysicalTxn* txn,
                                      const StoreLayout& layout);

// The process's manager with its caches, one server on a laid-out store with
// its physical log, and the store's root chunk store. Built and torn down from
// the test's thread; metadata changes run on fibers of manager 1.
class StoreTest : public BackendTest {
 protected:
  void TearDown() override;

  // Starts the manager and its caches and a server with a file back end in the
  // test's directory, lays out the store (with a PLog that holds the largest
  // group), creates its physical log and opens the chunk store. param_ is the
  // server's parameters.
  void OpenStore(StoreLayoutOptions options = StoreLayoutOptions());
  // Ends the log, the server and the caches as a clean shutdown does, then
  // starts them again on the same objects (the log replaying its journal), so
  // that nothing is read back from memory.
  void Restart();
  // Ends them for good, so that OpenStore may lay out another store.
  void CloseStore();
  // One write transaction on a fiber: Begin, `fn`, Commit. fn's status.
  TSK_ReturnStatus InTxn(const std::function<TSK_ReturnStatus(KOLMPhysicalTxn*)>& fn);
  // FlushDrain(false) of the server's log, on a fiber.
  TSK_ReturnStatus Flush();
  // The sub-chunk of the store, found on a fiber.
  KOLMChunk* SubChunk(uint8_t type);
  // OpenStore with a CCMap sub-chunk of `blocks` blocks, its reference counts formatted (where
  // the cache and tree tests make their trees); the sub-chunk, null after a failure.
  KOLMChunk* OpenCCMapStore(uint64_t blocks);

  KOLMParam param_;
  std::unique_ptr<KOLMManager> manager_;
  KOLMServer* server_ = nullptr;
  std::unique_ptr<KOLMChunkStore> store_;
  StoreLayout layout_;
  StoreLayoutOptions options_;
  // Set before OpenStore: the block cache sized as a daemon sizes it (32768
  // blocks by default), whose page manager can grant the largest transaction
  // budget (1024 pages); the tool's cache grants at most 256 at a time.
  bool daemonSizedCache_ = false;

 private:
  void StartProcess();
  void StopProcess();
  // Lays the store out first when `create`, else opens its log (replay).
  void StartServer(const ZARNUUID& uuid, bool create);
  void StopServer();
};
