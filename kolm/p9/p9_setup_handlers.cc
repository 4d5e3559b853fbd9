// P9Conn's connection set-up requests (dialect, client identity, virtual-
// machine context, TLS) and the small requests without file work (tag
// claims, the JSON RPC tunnel, flush, fsync), and the table of VM handles.

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "kolm/p9/p9_conn.h"
#include "kolm/p9/p9_gux_context.h"
#include "kolm/p9/wire/p9_codec.h"
#include "kolm/p9/wire/p9_log.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/memory.h"
#include "kolm/server/server.h"

namespace {

// The dialects in the order TVERSION tries them.
constexpr P9Protocol kProtocols[] = {P9Protocol::L, P9Protocol::X, P9Protocol::XR, P9Protocol::XRS};

// VM handle to connection. Handles count up from 1 and are never reused, so
// a handle of a connection that went resolves to nothing, even once other
// connections took handles; unlike the connection's address it names no
// memory, and it is what remote peers may be shown.
struct VMHandleTable {
  VMHandleTable() { mutex.SetName("p9-vm-handles"); }

  KOLMMutex mutex;
  std::unordered_map<uint64_t, P9Conn*> conns;  // under mutex
  uint64_t lastHandle = 0;                      // under mutex
};

VMHandleTable& VMHandles() {
  // Never destroyed: connections may exit while the process does.
  static VMHandleTable* const table = new VMHandleTable();
  return *table;
}

}  // namespace

ZARNUUID P9Conn::GetClientUUID() {
  KOLMMutexGuard guard(mutex);
  return OnShmFiberLocked() ? ShmClientUUID(clientUUID) : clientUUID;
}

P9Protocol P9Conn::GetProtocol() {
  KOLMMutexGuard guard(mutex);
  return protocol;
}

KOLMGuxContext* P9Conn::GetVMContext() {
  KOLMMutexGuard guard(mutex);
  return vmContext;
}

uint64_t P9Conn::AssignVMHandle() {
  VMHandleTable& table = VMHandles();
  KOLMMutexGuard guard(table.mutex);
  if (vmHandle_ == 0) {
    vmHandle_ = ++table.lastHandle;
    table.conns.emplace(vmHandle_, this);
  }
  return vmHandle_;
}

void P9Conn::DropVMHandle() {
  VMHandleTable& table = VMHandles();
  KOLMMutexGuard guard(table.mutex);
  if (vmHandle_ != 0) {
    table.conns.erase(vmHandle_);
    vmHandle_ = 0;
  }
}

bool P9Conn::WithConnForVMHandle(uint64_t handle, const std::function<void(P9Conn* conn)>& fn) {
  VMHandleTable& table = VMHandles();
  KOLMMutexGuard guard(table.mutex);
  auto it = table.conns.find(handle);
  if (it == table.conns.end()) {
    return false;
  }
  fn(it->second);
  return true;
}

TSK_ReturnStatus P9Conn::HandleVersion(const P9CmdDesc* request, P9CmdDesc* reply) {
  const P9CmdTVersion& asked = request->body.tversion;
  const uint32_t msize = asked.msize;
  // Frames that small could not even carry the set-up replies.
  if (msize < P9_MIN_MSIZE) {
    FailCmdErrno(request, EINVAL, reply);
    return TSK_OK;
  }
  // Exact matches, terminator included: no prefix is a dialect.
  P9Protocol chosen = P9Protocol::UNKNOWN;
  if (P9Strlen(asked.version, P9_VERSION_SIZE) < P9_VERSION_SIZE) {
    for (P9Protocol p : kProtocols) {
      if (std::strcmp(asked.version, P9ProtocolName(p)) == 0) {
        chosen = p;
        break;
      }
    }
  }
  {
    KOLMMutexGuard guard(mutex);
    protocol = chosen;
  }
  if (chosen == P9Protocol::UNKNOWN) {
    char text[4 * P9_VERSION_SIZE];
    P9EscapeName(asked.version, P9_VERSION_SIZE, text, sizeof text);
    Warning("9PCONN: %s: protocol '%s' not handled.\n", name, text);
  }
  P9CmdTVersion& answer = reply->body.tversion;
  answer.msize = msize <= P9_MAX_MSIZE ? msize : P9_MAX_MSIZE;
  std::snprintf(answer.version, sizeof answer.version, "%s",
                chosen == P9Protocol::UNKNOWN ? "unknown" : P9ProtocolName(chosen));
  return TSK_OK;
}

TSK_ReturnStatus P9Conn::HandleSetClientUUID(const P9CmdDesc* request, P9CmdDesc* reply) {
  const ZARNUUID uuid = P9GetUUID(request->body.tsetclientuuid.clientUUID);
  KOLMMutexGuard guard(mutex);
  clientUUID = uuid;
  return TSK_OK;
}

TSK_ReturnStatus P9Conn::HandleSetVMContextID(const P9CmdDesc* request, P9CmdDesc* reply) {
  const uint32_t wexad = request->body.tsetvmcontextid.wexad;
  reply->body.rsetvmcontextid.handle = 0;
  KOLMGuxContext* context = KOLMFindGuxContext(wexad);
  if (context == nullptr) {
    Warning("9PCONN: %s: Failed to find gux context for wexad: %u\n", name, wexad);
    return TSK_OK;
  }
  const uint64_t handle = AssignVMHandle();
  {
    KOLMMutexGuard guard(mutex);
    vmContext = context;
  }
  reply->body.rsetvmcontextid.handle = handle;
  Log("9PCONN: %s: bound to gux context of wexad %u\n", name, wexad);
  return TSK_OK;
}

TSK_ReturnStatus P9Conn::HandleTLSHandshake(const P9CmdDesc* request, P9CmdDesc* reply) {
  if (!tlsReady || (tlsAcceptor != nullptr && !tlsAcceptor->ArmTLSAccept())) {
    FailCmdErrno(request, ENOKEY, reply);
  }
  return TSK_OK;
}

TSK_ReturnStatus P9Conn::HandleClaimTags(const P9CmdDesc* request, P9CmdDesc* reply) {
  if (server == nullptr || server->GetVolLib() == nullptr) {
    return TSK_INVALID_STATE;
  }
  std::vector<uint16_t> tags;
  if (const P9CmdTClaimTags* claim = request->body.tclaimtags; claim != nullptr) {
    const uint32_t n = claim->numtags < P9_MAX_CLAIM_TAGS ? claim->numtags : P9_MAX_CLAIM_TAGS;
    tags.reserve(n);
    for (uint32_t i = 0; i < n; i++) {
      tags.push_back(claim->tags[i]);
    }
  }
  // An empty list is claimed all the same.
  const TSK_ReturnStatus status = server->GetVolLib()->ClaimTags(GetClientUUID(), tags);
  if (status != TSK_OK) {
    FailCmdErrno(request, static_cast<uint32_t>(KOLMWrapStatus(status)), reply);
  }
  return TSK_OK;
}

TSK_ReturnStatus P9Conn::HandleRpc(const P9CmdDesc* request, P9CmdDesc* reply) {
  if (server == nullptr) {
    return TSK_INVALID_STATE;
  }
  const P9CmdRpc& asked = request->body.rpc;
  if (P9Cmd_SerializeSize(request) > P9_MAX_MSIZE) {
    FailCmdErrno(request, EFBIG, reply);
    return TSK_OK;
  }
  const std::string text(asked.data != nullptr ? reinterpret_cast<const char*>(asked.data) : "",
                         asked.data != nullptr ? asked.count : 0);
  std::string answer;
  // The reply is encoded into the request's frame (after its count): the
  // server keeps it to that room, and one that would still not fit is
  // refused rather than sent broken. The RPC layer reports its failures
  // inside the JSON: its status is not looked at.
  const uint64_t room = reply->maxReplyBody >= 4 ? reply->maxReplyBody - 4 : 0;
  (void)server->HandleRpc(text, &answer, static_cast<size_t>(room));
  if (answer.size() > room) {
    FailCmdErrno(request, EFBIG, reply);
    return TSK_OK;
  }
  void* data = nullptr;
  if (!answer.empty()) {
    data = KOLMAlloc(answer.size());
    std::memcpy(data, answer.data(), answer.size());
  }
  reply->body.rpc.count = static_cast<uint32_t>(answer.size());
  reply->body.rpc.data = static_cast<const uint8_t*>(data);
  return TSK_OK;
}

TSK_ReturnStatus P9Conn::HandleFlush(const P9CmdDesc* request, P9CmdDesc* reply) {
  Log("9PCONN: %s: tflush w/ tag 0x%x for tag 0x%x\n", name, request->tag,
      request->body.tflush.oldtag);
  return TSK_OK;
}

TSK_ReturnStatus P9Conn::HandleFsync(const P9CmdDesc* request, P9CmdDesc* reply) {
  P9FidDesc desc;
  int err = 0;
  if (!GetFidDesc(request->body.tfsync.fid, &desc, &err, false)) {
    // An unknown fid is an I/O error, as other 9P servers answer it.
    FailCmdErrno(request, err == EBADF ? EIO : err, reply);
    return TSK_OK;
  }
  // Read-only fids and directories sync too: an fsync covers what the server acknowledged.
  const TSK_ReturnStatus status = MakeDurable();
  if (status != TSK_OK) {
    FailCmdErrno(request, KOLMWrapStatus(status), reply);
  }
  return TSK_OK;
}

TSK_ReturnStatus P9Conn::MakeDurable() {
  return server != nullptr ? server->GetLLog()->MakeDurable() : TSK_INVALID_STATE;
}
