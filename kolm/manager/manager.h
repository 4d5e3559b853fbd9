// KOLMManager: the single per-process core of every daemon and tool process.
// The mains drive it in a fixed sequence: construction, GetArgs, Init, then
// WaitForExit (a daemon) or HandleCmds (the tool), Exit, destruction. Its
// process context (parameters, the cache set shared by all servers of the
// process, tuple-cache admission) is what the layers below it use; everything
// else reaches the manager through KOLMGetManager().
//
// Roles: no role option makes the tool "kolmtool"; --daemon a daemon with
// servers and the proxy ("kolmd"), --serveronly servers only
// ("kolmd-server"), --proxyonly the proxy only ("kolmd-proxy"); the last such
// option wins. Every component exists in every process; the role decides
// only what Init starts, and Exit stops every component whether it started
// or not.
//
// Text commands: HandleCmd splits a line, runs the manager's own words and
// hands every other word to the server named by -rootMCSUUID: with
// --enableLayeredFs its upper-layer server when there is one, else the plain
// one.
//
// Init, Exit and the destructor run on the main thread, inside a fiber of
// manager 0. Signals only set a flag and write an eventfd that manager 0's
// loop reads; the exit request itself runs there.
#pragma once

#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

#include "kolm/runtime/baton.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/server/stats_manager.h"
#include "kolm/storage/process_context.h"

class KOLMCertThumbprints;
class KOLMControlClient;
class KOLMController;
class KOLMDiscovery;
class KOLMManagerProxyHost;
class KOLMManagerShmOps;
class KOLMProxy;
namespace KOLMControlNS {
class CtrlServer;
}
namespace KOLM9PGatewayNS {
class GatewayServer;
}
class KOLMFiber;
class KOLMPlatform;
class KOLMResourceManager;
class KOLMServer;
class KOLMSettings;
class KOLMStoreLock;
struct KOLMArgs;
struct KOLMGuxContext;
struct KOLMPlatformOptions;

// The status of a refused command line (an unknown option, a bad value).
constexpr TSK_ReturnStatus KOLMManagerArgsError = TSK_FAILURE;

// The directory of the stores' object and lock files from the host setting
// `storeDir`: empty when it is not set (the work directory serves), a
// relative one taken from `workDir`. A path that does not exist or is not a
// directory is logged by name and fails (TSK_NOT_FOUND, TSK_BAD_PARAM).
TSK_ReturnStatus KOLMStoreDirFromSettings(const KOLMSettings& settings, const std::string& workDir,
                                          std::string* storeDir);
// The servers' `syncWrites` from the host setting of that name: 1 (every
// acknowledged write and change on stable storage when answered) or 0 (only
// what a client's fsync covers); unset leaves `syncWrites` alone. Any other
// value is logged and fails (TSK_BAD_PARAM).
TSK_ReturnStatus KOLMSyncWritesFromSettings(const KOLMSettings& settings, bool* syncWrites);
// A flag from the host setting `name` as above: 1 or 0, unset leaves it alone, anything else
// logged ("<name> must be 0 or 1") and TSK_BAD_PARAM. `backgroundWriteBack` is one.
TSK_ReturnStatus KOLMFlagFromSettings(const KOLMSettings& settings, const char* name, bool* flag);

class KOLMManager : public KOLMProcessContext {
 public:
  struct Command {
    std::string text;
    bool expectFailure = false;
  };
  // One admission-control counter the statistics loop reports.
  struct WatchedStat {
    uint64_t counter;
    uint64_t lastValue;
    bool nanoseconds;
  };

  // Items of the memory budget.
  static constexpr uint64_t kHeadroomServerBytes = 0x2800000;
  static constexpr uint64_t kHeadroomProxyBytes = 0x1400000;
  static constexpr uint64_t kStartupUsageBytes = 0x1e00000;
  static constexpr uint64_t kAccessCountBytes = 160000;
  static constexpr uint64_t kRangeLockItems = 8192;
  static constexpr uint64_t k9PGranule = 0x80000;
  // The trace set-up's retries while the trace directory is missing.
  static constexpr uint32_t kTraceInitMaxRetries = 120;

  // Builds every member and every component, empty; starts nothing.
  KOLMManager();
  ~KOLMManager() override;

  // ---- life (the mains) ----
  // Reads the command line into the parameters, the role and the commands.
  // TSK_OK when parsing ended normally (also after --help, which requests the
  // exit); KOLMManagerArgsError for an unknown option, a bad value or invalid
  // block-size shifts (after the message and the usage). --printenv ends the
  // process.
  TSK_ReturnStatus GetArgs(int argc, char** argv);
  // The banner and the usage text, on standard output.
  void PrintUsage();
  // Starts the process's parts in role order; the first failure stops it
  // ("MNGR: init failed: ...") and is returned; what started stays started
  // until Exit. REQUIRES: the main fiber of manager 0.
  TSK_ReturnStatus Init();
  // Blocks the calling fiber until an exit is requested.
  void WaitForExit();
  // Asks the process to exit: sets the flag, wakes WaitForExit and runs the
  // exit function; returns at once. Any fiber or thread (not a signal handler).
  void RequestExit();
  bool ExitRequested() const override { return exitRequested_.load(std::memory_order_acquire); }
  // The diff-file switch (enable-diff-file); any fiber or thread.
  bool DiffFileEnabled() const override { return diffFileEnabled.load(std::memory_order_acquire); }
  void EnableDiffFile() override { diffFileEnabled.store(true, std::memory_order_release); }
  // What RequestExit runs besides setting the flag; empty: nothing.
  void SetExitFn(std::function<void()> fn) { exitFn_ = std::move(fn); }
  // Stops every component in order, started or not; clears the process's
  // manager pointer. REQUIRES: the main fiber of manager 0, once.
  void Exit();

  // ---- resources ----
  // The budget of the 9P admission controller: the reserve less the set-asides of the
  // process's roles (logged item by item). May be zero or negative.
  int64_t GetMemoryAvailableBytes();
  // The cluster hosts' certificate thumbprints: the allow-list file of the
  // work directory ("kolm-cert-thumbprints", or the setting
  // "cert_thumbprints_file"), published for the TLS peer check.
  TSK_ReturnStatus RefreshCertThumbprints();
  bool QueryCertThumbprints(const std::string& thumbprint);
  // --root when given, else the store of the last server started.
  TSK_ReturnStatus FindRootMCS(ZARNUUID* out);

  // ---- Init's steps ----
  TSK_ReturnStatus SignalInit();
  TSK_ReturnStatus FaultInjInit();
  // The trace writer's start-up loop, on the trace helper thread.
  void TraceInitLoop();

  // ---- commands (the interpreter) ----
  // The tool's commands: the prompt while `interactive`, else every -c/-x
  // command in order until the first failure, whose status is returned.
  TSK_ReturnStatus HandleCmds();
  TSK_ReturnStatus HandleAllCmds();
  void HandleInteractiveCmds();
  // Runs one command line. An empty line is TSK_NOT_FOUND; -rootMCSUUID (a
  // UUID, no alias; default the store of the last server started) names the
  // server of a server word, held by a reference while it runs; a word with
  // neither a handler nor a server is TSK_NOT_FOUND. A failure writes
  // "Failed to handle command '<line>': <status>" to `out`; a daemon ends
  // the reply with "Server command status: 0x<status> -- <text>". With
  // expectFailure the outcome is inverted (0 becomes TSK_FAILURE, a failure
  // 0). A tool given a control-socket path forwards the line instead.
  // REQUIRES: called inside a fiber.
  TSK_ReturnStatus HandleCmd(const std::string& line, bool expectFailure, FILE* out);
  // The tool's forwarding to a daemon: the status of the daemon's status
  // line, or the connection's failure.
  TSK_ReturnStatus HandleControlCmd(const std::string& line, FILE* out);
  // One JSON RPC request of the "-rpc" socket: the proxy's SendRpc.
  TSK_ReturnStatus ProxyRpcCmd(const std::string& request, std::string* reply);

  // The command table: word and handler, in the order tried.
  using CmdFn = TSK_ReturnStatus (KOLMManager::*)(FILE*, KOLMArgs*);
  struct CmdEntry {
    const char* word;
    CmdFn fn;
  };
  static const std::vector<CmdEntry>& CmdTable();

  // "help [-s] [command]": the header, then every row or the named one;
  // -s leaves the descriptions and blank lines out.
  TSK_ReturnStatus CmdHelp(FILE* out, KOLMArgs* args);
  // "fsck [-vol=<uuid>] [-subvol=<uuid> [-snap=<id>]] [-needsFix]
  // [-lowerLayeredBE]": the consistency check of a store (default:
  // DefaultStore): every volume, one volume, or one snapshot of it; its text
  // and status. REQUIRES: called inside a fiber.
  TSK_ReturnStatus CmdFsck(FILE* out, KOLMArgs* args);
  // "stop!": asks the process to exit; any argument is TSK_BAD_PARAM.
  TSK_ReturnStatus CmdStop(FILE* out, KOLMArgs* args);
  // Words whose commands come with later parts: TSK_NOT_IMPLEMENTED-like
  // refusal (0x0bad0057) after a line naming the word.
  TSK_ReturnStatus CmdNotYet(FILE* out, KOLMArgs* args);

  // ---- store commands ----
  // "format [-metaPolicy=<n>] [-dataPolicy=<n>] [-policy0..9=<text>]
  // [-oneChunkNumBytes=<size>] [-metaStoreNumBytes=<size>]
  // [-dataStoreNumBytes=<size>] [-dcsMetaStoreNumBytes=<size>]
  // [-quotaNumBytes=<size>] [-rootMcsUuid=<uuid>] [-isLowerFileSys]
  // [-lowerFileSysUuid=<uuid>] [-3gcs] [-domainRoot]": a new store with its
  // default volume, its server handed to the controller and the store
  // registered with discovery; prints "ROOT_MCS_UUID=" and
  // "DEFAULT_VOL_UUID=". A failure leaves no server and deletes what was made.
  // REQUIRES: called inside a fiber.
  TSK_ReturnStatus CmdFormat(FILE* out, KOLMArgs* args);
  // "deleteinstance [-uuid=<uuid>]" (default the store of the last server
  // started): DeleteInstanceCommon.
  TSK_ReturnStatus CmdDeleteInstance(FILE* out, KOLMArgs* args);
  // Publishes the store's decommission and waits (up to 60 s, TSK_FAILURE
  // after) until the store is gone: the tool deletes it itself after
  // destroying its own servers; in a daemon the controller does. A zero UUID
  // is TSK_BAD_PARAM; a store discovery does not know its status.
  // REQUIRES: called inside a fiber.
  TSK_ReturnStatus DeleteInstanceCommon(const ZARNUUID& store, FILE* out);
  // Removes the store's data with a temporary server that holds the store's
  // lock (a store some other process serves is TSK_BUSY), then withdraws the
  // decommission entry. REQUIRES: called inside a fiber; no server of this
  // process serves the store.
  TSK_ReturnStatus DeleteInstance(const ZARNUUID& store, FILE* out);
  // DeleteInstance with the store's lock held in `lock`; released once the
  // store and its lock file are gone (kept on failure).
  TSK_ReturnStatus DeleteInstanceLocked(const ZARNUUID& store, KOLMStoreLock* lock, FILE* out);
  // "dumpmeta [-uuid=<uuid>] [-maxChunkNumBytes=<size>] <dir>": the store's
  // (default: DefaultStore) metadata (files of at most maxChunkNumBytes, a
  // multiple of 4096) and its discovery file into dir. REQUIRES: called
  // inside a fiber.
  TSK_ReturnStatus CmdDumpMeta(FILE* out, KOLMArgs* args);
  // The store of a store command that names none: --root's or the last one
  // started. A tool with neither takes the one store its directory's
  // discovery file lists and starts its server; none or several there is
  // TSK_NOT_FOUND or TSK_BAD_PARAM, said on `out` (the several by UUID), as
  // is a server that does not start. A daemon's answer may be zero.
  // REQUIRES: called inside a fiber.
  TSK_ReturnStatus DefaultStore(FILE* out, ZARNUUID* store);
  // The JSON request "deleteinstance" ({"uuid": "<uuid text>"}): a missing
  // member throws (the dispatcher answers it); a bad UUID is the error reply
  // "invalid uuid string", TSK_BAD_PARAM; a failed deletion "Failed to
  // delete RootMCS" with its status; else "status" of TSK_OK.
  TSK_ReturnStatus HandleCtrlDeleteInstance(const boost::property_tree::ptree& request,
                                            boost::property_tree::ptree* reply);

  // ---- settings and diagnostics ----
  // "all" sets every module of the "kolm" domain; false for an unknown module.
  bool SetLogLevel(const std::string& module, uint64_t level);
  TSK_ReturnStatus CmdSetLogLevel(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdSetTraceLevel(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdSetMtimeInterval(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdEnableRefTreeLite(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdMallInfo(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdEnableDebug(FILE* out, KOLMArgs* args);
  // Receives a virtual machine's cross descriptor on the connection behind
  // `out`: 11 bytes of context id, then the descriptor (SCM_RIGHTS).
  TSK_ReturnStatus CmdCrossFd(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdAddFaultInj(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdListFibers(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdDumpFids(FILE* out, KOLMArgs* args);
  // The context of a virtual machine, or null.
  KOLMGuxContext* FindGuxContext(uint32_t id);
  // The context id that process `pid` last registered by crossfd; 0 for none.
  uint32_t VmContextIdOfProcess(pid_t pid);

  // ---- statistics and JSON control ----
  // "getstat [-t] [-c] [-a] [-s|-server] [-vol|-volume] [-l] [-view=<v>]
  // [-filter=<names>] [-uuid=<uuid>] [-o=<path>] [-log=on|off]": the menu,
  // the cache statistics, the global counters and the stores' statistics,
  // to `out` (null: the log only) or the regular file of -o (0600, never
  // through a symlink). A -filter name that names no statistic is
  // TSK_BAD_PARAM; -log only switches the loop's periodic getstat.
  TSK_ReturnStatus CmdGetStat(FILE* out, KOLMArgs* args);
  // The statistics loop of a server-role daemon, on the "stat-loop" fiber:
  // one StatLogPass every five minutes until Exit stops it.
  void StatLogLoop();
  // One pass of the loop, pass number `pass`: every sixth pass (from 0) the
  // periodic getstat when it is on, then one line per watched counter that
  // changed since the last pass. Returns the next pass number.
  // REQUIRES: called inside a fiber.
  uint32_t StatLogPass(uint32_t pass);
  // One JSON control request (the 0x1E already stripped) into its reply
  // text (always filled, ended by 0x1E); the status of the request.
  TSK_ReturnStatus HandleJsonControlCmd(const std::string& request, std::string* reply);
  // "set_fsvm_uuid" ({"fsvm_uuid": "<uuid text>"}) of a proxy daemon: the
  // machine's context id becomes the proxy's expected one; an unknown
  // machine is "failed to find context Id for <uuid>", TSK_BAD_PARAM.
  TSK_ReturnStatus HandleCtrlCmdSetUUID(const boost::property_tree::ptree& request,
                                        boost::property_tree::ptree* reply);
  // The context id of the virtual machine `uuid`, -1 when unknown: the
  // virtual-socket device's answer, or vmContextIdQuery's when set (tests).
  int32_t QueryVmContextId(const std::string& uuid);
  std::function<int32_t(const std::string& uuid)> vmContextIdQuery;
  // The process's statistics counters and the cache figures of getstat.
  KOLMStatsManager statsManager;

  // ---- controller ----
  // The controller of the process's servers: built with the manager, Init
  // after discovery's Init (in every daemon, and in a tool given no
  // control-socket path), Exit before discovery's Exit. The words below
  // forward to it: HandleCmd hands words to its plain servers.
  std::unique_ptr<KOLMController> controller;
  // A started server entered in (taken out of) the controller's table, not
  // destroyed there (tests and the store commands).
  void AddServer(KOLMServer* server);
  void RemoveServer(KOLMServer* server);
  // The plain server of `uuid` with one reference taken (given back with one
  // DecRefCount); null when there is none or it is not running.
  KOLMServer* FindServer(const ZARNUUID& uuid);
  // The store of the last server the controller started (zero before).
  ZARNUUID GetRootUUID();
  void SetDefaultRootUUID(const ZARNUUID& uuid);

  // The options of the platform's Init and trace start-up.
  KOLMPlatformOptions PlatformOptions() const;
  // The text control socket's path for `suffix`, from the socket option.
  std::string ControlSocketPath(const std::string& suffix) const;

  // ---- members other parts read ----
  // The platform this manager owns (`platform` points at it unless a test
  // put its own there).
  std::unique_ptr<KOLMPlatform> ownPlatform;
  // What the gateway and the proxy see of this process.
  std::unique_ptr<KOLMManagerProxyHost> proxyHost;
  // The 9P path of a daemon: clients reach the proxy (port9pext), which
  // reaches the owning host's gateway (port9pint), which hands the socket
  // to the store's server. Init starts the gateway with the server role,
  // then the proxy with the proxy role; Exit stops the proxy first.
  std::unique_ptr<KOLMProxy> proxy;
  // The proxy's way to the memory contexts and 9P connections of this
  // process (its shared-memory rings), installed while the proxy runs.
  std::unique_ptr<KOLMManagerShmOps> shmOps;
  std::unique_ptr<KOLM9PGatewayNS::GatewayServer> gateway;
  // The daemon's control sockets and the tool's client to them.
  std::unique_ptr<KOLMControlNS::CtrlServer> ctrlServer;
  std::unique_ptr<KOLMControlClient> ctrlClient;
  // "9PAdmCtrlMgr": what 9P frames claim memory from.
  std::unique_ptr<KOLMResourceManager> admCtrl9P;
  // Written by getstat, read by the statistics loop.
  std::atomic<bool> periodicStats{false};
  // Set by enable-diff-file, never cleared.
  std::atomic<bool> diffFileEnabled{false};
  std::vector<WatchedStat> watchedStats;
  std::string logPath;
  uint32_t verbose = 0;
  bool faultInjGiven = false;
  std::string faultInjArgs;
  bool interactive = true;
  bool unbuf = false;
  // Started by kolmd's main: the usage is the daemon's.
  bool daemonProgram = false;
  ZARNUUID rootUUID;  // --root
  std::vector<Command> commands;
  std::shared_ptr<KOLMCertThumbprints> thumbprints;

  // ---- discovery ----
  // Which stores exist and who owns them; started in every daemon and in a
  // tool given no control-socket path, before the controller, and stopped
  // after it. Tests may put their own in place before Init.
  std::unique_ptr<KOLMDiscovery> discovery;
  // Whether Init runs discovery (and the controller) in this process.
  bool RunsDiscovery() const { return IsDaemon() || params.socket.empty(); }

 private:
  void StartTraceInitFiber();
  void StopStatLoop();

  // ---- statistics and JSON control ----
  // The stores getstat -vol reports on, and the 9P connections per I/O fiber
  // manager.
  std::vector<ZARNUUID> StatStores();
  std::vector<uint32_t> StatConnectionsPerMgr();

  std::atomic<bool> exitRequested_{false};
  std::function<void()> exitFn_;
  KOLMBaton exitBaton_;
  KOLMMutex mutex_;  // "KOLMManager"
  ZARNUUID defaultRootUUID_;  // under mutex_

  KOLMMutex vmContextLock_;  // "vm-contexts"
  std::map<uint32_t, std::unique_ptr<KOLMGuxContext>> vmContexts_;  // under vmContextLock_
  // The process that sent each crossfd, and the id it registered (for the
  // machines' Unix socket off the host); under vmContextLock_.
  std::map<pid_t, uint32_t> vmProcessIds_;

  KOLMMutex statLoopLock_;  // "stat-loop"
  KOLMCond statLoopCond_;
  bool statLoopStop_ = false;
  KOLMFiber* statLoopFiber_ = nullptr;
  KOLMFiber* traceInitFiber_ = nullptr;

  bool platformStarted_ = false;
  bool cacheStarted_ = false;
  bool signalsInstalled_ = false;
};

// The process's manager; null before Init sets it and after Exit clears it.
KOLMManager* KOLMGetManager();
void KOLMSetManager(KOLMManager* manager);

// The status of a daemon's reply: the number of its last line, which starts
// "Server command status: 0x"; false when there is no such last line.
bool KOLMManagerReplyStatus(const std::string& reply, TSK_ReturnStatus* status);

// The signal handlers (installed by SignalInit): only async-signal-safe work.
void KOLMManagerDaemonSignalHandler(int sig, siginfo_t* info, void* context);
void KOLMManagerToolSignalHandler(int sig, siginfo_t* info, void* context);
// How many exit signals the daemon handler took (tests).
uint64_t KOLMManagerSignalCount();
