// Arbitrary bytes as an ICAP server's answer, fed to the answer reader of one
// request in segments of varying size, parsed as an OPTIONS or a RESPMOD
// answer. The reader never offers room past its 1024-byte buffer, parses at
// most once and only a head that ends in "\r\n\r\n", fails a full buffer
// without one, and every parse reads no byte past the head (the head is
// parsed again from a buffer of exactly its length).
//
// Input: byte 0 picks the parser (bit 0: RESPMOD) and whether the stream ends
// with a read error afterwards (bit 1); bytes 1 and 2 seed the segment sizes,
// byte 3 bounds them (1 to byte 3 + 1); the rest is the answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_util.h"
#include "kolm/volume/icap_client.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    abort();
  }
}

TSK_ReturnStatus Parse(bool respMod, const char* head, size_t len) {
  if (respMod) {
    ICAPRespModResponse r;
    const TSK_ReturnStatus status = ICAPParseRespModHead(head, len, &r);
    bool infected = false;
    if (status == TSK_OK && r.statusCode != 100) {
      (void)ICAPRespModVerdict(r, &infected);
    }
    return status;
  }
  ICAPOptionsResponse o;
  const TSK_ReturnStatus status = ICAPParseOptionsHead(head, len, &o);
  Check(o.preview >= 0 && static_cast<uint32_t>(o.preview) <= kICAPMaxPiece);
  Check(ICAPChunkSize(o) > 0 && ICAPChunkSize(o) <= kICAPMaxPiece);
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (KOLMFuzzQuietLog(), true);
  (void)quiet;
  if (size < 4) {
    return 0;
  }
  const bool respMod = data[0] & 1;
  const bool endWithError = data[0] & 2;
  uint32_t seed = data[1] | (data[2] << 8);
  const uint32_t maxSegment = data[3] + 1u;
  data += 4;
  size -= 4;

  std::string head;
  int parses = 0;
  ICAPResponseReader reader(
      [&](const char* h, size_t len) {
        parses++;
        head.assign(h, len);
        return Parse(respMod, h, len);
      },
      true);

  const char* base = nullptr;
  size_t offset = 0;
  while (offset < size) {
    seed = seed * 1103515245u + 12345u;
    size_t segment = 1 + (seed >> 16) % maxSegment;
    void* buffer = nullptr;
    size_t room = 0;
    reader.GetBuffer(&buffer, &room);
    const char* b = static_cast<const char*>(buffer);
    if (base == nullptr) {
      base = b;  // the first offer is the whole buffer
      Check(room == kICAPRecvBufferSize);
    }
    Check(b >= base && room > 0 && b + room <= base + kICAPRecvBufferSize);
    segment = std::min(segment, std::min(room, size - offset));
    memcpy(buffer, data + offset, segment);
    reader.DataAvailable(segment);
    offset += segment;
    Check(reader.Received() <= kICAPRecvBufferSize);
  }
  const bool doneBefore = reader.Done();
  if (endWithError) {
    reader.ReadError(TSK_RETRY);
    Check(reader.Done());
    if (!doneBefore) {
      Check(reader.Result() == TSK_CLOSED);
    }
  }
  Check(parses <= 1 && reader.Parses() == parses);

  // The head is the first "\r\n\r\n" within the first 1024 bytes of the answer.
  const std::string answer(reinterpret_cast<const char*>(data), size);
  const size_t end = answer.substr(0, kICAPRecvBufferSize).find("\r\n\r\n");
  if (end != std::string::npos) {
    Check(parses == 1 && head == answer.substr(0, end + 4));
    Check(doneBefore);
    // Again from a buffer of exactly the head's length: a read past it is
    // caught by the address sanitizer.
    std::unique_ptr<char[]> exact(new char[head.size()]);
    memcpy(exact.get(), head.data(), head.size());
    Check(Parse(respMod, exact.get(), head.size()) == reader.Result());
  } else {
    Check(parses == 0);
    Check(doneBefore == (size >= kICAPRecvBufferSize));
    if (doneBefore) {
      Check(reader.Result() == TSK_FAILURE);
    }
  }
  return 0;
}
