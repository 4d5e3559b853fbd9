// ZARNUUID, the 16-byte identifier of hosts, stores, volumes and clients, with
// its 36-character text form and random generation. Plain value type; the
// functions are safe from any thread.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kolm/runtime/status.h"

// Two words; the text form and the binary form take the 16 bytes in memory
// order. All zero means none.
struct ZARNUUID {
  uint64_t words[2] = {0, 0};

  bool IsNone() const { return words[0] == 0 && words[1] == 0; }
  // Orders by the first word, then the second, both unsigned.
  friend auto operator<=>(const ZARNUUID&, const ZARNUUID&) = default;
};
static_assert(sizeof(ZARNUUID) == 16);

// Characters of the text form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" and the
// buffer that holds it with its terminator.
constexpr size_t KOLMUUIDTextLength = 36;
constexpr size_t KOLMUUIDTextBufferSize = 37;

// True and *uuid set when the first 36 characters are the lower-case text form
// (later characters are ignored); else false and *uuid all zero. Never reads
// past the terminator of a shorter text.
bool KOLMUUIDParse(const char* text, ZARNUUID* uuid);
// The same check as a status for input that must be exactly one UUID text:
// TSK_BAD_PARAM (and *uuid all zero) for anything else, including a text of
// another length.
TSK_ReturnStatus KOLMUUIDFromString(std::string_view text, ZARNUUID* uuid);
// Writes the 36 characters and a terminator.
// REQUIRES: `buffer` holds KOLMUUIDTextBufferSize bytes.
void KOLMUUIDUnparse(const ZARNUUID& uuid, char* buffer);

// The text form on the stack, for log lines: KOLMUUIDText(uuid).text.
struct KOLMUUIDText {
  explicit KOLMUUIDText(const ZARNUUID& uuid) { KOLMUUIDUnparse(uuid, text); }
  char text[KOLMUUIDTextBufferSize];
};
std::string KOLMUUIDToString(const ZARNUUID& uuid);
// 128 bits from the kernel's random source, never all zero. No version or
// variant bits are set. Ends the process if the kernel refuses randomness.
void KOLMUUIDGen(ZARNUUID* uuid);
// CityHash64 over the two words; for in-memory hash maps only.
uint64_t KOLMUUIDHash(const ZARNUUID& uuid);

template <>
struct std::hash<ZARNUUID> {
  size_t operator()(const ZARNUUID& uuid) const { return KOLMUUIDHash(uuid); }
};
