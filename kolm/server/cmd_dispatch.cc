// The dispatcher of the server's text commands: one word, one handler.
#include <string>
#include <vector>

#include "kolm/runtime/log_setup.h"
#include "kolm/server/cmd_args.h"
#include "kolm/server/server.h"

// Returns the table that maps a command word to the member function that carries it out. HandleCmd
// searches it from the top and stops at the first equal word, so a second row with a word already
// listed would never be reached. Two words may share a handler: "rm" and "rmdir" both lead to
// CmdDeleteObj, which reads the typed word back from the arguments to tell them apart. A new
// command needs a row here and a handler with the common signature, taking the output file and the
// parsed arguments.
const std::vector<KOLMServer::CmdWord>& KOLMServer::CmdWords() {
  // A function-local static is built once, on the first call, and the language makes that first
  // call safe against other threads. The table is const afterwards, so it can be read without a
  // lock, and the returned reference stays valid for later calls.
  static const std::vector<CmdWord> words = {
      {"createvolume", &KOLMServer::CmdCreateVolume},
      {"deletevolume", &KOLMServer::CmdDeleteVolume},
      {"clonevolume", &KOLMServer::CmdCloneVolume},
      {"verify-raw-rc", &KOLMServer::CmdVerifyRefCount},
      {"export", &KOLMServer::CmdExportSnapshot},
      {"import", &KOLMServer::CmdImportExoClone},
      {"snapdiff", &KOLMServer::CmdSnapDiff},
      {"readsnapdiff", &KOLMServer::CmdReadSnapDiff},
      {"snapshotvolume", &KOLMServer::CmdSnapshotVolume},
      {"deletesnapshot", &KOLMServer::CmdDeleteSnapshot},
      {"setvolume", &KOLMServer::CmdSetVolumeUUID},
      {"setsnapshot", &KOLMServer::CmdSetSnapshotID},
      {"read", &KOLMServer::CmdRead},
      {"setquota", &KOLMServer::CmdSetQuota},
      {"getquota", &KOLMServer::CmdGetQuota},
      {"write", &KOLMServer::CmdWrite},
      {"dumpvolfstree", &KOLMServer::CmdDumpVolFSTree},
      {"dumpvolsnaptree", &KOLMServer::CmdDumpVolSnapTree},
      {"statvolfstree", &KOLMServer::CmdStatVolFSTree},
      {"flushLlog", &KOLMServer::CmdFlushLlog},
      {"printJournalCache", &KOLMServer::CmdPrintJournalAndCache},
      {"lsvol", &KOLMServer::CmdListVolumes},
      {"lsuuid", &KOLMServer::CmdListUUID},
      {"faultlogop", &KOLMServer::CmdSetFaultedOps},
      {"dumpfscache", &KOLMServer::CmdDumpFSCache},
      {"deletecs", &KOLMServer::CmdDeleteChunkStore},
      {"statfs", &KOLMServer::CmdStatFS},
      {"stat", &KOLMServer::CmdStat},
      {"ln", &KOLMServer::CmdLink},
      {"pwd", &KOLMServer::CmdCurWorkDir},
      {"mkdir", &KOLMServer::CmdMakeDir},
      {"rmdir", &KOLMServer::CmdDeleteObj},
      {"rm", &KOLMServer::CmdDeleteObj},
      {"touch", &KOLMServer::CmdTouchFiles},
      {"mknod", &KOLMServer::CmdMakeDevNode},
      {"ls", &KOLMServer::CmdListDir},
      {"cd", &KOLMServer::CmdChangeDir},
      {"lsxattr", &KOLMServer::CmdListXattr},
      {"delxattr", &KOLMServer::CmdDeleteXattr},
      {"getxattr", &KOLMServer::CmdGetXattr},
      {"setxattr", &KOLMServer::CmdSetXattr},
      {"mv", &KOLMServer::CmdRename},
      {"truncate", &KOLMServer::CmdTruncate},
      {"unmap", &KOLMServer::CmdUnmap},
      {"clonefile", &KOLMServer::CmdCloneFile},
      {"fileextinfo", &KOLMServer::CmdFileExtInfo},
      {"getobjid", &KOLMServer::CmdGetObjId},
      {"prt-chunk", &KOLMServer::CmdPrintChunk},
      {"prt-gcs", &KOLMServer::CmdPrintGenChunkStore},
      {"prt-raw", &KOLMServer::CmdPrintRawBlock},
      {"prt-sub", &KOLMServer::CmdPrintSubBlock},
      {"prt-concat", &KOLMServer::CmdPrintConcatBlock},
      {"lsvollookup", &KOLMServer::CmdListCSTreeVolLookup},
      {"lsdcs", &KOLMServer::CmdListCSTreeDCSIndex},
      {"lsmcs", &KOLMServer::CmdListCSTreeMCS},
      {"lsvolattr", &KOLMServer::CmdListCSTreeVolAttr},
      {"lsrefcnt", &KOLMServer::CmdListCSTreeRefCount},
      {"lsvolsnap", &KOLMServer::CmdListCSTreeVolSnap},
      {"setupdomainconfig", &KOLMServer::CmdSetupDomainConfig},
      {"runretry", &KOLMServer::CmdRunRetry},
      {"payload", &KOLMServer::CmdPayload},
      {"ondisk-error-inject", &KOLMServer::CmdOnDiskErrorInject},
      {"get-backend-info", &KOLMServer::CmdGetBackendInfo},
      {"verify-vol-is-empty", &KOLMServer::CmdVerifyVolIsEmpty},
      {"show-unmap-stats", &KOLMServer::CmdShowUnmapStats},
      {"reset-unmap-stats", &KOLMServer::CmdResetUnmapStats},
      {"fsckfix", &KOLMServer::CmdFsckFix},
      {"avscan", &KOLMServer::CmdAVScan},
      {"testembeddedfile", &KOLMServer::CmdTestEmbeddedFile},
      {"testconfigreader", &KOLMServer::CmdTestDomainConfigReader},
      {"testpwd", &KOLMServer::CmdTestPwd},
      {"alloccachetest", &KOLMServer::CmdTestAllocCache},
      {"logrecoverytest", &KOLMServer::CmdTestLogicalRecovery},
      {"refcachetest", &KOLMServer::CmdTestRefCache},
      {"fscachetest", &KOLMServer::CmdTestFSCache},
      {"physicaltest", &KOLMServer::CmdTestPhysical},
      {"test-alloc", &KOLMServer::CmdTestAlloc},
      {"statfstest", &KOLMServer::CmdStatFSTest},
      {"clonecowtest", &KOLMServer::CmdCloneCOWTest},
      {"test-dirty-bit", &KOLMServer::CmdDirtyBitTest},
      {"testsharedirdetection", &KOLMServer::CmdShareDirDetection},
      {"testjunction", &KOLMServer::CmdTestJunction},
      {"testgetall", &KOLMServer::CmdTestFSGetAllExcl},
      {"test-slab-admctl", &KOLMServer::CmdTestSlabBasedAdmissionControl},
      {"test-synthetic-xattr", &KOLMServer::CmdTestSynXattr},
      {"test-free-unmapped-ext", &KOLMServer::CmdTestFreeUnmappedExt},
      {"test-three-way-diff", &KOLMServer::CmdTestThreeWayDiff},
      {"test-get-freeblks", &KOLMServer::CmdTestGetFreeBlks},
      {"generic-cache-test", &KOLMServer::CmdGenericCacheTest},
      {"linktest", &KOLMServer::CmdLinkTest},
      {"blockcachetest", &KOLMServer::CmdBlockCacheTest},
      {"datablkcachetest", &KOLMServer::CmdDataCacheTest},
      {"rmtest", &KOLMServer::CmdDeleteTest},
      {"atimetest", &KOLMServer::CmdATimeTest},
      {"mtimetest", &KOLMServer::CmdMTimeTest},
      {"btreetest", &KOLMServer::CmdBtreeTest},
      {"btreeprofile", &KOLMServer::CmdBtreeProfile},
      {"testfsck", &KOLMServer::CmdTestFSCK},
      {"journaltest", &KOLMServer::CmdTestJournal},
      {"vstreetest", &KOLMServer::CmdTestVolSnapTree},
      {"fileiotest", &KOLMServer::CmdFileIOTest},
      {"rangelocktest", &KOLMServer::CmdTestRangeLock},
      {"test-block-allocation", &KOLMServer::CmdTestBlockAllocation},
      {"enable-diff-file", &KOLMServer::CmdEnableDiffFile},
      {"test-iterative-unmap", &KOLMServer::CmdTestIterativeUnmap},
      {"test-SmallJrnl-unmap", &KOLMServer::CmdTestSmallJournalIterativeUnmap},
      {"test-dyn-meta-grow", &KOLMServer::CmdTestDynMetaGrow},
      {"test-fragmented-rls", &KOLMServer::CmdTestFragmentedRelease},
      {"test-create-frag-file", &KOLMServer::CmdTestCreateFragFile},
      {"test-double-free", &KOLMServer::CmdTestDoubleFree},
      {"test-delete-throttle", &KOLMServer::CmdTestSnapDeleteThrottle},
      {"test-snap-recovery", &KOLMServer::CmdTestSnapRecovery},
      {"testfiohang", &KOLMServer::CmdTestFIOHang},
      {"ondisk-fsck-test", &KOLMServer::CmdOnDiskErrorInjectTest},
      {"test-FS-formatChange", &KOLMServer::CmdTestFSTreeFormatChange},
      {"test-formatPreAlloc", &KOLMServer::CmdTestFSTreeFormatChangePreAlloc},
      {"test-upgrade-U1toU2", &KOLMServer::CmdTestUpgradeU1toU2},
      {"test-enable-snapshot", &KOLMServer::CmdTestEnableSnapshot},
      {"test-snap-crashpoint", &KOLMServer::CmdTestSnapCrashPoint},
      {"test-fsck-needs-fix", &KOLMServer::CmdTestFsckNeedsFix},
      {"test-av-scan", &KOLMServer::CmdTestAVScan},
      {"test-snapdiff-hlk-buf", &KOLMServer::CmdTestSnapDiffHardLinkBuffer},
  };
  return words;
}

// Takes a raw command line, splits it into arguments and hands them to the overload below.
// Handlers use this form too when they run a line of their own, as CmdRunRetry does to create and
// select a fresh volume.
TSK_ReturnStatus KOLMServer::HandleCmd(FILE* out, const std::string& line) {
  // The parsed arguments live in this frame. The handler gets a pointer to them and must not keep
  // it after it returns.
  KOLMArgs args;
  const TSK_ReturnStatus status = KOLMPrepareArgs(line, &args);
  // A line that cannot be parsed ends here with the parser's status. No handler has run and
  // nothing has been written to the output by this function.
  if (status != TSK_OK) {
    return status;
  }
  return HandleCmd(out, &args);
}

// Finds the handler for the first token and calls it on this server. The command word stays in the
// token list, so a handler still sees it as token 0 and its own arguments after it.
TSK_ReturnStatus KOLMServer::HandleCmd(FILE* out, KOLMArgs* args) {
  // A line without tokens gets the same status as an unknown word. The check must come before the
  // loop, which reads token 0.
  if (args->tokens.empty()) {
    return TSK_NOT_FOUND;
  }
  CmdHandler handler = nullptr;
  for (const CmdWord& w : CmdWords()) {
    // The comparison is exact and case-sensitive: "flushLlog" finds its row, "flushllog" does not.
    // Options are separate tokens, so they play no part in the match.
    if (args->tokens[0] == w.word) {
      handler = w.handler;
      break;
    }
  }
  // An unknown word is turned away before the mutex is looked at, so it does not wait for a
  // command that is still running. Nothing is printed here; the caller has only the status to go
  // by.
  if (handler == nullptr) {
    return TSK_NOT_FOUND;
  }
  // The handlers share the working volume, directory and path: one command
  // at a time. A handler that runs a line of its own already holds the
  // mutex.
  if (cmdMutex_.IsLocked()) {
    return (this->*handler)(out, args);
  }
  // The guard is a local that lives until the handler has returned, so the mutex covers the whole
  // command, including its output, and is released on whichever path the handler leaves by.
  KOLMMutexGuard guard(cmdMutex_);
  return (this->*handler)(out, args);
}

// Answers for a command that has no implementation: it names the typed word and returns
// TSK_NOT_IMPLEMENTED. It has the handlers' signature, so it can stand in a table row like any of
// them.
TSK_ReturnStatus KOLMServer::CmdNotBuilt(FILE* out, KOLMArgs* args) {
  // The token list is tested first because this function can also be called directly, without the
  // check for an empty line that HandleCmd makes.
  LogWithFile(out, "%s: this command is not built yet.\n",
              args->tokens.empty() ? "" : args->tokens[0].c_str());
  return TSK_NOT_IMPLEMENTED;
}

// Gives a handler the current working volume, or tells the user that there is none. Handlers call
// it before they touch the volume and pass its status straight on; they need no message of their
// own because this one has already printed it.
TSK_ReturnStatus KOLMServer::CmdWorkingHandle(FILE* out, VolHandle* handle) {
  *handle = CtxVH();
  // The handle has been overwritten by now even when the test fails, so a caller must go by the
  // status and not by what its variable held before.
  if (!handle->IsOpen()) {
    LogWithFile(out, "No working volume.\n");
    return TSK_NOT_FOUND;
  }
  return TSK_OK;
}
