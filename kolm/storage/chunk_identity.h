// KOLMChunkIdentity: the (category, type) pair that, with a UUID, names one
// chunk of a server, plus the names the logs print for it. Plain values and
// pure functions; thread-safe.
#pragma once

#include <cstdint>

// Kinds of chunk; any other value is invalid.
enum KOLMChunkCategory : uint32_t {
  KOLMChunkCategory_Raw = 1,
  KOLMChunkCategory_Sub = 2,
  KOLMChunkCategory_Concat = 3,
};

enum KOLMSubChunkType : uint8_t {
  KOLMSubChunkType_Unused = 0,
  KOLMSubChunkType_Header = 1,
  KOLMSubChunkType_PLog = 2,
  KOLMSubChunkType_CCMapRefC = 3,
  KOLMSubChunkType_CCMap = 4,
};

enum KOLMConcatChunkType : uint8_t {
  KOLMConcatChunkType_LLog = 0,
  KOLMConcatChunkType_BitmapSum = 1,
  KOLMConcatChunkType_Bitmap = 2,
  KOLMConcatChunkType_RefCount = 3,
  KOLMConcatChunkType_MetaPayload = 4,
  KOLMConcatChunkType_DataPayload = 5,
};

struct KOLMChunkIdentity {
  uint32_t category;  // KOLMChunkCategory
  uint8_t type;       // 0 for a raw chunk, else a sub- or concat-chunk type

  friend constexpr bool operator==(const KOLMChunkIdentity& a, const KOLMChunkIdentity& b) {
    return a.category == b.category && a.type == b.type;
  }
};

// The journals of the physical and the logical log.
constexpr KOLMChunkIdentity KOLMPLogIdentity = {KOLMChunkCategory_Sub, KOLMSubChunkType_PLog};
constexpr KOLMChunkIdentity KOLMLLogIdentity = {KOLMChunkCategory_Concat, KOLMConcatChunkType_LLog};

// "raw", "sub", "concat"; "invalid" for 0 and "invalid chunk category" for
// any other value.
constexpr const char* KOLMChunkCategoryName(uint32_t category) {
  switch (category) {
    case 0:
      return "invalid";
    case KOLMChunkCategory_Raw:
      return "raw";
    case KOLMChunkCategory_Sub:
      return "sub";
    case KOLMChunkCategory_Concat:
      return "concat";
    default:
      return "invalid chunk category";
  }
}

// Null for a type without a name.
constexpr const char* KOLMSubChunkTypeName(uint8_t type) {
  constexpr const char* kNames[] = {"Unused", "Header", "PLog", "CCMapRefC", "CCMap"};
  return type < sizeof(kNames) / sizeof(kNames[0]) ? kNames[type] : nullptr;
}

// Null for a type without a name.
constexpr const char* KOLMConcatChunkTypeName(uint8_t type) {
  constexpr const char* kNames[] = {"LLog",     "BitmapSum",   "Bitmap",
                                    "RefCount", "MetaPayload", "DataPayload"};
  return type < sizeof(kNames) / sizeof(kNames[0]) ? kNames[type] : nullptr;
}

// The identity's type name: a sub-chunk name for category 2, a concat-chunk
// name otherwise. Null for a type without a name.
constexpr const char* KOLMChunkTypeName(const KOLMChunkIdentity& identity) {
  return identity.category == KOLMChunkCategory_Sub ? KOLMSubChunkTypeName(identity.type)
                                                    : KOLMConcatChunkTypeName(identity.type);
}
