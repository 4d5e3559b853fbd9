// Handlers of the commands whose work is not built yet: each answers with
// one line naming the command and TSK_NOT_IMPLEMENTED.
#include "kolm/server/server.h"

// storage-layer self-tests
TSK_ReturnStatus KOLMServer::CmdSetupDomainConfig(FILE* out, KOLMArgs* args) {
  // The call hands over no command name, only the stream and the arguments, so this body holds
  // nothing specific to its command and the handlers below can share it word for word. Its status
  // is returned as it comes; swapping it for TSK_OK would let a script take an unperformed command
  // for a completed one.
  return CmdNotBuilt(out, args);
}
// Keeps the same signature as working commands such as CmdSnapDiff, so real work can later replace
// the body without changing the declaration or its callers.
TSK_ReturnStatus KOLMServer::CmdTestEmbeddedFile(FILE* out, KOLMArgs* args) {
  // No argument is read or checked before the call, so this handler has no TSK_BAD_PARAM path of
  // its own, unlike CmdReadSnapDiff, which rejects extra arguments and out-of-range read sizes
  // first.
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdTestDomainConfigReader(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdTestPwd(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdTestAllocCache(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdTestLogicalRecovery(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdTestRefCache(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdTestFSCache(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdTestPhysical(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdTestAlloc(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdStatFSTest(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdCloneCOWTest(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdDirtyBitTest(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdShareDirDetection(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdTestJunction(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdTestFSGetAllExcl(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdTestSlabBasedAdmissionControl(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdTestSynXattr(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdTestFreeUnmappedExt(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
// Unlike CmdSnapDiff, this handler opens no snapshot, takes no snapshot lock and starts no
// session, so there is nothing to release or end when the call returns. Code that walks trees here
// would have to bring its own holds, with the locks taken before the session opens and kept until
// it has ended.
TSK_ReturnStatus KOLMServer::CmdTestThreeWayDiff(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdTestGetFreeBlks(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdGenericCacheTest(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdLinkTest(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdBlockCacheTest(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdDataCacheTest(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdDeleteTest(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdATimeTest(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdMTimeTest(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdBtreeTest(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdBtreeProfile(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdTestFSCK(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdTestJournal(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdTestVolSnapTree(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdFileIOTest(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdTestRangeLock(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdTestBlockAllocation(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdTestIterativeUnmap(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
// A separate member from CmdTestIterativeUnmap although both bodies are identical: neither passes
// on anything that tells the two apart, so work added to one does not reach the other.
TSK_ReturnStatus KOLMServer::CmdTestSmallJournalIterativeUnmap(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdTestDynMetaGrow(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdTestFragmentedRelease(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdTestCreateFragFile(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdTestDoubleFree(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdTestSnapDeleteThrottle(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdTestSnapRecovery(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdTestFIOHang(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
// Injects no error itself; the body only forwards its parameters and changes no server or disk
// state of its own.
TSK_ReturnStatus KOLMServer::CmdOnDiskErrorInjectTest(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdTestFSTreeFormatChange(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdTestFSTreeFormatChangePreAlloc(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
// Converts nothing itself, so a run of this command must not be taken as a sign that an upgrade
// took place; the returned status is what tells the caller.
TSK_ReturnStatus KOLMServer::CmdTestUpgradeU1toU2(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdTestEnableSnapshot(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdTestSnapCrashPoint(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
TSK_ReturnStatus KOLMServer::CmdTestFsckNeedsFix(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
// Does not go through KOLMSnapshotDiffer, the class behind CmdReadSnapDiff, so its result says
// nothing about the pages which that command prints.
TSK_ReturnStatus KOLMServer::CmdTestSnapDiffHardLinkBuffer(FILE* out, KOLMArgs* args) {
  return CmdNotBuilt(out, args);
}
