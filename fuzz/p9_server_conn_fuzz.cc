// Arbitrary bytes into a live 9P server connection. A scratch store is
// formatted and its server started once, with a P9Server and a 9P admission
// controller; each input is written into one end of a socket pair whose
// other end the server takes over as a connection, with the replies read
// and dropped, and then the end of the stream. Stand-in handlers take and
// drop fids, volume counts, open-object references and locks the way the
// request handlers do. Once the connection has shut down nothing may be
// left: no volume open beyond the server's own, no open-object reference,
// no lock, no admitted frame memory. Any reply is fine; a crash, a hang or
// something left is not.
//
// KOLM_P9_FUZZ_VERBOSE=1 shows the server's log.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "fuzz/fuzz_store.h"
#include "fuzz/fuzz_util.h"
#include "kolm/hostlib/platform.h"
#include "kolm/manager/manager.h"
#include "kolm/p9/p9_conn.h"
#include "kolm/p9/p9_server.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/memory.h"
#include "kolm/runtime/resource_manager.h"
#include "kolm/server/server.h"
#include "kolm/storage/manager_cache.h"
#include "kolm/volume/vol_lib.h"

namespace {

constexpr uint64_t kAdmissionBytes = 64ull << 20;
constexpr int kSetUpManager = 1;
// The management volume's root directory: every stand-in fid names it.
constexpr uint64_t kRootObj = 2;

struct State {
  KOLMPlatform platform;
  std::unique_ptr<KOLMManager> manager;
  std::unique_ptr<KOLMResourceManager> admission;
  KOLMServer* server = nullptr;
  KOLM9PServerNS::P9Server* p9 = nullptr;
  std::string top;
  size_t baseOpenVolumes = 0;
  uint64_t nextConnId = 1;
};

State* g = nullptr;

void Fail(const char* what) {
  fprintf(stderr, "p9_server_conn_fuzz: %s\n", what);
  abort();
}

void QuietLog(int, const char*) {}

template <typename F>
void OnFiber(F fn) {
  KOLMFiber_CreateOn(kSetUpManager, std::move(fn), "p9-fuzz")->Join();
}

void RemoveScratch() { KOLMFuzzRemoveTree(g->top); }

// ---- stand-in handlers ----

TSK_ReturnStatus Fail(const P9CmdDesc* request, uint32_t err, P9CmdDesc* reply) {
  P9Conn::FailCmdErrno(request, err, reply);
  return TSK_OK;
}

TSK_ReturnStatus Version(P9Conn*, const P9CmdDesc* request, P9CmdDesc* reply) {
  const uint32_t msize = std::min<uint32_t>(request->body.tversion.msize, 65536);
  if (msize < 4096) {
    return Fail(request, EINVAL, reply);
  }
  reply->body.tversion.msize = msize;
  snprintf(reply->body.tversion.version, sizeof reply->body.tversion.version, "9P2000.X");
  return TSK_OK;
}

TSK_ReturnStatus Attach(P9Conn* conn, const P9CmdDesc* request, P9CmdDesc* reply) {
  const P9Qid qid{kRootObj, 1, 0x80};
  VolHandle handle;
  {
    KOLMMutexGuard guard(conn->mutex);
    handle = conn->mgmtVolHandle;
  }
  if (conn->RefVolume(handle) != TSK_OK) {
    return Fail(request, EIO, reply);
  }
  if (conn->AddFid(request->body.tattach.fid, kRootObj, qid, 0, handle, KOLMFidProp{}, nullptr,
                   0) != TSK_OK) {
    conn->UnrefVolume(handle);
    return Fail(request, EBADF, reply);
  }
  reply->body.rattach.qid = qid;
  return TSK_OK;
}

// Walks of no names only: a new fid on the same object.
TSK_ReturnStatus Walk(P9Conn* conn, const P9CmdDesc* request, P9CmdDesc* reply) {
  const P9CmdTWalk* walk = request->body.twalk;
  P9FidDesc desc;
  int err = 0;
  if (!conn->GetFidDesc(walk->fid, &desc, &err, false)) {
    return Fail(request, static_cast<uint32_t>(err), reply);
  }
  if (walk->nwname != 0) {
    return Fail(request, ENOENT, reply);
  }
  if (walk->newfid != walk->fid) {
    conn->RefVolume(desc.volHandle);
    if (conn->AddFid(walk->newfid, desc.objId, desc.qid, desc.uid, desc.volHandle, desc.prop, &desc,
                     0) != TSK_OK) {
      conn->UnrefVolume(desc.volHandle);
      return Fail(request, EBADF, reply);
    }
  }
  reply->body.rwalk.nwqid = 0;
  return TSK_OK;
}

TSK_ReturnStatus Clunk(P9Conn* conn, const P9CmdDesc* request, P9CmdDesc* reply) {
  P9FidDesc desc;
  if (conn->RemoveFid(request->body.tclunk.fid, &desc) != TSK_OK) {
    return Fail(request, EBADF, reply);
  }
  conn->ReleaseFidDesc(desc);
  return TSK_OK;
}

TSK_ReturnStatus Lock(P9Conn* conn, const P9CmdDesc* request, P9CmdDesc* reply) {
  const P9CmdTLock& t = request->body.tlock;
  P9FidDesc desc;
  int err = 0;
  if (!conn->GetFidDesc(t.fid, &desc, &err, false)) {
    return Fail(request, static_cast<uint32_t>(err), reply);
  }
  P9LockObject key;
  key.volume = desc.volHandle.Volume();
  key.snapId = desc.volHandle.SnapID();
  key.objId = desc.objId;
  P9LockEntry entry;
  entry.clientId = std::string(t.client_id, strnlen(t.client_id, sizeof t.client_id));
  entry.procId = t.proc_id;
  entry.start = t.start;
  entry.end = t.length == 0 || t.length - 1 > UINT64_MAX - t.start ? P9_LOCK_END_OF_FILE
                                                                   : t.start + (t.length - 1);
  entry.type = t.type;
  entry.conn = conn;
  bool blocked = false;
  if (g->p9->HandlePosixLock(key, entry, &blocked) != TSK_OK) {
    return Fail(request, EINVAL, reply);
  }
  reply->body.rlock.status = blocked ? P9_LOCK_BLOCKED : P9_LOCK_SUCCESS;
  return TSK_OK;
}

TSK_ReturnStatus Read(P9Conn*, const P9CmdDesc* request, P9CmdDesc* reply) {
  const uint32_t count =
      std::min<uint32_t>({request->body.tread.count, 64, reply->maxReplyBody - 4});
  auto* data = static_cast<uint8_t*>(KOLMAlloc(count));
  memset(data, 'r', count);
  reply->body.rread.count = count;
  reply->body.rread.data = data;
  return TSK_OK;
}

TSK_ReturnStatus Rpc(P9Conn*, const P9CmdDesc* request, P9CmdDesc* reply) {
  const uint32_t count = std::min<uint32_t>(request->body.rpc.count, reply->maxReplyBody - 4);
  auto* data = static_cast<uint8_t*>(KOLMAlloc(count));
  if (count != 0) {
    memcpy(data, request->body.rpc.data, count);
  }
  reply->body.rpc.count = count;
  reply->body.rpc.data = data;
  return TSK_OK;
}

TSK_ReturnStatus Empty(P9Conn*, const P9CmdDesc*, P9CmdDesc*) { return TSK_OK; }

void InstallHandlers(P9Conn* conn) {
  conn->SetTestHandler(TVERSION, Version);
  conn->SetTestHandler(TATTACH, Attach);
  conn->SetTestHandler(TWALK, Walk);
  conn->SetTestHandler(TCLUNK, Clunk);
  conn->SetTestHandler(TLOCK, Lock);
  conn->SetTestHandler(TREAD, Read);
  conn->SetTestHandler(TRPC, Rpc);
  conn->SetTestHandler(TFLUSH, Empty);
}

// ---- set-up ----

KOLMParam StoreParam() {
  KOLMParam p;
  KOLMFuzzStoreParam(g->top, &p);
  return p;
}

// The serving server starts no background tasks: nothing else runs while
// an input does.
KOLMParam ServeParam() {
  KOLMParam p = StoreParam();
  p.readOnly = true;
  return p;
}

// Stops the server at exit, so that no fiber of it still holds memory that
// the leak check sees.
void StopServer() {
  if (g->server == nullptr) {
    return;
  }
  OnFiber([] {
    g->server->Stop();
    delete g->server;
  });
  g->server = nullptr;
  g->p9 = nullptr;
}

void SetUp() {
  TSK_ReturnStatus status =
      KOLMFuzzStartManager(&g->manager, &g->platform, [](auto fn) { OnFiber(std::move(fn)); });
  if (status != TSK_OK) {
    Fail("manager");
  }
  g->admission = std::make_unique<KOLMResourceManager>(
      "9PAdmCtrlMgr", KOLMStat_AdmCtrlBlocked9PReqCount, KOLMStat_AdmCtrlBlocked9PReqTime);
  g->admission->Init(kAdmissionBytes, 0, {}, true);
  KOLMSetMemoryManager(g->admission.get());
  KOLM9PServerNS::InstallP9ServerFactory();

  OnFiber([&] {
    status = KOLMFuzzFormatAndStart(g->manager.get(), StoreParam(), ServeParam(), &g->server);
  });
  if (status != TSK_OK) {
    Fail("store");
  }
  g->p9 = KOLM9PServerNS::GetP9Server(g->server);
  if (g->p9 == nullptr) {
    Fail("no 9P server");
  }
  g->baseOpenVolumes = g->server->GetVolLib()->NumOpenVolumes();
}

uint64_t NumConns() {
  KOLMMutexGuard guard(g->p9->mutex);
  return g->p9->numConns;
}

// Writes the input and reads whatever comes back until the server closes.
void Pump(int fd, const uint8_t* data, size_t size) {
  size_t off = 0;
  bool writing = true;
  if (size == 0) {
    shutdown(fd, SHUT_WR);
    writing = false;
  }
  char buf[65536];
  for (;;) {
    pollfd p = {fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (poll(&p, 1, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      Fail("poll");
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        return;  // closed by the server
      }
    }
    if (writing && (p.revents & POLLOUT) != 0) {
      const ssize_t n = write(fd, data + off, size - off);
      if (n > 0) {
        off += static_cast<size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        writing = false;  // the server stopped reading and closed
      }
      if (off == size) {
        shutdown(fd, SHUT_WR);
        writing = false;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g = new State;
  if (getenv("KOLM_P9_FUZZ_VERBOSE") == nullptr) {
    Log_InitWithCustomInt(QuietLog);
  }
  g->top = KOLMFuzzScratchDir("/tmp/kolm-p9-fuzz-XXXXXX");
  if (g->top.empty()) {
    Fail("mkdtemp");
  }
  atexit(RemoveScratch);
  signal(SIGPIPE, SIG_IGN);
  // Manager 0 runs its loop on a thread of its own (the admission controller
  // counts its pools there); the fuzzer's thread only waits.
  if (!KOLMFuzzStartFibersOnThread()) {
    Fail("fiber runtime");
  }
  SetUp();
  atexit(StopServer);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    Fail("socketpair");
  }
  fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  const uint64_t connId = g->nextConnId++;
  TSK_ReturnStatus status = TSK_OK;
  OnFiber([&] {
    KOLM9PServerNS::P9ServerConn* c = g->p9->ConnectionAlloc(fds[0], nullptr, connId);
    InstallHandlers(&c->conn);
    status = c->Init();
    if (status != TSK_OK) {
      g->p9->ConnectionShutdown(c);
    }
  });
  if (status != TSK_OK) {
    Fail("accept");
  }
  Pump(fds[1], data, size);
  close(fds[1]);
  while (NumConns() != 0) {
    usleep(100);
  }

  if (g->server->GetVolLib()->NumOpenVolumes() != g->baseOpenVolumes) {
    Fail("a volume entry was left open");
  }
  uint32_t refs = 0;
  OnFiber([&] {
    KOLMVolLocator locator;
    locator.volUUID = g->server->GetMgmtVolUUID();
    locator.snapId = 0;
    VolHandle h;
    if (g->server->GetVolLib()->Open(&locator, &h) == TSK_OK) {
      refs = h.GetObjRefCount(kRootObj);
      h.Close();
    }
  });
  if (refs != 0) {
    Fail("an open-object reference was left");
  }
  if (g->p9->lockTable.NumLockEntries() != 0) {
    Fail("a lock was left");
  }
  if (g->admission->memSystem().FreeUnits() != kAdmissionBytes) {
    Fail("admitted frame memory was left");
  }
  return 0;
}
