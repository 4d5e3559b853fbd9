// A scripted 9P server on a loopback port for the module's volume tests:
// it accepts connections one after the other, decodes each request's header
// and hands it to the test's handler on its own thread; replies are encoded
// with the wire codec or written as raw bytes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kolm/p9/wire/p9_codec.h"
#include "kolm/p9/wire/p9_types.h"

class KOLM9PFakeServer {
 public:
  struct Request {
    uint8_t type = 0;
    uint16_t tag = 0;
    uint32_t fid = 0;  // the body's first word
    std::string bytes;
  };
  // Called on the server's thread for every request.
  using Handler = std::function<void(KOLM9PFakeServer*, const Request&)>;

  // Without a handler every request is answered by AnswerDefault.
  explicit KOLM9PFakeServer(Handler handler = nullptr) : handler_(std::move(handler)) {
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listenFd_, reinterpret_cast<sockaddr*>(&in), sizeof(in));
    listen(listenFd_, 8);
    socklen_t len = sizeof(in);
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&in), &len);
    port_ = ntohs(in.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~KOLM9PFakeServer() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      stopping_ = true;
    }
    shutdown(listenFd_, SHUT_RDWR);
    CloseConnection();
    thread_.join();
    close(listenFd_);
  }

  uint16_t port() const { return port_; }

  // Answers TCLUNK with RCLUNK, TGETATTR with RGETATTR whose qid path is the
  // fid, TREAD with RREAD of no bytes, anything else with RLERROR EINVAL.
  void AnswerDefault(const Request& r) {
    switch (r.type) {
      case TCLUNK:
        Reply(RCLUNK, r.tag, [](P9CmdDesc*) {});
        break;
      case TGETATTR:
        Reply(RGETATTR, r.tag, [&](P9CmdDesc* d) {
          std::memset(&d->body.rgetattr, 0, sizeof(d->body.rgetattr));
          d->body.rgetattr.qid.path = r.fid;
        });
        break;
      case TREAD:
        Reply(RREAD, r.tag, [](P9CmdDesc* d) {
          d->body.rread.count = 0;
          d->body.rread.data = nullptr;
        });
        break;
      default:
        ReplyError(r.tag, 22);
    }
  }

  // The frame of a reply of `type` whose body `fill` sets; empty when it
  // does not encode.
  static std::string Encode(uint8_t type, uint16_t tag,
                            const std::function<void(P9CmdDesc*)>& fill) {
    P9CmdDescHolder d(type, tag);
    fill(d.get());
    std::string buf(65536, '\0');
    P9Buff b;
    b.data = reinterpret_cast<uint8_t*>(buf.data());
    b.capacity = buf.size();
    if (P9Cmd_Serialize(d.get(), &b) != 0) {
      return "";
    }
    buf.resize(b.pos);
    P9PutLE32(reinterpret_cast<uint8_t*>(buf.data()), static_cast<uint32_t>(buf.size()));
    return buf;
  }

  // Encodes a reply of `type` whose body `fill` sets.
  void Reply(uint8_t type, uint16_t tag, const std::function<void(P9CmdDesc*)>& fill) {
    std::string buf = Encode(type, tag, fill);
    if (!buf.empty()) {
      Send(buf);
    }
  }
  void ReplyError(uint16_t tag, uint32_t errnoValue) {
    Reply(RLERROR, tag, [&](P9CmdDesc* d) { d->body.rlerror.ecode = errnoValue; });
  }

  // Writes bytes to the current connection as they are.
  void Send(const std::string& bytes) {
    std::lock_guard<std::mutex> g(sendMutex_);
    int fd = ConnFd();
    size_t done = 0;
    while (fd >= 0 && done < bytes.size()) {
      ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) {
        return;
      }
      done += static_cast<size_t>(n);
    }
  }

  void CloseConnection() {
    std::lock_guard<std::mutex> g(mutex_);
    if (connFd_ >= 0) {
      shutdown(connFd_, SHUT_RDWR);
    }
  }

  int Connections() {
    std::lock_guard<std::mutex> g(mutex_);
    return connections_;
  }

 private:
  int ConnFd() {
    std::lock_guard<std::mutex> g(mutex_);
    return connFd_;
  }

  bool ReadAll(int fd, void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n != 0) {
      ssize_t got = recv(fd, p, n, 0);
      if (got <= 0) {
        return false;
      }
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  void Serve() {
    for (;;) {
      int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        return;
      }
      // Each Send leaves at once, however small.
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      {
        std::lock_guard<std::mutex> g(mutex_);
        if (stopping_) {
          close(fd);
          return;
        }
        connFd_ = fd;
        connections_++;
      }
      for (;;) {
        uint8_t size[4];
        if (!ReadAll(fd, size, 4)) {
          break;
        }
        uint32_t n = P9GetLE32(size);
        if (n < 7 || n > (1u << 20)) {
          break;
        }
        Request r;
        r.bytes.assign(reinterpret_cast<char*>(size), 4);
        r.bytes.resize(n);
        if (!ReadAll(fd, r.bytes.data() + 4, n - 4)) {
          break;
        }
        const auto* p = reinterpret_cast<const uint8_t*>(r.bytes.data());
        r.type = p[4];
        r.tag = P9GetLE16(p + 5);
        r.fid = n >= 11 ? P9GetLE32(p + 7) : 0;
        if (handler_) {
          handler_(this, r);
        } else {
          AnswerDefault(r);
        }
      }
      {
        std::lock_guard<std::mutex> g(sendMutex_);
        std::lock_guard<std::mutex> g2(mutex_);
        close(fd);
        connFd_ = -1;
      }
    }
  }

  Handler handler_;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::mutex sendMutex_;
  int connFd_ = -1;
  int connections_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// A request kept by a handler for the test to answer later.
class KOLM9PHeldRequests {
 public:
  void Add(const KOLM9PFakeServer::Request& r) {
    std::lock_guard<std::mutex> g(mutex_);
    held_.push_back(r);
    changed_.notify_all();
  }
  // Waits until at least n are held.
  void WaitFor(size_t n) {
    std::unique_lock<std::mutex> g(mutex_);
    changed_.wait(g, [&] { return held_.size() >= n; });
  }
  std::vector<KOLM9PFakeServer::Request> Take() {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<KOLM9PFakeServer::Request> out;
    out.swap(held_);
    return out;
  }
  size_t Size() {
    std::lock_guard<std::mutex> g(mutex_);
    return held_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<KOLM9PFakeServer::Request> held_;
};
