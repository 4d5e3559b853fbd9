// Strict readers of the numbers in attribute names, diff-file names and
// handles: the whole text is the number, with nothing a scanf conversion would
// skip or fold (no sign, no blank, no "0x", no overflow); and the splitter of
// those texts into their fields. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// One or more decimal digits whose value fits 64 bits.
bool KOLMParseDecimalUint64(std::string_view text, uint64_t* value);
// One to 16 hexadecimal digits of either case. *value is untouched on
// failure by both.
bool KOLMParseHexUint64Field(std::string_view text, uint64_t* value);

// The fields of `text` between the separators, empty ones included: n
// separators give n + 1 fields. The views point into `text`.
std::vector<std::string_view> KOLMSplitFields(std::string_view text, char sep);
