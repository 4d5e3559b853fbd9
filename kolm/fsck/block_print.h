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

class KOLMServer;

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
void PrintBlockContent(KOLMServer* server, FILE* out, const void* block, uint32_t lineBudget);

// A B+-tree node of block type 33 to 50: its kind, its entry count, its slot
// table, then one "key->value" line per entry, decoded by the tree's type.
void KOLMFormatPrintTreeNode(FILE* out, const void* block, size_t length);

}  // namespace KOLMFormat
