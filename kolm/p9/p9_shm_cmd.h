// The command slots of the shared-memory path: a "9P2000.XRS" client writes
// each request into 4096-byte slots of its context's common region and the
// server answers in place (P9Conn::HandleShmCmd). A command starts at its
// slot and may run on into the following slots; every field is
// little-endian and unpadded, at a fixed offset from the command's start:
//
//   0   done   u8   1 once the command is complete, before its index is published
//   2   op     u8   a 9P2000.X request type
//   5   tag    u16  the client's tag (tagged requests, log lines)
//   7   errno  u32  0, or the Linux errno of a failed command
//   19  the operation's request record, then its reply fields
//
// The machine may rewrite the slot at any time: the server copies the
// command's whole extent once, decodes and checks only the copy, and writes
// back the reply fields, errno and done.
#pragma once

#include <cstdint>

#include "kolm/p9/p9_gux_context.h"

#pragma pack(push, 1)
struct P9ShmCmdDesc {
  uint8_t done;
  uint8_t unused1;
  uint8_t op;
  uint8_t unused3[2];
  uint16_t tag;
  uint32_t err;
  uint8_t unused11[8];
};
#pragma pack(pop)
static_assert(sizeof(P9ShmCmdDesc) == 19);

constexpr uint32_t P9_SHM_DONE_AT = 0;
constexpr uint32_t P9_SHM_OP_AT = 2;
constexpr uint32_t P9_SHM_TAG_AT = 5;
constexpr uint32_t P9_SHM_ERRNO_AT = 7;
constexpr uint32_t P9_SHM_REQUEST_AT = 19;
constexpr uint32_t P9_SHM_SLOT_SIZE = 4096;
// Fields that both the dispatcher and the operations read: the size and
// reply count of TREADX and TWRITEX, the page count of TREADLINKX and the
// tag count of TCLAIMTAGS.
constexpr uint32_t P9_SHM_RW_SIZE_AT = 31;
constexpr uint32_t P9_SHM_RW_COUNT_AT = 8235;
constexpr uint32_t P9_SHM_READLINK_NPAGES_AT = 31;
constexpr uint32_t P9_SHM_CLAIMTAGS_COUNT_AT = 19;
// The longest extent of any operation (TSYMLINKX).
constexpr uint32_t P9_SHM_MAX_EXTENT = 8500;

// The server's copy of one command while it runs.
struct P9ShmCmd {
  uint32_t index = 0;  // the slot
  uint8_t op = 0;
  uint16_t tag = 0;
  uint32_t extent = 0;      // bytes copied from the slot on
  int err = 0;              // written back as the errno field
  KOLMCrossFdHold crossFd;  // the descriptor the command's transfers use
  alignas(8) uint8_t bytes[P9_SHM_MAX_EXTENT] = {};
};

struct KOLMShmRing;

// Completes slot `index` of the context's common region without serving it:
// errno `err` (EIO when the server's connection has gone), done set, the
// index published. A slot whose extent leaves the region is left alone.
void P9ShmCompleteUnserved(KOLMGuxContext* context, const KOLMShmRing& ring, uint32_t index,
                           int err);
