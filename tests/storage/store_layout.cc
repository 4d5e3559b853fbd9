#include "tests/storage/store_layout.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "kolm/runtime/memory.h"
#include "kolm/server/param.h"
#include "kolm/server/server.h"
#include "kolm/storage/file_backend.h"

namespace {

// The chunk header in block 1 of the root object (little-endian):
//
//   offset  width   field
//   0       40      KOLMHeader, type 1 (ChunkHeader)
//   40      4       featureCompat (bit 0 refTreeLite)
//   44      4       featureROCompat
//   48      8       signature "GDL.KOLM", first character in the top byte
//   56      16      rootChunkUUID
//   72      16      UUID of the raw chunk holding the PLog
//   88      5 x 16  subChunk[type] = {u64 byteOff, u64 numBytes}
//   216     6       concatChunkAllocator[concat type]
//   224     6 x 8   concatChunkSize[concat type]
//   288     5 x 24  allocator[i] = {16-byte objUUID, u64 curByteOff}
//   408     8       createTime, seconds
//   416     4       createTime, nanoseconds
//   420     1       csType
//   421     1       maxDCSSizeShift
//   422     2       metaBlkSizeShift | dataBlkSizeShift << 7 (layered bits 14, 15)
//   424     8       freeDataBlkCount
//   432             end; zeros to the end of the block
constexpr size_t kFeatureCompat = 40;
constexpr size_t kSignature = 48;
constexpr size_t kRootChunkUUID = 56;
constexpr size_t kPLogRawChunk = 72;
constexpr size_t kSubChunkTable = 88;
constexpr size_t kAllocator = 288;
constexpr size_t kCreateTime = 408;
constexpr size_t kCsType = 420;
constexpr size_t kMaxDCSSizeShift = 421;
constexpr size_t kShifts = 422;
constexpr size_t kHeaderBytes = 432;

template <typename T>
void StoreLE(uint8_t* p, T v) {
  for (size_t i = 0; i < sizeof(T); i++) {
    p[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
  }
}

void StoreUUID(uint8_t* p, const ZARNUUID& uuid) { memcpy(p, uuid.words, sizeof(uuid.words)); }

uint64_t Signature() {
  uint64_t v = 0;
  for (char c : std::string("GDL.KOLM")) {
    v = v << 8 | static_cast<uint8_t>(c);
  }
  return v;
}

KOLMObjStoreBackend::FileBE* FileBEOf(KOLMServer* server) {
  return dynamic_cast<KOLMObjStoreBackend::FileBE*>(server->GetBackend());
}

}  // namespace

std::vector<uint8_t> EncodeChunkHeaderBlock(const StoreLayout& layout,
                                            const StoreLayoutOptions& options,
                                            uint64_t metaBlkShift, uint64_t dataBlkShift) {
  std::vector<uint8_t> block(layout.blockSize, 0);
  uint8_t* b = block.data();
  KOLMHeader header;
  header.rawChunkUUID = layout.root;
  header.rawBlkNum = 1;
  header.cksumAlg = KOLMCksumAlgCrc32;
  header.blkSizeShift = static_cast<uint8_t>(metaBlkShift);
  header.blkType = KOLM_BLK_TYPE_CHUNK_HEADER;
  header.version = options.version;
  KOLMHeaderEncode(header, b);

  StoreLE<uint32_t>(b + kFeatureCompat, 1);
  StoreLE<uint64_t>(b + kSignature, Signature());
  StoreUUID(b + kRootChunkUUID, layout.root);
  StoreUUID(b + kPLogRawChunk, layout.plogObject);
  for (int t = 0; t < StoreLayout::kNumSubChunks; t++) {
    StoreLE<uint64_t>(b + kSubChunkTable + 16 * t, layout.subChunks[t].offset);
    StoreLE<uint64_t>(b + kSubChunkTable + 16 * t + 8, layout.subChunks[t].length);
  }
  // Allocator 0 hands out the root object after the last sub-chunk.
  uint64_t end = 0;
  for (int t = 0; t < StoreLayout::kNumSubChunks; t++) {
    const bool inRoot = t != 2 || !options.plogInOwnObject;
    if (inRoot && layout.subChunks[t].offset + layout.subChunks[t].length > end) {
      end = layout.subChunks[t].offset + layout.subChunks[t].length;
    }
  }
  StoreUUID(b + kAllocator, layout.root);
  StoreLE<uint64_t>(b + kAllocator + 16, end);
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  StoreLE<uint64_t>(b + kCreateTime, static_cast<uint64_t>(now.tv_sec));
  StoreLE<uint32_t>(b + kCreateTime + 8, static_cast<uint32_t>(now.tv_nsec));
  b[kCsType] = options.csType;
  b[kMaxDCSSizeShift] = KOLMMaxDCSSizeShift;
  StoreLE<uint16_t>(b + kShifts, static_cast<uint16_t>(metaBlkShift | dataBlkShift << 7));
  static_assert(kShifts + 2 + 8 == kHeaderBytes);
  EXPECT_EQ(KOLMHeaderChecksumSet(b, static_cast<uint32_t>(layout.blockSize)), TSK_OK);
  return block;
}

TSK_ReturnStatus LayOutStore(KOLMServer* server, const StoreLayoutOptions& options,
                             StoreLayout* layout) {
  KOLMObjStoreBackend::Backend* be = server->GetBackend();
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
  uint64_t next = 0;
  for (int t = 0; t < StoreLayout::kNumSubChunks; t++) {
    if (blocks[t] != 0) {
      layout->subChunks[t] = {next, blocks[t] * bs};
      next += blocks[t] * bs;
    }
  }
  layout->rootBytes = next + options.tailBlocks * bs;

  TSK_ReturnStatus status;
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

  ZARNUUID root = layout->root;
  status = be->Create(layout->rootBytes, true, nullptr, &root);
  if (status != TSK_OK) {
    return status;
  }
  std::vector<uint8_t> header = EncodeChunkHeaderBlock(
      *layout, options, server->param_.metaBlkShift, server->param_.dataBlkShift);
  void* buffer = KOLMAlignedMalloc(static_cast<unsigned>(bs));
  memcpy(buffer, header.data(), bs);
  KOLMObjHandleStruct* handle = nullptr;
  status = be->Open(root, 0, &handle);
  if (status == TSK_OK) {
    status = be->Write(handle, buffer, bs, bs);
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
  std::vector<uint8_t> bytes(length, 0);
  const int fd = open(ObjectPath(server, object).c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  if (fd >= 0) {
    EXPECT_EQ(pread(fd, bytes.data(), length, static_cast<off_t>(offset)),
              static_cast<ssize_t>(length));
    close(fd);
  }
  return bytes;
}

void PwriteObject(KOLMServer* server, const ZARNUUID& object, uint64_t offset,
                  const std::vector<uint8_t>& bytes) {
  const int fd = open(ObjectPath(server, object).c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
  close(fd);
}

uint64_t ObjectFileSize(KOLMServer* server, const ZARNUUID& object) {
  struct stat st = {};
  EXPECT_EQ(stat(ObjectPath(server, object).c_str(), &st), 0);
  return static_cast<uint64_t>(st.st_size);
}
