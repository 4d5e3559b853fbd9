// The serving program (build/tests/p9_serve) as a child process of a test:
// started on a store directory, connected to, killed or stopped. Its log
// goes to a file of the directory.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "kolm/runtime/socket_helpers.h"

extern char** environ;

namespace p9srvtest {

class ServeProcess {
 public:
  explicit ServeProcess(const std::string& dir) : log_(dir + "/serve.log") {}
  ~ServeProcess() { Kill(); }

  // Starts it and reads its port; false when it did not come up.
  bool Start(const std::string& dir) {
    int out[2];
    if (pipe(out) != 0) {
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    const std::string program = std::string(KOLM_BINARY_DIR) + "/tests/p9_serve";
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(dir.c_str()), nullptr};
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
      close(out[0]);
      pid_ = -1;
      return false;
    }
    // The formatting of a new store takes a while.
    std::string text;
    const std::string mark = "listening on 127.0.0.1:";
    auto complete = [&] {
      const size_t at = text.find(mark);
      return at != std::string::npos && text.find('\n', at) != std::string::npos;
    };
    while (!complete()) {
      pollfd p = {out[0], POLLIN, 0};
      char buf[256];
      if (poll(&p, 1, 120000) <= 0) {
        break;
      }
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    const size_t at = text.find(mark);
    if (at == std::string::npos) {
      return false;
    }
    port_ = static_cast<uint16_t>(atoi(text.c_str() + at + mark.size()));
    return port_ != 0;
  }
  // A connected descriptor; -1 on failure.
  int Connect() const {
    int fd = -1;
    if (KOLMSockPosixConnect("127.0.0.1", port_, &fd) != TSK_OK) {
      return -1;
    }
    struct timeval limit = {20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
  }
  uint16_t port() const { return port_; }
  // The store's root UUID, as the program keeps it in the directory.
  static std::string RootText(const std::string& dir) {
    std::ifstream in(dir + "/p9-serve-root");
    std::string text;
    in >> text;
    return text;
  }
  // SIGKILL without waiting for the end (safe on a fiber); Kill reaps it.
  void SendKill() const {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
    }
  }
  void Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  // SIGTERM and the exit status; minus the signal's number when a signal
  // ended it.
  int Stop() {
    if (pid_ <= 0) {
      return -1;
    }
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    if (WIFSIGNALED(status)) {
      return -WTERMSIG(status);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace p9srvtest
