#include "kolm/proxy/proxy_conn.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kolm/hostlib/platform.h"
#include "kolm/p9/wire/p9_types.h"
#include "kolm/platform/log.h"
#include "kolm/proxy/proxy.h"
#include "kolm/proxy/proxy_host.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/resource_manager.h"
#include "kolm/storage/param.h"

namespace {

std::atomic<KOLMProxyConn::ClockFn> gClock{&KOLMGetTimeSteady};

bool IsClosedStatus(TSK_ReturnStatus status) {
  return status == TSK_HOST_DOWN || status == TSK_RETRY;
}

double SecondsBetween(KOLMClock::time_point from, KOLMClock::time_point to) {
  return static_cast<double>(to - from) / 1e9;
}

// Trace records of the client side, class 9P (beside the server's events 3
// and 4):
//
//   offset  width  field
//   0       1      event: 5 a client request arrived, 6 client reading paused
//   1       16     client UUID
//   17      16     root object
//   33      1      request type (0 for a pause)
//   34      2      the client's tag, little-endian (0 for a pause)
constexpr uint16_t kP9TraceClass = 92;
constexpr uint8_t kTraceClientRequest = 5;
constexpr uint8_t kTraceClientPaused = 6;
constexpr size_t kTraceClientSize = 36;
constexpr int kTraceClientPausedLevel = 3;

void TraceClient(uint8_t event, int level, const ZARNUUID& client, const ZARNUUID& root,
                 uint8_t type, uint16_t tag) {
  if (!KOLMPlatform::traceEnabled.load(std::memory_order_relaxed) ||
      KOLMPlatform::traceLevel.load(std::memory_order_relaxed) < level) {
    return;
  }
  uint8_t rec[kTraceClientSize];
  rec[0] = event;
  memcpy(rec + 1, &client, sizeof client);
  memcpy(rec + 17, &root, sizeof root);
  rec[33] = type;
  rec[34] = static_cast<uint8_t>(tag);
  rec[35] = static_cast<uint8_t>(tag >> 8);
  KOLMPlatform::TraceRecord(kP9TraceClass, rec, sizeof rec);
}

}  // namespace

void KOLMProxyConn::SetClockForTest(ClockFn now) {
  gClock.store(now != nullptr ? now : &KOLMGetTimeSteady);
}

KOLMClock::time_point KOLMProxyConn::Now() { return gClock.load()(); }

// ---------------------------------------------------------------------------
// P9Endpoint

void KOLMProxyConn::P9Endpoint::Close(const char* name, uint8_t* readerStopped, uint8_t* reconnect,
                                      KOLMMutex* lock) {
  // Claimed under the mutex, so that of two closers (the shutdown and a
  // notification) only one closes.
  if (lock != nullptr) {
    lock->Lock();
  }
  const int closing = fd;
  if (closing >= 0) {
    Log("PROXY: %s: %s fd=%d: closing conn\n", name, peerAddr, closing);
    fd = -1;
    socketGen++;
    *readerStopped = 1;
    if (reconnect != nullptr) {
      *reconnect = 1;
    }
  }
  if (lock != nullptr) {
    lock->Unlock();
  }
  if (closing >= 0) {
    sock.StopWriting();
    sock.StopReading();
    sock.Close(false);
  }
}

// ---------------------------------------------------------------------------
// Construction and set-up

KOLMProxyConn::KOLMProxyConn(KOLMProxyHost* manager, KOLMProxy* proxy, const char* clientAddress,
                             uint64_t number)
    : manager(manager),
      proxy(proxy),
      connNum(number),
      maxFramesInFlight(manager->Params().proxyConnQueueDepth),
      tlsOpt(proxy != nullptr ? proxy->tlsOpt : 0),
      serverState(2 * manager->Params().proxyConnQueueDepth),
      callbackRef_(&callbacksDone_, [](KOLMBaton* done) { done->Post(); }) {
  snprintf(client.peerAddr, sizeof client.peerAddr, "%.45s",
           clientAddress != nullptr ? clientAddress : "");
  stats.Reset();
}

bool KOLMProxyInbox::Push(Item item) {
  KOLMSpinGuard g(lock_);
  items_.push_back(std::move(item));
  if (draining_) {
    return false;
  }
  draining_ = true;
  return true;
}

bool KOLMProxyInbox::PushAll(std::vector<Item> items) {
  KOLMSpinGuard g(lock_);
  for (Item& item : items) {
    items_.push_back(std::move(item));
  }
  if (draining_ || items_.empty()) {
    return false;
  }
  draining_ = true;
  return true;
}

size_t KOLMProxyInbox::Size() {
  KOLMSpinGuard g(lock_);
  return items_.size();
}

bool KOLMProxyInbox::TakeAll(std::deque<Item>* out) {
  KOLMSpinGuard g(lock_);
  if (items_.empty()) {
    draining_ = false;
    return false;
  }
  out->swap(items_);
  return true;
}

KOLMProxyConn::~KOLMProxyConn() {
  client.Close(name, &clientReaderStopped, nullptr, &mutex);
  server.Close(name, &serverReaderStopped, nullptr, &mutex);
  StopPolling();
  WaitForCallbackFibers();
  DropList(&client.sendList, &client.numSend);
  DropList(&client.recvList, &client.numRecv);
  DropList(&server.sendList, &server.numSend);
  DropList(&server.recvList, &server.numRecv);
  fidState.Reset();
}

void KOLMProxyConn::SetNameForRoot(const ZARNUUID& root, bool rpc) {
  snprintf(name, sizeof name, "%s conn-%lu%s", KOLMUUIDText(root).text,
           static_cast<unsigned long>(connNum), rpc ? " rpc" : "");
}

TSK_ReturnStatus KOLMProxyConn::Init(int fd, uint32_t managerIndex, uint32_t vmContextId) {
  KOLMMutexGuard g(mutex);
  KOLMUUIDGen(&clientUuid);
  this->vmContextId = vmContextId;
  client.fd = fd;
  mgrIndex = managerIndex;
  snprintf(name, sizeof name, "conn-%lu client: %s fd=%d", static_cast<unsigned long>(connNum),
           client.peerAddr, fd);
  fidState.name = name;
  stats.SetLogPfx(true, name);
  mutex.SetName("proxy-conn-%lu", static_cast<unsigned long>(connNum));

  TSK_ReturnStatus status = client.sock.InitFromFD(fd, static_cast<int>(managerIndex));
  if (status == TSK_OK) {
    status = client.sock.SetReadCB(
        [this](std::unique_ptr<KOLM9PFrame> frame) {
          // Past the bound the rest of a read waits, so that exactly the
          // bound is outstanding.
          if (!heldClientFrames_.empty() ||
              numOutstanding.load(std::memory_order_acquire) > KOLMProxyMaxOutstanding) {
            heldClientFrames_.push_back(std::move(frame));
            return;
          }
          AdmitClientFrame(std::move(frame));
        },
        [this](TSK_ReturnStatus s) {
          KOLMProxyInbox::Item item;
          item.status = s;
          if (clientInbox_.Push(std::move(item))) {
            DrainInbox(&clientInbox_, callbackRef_);
          }
        },
        false);
    if (status != TSK_OK) {
      // The socket took the descriptor over; the caller closes it.
      client.sock.Detach();
    }
  }
  if (status != TSK_OK) {
    client.fd = -1;
    return status;
  }

  mainFiber = KOLMFiber_CreateOn(
      static_cast<int>(managerIndex), [this] { MainLoop(); },
      "proxy-conn-" + std::to_string(connNum));

  KOLMResourceManager* admission = manager->MemoryAdmission();
  if (admission != nullptr && KOLMGetMemoryManager() != nullptr) {
    client.sock.memRequirementCB = [this](const KOLM9PFrame* f) {
      return ComputeMemoryRequirement(f);
    };
    client.sock.claimOwner = admission->NewRequesterId();
  }
  client.sock.StartReading();
  return TSK_OK;
}

TSK_ReturnStatus KOLMProxyConn::InitForRpc(uint32_t managerIndex, const ZARNUUID& root) {
  KOLMMutexGuard g(mutex);
  mgrIndex = managerIndex;
  rpcConn = 1;
  clientReaderStopped = 1;
  SetNameForRoot(root, true);
  fidState.name = name;
  stats.SetLogPfx(true, name);
  return TSK_OK;
}

uint32_t KOLMProxyConn::ComputeMemoryRequirement(const KOLM9PFrame* frame) {
  return KOLMProxyFrameMemRequirement;
}

TSK_ReturnStatus KOLMProxyConn::StartServerReading() {
  const uint32_t gen = server.socketGen;
  TSK_ReturnStatus status = server.sock.SetReadCB(
      [this, gen](std::unique_ptr<KOLM9PFrame> frame) {
        KOLMProxyInbox::Item item;
        item.frame = std::move(frame);
        item.arg = gen;
        if (serverInbox_.Push(std::move(item))) {
          DrainInbox(&serverInbox_, callbackRef_);
        }
      },
      [this, gen](TSK_ReturnStatus s) {
        // Behind the frames read before it (a reply right before a close).
        KOLMProxyInbox::Item item;
        item.arg = gen;
        item.status = s;
        if (serverInbox_.Push(std::move(item))) {
          DrainInbox(&serverInbox_, callbackRef_);
        }
      },
      false);
  if (status != TSK_OK) {
    return status;
  }
  server.fd = server.sock.fd();
  serverReaderStopped = 0;
  server.sock.StartReading();
  return TSK_OK;
}

// ---------------------------------------------------------------------------
// Callback fibers

void KOLMProxyConn::StartCallbackFiber(const char* kind, KOLMUniqueFunction fn) {
  // Runs on the socket's event loop, which cannot run after the socket's
  // close: callbackRef_ is not let go meanwhile.
  StartCallbackFiber(kind, std::move(fn), callbackRef_);
}

void KOLMProxyConn::StartCallbackFiber(const char* kind, KOLMUniqueFunction fn,
                                       std::shared_ptr<KOLMBaton> ref) {
  KOLMFiber_CreateOn(
      -1,
      [fn = std::move(fn), ref = std::move(ref)]() mutable {
        fn();
        // Nothing of the connection is touched after this.
        ref.reset();
      },
      std::string(kind) + std::to_string(connNum), true);
}

uint32_t KOLMProxyConn::NumCallbackFibers() const {
  const long n = callbackRef_.use_count();
  return n > 1 ? static_cast<uint32_t>(n - 1) : 0;
}

size_t KOLMProxyConn::NumInboxed() { return clientInbox_.Size() + serverInbox_.Size(); }

void KOLMProxyConn::WaitForCallbackFibers() {
  if (callbackRef_ == nullptr) {
    return;
  }
  callbackRef_.reset();
  callbacksDone_.Wait();
}

bool KOLMProxyConn::ClientFrameArrived() {
  const uint32_t n = numOutstanding.fetch_add(1, std::memory_order_acq_rel) + 1;
  // Checked against the socket too: a resume that raced with this frame is
  // undone by the next one.
  if (n <= KOLMProxyMaxOutstanding || client.sock.userPaused()) {
    return false;
  }
  client.sock.PauseReading();
  clientReadPaused.store(1, std::memory_order_release);
  return true;
}

void KOLMProxyConn::AdmitClientFrame(std::unique_ptr<KOLM9PFrame> frame) {
  KOLMProxyInbox::Item item;
  item.arg = ClientFrameArrived() ? 1 : 0;
  item.frame = std::move(frame);
  if (clientInbox_.Push(std::move(item))) {
    DrainInbox(&clientInbox_, callbackRef_);
  }
}

void KOLMProxyConn::DrainInbox(KOLMProxyInbox* inbox, const std::shared_ptr<KOLMBaton>& ref) {
  if (mutex.TryLock()) {
    DrainInboxLocked(inbox);
    mutex.Unlock();
    return;
  }
  StartCallbackFiber(
      inbox == &clientInbox_ ? "proxy-clt-read-conn-" : "proxy-svr-read-conn-",
      [this, inbox] {
        KOLMMutexGuard g(mutex);
        DrainInboxLocked(inbox);
      },
      ref);
}

void KOLMProxyConn::DrainInboxLocked(KOLMProxyInbox* inbox) {
  const bool fromClient = inbox == &clientInbox_;
  std::deque<KOLMProxyInbox::Item> items;
  while (inbox->TakeAll(&items)) {
    for (KOLMProxyInbox::Item& item : items) {
      if (item.frame == nullptr) {
        fromClient ? ClientErrorLocked(item.status) : ServerErrorLocked(item.status, item.arg);
      } else if (fromClient) {
        ClientFrameReceivedLocked(std::move(item.frame), item.arg != 0);
      } else {
        ServerFrameReceivedLocked(std::move(item.frame), item.arg);
      }
    }
    items.clear();
  }
}

void KOLMProxyConn::ClientFrameReceivedLocked(std::unique_ptr<KOLM9PFrame> frame, bool paused) {
  const uint8_t type = frame->len > P9_TYPE_OFFSET ? frame->buf[P9_TYPE_OFFSET] : 0;
  TraceClient(kTraceClientRequest, KOLMP9CmdToTraceLevel(type, 0, 0), clientUuid, fidState.rootObj,
              type, frame->Tag());
  client.recvList.push_back(*frame.release());
  client.numRecv++;
  cond.Signal(&mutex);
  if (paused) {
    TraceClient(kTraceClientPaused, kTraceClientPausedLevel, clientUuid, fidState.rootObj, 0, 0);
  }
}

void KOLMProxyConn::ClientErrorLocked(TSK_ReturnStatus status) {
  // A client gone with replies unread resets the stream rather than ends it.
  if (IsClosedStatus(status) || status == TSK_ECONNRESET) {
    Log("PROXY: %s: %s fd=%d: client connection closed\n", name, client.peerAddr, client.fd);
  } else {
    Warning("PROXY: %s: %s fd=%d: client error: %s\n", name, client.peerAddr, client.fd,
            TSK_ReturnStatusToString(status));
  }
  exitRequested = 1;
  clientReaderStopped = 1;
  cond.Signal(&mutex);
}

void KOLMProxyConn::ServerFrameReceivedLocked(std::unique_ptr<KOLM9PFrame> frame, uint32_t gen) {
  if (gen != server.socketGen) {
    // A late frame of a server socket closed since: not an answer of this one.
    return;
  }
  server.recvList.push_back(*frame.release());
  server.numRecv++;
  cond.Signal(&mutex);
}

void KOLMProxyConn::ServerErrorLocked(TSK_ReturnStatus status, uint32_t gen) {
  if (gen != server.socketGen) {
    // Its close has flagged everything already.
    return;
  }
  if (IsClosedStatus(status)) {
    Log("PROXY: %s: %s fd=%d: server connection closed\n", name, server.peerAddr, server.fd);
  } else {
    Warning("PROXY: %s: %s fd=%d: server error: %s\n", name, server.peerAddr, server.fd,
            TSK_ReturnStatusToString(status));
  }
  reconnectRequested = 1;
  serverReaderStopped = 1;
  cond.Signal(&mutex);
}

// ---------------------------------------------------------------------------
// The main loop

void KOLMProxyConn::CloseServerEndpoint() {
  server.Close(name, &serverReaderStopped, &reconnectRequested, nullptr);
}

void KOLMProxyConn::PostReconnectResult(int32_t result) {
  if (reconnectWaiter == 0) {
    return;
  }
  reconnectWaiter = 0;
  reconnectResult = result;
  reconnectBaton.Post();
}

bool KOLMProxyConn::Reconnect() {
  if (!PauseAfterUnansweredSetup()) {
    PostReconnectResult(ETIMEDOUT);
    return false;
  }
  int err = -1;
  const bool ok = CheckConnectAndRecover(false, true, &err);
  PostReconnectResult(ok ? 0 : err);
  if (!ok) {
    if (err > 0 && exitRequested == 0) {
      Warning("PROXY: %s: client %s fd=%d: server reconnect failed: %s\n", name, client.peerAddr,
              client.fd, Err_Errno2String(err));
    }
    return false;
  }
  // With connecting disabled nothing connected: wait for a change. A flag
  // that the server's close set during the set-up reconnects at once.
  if (reconnectRequested != 0 && connectEnabled == 0) {
    if (exitRequested != 0) {
      return false;
    }
    cond.Wait(&mutex);
  }
  return true;
}

void KOLMProxyConn::MainLoop() {
  mutex.Lock();
  for (;;) {
    ProcessClientFramesReceived();
    ProcessServerFramesReceived();
    SendServerFrames(false);
    SendClientFrames();
    if (reconnectRequested != 0) {
      if (closeServerRequested != 0) {
        closeServerRequested = 0;
        CloseServerEndpoint();
      }
      if (!Reconnect()) {
        break;
      }
      continue;
    }
    if (exitRequested != 0) {
      if (closeServerRequested != 0) {
        closeServerRequested = 0;
        CloseServerEndpoint();
      }
      break;
    }
    if (CanProcessClientFrames() || ShouldProcessServerFrames()) {
      continue;
    }
    if (closeServerRequested != 0) {
      closeServerRequested = 0;
      CloseServerEndpoint();
    }
    if (reconnectRequested != 0) {
      if (!Reconnect()) {
        break;
      }
    } else if (exitRequested != 0) {
      break;
    } else {
      cond.Wait(&mutex);
    }
  }
  Log("PROXY: %s: %s fd=%d: closing proxied connection\n", name, client.peerAddr, client.fd);
  exitRequested = 1;
  mainLoopEnded_ = true;
  PostReconnectResult(-1);
  mutex.Unlock();
  Shutdown();
  // The proxy may free the connection from here on.
  proxy->StartGarbageCollection(this);
}

bool KOLMProxyConn::MainLoopEnded() {
  KOLMMutexGuard g(mutex);
  return mainLoopEnded_;
}

void KOLMProxyConn::DropList(KOLM9PFrameList* list, uint32_t* count) {
  list->clear_and_dispose([](KOLM9PFrame* f) { delete f; });
  *count = 0;
}

void KOLMProxyConn::Shutdown() {
  client.Close(name, &clientReaderStopped, nullptr, &mutex);
  server.Close(name, &serverReaderStopped, &reconnectRequested, &mutex);
  KOLMMutexGuard g(mutex);
  while (clientReaderStopped == 0 || serverReaderStopped == 0) {
    cond.Wait(&mutex);
  }
  DropList(&client.sendList, &client.numSend);
  DropList(&client.recvList, &client.numRecv);
  DropList(&server.sendList, &server.numSend);
  DropList(&server.recvList, &server.numRecv);
  Log("PROXY: %s: %s fd=%d: shutdown done\n", name, client.peerAddr, client.fd);
}

// ---------------------------------------------------------------------------
// Ending

void KOLMProxyConn::RequestExitLocked(TSK_ReturnStatus status) {
  Log("PROXY: %s: %s fd=%d: closing connection%s%s\n", name, client.peerAddr, client.fd,
      status != TSK_OK ? ": " : "", status != TSK_OK ? TSK_ReturnStatusToString(status) : "");
  exitRequested = 1;
}

void KOLMProxyConn::RequestExit() {
  KOLMMutexGuard g(mutex);
  RequestExitLocked(TSK_OK);
  cond.Signal(&mutex);
}

void KOLMProxyConn::Close() {
  {
    KOLMMutexGuard g(mutex);
    exitRequested = 1;
  }
  Shutdown();
  proxy->StartGarbageCollection(this);
}

void KOLMProxyConn::Exit() {
  if (rpcConn != 0) {
    return;
  }
  {
    KOLMMutexGuard g(mutex);
    Log("PROXY: %s: %s fd=%d: discarding connection.\n", name, client.peerAddr, client.fd);
  }
  if (mainFiber != nullptr) {
    mainFiber->Join();
    mainFiber = nullptr;
  }
  StopPolling();
  WaitForCallbackFibers();
  Log("PROXY: %s: %s fd=%d: exit done\n", name, client.peerAddr, client.fd);
}

// ---------------------------------------------------------------------------
// Notifications and queries

bool KOLMProxyConn::IsPermanentlyUnavailable() {
  KOLMMutexGuard g(mutex);
  if (connectEnabled != 0) {
    return false;
  }
  const double sec = SecondsBetween(unavailableSince, Now());
  if (sec < KOLMProxyInactiveSec) {
    return false;
  }
  Log("PROXY_ERROR: %s: connection inactive for %.1f sec, discarding.\n", name, sec);
  return true;
}

void KOLMProxyConn::ToggleConnectionState(const ZARNUUID& newOwner, bool connect) {
  KOLMMutexGuard g(mutex);
  const bool sameOwner = owner.IsNone() || owner == newOwner;
  if (connect && sameOwner && connectEnabled != 0) {
    unavailableSince = 0;
  } else {
    Log("PROXY: %s: (owner: %s) toggle state: connect: %d\n", name, KOLMUUIDText(newOwner).text,
        connect ? 1 : 0);
    if (connect && sameOwner) {
      unavailableSince = 0;
    } else {
      if (connect) {
        Log("PROXY: %s: new owner: %s -> %s\n", name, manager->GetNodeHostname(owner).c_str(),
            manager->GetNodeHostname(newOwner).c_str());
      }
      CloseServerEndpoint();
      unavailableSince = Now();
    }
  }
  if (connect && !newOwner.IsNone() && !(owner == newOwner)) {
    ownerChanges_++;
    // Its server is starting: try it soon, and again soon if it is not up.
    quickAttemptsLeft_ = kQuickConnectAttempts;
  }
  connectEnabled = connect ? 1 : 0;
  owner = newOwner;
  cond.Broadcast(&mutex);
}

int KOLMProxyConn::RequestReconnection() {
  {
    KOLMMutexGuard g(mutex);
    if (rpcConn != 0 || mainFiber == nullptr || mainLoopEnded_) {
      // No main loop will ever answer.
      return ENOLINK;
    }
    tlsOpt = proxy->tlsOpt;
    closeServerRequested = 1;
    reconnectRequested = 1;
    reconnectWaiter = 1;
    reconnectResult = -1;
    reconnectBaton.Reset();
    cond.Signal(&mutex);
  }
  reconnectBaton.Wait();
  KOLMMutexGuard g(mutex);
  return reconnectResult < 0 ? ENOLINK : reconnectResult;
}

void KOLMProxyConn::DumpFidDescs(FILE* stream) {
  KOLMMutexGuard g(mutex);
  fidState.DumpFidDescs(stream, connNum);
}

ZARNUUID KOLMProxyConn::Root() {
  KOLMMutexGuard g(mutex);
  return fidState.rootObj;
}

bool KOLMProxyConn::WarnIfServerIP(const char* ip) {
  KOLMMutexGuard g(mutex);
  if (server.peerAddr[0] == '\0' || strcmp(server.peerAddr, ip) != 0) {
    return false;
  }
  Warning("PROXY: %s: closing conn: server ip %s not reachable\n", name, ip);
  return true;
}

bool KOLMProxyConn::IsEncrypted(std::string* version, std::string* cipher) {
  KOLMMutexGuard g(mutex);
  if (server.fd < 0) {
    return false;
  }
  return server.sock.IsEncrypted(version, cipher);
}

TSK_ReturnStatus KOLMProxyConn::ForwardRpc(const ZARNUUID& root, const std::string& request,
                                           const std::string& json, std::string* reply,
                                           bool* unsent) {
  KOLMMutexGuard g(mutex);
  const KOLMClock::time_point start = KOLMGetTimeSteady();
  reply->clear();
  if (unsent != nullptr) {
    *unsent = false;
  }
  if (server.fd >= 0 && (reconnectRequested != 0 || serverReaderStopped != 0)) {
    // The server side went away while the connection was idle.
    CloseServerEndpoint();
    if (unsent != nullptr) {
      *unsent = true;
    }
    return TSK_NOT_CONNECTED;
  }
  TSK_ReturnStatus status = TSK_OK;
  if (server.fd < 0) {
    reconnectRequested = 1;
    fidState.versionMsize = 65536;
    snprintf(fidState.version, sizeof fidState.version, "%s", "9P2000.L");
    dialect = KOLMProxyDialect_X;
    fidState.rootObj = root;
    int err = -1;
    if (!CheckConnectAndRecover(true, false, &err)) {
      status = KOLMWrapErrno(err < 0 ? ENOLINK : err);
    }
  }
  if (status == TSK_OK) {
    status = ExchangeRpc(json, reply);
    if (status != TSK_OK) {
      Warning("PROXY: %s: Failed to process rpc req '%s': %s\n", name, request.c_str(),
              TSK_ReturnStatusToString(status));
    }
  }
  const double sec = SecondsBetween(start, KOLMGetTimeSteady());
  if (sec >= 5.0) {
    Warning("PROXY_SLOW: %s: RPC %s took %.1f sec\n", name, request.c_str(), sec);
  }
  return status;
}

bool KOLMProxyConn::RpcConnUsable() {
  KOLMMutexGuard g(mutex);
  return rpcConn != 0 && server.fd >= 0 && exitRequested == 0 && reconnectRequested == 0 &&
         serverReaderStopped == 0 && connectEnabled != 0;
}
