// Arbitrary bytes as a domain configuration and a link target: the share
// name up to the first newline (none: share "sh"), then the file's content up
// to the first NUL, then the target. The parse returns a status, never throws
// or reads past the text; every shard it keeps has a valid name and a short
// address, and its junction target expands to that address; any target
// either stays or expands without growing or gaining a '/'.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_util.h"
#include "kolm/fs/dir_entry.h"
#include "kolm/fs/domain_config.h"
#include "kolm/fs/node.h"
#include "kolm/platform/log.h"

namespace {

size_t Slashes(const std::string& s) {
  size_t n = 0;
  for (char c : s) {
    n += c == '/';
  }
  return n;
}

void CheckExpansion(const KOLMDomainConfig& config, const std::string& target) {
  std::string expanded;
  const TSK_ReturnStatus status = config.ExpandSymlink(target, &expanded);
  if (status == TSK_NOT_FOUND) {
    return;
  }
  if (status != TSK_OK || expanded.size() > target.size() || Slashes(expanded) != 3 ||
      !KOLMDomainConfig::IsJunctionTarget(target, nullptr, nullptr)) {
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Dropped entries are logged; keep the run's output to the fuzzer's own.
  KOLMFuzzQuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string share = nl == std::string::npos ? "sh" : input.substr(0, nl);
  const std::string rest = nl == std::string::npos ? input : input.substr(nl + 1);
  const size_t nul = rest.find('\0');
  const std::string text = rest.substr(0, nul);
  const std::string link = nul == std::string::npos ? "" : rest.substr(nul + 1);

  KOLMDomainConfig config;
  const TSK_ReturnStatus status = config.ParseConfig(share, text.data(), text.size(), "fuzz");
  if (status != TSK_OK && status != TSK_NOT_FOUND) {
    abort();
  }
  const KOLMDomainConfig::ShardMap* shards = nullptr;
  const TSK_ReturnStatus found = config.GetStaleShardsForShare(share, &shards);
  if (status != TSK_OK && found != TSK_NOT_FOUND) {
    abort();  // a refused file leaves nothing behind
  }
  if (found == TSK_OK) {
    for (const auto& [shard, address] : *shards) {
      if (!KOLMIsValidName(shard.data(), shard.size()) || address.empty() ||
          address.size() > KOLMDomainConfig::KOLM_SHARD_EXPANSION_PLACEHOLDER.size() ||
          address.find('/') != std::string::npos) {
        abort();
      }
      const std::string target =
          "/" + KOLMDomainConfig::KOLM_SHARD_EXPANSION_PLACEHOLDER + "/" + shard + "/d";
      std::string expanded;
      if (config.ExpandSymlink(target, &expanded) != TSK_OK ||
          expanded != "/" + address + "/" + shard + "/d") {
        abort();
      }
    }
    std::string shard, target;
    const TSK_ReturnStatus picked = config.AllocateShardForDir(share, "d", &shard, &target);
    if (picked == TSK_OK) {
      if (shards->count(shard) == 0) {
        abort();
      }
      CheckExpansion(config, target);
    } else if (picked != TSK_NOT_FOUND || !shards->empty()) {
      abort();
    }
  }
  CheckExpansion(config, link);
  CheckExpansion(config, input);
  return 0;
}
