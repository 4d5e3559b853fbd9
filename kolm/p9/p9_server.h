// P9Server: the 9P server of one server instance. It takes over the 9P
// connections handed to it, keeps them in order of acceptance, watches their
// requests for slowness, owns the store's POSIX lock table, collects the
// connections' statistics and closes them all, waiting for each, when the
// server stops. Made by the server's Init through the factory that
// InstallP9ServerFactory installs, started by Start (Init), ended by Stop
// (Exit), destroyed by the server's Exit.
//
// Thread-safe: `mutex` ("9p-server") guards conns, numConns and exiting; the
// lock table has a mutex of its own ("9p-server-rcrd"), taken alone. Lock
// order: this mutex, then a connection's, then its P9Conn's. Messages start
// with "9PSRVR: " and the server's name.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <vector>

#include "kolm/p9/p9_lock_table.h"
#include "kolm/p9/p9_server_conn.h"
#include "kolm/p9/wire/p9_stats.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"
#include "kolm/server/server.h"

class KOLMFiber;

namespace KOLM9PServerNS {

// The limits of the watchers; tests shorten them.
struct P9ServerLimits {
  // A request outstanding longer than this is warned about.
  double slowCmdSec = 5.0;
  // A request outstanding this long ends the process.
  uint32_t cmdFatalSec = 1200;
  // Connections not closed this long after Exit began end the process.
  uint32_t quiesceSec = 1200;
  // The slow-request watcher's period.
  int warnIntervalMs = 1000;
};

class P9Server : public KOLMServer::P9Server {
 public:
  // The clock of the slow-request watcher (the frames' receive times are on
  // the steady clock); tests replace it.
  using ClockFn = KOLMClock::time_point (*)();

  explicit P9Server(KOLMServer* server);
  // Unlinks any connection still listed without destroying it.
  ~P9Server() override;
  P9Server(const P9Server&) = delete;
  P9Server& operator=(const P9Server&) = delete;

  // Logs the start and starts the slow-request watcher on the caller's
  // fiber manager. TSK_OK. On a fiber.
  TSK_ReturnStatus Init() override;
  // Ends the watcher, closes every connection and waits until each has shut
  // down, then frees every lock. Again, or without Init, nothing is left to
  // do. TSK_OK. On a fiber.
  TSK_ReturnStatus Exit() override;

  // Takes over a connected descriptor (the gateway accepted it and handed it
  // on): lists a connection for it and initialises it. On failure the
  // connection is shut down, the descriptor closed, and Init's status
  // returned. On a fiber.
  TSK_ReturnStatus Accept9PConnection(int fd, const sockaddr* peer, unsigned long connId);
  // A new connection, listed, on a fiber manager chosen for it.
  P9ServerConn* ConnectionAlloc(int fd, const sockaddr* peer, unsigned long connId);
  // Gives back the connection's fiber manager, exits, unlists and destroys it.
  void ConnectionShutdown(P9ServerConn* c);
  // Appends one entry per connection, in order of acceptance, to `connStats`
  // (a volume statistics record's list): copies, valid after the
  // connections go.
  void PopulateVolStats(std::vector<P9ConnStat>* connStats) override;

  // The slow-request watcher's body, on warnFiber.
  void WarnSlowCmdsLoop();

  // ---- the lock table ----
  TSK_ReturnStatus HandlePosixLock(const P9LockObject& key, const P9LockEntry& request,
                                   bool* blocked) {
    return lockTable.HandlePosixLock(key, request, blocked);
  }
  void ClearLockEntries(const ZARNUUID& volume, uint64_t snapId, uint64_t objId,
                        const void* conn = nullptr) {
    lockTable.ClearLockEntries(volume, snapId, objId, conn);
  }
  void FreeAllLockEntries() { lockTable.FreeAllLockEntries(); }

  // ---- test seams, set before connections arrive ----
  void SetLimitsForTest(const P9ServerLimits& limits) { limits_ = limits; }
  void SetClockForTest(ClockFn now) { clock_ = now != nullptr ? now : &KOLMGetTimeSteady; }
  const P9ServerLimits& limits() const { return limits_; }
  KOLMClock::time_point Now() const { return clock_(); }

  KOLMServer* server;
  KOLMMutex mutex;    // "9p-server"
  KOLMCond connCond;  // a connection left conns
  uint64_t numConns = 0;
  P9ServerConnList conns;
  // The store's POSIX locks, under their own mutex "9p-server-rcrd".
  P9LockTable lockTable;
  KOLMFiber* warnFiber = nullptr;
  KOLMCond warnCond;  // wakes the watcher at exit
  bool exiting = false;

 private:
  P9ServerLimits limits_;
  ClockFn clock_ = &KOLMGetTimeSteady;
};

// Makes every later KOLMServer::Init create a P9Server. Called once by the
// process's start-up (the serving programs), before any server is made.
void InstallP9ServerFactory();
// The 9P server of a server made after InstallP9ServerFactory; null without.
P9Server* GetP9Server(KOLMServer* server);

}  // namespace KOLM9PServerNS
