// Readable names of the on-disk structures: block types, sub-chunk and
// concat-chunk types, chunk identities, sub-chunk sets, chunk-store types and
// the superblock's tree slots. Constant tables: every function is thread-safe
// and never fails; a value without a name gives null.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kolm/storage/chunk_identity.h"

namespace KOLMFormat {

// "unused", "ChunkHeader" ... "TestTreeBig"; null for 10 to 31 and above 50.
const char* KOLMFormatBlkTypeName(uint8_t type);
// "Unused", "Header", "PLog", "CCMapRefC", "CCMap".
const char* SubChunkType2String(uint8_t type);
// "LLog", "BitmapSum", "Bitmap", "RefCount", "MetaPayload", "DataPayload".
const char* ConcatChunkType2String(uint8_t type);
// "Generic" for 0.
const char* AllocatorType2String(uint8_t type);
// The sub-chunk name for category 2, the concat-chunk name otherwise (a raw
// chunk, type 0, reads "LLog").
const char* ChunkType2String(KOLMChunkIdentity identity);
// The names of sub-chunk types 1 to 4 whose bit 1 << t is set in a layout
// mask, ascending, joined by ", "; the other bits are ignored.
std::string SubChunkFlags2String(uint32_t mask);
// The short names of a store in the server's UUID map: type 1 "rmcs"; 2
// "mcs<index>"; 4 "dcs<index>"; 7 "rmcs", "mcs0", "dcs0"; nothing for any
// other type. `names` is emptied first.
void ChunkStoreTypeIndexToUUIDMapStr(uint8_t csType, uint32_t index,
                                     std::vector<std::string>* names);
// "ROOT_MCS", "MCS", "DCS", "ONE_GCS"; "XXX: UNKNOWN" for any other value.
const char* ChunkStoreTypeName(uint8_t csType);
// Tree slot i (0 to 16) of a chunk-store superblock holds the root of block
// type 33 + i: that type's name; null past slot 17.
const char* SuperblockSlotName(uint32_t slot);

}  // namespace KOLMFormat
