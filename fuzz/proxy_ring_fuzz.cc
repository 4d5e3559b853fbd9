// Arbitrary bytes as the memory a virtual machine maps for its command
// rings, then as the machine's later writes: the header check at the map,
// then passes over the submission ring and completions, with the machine
// rewriting positions between them. No access may leave the mapping (it is
// allocated to its exact size), no pass may take more than a batch or an
// entry the machine did not publish since the last pass, and a completion
// may publish only into room the machine freed.
//
// Input: u16 mapping size selector (size = 64 * (3 + v % 512)), the mapping's
// bytes, then operations of 5 bytes each: kind byte, u32 value.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "kolm/platform/log.h"
#include "kolm/proxy/proxy_shm.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    abort();
  }
}

void Store(void* base, size_t off, uint32_t v) {
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(base) + off))
      .store(v);
}

uint32_t Load(void* base, size_t off) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(base) + off))
      .load();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KOLMFuzzQuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) {
    return 0;
  }
  const uint16_t sel = static_cast<uint16_t>(data[0] | data[1] << 8);
  const size_t bytes = 64 * (3 + sel % 512);
  data += 2;
  size -= 2;
  void* map = aligned_alloc(64, bytes);
  memset(map, 0, bytes);
  const size_t fill = size < bytes ? size : bytes;
  memcpy(map, data, fill);
  data += fill;
  size -= fill;

  KOLMProxyConn::ShmPublish publish;
  KOLMProxyConn::ShmRing ring;
  ring.publish = &publish;
  if (KOLMShmRingCheck(map, bytes, &ring) != TSK_OK) {
    Check(ring.submission == nullptr);
    free(map);
    return 0;
  }
  Check(ring.submission == map);
  Check(ring.submissionCapacity != 0 &&
        (ring.submissionCapacity & (ring.submissionCapacity - 1)) == 0);
  Check(ring.completionCapacity != 0 &&
        (ring.completionCapacity & (ring.completionCapacity - 1)) == 0);
  const size_t compOff = static_cast<uint8_t*>(ring.completion) - static_cast<uint8_t*>(map);
  Check(compOff >= KOLMShmRingBytes(ring.submissionCapacity));
  Check(compOff + KOLMShmRingBytes(ring.completionCapacity) <= bytes);

  uint32_t head = Load(map, KOLMShmRingConsumerHead);
  uint32_t out[KOLMShmRingBatch];
  uint8_t done = 0;
  while (size >= 5) {
    const uint8_t kind = data[0];
    uint32_t v;
    memcpy(&v, data + 1, 4);
    data += 5;
    size -= 5;
    switch (kind % 6) {
      case 0:  // the machine publishes
        Store(map, KOLMShmRingProducerCommit, v);
        break;
      case 1:  // the machine rewrites the geometry, which is not believed
        Store(map, KOLMShmRingCapacity, v);
        Store(ring.completion, KOLMShmRingMask, v);
        break;
      case 2: {
        const uint32_t before = head;
        const uint32_t commit = Load(map, KOLMShmRingProducerCommit);
        bool broken = false;
        const uint32_t n = KOLMShmRingTake(ring, &head, out, &broken);
        Check(n <= KOLMShmRingBatch && head - before == n);
        Check(n <= commit - before);
        Check(!broken || (n == 0 && commit - before > ring.submissionCapacity));
        if (n > 0) {
          Check(Load(map, KOLMShmRingConsumerCommit) == head);
        }
        break;
      }
      case 3:  // the machine consumes completions
        Store(ring.completion, KOLMShmRingConsumerCommit, v);
        break;
      case 4: {
        done = 0;
        const uint32_t before = publish.commit.load();
        const uint32_t consumed = Load(ring.completion, KOLMShmRingConsumerCommit);
        const bool published = KOLMShmRingComplete(ring, &done, v);
        Check(done == 1);
        Check(published == (before - consumed < ring.completionCapacity));
        Check(publish.commit.load() == before + (published ? 1 : 0));
        break;
      }
      default:  // the machine scribbles over the completion positions
        Store(ring.completion, KOLMShmRingProducerCommit, v);
        Store(ring.completion, KOLMShmRingProducerReserve, ~v);
        break;
    }
  }
  free(map);
  return 0;
}
