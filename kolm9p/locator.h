// The volume locator of the 9P client module and its text: the store's root
// UUID, the volume UUID and the snapshot id. Plain values; the functions are
// safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

// Layout (40 bytes):
//   0  16  root UUID (the store's root identifier)
//  16  16  volume UUID (all zeros when not given)
//  32   8  snapshot id (signed; -1 when not given)
struct KOLM9PVolLocator {
  ZARNUUID rootUUID;
  ZARNUUID volUUID;
  int64_t snapshotId = -1;
};
static_assert(sizeof(KOLM9PVolLocator) == 40);
static_assert(offsetof(KOLM9PVolLocator, volUUID) == 16);
static_assert(offsetof(KOLM9PVolLocator, snapshotId) == 32);

// Bytes the module's locator text takes with its terminator, at most.
constexpr size_t KOLM9P_VOL_LOCATOR_TEXT_SIZE = 128;

// Reads the 36-character UUID text at the start of `text` (nothing past
// those 36 characters). TSK_BAD_PARAM, with a warning, unless all 16 bytes
// convert.
TSK_ReturnStatus KOLM9PParseUUID(const char* text, ZARNUUID* uuid);
// [root UUID][":"[volume UUID]["~"[snapshot id]]]; a UUID is read only where
// more than 35 characters remain. TSK_BAD_PARAM, with a warning, for
// anything else.
TSK_ReturnStatus KOLM9PParseVolLocator(const char* text, KOLM9PVolLocator* locator);
// The text with all three parts; returns what snprintf returns.
int KOLM9PVolLocatorFormat(const KOLM9PVolLocator& locator, char* buffer, size_t size);
