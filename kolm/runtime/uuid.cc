/*
 * Turns 16-byte identifiers into their 36-character text and back, draws random ones and hashes
 * them. Both parsers end in the same scan, which checks the whole text before it stores any parsed
 * byte. Parsing and printing share one table of byte positions and copy the bytes in memory order,
 * so the text doesn't depend on how the host orders the bytes of a word.
 */
#include "kolm/runtime/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "kolm/platform/log.h"
#include "kolm/runtime/city_hash.h"

namespace {

// Byte index at which each of the 16 bytes starts in the text form.
constexpr int kBytePos[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};

int LowerHexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

// These are the gaps in kBytePos: the byte at 6 fills characters 6 and 7 and the next starts at 9,
// which leaves 8 for a dash.
bool IsDashPos(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// Checks the 36 characters in order, so a terminator stops the scan: it is
// neither a digit nor a dash.
bool ParseText(const char* text, ZARNUUID* uuid) {
  for (size_t i = 0; i < KOLMUUIDTextLength; i++) {
    bool ok = IsDashPos(i) ? text[i] == '-' : LowerHexValue(text[i]) >= 0;
    if (!ok) {
      *uuid = ZARNUUID{};
      return false;
    }
  }
  uint8_t bytes[16];
  for (int b = 0; b < 16; b++) {
    // Neither digit can be -1 here, since the loop above has checked them all; "a7" gives 10 << 4
    // | 7 = 0xa7.
    bytes[b] = static_cast<uint8_t>(LowerHexValue(text[kBytePos[b]]) << 4 |
                                    LowerHexValue(text[kBytePos[b] + 1]));
  }
  memcpy(uuid->words, bytes, sizeof(bytes));
  return true;
}

}  // namespace

bool KOLMUUIDParse(const char* text, ZARNUUID* uuid) { return ParseText(text, uuid); }

TSK_ReturnStatus KOLMUUIDFromString(std::string_view text, ZARNUUID* uuid) {
  // The length is tested first because the scan ignores whatever follows character 36 and needs a
  // terminator to stop early in a shorter text, which a view need not have.
  if (text.size() != KOLMUUIDTextLength) {
    *uuid = ZARNUUID{};
    return TSK_BAD_PARAM;
  }
  char buffer[KOLMUUIDTextBufferSize];
  memcpy(buffer, text.data(), KOLMUUIDTextLength);
  buffer[KOLMUUIDTextLength] = '\0';
  return ParseText(buffer, uuid) ? TSK_OK : TSK_BAD_PARAM;
}

void KOLMUUIDUnparse(const ZARNUUID& uuid, char* buffer) {
  static constexpr char kDigits[] = "0123456789abcdef";
  uint8_t bytes[16];
  memcpy(bytes, uuid.words, sizeof(bytes));
  for (size_t i = 8; i < 24; i += 5) {
    buffer[i] = '-';
  }
  for (int b = 0; b < 16; b++) {
    buffer[kBytePos[b]] = kDigits[bytes[b] >> 4];
    buffer[kBytePos[b] + 1] = kDigits[bytes[b] & 0xf];
  }
  buffer[KOLMUUIDTextLength] = '\0';
}

std::string KOLMUUIDToString(const ZARNUUID& uuid) {
  char buffer[KOLMUUIDTextBufferSize];
  KOLMUUIDUnparse(uuid, buffer);
  return std::string(buffer, KOLMUUIDTextLength);
}

void KOLMUUIDGen(ZARNUUID* uuid) {
  // A time-seeded random() repeats its sequence across processes started in
  // the same instant; the kernel's source does not.
  do {
    uint8_t* out = reinterpret_cast<uint8_t*>(uuid->words);
    size_t have = 0;
    // getrandom may deliver fewer bytes than asked, so each round continues after those already
    // there; an interrupted call is repeated and loses nothing.
    while (have < sizeof(uuid->words)) {
      ssize_t n = getrandom(out + have, sizeof(uuid->words) - have, 0);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        Panic("KOLMUTL: getrandom failed: %s\n", Err_Errno2String(errno));
      }
      have += static_cast<size_t>(n);
    }
  } while (uuid->IsNone());
}

uint64_t KOLMUUIDHash(const ZARNUUID& uuid) { return CityHash_HashQuads(uuid.words, 2); }
