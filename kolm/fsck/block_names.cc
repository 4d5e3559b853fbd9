/*
 * Turns numeric type codes of the storage format into printable names. Most functions forward to
 * shared name tables; the sub-chunk flag list, the chunk-store names and the superblock slot
 * lookup are worked out here.
 */
#include "kolm/fsck/block_names.h"

#include "kolm/storage/block_header.h"
#include "kolm/storage/chunk_header.h"

namespace KOLMFormat {

namespace {

constexpr uint8_t kFirstSlotType = KOLM_BLK_TYPE_VOL_LOOKUP_TREE;
// Seventeen slots, but the table runs on to TestTreeBig.
constexpr uint32_t kSlotNames = KOLM_BLK_TYPE_TEST_TREE_BIG - kFirstSlotType + 1;

}  // namespace

const char* KOLMFormatBlkTypeName(uint8_t type) { return KOLMBlkTypeName(type); }

const char* SubChunkType2String(uint8_t type) { return KOLMSubChunkTypeName(type); }

const char* ConcatChunkType2String(uint8_t type) { return KOLMConcatChunkTypeName(type); }

// Type 0 is the one named allocator; callers must handle null for the rest.
const char* AllocatorType2String(uint8_t type) { return type == 0 ? "Generic" : nullptr; }

const char* ChunkType2String(KOLMChunkIdentity identity) { return KOLMChunkTypeName(identity); }

std::string SubChunkFlags2String(uint32_t mask) {
  std::string names;
  for (uint8_t t = KOLMSubChunkType_Header; t <= KOLMSubChunkType_CCMap; t++) {
    // Bit t stands for sub-chunk type t, and << binds tighter than &. Bits outside the loop's
    // range are ignored.
    if ((mask & 1u << t) != 0) {
      if (!names.empty()) {
        names += ", ";
      }
      names += SubChunkType2String(t);
    }
  }
  return names;
}

void ChunkStoreTypeIndexToUUIDMapStr(uint8_t csType, uint32_t index,
                                     std::vector<std::string>* names) {
  names->clear();
  switch (csType) {
    case KOLM_CS_TYPE_ROOT_MCS:
      names->push_back("rmcs");
      break;
    case KOLM_CS_TYPE_MCS:
      names->push_back("mcs" + std::to_string(index));
      break;
    case KOLM_CS_TYPE_DCS:
      names->push_back("dcs" + std::to_string(index));
      break;
    // This type expands to three names, and the index plays no part.
    case KOLM_CS_TYPE_ONE_GCS:
      names->push_back("rmcs");
      names->push_back("mcs0");
      names->push_back("dcs0");
      break;
    // An unknown type leaves the list empty, since it was cleared on entry.
    default:
      break;
  }
}

const char* ChunkStoreTypeName(uint8_t csType) { return KOLMChunkStoreTypeName(csType); }

// Slot 0 maps to kFirstSlotType. The bound is tested before the narrowing cast, so a large slot
// gives null instead of wrapping to another type's name.
const char* SuperblockSlotName(uint32_t slot) {
  return slot < kSlotNames ? KOLMBlkTypeName(static_cast<uint8_t>(kFirstSlotType + slot))
                           : nullptr;
}

}  // namespace KOLMFormat
