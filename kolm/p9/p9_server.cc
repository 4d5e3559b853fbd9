// P9Server: accepting, listing, watching and stopping the connections.

#include "kolm/p9/p9_server.h"

#include <memory>

#include "kolm/platform/log.h"
#include "kolm/runtime/fiber.h"

namespace KOLM9PServerNS {

namespace {

// A fid count worth a line, and the step between two such lines.
constexpr uint64_t kNumFidsStep = 5000;
// Exit's wait for one connection to leave.
constexpr int kConnWaitMSec = 10000;

const char* Plural(uint64_t n) { return n >= 2 ? "s" : ""; }

}  // namespace

P9Server::P9Server(KOLMServer* srv) : server(srv) { mutex.SetName("9p-server"); }

P9Server::~P9Server() {
  // Exit has emptied the list; anything left is not ours to destroy.
  KOLMMutexGuard guard(mutex);
  conns.clear();
  numConns = 0;
}

TSK_ReturnStatus P9Server::Init() {
  Log("9PSRVR: %s: 9P server init\n", server->GetName());
  if (warnFiber == nullptr) {
    exiting = false;
    warnFiber = KOLMFiber_CreateOn(
        -1, [this] { WarnSlowCmdsLoop(); }, std::string(server->GetName()) + "-9p-warn");
  }
  return TSK_OK;
}

TSK_ReturnStatus P9Server::Accept9PConnection(int fd, const sockaddr* peer, unsigned long connId) {
  P9ServerConn* c = ConnectionAlloc(fd, peer, connId);
  const TSK_ReturnStatus status = c->Init();
  if (status != TSK_OK) {
    ConnectionShutdown(c);
  }
  return status;
}

P9ServerConn* P9Server::ConnectionAlloc(int fd, const sockaddr* peer, unsigned long connId) {
  auto* c = new P9ServerConn(this, fd, peer, connId);
  {
    KOLMMutexGuard guard(mutex);
    conns.push_back(*c);
    numConns++;
  }
  const int mgrIndex = static_cast<int>(server->SelectFiberManager(false));
  {
    // The statistics read it under the mutex.
    KOLMMutexGuard guard(mutex);
    c->mgrIndex = mgrIndex;
  }
  return c;
}

void P9Server::ConnectionShutdown(P9ServerConn* c) {
  if (c->mgrIndex >= 0) {
    server->ReleaseFiberManager(static_cast<uint32_t>(c->mgrIndex), false);
  }
  c->Exit();
  {
    KOLMMutexGuard guard(mutex);
    conns.erase(conns.iterator_to(*c));
    numConns--;
    connCond.Signal(&mutex);
    // Still under the mutex, so that Exit, which waits for it, returns after
    // this line: nothing of the server is touched after the unlock.
    Log("9PSRVR: %s: %zu connection%s left.\n", server->GetName(), static_cast<size_t>(numConns),
        Plural(numConns));
  }
  delete c;
}

TSK_ReturnStatus P9Server::Exit() {
  if (warnFiber != nullptr) {
    {
      KOLMMutexGuard guard(mutex);
      exiting = true;
      warnCond.Signal(&mutex);
    }
    warnFiber->Join();
    warnFiber = nullptr;
  }
  {
    KOLMMutexGuard guard(mutex);
    // Each connection leaves through the shutdown its socket's report of
    // the close starts, once its frames in flight are gone.
    for (P9ServerConn& c : conns) {
      c.Close();
    }
    static unsigned foundSite = 0;
    const KOLMClock::time_point start = KOLMGetTimeSteady();
    while (!conns.empty()) {
      if (KOLMGetTimeElapsedSec(start) < static_cast<float>(limits_.quiesceSec)) {
        LogThrottled(&foundSite, "9PSRVR: %s: found %u connection%s\n", server->GetName(),
                     static_cast<unsigned>(numConns), Plural(numConns));
        connCond.WaitForMSec(&mutex, kConnWaitMSec);
        continue;
      }
      for (P9ServerConn& c : conns) {
        Warning("9PSRVR: %s: conn %s not quiesced.\n", server->GetName(), c.idStr);
        c.LogOutstandingCmds();
      }
      Panic("9PSRVR: %s: Failed to quiesce 9p conns in %u sec.\n", server->GetName(),
            limits_.quiesceSec);
    }
  }
  FreeAllLockEntries();
  return TSK_OK;
}

void P9Server::PopulateVolStats(std::vector<P9ConnStat>* connStats) {
  KOLMMutexGuard guard(mutex);
  for (P9ServerConn& c : conns) {
    connStats->emplace_back();
    c.PopulateConnStats(&connStats->back());
  }
}

void P9Server::WarnSlowCmdsLoop() {
  uint64_t maxFids = 0;
  uint64_t reported = 0;
  KOLMMutexGuard guard(mutex);
  while (!exiting) {
    if (warnCond.WaitForMSec(&mutex, limits_.warnIntervalMs)) {
      Log("9PSRVR: %s: warn slow cmd fiber exiting.\n", server->GetName());
      break;
    }
    uint64_t total = 0;
    for (P9ServerConn& c : conns) {
      uint32_t numFids = 0;
      c.WarnSlowCmds(&numFids);
      total += numFids;
    }
    maxFids = std::max(maxFids, total);
    if (total >= reported + kNumFidsStep) {
      Warning("SERVER_WARN: %s: numFidsTotal=%lu\n", server->GetName(), total);
      reported = total / kNumFidsStep * kNumFidsStep;
    }
  }
  if (maxFids >= kNumFidsStep) {
    Warning("SERVER_WARN: %s: numFidsMax=%lu\n", server->GetName(), maxFids);
  }
}

void InstallP9ServerFactory() {
  KOLMServer::SetP9ServerFactory(
      [](KOLMServer* server) { return std::make_unique<P9Server>(server); });
}

P9Server* GetP9Server(KOLMServer* server) { return dynamic_cast<P9Server*>(server->GetP9Server()); }

}  // namespace KOLM9PServerNS
