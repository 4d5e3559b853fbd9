// The piece of the catalogue's listings that stands on its own: the
// escaping of names. A pure function: thread-safe.
#pragma once

#include <string>

namespace kolmvol {

// `name` with every control byte (below 0x20, and 0x7f) and every backslash
// written as \xHH, two lower-case hex digits; other bytes as they are.
std::string EscapeListName(const std::string& name);

}  // namespace kolmvol
