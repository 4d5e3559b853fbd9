// The command line of the daemon and the tool: GetArgs and PrintUsage.

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kolm/manager/manager.h"
#include "kolm/manager/secret_mask.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/layout.h"
#include "kolm/runtime/log_setup.h"
#include "kolm/runtime/uuid.h"

extern char** environ;

namespace {

// Rows in getopt index order: the index is the row.
enum Row {
  kBlockCacheNumBlks,
  kBlockCacheNumShards,
  kCommand,
  kDaemon,
  kDataBlkSizeShift,
  kDataCacheNumBlks,
  kDefaultSocket,
  kDir,
  kEnableAVScan,
  kEnableFileClone,
  kEnableFaultInj,
  kEnableLayeredFs,
  kEnableStub,
  kEnableTLS,
  kFaultinj,
  kCtlServerInProxy,
  kGcInterval,
  kGcMaxQueueSize,
  kUnsafeDelInterval,
  kHelp,
  kListenOnAllInterfaces,
  kLog,
  kMaxATimeInterval,
  kMaxTraceFiles,
  kMaxTraceFileSizeMB,
  kMaxKolmServers,
  kMaxUnclaimedTags,
  kMetaBlkSizeShift,
  kNoatime,
  kNumBytesReserved,
  kPort9pext,
  kPort9pint,
  kPrintenv,
  kProxyonly,
  kPrtJnlLlog,
  kPrtJnlPlog,
  kPrtJnlMaxLines,
  kPrtJnlMeta,
  kPrtJnlVerbose,
  kReserveRootManager,
  kRoot,
  kServeronly,
  kSocket,
  kStrictatime,
  kUnbuf,
  kUseFixedMemSize,
  kVerbose,
  kVerifyVmContextId,
  kXfailcom,
  kUseMoreCpus,
  kPollManager,
  kReadOnly,
  kSkipPlog,
  kSkipLlog,
  kManagerSpinUsec,
  kNumRows
};

const struct option kLongOptions[] = {
    {"blockCacheNumBlks", required_argument, nullptr, 0},
    {"blockCacheNumShards", required_argument, nullptr, 0},
    {"command", required_argument, nullptr, 0},
    {"daemon", no_argument, nullptr, 0},
    {"dataBlkSizeShift", required_argument, nullptr, 0},
    {"dataCacheNumBlks", required_argument, nullptr, 0},
    {"default-socket", no_argument, nullptr, 0},
    {"dir", required_argument, nullptr, 0},
    {"enableAVScan", no_argument, nullptr, 0},
    {"enableFileClone", no_argument, nullptr, 0},
    {"enableFaultInj", no_argument, nullptr, 0},
    {"enableLayeredFs", no_argument, nullptr, 0},
    {"enableStub", no_argument, nullptr, 0},
    {"enableTLS", required_argument, nullptr, 0},
    {"faultinj", required_argument, nullptr, 0},
    {"ctlServerInProxy", no_argument, nullptr, 0},
    {"gcInterval", required_argument, nullptr, 0},
    {"gcMaxQueueSize", required_argument, nullptr, 0},
    {"unsafeDelInterval", required_argument, nullptr, 0},
    {"help", no_argument, nullptr, 0},
    {"listenOnAllInterfaces", no_argument, nullptr, 0},
    {"log", required_argument, nullptr, 0},
    {"maxATimeInterval", required_argument, nullptr, 0},
    {"maxTraceFiles", required_argument, nullptr, 0},
    {"maxTraceFileSizeMB", required_argument, nullptr, 0},
    {"maxKolmServers", required_argument, nullptr, 0},
    {"maxUnclaimedTags", required_argument, nullptr, 0},
    {"metaBlkSizeShift", required_argument, nullptr, 0},
    {"noatime", no_argument, nullptr, 0},
    {"numBytesReserved", required_argument, nullptr, 0},
    {"port9pext", required_argument, nullptr, 0},
    {"port9pint", required_argument, nullptr, 0},
    {"printenv", no_argument, nullptr, 0},
    {"proxyonly", no_argument, nullptr, 0},
    {"prtJnlLlog", no_argument, nullptr, 0},
    {"prtJnlPlog", no_argument, nullptr, 0},
    {"prtJnlMaxLines", required_argument, nullptr, 0},
    {"prtJnlMeta", no_argument, nullptr, 0},
    {"prtJnlVerbose", no_argument, nullptr, 0},
    {"reserveRootManager", required_argument, nullptr, 0},
    {"root", required_argument, nullptr, 0},
    {"serveronly", no_argument, nullptr, 0},
    {"socket", required_argument, nullptr, 0},
    {"strictatime", no_argument, nullptr, 0},
    {"unbuf", no_argument, nullptr, 0},
    {"useFixedMemSize", no_argument, nullptr, 0},
    {"verbose", required_argument, nullptr, 0},
    {"verifyVmContextId", no_argument, nullptr, 0},
    {"xfailcom", required_argument, nullptr, 0},
    {"useMoreCpus", no_argument, nullptr, 0},
    {"pollManager", no_argument, nullptr, 0},
    {"readOnly", no_argument, nullptr, 0},
    {"skipPlog", no_argument, nullptr, 0},
    {"skipLlog", no_argument, nullptr, 0},
    // Read by the fiber runtime's start-up scan; accepted here.
    {"managerSpinUsec", required_argument, nullptr, 0},
    {nullptr, 0, nullptr, 0},
};
static_assert(sizeof(kLongOptions) / sizeof(kLongOptions[0]) == kNumRows + 1);

const char kShortOptions[] = "c:x:d:hl:r:s:tv:";

// A whole base-10 number in [lo, hi].
bool ParseNumber(const char* text, int64_t lo, int64_t hi, int64_t* out) {
  if (text == nullptr || *text == '\0') {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  const long long v = strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) {
    return false;
  }
  *out = v;
  return true;
}

// The option text a long option was matched from, without its "--" and "=value".
std::string MatchedName(int argc, char** argv, int row) {
  int at = optind - 1;
  if (kLongOptions[row].has_arg == required_argument && at > 0 && optarg == argv[at]) {
    at--;  // the value was the next element
  }
  if (at < 1 || at >= argc || strncmp(argv[at], "--", 2) != 0) {
    return {};
  }
  const char* name = argv[at] + 2;
  const char* eq = strchr(name, '=');
  return eq != nullptr ? std::string(name, eq - name) : std::string(name);
}

void SetRole(KOLMManager* m, bool server, bool proxy, const char* name) {
  m->mode = KOLMProcessContext::kModeDaemon;
  m->serverRole = server;
  m->proxyRole = proxy;
  m->processName = name;
  m->interactive = false;
}

// What kolmd's command line is for: the roles, the sockets and ports, the
// proxy's and the runtime's start-up.
const char* const kDaemonLines[] = {
    "",
    "Usage:",
    "   # kolmd [--serveronly | --proxyonly] [--dir path] [--socket path]",
    "           [--port9pext port] [--port9pint port] [options]",
    "",
    "Serves every store the discovery file of the directory lists (one server",
    "per store) through the proxy and the gateway; SIGTERM or SIGINT stops it.",
    "",
    "Options:",
    "      --daemon                runs KOLMServers and the proxy (the default)",
    "      --serveronly            runs KOLMServers only (no proxy)",
    "      --proxyonly             runs proxy only (no KOLMServers)",
    "  -d, --dir <path>            posix backend-only: location of files",
    "  -h, --help                  this help message",
    "  -l, --log <path>            location of the log file (stdout: standard output)",
    "  -r, --root <uuid>           serve only the store with this root MCS UUID",
    "  -s, --socket <path>         path of the control sockets",
    "                              (default: /tmp/kolmd-socket-<user>)",
    "  -v, --verbose <int>         sets the loglevel",
    "      --port9pext <port>      tcp port of the proxy's external 9p server",
    "                              (default: 1565; 0 takes a free port)",
    "      --port9pint <port>      tcp port of the internal 9p server (gateway)",
    "                              (default: 1564; 0 takes a free port)",
    "      --listenOnAllInterfaces listen on every interface, not loopback only",
    "      --enableTLS           <int> encrypt the communication channel between",
    "                                  proxy and server using TLS protocol",
    "                                  0 : disable encryption",
    "                                  1 : enable encryption for remote servers",
    "                                  2 : enable encryption for all servers",
    "                                  3 : follow the host's data-in-transit encryption "
    "setting (default)",
    "      --verifyVmContextId         verify context identifier of the file services VM",
    "                                  before accepting connection",
    "      --maxUnclaimedTags    <int> max unclaimed tags in proxy, value",
    "                                  range(1, 1024)",
    "      --ctlServerInProxy          use ctl server even in proxy only mode.",
    "                                  Debug only.",
    "      --reserveRootManager  <int> 0: do not reserve a fiber manager for",
    "                                     domain root volume",
    "                                  1: reserve a fiber manager for domain root",
    "                                     volume (default)",
};

// What kolmtool's command line is for: commands, in-process or on a daemon.
const char* const kToolLines[] = {
    "",
    "Usage:",
    "   # kolmtool [--root uuid] [--dir path] [[--command \"cmd args\"]...]",
    "   # kolmtool {-t | -s path} [[--command \"cmd args\"]...]",
    "",
    "Runs the commands on the stores of the directory itself or, with -t or -s,",
    "on a running kolmd; without commands it prompts (\"help\" lists the words).",
    "",
    "Options:",
    "  -c, --command \"cmd args\"    run the given command with given args",
    "  -x, --xfailcom \"cmd args\"   same as -c but expect the command to fail",
    "  -d, --dir <path>            posix backend-only: location of files",
    "  -h, --help                  this help message",
    "  -l, --log <path>            location of the log file (stdout: standard output)",
    "  -r, --root <uuid>           UUID of the root MCS to use; fsck and dumpmeta",
    "                              take the directory's one store without it",
    "  -s, --socket <path>         set the path to unix domain socket",
    "  -t                          start as control client using unix domain socket",
    "  -v, --verbose <int>         sets the loglevel",
    "      --readOnly                  never write to any KOLM volume, for dumpmeta",
    "      --skipPlog                  don't replay plog in bootstrap, for dumpmeta",
    "      --skipLlog                  don't replay llog in bootstrap, for dumpmeta",
    "      --useMoreCpus               size the fiber runtime as kolmd does",
};

// The servers' and stores' options, which both programs take.
const char* const kCommonLines[] = {
    " Also:",
    "      --blockCacheNumBlks   <int> number of blocks in block cache",
    "      --blockCacheNumShards <int> number of shards in block cache",
    "      --dataCacheNumBlks    <int> number of blocks in data cache",
    "                                  0 means data cache disabled",
    "      --dataBlkSizeShift    <int> The log2 of the data block size",
    "                                  (default: 12)",
    "      --enableAVScan              enable anti-virus scanner.",
    "      --enableFaultInj            use debug instrumentations. Debug build only.",
    "      --enableLayeredFs           enable supporting layered file system,",
    "                                  server only.",
    "      --enableFileClone           enable file clone, volume snapshot/clone",
    "      --enableStub                enable stub",
    "      --faultinj <args>           enable fault injection using args",
    "      --gcInterval <args>         period in seconds of GC fiber activation",
    "      --gcMaxQueueSize      <int> max entries queued for the GC fiber",
    "      --maxATimeInterval    <int> maximum interval for updating atime in",
    "                                  relatime mode, in seconds.",
    "      --maxKolmServers      <int> max number of KOLMServers in the process",
    "      --maxTraceFiles       <int> max number of trace files",
    "      --maxTraceFileSizeMB  <int> max trace file size, in MBs",
    "      --metaBlkSizeShift    <int> the log2 of the meta data block",
    "                                  size (default: 13)",
    "      --numBytesReserved    <int> memory reserved for kolm proxy or server",
    "      --noatime                   no atime update on read",
    "      --managerSpinUsec <idle>[,<io>]  microseconds a fiber manager out of",
    "                                  work polls before it sleeps",
    "      --pollManager               create poller fiber manager",
    "      --printenv                  print all environment variables and exit",
    "      --prtJnlPlog                print plog info for debugging",
    "      --prtJnlLlog                print llog info for debugging",
    "      --prtJnlMaxLines      <int> limit # lines of journal info",
    "      --prtJnlMeta                print txn header footer info",
    "      --prtJnlVerbose             print every entry in each txn",
    "      --strictatime               update atime on every read",
    "      --unbuf                     use O_DIRECT on Linux",
    "      --unsafeDelInterval         number of seconds before GC fiber is active",
    "      --useFixedMemSize           use exact bytes to initialize memory manager",
    "                                  (test only parameter)",
    "",
    "",
};

}  // namespace

void KOLMManager::PrintUsage() {
  const KOLMProductInfo& info = KOLMLog_GetProductInfo();
  const char* build = info.buildNumber != nullptr ? info.buildNumber : "0";
  if (daemonProgram) {
    printf("kolmd: KOLM daemon -- version %s build %s\n", info.version, build);
    for (const char* line : kDaemonLines) {
      printf("%s\n", line);
    }
  } else {
    printf("kolmtool: KOLM mgmt tool -- version %s build %s\n", info.version, build);
    for (const char* line : kToolLines) {
      printf("%s\n", line);
    }
  }
  for (const char* line : kCommonLines) {
    printf("%s\n", line);
  }
  fflush(stdout);
}

TSK_ReturnStatus KOLMManager::GetArgs(int argc, char** argv) {
  std::string cmdline;
  for (int i = 0; i < argc; i++) {
    if (strchr(argv[i], ' ') != nullptr) {
      cmdline += std::string("\"") + argv[i] + "\" ";
    } else {
      cmdline += std::string(argv[i]) + " ";
    }
  }
  Log("MNGR: cmd-line: \"%s\"\n", KOLMMaskCommandSecrets(cmdline).c_str());
  interactive = true;
  optind = 0;  // glibc: 0 also resets the scanner's state from an earlier parse

  auto invalid = [this](const char* text, const char* name) {
    printf("Invalid value '%s' for --%s\n", text, name);
    PrintUsage();
    return KOLMManagerArgsError;
  };
  auto unknown = [this](int c, int index) {
    printf("Unknown option used: c=%c (%u) index=%d\n", c, static_cast<unsigned>(c), index);
    PrintUsage();
    return KOLMManagerArgsError;
  };

  for (;;) {
    int index = -1;
    const int c = getopt_long(argc, argv, kShortOptions, kLongOptions, &index);
    if (c == -1) {
      return TSK_OK;
    }
    int row = -1;
    if (c == 0 && index >= 0 && index < kNumRows) {
      // getopt takes unique abbreviations; only whole names are options here.
      if (MatchedName(argc, argv, index) != kLongOptions[index].name) {
        return unknown('?', -1);
      }
      row = index;
    } else {
      switch (c) {
        case 'c': row = kCommand; break;
        case 'x': row = kXfailcom; break;
        case 'd': row = kDir; break;
        case 'h': row = kHelp; break;
        case 'l': row = kLog; break;
        case 'r': row = kRoot; break;
        case 's': row = kSocket; break;
        case 't': row = kDefaultSocket; break;
        case 'v': row = kVerbose; break;
        default: return unknown(c, index);
      }
    }
    const char* name = kLongOptions[row].name;
    int64_t v = 0;
    // A number of [lo, hi], else the refusal.
#define KOLM_NUMBER(lo, hi)                              \
  if (!ParseNumber(optarg, (lo), (hi), &v)) {            \
    return invalid(optarg, name);                        \
  }
    switch (row) {
      case kBlockCacheNumBlks: KOLM_NUMBER(0, UINT32_MAX); params.blockCacheNumBlks = v; break;
      case kBlockCacheNumShards: KOLM_NUMBER(1, 1024); params.blockCacheNumShards = v; break;
      case kCommand:
        commands.push_back({optarg, false});
        interactive = false;
        break;
      case kDaemon: SetRole(this, true, true, "kolmd"); break;
      case kDataBlkSizeShift: KOLM_NUMBER(0, 63); params.dataBlkShift = v; break;
      case kDataCacheNumBlks: KOLM_NUMBER(0, UINT32_MAX); params.dataCacheNumBlks = v; break;
      case kDefaultSocket: params.socket = "default"; break;
      case kDir: params.dir = optarg; break;
      case kEnableAVScan: params.enableAVScan = true; break;
      case kEnableFileClone: params.enableFileClone = true; break;
      case kEnableFaultInj: params.enableFaultInj = true; break;
      case kEnableLayeredFs: params.enableLayeredFs = true; break;
      case kEnableStub: params.enableStub = true; break;
      case kEnableTLS: KOLM_NUMBER(0, 3); params.enableTLS = static_cast<uint8_t>(v); break;
      case kFaultinj:
        faultInjGiven = true;
        faultInjArgs = optarg;
        break;
      case kCtlServerInProxy: params.ctlServerInProxy = true; break;
      case kGcInterval:
        // Clamped, a negative value as very large.
        KOLM_NUMBER(INT64_MIN, INT64_MAX);
        params.gcInterval = v < 0 || v > 1800 ? 1800 : v < 5 ? 5 : static_cast<uint32_t>(v);
        break;
      case kGcMaxQueueSize:
        KOLM_NUMBER(INT64_MIN, INT64_MAX);
        params.gcMaxQueueSize =
            v < 0 || v > 100000 ? 100000 : v < 10 ? 10 : static_cast<uint32_t>(v);
        break;
      case kUnsafeDelInterval: KOLM_NUMBER(0, UINT32_MAX); params.unsafeDelInterval = v; break;
      case kHelp:
        PrintUsage();
        RequestExit();
        return TSK_OK;
      case kListenOnAllInterfaces: params.listenOnAllInterfaces = true; break;
      case kLog: logPath = optarg; break;
      case kMaxATimeInterval: KOLM_NUMBER(0, INT64_MAX); params.maxATimeInterval = v; break;
      case kMaxTraceFiles: KOLM_NUMBER(0, UINT32_MAX); params.maxTraceFiles = v; break;
      // Megabytes whose byte count fits 32 bits.
      case kMaxTraceFileSizeMB: KOLM_NUMBER(0, 4095); params.maxTraceFileSizeMB = v; break;
      case kMaxKolmServers: KOLM_NUMBER(1, UINT32_MAX); params.maxKolmServers = v; break;
      case kMaxUnclaimedTags:
        KOLM_NUMBER(1, 1024);
        params.maxUnclaimedTags = static_cast<uint16_t>(v);
        break;
      case kMetaBlkSizeShift: KOLM_NUMBER(0, 63); params.metaBlkShift = v; break;
      case kNoatime: params.atimeUpdateMode = static_cast<KOLMATimeUpdateMode>(0); break;
      case kNumBytesReserved: KOLM_NUMBER(0, INT64_MAX); params.numBytesReserved = v; break;
      case kPort9pext: KOLM_NUMBER(0, 65535); params.port9pext = static_cast<uint16_t>(v); break;
      case kPort9pint: KOLM_NUMBER(0, 65535); params.port9pint = static_cast<uint16_t>(v); break;
      case kPrintenv:
        for (char** e = environ; e != nullptr && *e != nullptr; e++) {
          printf("%s\n", *e);
        }
        fflush(stdout);
        exit(0);
      case kProxyonly: SetRole(this, false, true, "kolmd-proxy"); break;
      case kPrtJnlLlog: params.prtJnlLlog = true; break;
      case kPrtJnlPlog: params.prtJnlPlog = true; break;
      case kPrtJnlMaxLines: KOLM_NUMBER(0, UINT32_MAX); params.prtJnlMaxLines = v; break;
      case kPrtJnlMeta: params.prtJnlMeta = true; break;
      case kPrtJnlVerbose: params.prtJnlVerbose = true; break;
      case kReserveRootManager:
        KOLM_NUMBER(INT64_MIN, INT64_MAX);
        params.reserveRootManager = v != 0;
        break;
      case kRoot:
        if (!KOLMUUIDParse(optarg, &rootUUID)) {
          return invalid(optarg, name);
        }
        break;
      case kServeronly: SetRole(this, true, false, "kolmd-server"); break;
      case kSocket: params.socket = optarg; break;
      case kStrictatime: params.atimeUpdateMode = static_cast<KOLMATimeUpdateMode>(1); break;
      case kUnbuf: unbuf = true; break;
      case kUseFixedMemSize: params.useFixedMemSize = true; break;
      case kVerbose: KOLM_NUMBER(0, INT32_MAX); verbose = static_cast<uint32_t>(v); break;
      case kVerifyVmContextId: params.verifyVmContextId = true; break;
      case kXfailcom:
        commands.push_back({optarg, true});
        interactive = false;
        break;
      case kUseMoreCpus: params.useMoreCpus = true; break;
      case kPollManager: params.pollManager = true; break;
      case kReadOnly: params.readOnly = true; break;
      case kSkipPlog: params.skipPlog = true; break;
      case kSkipLlog: params.skipLlog = true; break;
      case kManagerSpinUsec: break;
      default: return unknown(c, index);
    }
#undef KOLM_NUMBER
    if (!KOLMValidateBlkSizeShift(params.dataBlkShift, params.metaBlkShift)) {
      printf("Invalid dataBlkSizeShift or metaBlkSizeShift\n");
      PrintUsage();
      return KOLMManagerArgsError;
    }
  }
}
