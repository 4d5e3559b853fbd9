// KOLMServerSocket: accepts connections on a bound, listening descriptor on the
// event loop of the fiber manager that set it up, and hands each new descriptor
// with its peer address to a callback. Init and StartAccepting run on a fiber of
// that manager; StopAccepting, Close and Exit may be called from any fiber or
// plain thread. The callbacks run on the loop thread and must not block.
// It is closed before the fiber runtime exits. Messages start with "SRVRSKT: ".
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "kolm/runtime/status.h"

class KOLMServerSocket {
 public:
  // The new descriptor is the callback's to keep or close.
  using AcceptCB = std::function<void(int fd, const struct sockaddr* peer, socklen_t peerLen)>;
  using AcceptErrorCB = std::function<void(const KOLMSocketException& ex)>;

  KOLMServerSocket();
  ~KOLMServerSocket();
  KOLMServerSocket(const KOLMServerSocket&) = delete;
  KOLMServerSocket& operator=(const KOLMServerSocket&) = delete;

  // Takes over `fd` (closed by Close) on the calling manager's loop. On failure
  // the descriptor stays the caller's.
  // REQUIRES: called on a fiber manager's thread.
  TSK_ReturnStatus Init(int fd);
  // REQUIRES: called before StartAccepting.
  void SetAcceptCB(AcceptCB accept, AcceptErrorCB error);
  // Accepts up to 5 connections per wake-up of the listener.
  TSK_ReturnStatus StartAccepting();
  // Returns once the loop has stopped accepting: no accept callback runs after.
  void StopAccepting();
  void Close();
  void Exit();

  int fd() const { return fd_; }
  // Connections closed here without reaching the accept callback.
  uint64_t NumDroppedConnections() const;

  struct AcceptCtx;
  struct Transport;

 private:
  std::shared_ptr<Transport> transport_;
  int fd_ = -1;
  int managerIdx_ = 0;
  std::unique_ptr<AcceptCtx> acceptCtx_;
};
