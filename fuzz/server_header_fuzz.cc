// Arbitrary 432-byte chunk header blocks (shorter inputs padded with zeros)
// through the checks a start makes of its root store's header: each is
// accepted, and then within what the formatter writes, or refused with
// TSK_INCOMPATIBLE_VERSION or TSK_INCOMPATIBLE_FEATURES, and then nothing of
// the server changed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_util.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/layout.h"
#include "kolm/server/server.h"
#include "kolm/storage/block_header.h"
#include "kolm/storage/chunk_header.h"

namespace {

// One server for the whole run, never started (no back end, no I/O).
KOLMServer* Server() {
  static KOLMServer* server = [] {
    ZARNUUID uuid;
    uuid.words[0] = 0x0123456789abcdefull;
    uuid.words[1] = 0xfedcba9876543210ull;
    return new KOLMServer(nullptr, KOLMParam(), uuid);
  }();
  return server;
}

struct Fields {
  uint64_t metaBlkShift;
  uint64_t dataBlkShift;
  uint8_t maxDCSShift;
  bool oneGcs;
  bool isLowerFileSys;
  bool hasLowerFileSys;
  uint32_t featureBits;

  static Fields Of(const KOLMServer* s) {
    const KOLMParam& p = s->param_;
    return {p.metaBlkShift,   p.dataBlkShift,    p.maxDCSShift,      p.oneGcs,
            p.isLowerFileSys, p.hasLowerFileSys, s->GetFeatureBits()};
  }
  friend bool operator==(const Fields&, const Fields&) = default;
};

constexpr uint32_t kUnsetBits = 0xdeadbeef;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Every refusal is a warning; keep the run's output to the fuzzer's own.
  KOLMFuzzQuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t block[KOLMChunkHeaderBlock::kSize] = {};
  memcpy(block, data, size < sizeof block ? size : sizeof block);
  KOLMChunkHeaderBlock header;
  if (KOLMChunkHeaderDecode(block, sizeof block, &header) != TSK_OK) {
    abort();  // 432 bytes always hold a header
  }
  KOLMServer* server = Server();
  server->param_ = KOLMParam();
  server->SetCachedFeatureBits(kUnsetBits);
  const Fields before = Fields::Of(server);
  const TSK_ReturnStatus status = server->SetParamFromChunkHeader(header);
  const Fields after = Fields::Of(server);
  if (status == TSK_INCOMPATIBLE_VERSION || status == TSK_INCOMPATIBLE_FEATURES) {
    if (!(after == before)) {
      abort();  // a refused header wrote something
    }
    return 0;
  }
  if (status != TSK_OK) {
    abort();
  }
  const bool shifts = KOLMValidateBlkSizeShift(after.dataBlkShift, after.metaBlkShift) &&
                      after.maxDCSShift >= 1 && after.maxDCSShift + after.dataBlkShift <= 64;
  const bool type = header.csType == KOLM_CS_TYPE_ROOT_MCS || header.csType == KOLM_CS_TYPE_ONE_GCS;
  const bool features =
      header.featureROCompat == 0 &&
      (header.featureCompat == 0 || (header.featureCompat & KOLMFeatureRefTreeLite) != 0);
  if (header.header.version != KOLMHeaderVersion || !shifts || !type || !features ||
      after.featureBits != header.featureCompat ||
      after.oneGcs != (header.csType == KOLM_CS_TYPE_ONE_GCS) ||
      after.maxDCSShift != header.maxDCSSizeShift) {
    abort();
  }
  // The shifts are usable as shifts.
  volatile uint64_t blockSize = uint64_t{1} << after.metaBlkShift;
  volatile uint64_t offsetMask = (uint64_t{1} << after.maxDCSShift) - 1;
  (void)blockSize;
  (void)offsetMask;
  return 0;
}
