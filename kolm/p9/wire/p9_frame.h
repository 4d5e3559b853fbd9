// KOLM9PFrame: one 9P2000.X message in memory, its wire buffer and the
// descriptor it is decoded into or encoded from. A frame has one owner at a
// time (the 9P socket that filled it, then the handler that answers it, which
// reuses it in place for the reply); it is not locked itself. Destroying a
// frame gives back the memory a 9P socket admitted it with, so a frame with
// claimedMem is destroyed on a fiber manager's thread.
// Messages start with "9PFRAME: ".
#pragma once

#include <boost/intrusive/list.hpp>
#include <cstdint>

#include "kolm/p9/wire/p9_types.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/status.h"

// A flush request waiting for a frame to finish; lives on the waiting fiber's
// stack.
struct KOLM9PFlushWaiter {
  KOLM9PFlushWaiter* next = nullptr;
  KOLMBaton baton;
};

class KOLM9PFrame {
 public:
  // Both pointers are null while the frame is in no list.
  using LinkHook =
      boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::safe_link>>;

  KOLM9PFrame();
  ~KOLM9PFrame();
  KOLM9PFrame(const KOLM9PFrame&) = delete;
  KOLM9PFrame& operator=(const KOLM9PFrame&) = delete;

  // REQUIRES: the frame has no buffer yet.
  void Alloc(unsigned size);
  // A larger buffer keeping the first `len` bytes (a socket whose frame limit
  // grew after the frame was allocated).
  // REQUIRES: size >= capacity.
  void Grow(unsigned size);
  // Writes `len` into the size field. REQUIRES: capacity >= 4.
  void PatchLen();

  // Encodes `d` (null: the frame's own desc) into buf from offset 0. On
  // failure returns the codec's status and leaves len and the size field as
  // they were.
  TSK_ReturnStatus Serialize(const P9CmdDesc* d);
  // Prepares desc for a message of `type` that the caller fills: tag NOTAG,
  // the type's out-of-line body allocated, decoded set.
  void InitForOp(uint8_t type);
  // Decodes buf[0, len) into desc; TSK_OK at once when already decoded. A
  // failure is logged once and leaves the frame undecoded.
  // REQUIRES: len >= 7 and the size field already checked against len.
  TSK_ReturnStatus Deserialize();
  // The errno that refuses a frame Deserialize failed on: ENAMETOOLONG for a
  // name longer than its field (as the *at(2) calls answer), else EINVAL.
  uint32_t RefusalErrno() const;

  // The size field (bytes 0 to 3). REQUIRES: len >= 4.
  uint32_t SizeField() const;
  // The type and tag as log lines name them: from buf when it holds them,
  // else from desc when decoded, else unknown.
  const char* TypeName() const;
  uint16_t Tag() const;

  // Flush waiters, oldest first. REQUIRES: the owner's lock is held.
  void AddFlushWaiter(KOLM9PFlushWaiter* w);
  KOLM9PFlushWaiter* TakeFlushWaiters();

  LinkHook link;
  uint32_t capacity = 0;
  uint32_t claimedMem = 0;     // admitted bytes, given back at destruction
  void* claimOwner = nullptr;  // the admission requester of claimedMem
  bool decoded = false;
  TSK_ReturnStatus decodeStatus = TSK_OK;  // of the last Deserialize
  uint32_t len = 0;                        // valid bytes of buf
  uint8_t* buf = nullptr;                  // owned; offset 0 is the frame header
  P9CmdDesc desc;                          // its bodyAlloc is owned by the frame
  uint8_t proxyFlags[3] = {0, 0, 0};
  uint64_t warnCount = 0;
  KOLM9PFlushWaiter* flushWaiters = nullptr;
  KOLM9PFlushWaiter* flushWaitersTail = nullptr;
  KOLMClock::time_point rcvTime = 0;

 private:
  // Releases desc's out-of-line body and sets up the one of `type`.
  void ResetBody(uint8_t type);
};

using KOLM9PFrameList = boost::intrusive::list<
    KOLM9PFrame,
    boost::intrusive::member_hook<KOLM9PFrame, KOLM9PFrame::LinkHook, &KOLM9PFrame::link>,
    boost::intrusive::constant_time_size<false>>;
