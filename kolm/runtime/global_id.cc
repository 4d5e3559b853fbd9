/*
 * Converts a global id between its fields, 32 bytes and 70 characters, and copies windows of text
 * into caller buffers. Parsing and printing share one set of fixed text positions, so they must
 * change together. The strict parse checks the length, then runs the lenient one on a terminated
 * copy. The windowed print formats the whole text and leaves the cutting to the general window
 * copy.
 */
#include "kolm/runtime/global_id.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "kolm/platform/log.h"
#include "kolm/runtime/util.h"

namespace {

constexpr size_t kSnapSep = 36;
constexpr size_t kSnapPos = 37;
constexpr size_t kObjSep = 53;
constexpr size_t kObjPos = 54;

// Goes through memcpy so that p needs no alignment; a big-endian host swaps first, which keeps the
// stored bytes the same everywhere.
void StoreLE64(uint64_t v, uint8_t* p) {
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap64(v);
  }
  memcpy(p, &v, sizeof(v));
}

uint64_t LoadLE64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof(v));
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap64(v);
  }
  return v;
}

}  // namespace

void KOLMGlobalId::Serialize(uint8_t out[kBinarySize]) const {
  memcpy(out, volumeId.words, sizeof(volumeId.words));
  StoreLE64(snapId, out + 16);
  StoreLE64(objId, out + 24);
}

void KOLMGlobalId::Deserialize(const uint8_t in[kBinarySize]) {
  memcpy(volumeId.words, in, sizeof(volumeId.words));
  snapId = LoadLE64(in + 16);
  objId = LoadLE64(in + 24);
}

bool KOLMGlobalId::Parse(const char* text) {
  // Each step has seen only non-terminator characters before the position it
  // reads, so a short text fails without being over-read.
  return KOLMUUIDParse(text, &volumeId) && text[kSnapSep] == '~' &&
         KOLMUtilParseHexUint64(text + kSnapPos, &snapId) && text[kObjSep] == '~' &&
         KOLMUtilParseHexUint64(text + kObjPos, &objId);
}

TSK_ReturnStatus KOLMGlobalId::FromString(std::string_view text) {
  if (text.size() != kTextLength) {
    return TSK_BAD_PARAM;
  }
  // The view need not end in a NUL, which Parse relies on to stop early. A mismatch found there
  // can leave leading fields already overwritten, whereas a wrong length changes nothing.
  char buffer[kTextLength + 1];
  memcpy(buffer, text.data(), kTextLength);
  buffer[kTextLength] = '\0';
  return Parse(buffer) ? TSK_OK : TSK_BAD_PARAM;
}

std::string KOLMGlobalId::ToString() const {
  char buffer[kTextLength + 1];
  KOLMUUIDUnparse(volumeId, buffer);
  buffer[kSnapSep] = '~';
  KOLMUtilPrintUint64InHex(snapId, buffer + kSnapPos);
  buffer[kObjSep] = '~';
  KOLMUtilPrintUint64InHex(objId, buffer + kObjPos);
  return std::string(buffer, kTextLength);
}

TSK_ReturnStatus KOLMGlobalId::ToString(char* dst, uint64_t offset, uint64_t length,
                                        uint64_t* copied) const {
  return KOLMFillBuffer(ToString(), kTextLength, dst, offset, length, copied);
}

TSK_ReturnStatus KOLMFillBuffer(std::string_view text, uint64_t textLength, char* dst,
                                uint64_t offset, uint64_t length, uint64_t* copied) {
  if (offset > textLength) {
    Log("KOLMUTL: offset/length out of bounds. off=%lu len=%lu\n", offset, length);
    return TSK_BAD_PARAM;
  }
  // The check above keeps the subtraction from wrapping, and offset + length is never formed, so a
  // huge length is fine. For a 5-byte text declared as 8, offset 3 and length 10 give n = 5: two
  // bytes copied, three zeroed.
  uint64_t n = std::min(length, textLength - offset);
  // A text shorter than its declared length is not read past its end.
  uint64_t fromText = offset < text.size() ? std::min<uint64_t>(n, text.size() - offset) : 0;
  if (fromText != 0) {
    memcpy(dst, text.data() + offset, fromText);
  }
  if (n != fromText) {
    memset(dst + fromText, 0, n - fromText);
  }
  *copied = n;
  return TSK_OK;
}
