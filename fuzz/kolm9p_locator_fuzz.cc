// Arbitrary bytes as the locator text of the 9P client module. The parser
// reads the text only up to its terminator: the bytes are copied into a
// buffer of exactly that size, so a read past it is an AddressSanitizer
// report. A text that parses prints back to a text that parses to the same
// 40 bytes. The same text as a mount string: every field read stays within
// its buffer and a read locator field parses as above.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_util.h"
#include "kolm9p/fs_ops.h"
#include "kolm9p/locator.h"
#include "kolm9p/module.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool loaded = [] {
    KOLMFuzzQuietLog();
    return init_module() == 0;
  }();
  if (!loaded || size > 4096) {
    return 0;
  }
  // The text ends at its first zero byte, as the kernel hands it over.
  size_t length = strnlen(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<char[]> text(new char[length + 1]);
  std::memcpy(text.get(), data, length);
  text[length] = '\0';

  KOLM9PMountFields fields;
  if (KOLM9PReadMountString(text.get(), &fields) == TSK_OK) {
    if (std::strcmp(fields.type, "9P") != 0 || strnlen(fields.locatorText, 85) > 84 ||
        strnlen(fields.address, sizeof(fields.address)) >= sizeof(fields.address) ||
        strnlen(fields.label, sizeof(fields.label)) >= sizeof(fields.label)) {
      abort();
    }
    KOLM9PVolLocator fromMount;
    KOLM9PParseVolLocator(fields.locatorText, &fromMount);
  }

  KOLM9PVolLocator locator;
  if (KOLM9PParseVolLocator(text.get(), &locator) != TSK_OK) {
    return 0;
  }
  char printed[KOLM9P_VOL_LOCATOR_TEXT_SIZE];
  int n = KOLM9PVolLocatorFormat(locator, printed, sizeof(printed));
  if (n <= 0 || static_cast<size_t>(n) >= sizeof(printed)) {
    abort();
  }
  KOLM9PVolLocator again;
  if (KOLM9PParseVolLocator(printed, &again) != TSK_OK ||
      std::memcmp(&again, &locator, sizeof(locator)) != 0) {
    abort();
  }
  return 0;
}
