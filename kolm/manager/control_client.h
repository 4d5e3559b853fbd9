// KOLMControlClient: the tool's connection to a daemon's text control
// socket. A command goes out as its text and a NUL; the reply is read until
// its last line is the status line. One per process, owned by the manager;
// one command at a time, from a fiber. A failed connect, send or receive
// leaves it unconnected, so that the next command connects anew.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "kolm/runtime/status.h"

class KOLMSocket;

// True when `data` holds a complete reply: it ends with a newline and its
// last line starts with "Server command status: 0x", a hexadecimal number
// and a blank. Earlier lines never count (the daemon puts a blank in front
// of output lines that start like the status line).
bool KOLMControlReplyComplete(const char* data, size_t length);

class KOLMControlClient {
 public:
  // (read status, received bytes, their count) -> status.
  using ReplyCB = std::function<TSK_ReturnStatus(TSK_ReturnStatus, const char*, size_t)>;

  KOLMControlClient();
  ~KOLMControlClient();
  KOLMControlClient(const KOLMControlClient&) = delete;
  KOLMControlClient& operator=(const KOLMControlClient&) = delete;

  // "default": the daemon's default text socket; anything else (empty: run
  // commands in-process) is the path as it stands.
  TSK_ReturnStatus Init(const std::string& path);
  // TSK_ALREADY_CONNECTED when connected. A listener owned by another uid
  // (neither ours nor root's) is refused with TSK_NO_PERMISSION.
  // REQUIRES: called inside a fiber.
  TSK_ReturnStatus Connect();
  // The command's bytes and a NUL. REQUIRES: connected, inside a fiber.
  TSK_ReturnStatus Send(const std::string& command);
  // Reads one reply, then hands it whole to `cb`, whose result is returned.
  // REQUIRES: connected, inside a fiber.
  TSK_ReturnStatus Recv(const ReplyCB& cb);
  void Close();

  const std::string& path() const { return path_; }
  TSK_ReturnStatus lastStatus() const { return lastStatus_; }
  bool connected() const { return socket_ != nullptr && lastStatus_ == TSK_OK; }

 private:
  std::unique_ptr<KOLMSocket> socket_;
  TSK_ReturnStatus lastStatus_ = TSK_FAILURE;
  std::string path_;
  // Reading has started on this connection; between replies it is paused.
  bool reading_ = false;
};
