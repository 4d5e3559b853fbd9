// A 9P2000.L load that records every acknowledged write: a few connections,
// each on a thread of its own with a blocking socket and hand-encoded
// frames (no fiber runtime, so that it runs beside processes being killed),
// each writing one file "rec<i>" at rising offsets with bytes that tell every
// write apart. Only a write answered RWRITE with its full count is
// recorded; a region is never written twice. Verify reads every recorded
// write back over a fresh connection.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// One blocking 9P2000.L connection, one request at a time.
class Raw9P {
 public:
  // Attach sends this as its auth fid, which in 9P says that no authentication took place.
  static constexpr uint32_t kNoFid = 0xFFFFFFFF;
  // Types used here.
  enum : uint8_t {
    kRlerror = 7,
    kTlopen = 12,
    kTlcreate = 14,
    kTfsync = 50,
    kTversion = 100,
    kTattach = 104,
    kTwalk = 110,
    kTread = 116,
    kTwrite = 118,
    kTclunk = 120,
  };

  ~Raw9P() { Close(); }

  // Connects to 127.0.0.1:port; replies wait at most `recvSeconds`.
  bool Connect(int port, int recvSeconds) {
    // Needs an object without an open socket, since fd_ is overwritten here. After a failure the
    // descriptor stays in fd_ until Close or the destructor.
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) {
      return Fail("socket");
    }
    // The limit holds for each recv, not for a whole reply. When it runs out, recv fails and
    // RecvAll reports it through Fail.
    timeval tv{recvSeconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      return Fail("connect");
    }
    return true;
  }
  void Close() {
    if (fd_ >= 0) {
      close(fd_);
      fd_ = -1;
    }
  }

  bool Version(uint32_t msize) {
    std::string b;
    Put32(&b, msize);
    PutStr(&b, "9P2000.L");
    std::string r;
    // 0xFFFF is the protocol's "no tag", kept for the version exchange; NextTag never yields it.
    if (!Call(kTversion, b, &r, 0xFFFF)) {
      return false;
    }
    msize_ = Get32(r, 0);
    return true;
  }
  bool Attach(uint32_t fid, const std::string& aname) {
    std::string b;
    Put32(&b, fid);
    Put32(&b, kNoFid);
    PutStr(&b, "root");
    PutStr(&b, aname);
    Put32(&b, 0);
    return Call(kTattach, b, nullptr);
  }
  // With no names this clones `fid` into `newfid`. Run needs that before Create, which turns the
  // directory's fid into the new file's.
  bool Walk(uint32_t fid, uint32_t newfid, const std::vector<std::string>& names) {
    std::string b;
    Put32(&b, fid);
    Put32(&b, newfid);
    Put16(&b, static_cast<uint16_t>(names.size()));
    for (const std::string& n : names) {
      PutStr(&b, n);
    }
    std::string r;
    if (!Call(kTwalk, b, &r)) {
      return false;
    }
    // A server may answer a walk with fewer names than asked and no error; `newfid` is then not
    // set, so this has to count as a failure.
    if (r.size() < 2 || Get16(r, 0) != names.size()) {
      error_ = "walk: partial";
      return false;
    }
    return true;
  }
  bool Create(uint32_t fid, const std::string& name) {
    std::string b;
    Put32(&b, fid);
    PutStr(&b, name);
    Put32(&b, 02 /* O_RDWR */);
    Put32(&b, 0100644);
    Put32(&b, 0);
    return Call(kTlcreate, b, nullptr);
  }
  bool Fsync(uint32_t fid) {
    std::string b;
    Put32(&b, fid);
    Put32(&b, 0);  // not only the data
    return Call(kTfsync, b, nullptr);
  }
  bool Open(uint32_t fid) {
    std::string b;
    Put32(&b, fid);
    Put32(&b, 0 /* O_RDONLY */);
    return Call(kTlopen, b, nullptr);
  }
  // True when the whole count was written.
  bool Write(uint32_t fid, uint64_t offset, const std::string& data) {
    std::string b;
    Put32(&b, fid);
    Put64(&b, offset);
    // The whole frame must fit the msize agreed in Version. A chunk of 16384 bytes makes 7 + 16 +
    // 16384 = 16407, well under the 65536 asked for.
    Put32(&b, static_cast<uint32_t>(data.size()));
    b += data;
    std::string r;
    if (!Call(kTwrite, b, &r)) {
      return false;
    }
    if (r.size() < 4 || Get32(r, 0) != data.size()) {
      error_ = "write: short count";
      return false;
    }
    return true;
  }
  // True with fewer than `count` bytes, or none, in *out is possible, as at the end of the file;
  // the caller has to compare the size.
  bool Read(uint32_t fid, uint64_t offset, uint32_t count, std::string* out) {
    std::string b;
    Put32(&b, fid);
    Put64(&b, offset);
    Put32(&b, count);
    std::string r;
    if (!Call(kTread, b, &r)) {
      return false;
    }
    // A body too short for the count gives n = 0 and then fails the size check below, so Get32
    // never reads past its end.
    const uint32_t n = r.size() >= 4 ? Get32(r, 0) : 0;
    if (r.size() < 4 + static_cast<size_t>(n)) {
      error_ = "read: short frame";
      return false;
    }
    out->assign(r, 4, n);
    return true;
  }
  bool Clunk(uint32_t fid) {
    std::string b;
    Put32(&b, fid);
    return Call(kTclunk, b, nullptr);
  }

  const std::string& error() const { return error_; }
  uint32_t msize() const { return msize_; }

 private:
  // 9P integers are little-endian: 0x1234 goes out as 34 12. Put32 and Put64 build on this, low
  // half first.
  static void Put16(std::string* b, uint16_t v) {
    b->push_back(static_cast<char>(v));
    b->push_back(static_cast<char>(v >> 8));
  }
  static void Put32(std::string* b, uint32_t v) {
    Put16(b, static_cast<uint16_t>(v));
    Put16(b, static_cast<uint16_t>(v >> 16));
  }
  static void Put64(std::string* b, uint64_t v) {
    Put32(b, static_cast<uint32_t>(v));
    Put32(b, static_cast<uint32_t>(v >> 32));
  }
  // A string is a 16-bit length and its bytes, with no terminator: "rec0" is 04 00 and four
  // letters. It must be shorter than 65536 bytes.
  static void PutStr(std::string* b, const std::string& s) {
    Put16(b, static_cast<uint16_t>(s.size()));
    *b += s;
  }
  static uint16_t Get16(const std::string& s, size_t at) {
    // The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise
    // extend its sign over the upper byte.
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) |
                                 (static_cast<uint8_t>(s[at + 1]) << 8));
  }
  static uint32_t Get32(const std::string& s, size_t at) {
    return Get16(s, at) | (static_cast<uint32_t>(Get16(s, at + 2)) << 16);
  }

  // Reads errno, so it has to follow the failed call directly, with nothing between that could
  // change it.
  bool Fail(const std::string& what) {
    error_ = what + ": " + strerror(errno);
    return false;
  }
  bool SendAll(const std::string& b) {
    for (size_t done = 0; done < b.size();) {
      // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error; SIGPIPE would end the test process when the daemon is
      // killed.
      const ssize_t n = send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return Fail("send");
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool RecvAll(char* p, size_t len) {
    for (size_t done = 0; done < len;) {
      const ssize_t n = recv(fd_, p + done, len - done, 0);
      // An orderly close sets no errno, so it gets a text of its own instead of going through
      // Fail.
      if (n == 0) {
        error_ = "recv: connection closed";
        return false;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        return Fail("recv");
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Sends the request and reads its reply; *body the reply's body. An
  // RLERROR, another tag or type is a failure, kept in error().
  bool Call(uint8_t type, const std::string& body, std::string* replyBody, int tag = -1) {
    const uint16_t t = tag >= 0 ? static_cast<uint16_t>(tag) : NextTag();
    std::string f;
    // The size field counts itself, the type and the tag: 4 + 1 + 2 = 7. A clunk with its 4-byte
    // fid is sent as 11.
    Put32(&f, static_cast<uint32_t>(7 + body.size()));
    f.push_back(static_cast<char>(type));
    Put16(&f, t);
    f += body;
    if (!SendAll(f)) {
      return false;
    }
    char head[7];
    if (!RecvAll(head, sizeof head)) {
      return false;
    }
    const std::string h(head, sizeof head);
    const uint32_t size = Get32(h, 0);
    // Below 7 the subtraction that sizes the body would wrap around; the upper bound keeps a
    // garbled size from causing a huge allocation.
    if (size < 7 || size > (1u << 20)) {
      error_ = "bad reply size " + std::to_string(size);
      return false;
    }
    std::string r(size - 7, '\0');
    // The body is read before tag and type are judged, so after an RLERROR the stream stands at
    // the next frame and the connection can still be used.
    if (!RecvAll(r.data(), r.size())) {
      return false;
    }
    const uint8_t rtype = static_cast<uint8_t>(head[4]);
    if (Get16(h, 5) != t) {
      error_ = "reply tag " + std::to_string(Get16(h, 5)) + " for " + std::to_string(t);
      return false;
    }
    if (rtype == kRlerror) {
      error_ = "RLERROR " + std::to_string(r.size() >= 4 ? Get32(r, 0) : 0) + " to type " +
               std::to_string(type);
      return false;
    }
    // Each 9P reply type is its request's plus one: kTwrite 118 is answered by 119.
    if (rtype != type + 1) {
      error_ = "reply type " + std::to_string(rtype) + " to type " + std::to_string(type);
      return false;
    }
    if (replyBody != nullptr) {
      *replyBody = std::move(r);
    }
    return true;
  }
  uint16_t NextTag() {
    // Tags run from 0 to 0xFFFE: after 65534 comes 65535 % 65535 = 0. The first one used is 1.
    tag_ = static_cast<uint16_t>((tag_ + 1) % 0xFFFF);
    return tag_;
  }

  int fd_ = -1;
  uint16_t tag_ = 0;
  uint32_t msize_ = 0;
  std::string error_;
};

// The load. Start, Stop; Acked and errors; Verify.
class RecordingLoad {
 public:
  // Must stay a multiple of 8, because Payload fills whole 8-byte words.
  static constexpr uint32_t kChunk = 16384;

  RecordingLoad(int port, std::string aname, int conns)
      : port_(port), aname_(std::move(aname)), acked_(conns) {}
  ~RecordingLoad() { Stop(); }

  static std::string FileName(int conn) { return "rec" + std::to_string(conn); }
  // The bytes of write `seq` of connection `conn`.
  static std::string Payload(int conn, uint64_t seq) {
    std::string s(kChunk, '\0');
    // The bytes depend on `conn` and `seq` alone, so Verify can make them again and no data has to
    // be kept. Connection 0, write 0 starts from 2^40 + 1. The state must not be 0, from which the
    // shifts below never get away.
    uint64_t x = (static_cast<uint64_t>(conn + 1) << 40) ^ (seq * 0x9E3779B97F4A7C15ull) ^ 1;
    for (size_t i = 0; i < s.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      memcpy(&s[i], &x, 8);
    }
    return s;
  }

  void Start() {
    for (size_t i = 0; i < acked_.size(); i++) {
      threads_.emplace_back([this, i] { Run(static_cast<int>(i)); });
    }
  }
  // A thread sees the flag only between writes, so the join waits for the request in flight,
  // possibly until its receive limit. A second call finds no threads, which lets the destructor
  // call it again. stop_ is not reset: a later Start would write nothing.
  void Stop() {
    stop_ = true;
    for (std::thread& t : threads_) {
      t.join();
    }
    threads_.clear();
  }
  size_t NumAcked() {
    std::lock_guard<std::mutex> hold(mu_);
    size_t n = 0;
    for (const auto& a : acked_) {
      n += a.size();
    }
    return n;
  }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> hold(mu_);
    return errors_;
  }

  // Reads every acknowledged write back through `port`; the mismatches and
  // failures, empty when all read back.
  std::vector<std::string> Verify(int port) {
    std::vector<std::string> bad;
    // Held through all the reads, so call this after Stop; a running writer would block when
    // recording its next write.
    std::lock_guard<std::mutex> hold(mu_);
    for (size_t c = 0; c < acked_.size(); c++) {
      // Without an acknowledged write the file may not even exist, so there is nothing to check.
      if (acked_[c].empty()) {
        continue;
      }
      Raw9P p;
      if (!p.Connect(port, kRecvSeconds) || !p.Version(65536) || !p.Attach(1, aname_) ||
          !p.Walk(1, 2, {FileName(static_cast<int>(c))}) || !p.Open(2)) {
        bad.push_back(FileName(static_cast<int>(c)) + ": " + p.error());
        continue;
      }
      for (uint64_t seq : acked_[c]) {
        std::string got;
        if (!p.Read(2, seq * kChunk, kChunk, &got)) {
          bad.push_back(FileName(static_cast<int>(c)) + " write " + std::to_string(seq) + ": " +
                        p.error());
          // After a failed call the connection may be dead, and every later read would repeat the
          // error. Mismatched bytes, in contrast, leave the loop running so that each bad write is
          // listed.
          break;
        }
        if (got != Payload(static_cast<int>(c), seq)) {
          bad.push_back(FileName(static_cast<int>(c)) + " write " + std::to_string(seq) +
                        ": other bytes (" + std::to_string(got.size()) + " read)");
        }
      }
    }
    return bad;
  }

 private:
  // A reply may wait for a server restart behind the proxy.
  static constexpr int kRecvSeconds = 60;

  void Run(int conn) {
    Raw9P p;
    // Fid 1 stays the root; fid 2 is its clone and becomes the open file.
    bool ok = p.Connect(port_, kRecvSeconds) && p.Version(65536) && p.Attach(1, aname_) &&
              p.Walk(1, 2, {}) && p.Create(2, FileName(conn));
    for (uint64_t seq = 0; ok && !stop_; seq++) {
      // Write 3 covers the bytes from 49152 to 65535. The first failure ends the loop, so the
      // recorded numbers of a connection run from 0 without a gap.
      ok = p.Write(2, seq * kChunk, Payload(conn, seq));
      if (ok) {
        // Recorded only once the reply is in: a write cut off by a kill may or may not have
        // reached the store and is not checked. The lock is not held during the write itself.
        std::lock_guard<std::mutex> hold(mu_);
        acked_[conn].push_back(seq);
      }
    }
    // A daemon killed under load also ends up here, so a test that kills the proxy's own process
    // has to look at Errors before the kill.
    if (!ok) {
      std::lock_guard<std::mutex> hold(mu_);
      errors_.push_back(FileName(conn) + ": " + p.error());
    }
  }

  int port_;
  std::string aname_;
  // Atomic because Stop sets it without mu_ while the threads read it.
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::vector<std::vector<uint64_t>> acked_;  // guarded by mu_, as is errors_
  // At most one entry per started thread, since a thread ends at its first failure.
  std::vector<std::string> errors_;
};

}  // namespace e2e
