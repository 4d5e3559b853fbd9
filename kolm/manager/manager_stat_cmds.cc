// The statistics command and the daemon's statistics loop. What is printed
// and where is chosen here; the printing itself belongs to the statistics
// manager and the volume statistics record.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kolm/manager/controller.h"
#include "kolm/manager/manager.h"
#include "kolm/p9/wire/p9_types.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/log_setup.h"
#include "kolm/server/cmd_args.h"
#include "kolm/server/server.h"
#include "kolm/server/stats_manager.h"
#include "kolm/server/vol_stat.h"
#include "kolm/storage/manager_cache.h"

namespace {

const char kGetStatMenu[] =
    "Available Stats:\n"
    " -t     : Show the Menu\n"
    " -c     : Show the Cache Stats\n"
    " -o     : Specify output file name\n"
    " -a     : Show all stats\n"
    " -s     : Server/Daemon stats (-server)\n"
    " -vol   : volume stats (-volume)\n"
    " -log   : on/off to enable/disable\n"
    " Subcommands for -s and -vol\n"
    "\t -l     : List of all available Stats\n"
    "\t -view  : Aggregate(default)/EachFiberManager/EachConnection\n"
    "\t -filter: Filter By Stat Name\n"
    "\t Example: -filter=ReadCount,WriteCount\n"
    "\t -uuid  : Stats for Given UUID (-vol)\n";

// What the statistics loop runs every sixth pass while periodicStats is on.
const char kPeriodicGetStat[] = "getstat -vol -s -view=EachFiberManager -c";
constexpr uint32_t kStatLoopPeriodicPasses = 6;
constexpr int kStatLoopWaitMs = 300000;
constexpr uint64_t kNSecPerSec = 1000000000;

struct StatTypeName {
  std::string name;
  uint8_t type;
};

// The volume statistics' names: every named request type of the 9P
// catalogue (the even numbers), in type order.
const std::vector<StatTypeName>& StatTypeNames() {
  static const std::vector<StatTypeName> table = [] {
    std::vector<StatTypeName> t;
    for (unsigned type = 0; type < MAX_CMD_ID; type += 2) {
      const char* name = P9Cmd_TypeName(static_cast<uint8_t>(type));
      if (strcmp(name, "unknown P9 cmd") != 0) {
        t.push_back({name, static_cast<uint8_t>(type)});
      }
    }
    return t;
  }();
  return table;
}

bool FindCounter(const std::string& name, unsigned* id) {
  for (unsigned n = 0; n < KOLMNumStatCounters; n++) {
    if (name == KOLMStatsManager::GetStatName(n)) {
      *id = n;
      return true;
    }
  }
  return false;
}

bool FindTypeName(const std::string& name, unsigned* type = nullptr) {
  for (const StatTypeName& t : StatTypeNames()) {
    if (t.name == name) {
      if (type != nullptr) {
        *type = t.type;
      }
      return true;
    }
  }
  return false;
}

// One store's volume statistics; without a connection only the unmap and
// snapshot deletion blocks.
void PrintVolStat(FILE* o, const ZARNUUID& store, const std::string& view,
                  const std::vector<unsigned>& types, VolStat* stat) {
  if (!stat->connStats.empty()) {
    LogWithFile(o, "STATS:uuid:%s  NumberOfConnections:%lu\n", KOLMUUIDText(store).text,
                static_cast<unsigned long>(stat->connStats.size()));
    stat->PrintAIOStats(o);
    if (view == "default") {
      stat->AggregateStats();
      VolStat::Print9PStats(o, types, stat->total);
    } else {
      stat->PrintConnectionStats(o, types);
    }
  }
  stat->PrintUnmapStats(o);
  stat->PrintSnapshotDeleteStats(o);
}

// Names "%32s" each, three a line, ended by a line feed.
void PrintNameColumns(FILE* stream, const std::vector<std::string>& names) {
  std::string line;
  for (size_t i = 0; i < names.size(); i++) {
    char cell[64];
    snprintf(cell, sizeof cell, "%32s", names[i].c_str());
    line += cell;
    if ((i + 1) % 3 == 0) {
      LogWithFile(stream, "%s\n", line.c_str());
      line.clear();
    }
  }
  LogWithFile(stream, "%s\n", line.c_str());
}

// The -o file: a regular file, created 0600 or truncated, never reached
// through a symlink. A FIFO or device is refused before anything is written
// to it (opened non-blocking so that a FIFO without a reader does not hang).
TSK_ReturnStatus OpenStatFile(const std::string& path, FILE* out, FILE** file) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    LogWithFile(out, "File could not be created with errno : %s\n", strerror(errno));
    return TSK_FAILURE;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    LogWithFile(out, "File could not be created: '%s' is not a regular file\n", path.c_str());
    close(fd);
    return TSK_FAILURE;
  }
  const int flags = fcntl(fd, F_GETFL);
  if (ftruncate(fd, 0) != 0 || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    LogWithFile(out, "File could not be created with errno : %s\n", strerror(errno));
    close(fd);
    return TSK_FAILURE;
  }
  *file = fdopen(fd, "w");
  if (*file == nullptr) {
    LogWithFile(out, "File could not be created with errno : %s\n", strerror(errno));
    close(fd);
    return TSK_FAILURE;
  }
  return TSK_OK;
}

// Whether a valued option was given (its value read or not).
bool OptGiven(const KOLMArgs* args, const char* name) {
  uint64_t index;
  std::string value;
  return args->FindOpt(name, &index, &value);
}

}  // namespace

TSK_ReturnStatus KOLMManager::CmdGetStat(FILE* out, KOLMArgs* args) {
  const bool menu = KOLMGetOpt(args, "t");
  const bool cacheStats = KOLMGetOpt(args, "c");
  const bool all = KOLMGetOpt(args, "a");
  const bool serverShort = KOLMGetOpt(args, "s");
  const bool serverLong = KOLMGetOpt(args, "server");
  const bool volShort = KOLMGetOpt(args, "vol");
  const bool volLong = KOLMGetOpt(args, "volume");
  const bool list = KOLMGetOpt(args, "l");
  bool server = serverShort || serverLong;
  bool vol = volShort || volLong;
  std::string view;
  KOLMGetOptStr(args, "view", "default", &view);
  std::string filter;
  KOLMGetOptStr(args, "filter", "", &filter);
  ZARNUUID uuid;
  TSK_ReturnStatus status = KOLMGetOptUUID(args, "uuid", ZARNUUID(), &uuid);
  if (status != TSK_OK) {
    return status;
  }
  const bool toFile = OptGiven(args, "o");
  std::string path;
  KOLMGetOptStr(args, "o", "", &path);
  const bool logGiven = OptGiven(args, "log");
  std::string logSwitch;
  KOLMGetOptStr(args, "log", "", &logSwitch);
  if (KOLMHasExtraArgs(args)) {
    return TSK_BAD_PARAM;
  }

  if (logGiven) {
    if (logSwitch != "on" && logSwitch != "off") {
      LogWithFile(out, "Invalid value for -log: '%s' (on or off)\n", logSwitch.c_str());
      return TSK_BAD_PARAM;
    }
    periodicStats.store(logSwitch == "on", std::memory_order_seq_cst);
    return TSK_OK;
  }

  // Filter names: counter names for -s, message names for -vol. A name that
  // is neither is refused; each part then uses the names it knows.
  std::vector<std::string> filterNames;
  for (size_t start = 0; start <= filter.size() && !filter.empty();) {
    size_t comma = filter.find(',', start);
    if (comma == std::string::npos) {
      comma = filter.size();
    }
    std::string name = filter.substr(start, comma - start);
    if (!name.empty()) {
      unsigned id;
      if (!FindCounter(name, &id) && !FindTypeName(name)) {
        LogWithFile(out, "Unknown statistic name in -filter: '%s'\n", name.c_str());
        return TSK_BAD_PARAM;
      }
      filterNames.push_back(std::move(name));
    }
    start = comma + 1;
  }

  FILE* file = nullptr;
  if (toFile && (status = OpenStatFile(path, out, &file)) != TSK_OK) {
    return status;
  }
  FILE* const o = file != nullptr ? file : out;
  auto finish = [&](TSK_ReturnStatus s) {
    if (file != nullptr) {
      fclose(file);
    }
    return s;
  };

  if (menu) {
    LogWithFile(o, "%s", kGetStatMenu);
    return finish(TSK_OK);
  }
  if (all) {
    view = "nonDefault";
    server = true;
    vol = true;
  }
  if ((all || cacheStats) && cache != nullptr) {
    cache->PrintStat(o);
  }

  if (server) {
    if (list) {
      LogWithFile(o, "Server Stats:\n");
      std::vector<std::string> names;
      for (unsigned n = 0; n < KOLMNumStatCounters; n++) {
        names.emplace_back(KOLMStatsManager::GetStatName(n));
      }
      PrintNameColumns(o, names);
      // A server listing ends the command.
      return finish(TSK_OK);
    }
    std::vector<unsigned> ids;
    if (filterNames.empty()) {
      for (unsigned n = 0; n < KOLMNumStatCounters; n++) {
        ids.push_back(n);
      }
    } else {
      for (const std::string& name : filterNames) {
        unsigned id;
        if (FindCounter(name, &id)) {
          ids.push_back(id);
        }
      }
    }
    if (view != "default") {
      KOLMStatsManager::PrintFiberManagerStats(o, ids, StatConnectionsPerMgr());
    }
    if (view != "EachFiberManager") {
      KOLMStatsManager::PrintAggregateStats(o, ids);
    }
  }

  if (vol) {
    if (list) {
      LogWithFile(o, "Volume Stats: \n");
      std::vector<std::string> names;
      for (const StatTypeName& t : StatTypeNames()) {
        names.push_back(t.name);
      }
      PrintNameColumns(o, names);
    } else {
      std::vector<unsigned> types;
      if (filterNames.empty()) {
        for (const StatTypeName& t : StatTypeNames()) {
          types.push_back(t.type);
        }
      } else {
        // Counter names among the filter's are for -s.
        for (const std::string& name : filterNames) {
          unsigned type;
          if (FindTypeName(name, &type)) {
            types.push_back(type);
          }
        }
      }
      const std::vector<ZARNUUID> stores =
          uuid.IsNone() ? StatStores() : std::vector<ZARNUUID>{uuid};
      for (const ZARNUUID& store : stores) {
        KOLMServer* s = FindServer(store);
        if (s == nullptr) {
          continue;
        }
        // On the heap: a record's operation tables would fill a fiber's stack.
        auto stat = std::make_unique<VolStat>();
        stat->total.Reset();
        status = s->GetVolStat(stat.get());
        if (status == TSK_OK) {
          PrintVolStat(o, store, view, types, stat.get());
        } else {
          Log("MNGR: getstat: %s: volume statistics: %s\n", KOLMUUIDText(store).text,
              TSK_ReturnStatusToString(status));
        }
        // Given back only now: the record's aio points into the server.
        s->DecRefCount();
      }
    }
  }
  return finish(TSK_OK);
}

// ---- the statistics loop ----

void KOLMManager::StatLogLoop() {
  KOLMMutexGuard guard(statLoopLock_);
  uint32_t pass = 0;
  while (!statLoopStop_) {
    pass = StatLogPass(pass);
    statLoopCond_.WaitForMSec(&statLoopLock_, kStatLoopWaitMs);
  }
}

uint32_t KOLMManager::StatLogPass(uint32_t pass) {
  if (pass % kStatLoopPeriodicPasses == 0) {
    pass = 0;
    if (periodicStats.load(std::memory_order_seq_cst)) {
      KOLMArgs args;
      if (KOLMPrepareArgs(kPeriodicGetStat, &args) == TSK_OK) {
        CmdGetStat(nullptr, &args);
      }
    }
  }
  for (WatchedStat& row : watchedStats) {
    const uint64_t value = KOLMStatsManager::GetStat(static_cast<unsigned>(row.counter));
    if (value != row.lastValue) {
      const char* name = KOLMStatsManager::GetStatName(static_cast<unsigned>(row.counter));
      const uint64_t delta = value - row.lastValue;
      if (row.nanoseconds) {
        Log("STATS: %s %lu sec\n", name, static_cast<unsigned long>(delta / kNSecPerSec));
      } else {
        Log("STATS: %s %lu\n", name, static_cast<unsigned long>(delta));
      }
      row.lastValue = value;
    }
  }
  return pass + 1;
}

// ---- what getstat reads of the controller ----

std::vector<ZARNUUID> KOLMManager::StatStores() {
  // An upper-layer server's store also has a plain entry; the table is in
  // UUID order, so a repeated store follows itself.
  std::vector<ZARNUUID> stores;
  for (const auto& key : controller->ServerKeys()) {
    if (stores.empty() || !(stores.back() == key.first)) {
      stores.push_back(key.first);
    }
  }
  return stores;
}

std::vector<uint32_t> KOLMManager::StatConnectionsPerMgr() {
  std::vector<uint32_t> counts;
  controller->scheduler().GetConnPerMgr(&counts);
  return counts;
}
