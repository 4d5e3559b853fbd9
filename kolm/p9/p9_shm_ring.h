// The shared-memory command ring of a "9P2000.XRS" client: the virtual
// machine writes commands into 4096-byte slots of its shared region and
// publishes the slot indices in a submission ring; the proxy's poll
// fiber takes them and runs each on the server-side connection in this
// process, which publishes the index in the completion ring when done.
//
// Both ring headers (all fields u32, little-endian; positions are
// free-running counters, an entry's place is position & mask):
//
//   byte  field                submission ring        completion ring
//   0     producer reserve     the VM's               reserved by CAS
//   4     producer commit      published by the VM    published here
//   64    consumer head        next entry taken here  the VM's
//   68    consumer commit      published here         the VM's
//   128   remote-server flag   1: stop using rings    unused
//   132   capacity             power of two           power of two
//   136   mask                 capacity - 1           capacity - 1
//   140   completion offset    to completion header   unused
//   192   entries              capacity u32 slot indices
//
// Everything in the mapping is written by the virtual machine at any time:
// the geometry is checked once at TSHMMAP and kept, positions are read once
// per pass, and every index is checked against the shared region before use.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kolm/runtime/status.h"

// The completion ring's reserve and commit as this process knows them: its
// publishers order themselves here, never by what the machine can rewrite,
// and copy the values out.
struct KOLMShmPublish {
  std::atomic<uint32_t> reserve{0};
  std::atomic<uint32_t> commit{0};
};

// A ring region mapped by TSHMMAP: both ring headers and the capacities
// checked then (the memory's own fields are never trusted again).
struct KOLMShmRing {
  KOLMShmPublish* publish = nullptr;
  void* submission = nullptr;
  void* completion = nullptr;
  uint32_t submissionCapacity = 0;
  uint32_t completionCapacity = 0;
  void* mapping = nullptr;
  size_t mappingBytes = 0;
};

constexpr size_t KOLMShmRingProducerReserve = 0;
constexpr size_t KOLMShmRingProducerCommit = 4;
constexpr size_t KOLMShmRingConsumerHead = 64;
constexpr size_t KOLMShmRingConsumerCommit = 68;
constexpr size_t KOLMShmRingRemoteFlag = 128;
constexpr size_t KOLMShmRingCapacity = 132;
constexpr size_t KOLMShmRingMask = 136;
constexpr size_t KOLMShmRingCompletionOffset = 140;
constexpr size_t KOLMShmRingEntries = 192;
// Commands taken per pass.
constexpr uint32_t KOLMShmRingBatch = 64;
// Empty passes in a row before the poll fiber yields.
constexpr uint32_t KOLMShmRingIdlePasses = 10;
constexpr size_t KOLMShmSlotSize = 4096;
constexpr size_t KOLMShmPageSize = 4096;

// Bytes a ring of `capacity` entries takes from its header on.
constexpr size_t KOLMShmRingBytes(uint64_t capacity) { return KOLMShmRingEntries + 4 * capacity; }

// Checks the geometry the virtual machine wrote into a mapping of `bytes`
// bytes at `base` and fills *ring from it: both capacities powers of two
// with their masks, both rings inside the mapping and apart, the completion
// header 64-byte aligned. TSK_BAD_PARAM when any check fails (*ring as it
// was). A publish state in *ring starts at the completion ring's commit.
TSK_ReturnStatus KOLMShmRingCheck(void* base, size_t bytes, KOLMShmRing* ring);

// One pass over the submission ring: reads the producer commit once and
// takes at most KOLMShmRingBatch entries after *head into out, advancing
// *head and publishing it as the consumer head and commit. Returns the
// number taken; 0 with *broken set when the commit leads the head by more
// than the capacity (nothing is taken).
uint32_t KOLMShmRingTake(const KOLMShmRing& ring, uint32_t* head, uint32_t out[KOLMShmRingBatch],
                         bool* broken);

// Completes slot `index`: sets *doneByte to 1, issues a full fence, then
// publishes the index in the completion ring in reserve order, kept in
// ring.publish (yielding the fiber while an earlier reservation is
// published). False, nothing published, when the ring is full.
// REQUIRES: ring.publish set.
bool KOLMShmRingComplete(const KOLMShmRing& ring, uint8_t* doneByte, uint32_t index);
