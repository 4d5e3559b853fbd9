// p9_serve: serves one store over 9P on a loopback TCP port, for the
// process-level 9P tests.
//
// Stand-in: in the product the gateway accepts 9P connections, answers
// TSETROOTMCSUUID and hands each to the controller, which passes it to the
// owning server's Accept9PConnection; the daemon's local listener takes that
// part over later. Until then this program opens (formatting it first when
// the directory holds none) the store in a directory, starts its server, and
// hands every connection it accepts on 127.0.0.1 straight to
// Accept9PConnection. A store without a volume gets one, "vol0", the
// volume the attach name "<root UUID>:default" opens. The store's root UUID is kept in a file of
// the directory, "p9-serve-root", since nothing here discovers stores.
//
//   p9_serve DIR [PORT [syncWrites=0]]
//
// syncWrites=0 opens the store with the server's syncWrites parameter off
// (for benchmarks); it is on otherwise.
//
// Prints "p9_serve: listening on 127.0.0.1:<port>" once it serves; SIGTERM or
// SIGINT stops the server (every connection closed) and ends the program
// with status 0.

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "kolm/fsck/format.h"
#include "kolm/hostlib/platform.h"
#include "kolm/manager/manager.h"
#include "kolm/p9/p9_server.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/resource_manager.h"
#include "kolm/runtime/socket_helpers.h"
#include "kolm/runtime/uuid.h"
#include "kolm/server/server.h"
#include "kolm/storage/manager_cache.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/volume.h"

namespace {

// The 9P admission budget of the process.
constexpr uint64_t k9PMemoryBytes = 256ull << 20;
// Connections are set up on this manager; their own managers are chosen
// per connection.
constexpr int kAcceptManager = 1;

struct Serve {
  std::string dir;
  uint16_t port = 0;
  bool syncWrites = true;
  int listenFd = -1;
  KOLMPlatform platform;
  std::unique_ptr<KOLMManager> manager;
  std::unique_ptr<KOLMResourceManager> admission;
  KOLMServer* server = nullptr;
  KOLM9PServerNS::P9Server* p9 = nullptr;
  std::atomic<uint64_t> nextConnId{1};
  std::atomic<int> accepting{0};  // hand-over fibers still running
  KOLMBaton stop;
  std::thread acceptor;
  std::thread signals;
  int status = 0;
};

Serve* g = nullptr;

// The stop signals land in a pipe through a handler, so a thread that does
// not block them (a sanitizer's own thread, started before main) cannot be
// ended by their default action.
int gSignalPipe[2] = {-1, -1};

void OnStopSignal(int) {
  const char byte = 's';
  [[maybe_unused]] const ssize_t n = write(gSignalPipe[1], &byte, 1);
}

void Fail(const char* what, TSK_ReturnStatus status) {
  fprintf(stderr, "p9_serve: %s: %s\n", what, TSK_ReturnStatusToString(status));
  fflush(stderr);
  _exit(1);
}

KOLMParam StoreParam() {
  KOLMParam p;
  p.dir = g->dir;
  p.metaStoreNumBytes = 16ull << 20;
  p.dcsMetaStoreNumBytes = 4ull << 20;
  p.dataStoreNumBytes = 266338304ull;  // one bitmap span
  p.oneChunkNumBytes = 4ull << 30;
  p.syncWrites = g->syncWrites;
  return p;
}

std::string RootFile() { return g->dir + "/p9-serve-root"; }

// The store's root UUID, formatting a new store when the directory has none.
ZARNUUID OpenOrFormat() {
  ZARNUUID uuid;
  std::ifstream in(RootFile());
  std::string text;
  if (in >> text && KOLMUUIDParse(text.c_str(), &uuid)) {
    return uuid;
  }
  KOLMServer* server = nullptr;
  TSK_ReturnStatus status =
      KOLMServer::Allocate(g->manager.get(), ZARNUUID{}, StoreParam(), &server);
  if (status != TSK_OK) {
    Fail("allocate for format", status);
  }
  FILE* out = tmpfile();
  status = KOLMFormat::CreateInstance(server, out);
  fclose(out);
  if (status != TSK_OK) {
    Fail("format", status);
  }
  uuid = server->GetUUID();
  server->Stop();
  delete server;
  char buf[KOLMUUIDTextBufferSize];
  KOLMUUIDUnparse(uuid, buf);
  // Written after the store is complete: a crash before leaves no name.
  const std::string tmp = RootFile() + ".tmp";
  std::ofstream(tmp) << buf << "\n";
  if (rename(tmp.c_str(), RootFile().c_str()) != 0) {
    Fail("root file", TSK_FAILURE);
  }
  return uuid;
}

void Accept() {
  for (;;) {
    sockaddr_storage addr = {};
    socklen_t len = sizeof addr;
    const int fd = accept(g->listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (fd < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // the listener was shut down
    }
    KOLMSockSetNoDelay(fd);
    const uint64_t connId = g->nextConnId++;
    g->accepting++;
    KOLMFiber_CreateOn(
        kAcceptManager,
        [fd, addr, connId] {
          g->p9->Accept9PConnection(fd, reinterpret_cast<const sockaddr*>(&addr), connId);
          g->accepting--;
        },
        "p9-serve-accept", true);
  }
}

// Waits for SIGTERM or SIGINT, then ends the accepting before the stop.
void WaitForSignal() {
  // This thread takes the signals the others block.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  char byte = 0;
  while (read(gSignalPipe[0], &byte, 1) != 1) {
  }
  shutdown(g->listenFd, SHUT_RDWR);
  g->acceptor.join();
  g->stop.Post();
}

void Main() {
  g->manager = std::make_unique<KOLMManager>();
  g->manager->params.blockCacheNumBlks = 32768;
  g->manager->params.useMoreCpus = true;
  g->manager->platform = &g->platform;
  KOLMSetManager(g->manager.get());
  TSK_ReturnStatus status = g->manager->cache->Init(g->manager.get());
  if (status == TSK_OK) {
    status = g->manager->InitTupleCacheAdmission();
  }
  if (status != TSK_OK) {
    Fail("manager", status);
  }
  g->admission = std::make_unique<KOLMResourceManager>(
      "9PAdmCtrlMgr", KOLMStat_AdmCtrlBlocked9PReqCount, KOLMStat_AdmCtrlBlocked9PReqTime);
  // Per-manager pools: with the whole budget as one transfer, the manager
  // holding it keeps it while busy and the other managers' connections
  // wait for its idle release (seconds under a load on many connections).
  g->admission->Init(k9PMemoryBytes, 0, {}, false);
  KOLMSetMemoryManager(g->admission.get());
  KOLM9PServerNS::InstallP9ServerFactory();

  const ZARNUUID uuid = OpenOrFormat();
  status = KOLMServer::Allocate(g->manager.get(), uuid, StoreParam(), &g->server);
  if (status != TSK_OK) {
    Fail("allocate", status);
  }
  status = g->server->Start();
  if (status != TSK_OK) {
    Fail("start", status);
  }
  g->p9 = KOLM9PServerNS::GetP9Server(g->server);
  // A store without a volume gets its first, the one "default" attaches to
  // (also when the process ended between the format and here).
  ZARNUUID first;
  uint64_t firstSnap = 0;
  if (KOLMVolume::GetDefault(g->server, &first, &firstSnap) == TSK_NOT_FOUND) {
    KOLMVolumeConfig config;
    config.name = "vol0";
    status = g->server->GetVolLib()->Create(config, &first);
    if (status != TSK_OK) {
      Fail("first volume", status);
    }
  }

  status = KOLMSockServerPosixInit(true, &g->port, &g->listenFd);
  if (status != TSK_OK) {
    Fail("listen", status);
  }
  g->acceptor = std::thread(Accept);
  g->signals = std::thread(WaitForSignal);
  printf("p9_serve: listening on 127.0.0.1:%u\n", static_cast<unsigned>(g->port));
  fflush(stdout);

  g->stop.Wait();
  while (g->accepting.load() != 0) {
    KOLMFiber_Usleep(1000);
  }
  g->server->Stop();
  g->status = g->server->StopStatus() == TSK_OK ? 0 : 1;
  delete g->server;
  g->server = nullptr;
  close(g->listenFd);
  KOLMSetMemoryManager(nullptr);
  g->admission->Exit();
  g->manager->ExitTupleCacheAdmission();
  g->manager->cache->Exit();
  KOLMSetManager(nullptr);
  KOLMFiber_RequestExit();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s DIR [PORT [syncWrites=0]]\n", argv[0]);
    return 2;
  }
  g = new Serve;
  g->dir = argv[1];
  g->port = argc > 2 ? static_cast<uint16_t>(atoi(argv[2])) : 0;
  if (argc > 3) {
    if (std::string(argv[3]) != "syncWrites=0") {
      fprintf(stderr, "%s: unknown option %s\n", argv[0], argv[3]);
      return 2;
    }
    g->syncWrites = false;
  }
  // Only the signal thread takes the stop signals; wherever one lands, its
  // handler hands it to that thread.
  if (pipe2(gSignalPipe, O_CLOEXEC) != 0) {
    Fail("signal pipe", TSK_FAILURE);
  }
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  if (!KOLMFiber_Init(8, false, true, false)) {
    Fail("fiber runtime", TSK_FAILURE);
  }
  KOLMFiber_CreateOn(0, Main, "p9-serve-main", true);
  KOLMFiber_RunLoop();
  g->signals.join();
  KOLMFiber_Exit();
  const int status = g->status;
  delete g;
  return status;
}
