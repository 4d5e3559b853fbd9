// Arbitrary bytes as a text command line: the split matches Boost's
// escaped-list tokenizer with the blank-dropping rule (tokens and refusals
// alike), and every getter and converter run on the tokens returns within
// them: consumption only shrinks the unconsumed set, numbers read back as
// the digits they came from, and accepted UUIDs print back as their text.
#include <boost/tokenizer.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "kolm/platform/log.h"
#include "kolm/server/cmd_args.h"
#include "kolm/storage/param.h"

namespace {

bool BoostSplit(const std::string& line, std::vector<std::string>* out) {
  try {
    boost::escaped_list_separator<char> sep('\\', ' ', '"');
    boost::tokenizer<boost::escaped_list_separator<char>> tok(line, sep);
    for (const std::string& t : tok) {
      const size_t first = t.find_first_not_of(" \n\r\t");
      if (first != std::string::npos) {
        out->push_back(t.substr(first, t.find_last_not_of(" \n\r\t") - first + 1));
      }
    }
  } catch (const boost::escaped_list_error&) {
    out->clear();
    return false;
  }
  return true;
}

void Check(bool ok) {
  if (!ok) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Extra arguments are logged; keep the run's output to the fuzzer's own.
  KOLMFuzzQuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> expected;
  const bool ok = BoostSplit(line, &expected);
  KOLMArgs args;
  const TSK_ReturnStatus status = KOLMPrepareArgs(line, &args);
  Check(status == (ok ? TSK_OK : TSK_BAD_PARAM));
  Check(args.tokens == expected);
  if (!ok || args.tokens.empty()) {
    Check(args.unconsumed.empty());
    return 0;
  }
  Check(args.unconsumed.size() == args.tokens.size() - 1);

  KOLMParam param;
  const uint64_t positional = KOLMGetArgNonOptCount(&args);
  Check(positional < args.tokens.size());
  // Each token's own name as an option, and each position, through every
  // getter; the set of unconsumed indices only shrinks.
  size_t before = args.unconsumed.size();
  for (size_t i = 1; i < args.tokens.size(); i++) {
    const std::string& token = args.tokens[i];
    const size_t eq = token.find('=');
    const std::string name = token.substr(1, eq == std::string::npos ? std::string::npos : eq - 1);
    std::string s;
    uint64_t v = 0;
    ZARNUUID uuid;
    switch (i % 5) {
      case 0:
        (void)KOLMGetOpt(&args, name);
        break;
      case 1:
        KOLMGetOptStr(&args, name, "", &s);
        break;
      case 2:
        KOLMGetOptUInt64(&args, name, 7, &v);
        break;
      case 3:
        KOLMGetOptUInt64WithUnit(param, &args, name, 7, &v);
        break;
      default:
        (void)KOLMGetOptUUID(&args, name, ZARNUUID{}, &uuid);
        break;
    }
    Check(args.unconsumed.size() <= before);
    before = args.unconsumed.size();
  }
  for (uint64_t n = 0; n <= positional; n++) {
    std::string copy;
    KOLMCopyArgStr(&args, n, "<none>", &copy);
    Check(args.unconsumed.size() == before);
    uint64_t v = 0;
    const std::string digits = copy;
    switch (n % 3) {
      case 0: {
        KOLMGetArgUInt64(&args, n, 7, &v);
        uint64_t parsed = 0;
        if (KOLMParseNumWithUnit(param.dataBlkShift, digits, &parsed) &&
            digits.find_first_not_of("0123456789") == std::string::npos) {
          Check(parsed == v && std::to_string(v).size() <= digits.size());
        }
        break;
      }
      case 1:
        KOLMGetArgUInt64WithUnit(param, &args, n, 7, &v);
        break;
      default: {
        ZARNUUID uuid;
        if (KOLMGetArgUUID(nullptr, &args, n, ZARNUUID{}, &uuid) == TSK_OK && n < positional) {
          char text[KOLMUUIDTextBufferSize];
          KOLMUUIDUnparse(uuid, text);
          std::string lower = digits;
          for (char& c : lower) {
            if (c >= 'A' && c <= 'F') {
              c = static_cast<char>(c - 'A' + 'a');
            }
          }
          Check(lower == text);
        }
        break;
      }
    }
    Check(args.unconsumed.size() <= before);
    before = args.unconsumed.size();
  }
  (void)KOLMHasExtraArgs(&args);
  return 0;
}
