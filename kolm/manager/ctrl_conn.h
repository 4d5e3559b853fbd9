// Control connections: one accepted Unix-domain connection of a control socket
// (text commands, JSON RPC or JSON control). A connection cuts its byte
// stream into messages at a terminator byte (or NUL) and runs them one at a
// time, in arrival order, on its own work queue; replies go back through the
// connection's socket. Connections live on fiber manager 0 and are owned by
// shared pointers (the server's list, a queued message, a close fiber).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kolm/runtime/async_processor.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"

class KOLMManager;
class KOLMSocket;

namespace KOLMControlNS {

class CtrlServer;

// Longest message a connection takes (terminator not counted): a longer one
// closes the connection.
constexpr size_t kCtrlMaxTextMessage = 64 * 1024;
constexpr size_t kCtrlMaxJsonMessage = 1024 * 1024;
// Message terminators: text lines and JSON documents (a NUL ends either).
constexpr char kCtrlTextTerminator = '\n';
constexpr char kCtrlJsonTerminator = 0x1E;
// A reply write that makes no progress for this long closes the connection.
constexpr unsigned kCtrlWriteStallMs = 30 * 1000;
// How long crossfd waits for the id bytes that follow the word.
constexpr unsigned kCtrlCrossFdIdWaitMs = 5 * 1000;
// The status line that ends every text command's reply.
constexpr const char kCtrlStatusMarker[] = "Server command status:";
// What a reply line must start with to be taken for the status line.
constexpr const char kCtrlStatusLinePrefix[] = "Server command status: 0x";

// Cuts a byte stream into messages. Byte at a time (text connections): the
// reader offers exactly one byte of buffer per read, so nothing past a
// message is taken from the socket (crossfd reads what follows itself). In
// blocks (JSON connections, whose requests nothing reads but the cutter):
// the reader offers the buffer's free room, and bytes past a message are
// kept for the next one. Either way a message ends at the terminator or a
// NUL and may be up to `maxMessage` bytes long. Not thread-safe.
class CtrlMessageCutter {
 public:
  enum class Result { kMore, kMessage, kTooLong };

  CtrlMessageCutter(char terminator, size_t maxMessage, bool blocks = false);

  // The buffer the next read fills, just past the received bytes: one byte,
  // or in blocks the free room (at least one byte).
  void GetBuffer(void** buffer, size_t* length);
  // `bytes` (at most what GetBuffer offered) have arrived. kMessage: a
  // terminator or NUL ended the message, whose text (up to its first NUL) is
  // in *message, and the next message starts. kTooLong: the message passed
  // the limit without an end; the cutter takes nothing more.
  Result Add(size_t bytes, std::string* message);
  // In blocks, after kMessage: the next message among the bytes already
  // received (kMore when they hold no whole one). Byte at a time: kMore.
  Result Next(std::string* message);

  size_t bufferSize() const { return buffer_.size(); }
  size_t count() const { return count_; }

 private:
  // Cuts a message off the front of the received bytes, scanning from
  // `from` (the bytes before it hold no end).
  Result Cut(size_t from, std::string* message);

  std::vector<char> buffer_;
  size_t count_ = 0;
  const char terminator_;
  const size_t maxMessage_;
  const bool blocks_;
  bool tooLong_ = false;
};

// Output of a text command on its way to the peer: a line of the command's
// output that starts with kCtrlStatusLinePrefix gets a blank in front, so
// that only the status line, the last line of a reply, starts with it. Such
// a line is held until more output follows (then it gets its blank) or the
// command ends (Finish: it is the status line and goes out as it is). Lines
// held longer than kMaxHeld bytes cannot be a status line and go out with
// their blank at once. Not thread-safe.
class CtrlOutputFilter {
 public:
  using Sink = std::function<bool(const char* data, size_t length)>;
  static constexpr size_t kMaxHeld = 4096;

  explicit CtrlOutputFilter(Sink sink) : sink_(std::move(sink)) {}
  // False once the sink has failed; nothing more is written then.
  bool Write(const char* data, size_t length);
  // End of one command's output: what is held goes out unchanged.
  bool Finish();

 private:
  bool Emit(const char* data, size_t length);
  bool FlushHeldEscaped();

  Sink sink_;
  bool ok_ = true;
  bool passThrough_ = false;  // inside a line that is not held
  std::string pending_;       // start of a line that may become a held one
  std::string held_;          // a line starting with the prefix
  bool heldComplete_ = false;
};

// One accepted connection. The kinds differ in CommandProcess and in their
// terminator. REQUIRES: made only through CtrlServer (CtrlConnAlloc).
class CtrlConn : public std::enable_shared_from_this<CtrlConn> {
 public:
  CtrlConn(KOLMManager* manager, CtrlServer* server, int fd, bool json);
  virtual ~CtrlConn();
  CtrlConn(const CtrlConn&) = delete;
  CtrlConn& operator=(const CtrlConn&) = delete;

  // Runs one message. REQUIRES: called on the connection's work queue.
  virtual void CommandProcess(uint32_t cmdNum, const std::string& message) = 0;

  // Text connections: the duplicate descriptor and the command output
  // stream; then the socket object and the work queue.
  TSK_ReturnStatus Init();
  // Binds the socket to the accepted descriptor on manager 0 and starts
  // reading. REQUIRES: linked (held by a shared pointer).
  TSK_ReturnStatus StartReading();

  // Read callbacks (manager 0's loop thread, outside any fiber).
  void GetReadBufferCB(void** buffer, size_t* length);
  void ReadDataAvailableCB(size_t bytes);
  void ReadErrorCB(TSK_ReturnStatus status);
  // Shuts the connection down on a fiber of its own ("control-server-close").
  void OnClose();
  // Stops reading, lets the work queue run what is cut and queued, closes
  // the socket and drops the output stream, then leaves the server's list
  // (`exit`: the caller holds the server's mutex). Safe to call more than
  // once. REQUIRES: called inside a fiber of manager 0.
  void Shutdown(bool exit);

  uint32_t connNum() const { return connNum_; }
  int fd() const { return fd_; }
  bool json() const { return json_; }
  bool linked() const { return linked_; }
  void set_linked(bool linked) { linked_ = linked; }
  // From linking on, the accepted descriptor is the connection's to close.
  void set_fd_owned() { fdMine_ = true; }

 protected:
  // Writes a reply through the socket from a fiber, waiting at most the
  // server's stall limit; a stalled write closes the socket.
  TSK_ReturnStatus WriteReply(const char* data, size_t length);
  // The command output stream (text connections).
  FILE* out() const { return out_; }
  // End of a text command's output: flushes the stream and the filter.
  void FinishOutput();
  void PauseReading();
  void ResumeReading();

  KOLMManager* manager_;
  CtrlServer* server_;

 private:
  static ssize_t CookieWrite(void* cookie, const char* data, size_t length);
  static int CookieClose(void* cookie);
  void DispatchNext();

  const int fd_;
  int outFd_ = -1;
  FILE* out_ = nullptr;
  const uint32_t connNum_;
  CtrlMessageCutter cutter_;
  uint32_t cmdNum_ = 0;
  AsyncProcessor workQueue_;
  std::unique_ptr<KOLMSocket> socket_;
  KOLMMutex mutex_;  // "ctrl-conn"
  const char terminator_;
  const bool json_;
  bool linked_ = false;  // under the server's mutex
  std::atomic<bool> closing_{false};
  bool stopped_ = false;  // the work queue takes no more messages
  bool writeFailed_ = false;
  // The accepted descriptor is ours to close until the socket takes it.
  bool fdMine_ = false;
  // Messages cut and not yet handed to the work queue; touched only on
  // manager 0's thread.
  std::deque<std::string> cut_;
  std::unique_ptr<CtrlOutputFilter> filter_;
};

// Text commands: each line goes to the manager's command interpreter, whose
// output and status line come back on the connection, which stays open.
class CLIConnection : public CtrlConn {
 public:
  CLIConnection(KOLMManager* manager, CtrlServer* server, int fd)
      : CtrlConn(manager, server, fd, false) {}
  void CommandProcess(uint32_t cmdNum, const std::string& message) override;
};

// JSON RPC ("-rpc"): one request, forwarded by the proxy, one reply; then
// the connection closes.
class JSONConnection : public CtrlConn {
 public:
  JSONConnection(KOLMManager* manager, CtrlServer* server, int fd)
      : CtrlConn(manager, server, fd, true) {}
  void CommandProcess(uint32_t cmdNum, const std::string& message) override;
};

// JSON control ("-jsn-server", "-jsn-proxy"): one request, one reply; then
// the connection closes.
class JSONControlConnection : public CtrlConn {
 public:
  JSONControlConnection(KOLMManager* manager, CtrlServer* server, int fd)
      : CtrlConn(manager, server, fd, true) {}
  void CommandProcess(uint32_t cmdNum, const std::string& message) override;
};

// The output descriptor (a duplicate of the accepted one) of the text
// connection whose command output stream is `out`, -1 for any other stream.
// crossfd reads from it, with CtrlRecvWithin.
int CtrlConnFdOfStream(FILE* out);
// Reads exactly `length` bytes from the non-blocking socket `fd` within
// `timeoutMs`, waiting in the fiber. When `passedFd` is given, a descriptor
// passed with the bytes (SCM_RIGHTS) lands there (else -1). TSK_TIMEOUT when
// the bytes do not arrive in time, TSK_RETRY at the end of the stream.
// REQUIRES: called inside a fiber.
TSK_ReturnStatus CtrlRecvWithin(int fd, void* buffer, size_t length, int* passedFd,
                                unsigned timeoutMs);
// True when a peer of that uid may use our control sockets: ours or root's.
bool CtrlPeerUidAllowed(uint32_t peerUid, uint32_t ourUid);
// The error reply of a JSON request that this process does not serve:
// {"status": <status text>, "reason": <reason>} and the 0x1E terminator.
std::string CtrlJsonErrorReply(const std::string& reason, TSK_ReturnStatus status);

}  // namespace KOLMControlNS
