/*
 * Keeps one message in two forms, bytes in buf and fields in desc, and converts between them
 * through the codec. Deserialize picks the body from the type byte and decodes at most once
 * successfully, with decoded as the marker; Serialize goes the other way and makes len and the
 * size field agree. The destructor returns the buffer, the body and the admitted memory.
 */
#include "kolm/p9/wire/p9_frame.h"

#include <cassert>
#include <cerrno>
#include <cstring>

#include "kolm/p9/wire/p9_codec.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/memory.h"
#include "kolm/runtime/resource_manager.h"

KOLM9PFrame::KOLM9PFrame() { P9Cmd_Init(&desc); }

KOLM9PFrame::~KOLM9PFrame() {
  KOLMFree(buf);
  buf = nullptr;
  P9Cmd_FreeBody(&desc);
  // Zero means no memory was admitted for this frame, so claimOwner is not used.
  if (claimedMem != 0) {
    KOLMGetMemoryManager()->UnclaimMemory(claimOwner, claimedMem);
    claimedMem = 0;
  }
  // Whoever destroys a frame has woken its flush waiters already.
  flushWaiters = nullptr;
  flushWaitersTail = nullptr;
}

void KOLM9PFrame::Alloc(unsigned size) {
  assert(buf == nullptr);
  buf = static_cast<uint8_t*>(KOLMAlloc(size));
  capacity = size;
}

// A decode can leave desc pointing at byte data inside buf, and those pointers do not follow the
// move, so grow a frame before decoding it.
void KOLM9PFrame::Grow(unsigned size) {
  assert(size >= capacity);
  if (size == capacity) {
    return;
  }
  auto* bigger = static_cast<uint8_t*>(KOLMAlloc(size));
  if (len != 0) {
    memcpy(bigger, buf, len);
  }
  KOLMFree(buf);
  buf = bigger;
  capacity = size;
}

// The length counts the size field itself: len 300 is written as 2C 01 00 00.
void KOLM9PFrame::PatchLen() {
  assert(capacity >= 4);
  buf[0] = static_cast<uint8_t>(len);
  buf[1] = static_cast<uint8_t>(len >> 8);
  buf[2] = static_cast<uint8_t>(len >> 16);
  buf[3] = static_cast<uint8_t>(len >> 24);
}

uint32_t KOLM9PFrame::SizeField() const {
  assert(len >= 4);
  return static_cast<uint32_t>(buf[0]) | static_cast<uint32_t>(buf[1]) << 8 |
         static_cast<uint32_t>(buf[2]) << 16 | static_cast<uint32_t>(buf[3]) << 24;
}

const char* KOLM9PFrame::TypeName() const {
  if (buf != nullptr && len > P9_TYPE_OFFSET) {
    return P9Cmd_TypeName(buf[P9_TYPE_OFFSET]);
  }
  if (decoded) {
    return P9Cmd_TypeName(desc.type);
  }
  return "unknown P9 cmd";
}

// All 7 header bytes must be present, whereas TypeName needs only 5; with 5 or 6 bytes the type
// comes from buf and the tag from desc.
uint16_t KOLM9PFrame::Tag() const {
  if (buf != nullptr && len >= P9_HEADER_SIZE) {
    return static_cast<uint16_t>(buf[P9_TAG_OFFSET] | buf[P9_TAG_OFFSET + 1] << 8);
  }
  return desc.tag;
}

void KOLM9PFrame::AddFlushWaiter(KOLM9PFlushWaiter* w) {
  w->next = nullptr;
  if (flushWaitersTail == nullptr) {
    flushWaiters = w;
  } else {
    flushWaitersTail->next = w;
  }
  flushWaitersTail = w;
}

// Hands over the whole chain and leaves the list empty. Waiters live on their fibers' stacks, so
// read next before waking one.
KOLM9PFlushWaiter* KOLM9PFrame::TakeFlushWaiters() {
  KOLM9PFlushWaiter* head = flushWaiters;
  flushWaiters = nullptr;
  flushWaitersTail = nullptr;
  return head;
}

void KOLM9PFrame::ResetBody(uint8_t type) {
  P9Cmd_FreeBody(&desc);
  // P9Cmd_AllocBody is given no type of its own, so desc.type must be set before the call.
  desc.type = type;
  desc.tag = P9_NOTAG;
  P9Cmd_AllocBody(&desc);
}

void KOLM9PFrame::InitForOp(uint8_t type) {
  ResetBody(type);
  // Makes a later Deserialize return at once instead of overwriting the fields the caller fills
  // in.
  decoded = true;
}
TSK_ReturnStatus KOLM9PFrame::Serialize(const P9CmdDesc* d) {
  P9Buff b;
  b.data = buf;
  b.capacity = capacity;
  b.pos = 0;
  // The codec writes its size placeholder first; a refused message leaves
  // the size field as it was.
  uint8_t sizeField[4] = {0, 0, 0, 0};
  if (capacity >= sizeof sizeField) {
    memcpy(sizeField, buf, sizeof sizeField);
  }
  TSK_ReturnStatus status = P9Cmd_Serialize(d != nullptr ? d : &desc, &b);
  if (status != TSK_OK) {
    if (capacity >= sizeof sizeField) {
      memcpy(buf, sizeField, sizeof sizeField);
    }
    return status;
  }
  len = static_cast<uint32_t>(b.pos);
  PatchLen();
  return TSK_OK;
}

TSK_ReturnStatus KOLM9PFrame::Deserialize() {
  if (decoded) {
    return TSK_OK;
  }
  assert(len >= P9_HEADER_SIZE);
  P9Buff b;
  b.data = buf + P9_TYPE_OFFSET;
  b.capacity = len - P9_TYPE_OFFSET;
  b.pos = 0;
  // The body must exist before the codec runs, so the type is read straight from the buffer here.
  ResetBody(buf[P9_TYPE_OFFSET]);
  TSK_ReturnStatus status = P9Cmd_Deserialize(&b, &desc);
  decodeStatus = status;
  if (status == TSK_OK) {
    decoded = true;
    return TSK_OK;
  }
  Warning("9PFRAME: Failed to deserialize frame: op: %s tag: 0x%x: %s\n", TypeName(), Tag(),
          TSK_ReturnStatusToString(status));
  return status;
}

// Any status but TSK_NAME_TOO_LONG gives EINVAL, including the initial TSK_OK.
uint32_t KOLM9PFrame::RefusalErrno() const {
  return decodeStatus == TSK_NAME_TOO_LONG ? ENAMETOOLONG : EINVAL;
}
