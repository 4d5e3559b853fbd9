// Arbitrary bytes as one received 9P frame (size field first): decoding must
// return a status for any input and never read past it. What decodes must
// format into a log line, encode again within the sizes the records allow,
// give the length SerializeSize predicts, and reach a fixed point: decoding
// the re-encoded frame and encoding it once more gives the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "kolm/p9/wire/p9_codec.h"
#include "kolm/p9/wire/p9_log.h"
#include "kolm/p9/wire/p9_types.h"
#include "kolm/platform/log.h"

namespace {

// Largest body a decoded descriptor can encode to, beyond its byte data.
constexpr size_t kEncodeSlack = 64 * 1024;

bool Decode(uint8_t* frame, size_t size, P9CmdDesc* d) {
  P9Cmd_Init(d);
  d->type = frame[4];
  P9Cmd_AllocBody(d);
  P9Buff b{frame + 4, size - 4, 0};
  return P9Cmd_Deserialize(&b, d) == TSK_OK;
}

std::vector<uint8_t> Encode(const P9CmdDesc* d, size_t capacity) {
  std::vector<uint8_t> out(capacity);
  P9Buff b{out.data(), out.size(), 0};
  if (P9Cmd_Serialize(d, &b) != TSK_OK) {
    abort();  // a decoded message always encodes
  }
  out.resize(b.pos);
  P9PutLE32(out.data(), static_cast<uint32_t>(b.pos));
  uint64_t predicted = P9Cmd_SerializeSize(d);
  if (predicted != P9_SIZE_UNKNOWN && predicted != b.pos) {
    abort();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KOLMFuzzQuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) {
    // Too short for a type byte: the codec alone must refuse it.
    std::vector<uint8_t> copy(data, data + size);
    P9CmdDesc d;
    P9Cmd_Init(&d);
    P9Buff b{copy.data() + (size >= 4 ? 4 : size), size >= 4 ? size - 4 : 0, 0};
    if (P9Cmd_Deserialize(&b, &d) == TSK_OK) abort();
    return 0;
  }
  // An exact-size copy: byte data of a decoded message points into it.
  std::vector<uint8_t> frame(data, data + size);
  P9CmdDesc d;
  if (!Decode(frame.data(), frame.size(), &d)) {
    P9Cmd_FreeBody(&d);
    return 0;
  }
  char line[P9_LOG_LINE_SIZE];
  P9CmdFormat(&d, "FUZZ: ", line, sizeof(line));

  std::vector<uint8_t> first = Encode(&d, size + kEncodeSlack);
  P9CmdDesc again;
  if (!Decode(first.data(), first.size(), &again)) abort();
  std::vector<uint8_t> second = Encode(&again, size + kEncodeSlack);
  if (first != second) abort();

  // Every encoding into a buffer one byte short fails cleanly.
  if (!first.empty()) {
    std::vector<uint8_t> tight(first.size() - 1);
    P9Buff b{tight.data(), tight.size(), 0};
    if (P9Cmd_Serialize(&again, &b) == TSK_OK) abort();
  }
  P9Cmd_FreeBody(&again);
  P9Cmd_FreeBody(&d);
  return 0;
}
