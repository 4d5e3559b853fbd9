// Helpers of the tests that drive the built kolmtool and kolmd: a temporary
// directory, a run of a program with its exit code and output, a daemon
// started in the background and stopped again, and a wait for a log line.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kolm_test {

inline const std::string& ToolPath() {
  static const std::string path = KOLM_BINARY_DIR "/kolmtool";
  return path;
}
inline const std::string& DaemonPath() {
  static const std::string path = KOLM_BINARY_DIR "/kolmd";
  return path;
}

// A fresh directory under /tmp (a real disk here), removed with its
// contents when the object goes, unless KOLM_KEEP_SCRATCH is set (to read
// a failed test's logs afterwards).
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = "/tmp/kolm-store-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    EXPECT_NE(mkdtemp(buf.data()), nullptr);
    path_ = buf.data();
  }
  ~ScratchDir() {
    if (getenv("KOLM_KEEP_SCRATCH") != nullptr) {
      return;
    }
    const std::string cmd = "rm -rf '" + path_ + "'";
    (void)system(cmd.c_str());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return out + "'";
}

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs a shell command line; its exit code (128 + signal when killed) and
// standard output (standard error too with `mergeErr`).
inline int RunShell(const std::string& cmd, std::string* output, bool mergeErr = true) {
  FILE* p = popen((cmd + (mergeErr ? " 2>&1" : "")).c_str(), "r");
  EXPECT_NE(p, nullptr);
  output->clear();
  if (p == nullptr) {
    return -1;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
    output->append(buf, n);
  }
  const int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The program with `args`, standard input from /dev/null.
inline int RunProgram(const std::string& program, const std::vector<std::string>& args,
                      std::string* output, bool mergeErr = true) {
  std::string cmd = program;
  for (const std::string& a : args) {
    cmd += " " + ShellQuote(a);
  }
  return RunShell(cmd + " </dev/null", output, mergeErr);
}

// One JSON control request through socat: the request and its 0x1E, the
// reply read up to its own 0x1E and parsed by python3's json module; prints
// the python expression `expr` of the parsed `reply` and a newline.
inline std::string JsonRequest(const std::string& socket, const std::string& request,
                               const std::string& expr) {
  const std::string script =
      "import json, subprocess, sys\n"
      "p = subprocess.Popen(['socat', '-t', '5', '-', 'UNIX-CONNECT:' + sys.argv[1]],\n"
      "                     stdin=subprocess.PIPE, stdout=subprocess.PIPE)\n"
      "p.stdin.write(sys.argv[2].encode() + b'\\x1e'); p.stdin.flush()\n"
      "data = b''\n"
      "while not data.endswith(b'\\x1e'):\n"
      "    chunk = p.stdout.read1(4096)\n"
      "    if not chunk: break\n"
      "    data += chunk\n"
      "p.stdin.close(); p.wait()\n"
      "reply = json.loads(data.rstrip(b'\\x1e').decode())\n"
      "print(" +
      expr + ")\n";
  std::string out;
  RunShell(
      "python3 -c " + ShellQuote(script) + " " + ShellQuote(socket) + " " + ShellQuote(request),
      &out);
  return out;
}

// Waits up to `seconds` for `pid` to end: true and its wait status once it
// did.
inline bool WaitForExitWithin(pid_t pid, int seconds, int* status) {
  for (int i = 0; i < seconds * 50; i++) {
    if (waitpid(pid, status, WNOHANG) == pid) {
      return true;
    }
    usleep(20000);
  }
  return false;
}

// What a process that does not end is doing, for the test's output: the
// tail of its log and each thread's stack.
inline std::string DescribeStuckProcess(pid_t pid, const std::string& log) {
  std::string text = ReadWholeFile(log);
  const size_t keep = 16000;
  if (text.size() > keep) {
    text = "..." + text.substr(text.size() - keep);
  }
  std::string stacks;
  const int rc = RunShell(
      "gdb -p " + std::to_string(pid) + " -batch -nx -ex 'thread apply all bt 30' </dev/null",
      &stacks);
  return "log (" + log + "):\n" + text + "\nstacks (gdb exit " + std::to_string(rc) + "):\n" +
         stacks;
}

// SIGTERM, then a bounded wait; a process still running after it is
// described, killed, and a test failure. Its exit code (128 + signal when
// killed).
inline int StopProcess(pid_t pid, const std::string& log, int seconds = 90) {
  kill(pid, SIGTERM);
  int status = 0;
  if (!WaitForExitWithin(pid, seconds, &status)) {
    ADD_FAILURE() << "pid " << pid << " still runs " << seconds << " s after SIGTERM\n"
                  << DescribeStuckProcess(pid, log);
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// kolmd in the background, stopped (SIGTERM, then waited for a bounded
// time) when the object goes.
class Daemon {
 public:
  // Its text socket is dir/`socketName` (the other sockets beside it).
  Daemon(const std::string& dir, const std::string& log, std::vector<std::string> extra = {},
         const std::string& socketName = "sock") {
    socket_ = dir + "/" + socketName;
    log_ = log;
    // Free ports for the proxy and the gateway: they are in the log.
    std::vector<std::string> args = {DaemonPath(), "-d",          dir, "-s",
                                     socket_,      "--port9pext", "0", "--port9pint",
                                     "0",          "--log",       log};
    args.insert(args.end(), extra.begin(), extra.end());
    Spawn(args, false);
  }
  // Started by scripts/start-kolmd.sh on `dir` with the built programs
  // (KOLM_BIN), `extra` after the script's own arguments: the script's
  // output and kolmd's log (--log stdout) go to `log`. The script execs
  // kolmd, so the pid is the daemon's.
  struct ByScript {};
  Daemon(ByScript, const std::string& dir, const std::string& log,
         std::vector<std::string> extra = {}) {
    socket_ = dir + "/sock";
    log_ = log;
    std::vector<std::string> args = {"/usr/bin/env",
                                     "KOLM_BIN=" KOLM_BINARY_DIR,
                                     "bash",
                                     KOLM_SOURCE_DIR "/scripts/start-kolmd.sh",
                                     dir,
                                     "-s",
                                     socket_,
                                     "--port9pext",
                                     "0",
                                     "--port9pint",
                                     "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    Spawn(args, true);
  }
  ~Daemon() { Stop(); }
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Waits (no limit of its own: ctest's bounds the test) until the log holds
  // `line` or the daemon ended.
  bool WaitForLine(const std::string& line) {
    for (;;) {
      if (ReadWholeFile(log_).find(line) != std::string::npos) {
        return true;
      }
      if (pid_ <= 0) {
        return false;
      }
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return ReadWholeFile(log_).find(line) != std::string::npos;
      }
      usleep(20000);
    }
  }
  // Waits until the daemon serves `store` on its text socket: after the
  // server's start and the end of Init, a store command (pwd) is sent until
  // it is answered (until then a store command answers "Not found"), or the
  // daemon ended.
  bool WaitUntilServed(const std::string& store) {
    if (!WaitForLine("SERVER: " + store + ": started -- ") ||
        !WaitForLine("MNGR: module init done.")) {
      return false;
    }
    for (;;) {
      std::string out;
      if (RunProgram(ToolPath(), {"-s", socket_, "-c", "pwd"}, &out) == 0) {
        return true;
      }
      if (!Running()) {
        return false;
      }
      usleep(20000);
    }
  }
  // After a start by the script in `dir`: the UUID of the store it formatted
  // there (store-uuid), once the daemon serves it; empty, the test failed
  // with the log, when the start or the serving did not come.
  std::string WaitUntilFormattedStoreServed(const std::string& dir) {
    if (!WaitForLine("starting instance")) {
      ADD_FAILURE() << "no start:\n" << Log();
      return "";
    }
    std::string store = ReadWholeFile(dir + "/store-uuid");
    if (store.size() != 37) {
      ADD_FAILURE() << "store-uuid holds '" << store << "'";
      return "";
    }
    store.pop_back();
    if (!WaitUntilServed(store)) {
      ADD_FAILURE() << store << " not served:\n" << Log();
      return "";
    }
    return store;
  }
  // Whether it still runs (reaped, and its exit code kept, once it ended).
  bool Running() {
    int status;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return pid_ > 0;
  }
  // SIGTERM and the exit code; see StopProcess.
  int Stop() {
    if (pid_ > 0) {
      exitStatus_ = StopProcess(pid_, log_);
      pid_ = -1;
    }
    return exitStatus_;
  }
  // SIGKILL and the exit code (128 + 9 unless it had ended already).
  int Kill() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
      exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return exitStatus_;
  }
  const std::string& socket() const { return socket_; }
  std::string Log() const { return ReadWholeFile(log_); }

 private:
  // Forks and execs `args`; standard input from /dev/null and, with
  // `outputToLog`, standard output and error appended to the log.
  void Spawn(std::vector<std::string> args, bool outputToLog) {
    pid_ = fork();
    if (pid_ == 0) {
      const int in = open("/dev/null", O_RDONLY);
      if (in >= 0) {
        dup2(in, 0);
      }
      if (outputToLog) {
        const int out = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out < 0) {
          _exit(127);
        }
        dup2(out, 1);
        dup2(out, 2);
      }
      std::vector<char*> argv;
      for (std::string& a : args) {
        argv.push_back(a.data());
      }
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }

  pid_t pid_ = -1;
  int exitStatus_ = -1;
  std::string socket_;
  std::string log_;
};

}  // namespace kolm_test
