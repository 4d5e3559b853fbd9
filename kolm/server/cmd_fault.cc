// Commands that damage, check and repair a store: "faultlogop" (the logical
// log's list of faulted operation kinds), "ondisk-error-inject" (one bitmap
// bit or bitmap-summary count of data store 0), "verify-raw-rc" (the
// reference-count entry of one metadata block), "fsckfix" (the repairing
// check of this store) and "runretry" (a command retried on fresh volumes).
// The last two run whole lines through the process manager's interpreter,
// which installs itself with SetManagerCmdFn.
#include <cinttypes>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kolm/chunkstore/chunk_store.h"
#include "kolm/fsck/fsck.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/layout.h"
#include "kolm/runtime/log_setup.h"
#include "kolm/runtime/mutex.h"
#include "kolm/server/cmd_args.h"
#include "kolm/server/server.h"
#include "kolm/storage/block_cache.h"
#include "kolm/storage/chunk.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/storage/physical_log.h"
#include "kolm/storage/physical_txn.h"
#include "kolm/trees/tree_callbacks.h"

namespace {

KOLMMutex& HookMutex() {
  static KOLMMutex* mutex = [] {
    KOLMMutex* m = new KOLMMutex();
    m->SetName("ManagerCmdFn");
    return m;
  }();
  return *mutex;
}

KOLMServer::ManagerCmdFn& Hook() {
  static KOLMServer::ManagerCmdFn* fn = new KOLMServer::ManagerCmdFn();
  return *fn;
}

// The servers with a runretry under way: a retried line that reaches
// runretry again on one of them is refused instead of recursing.
KOLMMutex& RetryMutex() {
  static KOLMMutex* mutex = [] {
    KOLMMutex* m = new KOLMMutex();
    m->SetName("runretry");
    return m;
  }();
  return *mutex;
}

std::set<const KOLMServer*>& RetryingServers() {
  static std::set<const KOLMServer*>* servers = new std::set<const KOLMServer*>();
  return *servers;
}

class RetryMark {
 public:
  explicit RetryMark(const KOLMServer* server) : server_(server) {
    KOLMMutexGuard guard(RetryMutex());
    marked_ = RetryingServers().insert(server).second;
  }
  ~RetryMark() {
    if (marked_) {
      KOLMMutexGuard guard(RetryMutex());
      RetryingServers().erase(server_);
    }
  }
  RetryMark(const RetryMark&) = delete;
  RetryMark& operator=(const RetryMark&) = delete;
  // False when a runretry of the same server was under way already.
  bool marked() const { return marked_; }

 private:
  const KOLMServer* server_;
  bool marked_ = false;
};

// Where the entries of a reference-count block start.
constexpr size_t kRefCountEntriesOffset = 48;
constexpr uint64_t kRefCountAllocated = 1;

}  // namespace

void KOLMServer::SetManagerCmdFn(ManagerCmdFn fn) {
  KOLMMutexGuard guard(HookMutex());
  Hook() = std::move(fn);
}

TSK_ReturnStatus KOLMServer::RunManagerCmd(const std::string& line, FILE* out) {
  ManagerCmdFn fn;
  {
    KOLMMutexGuard guard(HookMutex());
    fn = Hook();
  }
  if (!fn) {
    Warning("SERVER: %s: no process manager runs '%s'\n", name_, line.c_str());
    return TSK_NOT_SUPPORTED;
  }
  return fn(line, false, out);
}

TSK_ReturnStatus KOLMServer::CmdSetFaultedOps(FILE* out, KOLMArgs* args) {
  std::string text;
  KOLMGetOptStr(args, "op", "NONE", &text);
  if (KOLMHasExtraArgs(args)) {
    return TSK_BAD_PARAM;
  }
  std::vector<uint8_t> ops;
  size_t from = 0;
  for (;;) {
    const size_t comma = text.find(',', from);
    const std::string word = text.substr(from, comma == std::string::npos ? comma : comma - from);
    if (word == "CREATE_DIR_ENT") {
      ops.push_back(KOLMLogical::LLog::kFaultedOpCreateDirEnt);
    } else if (word == "NONE") {
      ops.clear();
    } else {
      LogWithFile(out, "'%s' is not a recognized op\n", word.c_str());
      return TSK_BAD_PARAM;
    }
    if (comma == std::string::npos) {
      break;
    }
    from = comma + 1;
  }
  GetLLog()->SetFaultedOps(std::move(ops));
  return TSK_OK;
}

TSK_ReturnStatus KOLMServer::CmdOnDiskErrorInject(FILE* /*out*/, KOLMArgs* args) {
  std::string type;
  KOLMGetOptStr(args, "type", "", &type);
  if (type != "bitmap" && type != "bitmapsum") {
    Warning("help error-inject, for more information\n");
    return TSK_BAD_PARAM;
  }
  uint64_t blockIdx = 0;
  uint64_t blockOffset = 0;
  uint64_t value = 0;
  KOLMGetOptUInt64(args, "blockIdx", 0, &blockIdx);
  KOLMGetOptUInt64(args, "blockoffset", 0, &blockOffset);
  KOLMGetOptUInt64(args, "value", 0, &value);
  // A misspelt option would otherwise damage block 0; the injector's block
  // number has 32 bits.
  if (KOLMHasExtraArgs(args) || blockIdx > UINT32_MAX) {
    return TSK_BAD_PARAM;
  }
  KOLMFsckNS::ErrorInjectParams params;
  params.server = this;
  params.type = type == "bitmap" ? 0 : 1;
  params.blockIdx = static_cast<uint32_t>(blockIdx);
  params.blockOffset = blockOffset;
  params.value = value;
  const TSK_ReturnStatus status = ErrorInjectMetaData(&params);
  if (status != TSK_OK) {
    return status;
  }
  // Answered means durable: a crash right after it keeps the damage.
  return GetPhysicalLog()->WaitDurable();
}

TSK_ReturnStatus KOLMServer::CmdVerifyRefCount(FILE* out, KOLMArgs* args) {
  const uint64_t metaBlkSize = uint64_t{1} << param_.metaBlkShift;
  const uint64_t perBlock = KOLMNumEntPerRefCBlk(metaBlkSize);
  auto verify = [&]() -> TSK_ReturnStatus {
    ZARNUUID storeUUID;
    TSK_ReturnStatus status = KOLMGetOptUUID(this, args, "uuid", GetUUID(), &storeUUID);
    if (status != TSK_OK) {
      return status;
    }
    uint64_t block = 0;
    uint64_t expected = 0;
    KOLMGetArgUInt64(args, 0, 0, &block);
    KOLMGetOptUInt64(args, "rc", 0, &expected);
    if (KOLMHasExtraArgs(args)) {
      return TSK_BAD_PARAM;
    }
    KOLMChunkStore* store = nullptr;
    if ((status = KOLMKnownStoreObject(this, storeUUID)) != TSK_OK ||
        (status = FindChunkStore(storeUUID, &store, false)) != TSK_OK) {
      return status;
    }
    // Only blocks of the metadata payload have entries to read.
    KOLMChunkHeaderBlock header;
    if ((status = store->GetChunkHeaderBlock(&header)) != TSK_OK) {
      return status;
    }
    if (block >= header.concatChunkSize[KOLMConcatChunkType_MetaPayload] >> param_.metaBlkShift) {
      return TSK_BAD_PARAM;
    }
    KOLMChunk* refCount = store->GetConcatChunk(KOLMConcatChunkType_RefCount);
    if (refCount == nullptr) {
      return TSK_NOT_FOUND;
    }
    KOLMPhysicalTxn txn(this, false, KOLMDefaultPagesPerROTxn, true);
    KOLMBlockCacheEntOpaque* entry = nullptr;
    if ((status = KOLMBlockCacheGet(refCount, block / perBlock, KOLMCacheFlagShared, &entry,
                                    &txn)) != TSK_OK) {
      return status;
    }
    const uint64_t word = KOLMLoadLE64(static_cast<const uint8_t*>(KOLMBlockCacheData(entry)) +
                                       kRefCountEntriesOffset + 8 * (block % perBlock));
    KOLMBlockCacheRelease(entry, &txn);
    const bool allocated = (word & kRefCountAllocated) != 0;
    const uint64_t count = word >> 1;
    if (expected != 0) {
      if (allocated && count == expected) {
        LogWithFile(out, "RefCount matches as expected\n");
      } else if (allocated) {
        LogWithFile(out, "Error: expected refCount %" PRIu64 " got %" PRIu64 "\n", expected, count);
        status = TSK_FAILURE;
      } else {
        LogWithFile(out, "Error: blkNum %" PRIu64 " is not allocated!\n", block);
        status = TSK_FAILURE;
      }
    } else if (allocated) {
      LogWithFile(out, "Error: expected free got allocated\n");
      status = TSK_FAILURE;
    }
    return status;
  };
  const TSK_ReturnStatus status = verify();
  if (status == TSK_OK) {
    LogWithFile(out, "PASS: Refcount verified\n");
  } else {
    LogLevel(KOLM_LOG_ERROR, "%s: status: %s (0x%x)\n", "CmdVerifyRefCount",
             TSK_ReturnStatusToString(status), status);
  }
  return status;
}

TSK_ReturnStatus KOLMServer::CmdFsckFix(FILE* out, KOLMArgs* args) {
  if (KOLMHasExtraArgs(args)) {
    LogWithFile(out, "fsckfix does not accept any arguments.\n");
    return TSK_BAD_PARAM;
  }
  // This store, not the manager's default one.
  return RunManagerCmd("fsck -needsFix -vol=" + KOLMUUIDToString(GetUUID()), out);
}

TSK_ReturnStatus KOLMServer::CmdRunRetry(FILE* out, KOLMArgs* args) {
  uint64_t countIndex = 0;
  if (!args->FindArg(0, &countIndex)) {
    return TSK_BAD_PARAM;
  }
  uint64_t count = 0;
  KOLMGetArgUInt64(args, 0, 0, &count);
  // A count that is not a number, or no command after it.
  if (args->unconsumed.count(countIndex) != 0 || countIndex + 1 >= args->tokens.size()) {
    return TSK_BAD_PARAM;
  }
  const std::string& word = args->tokens[countIndex + 1];
  if (word == "runretry") {
    LogWithFile(out, "runretry cannot retry runretry.\n");
    return TSK_BAD_PARAM;
  }
  std::string command;
  bool namesStore = false;
  for (uint64_t i = countIndex + 1; i < args->tokens.size(); i++) {
    command += args->tokens[i] + " ";
    namesStore = namesStore || args->tokens[i].rfind("-rootMCSUUID=", 0) == 0;
  }
  // The retried line runs where its fresh volumes are made: on this store.
  if (!namesStore) {
    command += "-rootMCSUUID=" + KOLMUUIDToString(GetUUID());
  }
  if (count == 0) {
    return TSK_OK;
  }
  RetryMark mark(this);
  if (!mark.marked()) {
    LogWithFile(out, "runretry cannot retry runretry.\n");
    return TSK_BAD_PARAM;
  }
  TSK_ReturnStatus status = TSK_OK;
  for (uint64_t k = count; k >= 1; k--) {
    if ((status = RunManagerCmd(command, out)) == TSK_OK) {
      return TSK_OK;
    }
    const std::string lines[] = {"createvolume -n=testVol" + std::to_string(k),
                                 "setvolume    -n=testVol" + std::to_string(k)};
    for (const std::string& line : lines) {
      LogWithFile(out, "@@@ running %s\n", line.c_str());
      const TSK_ReturnStatus prepared = HandleCmd(out, line);
      LogWithFile(out, "@@@ status: %s\n", TSK_ReturnStatusToString(prepared));
      // A failed preparation ends the retries (the process goes on).
      if (prepared != TSK_OK) {
        return prepared;
      }
    }
  }
  return status;
}
