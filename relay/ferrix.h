// Socket relay: copies byte streams between pairs of endpoints (TCP ports, vsock
// ports, Unix-domain paths) on plain threads: the owner's accept loop, one thread
// per relayed connection and a joiner thread that reaps finished connections.
// Ferrix is driven by one owner thread; its mutex guards the connection list.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "kolm/runtime/status.h"

class Ferrix;
class KOLMThread;

// One endpoint. Text form: "tcp:" or "vsock:", the port in decimal, ":" and the
// address (the colon is written even when the address is empty), or "unix:" and
// the path.
struct PortDesc {
  static constexpr int kTcp = 1;
  static constexpr int kUnix = 2;
  static constexpr int kVsock = 3;

  int kind = 0;
  // TCP or vsock port, 0 to 65535; unused for Unix.
  int port = 0;
  // TCP: numeric host address; as a destination empty means 127.0.0.1, as a
  // source it is the address listened on, empty meaning 127.0.0.1 too.
  // vsock: the peer's context id as text. Unix: the socket path.
  std::string addr;

  // Fills the endpoint from its text form. Anything that is not one logs
  // "FERRIX: Failed to parse '<text>'." and returns TSK_FAILURE, leaving the
  // endpoint as it was.
  TSK_ReturnStatus FromString(const std::string& text);
  std::string ToString() const;

  bool IsTcpAddr() const { return kind == kTcp; }
  bool IsUnixAddr() const { return kind == kUnix; }
  bool IsVsockAddr() const { return kind == kVsock; }
};

// One mapping: connections accepted on `src` are relayed to `dst`. Text form
// "<src>,<dst>"; printed as "<src> <-> <dst>".
struct ServerPortMap {
  PortDesc src;
  PortDesc dst;
  // Listening descriptor, -1 until Ferrix::Init opens it.
  int fd = -1;

  // Splits at the first ","; TCP and vsock endpoints need a non-zero port.
  TSK_ReturnStatus FromString(const std::string& text);
  std::string ToString() const;
};

// One relayed connection and its thread. Created by the accept loop, owned by
// the relay's list from Init on, freed by the joiner once `done` is set.
class RelayConnection {
 public:
  // One direction of the connection: bytes at [written, filled) wait to be
  // sent; once all are sent both counters return to 0. Its storage is on the
  // heap and left untouched until used, so an idle connection costs little.
  struct Buffer {
    // Larger than the sockets' default queues, so one read takes all that a
    // peer has queued and one send hands over as much as the other side's
    // queue holds.
    static constexpr uint64_t kSize = 256 * 1024;

    // `data` is null when the storage could not be had.
    Buffer() : storage(new (std::nothrow) uint8_t[kSize]), data(storage.get()) {}
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    std::unique_ptr<uint8_t[]> storage;
    uint8_t* const data;
    uint64_t filled = 0;
    uint64_t written = 0;

    uint64_t Room() const { return kSize - filled; }
    uint64_t Pending() const { return filled - written; }
    bool Empty() const { return filled == written; }
    // REQUIRES: n <= Room().
    void Fill(uint64_t n);
    // REQUIRES: n <= Pending().
    void Drain(uint64_t n);
  };

  // `sock` is the accepted source descriptor (owned from here on), `dst` the
  // mapping's destination (must outlive the connection).
  RelayConnection(Ferrix* relay, int sock, const PortDesc* dst, uint32_t id);
  // Closes the source if it is still open.
  ~RelayConnection();
  RelayConnection(const RelayConnection&) = delete;
  RelayConnection& operator=(const RelayConnection&) = delete;

  // Links the connection into the relay's list (which takes ownership) and
  // starts its thread. On failure the caller calls AsyncExit.
  // REQUIRES: allocated with new.
  TSK_ReturnStatus Init();
  // The thread's body: connects to the destination and copies until both
  // directions have ended, an error, or the relay's exit.
  void RelayLoop();
  // One read of `fd` into the free space of `buffer`; end of stream sets `eof`.
  // An interrupted or would-block read changes nothing. False on a read error.
  bool Read(Buffer& buffer, int fd, bool& eof);
  // One send of the pending bytes of `buffer` to `fd`, partial sends allowed.
  // False on a send error (a closed peer gives EPIPE, never SIGPIPE).
  bool Write(Buffer& buffer, int fd);
  // Moves one direction's bytes from `from` to `to` by alternating reads and
  // sends until neither side can take another step without waiting, or a
  // bounded number of steps. `canRead` / `canWrite` say whether `from` may
  // have data / `to` may have room; each is cleared once a short transfer
  // shows that the socket would block. False on a read or send error.
  bool Pump(Buffer& buffer, int from, int to, bool& eof, bool& canRead, bool& canWrite);
  // Closes the source, marks the connection done and wakes the joiner.
  void AsyncExit();

  const char* Name() const { return name_; }

 private:
  friend class Ferrix;

  // Passes one direction's end of stream on once its buffer is sent: shuts
  // `fd` for writing. False when that fails.
  bool PassEndOfStream(int fd);

  Ferrix* relay_;
  int sock_;
  const PortDesc* dst_;
  uint32_t id_;
  std::mutex startMutex_;
  std::condition_variable startCond_;
  bool started_ = false;  // guarded by startMutex_
  bool done_ = false;     // guarded by the relay's mutex
  std::unique_ptr<KOLMThread> thread_;
  char name_[64];
};

class Ferrix {
 public:
  // Connections relayed at once unless the owner sets maxConns.
  static constexpr uint32_t kDefaultMaxConns = 256;

  // `exitFd`: read end of the owner's exit pipe, non-blocking; once readable
  // the accept loop and every connection end.
  explicit Ferrix(int exitFd);
  ~Ferrix();
  Ferrix(const Ferrix&) = delete;
  Ferrix& operator=(const Ferrix&) = delete;

  // Opens all listening sockets and starts the joiner. A TCP source of port 0
  // (which only an owner filling `maps` itself can give, the mapping text
  // refuses it) listens on a port the system picks, written back to `src`.
  // REQUIRES: maps filled; called once.
  TSK_ReturnStatus Init();
  // Accepts and relays until the exit descriptor is readable (TSK_OK) or an
  // accept-side failure (its status).
  TSK_ReturnStatus AcceptLoop();
  // Closes the listeners and waits until every connection and the joiner have
  // ended. Connections end at their next poll.
  void Exit();
  TSK_ReturnStatus OpenServerSockets();
  static TSK_ReturnStatus OpenClientSocket(const PortDesc& dst, int* fd);

  // Connections in the list (relaying or waiting to be reaped).
  uint64_t ConnCount();

  // Filled by the owner before Init.
  std::vector<ServerPortMap> maps;
  // More connections than this are accepted, logged and closed at once.
  uint32_t maxConns = kDefaultMaxConns;

 private:
  friend class RelayConnection;

  // The joiner thread's body: joins and frees finished connections until
  // exit is requested and none is left.
  void GarbageCollect();
  // Checks the accepted peer of a vsock mapping: only the host may connect.
  bool IsVsockPeerAllowed(const struct sockaddr* peer);

  const int exitFd_;
  // Set by Exit so connections end even when nobody wrote to the exit pipe.
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable joinerCond_;  // a connection is done, or exit
  std::condition_variable initCond_;    // the joiner has started
  bool joinerStarted_ = false;
  bool initialised_ = false;
  bool exitRequested_ = false;
  uint64_t connCount_ = 0;
  std::list<std::unique_ptr<RelayConnection>> conns_;
  std::unique_ptr<KOLMThread> joiner_;
};
