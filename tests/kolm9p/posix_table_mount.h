// A kolmfs mount of a test kolmd's store: kolmfs started in the foreground
// (-f) as a child, waited for until the kernel lists the mount, and
// unmounted by fusermount3. KOLM_TEST_FUSE_DIR names a directory to use in
// place of the mount's volume (to run the same checks on another file
// system).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/manager/process_runner.h"

namespace kolm_test {

inline const std::string& KolmfsPath() {
  static const std::string path = KOLM_BINARY_DIR "/kolmfs";
  return path;
}

inline bool HaveProgram(const std::string& name) {
  std::string out;
  return RunShell("command -v " + ShellQuote(name) + " >/dev/null", &out) == 0;
}

// Why a mount cannot be tried here (empty when it can).
inline std::string KolmfsSkipReason() {
#if defined(__SANITIZE_THREAD__)
  // Real programs through a ThreadSanitizer kolmd take more memory than the
  // machine has (its shadow of every buffer and fiber stack, several
  // daemons at once); they run in the default and AddressSanitizer builds.
  return "real programs on a mount do not run under ThreadSanitizer";
#endif
  if (getenv("KOLM_TEST_FUSE_DIR") != nullptr) {
    return "";
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    return "no usable /dev/fuse";
  }
  if (!HaveProgram("fusermount3")) {
    return "no fusermount3 (package fuse3)";
  }
  if (access(KolmfsPath().c_str(), X_OK) != 0) {
    return "no kolmfs built at " + KolmfsPath();
  }
  return "";
}

// Whether the kernel lists a mount on `dir`.
inline bool Mounted(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // Fields: id parent major:minor root mount-point ...
    size_t pos = 0;
    for (int i = 0; i < 4 && pos != std::string::npos; i++) {
      pos = line.find(' ', pos + 1);
    }
    if (pos == std::string::npos) {
      continue;
    }
    const size_t end = line.find(' ', pos + 1);
    if (line.substr(pos + 1, end - pos - 1) == dir) {
      return true;
    }
  }
  return false;
}

class KolmfsMount {
 public:
  KolmfsMount() = default;
  ~KolmfsMount() { Unmount(); }
  KolmfsMount(const KolmfsMount&) = delete;
  KolmfsMount& operator=(const KolmfsMount&) = delete;

  // Mounts the store `store` of the kolmd on 127.0.0.1:`port` on `mnt`
  // (made when missing); kolmfs logs to `log`. True once mounted and the
  // store's one volume is found.
  bool Mount(uint16_t port, const std::string& store, const std::string& mnt,
             const std::string& log, std::string* why) {
    if (const char* dir = getenv("KOLM_TEST_FUSE_DIR")) {
      volume_ = dir;
      return true;
    }
    mnt_ = mnt;
    log_ = log;
    std::filesystem::create_directories(mnt);
    std::vector<std::string> args = {KolmfsPath(),
                                     "127.0.0.1:" + std::to_string(port),
                                     store,
                                     mnt,
                                     "-f",
                                     "-o",
                                     "allow_other",
                                     "--log",
                                     log};
    pid_ = fork();
    if (pid_ == 0) {
      const int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      const int out = open((log + ".out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(out, 1);
      dup2(out, 2);
      std::vector<char*> argv;
      for (std::string& a : args) {
        argv.push_back(a.data());
      }
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    for (int i = 0; i < 1500 && !Mounted(mnt); i++) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        *why = "kolmfs ended before mounting: " + ReadWholeFile(log + ".out");
        return false;
      }
      usleep(20000);
    }
    if (!Mounted(mnt)) {
      *why = "no mount on " + mnt + " after 30 s";
      return false;
    }
    // volumes/default links to the default volume's <volume>/default.
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(mnt + "/volumes/default", ec);
    if (!ec && std::filesystem::is_directory(real, ec)) {
      volume_ = real.string();
    }
    if (volume_.empty()) {
      *why = "no default volume under " + mnt + "/volumes";
      return false;
    }
    return true;
  }

  // The directory of the store's default volume.
  const std::string& volume() const { return volume_; }
  pid_t pid() const { return pid_; }
  const std::string& mountPoint() const { return mnt_; }

  // SIGKILL to kolmfs, reaped: its exit code (the mount stays until
  // unmounted).
  int Kill() {
    if (pid_ <= 0) {
      return -1;
    }
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // fusermount3 -u and kolmfs's exit code (-1 when none ran; 128 + signal
  // when killed); the unmount's own output in `out`.
  int Unmount(std::string* out = nullptr, int* fusermountRc = nullptr) {
    if (mnt_.empty()) {
      return -1;
    }
    std::string text;
    int rc = 0;
    if (Mounted(mnt_)) {
      rc = RunProgram("fusermount3", {"-u", mnt_}, &text);
    }
    if (out != nullptr) {
      *out = text;
    }
    if (fusermountRc != nullptr) {
      *fusermountRc = rc;
    }
    int code = -1;
    if (pid_ > 0) {
      int status = 0;
      if (!WaitForExitWithin(pid_, 30, &status)) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
    }
    if (Mounted(mnt_)) {
      RunProgram("fusermount3", {"-uz", mnt_}, &text);
    }
    mnt_.clear();
    return code;
  }

 private:
  pid_t pid_ = -1;
  std::string mnt_;
  std::string log_;
  std::string volume_;
};

}  // namespace kolm_test
