/*
 * Turns text into unsigned 64-bit numbers digit by digit, storing a result only once all of the
 * text has passed, and cuts text into pieces at a separator.
 */
#include "kolm/fs/strict_number.h"

bool KOLMParseDecimalUint64(std::string_view text, uint64_t* value) {
  if (text.empty()) {
    return false;
  }
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Rearranged so that the test itself cannot overflow: after 1844674407370955161, a digit 5
    // just fits and a 6 is refused.
    if (v > (UINT64_MAX - digit) / 10) {
      return false;
    }
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

bool KOLMParseHexUint64Field(std::string_view text, uint64_t* value) {
  // Sixteen digits of four bits fill the 64 exactly, so the shift below loses nothing.
  if (text.empty() || text.size() > 16) {
    return false;
  }
  uint64_t v = 0;
  for (const char c : text) {
    uint64_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint64_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint64_t>(c - 'A' + 10);
    } else {
      return false;
    }
    v = v << 4 | digit;
  }
  *value = v;
  return true;
}

std::vector<std::string_view> KOLMSplitFields(std::string_view text, char sep) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      // Empty text yields one empty field.
      fields.push_back(text.substr(start));
      return fields;
    }
    fields.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}
