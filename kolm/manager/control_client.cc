/*
 * Carries text commands to a daemon over a unix domain socket, one at a time, and collects each
 * whole reply. Init only settles the path, Connect opens the socket and checks who serves it, and
 * Send and Recv then take turns on that connection. Recv reads on until KOLMControlReplyComplete
 * recognises the closing status line. The steps share lastStatus_, which together with socket_
 * decides whether the client counts as connected, so after a failed step the next Connect starts
 * afresh.
 */
#include "kolm/manager/control_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kolm/manager/ctrl_conn.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/socket.h"
#include "kolm/runtime/socket_helpers.h"

namespace {

// Only the starting size; Recv enlarges the buffer for longer replies.
constexpr size_t kInitialReplyBuffer = 128;
// sun_path with its terminator.
constexpr size_t kUnixPathSize = 108;

}  // namespace

// Looks only at the last line, so it can be asked again after each read. "ok\nServer command
// status: 0x0 \n" is complete; the same bytes without the blank after 0x0, or without the final
// newline, are not.
bool KOLMControlReplyComplete(const char* data, size_t length) {
  using KOLMControlNS::kCtrlStatusLinePrefix;
  constexpr size_t prefixLen = sizeof(kCtrlStatusLinePrefix) - 1;
  if (length == 0 || data[length - 1] != '\n') {
    return false;
  }
  // The last line: from just after the newline before the final one.
  size_t start = length - 1;
  while (start > 0 && data[start - 1] != '\n') {
    start--;
  }
  const size_t lineLen = length - 1 - start;
  const char* line = data + start;
  if (lineLen < prefixLen || memcmp(line, kCtrlStatusLinePrefix, prefixLen) != 0) {
    return false;
  }
  size_t i = prefixLen;
  size_t digits = 0;
  while (i < lineLen && isxdigit(static_cast<unsigned char>(line[i]))) {
    i++;
    digits++;
  }
  return digits > 0 && i < lineLen && line[i] == ' ';
}

KOLMControlClient::KOLMControlClient() = default;

KOLMControlClient::~KOLMControlClient() { Close(); }

TSK_ReturnStatus KOLMControlClient::Init(const std::string& path) {
  if (path == "default") {
    KOLMSockGetDefaultControlSockPath(&path_, "");
  } else {
    path_ = path;
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMControlClient::Connect() {
  if (!path_.empty() && lastStatus_ == TSK_OK) {
    Warning("KOLMCTRL: Already connected to %s\n", path_.c_str());
    return TSK_ALREADY_CONNECTED;
  }
  // The terminator counts: 107 characters give 108 and pass, 108 give 109 and are refused before a
  // socket is opened.
  if (path_.size() + 1 > kUnixPathSize) {
    Warning("KOLMCTRL: Path '%s' is too long for a unix domain socket!\n", path_.c_str());
    lastStatus_ = TSK_BAD_PARAM;
    return lastStatus_;
  }
  Close();
  socket_ = std::make_unique<KOLMSocket>();
  int fd = -1;
  lastStatus_ = KOLMSockUnixConnect(path_, &fd);
  if (lastStatus_ != TSK_OK) {
    Warning("KOLMCTRL: Error connecting to socket '%s': %s\n", path_.c_str(),
            TSK_ReturnStatusToString(lastStatus_));
    return lastStatus_;
  }
  // Commands must not go to a listener that another user put at the path.
  struct ucred cred = {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      !KOLMControlNS::CtrlPeerUidAllowed(cred.uid, geteuid())) {
    Warning("KOLMCTRL: socket '%s' is served by uid %u, refusing it.\n", path_.c_str(),
            static_cast<unsigned>(cred.uid));
    // The descriptor does not belong to socket_ until InitFromFD, so it is closed by hand here.
    close(fd);
    lastStatus_ = TSK_NO_PERMISSION;
    return lastStatus_;
  }
  lastStatus_ = socket_->InitFromFD(fd, static_cast<int>(KOLMFiber_GetManagerIndex()));
  if (lastStatus_ != TSK_OK) {
    close(fd);
  }
  return lastStatus_;
}

TSK_ReturnStatus KOLMControlClient::Send(const std::string& command) {
  if (socket_ == nullptr) {
    lastStatus_ = TSK_NOT_CONNECTED;
    return lastStatus_;
  }
  // The NUL ends the message on the daemon's side.
  lastStatus_ = socket_->WriteSync(command.c_str(), command.size() + 1);
  if (lastStatus_ != TSK_OK) {
    Warning("Error sending '%s' to control server: %s\n", command.c_str(),
            TSK_ReturnStatusToString(lastStatus_));
  }
  return lastStatus_;
}

TSK_ReturnStatus KOLMControlClient::Recv(const ReplyCB& cb) {
  if (socket_ == nullptr) {
    lastStatus_ = TSK_NOT_CONNECTED;
    return lastStatus_;
  }
  std::vector<char> buffer(kInitialReplyBuffer, 0);
  size_t received = 0;
  TSK_ReturnStatus readStatus = TSK_OK;
  bool done = false;
  KOLMBaton baton;
  // The callbacks refer to this call's buffer, count and baton, so they must be taken off the
  // socket before Recv returns.
  socket_->SetReadCB(
      [&](void** data, size_t* length) {
        if (received == buffer.size()) {
          // A full buffer grows from 128 to 258 and then to 518 bytes. Growing may move the bytes,
          // so the read address is taken only afterwards.
          buffer.resize(2 * received + 2, 0);
        }
        *data = buffer.data() + received;
        *length = buffer.size() - received;
      },
      [&](size_t bytes) {
        received += bytes;
        if (!done && KOLMControlReplyComplete(buffer.data(), received)) {
          done = true;
          baton.Post();
        }
      },
      [&](TSK_ReturnStatus status) {
        if (!done) {
          done = true;
          readStatus = status;
          baton.Post();
        }
      });
  // Paused, not stopped, between replies: a stopped socket reads no more.
  if (reading_) {
    socket_->ResumeReading();
  } else {
    reading_ = true;
    socket_->StartReading();
  }
  baton.Wait();
  // Nothing arrives into the buffer while the caller reads it, nor later.
  socket_->PauseReading();
  socket_->SetReadCB(nullptr, nullptr, nullptr);
  // Runs after a failed read too, with whatever bytes had arrived. Its result, not readStatus,
  // decides whether the connection is kept.
  lastStatus_ = cb(readStatus, buffer.data(), received);
  if (lastStatus_ != TSK_OK) {
    Close();
  }
  return lastStatus_;
}

void KOLMControlClient::Close() {
  if (socket_ != nullptr) {
    socket_->Exit();
    socket_.reset();
  }
  reading_ = false;
  // An earlier error stays readable through lastStatus() after the close; only a success is
  // replaced.
  if (lastStatus_ == TSK_OK) {
    lastStatus_ = TSK_NOT_CONNECTED;
  }
}
