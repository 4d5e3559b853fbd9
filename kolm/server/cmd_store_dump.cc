// Dump words over a volume and the logical log: "dumpvolsnaptree",
// "dumpvolfstree" and "statvolfstree" stream a volume's dumps to the
// command's output; "dumpfscache" (standard output of the process),
// "printJournalCache" (the log) and "flushLlog" (a forced group commit)
// write nothing to it.
#include <cstdio>
#include <sstream>
#include <string>

#include "kolm/logical/llog.h"
#include "kolm/logical/log_record.h"
#include "kolm/platform/log.h"
#include "kolm/server/cmd_args.h"
#include "kolm/server/server.h"
#include "kolm/volume/volume.h"

namespace {

using VolumeDumpFn = TSK_ReturnStatus (*)(KOLMVolContext* server, std::ostream& out,
                                          const ZARNUUID& volume);

// Text that goes to the command's output only, not to the log. A daemon's
// command stream is a memory stream without a descriptor of its own, so the
// text is gathered and written through the stream itself.
void Stream(FILE* out, const std::string& text) {
  if (out == nullptr) {
    return;
  }
  fwrite(text.data(), 1, text.size(), out);
  fflush(out);
}

// The shared steps of the three volume dumps: -voluuid (default the working
// volume), no other token, the dump streamed.
TSK_ReturnStatus RunVolumeDump(KOLMServer* server, FILE* out, KOLMArgs* args, VolumeDumpFn dump) {
  ZARNUUID volume;
  TSK_ReturnStatus status = KOLMGetOptUUID(server, args, "voluuid", ZARNUUID(), &volume);
  if (status != TSK_OK) {
    return status;
  }
  if (KOLMHasExtraArgs(args)) {
    return TSK_BAD_PARAM;
  }
  if (volume.IsNone()) {
    volume = server->GetCurrentVolume().volume;
  }
  if (out != nullptr) {
    fflush(out);
  }
  std::ostringstream text;
  status = dump(server, text, volume);
  Stream(out, text.str());
  return status;
}

}  // namespace

TSK_ReturnStatus KOLMServer::CmdDumpVolSnapTree(FILE* out, KOLMArgs* args) {
  Log("KOLMTOOL: stating function: %s\n", "CmdDumpVolSnapTree");
  const TSK_ReturnStatus status = RunVolumeDump(this, out, args, &KOLMVolume::DumpVolSnapTree);
  Log("KOLMTOOL: ending function: %s\n", "CmdDumpVolSnapTree");
  return status;
}

TSK_ReturnStatus KOLMServer::CmdDumpVolFSTree(FILE* out, KOLMArgs* args) {
  return RunVolumeDump(this, out, args, &KOLMVolume::DumpFSTree);
}

TSK_ReturnStatus KOLMServer::CmdStatVolFSTree(FILE* out, KOLMArgs* args) {
  return RunVolumeDump(this, out, args, &KOLMVolume::StatFSTree);
}

TSK_ReturnStatus KOLMServer::CmdDumpFSCache(FILE* /*out*/, KOLMArgs* args) {
  if (KOLMHasExtraArgs(args)) {
    return TSK_BAD_PARAM;
  }
  KOLMLogical::DumpFSCache(GetLLog()->shared().fs, stdout);
  fflush(stdout);
  return TSK_OK;
}

TSK_ReturnStatus KOLMServer::CmdPrintJournalAndCache(FILE* /*out*/, KOLMArgs* args) {
  if (KOLMHasExtraArgs(args)) {
    return TSK_BAD_PARAM;
  }
  GetLLog()->PrintJournalAndCache();
  return TSK_OK;
}

TSK_ReturnStatus KOLMServer::CmdFlushLlog(FILE* /*out*/, KOLMArgs* args) {
  if (KOLMHasExtraArgs(args)) {
    return TSK_BAD_PARAM;
  }
  // Whatever the commit did, the command succeeds; a failure is the log's.
  const TSK_ReturnStatus status = GetLLog()->Flush(false, false);
  if (status != TSK_OK) {
    Warning("SERVER: %s: flushLlog: %s (0x%x)\n", name_, TSK_ReturnStatusToString(status), status);
  }
  return TSK_OK;
}
