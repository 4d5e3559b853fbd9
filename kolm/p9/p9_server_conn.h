// P9ServerConn: one accepted 9P connection of a server. It reads whole
// frames from its 9P socket, runs each on a "9p-handler" fiber of its own
// fiber manager, has its P9Conn answer the request, writes the reply from the
// request's own buffer, makes TFLUSH wait for the request it names, admits
// each frame's memory, and runs the server side of TLS after RTLSHANDSHAKE.
// Owned by its P9Server, which lists it from ConnectionAlloc until
// ConnectionShutdown destroys it.
//
// Thread-safe: the frame callbacks run on the socket's event loop, requests
// on handler fibers. `mutex` ("9p-conn-<id>") guards outstanding,
// numOutstanding, quiesced and the flush waiters of the outstanding frames;
// framesInFlight is atomic, since the event loop increments it while the
// handler fibers decrement it. Lock order: the server's mutex, then this
// `mutex`, then the P9Conn's. Messages start with "9PSRVR: " and the id
// string.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <boost/intrusive/list.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "kolm/p9/p9_conn.h"
#include "kolm/p9/wire/p9_frame.h"
#include "kolm/p9/wire/p9_socket.h"
#include "kolm/p9/wire/p9_stats.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

namespace KOLM9PServerNS {

class P9Server;

// The parts of a frame's memory requirement that do not depend on it.
constexpr uint64_t kP9FrameFixedMem = 38055;
constexpr uint64_t kP9RpcReplyMem = 100104;
constexpr uint32_t kP9ReadCountCap = 65536;
constexpr uint32_t kP9MemPageSize = 4096;
// The frame limit until RVERSION has negotiated another.
constexpr uint32_t kP9InitialFrameSize = 8192;
// The server side of the TLS handshake.
constexpr uint32_t kP9TLSAcceptMSec = 15000;

// True when a read or write of `count` bytes at `offset` runs past the last
// byte a 64-bit offset can name: such a request is refused with EINVAL.
bool P9SpanWraps(uint64_t offset, uint64_t count);

class P9ServerConn {
 public:
  using LinkHook =
      boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::safe_link>>;

  // `peer` may be null (a socket pair): the peer then counts as remote.
  P9ServerConn(P9Server* p9server, int fd, const sockaddr* peer, unsigned long connId);
  // The descriptor is closed here when the socket never took it over.
  // REQUIRES: Exit ran, or Init never got past ServerWait.
  ~P9ServerConn();
  P9ServerConn(const P9ServerConn&) = delete;
  P9ServerConn& operator=(const P9ServerConn&) = delete;

  // Waits for the server to run, initialises the P9Conn and the socket and
  // starts reading. TSK_FAILURE when the server never ran or the connection
  // was closed meanwhile, else the first failing step's status; the caller
  // then shuts the connection down. On a fiber.
  TSK_ReturnStatus Init();
  // Waits (at most 90 s) while the server is in INIT; true when it runs.
  bool ServerWait();
  // Bytes to admit for a frame before its fiber starts. Decodes the frame in
  // place, so that its handler does not decode it again. 0 (nothing claimed)
  // for a read or write whose span wraps, which HandleFrame refuses.
  uint32_t ComputeMemoryRequirement(KOLM9PFrame* frame);

  // ---- one frame, on its handler fiber ----
  void Read9PFrameCB(std::unique_ptr<KOLM9PFrame> frame);
  // Decodes the frame unless it is decoded and queues it as outstanding; a
  // frame that does not decode is queued all the same.
  void EnqueueFrame(KOLM9PFrame* frame);
  // Answers the frame in its own buffer and sends or drops the reply.
  void HandleFrame(std::unique_ptr<KOLM9PFrame> frame);
  // Writes the reply; its completion finishes the frame.
  void SendReply(std::unique_ptr<KOLM9PFrame> frame, int errnoValue);
  // The server side of TLS once RTLSHANDSHAKE has left; a failed handshake
  // closes the connection.
  void DoTLSAccept();
  // Unqueues and destroys the frame, waking its flush waiters.
  void DequeueAndFree(std::unique_ptr<KOLM9PFrame> frame);
  // Waits until the request the TFLUSH names has been finished.
  void HandleTFlush(const KOLM9PFrame* flushFrame);

  // ---- the server's watcher and stop ----
  // Warns of requests outstanding for more than the slow limit (5 s) and
  // ends the process past the fatal one (1200 s); the P9Conn's fid count in
  // *numFids.
  void WarnSlowCmds(uint32_t* numFids);
  void LogOutstandingCmds();
  // Stops reading and writing and closes the socket; the socket's report of
  // the close shuts the connection down once its frames are gone.
  void Close();
  // Closes, waits for the frames in flight and exits the P9Conn.
  void Exit();

  // The socket's errorCB: a refused frame is answered, anything else shuts
  // the connection down.
  void Read9PErrorCB(TSK_ReturnStatus status);
  // ConnectionShutdown of this connection on a fiber of its own.
  void ShutdownAsync();
  // The server's name, "-9p-" and the connection id.
  std::string GetIdStr() const;
  // A copy of the connection's counters, taken on its fiber manager, where
  // its requests update them.
  void PopulateConnStats(P9ConnStat* stat);

  LinkHook link;
  P9Server* p9server;
  P9Conn conn;
  KOLMMutex mutex;  // "9p-conn-<connId>"
  KOLMCond cond;    // framesInFlight reached 0 after quiesced
  KOLM9PSocket sock;
  int mgrIndex = -1;
  int fd;
  uint64_t numOutstanding = 0;  // under mutex
  KOLM9PFrameList outstanding;  // under mutex, oldest first
  std::atomic<uint32_t> framesInFlight{0};
  char idStr[128] = {0};
  char peerAddr[46] = {0};
  bool quiesced = false;  // under mutex
  bool remotePeer = true;
  ZARNUUID rootUuid;
  uint64_t connId;

 private:
  // The frame callback, on the socket's event loop.
  void OnFrame(std::unique_ptr<KOLM9PFrame> frame);
  // The write completion of SendReply, on a fiber.
  void FinishReply(std::unique_ptr<KOLM9PFrame> frame, int errnoValue, TSK_ReturnStatus status);
  // Writes the RLERROR of a refused size field and shuts down.
  void AnswerRefusedFrame();
  // The server's physical log is paralysed or its logical log has failed.
  bool LogsFailed() const;

  // InitFromFD took the descriptor: the socket closes it.
  bool sockOwnsFd_ = false;
  // Every frame went through ComputeMemoryRequirement, which decodes it.
  bool decodedOnAdmission_ = false;
};

using P9ServerConnList = boost::intrusive::list<
    P9ServerConn,
    boost::intrusive::member_hook<P9ServerConn, P9ServerConn::LinkHook, &P9ServerConn::link>,
    boost::intrusive::constant_time_size<false>>;

}  // namespace KOLM9PServerNS
