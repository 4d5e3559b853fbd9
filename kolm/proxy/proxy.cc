/*
 * Accepts 9P clients over TCP, vsock or a Unix socket, spreads their connections over the fiber
 * managers and frees them once they finish. The accept callbacks identify the peer and end in
 * AcceptWithContext, which creates the connection and lists it under the proxy mutex. A management
 * fiber reaps finished connections and checks the live ones; notifications and shutdown copy the
 * list under the mutex and call the connections without it. The connHolds count ties these
 * together: nothing is unlisted while such a walk is under way. A non-null tcpListener serves as
 * the running flag, which Exit clears first so that late accepts and notifications back out.
 */
#include "kolm/proxy/proxy.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "kolm/platform/log.h"
#include "kolm/proxy/proxy_host.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/settings.h"
#include "kolm/runtime/socket_helpers.h"
#include "kolm/storage/param.h"

namespace {

// The host setting that stands in for the host-control plugin's
// data-in-transit encryption state: "on"/"off" (or true/false, 1/0).
constexpr const char* kDITEncryptionSetting = "dit_encryption";

// Clock values count nanoseconds, so a difference of 1,500,000,000 gives 1.5.
double SecondsBetween(KOLMClock::time_point from, KOLMClock::time_point to) {
  return static_cast<double>(to - from) / 1e9;
}

}  // namespace

KOLMProxy::KOLMProxy(KOLMProxyHost* manager) : manager(manager) { mutex.SetName("proxy"); }

// Listing a connection does not make the list its owner, so each one is deleted explicitly as it
// is unlinked.
KOLMProxy::~KOLMProxy() {
  // Connections still listed never ran: Init failed before any was accepted.
  conns.clear_and_dispose([](KOLMProxyConn* c) { delete c; });
}

// ---------------------------------------------------------------------------
// Start and stop

TSK_ReturnStatus KOLMProxy::Init() {
  const unsigned numMgr = KOLMFiber_GetIOManagers();
  Log("PROXY: proxy init (numMgr=%u)\n", numMgr);
  const KOLMParam& params = manager->Params();
  // The threshold is 80% of the reservation in whole MiB: 1 GiB reserved gives 858993459 bytes,
  // shifted down to 819. In the other cases memThresholdMB keeps its earlier value.
  if (manager->IsDaemon() && manager->ServerRole() && manager->ProxyRole() &&
      params.numBytesReserved != 0) {
    memThresholdMB = params.numBytesReserved * 80 / 100 >> 20;
  }
  {
    // The counters must have their size before a listener starts, since placing a connection picks
    // among them.
    KOLMMutexGuard g(mutex);
    mgrConnCounts.resize(numMgr, 0);
  }
  // Runs before the first accept so that finished connections have a reaper from the start.
  StartMgmtFiber();
  TSK_ReturnStatus status = StartAcceptSocket();
  if (status != TSK_OK) {
    // Exit works on a half-done start: the TCP slot is filled before the first step that can fail,
    // so Exit does not take its early return and the management fiber is joined.
    Exit();
    return status;
  }
  SetTLSOpt();
  return TSK_OK;
}

// The order matters: stop accepting, ask the connections to end, wait for the counted fibers, then
// join the management fiber, which leaves its loop only once the list is empty. A second call
// finds no TCP listener and returns at once.
void KOLMProxy::Exit() {
  std::unique_ptr<KOLMServerSocket> tcp;
  std::unique_ptr<KOLMServerSocket> vsock;
  std::unique_ptr<KOLMServerSocket> vm;
  std::string vmPath;
  {
    KOLMMutexGuard g(mutex);
    if (tcpListener == nullptr) {
      return;
    }
    // Moved out under the mutex but destroyed after it is released, because the accept callbacks
    // take the same mutex. From here on AcceptWithContext refuses new connections, so the later
    // shutdown walk sees every connection that was listed.
    tcp = std::move(tcpListener);
    vsock = std::move(vsockListener);
    vm = std::move(vmListener);
    vmPath.swap(vmSocketPath_);
  }
  tcp.reset();
  vsock.reset();
  if (vm != nullptr) {
    // The path is removed while the socket is still open, so clients stop finding it before the
    // listener goes away.
    unlink(vmPath.c_str());
    vm.reset();
  }
  CloseRpcPool();
  ShutdownAllConnections();
  {
    // Accept fibers find the listeners gone; encryption runs find the
    // connections ending.
    KOLMMutexGuard g(mutex);
    // The accept fibers lower the count with this mutex held and then broadcast, so a wake-up
    // cannot slip in between the test and the wait.
    while (pendingFibers_.load(std::memory_order_acquire) != 0) {
      cond.Wait(&mutex);
    }
  }
  StopMgmtFiber();
}

TSK_ReturnStatus KOLMProxy::StartAcceptSocket() {
  // TCP comes first because it stores the port it ended up with in the parameters, and the vsock
  // listener then reads that number.
  TSK_ReturnStatus status = StartAcceptTCPorVsock(false);
  if (status != TSK_OK) {
    return status;
  }
  if (!manager->OnHost()) {
    // No vsock off the host: machine processes connect on a Unix socket.
    const std::string path = manager->VmSocketPath();
    return path.empty() ? TSK_OK : StartAcceptVm(path);
  }
  if (!KOLMSock_IsVsockAvailable()) {
    // A missing vsock is not an error; the proxy goes on with TCP alone.
    Warning("PROXY: vsock is not available\n");
    return TSK_OK;
  }
  return StartAcceptTCPorVsock(true);
}

TSK_ReturnStatus KOLMProxy::StartAcceptTCPorVsock(bool vsock) {
  KOLMServerSocket* listener = nullptr;
  {
    // The slot is filled before the socket exists, so after a failure the listener stays there for
    // Exit to collect. The raw pointer lets the slow steps below run without the mutex.
    KOLMMutexGuard g(mutex);
    std::unique_ptr<KOLMServerSocket>& slot = vsock ? vsockListener : tcpListener;
    slot = std::make_unique<KOLMServerSocket>();
    listener = slot.get();
  }
  KOLMParam& params = manager->Params();
  uint16_t port = params.port9pext;
  int fd = -1;
  TSK_ReturnStatus status;
  if (!vsock) {
    Log("PROXY: Accepting connections on %s interfaces\n",
        params.listenOnAllInterfaces ? "all" : "only local");
    // The port goes in by address and is written back to the parameters further down, once
    // accepting has started.
    status = KOLMSockServerPosixInit(!params.listenOnAllInterfaces, &port, &fd);
  } else {
    status = KOLMSockServerPosixVsockInit(port, &fd);
  }
  if (status != TSK_OK) {
    return status;
  }
  status = listener->Init(fd);
  if (status != TSK_OK) {
    // The descriptor is closed here only when the listener failed to take it; after a successful
    // Init it is left to the listener, even if StartAccepting fails.
    close(fd);
    return status;
  }
  listener->SetAcceptCB(
      [this](int newFd, const sockaddr*, socklen_t) {
        // Accepting takes the fiber mutex and may wait, so it needs a fiber. A callback already on
        // one runs directly; otherwise a new fiber does the work.
        if (KOLMFiber_OnFiber()) {
          AcceptConnCB(newFd);
          return;
        }
        // Counted here, on the loop, without a lock.
        pendingFibers_.fetch_add(1, std::memory_order_acq_rel);
        KOLMFiber_CreateOn(
            -1,
            [this, newFd] {
              AcceptConnCB(newFd);
              // Lowering the count under the mutex keeps Exit from seeing zero and moving on while
              // this fiber still has the proxy's condition to signal.
              KOLMMutexGuard g(mutex);
              pendingFibers_.fetch_sub(1, std::memory_order_acq_rel);
              cond.Broadcast(&mutex);
            },
            "proxy-accept-fd-" + std::to_string(newFd), true);
      },
      [this](const KOLMSocketException& ex) { AcceptErrorCB(ex); });
  status = listener->StartAccepting();
  if (status != TSK_OK) {
    return status;
  }
  if (!vsock) {
    boundPort_ = port;
    params.port9pext = port;
  }
  Warning("PROXY: external 9P server up on %s port %u w/ fd=%d\n", vsock ? "vsock" : "tcp", port,
          fd);
  return TSK_OK;
}

// Unlike the TCP case, listener and path are stored only after the socket is bound, so a failed
// bind leaves vmListener null and Exit does not unlink a path this proxy did not create.
TSK_ReturnStatus KOLMProxy::StartAcceptVm(const std::string& path) {
  int fd = -1;
  TSK_ReturnStatus status = KOLMSockServerUnixInit(path, &fd);
  if (status != TSK_OK) {
    return status;
  }
  KOLMServerSocket* listener = nullptr;
  {
    KOLMMutexGuard g(mutex);
    vmListener = std::make_unique<KOLMServerSocket>();
    vmSocketPath_ = path;
    listener = vmListener.get();
  }
  if ((status = listener->Init(fd)) != TSK_OK) {
    close(fd);
    return status;
  }
  listener->SetAcceptCB(
      [this](int newFd, const sockaddr*, socklen_t) {
        if (KOLMFiber_OnFiber()) {
          AcceptVmConnCB(newFd);
          return;
        }
        pendingFibers_.fetch_add(1, std::memory_order_acq_rel);
        KOLMFiber_CreateOn(
            -1,
            [this, newFd] {
              AcceptVmConnCB(newFd);
              KOLMMutexGuard g(mutex);
              pendingFibers_.fetch_sub(1, std::memory_order_acq_rel);
              cond.Broadcast(&mutex);
            },
            "proxy-accept-vm-" + std::to_string(newFd), true);
      },
      [this](const KOLMSocketException& ex) { AcceptErrorCB(ex); });
  if ((status = listener->StartAccepting()) != TSK_OK) {
    return status;
  }
  Warning("PROXY: external 9P server up on unix socket %s w/ fd=%d\n", path.c_str(), fd);
  return TSK_OK;
}

// ---------------------------------------------------------------------------
// Accepting

void KOLMProxy::AcceptErrorCB(const KOLMSocketException& ex) {
  Warning("PROXY: Failed to accept: %s\n", TSK_ReturnStatusToString(KOLMWrapSocketError(ex)));
}

// Takes over the descriptor: each way out either closes it or passes it on to AcceptPeer.
void KOLMProxy::AcceptConnCB(int fd) {
  if (manager->ExitRequested()) {
    Warning("PROXY: accept fd=%d during shutdown.\n", fd);
    close(fd);
    return;
  }
  alignas(sockaddr_storage) uint8_t addr[128];
  socklen_t len = sizeof addr;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(addr), &len) != 0) {
    close(fd);
    return;
  }
  AcceptPeer(fd, reinterpret_cast<const sockaddr*>(addr), len);
}

// Returns 0 for a peer without a context id: one that is not vsock, or an address too short to
// hold it. The host family number counts only on the host.
uint32_t KOLMProxy::PeerContextId(const sockaddr* peer, socklen_t peerLen, bool onHost) {
  const int family = peer->sa_family;
  const bool vsockPeer =
      family == KOLMProxyVsockFamily || (onHost && family == KOLMProxyHostVsockFamily);
  // The context id is the u32 at byte 8 of a vsock address.
  if (!vsockPeer || peerLen < 12) {
    return 0;
  }
  uint32_t cid;
  memcpy(&cid, reinterpret_cast<const uint8_t*>(peer) + 8, sizeof cid);
  return cid;
}

void KOLMProxy::AcceptVmConnCB(int fd) {
  if (manager->ExitRequested()) {
    Warning("PROXY: accept fd=%d during shutdown.\n", fd);
    close(fd);
    return;
  }
  // Only our own user and root; the context is the one the same process
  // registered by crossfd, else none (a plain client).
  struct ucred cred = {};
  socklen_t len = sizeof cred;
  // The kernel supplies these credentials, so the peer cannot choose them. A failed query is
  // refused just like a foreign uid.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      (cred.uid != geteuid() && cred.uid != 0)) {
    Warning("PROXY: refusing machine connection fd=%d of uid %u.\n", fd,
            static_cast<unsigned>(cred.uid));
    close(fd);
    return;
  }
  const uint32_t cid = manager->VmContextIdOfProcess(cred.pid);
  Log("PROXY: machine connection fd=%d of pid %d: context id %u\n", fd, static_cast<int>(cred.pid),
      cid);
  // A Unix peer has no IP address to show, so the process id stands in as the connection's text.
  const std::string text = "vm-pid-" + std::to_string(cred.pid);
  AcceptWithContext(fd, text.c_str(), cid, true);
}

void KOLMProxy::AcceptPeer(int fd, const sockaddr* peer, socklen_t peerLen) {
  const bool onHost = manager->OnHost();
  const int family = peer->sa_family;
  const bool vsockPeer =
      family == KOLMProxyVsockFamily || (onHost && family == KOLMProxyHostVsockFamily);
  const uint32_t cid = PeerContextId(peer, peerLen, onHost);
  char text[46];
  KOLMSockAddr2IP(peer, text, sizeof text, nullptr);
  AcceptWithContext(fd, text, cid, vsockPeer);
}

// Common end of the accept paths; owns fd until the connection's Init succeeds and closes it on
// every earlier return. TCP peers come with vmPeer false and skip the context check.
void KOLMProxy::AcceptWithContext(int fd, const char* text, uint32_t cid, bool vmPeer) {
  if (vmPeer && manager->Params().verifyVmContextId) {
    const uint32_t expected = expectedVmContextId.load();
    // Zero means that no id has been set yet, so nothing can be compared. Past this test the
    // expected id is non-zero, and a peer whose id is 0 is refused as a mismatch.
    if (expected == 0) {
      Log("PROXY: Proxy was started with 'verifyVmContextId' option - use RPC \"set_fsvm_uuid\" "
          "to let proxy know FSVM's UUID before FSVM requests connection.\n");
      close(fd);
      return;
    }
    if (cid != expected) {
      Warning("PROXY: Context identifier %u not expected: %u.\n", cid, expected);
      close(fd);
      return;
    }
  }

  KOLMMutexGuard g(mutex);
  if (tcpListener == nullptr) {
    // Exit has closed the listeners; ShutdownAllConnections may have run.
    Warning("PROXY: accept fd=%d during shutdown.\n", fd);
    close(fd);
    return;
  }
  auto* conn = new KOLMProxyConn(manager, this, text, nextConnId);
  nextConnId++;
  const int index = PickManagerForProxyConn();
  TSK_ReturnStatus status =
      index < 0 ? TSK_NOT_FOUND : conn->Init(fd, static_cast<uint32_t>(index), cid);
  if (status != TSK_OK) {
    close(fd);
    delete conn;
    if (index >= 0) {
      // Takes back the slot that PickManagerForProxyConn had already counted; the connection was
      // never listed, so UnlistConnection will not do it.
      mgrConnCounts[index]--;
    }
    return;
  }
  EnqueueConnection(conn);
}

// Picks the least loaded manager, the lowest index on a tie, and counts the new connection at
// once: {2,1,1} gives index 1 and becomes {2,2,1}, so the next pick is 2. Needs the proxy mutex.
int KOLMProxy::PickManagerForProxyConn() {
  // The "-rpc" control socket opens before Init: no manager to place on yet.
  if (mgrConnCounts.empty()) {
    return -1;
  }
  size_t best = 0;
  for (size_t i = 1; i < mgrConnCounts.size(); i++) {
    if (mgrConnCounts[i] < mgrConnCounts[best]) {
      best = i;
    }
  }
  mgrConnCounts[best]++;
  return static_cast<int>(best);
}

void KOLMProxy::EnqueueConnection(KOLMProxyConn* conn) {
  conns.push_back(*conn);
  numConns++;
  // UnlistConnection tests the same flag to count down, so it must read the same at both points or
  // numRpcConns drifts.
  if (conn->rpcConn != 0) {
    numRpcConns++;
  }
  Log("PROXY: numRpcs=%u numConns=%zu\n", numRpcConns, numConns);
}

// ---------------------------------------------------------------------------
// The management fiber

void KOLMProxy::StartGarbageCollection(KOLMProxyConn* conn) {
  KOLMMutexGuard g(mutex);
  // Only marks the connection; it stays listed and counted until a pass of MgmtLoop finds no
  // holds.
  conn->finished = 1;
  cond.Signal(&mutex);
}

void KOLMProxy::StartMgmtFiber() {
  mgmtFiber = KOLMFiber_CreateOn(
      -1, [this] { MgmtLoop(); }, "proxy-mgmt");
}

// Undoes the counting of the pick and of EnqueueConnection, but does not free. Needs the proxy
// mutex and connHolds at 0, or a walk could be left with a pointer about to be deleted.
void KOLMProxy::UnlistConnection(KOLMProxyConn* conn) {
  if (conn->mgrIndex < mgrConnCounts.size()) {
    mgrConnCounts[conn->mgrIndex]--;
  }
  conns.erase(conns.iterator_to(*conn));
  numConns--;
  if (conn->rpcConn != 0) {
    numRpcConns--;
  }
}

// Call it without the proxy mutex and only after UnlistConnection, when no walk can reach the
// connection any more.
void KOLMProxy::FreeConnection(KOLMProxyConn* conn) {
  conn->Exit();
  delete conn;
}

// Needs the proxy mutex. The pointers stay valid after it is released, until the hold is dropped.
// The count rises even when the result is empty, so each call needs its own release.
std::vector<KOLMProxyConn*> KOLMProxy::HoldConnections(bool withFinished) {
  std::vector<KOLMProxyConn*> held;
  for (KOLMProxyConn& conn : conns) {
    if (withFinished || conn.finished == 0) {
      held.push_back(&conn);
    }
  }
  connHolds++;
  return held;
}

void KOLMProxy::ReleaseConnections() {
  connHolds--;
  // Wakes the management fiber, which may have put off reaping because of this hold.
  cond.Signal(&mutex);
}

void KOLMProxy::MgmtLoop() {
  KOLMMutexGuard g(mutex);
  KOLMClock::time_point mark = KOLMProxyConn::Now();
  uint64_t maxTotal = 0;
  uint64_t warnLevel = 0;
  for (;;) {
    // A stop request alone is not enough: the loop keeps reaping until the last connection has
    // left the list.
    if (mgmtStop && conns.empty()) {
      break;
    }
    cond.WaitForMSec(&mutex, 1000);
    const KOLMClock::time_point now = KOLMProxyConn::Now();
    bool checking = false;
    // Signals can end the wait early, so the elapsed time, not the wake-up, limits the
    // slow-command check to once a second.
    if (SecondsBetween(mark, now) >= 1.0) {
      mark = now;
      checking = true;
    }
    // Finished connections leave the list here; a walk outside the mutex
    // may still hold them: they go at a later pass.
    std::vector<KOLMProxyConn*> done;
    if (connHolds == 0) {
      for (auto it = conns.begin(); it != conns.end();) {
        KOLMProxyConn* conn = &*it;
        // The iterator moves on before the entry is erased, since erasing would invalidate it.
        ++it;
        if (conn->finished != 0) {
          UnlistConnection(conn);
          done.push_back(conn);
        }
      }
    }
    // The connections' own calls wait for their mutexes, which their main
    // fibers hold across connects and writes: not under the proxy's.
    const std::vector<KOLMProxyConn*> live = HoldConnections();
    mutex.Unlock();
    for (KOLMProxyConn* conn : done) {
      FreeConnection(conn);
    }
    uint64_t total = 0;
    for (KOLMProxyConn* conn : live) {
      bool close = conn->IsPermanentlyUnavailable();
      if (!close && checking) {
        uint32_t nfids = 0;
        close = conn->CheckWarnSlowCmds(&nfids);
        total += nfids;
      }
      if (close) {
        conn->RequestExit();
      }
    }
    mutex.Lock();
    // No signal is needed here, as this fiber is itself the one that waits for holds to drop.
    connHolds--;
    if (total > maxTotal) {
      maxTotal = total;
    }
    // Warns once per step reached: with a step of S, a total of 2.5 S warns and sets the level to
    // 2 S, so the next warning comes at 3 S. The level does not fall when the total does. On
    // passes without a check the total is 0 and nothing is logged.
    if (total >= warnLevel + KOLMProxyFidWarnStep) {
      Warning("PROXY_WARN: numFidsTotal=%lu numConns=%zu\n", static_cast<unsigned long>(total),
              numConns);
      warnLevel = total / KOLMProxyFidWarnStep * KOLMProxyFidWarnStep;
    }
  }
  if (maxTotal >= KOLMProxyFidWarnStep) {
    Warning("PROXY_WARN: numFidsMax=%lu\n", static_cast<unsigned long>(maxTotal));
  }
}

// Joining blocks until every connection has finished and been freed, so they must have been asked
// to exit first. Clearing the pointer makes a repeated call do nothing.
void KOLMProxy::StopMgmtFiber() {
  if (mgmtFiber == nullptr) {
    return;
  }
  {
    KOLMMutexGuard g(mutex);
    mgmtStop = true;
    cond.Signal(&mutex);
  }
  Log("PROXY: joining mgmt fiber\n");
  mgmtFiber->Join();
  mgmtFiber = nullptr;
  Log("PROXY: mgmt fiber joined\n");
}

// ---------------------------------------------------------------------------
// TLS towards the servers

bool KOLMProxy::QueryDITEncryption(KOLMProxyHost* host, bool* enabled, std::string* error) {
  KOLMSettings* settings = host->Settings();
  std::string value;
  if (settings == nullptr || !settings->GetString(kDITEncryptionSetting, &value)) {
    *error = std::string("setting '") + kDITEncryptionSetting + "' not found";
    return false;
  }
  if (value == "on" || value == "true" || value == "1") {
    *enabled = true;
    return true;
  }
  if (value == "off" || value == "false" || value == "0") {
    *enabled = false;
    return true;
  }
  *error =
      std::string("setting '") + kDITEncryptionSetting + "' is '" + value + "', neither on nor off";
  return false;
}

void KOLMProxy::SetTLSOpt() {
  const uint8_t option = manager->Params().enableTLS;
  uint8_t setting;
  {
    KOLMMutexGuard g(mutex);
    // Read first because one case below changes nothing: the host-setting option off the host
    // keeps the current value.
    setting = tlsOpt;
  }
  switch (option) {
    case KOLMEnableTLS_None:
    case KOLMEnableTLS_Remote:
    case KOLMEnableTLS_All:
      setting = option;
      break;
    case KOLMEnableTLS_HostSetting:
      if (manager->OnHost()) {
        bool enabled = false;
        std::string error;
        if (QueryDITEncryption(manager, &enabled, &error)) {
          Log("PROXY:%s: DIT encryption: %s\n", "SetTLSOpt", enabled ? "on" : "off");
          setting = enabled ? KOLMEnableTLS_Remote : KOLMEnableTLS_None;
        } else {
          Warning("PROXY:%s: Failed to get DIT encryption state: %s\n", "SetTLSOpt", error.c_str());
          // With the state unknown, the choice falls on encrypting remote traffic rather than on
          // none.
          setting = KOLMEnableTLS_Remote;
        }
      }
      break;
    default:
      setting = KOLMEnableTLS_None;
      break;
  }
  {
    KOLMMutexGuard g(mutex);
    tlsOpt = setting;
  }
  Log("PROXY:%s: TLS parameter has been set to %u\n", "SetTLSOpt", setting);
}

// ---------------------------------------------------------------------------
// Notifications

// Calls fn for every connection while the proxy runs, the connections held
// and the proxy mutex free, so that a connection busy connecting holds up
// only this walk.
template <class Fn>
void KOLMProxy::ForEachRunningConnection(Fn&& fn) {
  std::vector<KOLMProxyConn*> held;
  {
    KOLMMutexGuard g(mutex);
    // Returns before taking a hold, so there is none to release.
    if (tcpListener == nullptr) {
      return;
    }
    held = HoldConnections();
  }
  for (KOLMProxyConn* conn : held) {
    fn(conn);
  }
  KOLMMutexGuard g(mutex);
  ReleaseConnections();
}

void KOLMProxy::NotifyDecommissioned(const ZARNUUID& root) {
  ForEachRunningConnection([&](KOLMProxyConn* conn) {
    if (conn->Root() == root) {
      Log("PROXY: %s: closing conn: obj got deleted\n", KOLMUUIDText(root).text);
      // This only requests the exit; the management fiber frees the connection later.
      conn->RequestExit();
    }
  });
}

void KOLMProxy::ToggleConnectionState(const ZARNUUID& root, const ZARNUUID& owner, bool connect) {
  ForEachRunningConnection([&](KOLMProxyConn* conn) {
    const ZARNUUID connRoot = conn->Root();
    // Tested for each connection, whatever root was passed, so a call about one object also closes
    // connections whose own object is gone.
    if (manager->WasObjDecommissioned(connRoot)) {
      Log("PROXY: %s: closing conn: obj was decommissioned\n", KOLMUUIDText(connRoot).text);
      conn->RequestExit();
    } else if (connRoot == root) {
      conn->ToggleConnectionState(owner, connect);
    }
  });
}

void KOLMProxy::NotifyNetIfDisabled(const char* ip) {
  ForEachRunningConnection([&](KOLMProxyConn* conn) {
    if (conn->WarnIfServerIP(ip)) {
      conn->ToggleConnectionState(ZARNUUID(), false);
    }
  });
}

void KOLMProxy::ShutdownAllConnections() {
  std::vector<KOLMProxyConn*> held;
  size_t total;
  {
    KOLMMutexGuard g(mutex);
    // Includes finished connections, so the number of entries equals numConns, read under the same
    // lock, and the n/total log lines count up to the total.
    held = HoldConnections(true);
    total = numConns;
  }
  size_t n = 0;
  for (KOLMProxyConn* conn : held) {
    n++;
    Log("PROXY: shutting down conn w/ %zu/%zu.\n", n, total);
    conn->RequestExit();
  }
  {
    KOLMMutexGuard g(mutex);
    ReleaseConnections();
  }
  if (n != 0) {
    Warning("PROXY: shut down %zu conns.\n", n);
  }
}
