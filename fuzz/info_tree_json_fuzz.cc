// Arbitrary bytes as the information tree's JSON file: the loader accepts or
// refuses any input, and a tree it accepts answers look-ups and dumps as
// whole JSON (live nodes read an empty /proc stand-in, so only the file's
// nodes show). Inputs with numbers of five digits or more are loaded but not
// dumped: their arrays could print for minutes.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "kolm/policy/jek_dump.h"
#include "kolm/policy/zarn_info_tree_linux.h"

namespace {

bool HasLongNumber(const uint8_t* data, size_t size) {
  size_t run = 0;
  for (size_t i = 0; i < size; i++) {
    run = std::isdigit(data[i]) ? run + 1 : 0;
    if (run >= 5) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (KOLMFuzzQuietLog(), true);
  (void)quiet;
  if (size > 16384) return 0;
  ZarnLinuxInfoTree tree;
  tree.SetProcDir("/nonexistent-proc");
  std::string error;
  if (tree.LoadJson(reinterpret_cast<const char*>(data), size, &error) != TSK_OK) {
    if (error.empty()) std::abort();
    return 0;
  }
  ZarnInfoTree_Install(&tree);
  uint32_t node = 0;
  uint32_t module = 0;
  (void)Zarn_JekLookupPath("/tskModules/lodex/info", &node, &module);
  (void)Zarn_GetConfigOpt("HftOverride");
  if (!HasLongNumber(data, size)) {
    char* text = nullptr;
    TSK_ReturnStatus status = JekDump_BuildJsonToStr(&text);
    if (text != nullptr) {
      // A whole document opens and closes its object.
      size_t n = std::strlen(text);
      if (n < 2 || text[0] != '{' || text[n - 1] != '}') std::abort();
      std::free(text);
    } else if (status == TSK_OK) {
      std::abort();
    }
  }
  ZarnInfoTree_Install(nullptr);
  return 0;
}
