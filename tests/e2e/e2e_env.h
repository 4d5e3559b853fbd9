// Helpers of the tests that run stock 9P2000.L clients and our own load
// against the built kolmd: programs in the background with their output in
// a file, kolmd started by the start script or directly with its log on
// standard output, the ports its listeners took, kolmtool commands through
// the text socket, and the test's payload file.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/manager/process_runner.h"

namespace e2e {

using kolm_test::ReadWholeFile;
using kolm_test::RunProgram;
using kolm_test::RunShell;
using kolm_test::ScratchDir;
using kolm_test::ShellQuote;
using kolm_test::ToolPath;

// Bound of every wait for a log line or a program: a hang fails the test.
constexpr int kWaitSeconds = 60;

inline bool HaveProgram(const std::string& name) {
  return system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline void WriteWholeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// 64 KiB of printable text that differs from line to line, so that any
// misplaced block shows.
inline std::string PayloadL() {
  std::string s;
  for (int line = 0; s.size() < 65536; line++) {
    s += "line " + std::to_string(line) + " of the payload: ";
    for (int i = 0; i < 40; i++) {
      s += static_cast<char>('a' + (line * 7 + i * 3) % 26);
    }
    s += '\n';
  }
  s.resize(65536);
  return s;
}

// A program in the background; standard input from /dev/null, standard
// output and error appended to `out`. Killed (SIGKILL) if still running
// when the object goes.
class Child {
 public:
  Child() = default;
  Child(std::vector<std::string> args, const std::string& out) { Start(std::move(args), out); }
  ~Child() { Signal(SIGKILL); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void Start(std::vector<std::string> args, const std::string& out) {
    out_ = out;
    exitStatus_ = -1;
    pid_ = fork();
    if (pid_ == 0) {
      const int in = open("/dev/null", O_RDONLY);
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (in < 0 || fd < 0) {
        _exit(127);
      }
      dup2(in, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> argv;
      for (std::string& a : args) {
        argv.push_back(a.data());
      }
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
  }
  // Whether it still runs; reaps it (keeping its exit code) once it ended.
  bool Running() {
    int status;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
      Reaped(status);
    }
    return pid_ > 0;
  }
  // Sends `sig` and waits for the end; the exit code (128 + signal when
  // killed), or the code it ended with before.
  int Signal(int sig) {
    if (pid_ > 0) {
      kill(pid_, sig);
      int status = 0;
      waitpid(pid_, &status, 0);
      Reaped(status);
    }
    return exitStatus_;
  }
  // Waits at most `seconds` for the end; -1 if it still runs then.
  int Wait(int seconds = kWaitSeconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (Running()) {
      if (std::chrono::steady_clock::now() > end) {
        return -1;
      }
      usleep(20000);
    }
    return exitStatus_;
  }
  std::string Output() const { return ReadWholeFile(out_); }
  const std::string& outputPath() const { return out_; }

 private:
  void Reaped(int status) {
    pid_ = -1;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  pid_t pid_ = -1;
  int exitStatus_ = -1;
  std::string out_;
};

// kolmd with its log (--log stdout) in `log`. Stopped with SIGTERM when the
// object goes.
class Kolmd {
 public:
  // scripts/start-kolmd.sh DIR with the built programs; it formats DIR on
  // its first run and execs kolmd.
  static std::vector<std::string> ScriptArgs(const std::string& dir,
                                             const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"/usr/bin/env", "KOLM_BIN=" KOLM_BINARY_DIR, "bash",
                                     KOLM_SOURCE_DIR "/scripts/start-kolmd.sh", dir};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  static std::vector<std::string> DirectArgs(const std::string& dir,
                                             const std::vector<std::string>& extra) {
    std::vector<std::string> args = {KOLM_BINARY_DIR "/kolmd", "-d", dir, "--log", "stdout"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  Kolmd(std::vector<std::string> args, const std::string& log) : log_(log) {
    child_.Start(std::move(args), log);
  }
  ~Kolmd() { Stop(); }

  // Waits until the log holds `line` past byte `from`; false when the
  // process ended or the wait bound passed first.
  bool WaitForLine(const std::string& line, size_t from = 0, int seconds = kWaitSeconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      const bool running = child_.Running();
      const std::string text = Log();
      if (text.size() > from && text.find(line, from) != std::string::npos) {
        return true;
      }
      if (!running || std::chrono::steady_clock::now() > end) {
        return false;
      }
      usleep(20000);
    }
  }
  // The number that follows `prefix` in the log past `from`; 0 when none.
  int NumberAfter(const std::string& prefix, size_t from = 0) {
    if (!WaitForLine(prefix, from)) {
      return 0;
    }
    const std::string text = Log();
    return atoi(text.c_str() + text.find(prefix, from) + prefix.size());
  }
  // The proxy's TCP port and the gateway's, from their start lines.
  int ProxyPort() { return NumberAfter("PROXY: external 9P server up on tcp port "); }
  int GatewayPort() { return NumberAfter("GATEWAY: internal 9P server up on port "); }

  // Waits until the store's server answers a command on `socket`.
  bool WaitUntilServed(const std::string& socket, const std::string& store, size_t from = 0) {
    if (!WaitForLine("SERVER: " + store + ": started -- ", from)) {
      return false;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
    for (;;) {
      std::string out;
      if (RunProgram(ToolPath(), {"-s", socket, "-c", "pwd"}, &out) == 0) {
        return true;
      }
      if (!child_.Running() || std::chrono::steady_clock::now() > end) {
        return false;
      }
      usleep(20000);
    }
  }

  int Stop() { return child_.Signal(SIGTERM); }
  int Kill() { return child_.Signal(SIGKILL); }
  bool Running() { return child_.Running(); }
  std::string Log() const { return ReadWholeFile(log_); }
  size_t LogSize() const { return Log().size(); }

 private:
  std::string log_;
  Child child_;
};

// A capture on lo with dumpcap (packets matching `filter`, each cut to its
// first `snap` bytes), read with tshark while it runs and after. dumpcap
// hands packets on in blocks, late: the capture counts as running once a
// probe connection to `probePort` shows in the file, and readers wait for
// what they expect instead of a time. Started() is false where capturing is
// not possible (no tools, no rights).
class LoCapture {
 public:
  struct Segment {
    std::string stream;  // tshark's TCP stream number
    std::string bytes;   // the segment's first bytes
  };

  LoCapture(const std::string& dir, const std::string& filter, int snap, int probePort)
      : file_(dir + "/lo-capture.pcapng") {
    if (!HaveProgram("dumpcap") || !HaveProgram("tshark")) {
      return;
    }
    dump_.Start({"dumpcap", "-q", "-i", "lo", "-s", std::to_string(snap), "-B", "64", "-f", filter,
                 "-w", file_},
                dir + "/dumpcap.out");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
    while (dump_.Running() && dump_.Output().find("File:") == std::string::npos &&
           std::chrono::steady_clock::now() < end) {
      usleep(20000);
    }
    if (dump_.Output().find("File:") == std::string::npos) {
      return;
    }
    // A bare connection (no data) to the port until its SYN is in the file.
    const std::string syn =
        "-Y 'tcp.flags.syn == 1 && tcp.dstport == " + std::to_string(probePort) +
        "' -T fields -e tcp.stream";
    while (dump_.Running() && std::chrono::steady_clock::now() < end) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(probePort));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      (void)connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      close(fd);
      if (!Read(syn).empty()) {
        started_ = true;
        return;
      }
      usleep(50000);
    }
  }
  bool Started() const { return started_; }
  std::string Output() const { return dump_.Output(); }

  // tshark's output for the packets captured so far, with `args`.
  std::string Read(const std::string& args) {
    std::string out;
    RunShell("tshark -n -r " + ShellQuote(file_) + " " + args + " 2>/dev/null", &out, false);
    return out;
  }
  // Waits until `done` holds for what tshark prints with `args` (or the
  // wait bound passed); that output.
  template <typename Pred>
  std::string ReadUntil(const std::string& args, Pred done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
    for (;;) {
      std::string out = Read(args);
      if (done(out) || std::chrono::steady_clock::now() > end) {
        return out;
      }
      usleep(50000);
    }
  }
  // The captured segments with data, in capture order.
  std::vector<Segment> Segments() {
    std::vector<Segment> segs;
    const std::string out =
        Read("-Y 'tcp.len > 0' -T fields -E separator='|' -e tcp.stream -e tcp.payload");
    size_t at = 0;
    while (at < out.size()) {
      size_t nl = out.find('\n', at);
      if (nl == std::string::npos) {
        nl = out.size();
      }
      const std::string row = out.substr(at, nl - at);
      at = nl + 1;
      const size_t bar = row.find('|');
      if (bar == std::string::npos) {
        continue;
      }
      Segment seg{row.substr(0, bar), ""};
      const std::string hex = row.substr(bar + 1);
      for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        seg.bytes.push_back(static_cast<char>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
      }
      segs.push_back(std::move(seg));
    }
    return segs;
  }
  // Ends dumpcap; its exit code.
  int Stop() { return dump_.Signal(SIGINT); }

 private:
  std::string file_;
  Child dump_;
  bool started_ = false;
};

// The store UUID the start script recorded in `dir`; empty when none.
inline std::string StoreOf(const std::string& dir) {
  std::string s = ReadWholeFile(dir + "/store-uuid");
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
    s.pop_back();
  }
  return s;
}

// kolmtool with the commands in order on the text socket; the exit code is
// that of the last command.
inline int Tool(const std::string& socket, const std::vector<std::string>& commands,
                std::string* out) {
  std::vector<std::string> args = {"-s", socket};
  for (const std::string& c : commands) {
    args.push_back("-c");
    args.push_back(c);
  }
  return RunProgram(ToolPath(), args, out);
}

// A stock client bounded by the wait limit; its exit code, and its standard
// output (standard error too with `mergeErr`).
inline int Stock(const std::string& cmd, std::string* out, bool mergeErr = true) {
  return RunShell("timeout " + std::to_string(kWaitSeconds) + " " + cmd + " </dev/null", out,
                  mergeErr);
}

}  // namespace e2e
