// KOLMServer: one file-system instance, serving the volume store named by the
// UUID of its root chunk store. The layers below reach its parameters, back
// end, registries, logs, health and working volume through the contexts it
// derives from (kolm/storage/store_context.h,
// kolm/chunkstore/chunk_store_context.h, kolm/logical/logical_context.h,
// kolm/fs/fs_context.h, kolm/volume/vol_context.h).
//
// Life: Allocate (construction, Init), Start, any number of
// IncRefCount/DecRefCount pairs while RUNNING, then destruction, which runs
// Exit, which runs Stop. Stop may run more than once and on a server that
// never started. Thread-safe: the state is atomic and read under the server
// lock by IncRefCount; the reference count is guarded by the server lock;
// Start, Stop and Exit run on one fiber at a time (the controller's handler
// of the store).
#pragma once

#include <atomic>
#include <boost/property_tree/ptree_fwd.hpp>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kolm/runtime/clock.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/server/vol_stat.h"
#include "kolm/storage/param.h"
#include "kolm/volume/av_scanner.h"
#include "kolm/volume/backend_gateway.h"
#include "kolm/volume/garbage_collector.h"
#include "kolm/volume/vol_context.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/vol_locator.h"

class KOLMChunkStore;
class KOLMPhysicalTxn;
struct KOLMArgs;
class KOLMProcessContext;
struct KOLMChunkHeaderBlock;

class KOLMServer : public KOLMVolContext {
 public:
  enum State : uint32_t {
    INIT = 0,
    RUNNING = 1,
    STOPPING = 2,
  };

  // The server's 9P server as the server drives it: made by Init, started by
  // Start, ended by Stop (which closes and waits for every connection),
  // destroyed by Exit. The 9P layer above installs what makes it.
  class P9Server {
   public:
    virtual ~P9Server() = default;
    virtual TSK_ReturnStatus Init() = 0;
    virtual TSK_ReturnStatus Exit() = 0;
    // Appends a copy of every connection's statistics.
    virtual void PopulateVolStats(std::vector<P9ConnStat>* connStats) = 0;
  };
  using P9ServerFactory = std::function<std::unique_ptr<P9Server>(KOLMServer* server)>;
  // Installs the factory of every later Init (empty: servers have no 9P
  // server). Process-wide.
  static void SetP9ServerFactory(P9ServerFactory factory);

  // Exit status of a process whose server still has references 300 s into
  // its stop.
  static constexpr int kQuiesceTimeoutExitStatus = 43;
  static constexpr double kQuiesceLimitSec = 300.0;

  // Constructs a server with `param` for the store `uuid` and runs Init; a
  // failed Init destroys it again with the "Failed to initialize server"
  // warning. *out is the new server (the caller deletes it) or null.
  static TSK_ReturnStatus Allocate(KOLMProcessContext* manager, const ZARNUUID& uuid,
                                   const KOLMParam& param, KOLMServer** out);

  KOLMServer(KOLMProcessContext* manager, const KOLMParam& param, const ZARNUUID& uuid);
  // Runs Exit when Init ran and Exit did not, stops what still runs, then
  // releases everything. A registry that still has volumes open is left
  // allocated for their handles.
  // REQUIRES: called inside a fiber unless the server is stopped (or never
  // started).
  ~KOLMServer() override;

  // In state INIT: a layered server takes its reference on the running lower
  // server (else TSK_BAD_PARAM); the back end is made (a back end set
  // before Init is kept), then the 9P server, the backend gateway, the volume
  // registry; the domain-root flag comes from discovery (its TSK_NOT_FOUND is
  // no failure; an all-zero UUID asks nothing); with enableAVScan the
  // anti-virus scanner is made. The first failure is returned.
  TSK_ReturnStatus Init();
  // In state INIT: replays the physical log, opens the root chunk store, reads
  // the store's parameters, replays the logical log, starts the 9P server,
  // builds the aliases, the working volume and the snapshot-delete managers,
  // starts the background tasks, and goes RUNNING. Each log is skipped when
  // its skip parameter is set; skipLlog also skips the catalogue steps, and
  // readOnly the background tasks. The first failure is returned, the server
  // left in INIT (the destructor's Stop undoes the rest).
  // REQUIRES: called inside a fiber.
  TSK_ReturnStatus Start();
  // From any state, to STOPPING: waits for the references to go, stops the 9P
  // server, destroys the scanner, stops the background tasks, closes the
  // working volume, the logical log (flushed) and the physical log, and
  // removes every chunk store and chunk. No step stops the sequence: its
  // failures are logged (and the first is StopStatus()). Again, or without a
  // start, every step is harmless.
  // REQUIRES: called inside a fiber.
  void Stop();
  // Stop with the logical log closed as a crash leaves it: nothing flushed,
  // its journal kept for the next start to replay (tests of log recovery).
  // REQUIRES: called inside a fiber.
  void SoftCrashStop();
  // The first failed step of the last Stop; TSK_OK when none failed.
  TSK_ReturnStatus StopStatus() const { return stopStatus_; }
  // Stop, then destroys the 9P server, ends the gateway, destroys the volume
  // registry (kept, with a warning per volume, while volumes are open) and
  // ends and destroys the back end.
  // REQUIRES: called inside a fiber unless the server is stopped.
  void Exit();

  static const char* StateName(State state);
  State GetState() const { return state_.load(std::memory_order_acquire); }
  // Logs the change; refuses no transition.
  void SetState(State state);
  // Names the state the caller expects; changes nothing and ends nothing.
  void AssertStateIs(State expected) const { (void)expected; }

  // Takes a reference while RUNNING; false (count unchanged) otherwise. Each
  // true is given back by exactly one DecRefCount.
  bool IncRefCount();
  void DecRefCount();
  uint32_t GetRefCount();
  // Stop's wait for the references to go: polls every 100 ms, logging the
  // quiescing warning and the count (throttled), then the time it took; 300 s
  // without reaching 0 end the process (kQuiesceTimeoutExitStatus).
  // TSK_OK. REQUIRES: called inside a fiber.
  TSK_ReturnStatus WaitForRefCount();

  // The physical log opened (and replayed) on the manager's block cache, and
  // the logical log opened (and replayed); each the open's status.
  // REQUIRES: called inside a fiber.
  TSK_ReturnStatus RecoverPhysicalJournal();
  TSK_ReturnStatus RecoverLogicalJournal();

  // The background tasks: creates and starts the garbage collector (kept
  // when it runs already), starts the unmapper (nothing when it runs),
  // replaces every shut-down snapshot-delete manager, then requeues the
  // snapshot deletions pending since the last stop; that requeue's status.
  // REQUIRES: called inside a fiber, on a started server.
  TSK_ReturnStatus StartAsyncTasks() override;
  // Stops snapshot deletion (whenIdle: once its queues are empty), the
  // unmapper and the garbage collector, which is destroyed; TSK_OK. Again,
  // or without started tasks, it does nothing. REQUIRES: called inside a
  // fiber.
  TSK_ReturnStatus StopAsyncTasks(bool whenIdle) override;
  // The store check's file-system tree check of one snapshot in `session`.
  TSK_ReturnStatus CheckSnapTree(KOLMLogical::Session* session, const ZARNUUID& volume,
                                 uint64_t snapId, std::string* findings) override;
  // The running collector, or none.
  KOLMGarbageCollector* GetGarbageCollector() const { return gc_.get(); }
  // When the server was made, on the collector's clock.
  KOLMClock::time_point GetCreationTime() const { return creationTime_; }
  // The clocks the next collector StartAsyncTasks makes reads (tests); the
  // creation time is read again from it.
  void SetGCClock(KOLMGarbageCollector::Clock clock);

  // ---- the working volume of the text commands ----
  // Closes the context handle; the working volume becomes none: zero volume,
  // no snapshot (kNoWorkSnapId), directory 2, empty path. TSK_OK.
  TSK_ReturnStatus CloseVolume();
  // Opens the locator's volume~snapshot and makes it the working one, at its
  // root directory with the path "/". A failed open prints "error: Failed to
  // open volume ..." to `out` (and the log) and keeps the working state.
  // REQUIRES: called inside a fiber.
  TSK_ReturnStatus ChangeVolume(FILE* out, KOLMVolLocator locator);
  // Makes the store's default volume (snapshot 0) the working one; a store
  // without user volumes prints "No volume found." and is TSK_OK, the working
  // state unchanged. REQUIRES: called inside a fiber.
  TSK_ReturnStatus SetDefaultWorkDir(FILE* out);

  // Start's last step: as the file-service domain root (param_.domainRoot),
  // names the working volume as the file-service root volume.
  void SetFileServiceRootVolume();

  // ---- the text commands ----
  // Splits the line and runs it as the other form does; a line the splitter
  // refuses is TSK_BAD_PARAM, nothing run.
  TSK_ReturnStatus HandleCmd(FILE* out, const std::string& line);
  // Runs the handler of token 0's word (compared case-sensitively) with
  // `out` and `args`, returning its status; no tokens or an unknown word is
  // TSK_NOT_FOUND with nothing written. One command of the server runs at a
  // time: a call waits for the command under way, unless it is made by that
  // command itself (a handler running a line).
  // REQUIRES: called inside a fiber.
  TSK_ReturnStatus HandleCmd(FILE* out, KOLMArgs* args);
  using CmdHandler = TSK_ReturnStatus (KOLMServer::*)(FILE* out, KOLMArgs* args);
  struct CmdWord {
    const char* word;
    CmdHandler handler;
  };
  // The 122 command words in the order they are compared.
  static const std::vector<CmdWord>& CmdWords();

  // The handlers, one per word ("rm" and "rmdir" share CmdDeleteObj). Each
  // reads its arguments with the getters of cmd_args.h and refuses a token
  // left over with TSK_BAD_PARAM before doing its work; messages go through
  // LogWithFile to `out`.
  // the working volume: cd, pwd, setvolume, setsnapshot
  TSK_ReturnStatus CmdSetVolumeUUID(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdSetSnapshotID(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdCurWorkDir(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdChangeDir(FILE* out, KOLMArgs* args);
  // volumes, snapshots, aliases, quotas
  TSK_ReturnStatus CmdCreateVolume(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdDeleteVolume(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdCloneVolume(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdSnapshotVolume(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdDeleteSnapshot(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdSetQuota(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdGetQuota(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdListVolumes(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdListUUID(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdDeleteChunkStore(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdVerifyVolIsEmpty(FILE* out, KOLMArgs* args);
  // export, import and snapshot differences
  TSK_ReturnStatus CmdExportSnapshot(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdImportExoClone(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdSnapDiff(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdReadSnapDiff(FILE* out, KOLMArgs* args);
  // files and directories
  TSK_ReturnStatus CmdStatFS(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdStat(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdLink(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdMakeDir(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdDeleteObj(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTouchFiles(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdMakeDevNode(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdListDir(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdListXattr(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdDeleteXattr(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdGetXattr(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdSetXattr(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdRename(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdFileExtInfo(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdGetObjId(FILE* out, KOLMArgs* args);
  // file data
  TSK_ReturnStatus CmdRead(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdWrite(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTruncate(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdUnmap(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdCloneFile(FILE* out, KOLMArgs* args);
  // store printing and listings
  TSK_ReturnStatus CmdDumpVolFSTree(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdDumpVolSnapTree(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdStatVolFSTree(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdFlushLlog(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdPrintJournalAndCache(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdDumpFSCache(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdPrintChunk(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdPrintGenChunkStore(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdPrintRawBlock(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdPrintSubBlock(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdPrintConcatBlock(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdListCSTreeVolLookup(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdListCSTreeDCSIndex(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdListCSTreeMCS(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdListCSTreeVolAttr(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdListCSTreeRefCount(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdListCSTreeVolSnap(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdGetBackendInfo(FILE* out, KOLMArgs* args);
  // fault injection, verification and repair
  TSK_ReturnStatus CmdVerifyRefCount(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdSetFaultedOps(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdRunRetry(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdOnDiskErrorInject(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdFsckFix(FILE* out, KOLMArgs* args);
  // payload
  TSK_ReturnStatus CmdPayload(FILE* out, KOLMArgs* args);
  // anti-virus scan
  TSK_ReturnStatus CmdAVScan(FILE* out, KOLMArgs* args);
  // unmap statistics
  TSK_ReturnStatus CmdShowUnmapStats(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdResetUnmapStats(FILE* out, KOLMArgs* args);
  // The unmapper's periodic report: show-unmap-stats into the log.
  void ReportUnmapStats() override;
  // Not for an upper-layer server still starting: its starter ends it, and
  // a stop by UUID would end the store's lower server as well.
  bool StopOnFailStop() const override { return GetState() != INIT || !param_.hasLowerFileSys; }
  // storage-layer self-tests
  TSK_ReturnStatus CmdSetupDomainConfig(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestEmbeddedFile(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestDomainConfigReader(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestPwd(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestAllocCache(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestLogicalRecovery(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestRefCache(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestFSCache(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestPhysical(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestAlloc(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdStatFSTest(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdCloneCOWTest(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdDirtyBitTest(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdShareDirDetection(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestJunction(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestFSGetAllExcl(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestSlabBasedAdmissionControl(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestSynXattr(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestFreeUnmappedExt(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestThreeWayDiff(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestGetFreeBlks(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdGenericCacheTest(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdLinkTest(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdBlockCacheTest(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdDataCacheTest(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdDeleteTest(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdATimeTest(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdMTimeTest(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdBtreeTest(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdBtreeProfile(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestFSCK(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestJournal(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestVolSnapTree(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdFileIOTest(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestRangeLock(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestBlockAllocation(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdEnableDiffFile(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestIterativeUnmap(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestSmallJournalIterativeUnmap(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestDynMetaGrow(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestFragmentedRelease(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestCreateFragFile(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestDoubleFree(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestSnapDeleteThrottle(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestSnapRecovery(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestFIOHang(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdOnDiskErrorInjectTest(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestFSTreeFormatChange(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestFSTreeFormatChangePreAlloc(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestUpgradeU1toU2(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestEnableSnapshot(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestSnapCrashPoint(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestFsckNeedsFix(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestAVScan(FILE* out, KOLMArgs* args);
  // The ICAP client test with this command's stream and arguments; no
  // command word leads here (the test program calls it).
  TSK_ReturnStatus CmdTestICAPClient(FILE* out, KOLMArgs* args);
  TSK_ReturnStatus CmdTestSnapDiffHardLinkBuffer(FILE* out, KOLMArgs* args);

  // A hard link `linkName` of `target`, both in the working directory: a
  // name taken TSK_EXISTS, a missing target TSK_BAD_PARAM (both logged
  // only), a directory target TSK_BAD_PARAM; messages go to `out`.
  // REQUIRES: called inside a fiber.
  TSK_ReturnStatus CreateHardLink(FILE* out, const char* target, const char* linkName);
  // A test assertion: the working directory's `name` has `size` bytes. A
  // failed lookup or attribute read, or another size, ends the process;
  // otherwise TSK_OK. REQUIRES: called inside a fiber.
  TSK_ReturnStatus AssertFileSize(uint64_t size, const char* name);

  // Refuses a command that needs the working volume while none is open:
  // "No working volume." and TSK_NOT_FOUND; TSK_OK with *handle (its own
  // reference) otherwise.
  TSK_ReturnStatus CmdWorkingHandle(FILE* out, VolHandle* handle);

  // ---- the JSON RPC interface (server_rpc.cc) ----
  // The text of one RRPC reply fits a 65536-byte frame with its header and
  // count (11 bytes).
  static constexpr size_t kRpcReplyRoom = 65536 - 11;
  // One JSON request: parsed, checked to name this store, run by its
  // command. *reply is the pretty JSON reply, "status_code" last, followed
  // by 0x1E, never longer than kRpcReplyRoom; the final status is returned.
  // `room`: the reply text's limit, less for a connection of a smaller
  // message size.
  TSK_ReturnStatus HandleRpc(const std::string& request, std::string* reply,
                             size_t room = kRpcReplyRoom);
  // TSK_OK when "rootmcs_uuid" names this store, else TSK_BAD_PARAM.
  TSK_ReturnStatus RpcReqPrecheck(const boost::property_tree::ptree& request);
  // "volume_uuid" as given, else the default volume's UUID text (all zero
  // when there is none).
  std::string RpcReqGetVolUuid(const boost::property_tree::ptree& request);
  // Opens the live volume named by the UUID text: TSK_FAILURE for a text
  // that is not a UUID, else the open's status.
  TSK_ReturnStatus GetVolumeHandle(const std::string& volume, VolHandle* handle);
  // The commands: each reads the request tree and fills the reply tree; a
  // missing or malformed member throws (HandleRpc answers the exception).
  TSK_ReturnStatus RpcCmdGetVolStat(const boost::property_tree::ptree& request,
                                    boost::property_tree::ptree* reply);
  TSK_ReturnStatus RpcCmdGetVolStatV2(const boost::property_tree::ptree& request,
                                      boost::property_tree::ptree* reply);
  TSK_ReturnStatus RpcCmdSetQuota(const boost::property_tree::ptree& request,
                                  boost::property_tree::ptree* reply);
  TSK_ReturnStatus RpcCmdGetQuota(const boost::property_tree::ptree& request,
                                  boost::property_tree::ptree* reply);
  TSK_ReturnStatus RpcCmdGetObjectList(const boost::property_tree::ptree& request,
                                       boost::property_tree::ptree* reply);
  TSK_ReturnStatus RpcCmdGetSpaceStats(const boost::property_tree::ptree& request,
                                       boost::property_tree::ptree* reply);
  TSK_ReturnStatus RpcCmdListXattr(const boost::property_tree::ptree& request,
                                   boost::property_tree::ptree* reply);
  TSK_ReturnStatus RpcCmdSetXattr(const boost::property_tree::ptree& request,
                                  boost::property_tree::ptree* reply);
  TSK_ReturnStatus RpcCmdDelXattr(const boost::property_tree::ptree& request,
                                  boost::property_tree::ptree* reply);
  TSK_ReturnStatus RpcCmdListSmallFile(const boost::property_tree::ptree& request,
                                       boost::property_tree::ptree* reply);
  TSK_ReturnStatus RpcCmdGetSnapshotSpace(const boost::property_tree::ptree& request,
                                          boost::property_tree::ptree* reply);
  // listsmallfile with its page cut to `room`.
  TSK_ReturnStatus RpcListSmallFilePage(const boost::property_tree::ptree& request,
                                        boost::property_tree::ptree* reply, size_t room);

  // ---- parts the server holds ----
  // Ends the 9P server's connections and waits for them; TSK_OK.
  TSK_ReturnStatus Stop9PServer();
  P9Server* GetP9Server() const { return p9Server_.get(); }
  KOLMStorageBackendNS::BackendGateway& GetBackendGateway() { return gateway_; }
  // The anti-virus scanner (GetAVScanner): made and attached by Init with
  // enableAVScan; Stop deletes its scan snapshot, detaches and destroys it.
  // Read by the snapshot feature check; true until the store enables it.
  bool IsSnapshotDisabled() const { return snapshotDisabled_.load(std::memory_order_acquire); }

  // The metadata dump (access counts, crash points, snapshot names: in the base contexts).
  // Dumps the metadata of every chunk store of the store (the root store,
  // the metadata stores oldest first, the data stores by index; each once)
  // into the directory `path`, each store logged "DumpMetaToDir" with its
  // number, through KOLMChunkStore::DumpMetaToDir with `arg` as its file
  // size; messages go to `out` (may be null). The first failure is returned:
  // a directory that cannot take the files gives TSK_IO_ERROR and the line
  // naming the file. Then the discovery file (BackendConfigFn) and its status.
  // REQUIRES: called inside a fiber, on a started server.
  TSK_ReturnStatus DumpMetaToDir(const char* path, uint64_t arg, FILE* out);
  // The manager's "dumpmeta": `dir` must be a directory or not exist (then
  // it is made, mode 0755); a path that cannot be used is TSK_BAD_PARAM with
  // its line on `out`. Then DumpMetaToDir(dir, maxChunkNumBytes, out).
  // REQUIRES: called inside a fiber, on a started server.
  TSK_ReturnStatus DumpMeta(FILE* out, const char* dir, uint64_t maxChunkNumBytes);
  // What DumpMetaToDir ends with: the discovery file of (store, domain-root
  // flag) written into the dump directory, so that a file back end can serve
  // it. Installed by the process manager (discovery lives above the server);
  // empty: the dump ends with the stores, with a warning. Process-wide.
  using BackendConfigFn =
      std::function<TSK_ReturnStatus(const ZARNUUID& root, bool domainRoot, const std::string& dir)>;
  static void SetBackendConfigFn(BackendConfigFn fn);

  // ---- whole command lines of the process manager (fsckfix, runretry) ----
  // Runs one line as the manager's interpreter does, its own words included.
  // Installed by the process manager at its Init (the manager lives above
  // the server); empty: nothing runs. Process-wide.
  using ManagerCmdFn =
      std::function<TSK_ReturnStatus(const std::string& line, bool expectFailure, FILE* out)>;
  static void SetManagerCmdFn(ManagerCmdFn fn);
  // The installed function on `line` (expectFailure false); without one
  // TSK_NOT_SUPPORTED, logged. REQUIRES: called inside a fiber.
  TSK_ReturnStatus RunManagerCmd(const std::string& line, FILE* out);

  // ---- Format fields, feature bits, reference-tree upgrade, alias map, statistics ----

  // The root store's chunk header into the parameters: checks it
  // (SetParamFromChunkHeader), then reads the management volume's UUID.
  // REQUIRES: called inside a fiber, once the root store is registered.
  TSK_ReturnStatus GetParamFromChunkStore(KOLMChunkStore* store);
  // Checks a root store's chunk header and, only when it is accepted, sets
  // metaBlkShift, dataBlkShift, maxDCSShift, oneGcs, isLowerFileSys and
  // hasLowerFileSys of param_ and the feature bits from it. A version other
  // than 4, or a block shift, maxDCSShift or store type the formatter never
  // writes, gives TSK_INCOMPATIBLE_VERSION; read-only features, or
  // compatible features without bit 0 (other than none at all, which needs
  // the upgrade), TSK_INCOMPATIBLE_FEATURES. Each refusal is a warning that
  // names the field. No I/O.
  TSK_ReturnStatus SetParamFromChunkHeader(const KOLMChunkHeaderBlock& header);
  // The management volume's UUID from the first metadata store's superblock
  // into the file-system context (GetMgmtVolUUID), logged.
  // REQUIRES: called inside a fiber.
  TSK_ReturnStatus LoadMgmtVolUUID();

  // The reference-tree upgrade of a store whose featureCompat is 0: off the
  // hypervisor host at once, on it once the cluster's format version allows
  // (until then the controller's upgrade callback is registered); then the
  // deletion of a replaced tree left from an earlier upgrade. Only a single
  // chunk store is upgraded: any other keeps word 0, with a warning. The
  // upgrade's own failures are logged and not returned.
  // REQUIRES: called inside a fiber, on a store opened read-write.
  TSK_ReturnStatus FeatureUpgrade();
  // Acts on bit 0 only: TSK_OK when it is set, else
  // EnableFeatureSnapshotRefLite.
  TSK_ReturnStatus SetFeatureBits(uint32_t bits);
  // Turns the lite reference mode on for good: under the working volume's
  // snapshot lock and the root store's lock, with the logical log flushed,
  // one transaction records the old reference-count tree, gives the store a
  // new empty one (CreateNewRefTree) and sets bit 0 of the root chunk
  // header's featureCompat; the physical log is drained and the cached bits
  // follow the header. A failure marks the transaction failed (the physical
  // log stops, nothing of it is kept). A store that is not a single chunk
  // store cannot swap its tree: one whose tree is empty (as the formatter
  // leaves it) only has the bit set; any other gives TSK_NOT_SUPPORTED.
  // REQUIRES: called inside a fiber, on an opened store.
  TSK_ReturnStatus EnableFeatureSnapshotRefLite();
  // In `txn`: the root-undo record of dcs0's reference-count tree (kind 2,
  // key {server UUID, 2^64 - 2}), then the root store's ReplaceRefTree.
  // REQUIRES: called inside a fiber, in a begun write transaction.
  TSK_ReturnStatus CreateNewRefTree(KOLMPhysicalTxn* txn);
  // Deletes the first replaced tree the root-undo tree records: its keys in
  // transactions of up to 1000 deletions each, then the tree and the record
  // in the last one; the physical log is drained. A failure marks the open
  // transaction failed and keeps the record, so that a later call finishes
  // the deletion. REQUIRES: called inside a fiber.
  void DeleteOldRefTree();
  // Whether a new store gets the lite reference mode: always off the
  // hypervisor host; on it when the cluster's format version is above 13.
  // *enabled stays true when that version cannot be read.
  TSK_ReturnStatus GetRefliteEnableStatus(bool* enabled);
  // Whether snapshots may be taken: always off the hypervisor host; on it
  // once any server of the process has seen its bit 0 set (a latch), or
  // while the snapshot-disabled flag is cleared.
  bool IsSnapshotEnabled() const;
  // The snapshot-disabled flag: set from construction, cleared only by a
  // test command.
  void SetSnapshotDisabled(bool disabled) {
    snapshotDisabled_.store(disabled, std::memory_order_relaxed);
  }

  // The alias map of the commands: "rmcs", "mcs<i>" (metadata stores by
  // creation time), "dcs<index>" and the volume aliases, built afresh; a
  // failure to list the stores is returned and leaves the map as far as it got.
  // REQUIRES: called inside a fiber, on a store with its logical log open.
  TSK_ReturnStatus BuildUUIDMap();
  // Maps the store's short names (by its type, with `index`) to its UUID.
  void ChunkStorePopulateUUIDMap(KOLMChunkStore* store, uint32_t index);
  // The server's fields of a statistics record: the I/O statistics, the
  // collector's totals (zero without a collector), the snapshot-deletion
  // counters and the unmapper's figures. The 9P connections' statistics
  // come with the 9P server core.
  TSK_ReturnStatus GetVolStat(VolStat* stat);

 private:
  // Stop's steps; the logical log is flushed unless `softCrash`.
  void StopSteps(bool softCrash);
  // The installed BackendConfigFn for this store into `dir`.
  TSK_ReturnStatus WriteBackendConfigFile(const char* dir);
  // " (domainRoot)" for the domain root, else "".
  const char* DomainRootSuffix() const;
  // The answer of a command whose handler is not built yet: one line naming
  // it, TSK_NOT_IMPLEMENTED.
  TSK_ReturnStatus CmdNotBuilt(FILE* out, KOLMArgs* args);

  std::atomic<State> state_{INIT};
  uint32_t refCount_ = 0;  // under lock_
  std::unique_ptr<VolLib> ownedVolLib_;
  std::unique_ptr<P9Server> p9Server_;
  KOLMStorageBackendNS::BackendGateway gateway_;
  KOLMGarbageCollector::Clock gcClock_ = KOLMGarbageCollector::Clock::System();
  KOLMClock::time_point creationTime_;
  std::atomic<bool> snapshotDisabled_{true};
  std::unique_ptr<KOLMAVScanner> ownedAVScanner_;
  std::unique_ptr<KOLMGarbageCollector> gc_;
  bool initRan_ = false;
  bool exited_ = false;
  TSK_ReturnStatus stopStatus_ = TSK_OK;
  // Held by the command under way (HandleCmd); its handler's own lines run
  // without taking it again.
  KOLMMutex cmdMutex_;  // "KOLMServerCmd"
};

// ---- store printing (cmd_store_print.cc) ----
// TSK_OK when `uuid` is a registered chunk store or a backing object of the
// instance, else TSK_NOT_FOUND: the printing words open nothing else, for
// a chunk that fails to open stops the server.
// REQUIRES: called inside a fiber.
TSK_ReturnStatus KOLMKnownStoreObject(KOLMServer* server, const ZARNUUID& uuid);
// A raw chunk of `store`: "rawUUID=" and its UUID, a blank line, then each
// sub-chunk extent of its chunk header in metadata blocks ("Header[0,1) ").
// REQUIRES: called inside a fiber.
TSK_ReturnStatus KOLMPrintChunkSummary(KOLMChunkStore* store, FILE* out, const ZARNUUID& chunk);
// The body of "prt-gcs": the store's root chunk, then one line per chunk-tree
// extent, in blocks or (human) as sizes. A store not found is its status
// after the "GenChunkStore ... not found" line. REQUIRES: called inside a fiber.
TSK_ReturnStatus KOLMPrintGenChunkStore(KOLMServer* server, FILE* out, const ZARNUUID& store,
                                        bool human);
// The body of "prt-raw", "prt-sub" and "prt-concat" (category 1, 2, 3): each
// positional block number printed in turn; the first failure ends it. A block
// past its chunk and -lines beyond 32 bits are TSK_BAD_PARAM, nothing read.
// REQUIRES: called inside a fiber.
TSK_ReturnStatus KOLMPrintChunkBlocks(KOLMServer* server, FILE* out, KOLMArgs* args,
                                      uint32_t category);
