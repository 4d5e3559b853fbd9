// Text dumps of metadata blocks: the block header, then the body by block
// type (chunk header, bitmap, bitmap summary, reference counts, the two
// superblocks, tree nodes). The printers decode whatever bytes they are given,
// never read outside them and never fail; every line goes through LogWithFile
// to the stream and the log. Thread-safe: they keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/storage/chunk_identity.h"

class KOLMLogicalContext;

namespace KOLMFormat {

// The block header of the `length` bytes at `block`: the stored checksum (and
// whether the CRC-32 over the block size the header gives matches it), the
// algorithm, the size shift, the type, the version and the raw location.
void PrintHeader(FILE* out, const void* block, size_t length);

// The header, then the body by block type. `metaBlkSize` is the store's
// metadata block size, the unit of the chunk header's block numbers.
// `lineBudget` limits bitmap, summary and reference-count listings to that
// many complete lines; 0 prints all.
void PrintBlockContent(FILE* out, const void* block, size_t length, uint64_t metaBlkSize,
                       uint32_t lineBudget);
// The same for one metadata block of `server`'s size.
void PrintBlockContent(KOLMLogicalContext* server, FILE* out, const void* block,
                       uint32_t lineBudget);

// A B+-tree node of block type 33 to 50: its kind, its entry count, its slot
// table, then one "key->value" line per entry, decoded by the tree's type.
void KOLMFormatPrintTreeNode(FILE* out, const void* block, size_t length);

}  // namespace KOLMFormat

namespace KOLMFormat {

// Reads block `blk` of the chunk (uuid, category, type) in a read-only
// transaction of its own and prints a "UUID=... blkNum=..." line, then the
// block. Raw and sub-chunks belong to the store their raw chunk's header
// names. Refused with TSK_BAD_PARAM (after an "error: " line): a Header
// sub-chunk block other than 0, a raw chunk block above 1, and sub-chunks
// Unused and CCMap of an object that is not its store's root object. Nothing
// of the block is printed on any failure.
// REQUIRES: called inside a fiber.
TSK_ReturnStatus PrintBlock(KOLMLogicalContext* server, FILE* out, const ZARNUUID& uuid,
                            KOLMChunkCategory category, uint8_t type, uint64_t blk,
                            uint32_t lineBudget);
TSK_ReturnStatus PrintConcatBlock(KOLMLogicalContext* server, FILE* out, const ZARNUUID& store,
                                  uint8_t type, uint64_t blk, uint32_t lineBudget);
TSK_ReturnStatus PrintSubBlock(KOLMLogicalContext* server, FILE* out, const ZARNUUID& raw,
                               KOLMSubChunkType type, uint64_t blk, uint32_t lineBudget);
TSK_ReturnStatus PrintRawBlock(KOLMLogicalContext* server, FILE* out, const ZARNUUID& raw,
                               uint64_t blk, uint32_t lineBudget);

}  // namespace KOLMFormat
