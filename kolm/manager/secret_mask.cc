/*
 * Works on a copy of the line, replacing what follows the first comma of a -c= word.
 */
#include "kolm/manager/secret_mask.h"

namespace {

bool Ends(char c) { return c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '\n'; }

}  // namespace

std::string KOLMMaskCommandSecrets(const std::string& line) {
  std::string out = line;
  for (size_t at = out.find("-c="); at != std::string::npos; at = out.find("-c=", at + 1)) {
    // The option must begin a word: x-c=a,b stays as it is.
    if (at != 0 && !Ends(out[at - 1])) {
      continue;
    }
    const size_t start = at + 3;
    size_t end = start;
    while (end < out.size() && !Ends(out[end])) {
      end++;
    }
    const size_t comma = out.find(',', start);
    if (comma == std::string::npos || comma >= end) {
      continue;
    }
    // -c=id,key,zone becomes -c=id,****.
    out.replace(comma + 1, end - comma - 1, "****");
  }
  return out;
}
