/*
 * Runs a volume's 9P connection over TCP, from building the record to freeing it. A request takes
 * a tag, enters its task in tagTable, sends under sendMutex and waits until DispatchFrame or a
 * failing volume posts its semaphore. The socket has one reader at a time, a waiting request's
 * thread or the receive world, settled by the mark "receiving"; a second world clunks queued fids.
 * The volume spin lock guards state, tables and pools, and tsk_WorldWait returns with it released.
 * KOLM9PVolumeCreate runs the rows of volInitCBs in order, and KOLM9PVolumeCleanup undoes them in
 * reverse.
 */
#include "kolm9p/volume.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "kolm/p9/wire/p9_codec.h"

namespace {

constexpr uint32_t kSendMutexRank = 0x8001;
constexpr uint32_t kVolumeLockRank = 2;
constexpr uint32_t kHashSizeHint = 128;
constexpr uint32_t kSizeFieldBytes = 4;
// The smallest frame: size, type and tag.
constexpr uint32_t kMinFrameSize = 7;

constexpr uint32_t kErrnoENOENT = 2;
constexpr uint32_t kErrnoENXIO = 6;
constexpr uint32_t kErrnoENOTCONN = 107;

int32_t StateOf(const KOLM9PVolume* volume) {
  return __atomic_load_n(&volume->state, __ATOMIC_ACQUIRE);
}

// REQUIRES: the volume spin lock held.
void SetStateLocked(KOLM9PVolume* volume, int32_t state) {
  __atomic_store_n(&volume->state, state, __ATOMIC_RELEASE);
}

// The status a request meets on a volume in `state` other than connected.
TSK_ReturnStatus StateStatus(int32_t state) {
  switch (state) {
    case KOLM9P_VOL_NEW:
      return TSK_LIST_NOT_OPEN;
    case KOLM9P_VOL_DISCONNECTED:
      return KOLM9P_STATUS_DISCONNECTED;
    default:
      return TSK_HOST_DOWN;
  }
}

// The event of senders waiting for a free tag.
const void* TagEvent(KOLM9PVolume* volume) { return &volume->tagPool; }

// Wakes everyone who waits for the volume to change: fid and tag waiters.
void WakeStateWaiters(KOLM9PVolume* volume) {
  tsk_WorldWakeup(&volume->eyeCatcher);
  tsk_WorldWakeup(TagEvent(volume));
}

// The record is zeroed at creation, so 0 means that no frame size has been set yet and the maximum
// applies.
uint32_t MsizeOf(const KOLM9PVolume* volume) {
  uint32_t msize = __atomic_load_n(&volume->msize, __ATOMIC_ACQUIRE);
  return msize == 0 ? KOLM9P_MAX_MSIZE : msize;
}

void* HeapAlloc(size_t size) {
  return tsk_HeapAllocWithRA(kolm9p.heapID, size, __builtin_return_address(0));
}

void HeapFree(void* mem) { tsk_HeapFree(kolm9p.heapID, mem); }

// Steps back from the embedded links to their record. The list head sits in no volume, so walkers
// must stop at it before they convert.
KOLM9PVolume* VolumeOfLinks(KOLM9PListLinks* links) {
  return reinterpret_cast<KOLM9PVolume*>(reinterpret_cast<char*>(links) -
                                         offsetof(KOLM9PVolume, links));
}

// ---- Rows of the per-volume initialisation

TSK_ReturnStatus KOLM9PVolumeTagHashTableInit(KOLM9PVolume* volume) {
  TSK_ReturnStatus status = tsk_HashAlloc(kolm9p.heapID, kHashSizeHint, &volume->tagTable);
  return status == TSK_OK ? TSK_OK : TSK_NO_MEMORY;
}

// Takes a table or pool out of the record under the spin lock, so that a
// sender still returning from a cleaned volume finds it gone, not freed.
template <typename T>
T* Detach(KOLM9PVolume* volume, T** field) {
  tsk_SpinlockLock(volume->lock);
  T* value = *field;
  *field = nullptr;
  tsk_SpinlockUnlock(volume->lock);
  return value;
}

void KOLM9PVolumeTagHashTableDestroy(KOLM9PVolume* volume) {
  tsk_HashRelease(Detach(volume, &volume->tagTable));
}

TSK_ReturnStatus KOLM9PVolumeQidMapInit(KOLM9PVolume* volume) {
  TSK_ReturnStatus status = tsk_HashAlloc(kolm9p.heapID, kHashSizeHint, &volume->qidMap);
  return status == TSK_OK ? TSK_OK : TSK_NO_MEMORY;
}

TSK_HashIterAction FreeQidMapEntry(uint64_t, void* value, void* data) {
  HeapFree(value);
  ++*static_cast<uint64_t*>(data);
  return TSK_HASH_ITER_DELETE;
}

void KOLM9PVolumeQidMapDestroy(KOLM9PVolume* volume) {
  TSK_HashTable qidMap = Detach(volume, &volume->qidMap);
  if (qidMap == nullptr) {
    return;
  }
  uint64_t count = 0;
  tsk_HashKeyIterate(qidMap, FreeQidMapEntry, &count);
  if (count != 0) {
    KOLM9P_LOG("%s: found %lu entries in qidMap\n", volume->label,
               static_cast<unsigned long>(count));
  }
  tsk_HashRelease(qidMap);
}

TSK_ReturnStatus KOLM9PVolumeTagPoolInit(KOLM9PVolume* volume) {
  volume->tagPool = tsk_BitVectorAlloc(kolm9p.heapID, KOLM9P_NUM_TAGS);
  return volume->tagPool != nullptr ? TSK_OK : TSK_NO_MEMORY;
}

void KOLM9PVolumeTagPoolDestroy(KOLM9PVolume* volume) {
  tsk_BitVectorFree(kolm9p.heapID, Detach(volume, &volume->tagPool));
}

TSK_ReturnStatus KOLM9PVolumeFidPoolInit(KOLM9PVolume* volume) {
  volume->fidPool = tsk_BitVectorAlloc(kolm9p.heapID, KOLM9P_NUM_FIDS);
  if (volume->fidPool == nullptr) {
    return TSK_NO_MEMORY;
  }
  // The two pools are numbered alike: a bit in fidPool means the fid is in use, the same bit in
  // clunkPool that it waits to be clunked. Both exist or neither does, hence the release of the
  // first when the second fails.
  volume->clunkPool = tsk_BitVectorAlloc(kolm9p.heapID, KOLM9P_NUM_FIDS);
  if (volume->clunkPool == nullptr) {
    tsk_BitVectorFree(kolm9p.heapID, volume->fidPool);
    volume->fidPool = nullptr;
    return TSK_NO_MEMORY;
  }
  return TSK_OK;
}

void KOLM9PVolumeFidPoolDestroy(KOLM9PVolume* volume) {
  // fidPool goes first: KOLM9PVolumeFidFree tests it alone before touching both pools, so it must
  // not find fidPool present with clunkPool gone.
  tsk_BitVectorFree(kolm9p.heapID, Detach(volume, &volume->fidPool));
  tsk_BitVectorFree(kolm9p.heapID, Detach(volume, &volume->clunkPool));
}

TSK_ReturnStatus StartWorld(KOLM9PVolume* volume, const char* name, TSK_WorldFn fn,
                            TSK_WorldID* id) {
  TSK_WorldProps props;
  tsk_NameInitialize(&props.name, name);
  props.module = kolm9p.moduleID;
  props.heap = kolm9p.heapID;
  props.fn = fn;
  props.data = volume;
  TSK_WorldID world = 0;
  TSK_ReturnStatus status = tsk_WorldCreate(&props, &world);
  if (status != TSK_OK) {
    return status;
  }
  tsk_SpinlockLock(volume->lock);
  *id = world;
  tsk_SpinlockUnlock(volume->lock);
  return TSK_OK;
}

TSK_ReturnStatus KOLM9PVolumeReceiveWorldInit(KOLM9PVolume* volume) {
  return StartWorld(volume, volume->locatorText, KOLM9PReceiveWorldMainFunc, &volume->rcvWorld);
}

TSK_ReturnStatus KOLM9PVolumeClunkWorldInit(KOLM9PVolume* volume) {
  return StartWorld(volume, volume->label, KOLM9PVolumeClunkWorldFunc, &volume->clunkWorld);
}

// Asks the world to die and waits until it did.
void StopWorld(TSK_WorldID* id) {
  TSK_WorldID world = *id;
  tsk_WorldDestroy(world);
  TSK_ReturnStatus status;
  do {
    status = tsk_WorldWaitForDeath(world);
  } while (status == TSK_INTERRUPTED || status == TSK_DRAINED);
  *id = 0;
}

// Answers a task without a reply: errno 107 later becomes TSK_RPC_CONNECT_FAILED in
// KOLM9PErrno2Status. The fields are set before the post, because the waiting thread may free the
// task as soon as the semaphore is up; the key is deleted through the return value, without
// touching the task again.
TSK_HashIterAction FailTask(uint64_t tag, void* value, void* data) {
  auto* task = static_cast<KOLM9PTask*>(value);
  auto* volume = static_cast<KOLM9PVolume*>(data);
  KOLM9P_LOG("%s: finishing task %p op %s w/ tag 0x%x\n", volume->label, static_cast<void*>(task),
             P9Cmd_TypeName(task->request->desc.type), static_cast<unsigned>(tag));
  task->errnoVal = kErrnoENOTCONN;
  task->reply = nullptr;
  tsk_SemaUnlock(task->sema);
  return TSK_HASH_ITER_DELETE;
}

// One frame from the socket into *out; the status that ends the loop
// otherwise.
TSK_ReturnStatus ReceiveFrame(KOLM9PVolume* volume, KOLM9PCmdFrame** out) {
  *out = nullptr;
  // The frame is read in two parts, so the caller must hold the reader's mark throughout; a second
  // reader would take bytes from the middle.
  uint8_t sizeField[kSizeFieldBytes];
  TSK_ReturnStatus status = KOLM9PSocketReceive(volume, sizeField, sizeof(sizeField));
  if (status != TSK_OK) {
    KOLM9P_LOG("%s: failed to receive frame length: %s\n", volume->locatorText,
               tsk_StatusToString(status));
    return status;
  }
  uint32_t size = P9GetLE32(sizeField);
  // A size that cannot hold the header, or one past the negotiated frame
  // size, is never allocated.
  if (size < kMinFrameSize || size > MsizeOf(volume)) {
    KOLM9P_WARN("%s: bad frame size %u\n", volume->locatorText, size);
    return TSK_BAD_PARAM;
  }
  KOLM9PCmdFrame* frame = KOLM9PFrameAlloc(size);
  if (frame == nullptr) {
    return TSK_NO_MEMORY;
  }
  // The size counts its own four bytes: for a frame of 11 the field is copied in and 7 more bytes
  // are read.
  std::memcpy(frame->buf, sizeField, sizeof(sizeField));
  status = KOLM9PSocketReceive(volume, frame->buf + kSizeFieldBytes, size - kSizeFieldBytes);
  if (status != TSK_OK) {
    KOLM9P_LOG("%s: Failed to receive cmd payload: %s\n", volume->locatorText,
               tsk_StatusToString(status));
    KOLM9PFrameFree(frame);
    return status;
  }
  frame->len = size;
  status = KOLM9PFrameInitForOp(frame, frame->buf[P9_TYPE_OFFSET]);
  if (status == TSK_OK) {
    P9Buff b;
    b.data = frame->buf + P9_TYPE_OFFSET;
    b.capacity = size - P9_TYPE_OFFSET;
    b.pos = 0;
    status = P9Cmd_Deserialize(&b, &frame->desc);
  }
  if (status != TSK_OK) {
    KOLM9PFrameFree(frame);
    return status;
  }
  *out = frame;
  return TSK_OK;
}

// Decides about the log line only; such a reply still fails its request. A TWALKX that ends in
// errno 2 stays quiet, while the same errno on a TREAD is logged.
bool QuietFailure(uint8_t requestType, uint32_t errnoVal) {
  return (requestType == TWALKX && errnoVal == kErrnoENOENT) ||
         ((requestType == TREAD || requestType == TWRITE) && errnoVal == kErrnoENXIO);
}

}  // namespace

// The order matters both ways: tables and pools are made before the socket and the worlds that use
// them, and destroyed after them. KOLM9PVolumeSocketCleanup still walks tagTable, and both worlds
// must have ended before the socket is closed.
const KOLM9PVolInitCB volInitCBs[KOLM9P_VOL_INIT_ROWS] = {
    {"tag hash table", KOLM9PVolumeTagHashTableInit, KOLM9PVolumeTagHashTableDestroy},
    {"qid map", KOLM9PVolumeQidMapInit, KOLM9PVolumeQidMapDestroy},
    {"tag pool", KOLM9PVolumeTagPoolInit, KOLM9PVolumeTagPoolDestroy},
    {"fid pool", KOLM9PVolumeFidPoolInit, KOLM9PVolumeFidPoolDestroy},
    {"volume socket", KOLM9PVolumeSockInit, KOLM9PVolumeSocketCleanup},
    {"receive world", KOLM9PVolumeReceiveWorldInit, KOLM9PReceiveWorldDestroy},
    {"clunk world", KOLM9PVolumeClunkWorldInit, KOLM9PVolumeClunkWorldDestroy},
};

// ---- Frames

KOLM9PCmdFrame* KOLM9PFrameAlloc(uint32_t capacity) {
  void* mem = HeapAlloc(sizeof(KOLM9PCmdFrame));
  if (mem == nullptr) {
    return nullptr;
  }
  auto* frame = new (mem) KOLM9PCmdFrame();
  frame->desc.tag = KOLM9P_NO_TAG;
  frame->len = 0;
  frame->buf = static_cast<uint8_t*>(HeapAlloc(capacity));
  if (frame->buf == nullptr) {
    frame->~KOLM9PFrame();
    HeapFree(mem);
    return nullptr;
  }
  std::memset(frame->buf, 0, capacity);
  frame->capacity = capacity;
  return frame;
}

// Larger bodies live in a block of their own: the body then starts with a pointer to it, stored by
// the memcpy, and bodyAlloc remembers it for KOLM9PFrameFree. Types whose size is 0 need no such
// block. After a failure the frame is still fit to be passed to KOLM9PFrameFree.
TSK_ReturnStatus KOLM9PFrameInitForOp(KOLM9PCmdFrame* frame, uint8_t type) {
  frame->desc.type = type;
  uint64_t size = P9Cmd_GetDescAllocSize(type);
  if (size == 0) {
    return TSK_OK;
  }
  void* body = HeapAlloc(size);
  if (body == nullptr) {
    return TSK_NO_MEMORY;
  }
  std::memset(body, 0, size);
  frame->desc.bodyAlloc = body;
  frame->desc.bodyAllocSize = size;
  std::memcpy(frame->desc.body.raw, &body, sizeof(body));
  return TSK_OK;
}

KOLM9PCmdFrame* KOLM9PFrameAllocWithOp(uint32_t capacity, uint8_t type) {
  KOLM9PCmdFrame* frame = KOLM9PFrameAlloc(capacity);
  if (frame != nullptr && KOLM9PFrameInitForOp(frame, type) != TSK_OK) {
    KOLM9PFrameFree(frame);
    return nullptr;
  }
  return frame;
}

void KOLM9PFrameFree(KOLM9PCmdFrame* frame) {
  if (frame == nullptr) {
    return;
  }
  // The wire frame's destructor would give these back to the process heap.
  HeapFree(frame->desc.bodyAlloc);
  frame->desc.bodyAlloc = nullptr;
  frame->desc.bodyAllocSize = 0;
  std::memset(frame->desc.body.raw, 0, sizeof(void*));
  HeapFree(frame->buf);
  frame->buf = nullptr;
  frame->~KOLM9PFrame();
  HeapFree(frame);
}

// ---- Fids

TSK_ReturnStatus KOLM9PVolumeNoFidStatus(KOLM9PVolume* volume) {
  // Says why no fid can be had: on a connected volume the pool is used up, otherwise the state
  // itself is the reason.
  tsk_SpinlockLock(volume->lock);
  const int32_t state = volume->state;
  tsk_SpinlockUnlock(volume->lock);
  return state == KOLM9P_VOL_CONNECTED ? KOLM9P_STATUS_NO_FID : StateStatus(state);
}

// Returns KOLM9P_NO_FID when the volume is not connected, when nothing is free and no clunk is
// queued, or when the wait is broken off. Otherwise it sleeps until a fid is reaped and starts
// over with the state check, since the volume may have gone away meanwhile.
uint32_t KOLM9PVolumeFidAlloc(KOLM9PVolume* volume) {
  for (;;) {
    tsk_SpinlockLock(volume->lock);
    if (volume->state != KOLM9P_VOL_CONNECTED) {
      tsk_SpinlockUnlock(volume->lock);
      return KOLM9P_NO_FID;
    }
    // Searches upward from the hint for a clear bit, then downward below it. With fids 0 to 4 in
    // use and the hint at 4, freeing 2 moves the hint to 2; the next two calls return 2 and then
    // 5.
    uint32_t fid = tsk_BitVectorNextBit(volume->fidPool, volume->fidHint, false);
    if (fid == BITVECTOR_NONE && volume->fidHint != 0) {
      fid = tsk_BitVectorPrevBit(volume->fidPool, volume->fidHint - 1, false);
    }
    if (fid != BITVECTOR_NONE) {
      tsk_BitVectorSet(volume->fidPool, fid);
      volume->fidHint = fid;
      tsk_SpinlockUnlock(volume->lock);
      return fid;
    }
    // An empty clunkPool means that no fid is on its way back through the clunk world, so the call
    // gives up instead of sleeping.
    if (tsk_BitVectorIsZero(volume->clunkPool)) {
      const uint8_t* u = reinterpret_cast<const uint8_t*>(&volume->locator.rootUUID);
      KOLM9P_WARN(
          "%s: No free fids found: volume UUID = "
          "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx%02hhx%"
          "02hhx%02hhx%02hhx\n",
          volume->label, u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11],
          u[12], u[13], u[14], u[15]);
      KOLM9P_Backtrace(__func__);
      tsk_SpinlockUnlock(volume->lock);
      return KOLM9P_NO_FID;
    }
    KOLM9P_LOG("%s: No free fids found, waiting for fids to be reaped\n", volume->locatorText);
    // The lock is held from the failed search until the wait gives it up. KOLM9PVolumeFidFree
    // clears its bit under the same lock, so its wake-up cannot slip in between and be lost.
    tsk_WorldWakeup(&volume->clunkWorld);
    TSK_ReturnStatus status =
        tsk_WorldWait(&volume->eyeCatcher, volume->lock, "Waiting for fids to be reaped", 0);
    if (status == TSK_DRAINED || status == TSK_INTERRUPTED) {
      return KOLM9P_NO_FID;
    }
  }
}

// Makes the number reusable without telling the server. The clunk has to come first, or a new user
// of the number would meet the server's old fid. Numbers outside the pool are ignored, and once
// the pools are detached only the hint can change.
void KOLM9PVolumeFidFree(KOLM9PVolume* volume, uint32_t fid) {
  if (fid >= KOLM9P_NUM_FIDS) {
    return;
  }
  tsk_SpinlockLock(volume->lock);
  if (volume->fidPool != nullptr) {
    tsk_BitVectorClear(volume->fidPool, fid);
    tsk_BitVectorClear(volume->clunkPool, fid);
  }
  if (fid < volume->fidHint) {
    volume->fidHint = fid;
  }
  tsk_SpinlockUnlock(volume->lock);
  tsk_WorldWakeup(&volume->eyeCatcher);
}

// With now set, the clunk is a round trip on the calling thread and the fid is freed whatever the
// outcome. Otherwise the fid is only queued for the clunk world; its bit in fidPool stays set, so
// that it cannot be handed out again before the clunk was sent.
void KOLM9PVolumeClunkAndFree(KOLM9PVolume* volume, uint32_t fid, bool now) {
  if (fid >= KOLM9P_NUM_FIDS) {
    return;
  }
  if (now) {
    KOLM9PVolumeSendClunk(volume, fid);
    KOLM9PVolumeFidFree(volume, fid);
    return;
  }
  tsk_SpinlockLock(volume->lock);
  if (volume->clunkPool == nullptr) {
    tsk_SpinlockUnlock(volume->lock);
    return;
  }
  tsk_BitVectorSet(volume->clunkPool, fid);
  volume->pendingClunks++;
  tsk_SpinlockUnlock(volume->lock);
  tsk_WorldWakeup(&volume->clunkWorld);
}

TSK_ReturnStatus KOLM9PVolumeSendClunk(KOLM9PVolume* volume, uint32_t fid) {
  // A clunk frame takes 11 bytes (size 4, type 1, tag 2, fid 4), so a buffer of 16 is enough.
  KOLM9PCmdFrame* request = KOLM9PFrameAllocWithOp(16, TCLUNK);
  if (request == nullptr) {
    return KOLM9P_STATUS_NO_MEMORY_TASK;
  }
  request->desc.body.tclunk.fid = fid;
  KOLM9PCmdFrame* reply = nullptr;
  TSK_ReturnStatus status = KOLM9PCmdSerializeAndSend(volume, request, &reply);
  if (status != TSK_OK) {
    KOLM9P_WARN("%s: failed to clunk fid=%d: %s\n", volume->locatorText, static_cast<int>(fid),
                tsk_StatusToString(status));
  }
  KOLM9PFrameFree(reply);
  KOLM9PFrameFree(request);
  return status;
}

// ---- Qid map

TSK_ReturnStatus KOLM9PVolumeQidMapInsertKey(KOLM9PVolume* volume, uint64_t qidPath, uint32_t fid,
                                             const KOLMGlobalId& globalId) {
  auto* entry = static_cast<KOLM9PQidMapEntry*>(HeapAlloc(sizeof(KOLM9PQidMapEntry)));
  if (entry == nullptr) {
    return KOLM9P_STATUS_NO_MEMORY_TASK;
  }
  entry->fid = fid;
  entry->globalId = globalId;
  // From here the map owns the entry if the insertion succeeds; if the map refuses it or is
  // already gone, it is freed below.
  tsk_SpinlockLock(volume->lock);
  TSK_ReturnStatus status =
      volume->qidMap != nullptr ? tsk_HashKeyInsert(volume->qidMap, qidPath, entry) : TSK_HOST_DOWN;
  tsk_SpinlockUnlock(volume->lock);
  if (status != TSK_OK) {
    HeapFree(entry);
  }
  return status;
}

TSK_ReturnStatus KOLM9PVolumeQidMapLookup(KOLM9PVolume* volume, uint64_t qidPath, uint32_t* fid,
                                          KOLMGlobalId* globalId) {
  if (fid != nullptr) {
    *fid = KOLM9P_NO_FID;
  }
  if (globalId != nullptr) {
    *globalId = KOLMGlobalId{};
  }
  // The entry is copied out under the lock, as KOLM9PVolumeQidMapRemoveKey may free it the moment
  // the lock is released. Both outputs are optional; for a missing key they keep KOLM9P_NO_FID and
  // an empty identifier.
  tsk_SpinlockLock(volume->lock);
  void* value = nullptr;
  TSK_ReturnStatus status =
      volume->qidMap != nullptr ? tsk_HashKeyFind(volume->qidMap, qidPath, &value) : TSK_NOT_FOUND;
  if (status == TSK_OK) {
    auto* entry = static_cast<KOLM9PQidMapEntry*>(value);
    if (fid != nullptr) {
      *fid = entry->fid;
    }
    if (globalId != nullptr) {
      *globalId = entry->globalId;
    }
  }
  tsk_SpinlockUnlock(volume->lock);
  return status;
}

TSK_ReturnStatus KOLM9PVolumeQidMapRemoveKey(KOLM9PVolume* volume, uint64_t qidPath) {
  void* value = nullptr;
  tsk_SpinlockLock(volume->lock);
  TSK_ReturnStatus status = volume->qidMap != nullptr
                                ? tsk_HashKeyDelete(volume->qidMap, qidPath, &value)
                                : TSK_NOT_FOUND;
  tsk_SpinlockUnlock(volume->lock);
  if (status == TSK_OK) {
    HeapFree(value);
  }
  // A key that was not there counts as removed, so callers need not know whether the path was ever
  // mapped.
  return TSK_OK;
}

// ---- Requests

TSK_ReturnStatus KOLM9PErrno2Status(uint32_t errnoVal) {
  struct Row {
    uint32_t errnoVal;
    TSK_ReturnStatus status;
  };
  static constexpr Row kTable[] = {
      {2, TSK_NOT_FOUND},
      {5, TSK_IO_ERROR},
      {6, KOLM9P_STATUS_NO_SUCH_ADDRESS},
      {9, TSK_INVALID_HANDLE},
      {11, TSK_WOULD_BLOCK},
      {12, TSK_NO_MEMORY},
      {14, KOLM9P_STATUS_BAD_ADDRESS},
      {16, TSK_BUSY},
      {17, TSK_EXISTS},
      {19, KOLM9P_STATUS_NO_DEVICE},
      {20, TSK_NOT_A_DIRECTORY},
      {21, TSK_IS_A_DIRECTORY},
      {22, TSK_BAD_PARAM},
      {28, KOLM9P_STATUS_NO_SPACE},
      {30, TSK_READ_ONLY},
      {36, KOLM9P_STATUS_NAME_TOO_LONG},
      {61, KOLM9P_STATUS_NO_DATA},
      {98, KOLM9P_STATUS_ADDR_IN_USE},
      {107, TSK_RPC_CONNECT_FAILED},
      {110, TSK_TIMEOUT},
  };
  for (const Row& row : kTable) {
    if (row.errnoVal == errnoVal) {
      return row.status;
    }
  }
  KOLM9P_WARN("Unexpected errno: %u\n", errnoVal);
  // Unlisted values are offset from TSK_ERRNO_BASE with their sign: 71 gives the base plus 71,
  // while 0xFFFFFFFE is read as -2 and gives the base minus 2. The negation runs in 64 bits
  // because -2147483648 has no positive 32-bit counterpart.
  int32_t n = static_cast<int32_t>(errnoVal);
  return n < 0 ? TSK_ERRNO_BASE - static_cast<uint32_t>(-static_cast<int64_t>(n))
               : TSK_ERRNO_BASE + errnoVal;
}

namespace {

// How long a reader waits for bytes before it looks at the volume again.
constexpr uint32_t kReadableSliceMs = 20;

// A single attempt without waiting: true makes the caller the socket's reader until
// ReleaseReceiving. The acquire order pairs with the release store there.
bool TakeReceiving(KOLM9PVolume* volume) {
  uint32_t free = 0;
  return __atomic_compare_exchange_n(&volume->receiving, &free, 1, false, __ATOMIC_ACQUIRE,
                                     __ATOMIC_RELAXED);
}

// The mark is cleared under the lock although the store is atomic: WaitForReaderToLetGo tests it
// under the same lock before it sleeps, so the wake-up cannot fall between that test and the
// sleep.
void ReleaseReceiving(KOLM9PVolume* volume) {
  tsk_SpinlockLock(volume->lock);
  __atomic_store_n(&volume->receiving, 0, __ATOMIC_RELEASE);
  tsk_SpinlockUnlock(volume->lock);
  tsk_WorldWakeup(&volume->receiving);
}

// While another thread holds the reader's mark: waits until it lets go, at
// most a slice.
void WaitForReaderToLetGo(KOLM9PVolume* volume) {
  tsk_SpinlockLock(volume->lock);
  if (__atomic_load_n(&volume->receiving, __ATOMIC_ACQUIRE) != 0) {
    tsk_WorldWait(&volume->receiving, volume->lock, "Waiting for the socket's reader",
                  kReadableSliceMs);
  } else {
    tsk_SpinlockUnlock(volume->lock);
  }
}

bool ReceiveFailed(const KOLM9PVolume* volume) {
  return __atomic_load_n(&volume->receiveFailed, __ATOMIC_ACQUIRE) != 0;
}

// Hands a received frame to its request's thread. False for a frame no
// request waits for: the connection ends.
bool DispatchFrame(KOLM9PVolume* volume, KOLM9PCmdFrame* frame) {
  // Takes ownership of the frame: it ends as the task's reply or is freed here when no task
  // matches.
  KOLM9PLogFrame(&frame->desc, "RX:");
  uint16_t tag = frame->desc.tag;
  uint8_t type = frame->desc.type;

  tsk_SpinlockLock(volume->lock);
  void* value = nullptr;
  KOLM9PTask* task = nullptr;
  // Lookup and removal share one hold of the lock, so that a task is answered by a frame or by
  // FailTask but not by both.
  if (tsk_HashKeyFind(volume->tagTable, tag, &value) == TSK_OK) {
    // A reply's type is the request's plus one, as with Tclunk 120 and Rclunk 121; an RLERROR can
    // answer any request.
    task = static_cast<KOLM9PTask*>(value);
    // A reply of another request's type stays unmatched: its task is
    // failed with the others.
    if (type != RLERROR && type != task->request->desc.type + 1) {
      task = nullptr;
    } else {
      tsk_HashKeyDelete(volume->tagTable, tag, nullptr);
    }
  }
  tsk_SpinlockUnlock(volume->lock);
  if (task == nullptr) {
    KOLM9P_WARN("%s:Failed to find op %s w/ tag 0x%x\n", volume->locatorText, P9Cmd_TypeName(type),
                static_cast<unsigned>(tag));
    KOLM9PFrameFree(frame);
    return false;
  }
  if (type == RLERROR) {
    uint32_t errnoVal = frame->desc.body.rlerror.ecode;
    task->errnoVal = errnoVal;
    uint8_t requestType = task->request->desc.type;
    if (!QuietFailure(requestType, errnoVal)) {
      TSK_ReturnStatus failure = errnoVal == 0 ? TSK_OK : KOLM9PErrno2Status(errnoVal);
      KOLM9P_LOG("%s: FAILURE: op %s w/ tag: 0x%x failed with errno %d: %s\n", volume->locatorText,
                 P9Cmd_TypeName(requestType), static_cast<unsigned>(task->tag),
                 static_cast<int>(errnoVal), tsk_StatusToString(failure));
    }
  }
  // The reply is stored before the post. Afterwards the task belongs to the woken thread, which
  // frees it, so nothing here may touch it again.
  task->reply = frame;
  tsk_SemaUnlock(task->sema);
  return true;
}

// The thread of a sent request waits for its answer. When no other thread
// reads the socket it reads the frames itself, handing on those of other
// requests, so that the answer reaches it without the receive world's
// wake-up and hand-off; otherwise the reader posts its semaphore.
void AwaitReply(KOLM9PVolume* volume, KOLM9PTask* task) {
  if (tsk_SemaTryLock(task->sema)) {
    return;
  }
  if (!TakeReceiving(volume)) {
    // The current reader hands the frame over; if it stops reading first, the receive world takes
    // up the socket.
    tsk_SemaLock(task->sema);
    return;
  }
  bool failed = false;
  // Each pass first checks whether the answer has arrived, often through this loop's own
  // DispatchFrame call. With no bytes coming in, the 20 ms slice bounds how late a change of the
  // volume is noticed.
  while (!tsk_SemaTryLock(task->sema)) {
    // With the volume going away its tasks are failed by others.
    if (StateOf(volume) != KOLM9P_VOL_CONNECTED || ReceiveFailed(volume) ||
        volume->sock == nullptr) {
      failed = true;
      break;
    }
    TSK_ReturnStatus status = tsk_SocketWaitReadable(volume->sock, kReadableSliceMs);
    if (status == TSK_TIMEOUT) {
      continue;
    }
    KOLM9PCmdFrame* frame = nullptr;
    if (status != TSK_OK || ReceiveFrame(volume, &frame) != TSK_OK ||
        !DispatchFrame(volume, frame)) {
      // The flag is set while this thread still holds the mark, so the next reader to take the
      // mark sees the failure before it reads from a stream that has lost its place.
      __atomic_store_n(&volume->receiveFailed, 1, __ATOMIC_RELEASE);
      failed = true;
      break;
    }
  }
  ReleaseReceiving(volume);
  if (failed) {
    // The receive world ends the connection and fails the task.
    tsk_SemaLock(task->sema);
  }
}

}  // namespace

TSK_ReturnStatus KOLM9PCmdSerializeAndSend(KOLM9PVolume* volume, KOLM9PCmdFrame* request,
                                           KOLM9PCmdFrame** reply) {
  *reply = nullptr;
  TSK_ReturnStatus status = KOLM9P_STATUS_NO_MEMORY_TASK;
  auto* task = static_cast<KOLM9PTask*>(HeapAlloc(sizeof(KOLM9PTask)));
  if (task != nullptr) {
    std::memset(task, 0, sizeof(*task));
    task->world = tsk_WorldGetID();
    task->tag = KOLM9P_NO_TAG;
    status = tsk_SemaCreate("task sema", kolm9p.moduleID, kolm9p.heapID, 0, &task->sema);
    if (status != TSK_OK) {
      HeapFree(task);
      task = nullptr;
    }
  }
  if (task == nullptr) {
    KOLM9P_LOG("%s: Failed to allocate task: %s\n", volume->locatorText,
               tsk_StatusToString(status));
    return status;
  }
  task->request = request;

  // A tag; with all of them in use, wait for one to come free.
  tsk_SpinlockLock(volume->lock);
  // Each way out of the loop leaves the lock released, and a task that still carries KOLM9P_NO_TAG
  // skips both the sending and the return of the tag below. A wake-up promises no tag, so state
  // and pool are looked at again.
  for (;;) {
    if (volume->state != KOLM9P_VOL_CONNECTED) {
      status = StateStatus(volume->state);
      tsk_SpinlockUnlock(volume->lock);
      break;
    }
    uint32_t tag = tsk_BitVectorNextBit(volume->tagPool, 0, false);
    if (tag != BITVECTOR_NONE) {
      tsk_BitVectorSet(volume->tagPool, tag);
      task->tag = static_cast<uint16_t>(tag);
      tsk_SpinlockUnlock(volume->lock);
      break;
    }
    status = tsk_WorldWait(TagEvent(volume), volume->lock, "Waiting for a free tag", 0);
    if (status != TSK_OK) {
      break;
    }
    tsk_SpinlockLock(volume->lock);
  }

  bool waitReply = false;
  if (task->tag != KOLM9P_NO_TAG) {
    request->desc.tag = task->tag;
    P9Buff b;
    b.data = request->buf;
    b.capacity = request->capacity;
    b.pos = 0;
    status = P9Cmd_Serialize(&request->desc, &b);
    if (status == TSK_OK) {
      request->len = static_cast<uint32_t>(b.pos);
      P9PutLE32(request->buf, request->len);
      KOLM9PLogFrame(&request->desc, "TX:");

      tsk_SpinlockLock(volume->lock);
      // The state is checked again since encoding ran without the lock. The task is registered
      // under the same hold, so that KOLM9PVolumeFailAllCmds, run after a state change, cannot
      // miss it.
      if (volume->state != KOLM9P_VOL_CONNECTED) {
        KOLM9P_LOG("%s: vol->state: %d\n", volume->locatorText, volume->state);
        status = StateStatus(volume->state);
        tsk_SpinlockUnlock(volume->lock);
      } else {
        // pendingSends covers the time from registration to the end of the send.
        // KOLM9PVolumeFailAllCmds waits for it to reach 0 and so does not fail a task whose frame
        // is still going out.
        volume->pendingSends++;
        tsk_HashKeyInsert(volume->tagTable, task->tag, task);
        tsk_SpinlockUnlock(volume->lock);

        // The mutex keeps frames whole: one call may send only a part, and without it another
        // request's bytes could land in between. If 60 of 100 bytes went out, the next pass sends
        // 40 from offset 60. KOLM9PVolumeSocketCleanup clears sock under this mutex, hence the
        // null test in the loop.
        tsk_MutexLock(volume->sendMutex);
        uint32_t done = 0;
        while (status == TSK_OK && done < request->len) {
          size_t sent = 0;
          if (volume->sock == nullptr) {
            status = TSK_HOST_DOWN;
            break;
          }
          status = tsk_SocketSendTo(volume->sock, request->buf + done, request->len - done, &sent);
          done += static_cast<uint32_t>(sent);
        }
        tsk_MutexUnlock(volume->sendMutex);
        if (status != TSK_OK) {
          KOLM9P_LOG("Failed to send %u bytes buf=%p: %s\n", request->len,
                     static_cast<void*>(request->buf), tsk_StatusToString(status));
          KOLM9P_LOG("%s: Failed to send cmd %s: %s\n", volume->locatorText,
                     P9Cmd_TypeName(request->desc.type), tsk_StatusToString(status));
        }
        tsk_SpinlockLock(volume->lock);
        // The entry has to go before the task is freed, or a late frame with this tag would lead
        // to freed memory.
        if (status != TSK_OK && volume->tagTable != nullptr) {
          tsk_HashKeyDelete(volume->tagTable, task->tag, nullptr);
        }
        if (--volume->pendingSends == 0) {
          tsk_WorldWakeup(&volume->pendingSends);
        }
        tsk_SpinlockUnlock(volume->lock);
        waitReply = status == TSK_OK;
      }
    }
  }

  if (waitReply) {
    AwaitReply(volume, task);
    // An error reply, or none (the volume went away), fails the request.
    if (task->reply != nullptr && task->reply->desc.type != RLERROR) {
      *reply = task->reply;
    } else {
      KOLM9PFrameFree(task->reply);
      status = KOLM9PErrno2Status(task->errnoVal);
    }
  }

  // The tag is returned only now, when the task is out of tagTable. Were it free earlier, a new
  // request could take the same tag while the table still held this task under it.
  if (task->tag != KOLM9P_NO_TAG) {
    tsk_SpinlockLock(volume->lock);
    if (volume->tagPool != nullptr) {
      tsk_BitVectorClear(volume->tagPool, task->tag);
    }
    tsk_SpinlockUnlock(volume->lock);
    tsk_WorldWakeup(TagEvent(volume));
  }
  tsk_SemaDestroy(task->sema);
  HeapFree(task);
  return status;
}

// ---- Socket and worlds

TSK_ReturnStatus KOLM9PVolumeSockInit(KOLM9PVolume* volume) {
  auto* addr = reinterpret_cast<TSK_SocketAddrIn*>(volume->sockAddr);
  TSK_ReturnStatus status =
      tsk_SocketStringToAddr(TSK_SOCKET_AF_INET, volume->serverAddr, KOLM9P_ADDR_TEXT_SIZE, addr);
  if (status != TSK_OK) {
    KOLM9P_WARN("Failed to set address %s:%hu: %s\n", volume->serverAddr, volume->serverPort,
                tsk_StatusToString(status));
    return status;
  }
  // Swaps the two bytes to get network order on a little-endian host: port 564 is 0x0234 and
  // becomes 0x3402.
  addr->port = static_cast<uint16_t>((volume->serverPort >> 8) | (volume->serverPort << 8));
  // The socket stays in a local until it is connected and has its option set. The failures in
  // between close it here, because KOLM9PVolumeCreate does not run the destroy function of the row
  // that failed.
  TSK_SocketHandle sock = nullptr;
  status = tsk_SocketCreate(TSK_SOCKET_AF_INET, TSK_SOCKET_STREAM, TSK_SOCKET_PROTO_TCP, &sock);
  if (status != TSK_OK) {
    KOLM9P_WARN("Failed to create socket: %s\n", tsk_StatusToString(status));
    return status;
  }
  status = tsk_SocketConnect(sock, addr);
  if (status != TSK_OK) {
    KOLM9P_WARN("Failed to connect socket: %s\n", tsk_StatusToString(status));
    tsk_SocketClose(sock);
    return status;
  }
  int one = 1;
  status =
      tsk_SocketSetSockOpt(sock, TSK_SOCKET_LEVEL_TCP, TSK_SOCKET_TCP_NODELAY, &one, sizeof(one));
  if (status != TSK_OK) {
    tsk_SocketClose(sock);
    return status;
  }
  volume->sock = sock;
  return TSK_OK;
}

void KOLM9PVolumeSocketCleanup(KOLM9PVolume* volume) {
  // A request's thread that reads frames lets go within a slice, the volume
  // being no longer connected; the mark stays taken, so that none reads the
  // socket once it is closed.
  while (!TakeReceiving(volume)) {
    WaitForReaderToLetGo(volume);
  }
  // Senders look at sock under sendMutex, so a later one finds null instead of a closed handle.
  // The tasks still waiting are failed before the close. The order is mutex first, spin lock
  // second.
  tsk_MutexLock(volume->sendMutex);
  TSK_SocketHandle sock = volume->sock;
  volume->sock = nullptr;
  tsk_SpinlockLock(volume->lock);
  KOLM9PVolumeFailAllCmds(volume);
  tsk_SpinlockUnlock(volume->lock);
  tsk_MutexUnlock(volume->sendMutex);
  tsk_SocketClose(sock);
}

// Returns TSK_OK only when all the bytes are in; a stream may deliver them in pieces, such as 3
// and then 8 of 11. Zero bytes received mean that the peer has closed, which gives
// TSK_RPC_CONNECT_FAILED although the call itself succeeded.
TSK_ReturnStatus KOLM9PSocketReceive(KOLM9PVolume* volume, void* buf, uint32_t length) {
  auto* p = static_cast<uint8_t*>(buf);
  uint32_t missing = length;
  while (missing != 0) {
    size_t got = 0;
    TSK_ReturnStatus status = tsk_SocketRecvFrom(
        volume->sock, p, missing, &got, reinterpret_cast<TSK_SocketAddrIn*>(volume->sockAddr));
    if (status != TSK_OK) {
      KOLM9P_LOG("%s:Failed to receive %u bytes: %s\n", volume->locatorText, missing,
                 tsk_StatusToString(status));
      return status;
    }
    if (got == 0) {
      KOLM9P_LOG("%s: socket disconnected\n", volume->locatorText);
      return TSK_RPC_CONNECT_FAILED;
    }
    p += got;
    missing -= static_cast<uint32_t>(got);
  }
  return TSK_OK;
}

void KOLM9PReceiveWorldMainFunc(void* data) {
  auto* volume = static_cast<KOLM9PVolume*>(data);
  KOLM9P_LOG("%s: receive loop starting\n", volume->label);
  tsk_SpinlockLock(volume->lock);
  volume->rcvWorld = tsk_WorldGetID();
  tsk_SpinlockUnlock(volume->lock);

  // The world reads only while no request's thread does (AwaitReply): it
  // waits for bytes without the reader's mark, then takes it.
  while (StateOf(volume) == KOLM9P_VOL_CONNECTED && !ReceiveFailed(volume)) {
    TSK_ReturnStatus status = tsk_SocketWaitReadable(volume->sock, kReadableSliceMs);
    if (status == TSK_DRAINED) {
      break;
    }
    if (status == TSK_TIMEOUT) {
      continue;
    }
    if (status == TSK_OK && !TakeReceiving(volume)) {
      WaitForReaderToLetGo(volume);
      continue;
    }
    if (ReceiveFailed(volume)) {
      // A request's thread failed to read a frame: the stream has lost its
      // place.
      ReleaseReceiving(volume);
      break;
    }
    if (status == TSK_OK) {
      // The bytes may have been taken while the mark was someone else's.
      status = tsk_SocketWaitReadable(volume->sock, 0);
      if (status == TSK_TIMEOUT) {
        ReleaseReceiving(volume);
        continue;
      }
    }
    KOLM9PCmdFrame* frame = nullptr;
    bool ok =
        status == TSK_OK && ReceiveFrame(volume, &frame) == TSK_OK && DispatchFrame(volume, frame);
    ReleaseReceiving(volume);
    if (!ok) {
      break;
    }
  }

  KOLM9P_LOG("%s: receive loop completed\n", volume->label);
  tsk_SpinlockLock(volume->lock);
  // Whichever thread saw the stream fail, the connection is ended here. A volume being cleaned
  // keeps its state. The state changes before the tasks are failed, so that no new request can
  // register after the sweep.
  if (volume->state == KOLM9P_VOL_CONNECTED) {
    SetStateLocked(volume, KOLM9P_VOL_DISCONNECTED);
    KOLM9P_LOG("%s: socket disconnected\n", volume->label);
  }
  KOLM9PVolumeFailAllCmds(volume);
  tsk_SpinlockUnlock(volume->lock);
  WakeStateWaiters(volume);
}

// Must be called with the volume lock held and returns with it held, but the wait gives it up in
// between, so values read earlier may be stale. The state must have left connected first, or new
// sends could keep the count above 0.
void KOLM9PVolumeFailAllCmds(KOLM9PVolume* volume) {
  while (volume->pendingSends != 0) {
    tsk_WorldWait(&volume->pendingSends, volume->lock, "Wait for pending task to complete send", 0);
    tsk_SpinlockLock(volume->lock);
  }
  tsk_HashKeyIterate(volume->tagTable, FailTask, volume);
}

void KOLM9PVolumeClunkWorldFunc(void* data) {
  auto* volume = static_cast<KOLM9PVolume*>(data);
  KOLM9P_LOG("%s: Clunk world started\n", volume->locatorText);
  bool stop = false;
  while (!stop && StateOf(volume) == KOLM9P_VOL_CONNECTED) {
    // The whole count is taken at once, and fids queued while this batch runs are seen in the next
    // pass. Test and wait share the lock, so a fid queued in between is not missed.
    tsk_SpinlockLock(volume->lock);
    uint32_t n = volume->pendingClunks;
    volume->pendingClunks = 0;
    if (n == 0) {
      if (tsk_WorldWait(&volume->clunkWorld, volume->lock, "clunk world", 0) == TSK_DRAINED) {
        break;
      }
      tsk_SpinlockLock(volume->lock);
      n = volume->pendingClunks;
      volume->pendingClunks = 0;
    }
    tsk_SpinlockUnlock(volume->lock);
    for (uint32_t i = 0; i < n; i++) {
      tsk_SpinlockLock(volume->lock);
      // Takes the lowest queued fid; its bit stays set during the round trip until
      // KOLM9PVolumeFidFree clears it. A fid queued twice counts twice but has one bit, so the
      // pool can run empty before n is reached.
      uint32_t fid = tsk_BitVectorNextBit(volume->clunkPool, 0, true);
      tsk_SpinlockUnlock(volume->lock);
      if (fid == BITVECTOR_NONE) {
        break;
      }
      // A failed clunk on a live connection still frees the fid; the world stops only when the
      // connection is lost as well.
      if (KOLM9PVolumeSendClunk(volume, fid) != TSK_OK && StateOf(volume) != KOLM9P_VOL_CONNECTED) {
        stop = true;
        break;
      }
      KOLM9PVolumeFidFree(volume, fid);
    }
  }
  tsk_WorldWakeup(&volume->eyeCatcher);
  KOLM9P_LOG("%s: clunk world:%u completed\n", volume->label, tsk_WorldGetID());
}

// Works on a copy of the identifier, so that the field is cleared only after the world has died; 0
// means that there is none to stop.
void KOLM9PReceiveWorldDestroy(KOLM9PVolume* volume) {
  tsk_SpinlockLock(volume->lock);
  TSK_WorldID world = volume->rcvWorld;
  tsk_SpinlockUnlock(volume->lock);
  if (world == 0) {
    return;
  }
  KOLM9P_LOG("%s: destroying rcv world %u\n", volume->label, world);
  StopWorld(&world);
  volume->rcvWorld = 0;
}

void KOLM9PVolumeClunkWorldDestroy(KOLM9PVolume* volume) {
  tsk_SpinlockLock(volume->lock);
  TSK_WorldID world = volume->clunkWorld;
  tsk_SpinlockUnlock(volume->lock);
  if (world == 0) {
    return;
  }
  KOLM9P_LOG("%s: Destroying clunk world=%u\n", volume->label, world);
  StopWorld(&world);
  volume->clunkWorld = 0;
}

// ---- Lifetime

TSK_ReturnStatus KOLM9PVolumeCreate(const char* serverAddr, uint16_t port, const char* label,
                                    const KOLM9PVolLocator& locator, KOLM9PVolume** out) {
  *out = nullptr;
  char locatorText[KOLM9P_VOL_LOCATOR_TEXT_SIZE];
  KOLM9PVolLocatorFormat(locator, locatorText, sizeof(locatorText));
  KOLM9P_LOG("New volume: %s:%u '%s' -- %s\n", serverAddr, port, label, locatorText);
  void* mem = HeapAlloc(sizeof(KOLM9PVolume));
  if (mem == nullptr) {
    return TSK_NO_MEMORY;
  }
  std::memset(mem, 0, sizeof(KOLM9PVolume));
  auto* volume = new (mem) KOLM9PVolume;
  std::memset(static_cast<void*>(volume), 0, sizeof(*volume));
  volume->eyeCatcher = KOLM9P_VOLUME_EYECATCHER;
  volume->locator = locator;
  volume->serverPort = port;
  std::snprintf(volume->serverAddr, sizeof(volume->serverAddr), "%s", serverAddr);
  std::snprintf(volume->label, sizeof(volume->label), "%s", label);
  std::snprintf(volume->locatorText, sizeof(volume->locatorText), "%s", locatorText);
  // The prefix has 8 characters and the locator is cut at 119, so the name takes at most 128 bytes
  // with its terminator.
  std::snprintf(volume->deviceName, sizeof(volume->deviceName), "kolm_9p:%.119s", locatorText);
  volume->state = KOLM9P_VOL_NEW;
  volume->globalIdDirFid = KOLM9P_NO_FID;
  volume->sendMutex = TSK_INVALID_HANDLE_ID;
  volume->lock = TSK_INVALID_HANDLE_ID;

  TSK_MutexProps props;
  tsk_NameInitialize(&props.name, "kolm-mutex-class");
  props.module = kolm9p.moduleID;
  props.heap = kolm9p.heapID;
  props.domain = kolm9p.lockDomain;
  props.rank = kSendMutexRank;
  TSK_ReturnStatus status = tsk_MutexCreate(&props, &volume->sendMutex);
  if (status == TSK_OK) {
    status = KOLM9PLockCreate("vol-spinlock", kVolumeLockRank, &volume->lock);
  }
  if (status != TSK_OK) {
    tsk_MutexDestroy(volume->sendMutex);
    HeapFree(volume);
    return status;
  }

  // Connected is set before the rows run: both worlds test the state in their loops and would end
  // as soon as they had started in another one.
  volume->state = KOLM9P_VOL_CONNECTED;
  for (int i = 0; i < KOLM9P_VOL_INIT_ROWS; i++) {
    status = volInitCBs[i].init(volume);
    if (status != TSK_OK) {
      KOLM9P_WARN("Failed to initialize '%s': %s\n", volInitCBs[i].name,
                  tsk_StatusToString(status));
      // The unwinding starts below the failed row, which must have undone its own work: if row 5
      // fails, rows 4 to 0 are destroyed. The state changes first, so that threads using or
      // waiting for the volume let go.
      tsk_SpinlockLock(volume->lock);
      SetStateLocked(volume, KOLM9P_VOL_CLEANING);
      tsk_SpinlockUnlock(volume->lock);
      WakeStateWaiters(volume);
      for (int j = i - 1; j >= 0; j--) {
        volInitCBs[j].destroy(volume);
      }
      KOLM9PVolumeFree(volume);
      return status;
    }
  }
  *out = volume;
  return TSK_OK;
}

void KOLM9PVolumeRef(KOLM9PVolume* volume) {
  __atomic_add_fetch(&volume->refCount, 1, __ATOMIC_ACQ_REL);
}

// The thread that drops the last reference does the whole teardown, including the wait for both
// worlds to die. It must therefore be able to block, hold no spin lock and not be one of those
// worlds.
void KOLM9PVolumeUnref(KOLM9PVolume* volume) {
  if (__atomic_sub_fetch(&volume->refCount, 1, __ATOMIC_ACQ_REL) == 0) {
    KOLM9PVolumeCleanup(volume);
    KOLM9PVolumeFree(volume);
  }
}

// The volume must be on the list, as its neighbours are reached through its own links, which are
// null after the first call. It is unlinked before the reference is dropped, so that no lookup can
// find a volume that is being torn down.
void KOLM9PVolumeRemove(KOLM9PVolume* volume) {
  KOLM9P_LOG("%s: removing volume\n", volume->label);
  tsk_SpinlockLock(kolm9p.lock);
  volume->links.prev->next = volume->links.next;
  volume->links.next->prev = volume->links.prev;
  volume->links.prev = nullptr;
  volume->links.next = nullptr;
  tsk_SpinlockUnlock(kolm9p.lock);
  tsk_ModuleDecUseCount(kolm9p.moduleID);
  KOLM9PVolumeUnref(volume);
}

// Changing the state first makes new requests fail and the current reader let go. The socket row
// waits for the reader's mark and could otherwise be held up by a request that is still reading.
void KOLM9PVolumeCleanup(KOLM9PVolume* volume) {
  tsk_SpinlockLock(volume->lock);
  volume->globalIdDirFid = KOLM9P_NO_FID;
  SetStateLocked(volume, KOLM9P_VOL_CLEANING);
  tsk_SpinlockUnlock(volume->lock);
  WakeStateWaiters(volume);
  for (int i = KOLM9P_VOL_INIT_ROWS - 1; i >= 0; i--) {
    volInitCBs[i].destroy(volume);
  }
}

// Lock and mutex go last because the destroy functions of the rows still take them.
void KOLM9PVolumeFree(KOLM9PVolume* volume) {
  tsk_SpinlockDestroy(volume->lock);
  tsk_MutexDestroy(volume->sendMutex);
  KOLM9P_LOG("%s: volume removed\n", volume->label);
  HeapFree(volume);
}

// The caller must hold kolm9p.lock. The result carries no reference, so without a claim or a
// reference it may be freed once the lock is released. Null means no match, also for an empty
// list, whose head links to itself.
KOLM9PVolume* KOLM9PVolumeLookupByLabel(const char* label) {
  for (KOLM9PListLinks* l = kolm9p.volumes.next; l != &kolm9p.volumes; l = l->next) {
    KOLM9PVolume* volume = VolumeOfLinks(l);
    if (std::strcmp(volume->label, label) == 0) {
      return volume;
    }
  }
  return nullptr;
}

KOLM9PVolume* KOLM9PVolumeLookupByVolLoc(const KOLM9PVolLocator& locator) {
  for (KOLM9PListLinks* l = kolm9p.volumes.next; l != &kolm9p.volumes; l = l->next) {
    KOLM9PVolume* volume = VolumeOfLinks(l);
    // The whole locator has to match, snapshot included, so two snapshots of one volume count as
    // different volumes.
    if (std::memcmp(&volume->locator, &locator, sizeof(locator)) == 0) {
      return volume;
    }
  }
  return nullptr;
}

const char* KOLM9PVolumeLabelOfLinks(KOLM9PListLinks* links) { return VolumeOfLinks(links)->label; }
