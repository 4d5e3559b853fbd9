// A piece of file data a logical-log record names by hash instead of syncing it first.
#pragma once

#include <cstdint>

struct KOLMObjHandleStruct;

// File data written to [offset, offset + length) of an object, and the CityHash64 of its bytes.
struct KOLMDataCheck {
  KOLMObjHandleStruct* handle = nullptr;
  uint64_t offset = 0;
  uint64_t length = 0;
  uint64_t hash = 0;
};
