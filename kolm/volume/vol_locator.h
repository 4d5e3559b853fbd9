// KOLMVolLocator names one volume snapshot of one volume store. Its text form
// is the 9P attach name ("aname"): root UUID, ":", "default", "management" or
// the volume UUID, and optionally "~" and a signed decimal snapshot id.
// Plain value type; a locator is safe to share once filled, the parser is safe
// from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

// The snapshot id of a locator that names no snapshot; the registry reads it
// as 0, the live volume.
constexpr int64_t KOLMVolLocatorSnapIdNotGiven = INT64_MAX;
// Longest attach name the parser looks at; the longest valid one is 95 bytes.
constexpr size_t KOLMVolLocatorMaxAnameLength = 128;

struct KOLMVolLocator {
  ZARNUUID rootUUID;
  // Meaningful only when neither flag is set.
  ZARNUUID volUUID;
  bool isDefault = false;
  bool isManagement = false;
  // 0 is the live volume; KOLMVolLocatorSnapIdNotGiven means none was given.
  int64_t snapId = 0;

  // Root UUID, ":", then "default" (wins over the other flag), "management"
  // or the volume UUID, then "~" and snapId unless snapId is 0.
  std::string SerializeToAname() const;
  // The attach name; in blue ("\033[34m" ... "\033[0m") when `colour`.
  std::string String(bool colour) const;
  // Clears the locator and fills it from `aname`. TSK_BAD_PARAM, with one
  // "KOLMUTL: " line logged, for a text that is longer than
  // KOLMVolLocatorMaxAnameLength, does not match the attach-name pattern, or
  // whose root, volume or snapshot id does not parse; the fields parsed before
  // the failure stay set. Throws only what Boost.Regex or the allocator throws.
  TSK_ReturnStatus ParseFromAnameThrows(const std::string& aname);
  // ParseFromAnameThrows that never throws: TSK_NO_MEMORY when memory runs out,
  // TSK_FAILURE (the exception's text logged) for any other exception.
  TSK_ReturnStatus ParseFromAname(const std::string& aname);

  bool operator==(const KOLMVolLocator&) const = default;
};
