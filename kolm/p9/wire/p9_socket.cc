#include "kolm/p9/wire/p9_socket.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "kolm/hostlib/platform.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/resource_manager.h"

namespace {

std::atomic<KOLM9PSocket::ClockFn> gClock{&KOLMGetTimeSteady};

// A pause of this long is worth a warning.
constexpr double kSlowPauseSec = 5.0;

// Trace records of the admission pause, class 9P:
//
//   offset  width  field
//   0       1      event: 1 reading paused for memory, 2 the claim was settled
//   1       4      descriptor (i32)
//   5       1      message type of the waiting frame
constexpr uint16_t kP9TraceClass = 92;
constexpr uint8_t kTracePaused = 1;
constexpr uint8_t kTraceSettled = 2;

uint8_t WireType(const KOLM9PFrame* frame) {
  return frame != nullptr && frame->len > P9_TYPE_OFFSET ? frame->buf[P9_TYPE_OFFSET] : 0;
}

void TraceAdmission(uint8_t event, int fd, uint8_t type) {
  if (!KOLMPlatform::traceEnabled.load(std::memory_order_relaxed) ||
      KOLMPlatform::traceLevel.load(std::memory_order_relaxed) < 3) {
    return;
  }
  uint8_t rec[6];
  rec[0] = event;
  memcpy(rec + 1, &fd, sizeof fd);
  rec[5] = type;
  KOLMPlatform::TraceRecord(kP9TraceClass, rec, sizeof rec);
}

uint32_t LoadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

void KOLM9PSocket::SetClockForTest(ClockFn now) {
  gClock.store(now != nullptr ? now : &KOLMGetTimeSteady);
}

KOLM9PSocket::KOLM9PSocket() : callbacks_(std::make_shared<Callbacks>()) {}

KOLM9PSocket::~KOLM9PSocket() {
  // The owner closes first; a retry fiber that still runs must not outlive us.
  uint32_t expected = kRetryRunning;
  if (retryFiberState_.load() == kRetryRunning) {
    if (claimOwner != nullptr && KOLMGetMemoryManager() != nullptr) {
      KOLMGetMemoryManager()->Abort(claimOwner);
    }
    if (retryFiberState_.compare_exchange_strong(expected, kRetryWaited)) {
      retryDone_.Wait();
    }
  }
  claimOwner = nullptr;
  // Read callbacks that the underlying socket runs while it goes find no
  // owner's callbacks.
  std::atomic_store(&callbacks_, std::shared_ptr<const Callbacks>(std::make_shared<Callbacks>()));
  sock_.reset();
  cutter_.Reset();
  ready_.reset();
}

std::shared_ptr<const KOLM9PSocket::Callbacks> KOLM9PSocket::LoadCallbacks() const {
  return std::atomic_load(&callbacks_);
}

bool KOLM9PSocket::SockClosed() const { return sock_ == nullptr || sock_->IsNull(); }

TSK_ReturnStatus KOLM9PSocket::Init() {
  sock_ = std::make_unique<KOLMSocket>();
  sock_->Init();
  readErrorSeen_ = false;
  userPaused_ = false;
  internalPaused_ = false;
  refused_ = false;
  refusedSize_ = 0;
  cutter_.Reset();
  ready_.reset();
  readyAmountKnown_ = false;
  return TSK_OK;
}

TSK_ReturnStatus KOLM9PSocket::InitFromFD(int fd, int manager) {
  Init();
  fd_ = fd;
  if (manager < 0 && KOLMFiber_OnManagerThread()) {
    manager = static_cast<int>(KOLMFiber_GetManagerIndex());
  }
  return sock_->InitFromFD(fd, manager);
}

TSK_ReturnStatus KOLM9PSocket::Connect(unsigned manager, const char* host, uint16_t port,
                                       unsigned timeoutMs) {
  Init();
  TSK_ReturnStatus status = sock_->Connect(manager, host, port, timeoutMs);
  if (status == TSK_OK) {
    fd_ = sock_->fd();
  }
  return status;
}

TSK_ReturnStatus KOLM9PSocket::SetReadCB(FrameCB frameCB, ErrorCB errorCB, bool oneFrame) {
  if (sock_ == nullptr) {
    return TSK_HOST_DOWN;
  }
  auto cbs = std::make_shared<Callbacks>();
  cbs->frameCB = std::move(frameCB);
  cbs->errorCB = std::move(errorCB);
  std::atomic_store(&callbacks_, std::shared_ptr<const Callbacks>(std::move(cbs)));
  oneFrameMode_ = oneFrame;
  cutter_.oneFrame = oneFrame;
  cutter_.readStage = 0;
  sock_->SetReadCB([this](void** where, size_t* room) { GetReadBufferCB(where, room); },
                   [this](size_t n) { ReadDataAvailableCB(n); },
                   [this](TSK_ReturnStatus status) { ReadDataErrorCB(status); });
  return TSK_OK;
}

void KOLM9PSocket::StartReading() {
  if (sock_ != nullptr) {
    sock_->StartReading();
  }
}

void KOLM9PSocket::StopReading() {
  if (sock_ != nullptr) {
    sock_->StopReading();
  }
}

void KOLM9PSocket::StopWriting() {
  if (sock_ != nullptr) {
    sock_->StopWriting();
  }
}

void KOLM9PSocket::PauseReading() {
  userPaused_ = true;
  if (sock_ != nullptr) {
    sock_->PauseReading();
  }
}

void KOLM9PSocket::ResumeReading() {
  userPaused_ = false;
  // A refused frame ended reading for good; the memory wait resumes itself.
  if (sock_ != nullptr && !internalPaused_ && !refused_) {
    sock_->ResumeReading();
  }
}

void KOLM9PSocket::WriteFrame(const KOLM9PFrame* frame, WriteDoneCB done) {
  if (sock_ == nullptr) {
    done(TSK_HOST_DOWN);
    return;
  }
  sock_->Write(frame->buf, frame->len, std::move(done));
}

TSK_ReturnStatus KOLM9PSocket::WriteFrameSync(const KOLM9PFrame* frame) {
  if (sock_ == nullptr) {
    return TSK_HOST_DOWN;
  }
  TSK_ReturnStatus status = sock_->WriteSync(frame->buf, frame->len);
  if (status != TSK_OK) {
    Log("9PSOCK: fd=%d failed to send 9p frame %s: %s\n", fd_, frame->TypeName(),
        TSK_ReturnStatusToString(status));
  }
  return status;
}

void KOLM9PSocket::Detach() {
  detached_ = true;
  if (sock_ != nullptr) {
    sock_->Detach();
  }
}

TSK_ReturnStatus KOLM9PSocket::TLSAccept(std::chrono::milliseconds timeout, bool verifyPeer) {
  return sock_ == nullptr ? TSK_HOST_DOWN : sock_->TLSAccept(timeout, verifyPeer);
}

TSK_ReturnStatus KOLM9PSocket::TLSConnect(std::chrono::milliseconds timeout, bool verifyPeer) {
  return sock_ == nullptr ? TSK_HOST_DOWN : sock_->TLSConnect(timeout, verifyPeer);
}

int KOLM9PSocket::LoadCertKeyPair() {
  return sock_ == nullptr ? static_cast<int>(TSK_HOST_DOWN) : sock_->LoadCertKeyPair();
}

bool KOLM9PSocket::IsEncrypted(std::string* version, std::string* cipher) {
  return sock_ != nullptr && sock_->IsEncrypted(version, cipher);
}

void KOLM9PSocket::Close(bool reportIfPaused) {
  if (sock_ == nullptr) {
    return;
  }
  bool paused = sock_->IsReadPaused();
  sock_->Close();
  // No read callback runs any more, so no retry fiber starts after this
  // look; only a running one can wait for memory.
  if (retryFiberState_.load() == kRetryRunning) {
    if (claimOwner != nullptr && KOLMGetMemoryManager() != nullptr) {
      KOLMGetMemoryManager()->Abort(claimOwner);
    }
    uint32_t expected = kRetryRunning;
    if (retryFiberState_.compare_exchange_strong(expected, kRetryWaited)) {
      retryDone_.Wait();
    }
  }
  if (paused && reportIfPaused && !readErrorSeen_) {
    Log("9PSOCK: %s: fd=%d: closing while read paused\n", "Close", fd_);
    std::shared_ptr<const Callbacks> cbs = LoadCallbacks();
    if (cbs->errorCB) {
      cbs->errorCB(TSK_RETRY);
    }
    readErrorSeen_ = true;
  }
}

// ---------------------------------------------------------------------------
// KOLM9PFrameCutter

std::unique_ptr<KOLM9PFrame> KOLM9PFrameCutter::AllocFrame(uint32_t maxFrameSize) {
  auto f = std::make_unique<KOLM9PFrame>();
  f->Alloc(std::max(maxFrameSize, P9_HEADER_SIZE));
  return f;
}

void KOLM9PFrameCutter::Reset() {
  partial_.reset();
  start_ = 0;
  readStage = 0;
}

bool KOLM9PFrameCutter::Empty() const { return partial_ == nullptr || partial_->len == start_; }

void KOLM9PFrameCutter::Compact() {
  if (start_ == 0) {
    return;
  }
  KOLM9PFrame* f = partial_.get();
  uint32_t rest = f->len - start_;
  memmove(f->buf, f->buf + start_, rest);
  f->len = rest;
  start_ = 0;
}

void KOLM9PFrameCutter::GetBuffer(uint32_t maxFrameSize, void** where, size_t* room) {
  if (partial_ == nullptr) {
    partial_ = AllocFrame(maxFrameSize);
    start_ = 0;
  }
  Compact();
  KOLM9PFrame* f = partial_.get();
  uint32_t limit = f->capacity;
  if (oneFrame) {
    // Never more than the frame: the owner may hand the descriptor on after it.
    limit = readStage == 0 ? P9_HEADER_SIZE : std::min(f->capacity, f->SizeField());
  } else if (f->len == f->capacity) {
    // The limit grew since this frame was allocated.
    f->Grow(std::max(maxFrameSize, f->capacity));
    limit = f->capacity;
  }
  *where = f->buf + f->len;
  *room = limit > f->len ? limit - f->len : 0;
}

void KOLM9PFrameCutter::Added(size_t n) {
  if (partial_ != nullptr) {
    partial_->len += static_cast<uint32_t>(n);
  }
}

KOLM9PFrameCutter::Result KOLM9PFrameCutter::Next(uint32_t maxFrameSize,
                                                  std::unique_ptr<KOLM9PFrame>* out,
                                                  uint32_t* size) {
  if (partial_ == nullptr) {
    return Result::kNeedMore;
  }
  KOLM9PFrame* f = partial_.get();
  uint32_t start = start_;
  uint32_t avail = f->len - start;
  if (avail < P9_HEADER_SIZE) {
    Compact();
    return Result::kNeedMore;
  }
  *size = LoadLE32(f->buf + start);
  if (oneFrame && f->len == P9_HEADER_SIZE) {
    readStage = 1;
  }
  // Checked before anything is claimed or allocated for the frame: the size
  // field is the peer's.
  if (*size < P9_HEADER_SIZE || *size > maxFrameSize) {
    Reset();
    return Result::kRefused;
  }
  if (avail < *size) {
    Compact();
    if (f->capacity < *size) {
      f->Grow(maxFrameSize);
    }
    return Result::kNeedMore;
  }
  uint32_t frameSize = *size;
  uint32_t surplus = avail - frameSize;
  // A frame whose buffer was allocated before the limit grew (read while the
  // RVERSION was on its way) still gets the capacity of the new limit: its
  // reply is built in it.
  if (start == 0 && surplus <= frameSize && f->capacity < maxFrameSize) {
    f->Grow(maxFrameSize);
  }
  if (start == 0 && surplus == 0) {
    *out = std::move(partial_);
    return Result::kFrame;
  }
  // Several frames in one read: each byte is copied at most twice, whatever
  // the number of frames.
  if (start == 0 && surplus <= frameSize) {
    std::unique_ptr<KOLM9PFrame> next = AllocFrame(maxFrameSize);
    memcpy(next->buf, f->buf + frameSize, surplus);
    next->len = surplus;
    f->len = frameSize;
    *out = std::move(partial_);
    partial_ = std::move(next);
    return Result::kFrame;
  }
  std::unique_ptr<KOLM9PFrame> frame = AllocFrame(maxFrameSize);
  memcpy(frame->buf, f->buf + start, frameSize);
  frame->len = frameSize;
  *out = std::move(frame);
  start_ = start + frameSize;
  if (start_ == f->len) {
    f->len = 0;
    start_ = 0;
  }
  return Result::kFrame;
}

// ---------------------------------------------------------------------------
// Reading: runs on the socket's loop, or in the retry fiber on the same
// manager while the loop reads nothing for this socket.

void KOLM9PSocket::GetReadBufferCB(void** where, size_t* room) {
  cutter_.GetBuffer(maxFrameSize.load(std::memory_order_relaxed), where, room);
}

void KOLM9PSocket::ReadDataAvailableCB(size_t n) {
  cutter_.Added(n);
  if (ProcessReadData(false) != TSK_WOULD_BLOCK) {
    return;
  }
  TraceAdmission(kTracePaused, fd_, WireType(ready_.get()));
  KOLMClock::time_point pausedAt = gClock.load()();
  internalPaused_ = true;
  sock_->PauseReading();
  retryDone_.Reset();
  retryFiberState_.store(kRetryRunning, std::memory_order_seq_cst);
  KOLMFiber_CreateOn(
      sock_->managerIdx(), [this, pausedAt] { RetryClaim(pausedAt); }, "9p-frame-handler", true);
}

void KOLM9PSocket::RetryClaim(KOLMClock::time_point pausedAt) {
  uint8_t type = WireType(ready_.get());
  ProcessReadData(true);
  TraceAdmission(kTraceSettled, fd_, type);
  double sec = static_cast<double>(gClock.load()() - pausedAt) / 1e9;
  if (sec >= kSlowPauseSec) {
    Warning("ADM_SLOW: fd=%d: paused reading for %.1f sec\n", fd_, sec);
  }
  internalPaused_ = false;
  // In one-frame mode the frame just delivered keeps reading paused until
  // the owner resumes.
  bool delivered = cutter_.Empty() && ready_ == nullptr;
  if (!userPaused_ && !refused_ && !SockClosed() && !(oneFrameMode_ && delivered)) {
    sock_->ResumeReading();
  }
  // The last touch of this object: once the state is idle, Close and the
  // destructor no longer wait for this fiber.
  uint32_t expected = kRetryRunning;
  if (!retryFiberState_.compare_exchange_strong(expected, kRetryIdle)) {
    retryDone_.Post();
  }
}

void KOLM9PSocket::ReadDataErrorCB(TSK_ReturnStatus status) {
  std::shared_ptr<const Callbacks> cbs = LoadCallbacks();
  if (cbs->errorCB) {
    cbs->errorCB(status);
  }
  readErrorSeen_ = true;
}

void KOLM9PSocket::RefuseFrame(TSK_ReturnStatus status) {
  refused_ = true;
  cutter_.Reset();
  ready_.reset();
  readyAmountKnown_ = false;
  // Nothing more is read, and the peer sees the end (after the owner's
  // answer, when it gives one); the owner closes.
  sock_->PauseReading();
  if (!detached_ && sock_->fd() >= 0) {
    shutdown(sock_->fd(), answerRefusals ? SHUT_RD : SHUT_RDWR);
  }
  ReadDataErrorCB(status);
}

TSK_ReturnStatus KOLM9PSocket::ProcessReadData(bool blocking) {
  for (;;) {
    if (refused_ || SockClosed()) {
      return TSK_OK;
    }
    if (ready_ == nullptr) {
      uint32_t size = 0;
      KOLM9PFrameCutter::Result r =
          cutter_.Next(maxFrameSize.load(std::memory_order_relaxed), &ready_, &size);
      if (r == KOLM9PFrameCutter::Result::kRefused) {
        Warning("9PSOCK: fd=%d: %s frame size %u (limit %u): closing connection\n", fd_,
                size < P9_HEADER_SIZE ? "short" : "oversized", size,
                maxFrameSize.load(std::memory_order_relaxed));
        refusedSize_ = size;
        RefuseFrame(TSK_BAD_PARAM);
        return TSK_OK;
      }
      if (r == KOLM9PFrameCutter::Result::kNeedMore) {
        return TSK_OK;
      }
    }
    if (memRequirementCB && ready_->claimedMem == 0) {
      // Asked once per frame, also when the claim has to be retried.
      if (!readyAmountKnown_) {
        readyAmount_ = memRequirementCB(ready_.get());
        readyAmountKnown_ = true;
      }
      uint32_t amount = readyAmount_;
      if (amount != 0) {
        TSK_ReturnStatus status = KOLMGetMemoryManager()->Claim(claimOwner, amount, blocking);
        if (status == TSK_NO_RESOURCES) {
          // More than the controller can ever grant: waiting would hang.
          Warning(
              "9PSOCK: fd=%d: %s frame of %u bytes needs %u bytes, more than admission "
              "can ever grant: closing connection\n",
              fd_, ready_->TypeName(), ready_->len, amount);
          RefuseFrame(TSK_NO_RESOURCES);
          return TSK_OK;
        }
        if (status != TSK_OK) {
          // Refused, or cancelled by Close; the frame waits in ready_.
          return blocking ? TSK_OK : TSK_WOULD_BLOCK;
        }
        ready_->claimedMem = amount;
        ready_->claimOwner = claimOwner;
      }
    }
    std::unique_ptr<KOLM9PFrame> frame = std::move(ready_);
    readyAmountKnown_ = false;
    frame->rcvTime = KOLMGetTimeSteady();
    std::shared_ptr<const Callbacks> cbs = LoadCallbacks();
    if (cbs->frameCB) {
      cbs->frameCB(std::move(frame));
    }
    if (oneFrameMode_) {
      cutter_.readStage = 0;
      if (!blocking) {
        // Neither pause flag: the owner's ResumeReading restarts reading.
        sock_->PauseReading();
      }
      return TSK_OK;
    }
  }
}
