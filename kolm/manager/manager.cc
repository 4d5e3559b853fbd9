#include "kolm/manager/manager.h"

#include <string>
#include <utility>

#include "kolm/platform/log.h"
#include "kolm/runtime/log_setup.h"
#include "kolm/server/cmd_args.h"
#include "kolm/server/cmd_help_table.h"
#include "kolm/server/server.h"

KOLMManager::~KOLMManager() = default;

// Every process context is a manager's (its constructor is protected).
KOLMManager* KOLMGetManager() { return static_cast<KOLMManager*>(KOLMGetProcessContext()); }

void KOLMSetManager(KOLMManager* manager) { KOLMSetProcessContext(manager); }

void KOLMManager::RequestExit() {
  exitRequested_.store(true, std::memory_order_release);
  if (exitFn_) {
    exitFn_();
  }
}

void KOLMManager::AddServer(KOLMServer* server) {
  KOLMMutexGuard guard(mutex_);
  servers_[server->GetUUID()] = server;
  rootUUID_ = server->GetUUID();
}

void KOLMManager::RemoveServer(KOLMServer* server) {
  KOLMMutexGuard guard(mutex_);
  auto it = servers_.find(server->GetUUID());
  if (it != servers_.end() && it->second == server) {
    servers_.erase(it);
  }
}

KOLMServer* KOLMManager::FindServer(const ZARNUUID& uuid) {
  KOLMMutexGuard guard(mutex_);
  auto it = servers_.find(uuid);
  if (it == servers_.end() || !it->second->IncRefCount()) {
    return nullptr;
  }
  return it->second;
}

ZARNUUID KOLMManager::GetRootUUID() {
  KOLMMutexGuard guard(mutex_);
  return rootUUID_;
}

TSK_ReturnStatus KOLMManager::CmdHelp(FILE* out, KOLMArgs* args) {
  const bool condensed = KOLMGetOpt(args, "s");
  std::string wanted;
  KOLMGetArgStr(args, 0, "", &wanted);
  if (KOLMHasExtraArgs(args)) {
    LogWithFile(out, "arg cannot be more than one command\n");
    return TSK_BAD_PARAM;
  }
  const uint64_t count = KOLMGetArgNonOptCount(args);
  const KOLMCmdHelpEntry& header = KOLMCmdHelpTable[0];
  LogWithFile(out, "%s %s\n", header.name, "");
  LogWithFile(out, "%s\n", header.description);
  auto print = [&](const KOLMCmdHelpEntry& row) {
    LogWithFile(out, "%s %s\n", row.name, row.usage);
    if (!condensed && row.description != nullptr) {
      LogWithFile(out, "%s", row.description);
    }
  };
  for (size_t i = 1; KOLMCmdHelpTable[i].name != nullptr; i++) {
    const KOLMCmdHelpEntry& row = KOLMCmdHelpTable[i];
    if (count == 0) {
      if (i > 1 && !condensed) {
        LogWithFile(out, "\n");
      }
      print(row);
    } else if (wanted == row.name) {
      print(row);
      break;
    }
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMManager::CmdStop(FILE* out, KOLMArgs* args) {
  if (KOLMHasExtraArgs(args)) {
    return TSK_BAD_PARAM;
  }
  RequestExit();
  return TSK_OK;
}

TSK_ReturnStatus KOLMManager::HandleCmd(const std::string& line, bool expectFailure, FILE* out) {
  Log("MNGR: Handling cmd '%s'\n", line.c_str());
  KOLMArgs args;
  TSK_ReturnStatus status = KOLMPrepareArgs(line, &args);
  if (status == TSK_OK && args.tokens.empty()) {
    status = TSK_NOT_FOUND;
  }
  ZARNUUID root;
  if (status == TSK_OK) {
    status = KOLMGetOptUUID(&args, "rootMCSUUID", GetRootUUID(), &root);
  }
  if (status == TSK_OK) {
    const std::string& word = args.tokens[0];
    if (word == "help") {
      status = CmdHelp(out, &args);
    } else if (word == "stop!") {
      status = CmdStop(out, &args);
    } else if (word == "fsck") {
      status = CmdFsck(out, &args);
    } else if (KOLMServer* server = FindServer(root)) {
      const KOLMUUIDText text(root);
      Warning("MNGR: %s: dispatching cli cmd '%s', refLite: %d\n", text.text, line.c_str(),
              (server->GetFeatureBits() & 1) != 0 ? 1 : 0);
      status = server->HandleCmd(out, &args);
      server->DecRefCount();
    } else {
      status = TSK_NOT_FOUND;
    }
  }
  if (status != TSK_OK) {
    LogWithFile(out, "Failed to handle command '%s': %s\n", line.c_str(),
                TSK_ReturnStatusToString(status));
  }
  if (IsDaemon()) {
    Log("MNGR: cmd '%s' completed with: %s\n", line.c_str(), TSK_ReturnStatusToString(status));
    LogWithFile(out, "%s 0x%x -- %s\n", "Server command status:", status,
                TSK_ReturnStatusToString(status));
  }
  if (out != nullptr) {
    fflush(out);
  }
  if (expectFailure) {
    status = status == TSK_OK ? TSK_FAILURE : TSK_OK;
  }
  return status;
}
