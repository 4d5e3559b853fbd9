/*
 * Builds range and extent operations out of a tree's own callbacks, so that they work whatever the
 * key layout, and writes bounded, printable text.
 */
#include "kolm/trees/tree_callbacks.h"

#include <algorithm>
#include <cassert>
#include <cstdio>

bool KOLMTreeRangeLast(const KOLMTreeKeyRcrdOps& ops, const void* start, const void* end,
                       void* last) {
  // KeyCompare is +1 only when start orders strictly before end.
  if (ops.KeyCompare(start, end) <= 0) {
    return false;
  }
  ops.KeyDec(end, last);
  return true;
}

Oc_vxt_cmp KOLMTreeRcrdSplit(const KOLMTreeKeyRcrdOps& ops, const Oc_vxt_key* key,
                             const Oc_vxt_rcrd* rcrd, const Oc_vxt_key* key2,
                             const Oc_vxt_rcrd* rcrd2, Oc_vxt_key* keys[3], Oc_vxt_rcrd* rcrds[3]) {
  assert(ops.keySize <= KOLMTreeMaxKeySize);
  alignas(8) uint8_t hi[KOLMTreeMaxKeySize];
  // The bounds are inclusive, so the upper one is the second extent's last key: stored [10, 19]
  // against new [12, 14] splits into [10, 11], [12, 14] and [15, 19].
  ops.RcrdEndOffset(key2, rcrd2, hi);
  return ops.RcrdBoundSplit(key, rcrd, key2, hi, keys, rcrds);
}

void KOLMTreeCopyText(std::string_view text, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) {
    return;
  }
  // One byte is held back for the terminator: size 4 keeps "123" of "12345".
  const size_t n = std::min(text.size(), size - 1);
  memcpy(buffer, text.data(), n);
  buffer[n] = '\0';
}

void KOLMTreeWriteName(std::ostream& os, const uint8_t* name, size_t max) {
  for (size_t i = 0; i < max && name[i] != 0; i++) {
    // Unsigned, so bytes from 0x80 up do not compare as below 0x20 and pass through as they are.
    const uint8_t c = name[i];
    if (c < 0x20 || c == 0x7f) {
      char escaped[5];
      snprintf(escaped, sizeof escaped, "\\x%02X", c);
      os << escaped;
    } else {
      os << static_cast<char>(c);
    }
  }
}
