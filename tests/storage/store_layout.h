// Test helper: lays out a small volume store in a server's file back end, so
// that chunks, sequential I/O and the journal can be tested on a real object:
// the root raw chunk (the object named by the server's UUID) with its chunk
// header in block 1 and the PLog, CCMapRefC and CCMap sub-chunks after it, in
// the order the formatter uses. One fiber builds one layout at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kolm/runtime/status.h"
#include "kolm/runtime/util.h"
#include "kolm/runtime/uuid.h"
#include "kolm/storage/block_header.h"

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
  uint8_t csType = 7;  // ONE_GCS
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
std::vector<uint8_t> PreadObject(KOLMServer* server, const ZARNUUID& object, uint64_t offset,
                                 uint64_t length);
void PwriteObject(KOLMServer* server, const ZARNUUID& object, uint64_t offset,
                  const std::vector<uint8_t>& bytes);
uint64_t ObjectFileSize(KOLMServer* server, const ZARNUUID& object);
