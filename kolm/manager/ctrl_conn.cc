#include "kolm/manager/ctrl_conn.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <utility>

#include "kolm/manager/ctrl_server.h"
#include "kolm/manager/secret_mask.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/socket.h"
#include "kolm/server/json_util.h"

namespace KOLMControlNS {

namespace {

constexpr size_t kInitialReadBuffer = 4096;
// A JSON RPC request this slow is worth a warning.
constexpr double kRpcWarnSeconds = 5.0;
constexpr size_t kPrefixLen = sizeof(kCtrlStatusLinePrefix) - 1;

// Every connection of any kind takes the next number.
std::atomic<uint32_t> gNextConnNum{0};

// Command output streams of the text connections, by stream (crossfd asks
// for the descriptor behind its stream).
KOLMMutex& StreamsMutex() {
  static KOLMMutex m;
  return m;
}
std::map<FILE*, int>& Streams() {
  static std::map<FILE*, int> m;
  return m;
}

}  // namespace

// ---------------------------------------------------------------------------
// Message cutter

CtrlMessageCutter::CtrlMessageCutter(char terminator, size_t maxMessage, bool blocks)
    : buffer_(kInitialReadBuffer, 0),
      terminator_(terminator),
      maxMessage_(maxMessage),
      blocks_(blocks) {}

void CtrlMessageCutter::GetBuffer(void** buffer, size_t* length) {
  if (count_ == buffer_.size()) {
    buffer_.resize(buffer_.size() * 2, 0);
  }
  *buffer = buffer_.data() + count_;
  *length = blocks_ ? buffer_.size() - count_ : 1;
}

CtrlMessageCutter::Result CtrlMessageCutter::Add(size_t bytes, std::string* message) {
  if (tooLong_ || bytes == 0) {
    return tooLong_ ? Result::kTooLong : Result::kMore;
  }
  // Byte at a time only the one byte offered can have arrived.
  const size_t from = count_;
  count_ += blocks_ ? std::min(bytes, buffer_.size() - count_) : 1;
  return Cut(from, message);
}

CtrlMessageCutter::Result CtrlMessageCutter::Next(std::string* message) {
  if (tooLong_) {
    return Result::kTooLong;
  }
  if (!blocks_ || count_ == 0) {
    return Result::kMore;
  }
  return Cut(0, message);
}

CtrlMessageCutter::Result CtrlMessageCutter::Cut(size_t from, std::string* message) {
  size_t end = from;
  while (end < count_ && buffer_[end] != terminator_ && buffer_[end] != '\0') {
    end++;
  }
  // The limit as byte at a time sees it: more than maxMessage_ bytes
  // without an end.
  if (end > maxMessage_) {
    tooLong_ = true;
    return Result::kTooLong;
  }
  if (end == count_) {
    return Result::kMore;
  }
  message->assign(buffer_.data(), end);
  const size_t rest = count_ - (end + 1);
  if (rest != 0) {
    memmove(buffer_.data(), buffer_.data() + end + 1, rest);
  }
  count_ = rest;
  return Result::kMessage;
}

// ---------------------------------------------------------------------------
// Output filter

bool CtrlOutputFilter::Emit(const char* data, size_t length) {
  if (ok_ && length > 0) {
    ok_ = sink_(data, length);
  }
  return ok_;
}

bool CtrlOutputFilter::FlushHeldEscaped() {
  Emit(" ", 1);
  Emit(held_.data(), held_.size());
  held_.clear();
  heldComplete_ = false;
  return ok_;
}

bool CtrlOutputFilter::Write(const char* data, size_t length) {
  size_t i = 0;
  while (i < length && ok_) {
    if (heldComplete_) {
      // More output after a held line: it was not the status line.
      FlushHeldEscaped();
      continue;
    }
    if (!held_.empty()) {
      // Inside a held line: up to its newline.
      const char* nl = static_cast<const char*>(memchr(data + i, '\n', length - i));
      size_t take = nl != nullptr ? static_cast<size_t>(nl - (data + i)) + 1 : length - i;
      held_.append(data + i, take);
      i += take;
      if (nl != nullptr) {
        heldComplete_ = true;
      }
      if (held_.size() > kMaxHeld) {
        bool complete = heldComplete_;
        FlushHeldEscaped();
        passThrough_ = !complete;
      }
      continue;
    }
    if (passThrough_) {
      const char* nl = static_cast<const char*>(memchr(data + i, '\n', length - i));
      size_t take = nl != nullptr ? static_cast<size_t>(nl - (data + i)) + 1 : length - i;
      Emit(data + i, take);
      i += take;
      if (nl != nullptr) {
        passThrough_ = false;
      }
      continue;
    }
    // At the start of a line: is it one that starts with the prefix?
    const char c = data[i];
    if (c != '\n' && c == kCtrlStatusLinePrefix[pending_.size()]) {
      pending_.push_back(c);
      i++;
      if (pending_.size() == kPrefixLen) {
        held_.swap(pending_);
        pending_.clear();
      }
      continue;
    }
    // Not that prefix: what was pending goes out, the line passes through.
    Emit(pending_.data(), pending_.size());
    pending_.clear();
    passThrough_ = true;
  }
  return ok_;
}

bool CtrlOutputFilter::Finish() {
  Emit(held_.data(), held_.size());
  Emit(pending_.data(), pending_.size());
  held_.clear();
  pending_.clear();
  heldComplete_ = false;
  passThrough_ = false;
  return ok_;
}

// ---------------------------------------------------------------------------
// Helpers

bool CtrlPeerUidAllowed(uint32_t peerUid, uint32_t ourUid) {
  return peerUid == ourUid || peerUid == 0;
}

std::string CtrlJsonErrorReply(const std::string& reason, TSK_ReturnStatus status) {
  std::string text;
  KOLMGetJSONStr(KOLMJsonErrorResponse(reason.c_str(), status), true, &text);
  return text;
}

int CtrlConnFdOfStream(FILE* out) {
  KOLMMutexGuard g(StreamsMutex());
  auto it = Streams().find(out);
  return it != Streams().end() ? it->second : -1;
}

TSK_ReturnStatus CtrlRecvWithin(int fd, void* buffer, size_t length, int* passedFd,
                                unsigned timeoutMs) {
  if (passedFd != nullptr) {
    *passedFd = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t got = 0;
  while (got < length) {
    struct iovec iov = {static_cast<char*>(buffer) + got, length - got};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n > 0) {
      for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
          continue;
        }
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t k = 0; k < count; k++) {
          int passed;
          memcpy(&passed, CMSG_DATA(c) + k * sizeof(int), sizeof passed);
          if (passedFd != nullptr && *passedFd < 0) {
            *passedFd = passed;
          } else {
            close(passed);
          }
        }
      }
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      return TSK_RETRY;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return KOLMWrapErrno(errno);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return TSK_TIMEOUT;
    }
    KOLMFiber_Usleep(2000);
  }
  return TSK_OK;
}

// ---------------------------------------------------------------------------
// Connection

CtrlConn::CtrlConn(KOLMManager* manager, CtrlServer* server, int fd, bool json)
    : manager_(manager),
      server_(server),
      fd_(fd),
      connNum_(gNextConnNum.fetch_add(1)),
      cutter_(json ? kCtrlJsonTerminator : kCtrlTextTerminator,
              json ? kCtrlMaxJsonMessage : kCtrlMaxTextMessage, json),
      terminator_(json ? kCtrlJsonTerminator : kCtrlTextTerminator),
      json_(json) {
  mutex_.SetName("ctrl-conn");
  server_->ConnCreated();
}

CtrlConn::~CtrlConn() {
  if (out_ != nullptr) {
    {
      KOLMMutexGuard g(StreamsMutex());
      Streams().erase(out_);
    }
    fclose(out_);
  }
  if (outFd_ >= 0) {
    close(outFd_);
  }
  socket_.reset();
  if (fdMine_ && fd_ >= 0) {
    close(fd_);
  }
  server_->ConnDestroyed();
}

ssize_t CtrlConn::CookieWrite(void* cookie, const char* data, size_t length) {
  auto* conn = static_cast<CtrlConn*>(cookie);
  if (conn->filter_ == nullptr || !conn->filter_->Write(data, length)) {
    return -1;
  }
  return static_cast<ssize_t>(length);
}

int CtrlConn::CookieClose(void*) { return 0; }

TSK_ReturnStatus CtrlConn::Init() {
  if (!json_) {
    outFd_ = dup(fd_);
    if (outFd_ < 0) {
      TSK_ReturnStatus status = KOLMWrapErrno(errno);
      Warning("KOLMDCTRL: conn %u: dup of fd=%d failed: %s\n", connNum_, fd_,
              TSK_ReturnStatusToString(status));
      return status;
    }
    filter_ = std::make_unique<CtrlOutputFilter>(
        [this](const char* data, size_t length) { return WriteReply(data, length) == TSK_OK; });
    cookie_io_functions_t io = {nullptr, &CtrlConn::CookieWrite, nullptr, &CtrlConn::CookieClose};
    out_ = fopencookie(this, "w", io);
    if (out_ == nullptr) {
      return KOLMWrapErrno(errno);
    }
    KOLMMutexGuard g(StreamsMutex());
    Streams()[out_] = outFd_;
  }
  socket_ = std::make_unique<KOLMSocket>();
  return workQueue_.Init("ctrl-server-conn-" + std::to_string(connNum_));
}

TSK_ReturnStatus CtrlConn::StartReading() {
  TSK_ReturnStatus status = socket_->InitFromFD(fd_, 0);
  if (status != TSK_OK) {
    Warning("KOLMDCTRL: conn %u: fd=%d: socket init failed: %s\n", connNum_, fd_,
            TSK_ReturnStatusToString(status));
    return status;
  }
  fdMine_ = false;
  socket_->SetReadCB([this](void** buffer, size_t* length) { GetReadBufferCB(buffer, length); },
                     [this](size_t bytes) { ReadDataAvailableCB(bytes); },
                     [this](TSK_ReturnStatus s) { ReadErrorCB(s); });
  socket_->StartReading();
  return TSK_OK;
}

void CtrlConn::GetReadBufferCB(void** buffer, size_t* length) { cutter_.GetBuffer(buffer, length); }

void CtrlConn::ReadDataAvailableCB(size_t bytes) {
  std::string message;
  size_t cut = 0;
  for (CtrlMessageCutter::Result r = cutter_.Add(bytes, &message);; r = cutter_.Next(&message)) {
    if (r == CtrlMessageCutter::Result::kMore) {
      break;
    }
    if (r == CtrlMessageCutter::Result::kTooLong) {
      Warning("KOLMDCTRL: conn %u: message longer than %zu bytes, closing.\n", connNum_,
              json_ ? kCtrlMaxJsonMessage : kCtrlMaxTextMessage);
      socket_->PauseReading();
      OnClose();
      break;
    }
    if (!json_ && message == "crossfd") {
      // What follows belongs to the command, which reads it itself.
      Warning("KOLMDCTRL: crossfd fiber waiting for exit\n");
      socket_->PauseReading();
    }
    cut_.push_back(std::move(message));
    cut++;
  }
  if (cut == 0) {
    return;
  }
  if (KOLMFiber_OnFiber()) {
    for (size_t i = 0; i < cut; i++) {
      DispatchNext();
    }
    return;
  }
  KOLMFiber_CreateOn(
      -1,
      [self = shared_from_this(), cut] {
        for (size_t i = 0; i < cut; i++) {
          self->DispatchNext();
        }
      },
      "crl-server-readdata", true);
}

void CtrlConn::DispatchNext() {
  if (cut_.empty()) {
    return;
  }
  std::string message = std::move(cut_.front());
  cut_.pop_front();
  // A JSON connection answers its first request only.
  if (stopped_ || (json_ && cmdNum_ > 0)) {
    return;
  }
  const uint32_t cmdNum = cmdNum_++;
  workQueue_.Dispatch([self = shared_from_this(), cmdNum, message = std::move(message)] {
    self->CommandProcess(cmdNum, message);
  });
}

void CtrlConn::ReadErrorCB(TSK_ReturnStatus status) {
  if (closing_) {
    return;
  }
  if (status == TSK_RETRY) {
    Log("KOLMDCTRL: conn %u: connection closed\n", connNum_);
  } else {
    Log("KOLMDCTRL: conn %u: %s:%u -- conn error %s\n", connNum_, "ReadErrorCB", 250u,
        TSK_ReturnStatusToString(status));
  }
  OnClose();
}

void CtrlConn::OnClose() {
  if (closing_.exchange(true)) {
    return;
  }
  std::shared_ptr<CtrlConn> self = weak_from_this().lock();
  if (self == nullptr) {
    return;
  }
  KOLMFiber_CreateOn(
      -1, [self] { self->Shutdown(false); }, "control-server-close", true);
}

void CtrlConn::Shutdown(bool exit) {
  Log("KOLMDCTRL: Shutting down control connection %u: fd=%d exit=%d\n", connNum_, fd_,
      exit ? 1 : 0);
  closing_ = true;
  {
    KOLMMutexGuard g(mutex_);
    if (!stopped_) {
      // Messages already cut still run, and no more are cut.
      if (socket_ != nullptr) {
        socket_->PauseReading();
      }
      while (!cut_.empty()) {
        DispatchNext();
      }
      stopped_ = true;
      workQueue_.Stop();
    }
    if (socket_ != nullptr) {
      socket_->StopWriting();
      socket_->StopReading();
      socket_->Close();
      socket_.reset();
    }
    if (out_ != nullptr) {
      {
        KOLMMutexGuard sg(StreamsMutex());
        Streams().erase(out_);
      }
      fclose(out_);
      out_ = nullptr;
    }
  }
  server_->UnlinkConnection(this, !exit);
}

TSK_ReturnStatus CtrlConn::WriteReply(const char* data, size_t length) {
  if (writeFailed_ || socket_ == nullptr) {
    return TSK_NOT_CONNECTED;
  }
  struct Op {
    std::string data;
    KOLMBaton done;
    TSK_ReturnStatus status = TSK_OK;
  };
  auto op = std::make_shared<Op>();
  op->data.assign(data, length);
  socket_->Write(op->data.data(), op->data.size(), [op](TSK_ReturnStatus s) {
    op->status = s;
    op->done.Post();
  });
  const unsigned stallMs = server_->writeStallMs();
  if (!op->done.WaitForMSec(stallMs)) {
    Warning("KOLMDCTRL: conn %u: reply write stalled for %u ms, closing.\n", connNum_, stallMs);
    writeFailed_ = true;
    socket_->Close();
    return TSK_TIMEOUT;
  }
  if (op->status != TSK_OK) {
    writeFailed_ = true;
  }
  return op->status;
}

void CtrlConn::FinishOutput() {
  if (out_ != nullptr) {
    fflush(out_);
  }
  if (filter_ != nullptr) {
    filter_->Finish();
  }
}

void CtrlConn::PauseReading() {
  if (socket_ != nullptr) {
    socket_->PauseReading();
  }
}

void CtrlConn::ResumeReading() {
  if (socket_ != nullptr) {
    socket_->ResumeReading();
  }
}

// ---------------------------------------------------------------------------
// The three kinds

void CLIConnection::CommandProcess(uint32_t cmdNum, const std::string& message) {
  Warning("KOLMDCTRL: cli conn %u: cmd %u: '%s'\n", connNum(), cmdNum,
          KOLMMaskCommandSecrets(message).c_str());
  try {
    server_->RunTextCmd(message, out());
  } catch (const std::exception& e) {
    Warning("KOLMDCTRL: caught exception: %s\n", e.what());
    Panic("KOLMDCTRL: caught exception: %s\n", e.what());
  }
  FinishOutput();
  if (message == "crossfd") {
    ResumeReading();
  }
}

void JSONConnection::CommandProcess(uint32_t cmdNum, const std::string& message) {
  const auto start = std::chrono::steady_clock::now();
  std::string reply;
  try {
    server_->RunJsonRpc(message, &reply);
  } catch (const std::exception& e) {
    Warning("KOLMDCTRL: json conn %u: RPC cmd '%s': exception: %s\n", connNum(),
            KOLMMaskCommandSecrets(message).c_str(), e.what());
    Panic("KOLMDCTRL: json conn %u: RPC cmd '%s': exception: %s\n", connNum(),
          KOLMMaskCommandSecrets(message).c_str(), e.what());
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (seconds >= kRpcWarnSeconds) {
    Warning("RPC_WARN: json conn %u: RPC cmd '%s' took %.1f sec\n", connNum(),
            KOLMMaskCommandSecrets(message).c_str(), seconds);
  }
  TSK_ReturnStatus status = WriteReply(reply.data(), reply.size());
  if (status != TSK_OK) {
    Warning("KOLMDCTRL: json conn %u: failed to write RPC reply '%s': %s\n", connNum(),
            reply.c_str(), TSK_ReturnStatusToString(status));
  }
  OnClose();
}

void JSONControlConnection::CommandProcess(uint32_t cmdNum, const std::string& message) {
  Warning("KOLMDCTRL: json ctrl conn %u: cmd %u: '%s'\n", connNum(), cmdNum,
          KOLMMaskCommandSecrets(message).c_str());
  std::string reply;
  server_->RunJsonControl(message, &reply);
  Log("KOLMDCTRL: json ctrl conn %u: writing reply: '%s'\n", connNum(), reply.c_str());
  TSK_ReturnStatus status = WriteReply(reply.data(), reply.size());
  if (status != TSK_OK) {
    Warning("KOLMDCTRL: json ctrl conn %u: Failed to write rpc reply '%s': %s\n", connNum(),
            reply.c_str(), TSK_ReturnStatusToString(status));
  }
  OnClose();
}

}  // namespace KOLMControlNS
