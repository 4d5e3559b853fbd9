// Arbitrary bytes as block 1 of a CCMap or a MetaPayload: both superblock
// decoders must return a status for any input and never read past it; what
// decodes must encode again to the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "kolm/chunkstore/superblock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KOLMRootChunkSuperBlock rc;
  if (KOLMRootChunkSBDecode(data, size, &rc) == TSK_OK) {
    std::vector<uint8_t> again(KOLMRootChunkSuperBlock::kSize);
    KOLMRootChunkSBEncode(rc, again.data());
    KOLMRootChunkSuperBlock back;
    if (KOLMRootChunkSBDecode(again.data(), again.size(), &back) != TSK_OK || !(back == rc)) {
      abort();
    }
  }
  KOLMChunkStoreSuperBlock cs;
  if (KOLMChunkStoreSBDecode(data, size, &cs) == TSK_OK) {
    std::vector<uint8_t> again(KOLMChunkStoreSuperBlock::kSize);
    KOLMChunkStoreSBEncode(cs, again.data());
    KOLMChunkStoreSuperBlock back;
    if (KOLMChunkStoreSBDecode(again.data(), again.size(), &back) != TSK_OK || !(back == cs)) {
      abort();
    }
  }
  return 0;
}
