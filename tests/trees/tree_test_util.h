// Helpers of the tree tests: byte images written by hand from the layouts
// (offset, width, value), hex texts, and exact-size heap copies so that
// AddressSanitizer sees any read past a key or record.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "kolm/trees/tree_callbacks.h"

namespace tree_test {

using Bytes = std::vector<uint8_t>;

// One little-endian field of a layout.
struct Field {
  size_t offset;
  size_t width;
  uint64_t value;
};

// A zeroed image of `size` bytes with the fields written in.
inline Bytes Image(size_t size, std::initializer_list<Field> fields) {
  Bytes b(size, 0);
  for (const Field& f : fields) {
    for (size_t i = 0; i < f.width; i++) {
      b.at(f.offset + i) = static_cast<uint8_t>(i < 8 ? f.value >> (8 * i) : 0);
    }
  }
  return b;
}

// Raw bytes written in at an offset.
inline void Put(Bytes* b, size_t offset, const std::string& bytes) {
  for (size_t i = 0; i < bytes.size(); i++) {
    b->at(offset + i) = static_cast<uint8_t>(bytes[i]);
  }
}

// "05 00 ff" -> {5, 0, 255}.
inline Bytes Hex(const std::string& text) {
  Bytes b;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      i++;
      continue;
    }
    b.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return b;
}

template <typename T>
Bytes BytesOf(const T& v) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
  return Bytes(p, p + sizeof v);
}

template <typename T>
T FromBytes(const Bytes& b) {
  T v;
  EXPECT_EQ(b.size(), sizeof v);
  memcpy(&v, b.data(), sizeof v);
  return v;
}

// An exact-size heap copy of some bytes.
inline std::unique_ptr<uint8_t[]> HeapCopy(const uint8_t* p, size_t n) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[n == 0 ? 1 : n]);
  memcpy(copy.get(), p, n);
  return copy;
}

// UUID bytes 0..15 of the form b, b+1, ...
inline Bytes UUIDBytes(uint8_t first) {
  Bytes b(16);
  for (int i = 0; i < 16; i++) {
    b[i] = static_cast<uint8_t>(first + i);
  }
  return b;
}

inline std::string KeyText(const KOLMTreeKeyRcrdOps& ops, const void* key, size_t size = 512) {
  std::vector<char> buffer(size > 0 ? size : 1, '#');
  ops.KeyToString(key, buffer.data(), size);
  return size > 0 ? std::string(buffer.data()) : std::string();
}

inline std::string RcrdText(const KOLMTreeKeyRcrdOps& ops, const void* key, const void* rcrd,
                            size_t size = 2048) {
  std::vector<char> buffer(size > 0 ? size : 1, '#');
  ops.RcrdToString(key, rcrd, buffer.data(), size);
  return size > 0 ? std::string(buffer.data()) : std::string();
}

}  // namespace tree_test
