// KOLMManager: the single per-process core of every daemon and tool process. Its
// process context (parameters, the cache set shared by all servers of the process,
// tuple-cache admission) is what the layers below it use; everything else reaches
// the manager through KOLMGetManager(). Built and torn down on the main thread.
//
// Text commands: HandleCmd splits a line, runs the manager's own words ("help",
// "stop!") and hands every other word to the server named by -rootMCSUUID among
// the servers added with AddServer (the controller of the host's servers comes
// later). The server table is guarded by the manager's mutex "KOLMManager".
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/storage/process_context.h"

class KOLMServer;
struct KOLMArgs;

class KOLMManager : public KOLMProcessContext {
 public:
  // Defaults of the tool, with the caches' key checks switched on (KOLMParam leaves them off).
  KOLMManager() = default;  // the process context holds the defaults
  ~KOLMManager() override;

  // Runs one command line as the tool or the daemon does: an empty line is
  // TSK_NOT_FOUND; -rootMCSUUID (a UUID, no alias; default the root store)
  // names the server of a server word, held by a reference while it runs.
  // A failure writes "Failed to handle command '<line>': <status>" to `out`;
  // a daemon ends the reply with "Server command status: 0x<status> --
  // <text>". With expectFailure the outcome is inverted (0 becomes
  // TSK_FAILURE, a failure 0). REQUIRES: called inside a fiber.
  TSK_ReturnStatus HandleCmd(const std::string& line, bool expectFailure, FILE* out);
  // "help [-s] [command]": the header, then every row or the named one;
  // -s leaves the descriptions and blank lines out.
  TSK_ReturnStatus CmdHelp(FILE* out, KOLMArgs* args);
  // "fsck [-vol=<uuid>] [-subvol=<uuid> [-snap=<id>]] [-needsFix]
  // [-lowerLayeredBE]": the consistency check of a store (default the root
  // store): every volume, one volume, or one snapshot of it; its text and
  // status. REQUIRES: called inside a fiber.
  TSK_ReturnStatus CmdFsck(FILE* out, KOLMArgs* args);
  // "stop!": asks the process to exit; any argument is TSK_BAD_PARAM.
  TSK_ReturnStatus CmdStop(FILE* out, KOLMArgs* args);

  // Asks the process to exit: sets the flag and runs the exit function (the
  // daemon's wakes its exit wait); returns at once.
  void RequestExit();
  bool ExitRequested() const { return exitRequested_.load(std::memory_order_acquire); }
  // What RequestExit runs besides setting the flag; empty: nothing.
  void SetExitFn(std::function<void()> fn) { exitFn_ = std::move(fn); }

  // The servers HandleCmd hands words to, by UUID; the last one added is the
  // root store. Not owned; removed before they are destroyed.
  void AddServer(KOLMServer* server);
  void RemoveServer(KOLMServer* server);
  // The server of `uuid` with one reference taken (given back with one
  // DecRefCount); null when there is none or it is not running.
  KOLMServer* FindServer(const ZARNUUID& uuid);
  ZARNUUID GetRootUUID();

 private:
  std::atomic<bool> exitRequested_{false};
  std::function<void()> exitFn_;
  KOLMMutex mutex_;  // "KOLMManager"
  // Under mutex_.
  std::map<ZARNUUID, KOLMServer*> servers_;
  ZARNUUID rootUUID_;
};

// The process's manager, which is its process context; null before it is set and
// after it is cleared.
KOLMManager* KOLMGetManager();
void KOLMSetManager(KOLMManager* manager);
