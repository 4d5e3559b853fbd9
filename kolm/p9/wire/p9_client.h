// KOLM9PBaseConnection: a small blocking 9P client over a connected
// descriptor, for test clients and connection set-up (TSETROOTMCSUUID,
// TVERSION, TSETCLIENTUUID). It sends one request at a time and takes the
// next frame that arrives as its reply: no tag matching, no flow control.
// One caller at a time; frames and errors arrive on fibers of the manager
// that called Init and meet the caller under the connection's mutex.
// Messages start with "9PCONN: ".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "kolm/p9/wire/p9_frame.h"
#include "kolm/p9/wire/p9_socket.h"
#include "kolm/p9/wire/p9_types.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/spin_lock.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

class KOLM9PBaseConnection {
 public:
  // Capacity of the frames the connection builds, and the largest frame it
  // takes: the largest message size a server negotiates.
  static constexpr uint32_t kFrameCapacity = 65536;

  // Takes over `fd` (closed by Close or destruction).
  explicit KOLM9PBaseConnection(int fd);
  virtual ~KOLM9PBaseConnection();
  KOLM9PBaseConnection(const KOLM9PBaseConnection&) = delete;
  KOLM9PBaseConnection& operator=(const KOLM9PBaseConnection&) = delete;

  // Wraps the descriptor on the caller's fiber manager and starts reading.
  // REQUIRES: called on a fiber manager's thread.
  TSK_ReturnStatus Init();

  // The next frame, decoded when it can be (a failure is only logged), owned
  // by the caller. TSK_INVALID_HANDLE after Close; TSK_FAILURE once the
  // connection failed and every frame that came before was taken.
  TSK_ReturnStatus ReceiveFrame(std::unique_ptr<KOLM9PFrame>* out);
  // TSK_INVALID_HANDLE after Close or a failure; with freeBuffer the frame's
  // buffer is freed once written.
  TSK_ReturnStatus SendFrameInt(KOLM9PFrame* frame, bool freeBuffer);
  // Encodes `desc` into a frame of kFrameCapacity bytes and sends it.
  TSK_ReturnStatus SendFrame(const P9CmdDesc* desc);

  // Sends `request` and takes the next frame as its reply: TSK_OK for the
  // request's reply type, KOLMWrapErrno of the errno for RLERROR, TSK_FAILURE
  // (logged) for any other type. With `reply`, the reply's descriptor is
  // moved there together with its out-of-line body, which the caller then
  // owns (P9Cmd_FreeBody); its byte data does not outlive the frame and is
  // cleared. With `data`, an RREAD's bytes or an RREADLINK's target are
  // copied into it, at most dataSize bytes: TSK_BUFFER_TOO_SMALL when they
  // did not all fit.
  // REQUIRES: `reply` holds no out-of-line body.
  TSK_ReturnStatus DoFrameHandshake(const P9CmdDesc& request, P9CmdDesc* reply, uint8_t* data,
                                    size_t dataSize);
  TSK_ReturnStatus SetRootMCSUUID(const ZARNUUID& root);
  TSK_ReturnStatus SetClientUUID(const ZARNUUID& client);
  TSK_ReturnStatus SendVersion(const P9CmdTVersion* version);

  // Stops and closes the socket; later calls do nothing.
  // REQUIRES: called from a fiber or a thread other than the socket's loop.
  void Close();

  int fd() const { return fd_; }
  uint64_t numReceived();

 private:
  // The socket's callbacks (on its loop) and what their fibers run.
  void OnFrame(std::unique_ptr<KOLM9PFrame> frame);
  void OnError(TSK_ReturnStatus status);
  // Moves the pending frames to `received_`. REQUIRES: mutex_ is held.
  void QueuePending();
  void ReadErrorCB(TSK_ReturnStatus status);
  // Waits until no fiber started by a callback is left.
  void WaitForCallbackFibers();

  KOLMMutex mutex_;
  KOLMCond cond_;
  int fd_;
  KOLM9PSocket sock_;
  uint64_t numReceived_ = 0;
  KOLM9PFrameList received_;  // guarded by mutex_, as are the two around it
  bool closed_ = false;
  int manager_ = -1;
  bool initialized_ = false;
  // Frames in arrival order on their way to `received_`.
  KOLMSpinLock pendingLock_;
  std::deque<std::unique_ptr<KOLM9PFrame>> pending_;
  std::atomic<int> callbackFibers_{0};
};
