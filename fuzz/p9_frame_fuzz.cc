// Arbitrary bytes as a 9P byte stream: the 9P socket's frame cutter, fed in
// reads of varying size, must deliver only frames whose size field matches
// their length and lies within the frame limit, lose or invent no byte, and
// refuse a bad size field for good; every delivered frame, and the input
// itself, goes through the frame decoder (and a decoded one back through the
// encoder), which must return a status, never read past the frame.
//
// Input: byte 0 holds one-frame mode (bit 0) and the seed of the read sizes
// (bits 1 to 7, 0: as large as the cutter allows); bytes 1 and 2 the frame
// limit minus 7 (u16, little-endian); the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_util.h"
#include "kolm/p9/wire/p9_frame.h"
#include "kolm/p9/wire/p9_socket.h"
#include "kolm/platform/log.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    abort();
  }
}

void DecodeAndEncode(KOLM9PFrame* f) {
  if (f->len < P9_HEADER_SIZE || f->Deserialize() != TSK_OK) {
    return;
  }
  KOLM9PFrame out;
  out.Alloc(f->capacity);
  (void)out.Serialize(&f->desc);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KOLMFuzzQuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) {
    return 0;
  }
  bool oneFrame = (data[0] & 1) != 0;
  uint32_t rng = data[0] >> 1;
  uint32_t limit = P9_HEADER_SIZE + (static_cast<uint32_t>(data[1]) | data[2] << 8);
  const uint8_t* stream = data + 3;
  size_t len = size - 3;

  // The input as one frame.
  {
    KOLM9PFrame f;
    f.Alloc(static_cast<unsigned>(len) + 1);
    memcpy(f.buf, stream, len);
    f.len = static_cast<uint32_t>(len);
    DecodeAndEncode(&f);
  }

  // The input as a stream.
  KOLM9PFrameCutter cutter;
  cutter.oneFrame = oneFrame;
  size_t fed = 0;
  size_t delivered = 0;
  bool refused = false;
  while (fed < len && !refused) {
    void* where = nullptr;
    size_t room = 0;
    cutter.GetBuffer(limit, &where, &room);
    Check(where != nullptr && room != 0);  // an empty read buffer stalls a socket
    size_t n = room;
    if (rng != 0) {
      rng = rng * 1103515245u + 12345u;
      n = 1 + (rng >> 8) % room;
    }
    if (n > len - fed) {
      n = len - fed;
    }
    memcpy(where, stream + fed, n);
    fed += n;
    cutter.Added(n);
    for (;;) {
      std::unique_ptr<KOLM9PFrame> f;
      uint32_t sizeField = 0;
      KOLM9PFrameCutter::Result r = cutter.Next(limit, &f, &sizeField);
      if (r == KOLM9PFrameCutter::Result::kRefused) {
        Check(sizeField < P9_HEADER_SIZE || sizeField > limit);
        Check(cutter.Empty());
        refused = true;
        break;
      }
      if (r == KOLM9PFrameCutter::Result::kNeedMore) {
        break;
      }
      Check(f != nullptr && f->len == sizeField && f->SizeField() == f->len);
      Check(f->len >= P9_HEADER_SIZE && f->len <= limit && f->len <= f->capacity);
      Check(delivered + f->len <= fed && memcmp(f->buf, stream + delivered, f->len) == 0);
      delivered += f->len;
      DecodeAndEncode(f.get());
      if (oneFrame) {
        // What the socket does once the owner resumes.
        cutter.readStage = 0;
      }
    }
  }
  return 0;
}
