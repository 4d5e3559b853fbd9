// KOLMProxyConn: one client connection through the proxy. Its main fiber
// moves 9P frames between the client socket and one socket to the server
// that owns the client's store, reconnecting when that server goes away;
// connections without a client socket forward JSON RPC requests. The proxy
// (KOLMProxy) constructs, initialises and lists it; when the main loop has
// ended the connection hands itself back (StartGarbageCollection) and the
// proxy's management fiber runs Exit and destroys it.
//
// Thread-safe: `mutex` ("proxy-conn-<n>") guards every field; the main fiber
// holds it except while it waits on `cond`. The socket callbacks run on the
// sockets' event loops: each socket's frames and its error go through an
// inbox (KOLMProxyInbox), in the order read, and one drainer at a time moves
// them under the mutex, straight from the loop when the mutex is free, else
// on a short fiber that nobody joins. Those fibers are counted, and Exit (or
// the destructor) waits until the last has ended. Lock order: the proxy's
// mutex before this one. Messages start with "PROXY".
#pragma once

#include <atomic>
#include <boost/intrusive/list.hpp>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "kolm/p9/p9_shm_ring.h"
#include "kolm/p9/wire/p9_frame.h"
#include "kolm/p9/wire/p9_socket.h"
#include "kolm/p9/wire/p9_stats.h"
#include "kolm/proxy/p9_state.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/function.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/spin_lock.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

class KOLMFiber;
class KOLMProxy;
class KOLMProxyHost;
struct KOLMGuxContext;

// Memory every client frame is admitted with, whatever its size.
constexpr uint32_t KOLMProxyFrameMemRequirement = 0x20500;
// Client reading pauses above this many outstanding requests.
constexpr uint32_t KOLMProxyMaxOutstanding = 799;
// Seconds without a server after which a connection is discarded.
constexpr double KOLMProxyInactiveSec = 240.0;
// A msize until the client's TVERSION has negotiated one.
constexpr uint32_t KOLMProxyInitialMsize = 8192;
// The msize range a client may negotiate: smaller is refused, larger is cut.
constexpr uint32_t KOLMProxyMinMsize = 4096;
constexpr uint32_t KOLMProxyMaxMsize = 65536;
// The tag of the set-up exchanges.
constexpr uint16_t KOLMProxySetupTag = 0xFFFE;
// KOLM9PFrame::proxyFlags: written to the server; the type the client sent
// when rewritten to the X form (else 0); on a reply, its request's type.
constexpr int kProxyFlagSent = 0;
constexpr int kProxyFlagClientType = 1;
constexpr int kProxyFlagReqType = 2;

// The dialect a client negotiated.
enum KOLMProxyDialect : uint32_t {
  KOLMProxyDialect_L = 0,    // "9P2000.L"
  KOLMProxyDialect_X = 1,    // "9P2000.X"
  KOLMProxyDialect_XR = 2,   // "9P2000.XR"
  KOLMProxyDialect_XRS = 3,  // "9P2000.XRS"
  KOLMProxyDialect_None = 4,
};

// What one socket read, on its way from the socket's loop to the main
// fiber: frames, and last the read error. Filled in the order read; one
// drainer at a time empties it, so nothing overtakes what came before it.
class KOLMProxyInbox {
 public:
  struct Item {
    std::unique_ptr<KOLM9PFrame> frame;  // null for the read error
    uint32_t arg = 0;                    // a client frame's pause, a server socket's gen
    TSK_ReturnStatus status = TSK_OK;    // the read error
  };

  // Queues `item`; true when no drainer runs and the caller has become it.
  bool Push(Item item);
  bool PushAll(std::vector<Item> items);
  // The drainer takes what is queued; false, and the drain ended, when
  // nothing is.
  bool TakeAll(std::deque<Item>* out);
  size_t Size();

 private:
  KOLMSpinLock lock_;
  std::deque<Item> items_;
  bool draining_ = false;
};

class KOLMProxyConn {
 public:
  using LinkHook =
      boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::safe_link>>;
  using ClockFn = KOLMClock::time_point (*)();

  // One side of the connection. Frames in the lists are owned by the list.
  struct P9Endpoint {
    P9Endpoint() = default;
    P9Endpoint(const P9Endpoint&) = delete;
    P9Endpoint& operator=(const P9Endpoint&) = delete;

    // Logs, stops writing and reading and closes the socket, once per open
    // socket. The closed socket reports nothing more, so the close itself
    // sets the side's reader-stopped flag and, when given, the reconnect
    // flag. `lock`: the connection mutex, to be taken for the claim (the
    // socket is closed without it); null when the caller holds it.
    void Close(const char* name, uint8_t* readerStopped, uint8_t* reconnect, KOLMMutex* lock);

    char peerAddr[46] = {0};
    KOLM9PFrameList sendList;
    uint32_t numSend = 0;
    KOLM9PFrameList recvList;
    uint32_t numRecv = 0;
    KOLM9PSocket sock;
    int fd = -1;
    uint32_t msize = KOLMProxyInitialMsize;
    // Advanced by every close: a callback of an older socket finds it changed.
    uint32_t socketGen = 0;
  };

  // The shared-memory command ring (kolm/p9/p9_shm_ring.h).
  using ShmPublish = KOLMShmPublish;
  using ShmRing = KOLMShmRing;

  KOLMProxyConn(KOLMProxyHost* manager, KOLMProxy* proxy, const char* clientAddress,
                uint64_t number);
  // Closes what is still open and waits for the callback fibers first.
  // REQUIRES: Exit ran (or the main fiber never started).
  virtual ~KOLMProxyConn();
  KOLMProxyConn(const KOLMProxyConn&) = delete;
  KOLMProxyConn& operator=(const KOLMProxyConn&) = delete;

  // Binds the accepted client descriptor on fiber manager `managerIndex`,
  // starts the main fiber and client reading. On failure the descriptor
  // stays the caller's.
  TSK_ReturnStatus Init(int fd, uint32_t managerIndex, uint32_t vmContextId);
  // A connection without a client socket that forwards RPC requests.
  TSK_ReturnStatus InitForRpc(uint32_t managerIndex, const ZARNUUID& root);
  // Connects on first use, sends `json` in one TRPC and returns the RRPC's
  // text in *reply. `request` names the RPC in log lines. A server socket
  // found failed at the start sends nothing: TSK_NOT_CONNECTED, with
  // *unsent (when given) set; any other failure may have reached the server.
  TSK_ReturnStatus ForwardRpc(const ZARNUUID& root, const std::string& request,
                              const std::string& json, std::string* reply, bool* unsent = nullptr);
  // True for an RPC connection whose server socket is open and has not
  // failed, and that is not ending: fit for another request.
  bool RpcConnUsable();

  void RequestExit();
  // REQUIRES: mutex held.
  void RequestExitLocked(TSK_ReturnStatus status);
  // Ends an RPC connection (which has no main loop) and hands it back.
  void Close();
  // Joins the main fiber and waits for the callback fibers; nothing for an
  // RPC connection.
  void Exit();

  // True once connecting has been disabled for 240 s or more.
  bool IsPermanentlyUnavailable();
  void ToggleConnectionState(const ZARNUUID& owner, bool connect);
  // Closes the server side and waits for the main loop's reconnect: 0, the
  // errno of a failed one, or ENOLINK (67) when no reason is known, at once
  // on an RPC connection or once the main loop has ended.
  // REQUIRES: not on the main fiber; one caller at a time.
  int RequestReconnection();
  bool IsEncrypted(std::string* version, std::string* cipher);
  // The number of fids in *nfids; true when a command has been outstanding
  // for 1200 s or more.
  virtual bool CheckWarnSlowCmds(uint32_t* nfids);

  // Bytes a client frame is admitted with.
  uint32_t ComputeMemoryRequirement(const KOLM9PFrame* frame);
  // Installs the server socket's callbacks on a connected socket, marks its
  // reader running and starts reading. REQUIRES: mutex held.
  TSK_ReturnStatus StartServerReading();

  // The name after the attach ("<root> conn-<n>") or of an RPC connection
  // ("<root> conn-<n> rpc"). REQUIRES: mutex held.
  void SetNameForRoot(const ZARNUUID& root, bool rpc);

  // The fid shadow's entries, under the mutex.
  void DumpFidDescs(FILE* stream);
  // The root object, under the mutex (the proxy's notifications).
  ZARNUUID Root();
  // True, with the warning that the connection closes, when the server's
  // address text is `ip`.
  bool WarnIfServerIP(const char* ip);

  // Callback fibers started and not yet ended.
  uint32_t NumCallbackFibers() const;
  // What the sockets read that has not reached the main fiber's lists yet.
  size_t NumInboxed();
  bool MainLoopEnded();

  // The steady clock of the availability and management checks; tests
  // replace it (null: the steady clock again).
  static void SetClockForTest(ClockFn now);
  // The pause between failed connect attempts (0: the default, 1 s).
  static void SetAttemptPauseForTest(uint64_t us);
  static KOLMClock::time_point Now();

  // ---- the shared-memory ring (proxy_shm.cc) ----
  // TSHMMAP and TSHMUNMAP before the attach; the answer goes to the client
  // send list. Return TSK_OK. REQUIRES: mutex held.
  TSK_ReturnStatus HandleSharedMemoryMapRequest(std::unique_ptr<KOLM9PFrame> frame);
  TSK_ReturnStatus HandleSharedMemoryUnmapRequest(std::unique_ptr<KOLM9PFrame> frame);
  // The last fiber manager (the poll manager when there is one).
  static int PickPollerManagerIdx();
  bool HasShmRing() const { return shmRing.submission != nullptr; }
  // Starts "poll_fib" once per connection (later set-ups find it running);
  // false, nothing started, without a recorded ring, for a remote server, a
  // dialect other than XRS, a context id of 0 or a process without both
  // the server and the proxy role. REQUIRES: mutex held.
  bool StartPollFiber();
  // The server moved to another host: tells the machine to stop using the
  // rings. REQUIRES: mutex held.
  void MarkShmRingRemote();
  // Body of "poll_fib".
  void PollLoop();
  // Ends the poll fiber and waits for its "poll_loop" fibers (Exit).
  // REQUIRES: mutex not held.
  void StopPolling();
  // Commands started by the poll fiber and not yet ended.
  uint32_t NumPollCmds() const;

  // ---- fields in order ----
  LinkHook link;
  KOLMProxyHost* manager;
  KOLMProxy* proxy;
  KOLMMutex mutex;  // "proxy-conn-<n>"
  KOLMCond cond;
  char name[128] = {0};
  uint64_t connNum;
  uint32_t maxFramesInFlight;
  uint64_t sendSeq = 0;
  uint32_t dialect = KOLMProxyDialect_None;
  uint8_t exitRequested = 0;
  uint8_t reconnectRequested = 0;
  uint8_t connectEnabled = 1;
  uint8_t serverReaderStopped = 1;
  uint8_t clientReaderStopped = 0;
  uint8_t plainRWRefusedOnce = 0;
  uint8_t serverIsRemote = 1;
  uint8_t rpcConn = 0;
  uint8_t attached = 0;
  ZARNUUID clientUuid;
  ZARNUUID owner;
  uint32_t vmContextId = 0;
  uint32_t mgrIndex = 0;
  // Counted and paused as each frame arrives, on the thread of the client
  // socket's fiber manager (which the main fiber shares), so that reading
  // stops at the bound rather than after the frames' fibers have run.
  std::atomic<uint32_t> numOutstanding{0};
  std::atomic<uint8_t> clientReadPaused{0};
  KOLMClock::time_point unavailableSince = 0;
  uint8_t tlsOpt = 0;
  KOLM9PState fidState;
  KOLM9PServerState serverState;
  KOLMFiber* pollFiber = nullptr;
  ShmRing shmRing;
  std::unique_ptr<ShmPublish> shmPublish;  // shmRing.publish
  KOLMGuxContext* guxContext = nullptr;
  uint64_t serverConnHandle = 0;
  KOLM9PStats stats;
  P9Endpoint client;
  P9Endpoint server;
  KOLMFiber* mainFiber = nullptr;
  uint8_t closeServerRequested = 0;
  uint8_t reconnectWaiter = 0;
  int32_t reconnectResult = -1;
  KOLMBaton reconnectBaton;
  // ---- the proxy's ----
  uint8_t finished = 0;  // set only by StartGarbageCollection

 protected:
  // ---- the request, reply and reconnect steps of the main loop ----
  // Stubs until the client-request, server-reply and set-up paths are
  // built; tests fake them. All REQUIRE the mutex held.
  virtual void ProcessClientFramesReceived();
  virtual bool CanProcessClientFrames();
  virtual void ProcessServerFramesReceived();
  virtual bool ShouldProcessServerFrames();
  virtual TSK_ReturnStatus SendServerFrames(bool resend);
  virtual void SendClientFrames();
  virtual bool CheckConnectAndRecover(bool checkExists, bool retry, int* err);
  // ForwardRpc's TRPC / RRPC exchange.
  virtual TSK_ReturnStatus ExchangeRpc(const std::string& json, std::string* reply);

  // ---- set-up and recovery, request path, reply path ----
  // All REQUIRE the mutex held.
  // One connect attempt; *decommissioned when the store was.
  TSK_ReturnStatus DoConnect(bool* decommissioned);
  // The set-up steps 0 to 5 on a connected server socket.
  TSK_ReturnStatus SetupAndRecover();
  TSK_ReturnStatus SetRootMCSUUID();
  TSK_ReturnStatus DoTLSHandshake();
  TSK_ReturnStatus SetVersion();
  TSK_ReturnStatus SetClientUUID();
  TSK_ReturnStatus SetVMContextID();
  TSK_ReturnStatus RunRecovery();
  // One synchronous exchange under the set-up tag (a NOTAG request) or the
  // request's own; *reply, when given, gets whatever came back.
  TSK_ReturnStatus DoHandshake(std::unique_ptr<KOLM9PFrame> frame,
                               std::unique_ptr<KOLM9PFrame>* reply);
  // The first frame of the server receive list, waited for.
  TSK_ReturnStatus WaitForServerFrame(uint8_t type, std::unique_ptr<KOLM9PFrame>* out);
  TSK_ReturnStatus RecoverAllFids();
  TSK_ReturnStatus RecoverAttachFids();
  // Walks the walked fids from a management attach of its own, then clunks it.
  TSK_ReturnStatus RecoverWalkableFids();
  TSK_ReturnStatus RecoverAttachFid(KOLMFidRecoveryDesc* desc);
  TSK_ReturnStatus RecoverWalkableFid(KOLMFidRecoveryDesc* desc, bool quiet, bool* ok);
  TSK_ReturnStatus RecoverXAttrFid(KOLMFidRecoveryDesc* desc);
  TSK_ReturnStatus SendTClunk(uint32_t fid);
  // A fid the shadow does not hold.
  uint32_t UnusedFid() const;

  // Not 0 only when the connection must end.
  TSK_ReturnStatus HandleClientRequest(std::unique_ptr<KOLM9PFrame> frame);
  TSK_ReturnStatus HandleClientFrame(std::unique_ptr<KOLM9PFrame> frame);
  TSK_ReturnStatus HandleVersion(KOLM9PFrame* frame);
  // The client's first TATTACH: the root, the connect; TSK_BAD_PARAM when
  // refused with an answer and the connection goes on.
  TSK_ReturnStatus HandleFirstAttach(KOLM9PFrame* frame);
  // Not 0 when the request was answered here.
  TSK_ReturnStatus CheckZeroCopyRequests(uint16_t tag, uint8_t type);
  void EnqueueServerFrame(uint16_t clientTag, std::unique_ptr<KOLM9PFrame> frame);
  void SendServerFrame(KOLM9PFrame* frame);
  TSK_ReturnStatus SendServerFrameSync(KOLM9PFrame* frame);
  void ReplyClientError(uint16_t tag, uint8_t requestType, int err);
  void FakeServerRLError(uint16_t serverTag, int err);
  void FakeServerRClunk(uint16_t serverTag);
  // Appends a reply to the client send list.
  void QueueClientFrame(std::unique_ptr<KOLM9PFrame> reply, uint8_t requestType);

  TSK_ReturnStatus HandleServerReply(std::unique_ptr<KOLM9PFrame> reply);
  void CompleteFrameTag(uint16_t serverTag, uint8_t requestType);
  void SendClaimTags(const std::vector<uint16_t>& tags);
  void RemoveFromServerSendList(KOLM9PFrame* request);
  // maxUnclaimedTags, at most maxFramesInFlight.
  uint16_t MaxUnclaimedTags() const;

  // The management attach fid while recovery walks; NOFID otherwise.
  uint32_t recoveryFid = 0xFFFFFFFF;

 private:
  void MainLoop();
  // The main loop's reconnect step; false when the connection ends.
  bool Reconnect();
  // After a set-up whose requests the server closed on, unanswered: waits
  // the attempt pause; false once such set-ups have gone on for the connect
  // limit. REQUIRES: mutex held.
  bool PauseAfterUnansweredSetup();
  // The pause between failed connect attempts: the attempt pause, cut short
  // when the directory names a new owner. REQUIRES: mutex held.
  void PauseBeforeNextAttempt();
  // Counts a set-up that ended with requests sent; a server reply resets
  // the count. REQUIRES: mutex held.
  void NoteSetupDone();
  void Shutdown();
  void DropList(KOLM9PFrameList* list, uint32_t* count);
  // REQUIRES: mutex held.
  void CloseServerEndpoint();
  // Hands the main loop's end to a waiting RequestReconnection.
  // REQUIRES: mutex held.
  void PostReconnectResult(int32_t result);

  // ---- what the sockets read, drained from their inboxes ----
  // REQUIRES: mutex held.
  void ClientFrameReceivedLocked(std::unique_ptr<KOLM9PFrame> frame, bool paused);
  void ClientErrorLocked(TSK_ReturnStatus status);
  void ServerFrameReceivedLocked(std::unique_ptr<KOLM9PFrame> frame, uint32_t gen);
  void ServerErrorLocked(TSK_ReturnStatus status, uint32_t gen);
  // Once a push has made the caller the drainer of `inbox` (one of the
  // two): drains at once when the mutex is free, else on a callback fiber
  // counted by `ref`. Never blocks, so it may run inside a write the main
  // fiber started with the mutex held.
  void DrainInbox(KOLMProxyInbox* inbox, const std::shared_ptr<KOLMBaton>& ref);
  // REQUIRES: mutex held, the caller the drainer.
  void DrainInboxLocked(KOLMProxyInbox* inbox);
  // A reply written to the client (or failed): one request less
  // outstanding, which may admit held frames and resume reading. `ref` is
  // the write's callback reference.
  void ClientWriteDone(const std::shared_ptr<KOLMBaton>& ref);
  // A client frame arrived: counted; true when it paused reading.
  bool ClientFrameArrived();
  // Counts a client frame and hands it to the main fiber.
  void AdmitClientFrame(std::unique_ptr<KOLM9PFrame> frame);
  // Runs `fn` on a new unjoined, counted fiber on the current manager.
  void StartCallbackFiber(const char* kind, KOLMUniqueFunction fn);
  // The same, counted by `ref`, a reference taken while the connection held
  // its own (a write's, whose completion may come later).
  void StartCallbackFiber(const char* kind, KOLMUniqueFunction fn, std::shared_ptr<KOLMBaton> ref);
  // Lets go of the fibers' shared reference and waits until they have ended.
  void WaitForCallbackFibers();

  // Held by every callback fiber; the last one to let go posts
  // callbacksDone_.
  std::shared_ptr<KOLMBaton> callbackRef_;
  KOLMProxyInbox clientInbox_;
  KOLMProxyInbox serverInbox_;
  // Client frames the socket cut after reading paused (the rest of the read
  // that reached the bound): not outstanding yet, admitted in order as
  // replies are written. Touched only on the client socket's manager.
  std::deque<std::unique_ptr<KOLM9PFrame>> heldClientFrames_;
  // The poll fiber's stop flag, and the reference its "poll_loop" fibers
  // hold (the last to let go posts pollCmdsDone_).
  std::atomic<bool> pollStop_{false};
  std::shared_ptr<KOLMBaton> pollCmdRef_;
  KOLMBaton pollCmdsDone_;
  KOLMBaton callbacksDone_;
  bool mainLoopEnded_ = false;
  // Set-ups in a row that sent requests of which the server answered none,
  // and the time of the first reconnect after one (0: none yet); under the
  // mutex.
  uint32_t unansweredSetups_ = 0;
  KOLMClock::time_point unansweredSince_ = 0;
  // Counts the owners the directory named (ToggleConnectionState), and the
  // quick attempts left after the last one (100 ms apart, not 1 s); under
  // the mutex.
  static constexpr uint32_t kQuickConnectAttempts = 10;
  uint32_t ownerChanges_ = 0;
  uint32_t quickAttemptsLeft_ = 0;
};

using KOLMProxyConnList = boost::intrusive::list<
    KOLMProxyConn,
    boost::intrusive::member_hook<KOLMProxyConn, KOLMProxyConn::LinkHook, &KOLMProxyConn::link>,
    boost::intrusive::constant_time_size<false>>;
