// KOLMGlobalId names one file-system object in one snapshot of one volume;
// it travels as 32 bytes and as 70 characters (for instance as an extended
// attribute value). Plain value type; not synchronised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

// Binary form, little-endian words, no padding:
//
//   offset  width  field
//   0       16     volumeId (the UUID's bytes in memory order)
//   16      8      snapId
//   24      8      objId
//
// Text form: the UUID text, "~", snapId as 16 lower-case hexadecimal digits,
// "~", objId as 16 digits:
//   0         1         2         3         4         5         6
//   0123456789012345678901234567890123456789012345678901234567890123456789
//   xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx~ssssssssssssssss~oooooooooooooooo
struct KOLMGlobalId {
  static constexpr size_t kBinarySize = 32;
  static constexpr size_t kTextLength = 70;

  ZARNUUID volumeId;
  uint64_t snapId = 0;
  uint64_t objId = 0;

  void Serialize(uint8_t out[kBinarySize]) const;
  void Deserialize(const uint8_t in[kBinarySize]);
  // Reads the first 70 characters (later ones are ignored) field by field and
  // stops at the first mismatch: fields after it keep their values, and the
  // volume is zeroed when its own text was bad.
  bool Parse(const char* text);
  // The whole check as a status, for input that must be exactly one global id:
  // TSK_BAD_PARAM for anything else, including a text of another length.
  TSK_ReturnStatus FromString(std::string_view text);
  std::string ToString() const;
  // The window [offset, offset + length) of the text, by KOLMFillBuffer.
  TSK_ReturnStatus ToString(char* dst, uint64_t offset, uint64_t length, uint64_t* copied) const;

  friend bool operator==(const KOLMGlobalId&, const KOLMGlobalId&) = default;
};
static_assert(sizeof(KOLMGlobalId) == KOLMGlobalId::kBinarySize);
static_assert(offsetof(KOLMGlobalId, snapId) == 16);
static_assert(offsetof(KOLMGlobalId, objId) == 24);

// Copies min(length, textLength - offset) bytes of the declared textLength-byte
// text from `offset` into `dst` and stores the count in *copied. Bytes past
// the end of `text` itself read as zero. An offset equal to textLength copies
// nothing; one beyond it logs and gives TSK_BAD_PARAM.
TSK_ReturnStatus KOLMFillBuffer(std::string_view text, uint64_t textLength, char* dst,
                                uint64_t offset, uint64_t length, uint64_t* copied);
