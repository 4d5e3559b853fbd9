/*
 * Converts the volume locator between its text and its binary form. The public parser resets the
 * result, hands the text to an internal one that walks it from left to right, and then logs what
 * was understood by formatting it back. UUIDs go through one shared format string and are copied
 * as raw bytes in both directions, so parsing and printing agree on byte order.
 */
#include "kolm9p/locator.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kolm9p/module.h"

namespace {

// Serves sscanf and snprintf alike: reading, it takes at most two hex digits per byte; printing,
// it writes exactly two, in lower case.
#define KOLM9P_UUID_FMT                                                                \
  "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx%02hhx" \
  "%02hhx%02hhx%02hhx"

void BytesOf(const ZARNUUID& uuid, unsigned char bytes[16]) { std::memcpy(bytes, &uuid, 16); }

}  // namespace

TSK_ReturnStatus KOLM9PParseUUID(const char* text, ZARNUUID* uuid) {
  // The scan sees only the UUID's own characters, so that a conversion's
  // blanks or signs never carry it past them.
  char part[KOLMUUIDTextBufferSize];
  std::snprintf(part, sizeof(part), "%.36s", text);
  unsigned char b[16];
  int n = std::sscanf(part, KOLM9P_UUID_FMT, &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7],
                      &b[8], &b[9], &b[10], &b[11], &b[12], &b[13], &b[14], &b[15]);
  if (n != 16) {
    KOLM9P_WARN("Failed to parse uuid '%s'\n", part);
    return TSK_BAD_PARAM;
  }
  // Copied after all 16 conversions succeeded, so a failed parse leaves the caller's UUID
  // untouched.
  std::memcpy(uuid, b, 16);
  return TSK_OK;
}

// The longest text is 36 + 1 + 36 + 1 characters plus 20 for the lowest 64-bit number, 94 in all,
// which fits KOLM9P_VOL_LOCATOR_TEXT_SIZE with its terminator.
int KOLM9PVolLocatorFormat(const KOLM9PVolLocator& locator, char* buffer, size_t size) {
  unsigned char r[16];
  unsigned char v[16];
  BytesOf(locator.rootUUID, r);
  BytesOf(locator.volUUID, v);
  return std::snprintf(buffer, size, KOLM9P_UUID_FMT ":" KOLM9P_UUID_FMT "~%ld", r[0], r[1], r[2],
                       r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], r[12], r[13], r[14],
                       r[15], v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9], v[10],
                       v[11], v[12], v[13], v[14], v[15], static_cast<long>(locator.snapshotId));
}

namespace {

// Parts that are absent keep the values the caller set. For ":~5" fewer than 36 characters remain
// at both UUID positions, so both are skipped and the snapshot id becomes 5. Empty text succeeds
// with nothing set.
TSK_ReturnStatus ParseVolLocator(const char* text, KOLM9PVolLocator* locator) {
  size_t left = std::strlen(text);
  const char* p = text;
  if (left > 35) {
    TSK_ReturnStatus status = KOLM9PParseUUID(p, &locator->rootUUID);
    if (status != TSK_OK) {
      return status;
    }
    p += 36;
    left -= 36;
  }
  if (left == 0) {
    return TSK_OK;
  }
  if (*p != ':') {
    return TSK_BAD_PARAM;
  }
  p++;
  left--;
  if (left > 35) {
    TSK_ReturnStatus status = KOLM9PParseUUID(p, &locator->volUUID);
    if (status != TSK_OK) {
      return status;
    }
    p += 36;
    left -= 36;
  }
  if (left == 0) {
    return TSK_OK;
  }
  if (*p != '~') {
    return TSK_BAD_PARAM;
  }
  p++;
  if (*p == '\0') {
    return TSK_OK;
  }
  // As "%ld" reads it: blanks and a sign first, then digits; what follows the
  // digits is not looked at. A value out of range is refused.
  char* end = nullptr;
  // strtoll sets errno on overflow but doesn't clear it on success, so an old ERANGE would
  // otherwise be taken for this call's.
  errno = 0;
  long long snapshot = std::strtoll(p, &end, 10);
  if (end == p || errno == ERANGE) {
    return TSK_BAD_PARAM;
  }
  locator->snapshotId = snapshot;
  return TSK_OK;
}

}  // namespace

// Resetting first means no value from an earlier use survives. After a failure the locator may be
// partly filled: a good root UUID followed by a bad volume UUID leaves the root set.
TSK_ReturnStatus KOLM9PParseVolLocator(const char* text, KOLM9PVolLocator* locator) {
  *locator = KOLM9PVolLocator{};
  TSK_ReturnStatus status = ParseVolLocator(text, locator);
  if (status != TSK_OK) {
    KOLM9P_WARN("Failed to parse vol locator '%s': %s\n", text, tsk_StatusToString(status));
    return status;
  }
  char parsed[KOLM9P_VOL_LOCATOR_TEXT_SIZE];
  KOLM9PVolLocatorFormat(*locator, parsed, sizeof(parsed));
  KOLM9P_LOG("Aname '%s' => %s\n", text, parsed);
  return TSK_OK;
}
