// Arbitrary bytes as a chunk's first block: the block header and the chunk
// header decoders, the header check and the checksum verification must return
// a status for any input, never read past it.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kolm/storage/block_header.h"
#include "kolm/storage/chunk_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  KOLMHeader header;
  if (KOLMHeaderDecode(data, size, &header) == TSK_OK) {
    (void)KOLMHeaderCheck(data, size, static_cast<KOLMBlkType>(header.blkType));
    // Verify over the block size the header claims only when the bytes hold it.
    uint64_t claimed = header.blkSizeShift < 32 ? uint64_t{1} << header.blkSizeShift : 0;
    if (claimed >= KOLMHeader::kSize && claimed <= size) {
      (void)KOLMHeaderChecksumVerify(data, static_cast<uint32_t>(claimed));
    }
  }
  KOLMChunkHeaderBlock chunk;
  if (KOLMChunkHeaderDecode(data, size, &chunk) == TSK_OK) {
    std::vector<uint8_t> again(KOLMChunkHeaderBlock::kSize);
    KOLMChunkHeaderEncode(chunk, again.data());
  }
  return 0;
}
