// Arbitrary bytes as what a proxy sends the gateway first: the 9P socket's
// frame cutter in one-frame mode with the gateway's 8192-byte frames, fed in
// reads of varying size, delivers at most one frame, which goes to the
// gateway's first-frame check; the input itself goes there too as one frame
// of exactly its length. The check must return, never read past the frame,
// and accept only a TSETROOTMCSUUID whose tag and root are those of the wire.
//
// Input: byte 0 is the seed of the read sizes (0: as large as the cutter
// allows); the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "fuzz/fuzz_util.h"
#include "kolm/p9/wire/p9_frame.h"
#include "kolm/p9/wire/p9_socket.h"
#include "kolm/platform/log.h"
#include "kolm/proxy/gateway.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    abort();
  }
}

void CheckFirstFrame(KOLM9PFrame* f) {
  uint16_t tag = 0;
  ZARNUUID root;
  if (!KOLM9PGatewayNS::UnmarshalFirstFrame(3, f, &tag, &root)) {
    return;
  }
  Check(f->len >= P9_HEADER_SIZE + sizeof root && f->len <= KOLM9PGatewayNS::kGatewayMaxFrameLen);
  Check(f->buf[P9_TYPE_OFFSET] == TSETROOTMCSUUID);
  Check(tag == (f->buf[P9_TAG_OFFSET] | f->buf[P9_TAG_OFFSET + 1] << 8));
  Check(memcmp(&root, f->buf + P9_HEADER_SIZE, sizeof root) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KOLMFuzzQuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 70000) {
    return 0;
  }
  uint32_t rng = data[0];
  const uint8_t* stream = data + 1;
  const size_t len = size - 1;

  // The input as one frame, its buffer no larger than its bytes.
  if (len > 0) {
    KOLM9PFrame f;
    f.Alloc(static_cast<unsigned>(len));
    memcpy(f.buf, stream, len);
    f.len = static_cast<uint32_t>(len);
    CheckFirstFrame(&f);
  }

  // The input as the gateway's socket reads it.
  const uint32_t limit = KOLM9PGatewayNS::kGatewayFrameSize;
  KOLM9PFrameCutter cutter;
  cutter.oneFrame = true;
  size_t fed = 0;
  while (fed < len) {
    void* where = nullptr;
    size_t room = 0;
    cutter.GetBuffer(limit, &where, &room);
    Check(where != nullptr && room != 0);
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
    std::unique_ptr<KOLM9PFrame> f;
    uint32_t sizeField = 0;
    KOLM9PFrameCutter::Result r = cutter.Next(limit, &f, &sizeField);
    if (r == KOLM9PFrameCutter::Result::kRefused) {
      Check(sizeField < P9_HEADER_SIZE || sizeField > limit);
      break;
    }
    if (r == KOLM9PFrameCutter::Result::kFrame) {
      // One frame, and not one byte past it was read.
      Check(f->len == sizeField && fed == f->len);
      Check(memcmp(f->buf, stream, f->len) == 0);
      CheckFirstFrame(f.get());
      break;
    }
  }
  return 0;
}
