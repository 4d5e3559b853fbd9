/*
 * Starts and stops the parts of one process in dependency order and turns POSIX signals into an
 * orderly exit. Init loads the settings into params first, since the later steps read them, then
 * brings up platform, cache, memory budget, discovery, controller and, in a daemon, the control
 * server, gateway and proxy. Exit takes these down with the proxy first and the platform near the
 * end. An exit signal travels from the handler through a flag and an eventfd to DrainSignalFd,
 * which calls RequestExit; that wakes WaitForExit. The handlers share the file-level atomics with
 * manager 0's loop, and the started flags tell Exit whether to stop the cache and the platform.
 */
#include "kolm/manager/manager.h"

#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "kolm/hostlib/platform.h"
#include "kolm/manager/control_client.h"
#include "kolm/manager/controller.h"
#include "kolm/manager/ctrl_server.h"
#include "kolm/manager/discovery.h"
#include "kolm/manager/manager_proxy_host.h"
#include "kolm/manager/manager_shm_ops.h"
#include "kolm/p9/p9_gux_context.h"
#include "kolm/p9/p9_server.h"
#include "kolm/platform/log.h"
#include "kolm/platform/log_level.h"
#include "kolm/policy/zarn_directory_linux.h"
#include "kolm/policy/zarn_info_tree_linux.h"
#include "kolm/policy/zarn_policy_lib.h"
#include "kolm/proxy/gateway.h"
#include "kolm/proxy/proxy.h"
#include "kolm/proxy/proxy_shm.h"
#include "kolm/runtime/cert_thumbprints.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/log_setup.h"
#include "kolm/runtime/resource_manager.h"
#include "kolm/runtime/settings.h"
#include "kolm/runtime/socket_helpers.h"
#include "kolm/runtime/util.h"
#include "kolm/server/server.h"
#include "kolm/storage/manager_cache.h"

namespace {

constexpr double kMiB = 1048576.0;

// What the signal handlers see: the manager while it is set, the eventfd that
// manager 0's loop reads, and the requests not yet handled there.
std::atomic<KOLMManager*> gSignalManager{nullptr};
// -1 until the first SignalInit creates the eventfd; PokeSignalFd does nothing while it is
// negative.
std::atomic<int> gSignalFd{-1};
// A latch, not a count: several exit signals that arrive before the loop runs end in one
// RequestExit.
std::atomic<bool> gExitSignalled{false};
std::atomic<bool> gFlushSignalled{false};
std::atomic<uint64_t> gSignalCount{0};

void WriteStdout(const char* text) {
  ssize_t n = write(STDOUT_FILENO, text, strlen(text));
  (void)n;
}

void PokeSignalFd() {
  const int fd = gSignalFd.load(std::memory_order_acquire);
  if (fd >= 0) {
    const uint64_t one = 1;
    // An eventfd takes exactly 8 bytes and adds them to its counter. The descriptor is
    // non-blocking, so the handler cannot hang here. The result can be ignored: the request itself
    // is in the flags, and a counter too full to write is already readable.
    ssize_t n = write(fd, &one, sizeof one);
    (void)n;
  }
}

void CrashSignal(int sig, siginfo_t* info) {
  psiginfo(info, "");
  Panic("\nUnhandled signal %d\n", sig);
}

// Runs on manager 0's loop whenever the eventfd is readable.
void DrainSignalFd(int fd) {
  uint64_t value = 0;
  // Reading resets the counter to zero, so the loop is not woken again for the same poke. It must
  // come before the flags are exchanged: a signal that lands in between pokes again, while the
  // opposite order could swallow the wake-up of a flag set just after its exchange.
  ssize_t n = read(fd, &value, sizeof value);
  (void)n;
  if (gFlushSignalled.exchange(false)) {
    KOLMPlatform::TraceFlush();
  }
  if (gExitSignalled.exchange(false)) {
    // Null once Exit has cleared the manager; the request is then dropped, as nothing is left to
    // stop.
    if (KOLMManager* m = gSignalManager.load(std::memory_order_acquire)) {
      Log("MNGR: exit signal received\n");
      m->RequestExit();
    }
  }
}

}  // namespace

void KOLMManagerDaemonSignalHandler(int sig, siginfo_t* info, void* context) {
  switch (sig) {
    case SIGINT:
    case SIGTERM:
      // The pointer is cleared near the end of Exit, so a second SIGTERM during the shutdown still
      // takes the normal path below; this message appears once there is no manager, and the signal
      // is not counted.
      if (gSignalManager.load(std::memory_order_acquire) == nullptr) {
        WriteStdout("Exit already requested.\n");
        return;
      }
      gSignalCount.fetch_add(1, std::memory_order_relaxed);
      // The flag is stored before the poke. If the loop woke first, it would find no flag and the
      // request would wait for the next signal.
      gExitSignalled.store(true, std::memory_order_release);
      PokeSignalFd();
      return;
    case SIGUSR1:
      gFlushSignalled.store(true, std::memory_order_release);
      PokeSignalFd();
      return;
    case SIGILL:
    case SIGABRT:
    case SIGBUS:
    case SIGFPE:
      CrashSignal(sig, info);
    default:
      return;
  }
}

void KOLMManagerToolSignalHandler(int sig, siginfo_t* info, void* context) {
  switch (sig) {
    case SIGILL:
    case SIGABRT:
    case SIGBUS:
    case SIGFPE:
      CrashSignal(sig, info);
    default:
      return;
  }
}

uint64_t KOLMManagerSignalCount() { return gSignalCount.load(); }

KOLMManager::KOLMManager()
    : controller(std::make_unique<KOLMController>(this)),
      ownPlatform(std::make_unique<KOLMPlatform>()),
      proxyHost(std::make_unique<KOLMManagerProxyHost>(this)),
      proxy(std::make_unique<KOLMProxy>(proxyHost.get())),
      shmOps(std::make_unique<KOLMManagerShmOps>(this)),
      gateway(std::make_unique<KOLM9PGatewayNS::GatewayServer>()),
      ctrlServer(std::make_unique<KOLMControlNS::CtrlServer>()),
      ctrlClient(std::make_unique<KOLMControlClient>()),
      admCtrl9P(std::make_unique<KOLMResourceManager>(
          "9PAdmCtrlMgr", KOLMStat_AdmCtrlBlocked9PReqCount, KOLMStat_AdmCtrlBlocked9PReqTime)),
      watchedStats({{22, 0, false},
                    {23, 0, true},
                    {24, 0, false},
                    {25, 0, true},
                    {26, 0, false},
                    {27, 0, true},
                    {28, 0, false},
                    {29, 0, true}}),
      discovery(std::make_unique<KOLMDiscovery>()) {
  // Init starts the platform only while this still points at ownPlatform, so a replacement put
  // here is neither started nor stopped by the manager.
  platform = ownPlatform.get();
  mutex_.SetName("KOLMManager");
  vmContextLock_.SetName("vm-contexts");
  statLoopLock_.SetName("stat-loop");
}

KOLMManager::~KOLMManager() {
  // The parts are released by hand because they hold raw pointers to each other: the proxy and the
  // gateway were given proxyHost.get(), so proxyHost must outlive both, and reverse declaration
  // order would not state that plainly.
  admCtrl9P.reset();
  admCtrlTupleCache.reset();
  proxy.reset();
  // Compared first so that operations installed by someone else stay in place.
  if (KOLMProxyShm_Ops() == shmOps.get()) {
    KOLMProxyShm_SetOps(nullptr);  // also when Exit never ran
  }
  gateway.reset();
  ctrlClient.reset();
  ctrlServer.reset();
  cache.reset();
  controller.reset();
  discovery.reset();
  thumbprints.reset();
  commands.clear();
  KOLMSetGuxContextLookup(nullptr);  // also when Exit never ran
  vmContexts_.clear();
  proxyHost.reset();
  // A platform that is not the manager's own is left untouched; the pointer is cleared just when
  // it would dangle after the reset below.
  if (platform == ownPlatform.get()) {
    platform = nullptr;
  }
  ownPlatform.reset();
}

TSK_ReturnStatus KOLMFlagFromSettings(const KOLMSettings& settings, const char* name, bool* flag) {
  std::string value;
  if (!settings.GetString(name, &value)) {
    return TSK_OK;
  }
  // The text is compared exactly, so "01" or "true" is refused, and *flag keeps its earlier value.
  if (value != "0" && value != "1") {
    Warning("MNGR: %s must be 0 or 1, not '%s'\n", name, value.c_str());
    return TSK_BAD_PARAM;
  }
  *flag = value == "1";
  return TSK_OK;
}

TSK_ReturnStatus KOLMSyncWritesFromSettings(const KOLMSettings& settings, bool* syncWrites) {
  return KOLMFlagFromSettings(settings, "syncWrites", syncWrites);
}

// Every process context is a manager's (its constructor is protected).
KOLMManager* KOLMGetManager() { return static_cast<KOLMManager*>(KOLMGetProcessContext()); }

void KOLMSetManager(KOLMManager* manager) {
  KOLMSetProcessContext(manager);
  // The signal handlers read this separate atomic copy instead of the process context. Passing
  // null therefore also switches the daemon handler to its "already requested" answer.
  gSignalManager.store(manager, std::memory_order_release);
}

TSK_ReturnStatus KOLMStoreDirFromSettings(const KOLMSettings& settings, const std::string& workDir,
                                          std::string* storeDir) {
  // Cleared before any check, so each failing path leaves the result empty rather than with an old
  // directory.
  storeDir->clear();
  std::string value;
  // An empty value counts as unset.
  if (!settings.GetString("storeDir", &value) || value.empty()) {
    return TSK_OK;
  }
  std::string path = value;
  // With workDir "/var/k", the value "stores" becomes "/var/k/stores"; with an empty workDir it
  // becomes "./stores". An absolute value is used as it is.
  if (path.front() != '/') {
    path = (workDir.empty() ? std::string(".") : workDir) + "/" + path;
  }
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    // Saved at once, because the logging below may change errno before it is read again.
    const int err = errno;
    if (err == ENOENT) {
      Warning("MNGR: storeDir '%s' does not exist\n", path.c_str());
    } else {
      Warning("MNGR: storeDir '%s' cannot be used: %s\n", path.c_str(), strerror(err));
    }
    return err == ENOENT ? TSK_NOT_FOUND : KOLMWrapErrno(err);
  }
  if (!S_ISDIR(st.st_mode)) {
    Warning("MNGR: storeDir '%s' is not a directory\n", path.c_str());
    return TSK_BAD_PARAM;
  }
  *storeDir = path;
  return TSK_OK;
}

KOLMPlatformOptions KOLMManager::PlatformOptions() const {
  KOLMPlatformOptions o;
  o.workDir = params.dir;
  o.storeDir = params.StoreDir();
  o.useODirect = unbuf;
  o.daemon = IsDaemon();
  o.serverRole = serverRole;
  o.proxyRole = proxyRole;
  return o;
}

std::string KOLMManager::ControlSocketPath(const std::string& suffix) const {
  if (params.socket.empty() || params.socket == "default") {
    std::string path;
    KOLMSockGetDefaultControlSockPath(&path, suffix);
    return path;
  }
  // The suffix is appended to the whole path: "/run/k.sock" with "-rpc" gives "/run/k.sock-rpc".
  return params.socket + suffix;
}

// ---- life ----

TSK_ReturnStatus KOLMManager::Init() {
  TSK_ReturnStatus status = TSK_OK;
  auto fail = [](TSK_ReturnStatus s) {
    Log("MNGR: init failed: %s\n", TSK_ReturnStatusToString(s));
    return s;
  };
  if (IsDaemon()) {
    StartTraceInitFiber();
    if (serverRole) {
      statLoopFiber_ = KOLMFiber_CreateOn(-1, [this] { StatLogLoop(); }, "stat-loop");
    }
  }
  KOLMRandomInit();
  FeatureState_Init();
  // Set before SignalInit installs the handlers; with no manager in place, an early SIGTERM would
  // be answered as if the exit had already happened.
  KOLMSetManager(this);
  SetLogLevel("all", verbose);
  // Process settings of the work directory (the ICAP server's place among them).
  if ((status = KOLMSettings_LoadWorkDir(params.dir)) != TSK_OK) {
    return fail(status);
  }
  // Every server and store command takes its store paths from the params.
  if ((status = KOLMStoreDirFromSettings(*KOLMSettings_Get(), params.dir, &params.storeDir)) !=
      TSK_OK) {
    return fail(status);
  }
  if ((status = KOLMSyncWritesFromSettings(*KOLMSettings_Get(), &params.syncWrites)) != TSK_OK) {
    return fail(status);
  }
  if (!params.syncWrites) {
    Log("MNGR: syncWrites 0: writes are answered before they are on stable storage; a "
        "client's fsync makes them durable\n");
  }
  if ((status = KOLMFlagFromSettings(*KOLMSettings_Get(), "backgroundWriteBack",
                                     &params.backgroundWriteBack)) != TSK_OK) {
    return fail(status);
  }
  if (params.backgroundWriteBack) {
    Log("MNGR: backgroundWriteBack 1: the logical log writes back beside its group commits\n");
  }
  // The host's information tree (option records, CPU and disk statistics).
  if ((status = ZarnLinuxInfoTree_InstallDefault()) != TSK_OK) {
    return fail(status);
  }
  // The cluster directory as the capacity helpers read it (this host alone).
  if ((status = ZarnLinuxDirectory_InstallDefault()) != TSK_OK) {
    return fail(status);
  }
  // The policy conversion library at the path the settings name (loaded at first use).
  ZarnPolicyLibrary_UsePath(
      KOLMSettings_Get()->GetString(kZarnQoltLibrarySetting, kZarnQoltLibraryDefault));

  // FaultInjInit runs only if SignalInit succeeded, and both come before the cache starts, so a
  // chosen crash point is in params by then.
  if ((status = SignalInit()) != TSK_OK || (status = FaultInjInit()) != TSK_OK) {
    return fail(status);
  }
  if (platform != nullptr && platform == ownPlatform.get()) {
    platform->onHost = onHost;
    // Set before the call, so that Exit also cleans up after an Init that failed halfway.
    // cacheStarted_ follows the same rule.
    platformStarted_ = true;
    if ((status = platform->Init(PlatformOptions())) != TSK_OK) {
      return fail(status);
    }
  }
  // Tools and server daemons get the cache; a proxy-only daemon runs without one, and its memory
  // budget reads no cache sizes.
  if (!IsDaemon() || serverRole) {
    cacheStarted_ = true;
    if ((status = cache->Init(this)) != TSK_OK || (status = InitTupleCacheAdmission()) != TSK_OK) {
      return fail(status);
    }
  }
  // Comes after the cache's Init because the budget of a server daemon subtracts the caches'
  // payload bytes.
  const int64_t budget = GetMemoryAvailableBytes();
  // The value is cast to unsigned below, where a negative budget would wrap to an enormous one;
  // zero is refused as well.
  if (budget <= 0) {
    Log("MNGR: memory budget of %ld bytes left for 9P: --numBytesReserved %lu is too small\n",
        static_cast<long>(budget), static_cast<unsigned long>(params.numBytesReserved));
    return fail(TSK_BAD_PARAM);
  }
  // In fixed mode the second argument is the whole budget; otherwise it is k9PGranule, 0x80000
  // bytes or 512 KiB.
  admCtrl9P->Init(static_cast<uint64_t>(budget),
                  params.useFixedMemSize ? static_cast<uint64_t>(budget) : k9PGranule, {},
                  params.useFixedMemSize);
  KOLMSetMemoryManager(admCtrl9P.get());
  if (IsDaemon() && (status = RefreshCertThumbprints()) != TSK_OK) {
    return fail(status);
  }
  if (RunsDiscovery() && (status = discovery->Init(this)) != TSK_OK) {
    return fail(status);
  }
  // A server's metadata dump ends with the discovery file of its directory.
  KOLMServer::SetBackendConfigFn([this](const ZARNUUID& root, bool domainRoot,
                                        const std::string& dir) {
    return discovery->GenFileBackendConfigFile(root, domainRoot, dir);
  });
  // fsckfix and runretry run whole lines through this interpreter.
  KOLMServer::SetManagerCmdFn([this](const std::string& line, bool expectFailure, FILE* out) {
    return HandleCmd(line, expectFailure, out);
  });
  // TSETVMCONTEXTID binds connections to the contexts that "crossfd" fills.
  KOLMSetGuxContextLookup([this](uint32_t id) { return FindGuxContext(id); });
  if (IsDaemon() && serverRole) {
    KOLM9PServerNS::InstallP9ServerFactory();
  }
  if (RunsDiscovery()) {
    // The servers of the process reach the controller from their first
    // placement on; a process without servers (proxy only) starts none.
    SetServerController(controller.get());
    SetTupleCacheFlushFn([this] { controller->SyncTupleCacheFlush(); });
    const ZARNUUID root = !IsDaemon() || serverRole ? rootUUID : ZARNUUID();
    if ((status = controller->Init(this, root)) != TSK_OK) {
      return fail(status);
    }
  }
  // Both JSON handlers are set before ctrlServer->Init, so that a request on a socket it opens
  // finds them in place.
  if (IsDaemon()) {
    ctrlServer->SetJsonControlHandler(
        [this](const std::string& request, std::string* reply) {
          HandleJsonControlCmd(request, reply);
        });
    ctrlServer->SetJsonRpcHandler(
        [this](const std::string& request, std::string* reply) { ProxyRpcCmd(request, reply); });
    if ((status = ctrlServer->Init(this, serverRole, proxyRole)) != TSK_OK) {
      return fail(status);
    }
    // The gateway and the proxy write back the ports they bind; servers
    // starting now copy the manager's parameters on other threads.
    proxyHost->TakeParams();
    if (serverRole && (status = gateway->Init(proxyHost.get())) != TSK_OK) {
      return fail(status);
    }
    if (proxyRole) {
      // Its shared-memory rings run commands on this process's connections.
      KOLMProxyShm_SetOps(shmOps.get());
      if ((status = proxy->Init()) != TSK_OK) {
        return fail(status);
      }
    }
  }
  if (!IsDaemon() && (status = ctrlClient->Init(params.socket)) != TSK_OK) {
    return fail(status);
  }
  KOLMUpdateProcessName(processName.c_str());
  Log("MNGR: module init done.\n");
  params.DumpGlobalParams();
  return TSK_OK;
}

void KOLMManager::WaitForExit() {
  if (!ExitRequested()) {
    exitBaton_.Wait();
  }
}

void KOLMManager::RequestExit() {
  // Stored before the baton is posted, so a fiber that wakes from WaitForExit sees ExitRequested()
  // return true.
  exitRequested_.store(true, std::memory_order_release);
  if (platform != nullptr) {
    platform->exitRequested = true;
  }
  exitBaton_.Post();
  // Runs on each call of RequestExit, so a second request runs it again; the function has to
  // tolerate that.
  if (exitFn_) {
    exitFn_();
  }
}

void KOLMManager::Exit() {
  // The trace loop ends early only when ExitRequested() is true. Without a request, this join
  // lasts until TraceInit gives a final answer or its retries run out.
  if (traceInitFiber_ != nullptr) {
    Log("MNGR: trace: Joining trace init fiber\n");
    traceInitFiber_->Join(false);
    traceInitFiber_ = nullptr;
    Log("MNGR: trace: Joined trace init fiber\n");
  }
  Log("MNGR: proxy: shutting down\n");
  proxy->Exit();
  if (KOLMProxyShm_Ops() == shmOps.get()) {
    KOLMProxyShm_SetOps(nullptr);
  }
  Log("MNGR: proxy: stopped\n");
  Log("MNGR: 9p gateway: shutting down\n");
  gateway->Exit();
  Log("MNGR: 9p gateway: stopped\n");
  ctrlClient->Close();
  Log("MNGR: control server: shutting down\n");
  ctrlServer->Exit();
  Log("MNGR: control server: stopped\n");
  Log("MNGR: controller: shutting down\n");
  controller->Exit();
  // The flush function calls into the controller, so it stays until the controller has stopped and
  // is removed before that object is destroyed.
  SetTupleCacheFlushFn(nullptr);
  SetServerController(nullptr);
  // No server connection looks contexts up any more.
  KOLMSetGuxContextLookup(nullptr);
  Log("MNGR: controller: stopped\n");
  Log("MNGR: discovery: shutting down\n");
  // Both functions capture this manager and the first one calls discovery, so they are withdrawn
  // before discovery stops.
  KOLMServer::SetBackendConfigFn(nullptr);
  KOLMServer::SetManagerCmdFn(nullptr);
  discovery->Exit();
  ZarnLinuxInfoTree_UninstallDefault();
  ZarnLinuxDirectory_UninstallDefault();
  ZarnPolicyLibrary_Install(nullptr);
  Log("MNGR: discovery: stopped\n");
  Log("MNGR: cache: shutting down\n");
  if (cacheStarted_) {
    cache->Exit();
    cacheStarted_ = false;
  }
  Log("MNGR: cache: stopped\n");
  // Each context gets its Exit call before erase destroys it through its unique_ptr; erase also
  // yields the next iterator.
  for (auto it = vmContexts_.begin(); it != vmContexts_.end(); it = vmContexts_.erase(it)) {
    it->second->Exit();
  }
  // Withdrawn before the controller behind it exits, and only if it is still this manager's.
  if (KOLMGetMemoryManager() == admCtrl9P.get()) {
    KOLMSetMemoryManager(nullptr);
  }
  admCtrl9P->Exit();
  ExitTupleCacheAdmission();
  if (platformStarted_) {
    platform->Exit();
    platformStarted_ = false;
  }
  StopStatLoop();
  KOLMPlatform::TraceExit();
  // Kept until the end so that code stopping above can still reach the manager through
  // KOLMGetManager().
  KOLMSetManager(nullptr);
  Log("MNGR: module exit done.\n");
}

// ---- Init's steps ----

TSK_ReturnStatus KOLMManager::SignalInit() {
  // One descriptor serves every manager the process creates in turn; a later one reuses it.
  if (gSignalFd.load() < 0) {
    // Kept for the life of the process: a late signal must never write to a reused descriptor.
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
      return KOLMWrapErrno(errno);
    }
    gSignalFd.store(fd, std::memory_order_release);
  }
  // Registered before the handler is installed, so the first poke already has a reader. The
  // callback captures nothing and finds the manager through gSignalManager, so it does not depend
  // on this object's lifetime.
  if (IsDaemon() && !signalsInstalled_) {
    KOLMFiber_RegisterEventCB(gSignalFd.load(), [] { DrainSignalFd(gSignalFd.load()); });
    signalsInstalled_ = true;
  }
  TSK_ReturnStatus status = KOLMRegisterSignalHandler(IsDaemon() ? KOLMManagerDaemonSignalHandler
                                                                 : KOLMManagerToolSignalHandler);
  if (status != TSK_OK) {
    return status;
  }
  // The mains block the exit signals until the handler is in place; a signal
  // that came meanwhile is delivered now.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return TSK_OK;
}

TSK_ReturnStatus KOLMManager::FaultInjInit() {
  if (IsDaemon() || !faultInjGiven) {
    return TSK_OK;
  }
  // Splits on runs of spaces and tabs: "  crashpoint   X " yields the two words "crashpoint" and
  // "X". Empty text yields none and is refused below.
  std::vector<std::string> words;
  size_t i = 0;
  while (i < faultInjArgs.size()) {
    while (i < faultInjArgs.size() && (faultInjArgs[i] == ' ' || faultInjArgs[i] == '\t')) {
      i++;
    }
    const size_t begin = i;
    while (i < faultInjArgs.size() && faultInjArgs[i] != ' ' && faultInjArgs[i] != '\t') {
      i++;
    }
    if (i > begin) {
      words.push_back(faultInjArgs.substr(begin, i - begin));
    }
  }
  if (words.size() != 2 || words[0] != "crashpoint") {
    return TSK_BAD_PARAM;
  }
  const KOLMCrashPoint point = KOLMStoreContext::StrToCrashPoint(words[1]);
  // Zero is the answer for a name that is no crash point.
  if (point == 0) {
    return TSK_BAD_PARAM;
  }
  params.crashPoint = point;
  return TSK_OK;
}

void KOLMManager::StartTraceInitFiber() {
  traceInitFiber_ = KOLMFiber_CreateOn(
      -1,
      [this] {
        KOLMBaton done;
        // A new thread inherits the signal mask of its creator, so the mask is changed just around
        // the creation and put back right after it.
        KOLMHelperThreadSignalMask();
        std::thread helper([this, &done] {
          KOLMThreadInit();
          TraceInitLoop();
          done.Post();
        });
        KOLMHelperThreadSignalUnmask();
        // Waiting on the baton parks this fiber, whereas join blocks the whole thread under it. By
        // the time join runs, the helper is nearly finished; join must still come before done goes
        // out of scope, since the helper uses it by reference.
        done.Wait();
        helper.join();
      },
      "trace_init");
}

void KOLMManager::TraceInitLoop() {
  Log("MNGR: Trace init fiber started.\n");
  const KOLMPlatformOptions options = PlatformOptions();
  uint32_t attempts = 1;
  TSK_ReturnStatus status = TSK_OK;
  while (!ExitRequested()) {
    // The shift turns megabytes into bytes: 64 becomes 67108864.
    status = KOLMPlatform::TraceInit(options, params.maxTraceFiles,
                                     params.maxTraceFileSizeMB << 20);
    // Only a missing directory is worth another try; success and any other failure end the loop.
    // The first try plus 120 retries, each after 20 steps of 100 ms, give about four minutes in
    // total.
    if (status != TSK_NOT_FOUND || attempts > kTraceInitMaxRetries) {
      break;
    }
    attempts++;
    // A helper thread, not a fiber: its sleep blocks no fiber manager. Short
    // steps so that an exit request ends the wait.
    for (int step = 0; step < 20 && !ExitRequested(); step++) {
      usleep(100000);
    }
  }
  Log("MNGR: Trace init exited: %s (numRetries=%u)\n", TSK_ReturnStatusToString(status), attempts);
}

void KOLMManager::StopStatLoop() {
  // Null in a process that never started the loop, and after an earlier stop.
  if (statLoopFiber_ == nullptr) {
    return;
  }
  {
    // Setting the flag and signalling under the lock keeps the loop from testing the flag, missing
    // the signal and then sleeping its full interval. The guard ends before the join, because the
    // loop needs the lock to see the flag.
    KOLMMutexGuard guard(statLoopLock_);
    statLoopStop_ = true;
    statLoopCond_.Signal(&statLoopLock_);
  }
  statLoopFiber_->Join(false);
  statLoopFiber_ = nullptr;
}

// ---- resources ----

int64_t KOLMManager::GetMemoryAvailableBytes() {
  // Signed on purpose: the set-asides may exceed the reserve, and Init must be able to see a
  // negative result.
  int64_t bytes = static_cast<int64_t>(params.numBytesReserved);
  Log("MNGR: memory available: %.1f MB (%ld)\n", bytes / kMiB, static_cast<long>(bytes));
  if (params.useFixedMemSize) {
    Log("MNGR: Called with UseExact option, not setting aside memory for KOLMServer, block "
        "Cache etc.\n");
    return bytes;
  }
  auto reserve = [&bytes](const char* name, uint64_t amount) {
    Log("MNGR: Reserved for %15s: %6.1f MB (%ld)\n", name, amount / kMiB,
        static_cast<long>(amount));
    bytes -= static_cast<int64_t>(amount);
  };
  if (IsDaemon() && serverRole) {
    reserve("block cache", cache->blockCache().cache().totalPayloadBytes());
    reserve("data cache", cache->dataCache().totalPayloadBytes());
    // Takes nothing from the budget; it just keeps a line for this item in the log.
    reserve("fs node cache", 0);
    Log("MNGR: Max %u servers will be supported\n", params.maxKolmServers);
    // The size per item is one mutex, one condition variable and 64 bytes, times 8192 items.
    reserve("range locks",
            (KOLMMutex::NumBytesRequired() + KOLMCond::NumBytesRequired() + 64) * kRangeLockItems);
    reserve("headroom server", kHeadroomServerBytes);
    reserve("tuple cache", tupleMemoryBytes);
    reserve("access count", kAccessCountBytes);
  }
  if (IsDaemon() && proxyRole) {
    reserve("headroom proxy", kHeadroomProxyBytes);
  }
  // Applies to tools too. Example for a proxy-only daemon with 256 MiB reserved: 20 MiB for the
  // proxy's headroom and 30 MiB here leave 206 MiB.
  reserve("startup usage", kStartupUsageBytes);
  Log("MNGR: memory available: %.1f MB (%ld)\n", bytes / kMiB, static_cast<long>(bytes));
  return bytes;
}

TSK_ReturnStatus KOLMManager::RefreshCertThumbprints() {
  // The path is chosen on the first call only; later calls re-read the same file through the same
  // published object, even if the setting has changed.
  if (thumbprints == nullptr) {
    std::string path = KOLMSettings_Get()->GetString("cert_thumbprints_file", "");
    if (path.empty()) {
      path = (params.dir.empty() ? std::string(".") : params.dir) + "/kolm-cert-thumbprints";
    }
    thumbprints = std::make_shared<KOLMCertThumbprints>(path);
    KOLMCertThumbprints_Set(thumbprints);
  }
  // The cluster's hosts as the directory lists them count besides the file.
  std::set<std::string> cluster;
  // If discovery is not ready or cannot list the hosts, the cluster set from an earlier call stays
  // as it was.
  if (discovery != nullptr && discovery->Lodex() != nullptr &&
      discovery->NodeThumbprints(&cluster) == TSK_OK) {
    thumbprints->SetClusterSet(std::move(cluster));
  }
  const TSK_ReturnStatus status = thumbprints->Refresh();
  if (status == TSK_NOT_FOUND) {
    // No allow-list: every peer that must be verified is refused.
    Warning("MNGR: %s: thumbprint cache is empty\n", "RefreshCertThumbprints");
    return TSK_OK;
  }
  // Any other failure is reduced to TSK_FAILURE; the particular status is not passed on.
  return status == TSK_OK ? TSK_OK : TSK_FAILURE;
}

bool KOLMManager::QueryCertThumbprints(const std::string& thumbprint) {
  return thumbprints != nullptr && thumbprints->Query(thumbprint);
}

TSK_ReturnStatus KOLMManager::FindRootMCS(ZARNUUID* out) {
  // An explicit --root wins over the last started store, however many servers start later.
  if (!rootUUID.IsNone()) {
    *out = rootUUID;
    return TSK_OK;
  }
  *out = GetRootUUID();
  // On TSK_NOT_FOUND the output has been overwritten with the zero UUID.
  return out->IsNone() ? TSK_NOT_FOUND : TSK_OK;
}

KOLMGuxContext* KOLMManager::FindGuxContext(uint32_t id) {
  KOLMMutexGuard guard(vmContextLock_);
  auto it = vmContexts_.find(id);
  // The map keeps ownership and the lock ends here, so the pointer is good only as long as the
  // entry stays in the map.
  return it == vmContexts_.end() ? nullptr : it->second.get();
}

uint32_t KOLMManager::VmContextIdOfProcess(pid_t pid) {
  KOLMMutexGuard guard(vmContextLock_);
  auto it = vmProcessIds_.find(pid);
  return it == vmProcessIds_.end() ? 0 : it->second;
}

// ---- the controller's table ----

void KOLMManager::AddServer(KOLMServer* server) { controller->EnterServer(server, false); }

void KOLMManager::RemoveServer(KOLMServer* server) { controller->RemoveServer(server, false); }

KOLMServer* KOLMManager::FindServer(const ZARNUUID& uuid) {
  return controller->FindServer(uuid, false);
}

ZARNUUID KOLMManager::GetRootUUID() {
  KOLMMutexGuard guard(mutex_);
  return defaultRootUUID_;
}

void KOLMManager::SetDefaultRootUUID(const ZARNUUID& uuid) {
  // The UUID is copied under the lock, so a reader in GetRootUUID cannot see a half-written value.
  KOLMMutexGuard guard(mutex_);
  defaultRootUUID_ = uuid;
}
