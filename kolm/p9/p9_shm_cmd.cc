// P9Conn's shared-memory command path: the checks and copy of one slot
// command, the dispatch over the operation table, the write-back and the
// completion, and the operations without client buffers (those with buffers
// are in p9_shm_io_handlers.cc).

#include "kolm/p9/p9_shm_cmd.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "kolm/p9/p9_conn.h"
#include "kolm/p9/p9_gux_context.h"
#include "kolm/p9/p9_shm_ring.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/fiber.h"
#include "kolm/server/server.h"

namespace {

// A reply field: `length` bytes at `at` from the command's start.
struct ReplyRange {
  uint16_t at;
  uint16_t length;
};

struct ShmOp {
  uint8_t op;
  uint32_t extent;  // 0: computed from a count field (ShmExtent)
  ReplyRange replies[2];
  void (P9Conn::*handler)(P9ShmCmd* cmd);
};

constexpr uint32_t kMaxReadlinkPages = 1024;

constexpr ShmOp kShmOps[] = {
    {TSTATFS, 83, {{23, sizeof(P9FSAttr)}}, &P9Conn::HandleShmStatfs},
    {TLOPEN, 44, {{27, sizeof(P9CmdRLOpen)}}, &P9Conn::HandleShmOpen},
    {TGETATTR,
     31 + sizeof(P9CmdRGetAttr),
     {{31, sizeof(P9CmdRGetAttr)}},
     &P9Conn::HandleShmGetattr},
    {TSETATTR, 19 + sizeof(P9CmdTSetAttr), {}, &P9Conn::HandleShmSetattr},
    {TMKDIR, 300, {{287, sizeof(P9CmdRMkdir)}}, &P9Conn::HandleShmMkdir},
    {TRENAMEAT, 19 + sizeof(P9CmdTRenameAt), {}, &P9Conn::HandleShmRenameat},
    {TUNLINKAT, 19 + sizeof(P9CmdTUnlinkAt), {}, &P9Conn::HandleShmUnlink},
    {TWALKX, 4367, {{4125, sizeof(P9CmdRWalkX)}}, &P9Conn::HandleShmWalkX},
    {TLCREATEX, 340, {{291, sizeof(P9CmdRLCreateX)}}, &P9Conn::HandleShmLcreateX},
    {TCLAIMTAGS, 0, {}, &P9Conn::HandleShmClaimTags},
    {TREADX, 8239, {{P9_SHM_RW_COUNT_AT, 4}}, &P9Conn::HandleShmReadX},
    {TWRITEX, 8239, {{P9_SHM_RW_COUNT_AT, 4}}, &P9Conn::HandleShmWriteX},
    {TCLUNK, 23, {}, &P9Conn::HandleShmClunk},
    {TSYMLINKX, 8500, {{8487, sizeof(P9CmdRSymlink)}}, &P9Conn::HandleShmSymlinkX},
    {TXATTRSETX, 8491, {}, &P9Conn::HandleShmXattrSetX},
    {TXATTRGETX, 8495, {{8487, 8}}, &P9Conn::HandleShmXattrGetX},
    {TREADDIRX, 2099, {{2091, 8}}, &P9Conn::HandleShmReaddirX},
    {TREADLINKX, 0, {}, &P9Conn::HandleShmReadlinkX},
};
static_assert(sizeof(P9CmdRGetAttr) == 153 && sizeof(P9CmdTSetAttr) == 140);
static_assert(sizeof(P9CmdTRenameAt) == 520 && sizeof(P9CmdTUnlinkAt) == 264);
static_assert(sizeof(P9CmdRWalkX) == 242 && sizeof(P9CmdRLCreateX) == 49);
static_assert(sizeof(P9CmdTWalk) == 4106 && sizeof(P9CmdTLCreate) == 272);

// Every reply field lies inside its extent and fits HandleShmCmd's copy.
constexpr size_t kMaxReplyField = sizeof(P9CmdRWalkX);
constexpr bool ReplyFieldsFit() {
  for (const ShmOp& entry : kShmOps) {
    for (const ReplyRange& r : entry.replies) {
      if (r.length > kMaxReplyField || (entry.extent != 0 && r.at + r.length > entry.extent)) {
        return false;
      }
    }
  }
  return true;
}
static_assert(ReplyFieldsFit());

const ShmOp* FindShmOp(uint8_t op) {
  for (const ShmOp& entry : kShmOps) {
    if (entry.op == op) {
      return &entry;
    }
  }
  return nullptr;
}

uint32_t ReadSlot32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint8_t ReadSlot8(const uint8_t* p) {
  return std::atomic_ref<uint8_t>(*const_cast<uint8_t*>(p)).load(std::memory_order_relaxed);
}

// Where slot `index` of a region of `pages` pages lies and how far its
// command reaches: its op (read once) and extent. False when the slot or the
// extent would leave the region. Count fields are read only inside it.
bool ShmExtent(const uint8_t* region, uint32_t pages, uint32_t index, uint8_t* op,
               uint32_t* extent) {
  const uint64_t regionBytes = static_cast<uint64_t>(pages) * P9_SHM_SLOT_SIZE;
  if (index >= pages) {
    return false;
  }
  const uint64_t start = static_cast<uint64_t>(index) * P9_SHM_SLOT_SIZE;
  const uint8_t* slot = region + start;
  *op = ReadSlot8(slot + P9_SHM_OP_AT);
  const ShmOp* entry = FindShmOp(*op);
  uint64_t bytes = P9_SHM_REQUEST_AT;
  if (entry != nullptr && entry->extent != 0) {
    bytes = entry->extent;
  } else if (*op == TCLAIMTAGS || *op == TREADLINKX) {
    // The fixed part first, then what its count asks for (bounded: a count
    // over the limit keeps only the fixed part, which the handler refuses).
    const uint32_t countAt =
        *op == TCLAIMTAGS ? P9_SHM_CLAIMTAGS_COUNT_AT : P9_SHM_READLINK_NPAGES_AT;
    bytes = countAt + 4;
    if (start + bytes > regionBytes) {
      return false;
    }
    const uint32_t n = ReadSlot32(slot + countAt);
    if (*op == TCLAIMTAGS && n <= P9_MAX_CLAIM_TAGS) {
      bytes += 2ull * n;
    } else if (*op == TREADLINKX && n <= kMaxReadlinkPages) {
      bytes += 8ull * n;
    }
  }
  if (start + bytes > regionBytes) {
    return false;
  }
  *extent = static_cast<uint32_t>(bytes);
  return true;
}

void WriteErrno(uint8_t* slot, int err) {
  const uint32_t v = static_cast<uint32_t>(err);
  std::memcpy(slot + P9_SHM_ERRNO_AT, &v, 4);
}

// Errno, full fence, then done and the publication. False when the ring is
// full (or not there): done set, nothing published.
bool Complete(const KOLMShmRing& ring, uint8_t* slot, uint32_t index) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (ring.publish == nullptr || ring.completion == nullptr) {
    std::atomic_ref<uint8_t>(slot[P9_SHM_DONE_AT]).store(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return false;
  }
  return KOLMShmRingComplete(ring, slot + P9_SHM_DONE_AT, index);
}

// A NUL within the 256 bytes of the name field at `at`.
bool NameTerminated(const uint8_t* bytes, size_t at) {
  return std::memchr(bytes + at, 0, P9_NAME_SIZE) != nullptr;
}

template <typename T>
T ReadRecord(const P9ShmCmd* cmd, size_t at) {
  T record;
  std::memcpy(&record, cmd->bytes + at, sizeof record);
  return record;
}

template <typename T>
void WriteRecord(P9ShmCmd* cmd, size_t at, const T& record) {
  std::memcpy(cmd->bytes + at, &record, sizeof record);
}

// The server's copy of a command, with the body the statistics read for
// TREADX and TWRITEX (too large for a fiber's stack).
struct ShmWork {
  P9ShmCmd cmd;
  P9CmdTReadX rw;
};

}  // namespace

ZARNUUID P9Conn::ShmClientUUID(const ZARNUUID& client) {
  uint8_t bytes[P9_UUID_SIZE];
  std::memcpy(bytes, &client, P9_UUID_SIZE);
  bytes[P9_UUID_SIZE - 1] ^= 0x80;
  ZARNUUID out;
  std::memcpy(&out, bytes, P9_UUID_SIZE);
  return out;
}

bool P9Conn::OnShmFiberLocked() const {
  if (shmFibers_.empty()) {
    return false;
  }
  const KOLMFiber* self = KOLMFiber::GetSelf();
  return self != nullptr && shmFibers_.count(self) != 0;
}

TSK_ReturnStatus P9Conn::HandleShmCmd(const KOLMShmRing& ring, uint32_t index) {
  const KOLMClock::time_point startTime = KOLMGetTimeSteady();
  KOLMGuxContext* context = GetVMContext();
  // Held to the end: an unmap meanwhile does not take the slots away.
  const KOLMGuxCommonHold common = context != nullptr ? context->HoldCommon() : KOLMGuxCommonHold();
  if (!common) {
    Warning("9PCONN: %s: shm cmd %u without a common region\n", name, index);
    return TSK_OK;
  }
  uint8_t op = 0;
  uint32_t extent = 0;
  if (!ShmExtent(common.address(), common.pages(), index, &op, &extent)) {
    Warning("9PCONN: %s: shm cmd %u op %u outside the common region of %u pages, dropped\n", name,
            index, op, common.pages());
    return TSK_OK;
  }
  uint8_t* slot = common.address() + static_cast<uint64_t>(index) * P9_SHM_SLOT_SIZE;

  auto work = std::make_unique<ShmWork>();
  P9ShmCmd* cmd = &work->cmd;
  std::memcpy(cmd->bytes, slot, extent);
  cmd->bytes[P9_SHM_OP_AT] = op;  // the op the extent was taken for
  cmd->index = index;
  cmd->op = op;
  cmd->extent = extent;
  std::memcpy(&cmd->tag, cmd->bytes + P9_SHM_TAG_AT, 2);
  cmd->err = 0;
  cmd->crossFd = context->HoldCrossFd();

  // The statistics see the command as a frame of its type.
  P9CmdDesc statDesc;
  P9Cmd_Init(&statDesc);
  statDesc.type = op;
  statDesc.tag = cmd->tag;
  if (op == TREADX || op == TWRITEX) {
    work->rw.size = ReadSlot32(cmd->bytes + P9_SHM_RW_SIZE_AT);
    statDesc.body.treadx = &work->rw;
  }
  stats.UpdateOnRcv(&statDesc);

  const ShmOp* entry = FindShmOp(op);
  // The reply fields as copied, to write back only what the operation set.
  uint8_t before[2][kMaxReplyField];
  if (entry != nullptr) {
    for (int i = 0; i < 2; i++) {
      const ReplyRange& r = entry->replies[i];
      std::memcpy(before[i], cmd->bytes + r.at, r.length);
    }
    KOLMFiber* self = KOLMFiber::GetSelf();
    {
      KOLMMutexGuard guard(mutex);
      if (self != nullptr) {
        shmFibers_.insert(self);
      }
    }
    if (shmTestHook_) {
      shmTestHook_(cmd);
    }
    (this->*entry->handler)(cmd);
    {
      KOLMMutexGuard guard(mutex);
      if (self != nullptr) {
        shmFibers_.erase(self);
      }
    }
    for (int i = 0; i < 2; i++) {
      const ReplyRange& r = entry->replies[i];
      if (r.length != 0 && std::memcmp(before[i], cmd->bytes + r.at, r.length) != 0) {
        std::memcpy(slot + r.at, cmd->bytes + r.at, r.length);
      }
    }
  } else {
    Warning("9PCONN: %s: unhandled cmd:%d tag:%d\n", name, op, cmd->tag);
    cmd->err = EINVAL;
  }
  WriteErrno(slot, cmd->err);
  if (cmd->err != 0) {
    Log("9PCONN: cmd = %p op = %d tag = %d err = %d \n", static_cast<void*>(slot), op, cmd->tag,
        cmd->err);
  }
  Complete(ring, slot, index);

  P9CmdDesc replyDesc;
  P9Cmd_Init(&replyDesc);
  replyDesc.type = cmd->err == 0 ? static_cast<uint8_t>(op + 1) : static_cast<uint8_t>(RLERROR);
  replyDesc.tag = cmd->tag;
  if (cmd->err == 0 && (op == TREADX || op == TWRITEX)) {
    replyDesc.body.rcount.count = ReadSlot32(cmd->bytes + P9_SHM_RW_COUNT_AT);
  }
  stats.UpdateOnDone(op, KOLMGetTimeDeltaUSec(startTime, KOLMGetTimeSteady()), &replyDesc);
  stats.Print(KOLMGetTimeSteady());
  return TSK_OK;
}

void P9ShmCompleteUnserved(KOLMGuxContext* context, const KOLMShmRing& ring, uint32_t index,
                           int err) {
  if (context == nullptr) {
    return;
  }
  const KOLMGuxCommonHold common = context->HoldCommon();
  uint8_t op = 0;
  uint32_t extent = 0;
  if (!common || !ShmExtent(common.address(), common.pages(), index, &op, &extent)) {
    Warning("9PCONN: shm cmd %u outside the common region, left alone\n", index);
    return;
  }
  uint8_t* slot = common.address() + static_cast<uint64_t>(index) * P9_SHM_SLOT_SIZE;
  WriteErrno(slot, err);
  Complete(ring, slot, index);
}

bool P9Conn::RunShmCmdForVMHandle(uint64_t handle, const KOLMShmRing& ring, uint32_t index) {
  P9Conn* conn = nullptr;
  const bool found = WithConnForVMHandle(handle, [&](P9Conn* c) {
    // Counted while the table still holds the connection: its Exit, once
    // past dropping the handle, waits for this command.
    KOLMMutexGuard guard(c->mutex);
    c->shmRunning_++;
    conn = c;
  });
  if (!found) {
    return false;
  }
  (void)conn->HandleShmCmd(ring, index);
  KOLMMutexGuard guard(conn->mutex);
  if (--conn->shmRunning_ == 0) {
    conn->shmIdle_.Broadcast(&conn->mutex);
  }
  return true;
}

// ---- the operations without client buffers ----

void P9Conn::HandleShmStatfs(P9ShmCmd* cmd) {
  P9FidDesc desc;
  if (!GetFidDesc(ReadSlot32(cmd->bytes + 19), &desc, &cmd->err, false)) {
    return;
  }
  P9FSAttr fs{};
  const TSK_ReturnStatus status = desc.volHandle.StatFS(true, &fs);
  if (status != TSK_OK) {
    cmd->err = KOLMWrapStatus(status);
    return;
  }
  WriteRecord(cmd, 23, fs);
}

void P9Conn::HandleShmOpen(P9ShmCmd* cmd) {
  P9FidDesc desc;
  if (!GetFidDesc(ReadSlot32(cmd->bytes + 19), &desc, &cmd->err, false)) {
    return;
  }
  P9CmdRLOpen reply{};
  reply.qid = desc.qid;
  reply.iounit = 0;
  WriteRecord(cmd, 27, reply);
}

void P9Conn::HandleShmGetattr(P9ShmCmd* cmd) {
  const auto request = ReadRecord<P9CmdTGetAttr>(cmd, 19);
  P9CmdRGetAttr reply{};
  HandleGetAttrLocal(request, &reply, &cmd->err);
  if (cmd->err == 0) {
    WriteRecord(cmd, 31, reply);
  }
}

void P9Conn::HandleShmSetattr(P9ShmCmd* cmd) {
  HandleSetAttrLocal(ReadRecord<P9CmdTSetAttr>(cmd, 19), &cmd->err);
}

void P9Conn::HandleShmMkdir(P9ShmCmd* cmd) {
  if (!NameTerminated(cmd->bytes, 23)) {
    cmd->err = EINVAL;
    return;
  }
  const auto request = ReadRecord<P9CmdTMkdir>(cmd, 19);
  P9CmdRMkdir reply{};
  HandleMkdirLocal(request, &reply, cmd->tag, &cmd->err);
  if (cmd->err == 0) {
    WriteRecord(cmd, 287, reply);
  }
}

void P9Conn::HandleShmRenameat(P9ShmCmd* cmd) {
  // oldname at 23, newname after newdirfid at 283.
  if (!NameTerminated(cmd->bytes, 23) || !NameTerminated(cmd->bytes, 283)) {
    cmd->err = EINVAL;
    return;
  }
  HandleRenameLocal(ReadRecord<P9CmdTRenameAt>(cmd, 19), cmd->tag, &cmd->err);
}

void P9Conn::HandleShmUnlink(P9ShmCmd* cmd) {
  if (!NameTerminated(cmd->bytes, 23)) {
    cmd->err = EINVAL;
    return;
  }
  HandleUnlinkAt(ReadRecord<P9CmdTUnlinkAt>(cmd, 19), cmd->tag, &cmd->err);
}

void P9Conn::HandleShmWalkX(P9ShmCmd* cmd) {
  auto walk = std::make_unique<P9CmdTWalk>();
  std::memcpy(walk.get(), cmd->bytes + 19, sizeof(P9CmdTWalk));
  const uint16_t nwname = walk->nwname;
  // The names at 29 on, 256 bytes each.
  for (uint32_t i = 0; i < nwname && i < P9_MAX_WALK_ELEMS; i++) {
    if (!NameTerminated(cmd->bytes, 29 + P9_NAME_SIZE * i)) {
      cmd->err = EINVAL;
      return;
    }
  }
  auto reply = std::make_unique<P9CmdRWalkX>();
  std::memset(reply.get(), 0, sizeof(P9CmdRWalkX));
  HandleWalkXLocal(*walk, reply.get(), &cmd->err);
  if (cmd->err == 0) {
    WriteRecord(cmd, 4125, *reply);
  }
}

void P9Conn::HandleShmLcreateX(P9ShmCmd* cmd) {
  if (!NameTerminated(cmd->bytes, 23)) {
    cmd->err = EINVAL;
    return;
  }
  const auto request = ReadRecord<P9CmdTLCreate>(cmd, 19);
  P9CmdRLCreateX reply{};
  HandleCreateXLocal(request, &reply, cmd->tag, &cmd->err);
  if (cmd->err == 0) {
    WriteRecord(cmd, 291, reply);
  }
}

void P9Conn::HandleShmClaimTags(P9ShmCmd* cmd) {
  const uint32_t n = ReadSlot32(cmd->bytes + P9_SHM_CLAIMTAGS_COUNT_AT);
  // Over the limit, or more than the extent taken for it (the machine
  // changed the count after it was read).
  if (n > P9_MAX_CLAIM_TAGS || P9_SHM_CLAIMTAGS_COUNT_AT + 4 + 2ull * n > cmd->extent) {
    cmd->err = EINVAL;
    return;
  }
  if (server == nullptr || server->GetVolLib() == nullptr) {
    cmd->err = EIO;
    return;
  }
  std::vector<uint16_t> tags(n);
  if (n != 0) {
    std::memcpy(tags.data(), cmd->bytes + P9_SHM_CLAIMTAGS_COUNT_AT + 4, 2 * n);
  }
  // The slot identity: this fiber is marked.
  const TSK_ReturnStatus status = server->GetVolLib()->ClaimTags(GetClientUUID(), tags);
  cmd->err = status == TSK_OK ? 0 : KOLMWrapStatus(status);
}

void P9Conn::HandleShmClunk(P9ShmCmd* cmd) {
  P9CmdTClunk clunk{};
  clunk.fid = ReadSlot32(cmd->bytes + 19);
  HandleClunkLocal(clunk, &cmd->err);
}
