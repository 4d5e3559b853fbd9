// The requests on the wire while a tree is copied onto a kolmfs mount: a
// capture on the loopback interface of the proxy's port (kolmfs's session)
// and the gateway's port (the proxy's session with the server), read back
// frame by frame from the TCP payloads. The packet tool's 9P dissector
// names only the base protocol's types (none of 86 to 99), so its
// `9p.msgtype` is only compared with what the payloads hold.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kolm/p9/wire/p9_frame_builders.h"
#include "kolm/p9/wire/p9_types.h"
#include "tests/kolm9p/kolmd_fixture.h"
#include "tests/kolm9p/posix_table_mount.h"
#include "tests/manager/process_runner.h"
#include "tests/manager/proxy_client.h"

namespace {

using kolm_test::ReadWholeFile;
using kolm_test::RunShell;
using kolm_test::ShellQuote;

// One 9P message of a connection; `frame` is the capture frame holding its
// last byte.
struct WireMsg {
  uint64_t frame = 0;
  bool fromClient = false;
  uint8_t type = 0;
  uint16_t tag = 0;
  std::string body;  // after the 7-byte header
};

// A request and, when one came, its reply.
struct Exchange {
  WireMsg request;
  bool answered = false;
  WireMsg reply;
};

struct Connection {
  std::vector<WireMsg> messages;  // both directions, in capture order
  std::vector<Exchange> exchanges;
  std::set<int> dissectorTypes;  // what the dissector named
  std::string fault;             // a gap or a short frame in the stream
};

uint32_t Le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) {
    v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  }
  return v;
}
uint16_t Le16(const std::string& s, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) |
                               (static_cast<uint8_t>(s[at + 1]) << 8));
}

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (hex[i] == ':') {
      i--;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The byte stream of one direction of one TCP connection.
struct Direction {
  bool started = false;
  uint64_t nextSeq = 0;
  std::string pending;
};

// Cuts the complete messages off the front of `d`.
void TakeMessages(Direction* d, uint64_t frame, bool fromClient, Connection* conn) {
  while (d->pending.size() >= P9_HEADER_SIZE) {
    const uint32_t size = Le32(d->pending, 0);
    if (size < P9_HEADER_SIZE) {
      conn->fault =
          "a frame of " + std::to_string(size) + " bytes in frame " + std::to_string(frame);
      d->pending.clear();
      return;
    }
    if (d->pending.size() < size) {
      return;
    }
    WireMsg m;
    m.frame = frame;
    m.fromClient = fromClient;
    m.type = static_cast<uint8_t>(d->pending[P9_TYPE_OFFSET]);
    m.tag = Le16(d->pending, P9_TAG_OFFSET);
    m.body = d->pending.substr(P9_HEADER_SIZE, size - P9_HEADER_SIZE);
    conn->messages.push_back(std::move(m));
    d->pending.erase(0, size);
  }
}

// Pairs each reply with the oldest outstanding request of its tag.
void PairExchanges(Connection* conn) {
  std::map<uint16_t, std::deque<size_t>> outstanding;
  for (const WireMsg& m : conn->messages) {
    if (m.fromClient) {
      outstanding[m.tag].push_back(conn->exchanges.size());
      conn->exchanges.push_back(Exchange{m, false, {}});
      continue;
    }
    auto it = outstanding.find(m.tag);
    if (it == outstanding.end() || it->second.empty()) {
      conn->fault = "a reply of type " + std::to_string(m.type) + " to no request, tag " +
                    std::to_string(m.tag);
      continue;
    }
    Exchange& e = conn->exchanges[it->second.front()];
    it->second.pop_front();
    e.answered = true;
    e.reply = m;
  }
}

// Every connection to `port` in the capture `pcap`, or an error in `why`.
std::vector<Connection> ReadCapture(const std::string& pcap, uint16_t port, std::string* why) {
  const std::string p = std::to_string(port);
  std::string out;
  const int rc =
      RunShell("tshark -r " + ShellQuote(pcap) + " -d tcp.port==" + p + ",9p -Y 'tcp.port==" + p +
                   " && tcp.len>0' -T fields -E separator=/t -e frame.number"
                   " -e tcp.stream -e tcp.dstport -e tcp.seq -e tcp.payload"
                   " -e 9p.msgtype 2>/dev/null",
               &out, false);
  if (rc != 0) {
    *why = "tshark -r exited " + std::to_string(rc) + ": " + out;
    return {};
  }
  std::map<uint64_t, Connection> conns;
  std::map<std::pair<uint64_t, bool>, Direction> dirs;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> f;
    std::string field;
    std::istringstream cols(line);
    while (std::getline(cols, field, '\t')) {
      f.push_back(field);
    }
    if (f.size() < 5 || f[4].empty()) {
      continue;
    }
    const uint64_t frame = std::stoull(f[0]);
    const uint64_t stream = std::stoull(f[1]);
    const bool fromClient = f[2] == p;
    const uint64_t seq = std::stoull(f[3]);
    std::string data = FromHex(f[4]);
    Connection& conn = conns[stream];
    if (f.size() > 5) {
      std::istringstream types(f[5]);
      while (std::getline(types, field, ',')) {
        if (!field.empty()) {
          conn.dissectorTypes.insert(std::stoi(field));
        }
      }
    }
    Direction& d = dirs[{stream, fromClient}];
    if (!d.started) {
      d.started = true;
      d.nextSeq = seq;
    }
    if (seq + data.size() <= d.nextSeq) {
      continue;  // a retransmission of what is already here
    }
    if (seq > d.nextSeq) {
      conn.fault = "bytes missing before frame " + std::to_string(frame);
      continue;
    }
    data.erase(0, d.nextSeq - seq);
    d.nextSeq += data.size();
    d.pending += data;
    TakeMessages(&d, frame, fromClient, &conn);
  }
  std::vector<Connection> result;
  for (auto& [stream, conn] : conns) {
    PairExchanges(&conn);
    result.push_back(std::move(conn));
  }
  return result;
}

// A capture of the loopback interface, stopped by its PID.
class Capture {
 public:
  Capture(const std::string& pcap, const std::string& filter, const std::string& log) : log_(log) {
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      dup2(out, 2);
      execlp("tshark", "tshark", "-i", "lo", "-f", filter.c_str(), "-w", pcap.c_str(), "-q",
             static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Capture() { Stop(); }

  // Knocks on `probePort` (one the filter names, nothing listening) until
  // the file grows: run first, the capture has begun; run last, it holds
  // every packet before the knock. False when the tool ended first or
  // nothing came in 30 s.
  bool Knock(const std::string& pcap, uint16_t probePort) {
    off_t base = -1;
    for (int i = 0; i < 1500; i++) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      struct stat st {};
      const bool exists = stat(pcap.c_str(), &st) == 0;
      if (exists && base < 0) {
        base = st.st_size;
      }
      if (exists && st.st_size > base) {
        return true;
      }
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(probePort);
      connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
      close(fd);
      usleep(20000);
    }
    return false;
  }
  // SIGTERM (the tool writes out what it holds) and the exit code.
  int Stop() {
    if (pid_ <= 0) {
      return -1;
    }
    kill(pid_, SIGTERM);
    int status = 0;
    if (!kolm_test::WaitForExitWithin(pid_, 30, &status)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string Log() const { return ReadWholeFile(log_); }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

std::string TypeName(uint8_t type) {
  return std::string(P9Cmd_TypeName(type)) + " (" + std::to_string(type) + ")";
}

// The requests kolmfs builds, and those it must never send.
const std::set<uint8_t> kClientTypes = {
    TVERSION,  TATTACH,   TWALKX,     TWALK,        TCLUNK, TGETATTR,  TSETATTR,
    TSTATFS,   TREADDIR,  TREADLINK,  TMKDIR,       TMKNOD, TLCREATEX, TSYMLINK,
    TRENAMEAT, TUNLINKAT, TXATTRWALK, TXATTRCREATE, TREAD,  TWRITE,    TFSYNC};
const uint8_t kNeverSent[] = {TFLUSH,         TLOCK,           TCLAIMTAGS,      TREADX,
                              TWRITEX,        TSHMMAP,         TSHMUNMAP,       TRPC,
                              TSETCLIENTUUID, TSETROOTMCSUUID, TSETVMCONTEXTID, TTLSHANDSHAKE};

class KolmfsDialectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string skip = kolm_test::KolmfsSkipReason();
    if (skip.empty() && getenv("KOLM_TEST_FUSE_DIR") != nullptr) {
      skip = "the directory is no kolmfs mount";
    }
    if (skip.empty() && geteuid() != 0) {
      skip = "capturing on lo needs root";
    }
    if (skip.empty() && !kolm_test::HaveProgram("tshark")) {
      skip = "no tshark (package tshark)";
    }
    if (!skip.empty()) {
      GTEST_SKIP() << skip;
    }
    kolmd_.Start();
    ASSERT_FALSE(HasFatalFailure());
    gateway_ = kolm_test::GatewayPort(kolmd_.daemon->Log());
    ASSERT_NE(gateway_, 0) << kolmd_.daemon->Log();
  }
  void TearDown() override {
    if (kolmd_.daemon != nullptr) {
      kolmd_.Stop();
    }
  }

  KOLM9PSuiteKolmd kolmd_;
  uint16_t gateway_ = 0;
};

TEST_F(KolmfsDialectTest, CopyOntoTheMountSpeaksTheClientDialect) {
  const std::string dir = kolmd_.dir->path();
  const std::string pcap = dir + "/lo.pcapng";
  {
    const uint16_t probe = KOLM9PDeadPort();
    Capture capture(pcap,
                    "tcp port " + std::to_string(kolmd_.port) + " or tcp port " +
                        std::to_string(gateway_) + " or tcp port " + std::to_string(probe),
                    dir + "/tshark.log");
    ASSERT_TRUE(capture.Knock(pcap, probe)) << capture.Log();
    kolm_test::KolmfsMount mount;
    std::string why;
    ASSERT_TRUE(mount.Mount(kolmd_.port, kolmd_.store, dir + "/mnt", dir + "/kolmfs.log", &why))
        << why;
    // 44 files and directories: well over 64 creates and attribute sets.
    std::string out;
    const std::string src = ShellQuote(std::string(KOLM_SOURCE_DIR) + "/kolm/p9");
    const std::string dst = ShellQuote(mount.volume() + "/p9");
    ASSERT_EQ(RunShell("cp -a " + src + " " + dst + " && diff -r " + src + " " + dst, &out), 0)
        << out;
    ASSERT_EQ(mount.Unmount(), 0) << ReadWholeFile(dir + "/kolmfs.log");
    ASSERT_TRUE(capture.Knock(pcap, probe)) << capture.Log();
    ASSERT_EQ(capture.Stop(), 0) << capture.Log();
  }

  std::string why;
  const std::vector<Connection> client = ReadCapture(pcap, kolmd_.port, &why);
  ASSERT_TRUE(why.empty()) << why;
  // kolmfs's one session with the proxy.
  ASSERT_EQ(client.size(), 1u);
  const Connection& c = client[0];
  EXPECT_TRUE(c.fault.empty()) << c.fault;
  std::set<int> seen;
  bool walkx = false;
  bool createx = false;
  for (const Exchange& e : c.exchanges) {
    const uint8_t type = e.request.type;
    seen.insert(type);
    if (e.answered) {
      seen.insert(e.reply.type);
    }
    EXPECT_EQ(kClientTypes.count(type), 1u) << "kolmfs sent " << TypeName(type);
    for (uint8_t never : kNeverSent) {
      EXPECT_NE(type, never) << "kolmfs sent " << TypeName(type);
    }
    walkx = walkx || (type == TWALKX && e.answered && e.reply.type == RWALKX);
    createx = createx || (type == TLCREATEX && e.answered && e.reply.type == RLCREATEX);
  }
  EXPECT_TRUE(walkx) << "no TWALKX answered by RWALKX";
  EXPECT_TRUE(createx) << "no TLCREATEX answered by RLCREATEX";
  // What the dissector decoded is what the payloads hold.
  for (int type : c.dissectorTypes) {
    EXPECT_EQ(seen.count(type), 1u) << "the dissector saw type " << type;
  }

  // The proxy refuses the first plain read once (ENXIO); kolmfs sends it
  // again, unchanged, and that one is answered.
  std::vector<const Exchange*> reads;
  for (const Exchange& e : c.exchanges) {
    if (e.request.type == TREAD) {
      reads.push_back(&e);
    }
  }
  ASSERT_GE(reads.size(), 2u);
  ASSERT_TRUE(reads[0]->answered);
  ASSERT_EQ(reads[0]->reply.type, RLERROR);
  ASSERT_EQ(reads[0]->reply.body.size(), 4u);
  EXPECT_EQ(Le32(reads[0]->reply.body, 0), static_cast<uint32_t>(ENXIO));
  EXPECT_EQ(reads[1]->request.body, reads[0]->request.body) << "the resend differs";
  ASSERT_TRUE(reads[1]->answered);
  EXPECT_EQ(reads[1]->reply.type, RREAD);
  for (size_t i = 1; i < reads.size(); i++) {
    EXPECT_TRUE(reads[i]->answered && reads[i]->reply.type == RREAD)
        << "TREAD " << i << " of " << reads.size() << " answered by "
        << (reads[i]->answered ? TypeName(reads[i]->reply.type) : "nothing") << " in frame "
        << reads[i]->reply.frame << " " << reads[i]->reply.body.size();
  }

  // The proxy's session with the server: after every 64th answered request
  // whose outcome the server keeps, one TCLAIMTAGS lists those 64 tags in
  // the order they were answered, and RCLAIMTAGS answers it.
  const std::vector<Connection> server = ReadCapture(pcap, gateway_, &why);
  ASSERT_TRUE(why.empty()) << why;
  ASSERT_FALSE(server.empty());
  size_t claims = 0;
  for (const Connection& s : server) {
    EXPECT_TRUE(s.fault.empty()) << s.fault;
    std::map<uint16_t, std::deque<uint8_t>> outstanding;
    std::deque<uint16_t> unclaimed;
    size_t kept = 0;
    for (const WireMsg& m : s.messages) {
      if (!m.fromClient) {
        auto& q = outstanding[m.tag];
        if (q.empty()) {
          continue;  // PairExchanges has reported it
        }
        const uint8_t type = q.front();
        q.pop_front();
        // Set-up exchanges go under the reserved tag and are never claimed.
        if (KOLM9PUtil::OpNeedsClaimTags(type) && m.tag != 0xFFFE) {
          unclaimed.push_back(m.tag);
          kept++;
        }
        continue;
      }
      outstanding[m.tag].push_back(m.type);
      if (m.type != TCLAIMTAGS) {
        continue;
      }
      claims++;
      ASSERT_GE(m.body.size(), 4u);
      const uint32_t n = Le32(m.body, 0);
      EXPECT_EQ(n, 64u);
      ASSERT_EQ(m.body.size(), 4 + 2 * static_cast<size_t>(n));
      ASSERT_GE(unclaimed.size(), n) << "a claim before " << n << " kept outcomes";
      for (uint32_t i = 0; i < n; i++) {
        EXPECT_EQ(Le16(m.body, 4 + 2 * i), unclaimed.front()) << "tag " << i << " of the claim";
        unclaimed.pop_front();
      }
    }
    EXPECT_LT(unclaimed.size(), 64u) << kept << " kept outcomes";
    for (const Exchange& e : s.exchanges) {
      if (e.request.type == TCLAIMTAGS) {
        EXPECT_TRUE(e.answered && e.reply.type == RCLAIMTAGS);
      }
    }
  }
  EXPECT_GE(claims, 1u);
}

}  // namespace
