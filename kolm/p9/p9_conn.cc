// P9Conn's life cycle and request dispatch.

#include "kolm/p9/p9_conn.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "kolm/p9/p9_lock_table.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/fiber.h"
#include "kolm/server/server.h"

namespace {

// The request types a connection serves and their handlers. A row without a
// handler yet answers like a type that is not served: RLERROR EINVAL after
// the "Unhandled cmd" warning.
struct DispatchRow {
  uint8_t type;
  P9Conn::Handler handler;
};

constexpr DispatchRow kDispatchRows[] = {
    {TSTATFS, &P9Conn::HandleStatfs},
    {TLOPEN, &P9Conn::HandleOpen},
    {TSYMLINK, &P9Conn::HandleSymlink},
    {TMKNOD, &P9Conn::HandleMkNod},
    {TREADLINK, &P9Conn::HandleReadlink},
    {TGETATTR, &P9Conn::HandleGetAttr},
    {TSETATTR, &P9Conn::HandleSetAttr},
    {TXATTRWALK, &P9Conn::HandleExtAttrWalk},
    {TXATTRCREATE, &P9Conn::HandleExtAttrCreate},
    {TREADDIR, &P9Conn::HandleReaddir},
    {TFSYNC, &P9Conn::HandleFsync},
    {TLOCK, &P9Conn::HandleLock},
    {TGETLOCK, &P9Conn::HandleGetLock},
    {TLINK, &P9Conn::HandleLink},
    {TMKDIR, &P9Conn::HandleMkdir},
    {TRENAMEAT, &P9Conn::HandleRename},
    {TUNLINKAT, &P9Conn::HandleUnlink},
    {TSETVMCONTEXTID, &P9Conn::HandleSetVMContextID},
    {TTLSHANDSHAKE, &P9Conn::HandleTLSHandshake},
    {TRPC, &P9Conn::HandleRpc},
    {TWALKX, &P9Conn::HandleWalkX},
    {TLCREATEX, &P9Conn::HandleCreateX},
    {TSETCLIENTUUID, &P9Conn::HandleSetClientUUID},
    {TCLAIMTAGS, &P9Conn::HandleClaimTags},
    {TREADX, &P9Conn::HandleReadX},
    {TWRITEX, &P9Conn::HandleWriteX},
    {TVERSION, &P9Conn::HandleVersion},
    {TATTACH, &P9Conn::HandleAttach},
    {TFLUSH, &P9Conn::HandleFlush},
    {TREAD, &P9Conn::HandleRead},
    {TWRITE, &P9Conn::HandleWrite},
    {TCLUNK, &P9Conn::HandleClunk},
    {TXATTRSET, &P9Conn::HandleExtAttrSet},
};

// Indexed by type; null for every type that is not served.
using HandlerArray = std::array<P9Conn::Handler, MAX_CMD_ID>;
// Evaluated at compile time, so a row whose type is MAX_CMD_ID or more fails the build instead of
// writing past the table.
constexpr HandlerArray kHandlers = [] {
  HandlerArray table{};
  for (const DispatchRow& row : kDispatchRows) {
    // Two rows for one type would not be reported: the later one wins.
    table[row.type] = row.handler;
  }
  return table;
}();

}  // namespace

ScopedTime::ScopedTime(uint32_t counter) : start(KOLMGetTimeSteadyNanoSec()), counter(counter) {}

ScopedTime::~ScopedTime() {
  // Off a manager thread the measured time is dropped, because the counters belong to the calling
  // manager.
  if (KOLMFiber_OnManagerThread()) {
    KOLMGetStatCounters(-1)[counter] += KOLMGetTimeElapsedNSec(start);
  }
}

P9Conn::P9Conn() { mutex.SetName("p9conn"); }

P9Conn::~P9Conn() { Exit(); }

TSK_ReturnStatus P9Conn::Init(KOLMServer* srv, const char* connName, uint32_t mgrIdx,
                              P9LockTable* lockTable) {
  if (initialized) {
    return TSK_INVALID_STATE;
  }
  // Set before RefVolume, which opens the volume through the server's registry.
  server = srv;
  lockTable_ = lockTable;
  // Cuts the name to 127 characters plus the terminator; a null name becomes the empty string.
  snprintf(name, sizeof name, "%s", connName != nullptr ? connName : "");
  KOLMVolLocator locator;
  locator.volUUID = server->GetMgmtVolUUID();
  locator.snapId = 0;
  VolHandle handle;
  // Opened into a local handle without holding the mutex, so a failed open leaves mgmtVolHandle
  // untouched and initialized false, and Init may be tried again.
  const TSK_ReturnStatus status = RefVolume(locator, &handle);
  if (status != TSK_OK) {
    return status;
  }
  {
    KOLMMutexGuard guard(mutex);
    mgmtVolHandle = std::move(handle);
  }
  // Numbered records: each names its message type in the statistics.
  stats.Reset();
  stats.SetLogPfx(false, name);
  managerIdx = mgrIdx;
  initialized = true;
  return TSK_OK;
}

// Safe to repeat: the destructor calls it again after an explicit Exit, and the second call finds
// no VM handle and stops at the initialized check. The order matters: the handle goes first so
// that shmRunning_ can only fall, and the tables are torn down only after it reaches 0.
void P9Conn::Exit() {
  DropVMHandle();
  {
    // No new slot command finds the connection now; let the running ones end.
    KOLMMutexGuard guard(mutex);
    // The count is checked again after each wake-up, since a wake-up alone does not prove that the
    // last command has ended.
    while (shmRunning_ > 0) {
      shmIdle_.Wait(&mutex);
    }
  }
  if (!initialized) {
    return;
  }
  SanitizeVolRefs();
  {
    KOLMMutexGuard guard(mutex);
    for (auto& [fid, desc] : fids) {
      // A stale fid has a closed handle and gave up its object reference when it was invalidated,
      // so dropping it here would release it twice.
      if (desc.volHandle.IsOpen()) {
        DropObjRef(desc);
      }
    }
    fids.clear();
    mgmtVolHandle.Close();
    for (auto& [key, val] : volumes) {
      // Entries are closed whatever their refCount; the fids that held the counts are gone
      // already, so no count is taken down one by one.
      val.handle.Close();
    }
    volumes.clear();
  }
  // Every lock this connection took goes, also those on objects whose fids
  // were clunked or made stale; other connections' locks stay.
  if (lockTable_ != nullptr) {
    // Called after the mutex is released, because the lock table's mutex must never be taken under
    // "p9conn".
    lockTable_->ClearConnLockEntries(this);
  }
  stats.Print();
  initialized = false;
}

P9Conn::Handler P9Conn::GetHandler(uint8_t type) {
  // The bound check is needed because type comes from the request and may lie beyond the table.
  return type < MAX_CMD_ID ? kHandlers[type] : nullptr;
}

void P9Conn::SetTestHandler(uint8_t type, TestHandler handler) {
  if (type >= MAX_CMD_ID) {
    return;
  }
  // The table is allocated on first use, so a connection without test handlers carries only a null
  // pointer.
  if (testHandlers_ == nullptr) {
    testHandlers_ = std::make_unique<std::array<TestHandler, MAX_CMD_ID>>();
  }
  (*testHandlers_)[type] = std::move(handler);
}

void P9Conn::FailCmdErrno(const P9CmdDesc* request, uint32_t err, P9CmdDesc* reply) {
  reply->type = RLERROR;
  reply->tag = request->tag;
  reply->body.rlerror.ecode = err;
}

// Prepares the reply, runs the test handler or else the table's handler, records the timing, and
// last turns a failed status into RLERROR. Handlers therefore find the reply's type, tag and body
// already in place.
void P9Conn::ProcessCmd(const P9CmdDesc* request, uint32_t maxReplyBody, P9CmdDesc* reply) {
  const KOLMClock::time_point startTime = KOLMGetTimeSteady();
  P9Cmd_Init(reply);
  reply->maxReplyBody = maxReplyBody;
  stats.UpdateOnRcv(request);

  // Until its body is allocated the reply carries NOTAG, so that nothing
  // matches a half-built reply by its tag.
  reply->type = static_cast<uint8_t>(request->type + 1);
  reply->tag = P9_NOTAG;
  // Needs the reply type set above, which decides whether there is a body to allocate. A reply's
  // type is its request's plus one: TLOPEN, 12, is answered by RLOPEN, 13.
  P9Cmd_AllocBody(reply);
  reply->tag = request->tag;

  const uint8_t type = request->type;
  const char* typeName = P9Cmd_TypeName(type);
  TSK_ReturnStatus status = TSK_OK;
  // An empty std::function counts as not set, so installing one brings the regular handler back. A
  // test handler also serves types that have no row.
  const TestHandler* testHandler =
      testHandlers_ != nullptr && type < MAX_CMD_ID && (*testHandlers_)[type]
          ? &(*testHandlers_)[type]
          : nullptr;
  const Handler handler = GetHandler(type);
  if (testHandler != nullptr) {
    status = (*testHandler)(this, request, reply);
  } else if (handler != nullptr) {
    status = (this->*handler)(request, reply);
  } else {
    Warning("9PCONN: %s: Unhandled cmd %s (%u)\n", name, typeName, type);
    status = TSK_BAD_PARAM;
  }

  const KOLMClock::time_point endTime = KOLMGetTimeSteady();
  const float usec = KOLMGetTimeDeltaUSec(startTime, endTime);
  // The threshold is in microseconds and inclusive: at the default 5000000 a request of exactly 5
  // s is logged, as "5.0 sec".
  if (usec >= slowCmdUSec_) {
    Warning("SERVER_SLOW: %s: %s w/ tag 0x%x took %.1f sec\n", name, typeName, request->tag,
            usec / 1000000.0f);
  }
  stats.UpdateOnDone(type, usec, reply);
  stats.Print(endTime);

  // Every failed status reaches the client as EINVAL; the real one appears only in the log. A
  // handler that wants another errno calls FailCmdErrno itself and returns TSK_OK.
  if (status != TSK_OK) {
    FailCmdErrno(request, EINVAL, reply);
    Warning("9PCONN: %s: %s: reporting EINVAL: %s\n", name, typeName,
            TSK_ReturnStatusToString(status));
  } else if (reply->type == RLERROR && reply->body.rlerror.ecode == ECONNRESET) {
    // Only logged: the reply goes out as the handler built it.
    Warning("9PCONN: %s: %s w/ tag 0x%x: got ECONNRESET\n", name, typeName, request->tag);
  }
}
