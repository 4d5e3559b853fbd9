// Arbitrary bytes as a metadata block: the block printer must print something
// for any input and never read outside the bytes it is given, both for the
// bytes as they are and for them as the start of a zero-filled 8 KiB block.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kolm/fsck/block_print.h"
#include "kolm/platform/log.h"

namespace {
// The printer logs every line it prints; the fuzzer keeps only the stream copy.
void DropLine(int, const char*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = [] {
    Log_InitWithCustomInt(&DropLine);
    return fopen("/dev/null", "w");
  }();
  constexpr size_t kBlock = 8192;
  // The exact bytes, in a buffer of their own so that a read past them is caught.
  std::vector<uint8_t> exact(data, data + size);
  KOLMFormat::PrintBlockContent(sink, exact.data(), exact.size(), kBlock, 4);
  std::vector<uint8_t> block(kBlock, 0);
  memcpy(block.data(), data, size < kBlock ? size : kBlock);
  KOLMFormat::PrintBlockContent(sink, block.data(), block.size(), kBlock, 0);
  return 0;
}
