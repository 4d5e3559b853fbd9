// KOLM9PSocket: 9P framing over a KOLMSocket. The read side cuts the byte
// stream into whole frames at their size fields, optionally admits each
// frame's memory with the process's 9P admission controller (pausing reads
// while memory is short and resuming from a retry fiber), and hands every
// frame to the owner; the write side sends frames. Owned by one connection
// object; the read callbacks run on the socket's event loop and must not
// block. A size field below 7 or above maxFrameSize ends reading with one log
// line, before any memory is claimed; the peer then sees the end of the
// stream, unless the owner answers refusals itself (answerRefusals). Messages
// start with "9PSOCK: ".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kolm/p9/wire/p9_frame.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/socket.h"
#include "kolm/runtime/status.h"

// The stream-to-frames cutter of a 9P socket: the frame being filled, whose
// buffer the next read fills, and the complete frames in it. One reader at a
// time; not locked.
class KOLM9PFrameCutter {
 public:
  enum class Result { kNeedMore, kFrame, kRefused };

  // Where the next read goes and how many bytes it may bring. In one-frame
  // mode never past the frame: the header first, then the rest.
  void GetBuffer(uint32_t maxFrameSize, void** where, size_t* room);
  // `n` bytes arrived where GetBuffer pointed.
  void Added(size_t n);
  // Moves the next complete frame (of capacity maxFrameSize or more) into
  // *out. kRefused, with *size the size field, when that is below 7 or above
  // maxFrameSize: the bytes held are dropped and the stream cannot go on.
  Result Next(uint32_t maxFrameSize, std::unique_ptr<KOLM9PFrame>* out, uint32_t* size);
  void Reset();
  // No bytes of a frame are held.
  bool Empty() const;

  bool oneFrame = false;
  uint32_t readStage = 0;  // one-frame mode: 0 reading the header, 1 the rest

 private:
  static std::unique_ptr<KOLM9PFrame> AllocFrame(uint32_t maxFrameSize);
  // Moves the bytes from start_ to offset 0.
  void Compact();

  // Its bytes before start_ were cut off already (several frames in one read).
  std::unique_ptr<KOLM9PFrame> partial_;
  uint32_t start_ = 0;
};

class KOLM9PSocket {
 public:
  // Receives each complete frame; may keep it.
  using FrameCB = std::function<void(std::unique_ptr<KOLM9PFrame> frame)>;
  // Read errors, the end of the stream (TSK_RETRY) and a refused frame
  // (TSK_BAD_PARAM: its size field is outside 7..maxFrameSize).
  using ErrorCB = std::function<void(TSK_ReturnStatus status)>;
  // Bytes to admit for a complete frame.
  using MemRequirementCB = std::function<uint32_t(const KOLM9PFrame* frame)>;
  using WriteDoneCB = KOLMSocket::WriteDoneCB;

  KOLM9PSocket();
  ~KOLM9PSocket();
  KOLM9PSocket(const KOLM9PSocket&) = delete;
  KOLM9PSocket& operator=(const KOLM9PSocket&) = delete;

  // A new, unconnected underlying socket; clears the error and pause flags.
  TSK_ReturnStatus Init();
  // `manager`: the fiber manager whose loop serves the socket (-1: the caller's).
  TSK_ReturnStatus InitFromFD(int fd, int manager);
  TSK_ReturnStatus Connect(unsigned manager, const char* host, uint16_t port, unsigned timeoutMs);

  // Empty callables remove the owner's callbacks.
  // REQUIRES: before StartReading, or with reading paused or stopped.
  TSK_ReturnStatus SetReadCB(FrameCB frameCB, ErrorCB errorCB, bool oneFrame);
  void StartReading();
  void StopReading();
  void StopWriting();
  // The owner's pause; the internal pause for memory is independent of it.
  void PauseReading();
  void ResumeReading();

  // REQUIRES: the frame's buffer stays alive until `done` runs.
  void WriteFrame(const KOLM9PFrame* frame, WriteDoneCB done);
  TSK_ReturnStatus WriteFrameSync(const KOLM9PFrame* frame);

  void Detach();
  TSK_ReturnStatus TLSAccept(std::chrono::milliseconds timeout, bool verifyPeer);
  TSK_ReturnStatus TLSConnect(std::chrono::milliseconds timeout, bool verifyPeer);
  // 0 or an errno-style code; TSK_HOST_DOWN without an underlying socket.
  int LoadCertKeyPair();
  bool IsEncrypted(std::string* version, std::string* cipher);

  // Closes the underlying socket, cancels a memory claim the retry fiber
  // waits on and waits for that fiber. With `reportIfPaused`, a socket whose
  // reading was paused reports TSK_RETRY to errorCB as an end of stream would
  // (unless an error was reported already).
  // REQUIRES: called from a fiber or a thread other than the socket's loop.
  void Close(bool reportIfPaused);

  int fd() const { return fd_; }
  bool oneFrameMode() const { return oneFrameMode_; }
  bool userPaused() const { return userPaused_.load(); }
  bool internalPaused() const { return internalPaused_.load(std::memory_order_acquire); }
  bool readErrorSeen() const { return readErrorSeen_.load(); }
  // A frame was refused and reading has ended for good; refusedSize is the
  // size field of a frame refused for it (errorCB got TSK_BAD_PARAM).
  bool frameRefused() const { return refused_.load(); }
  uint32_t refusedSize() const { return refusedSize_.load(); }

  // The clock of the paused-reading warning; tests replace it.
  using ClockFn = KOLMClock::time_point (*)();
  static void SetClockForTest(ClockFn now);

  // Set by the owner before reading starts. maxFrameSize is the capacity of
  // every frame the socket allocates and the largest frame it accepts; it may
  // be raised while reading (a negotiated message size).
  std::atomic<uint32_t> maxFrameSize{8192};
  MemRequirementCB memRequirementCB;
  void* claimOwner = nullptr;
  // Set by an owner that answers a refused frame itself: the refusal then
  // shuts down only the read side, so that the answer can still be written
  // before the owner closes.
  bool answerRefusals = false;

 private:
  struct Callbacks {
    FrameCB frameCB;
    ErrorCB errorCB;
  };

  // The three read callbacks of the underlying socket.
  void GetReadBufferCB(void** where, size_t* room);
  void ReadDataAvailableCB(size_t n);
  void ReadDataErrorCB(TSK_ReturnStatus status);
  // Cuts and delivers the complete frames the cutter holds; TSK_WOULD_BLOCK when
  // a non-blocking memory claim was refused.
  TSK_ReturnStatus ProcessReadData(bool blocking);
  // The body of the "9p-frame-handler" fiber.
  void RetryClaim(KOLMClock::time_point pausedAt);
  // Ends reading on a frame that cannot be taken.
  void RefuseFrame(TSK_ReturnStatus status);
  bool SockClosed() const;
  std::shared_ptr<const Callbacks> LoadCallbacks() const;

  int fd_ = -1;
  bool oneFrameMode_ = false;
  bool detached_ = false;
  // Flags the owner's thread and the socket's loop both touch.
  std::atomic<bool> userPaused_{false};
  std::atomic<bool> internalPaused_{false};
  std::atomic<bool> readErrorSeen_{false};
  std::atomic<bool> refused_{false};  // a frame was refused: reading has ended
  std::atomic<uint32_t> refusedSize_{0};
  std::shared_ptr<const Callbacks> callbacks_;
  // Who finishes with the retry fiber: kRetryRunning until it has ended its
  // pass; kRetryWaited when Close waits for it (the fiber posts retryDone_);
  // kRetryIdle when it ended with nobody waiting.
  static constexpr uint32_t kRetryRunning = 0;
  static constexpr uint32_t kRetryWaited = 1;
  static constexpr uint32_t kRetryIdle = 2;
  std::atomic<uint32_t> retryFiberState_{kRetryIdle};
  KOLMBaton retryDone_;
  std::unique_ptr<KOLMSocket> sock_;
  KOLM9PFrameCutter cutter_;
  // A complete frame waiting for its memory claim.
  std::unique_ptr<KOLM9PFrame> ready_;
  uint32_t readyAmount_ = 0;
  bool readyAmountKnown_ = false;
};
