// The three-host cluster (cluster.sh beside this file) with TLS on: each host
// has a self-signed certificate of its own, kolmd runs with --enableTLS 1,
// and the thumbprints the hosts' node entries carry are the only ones
// accepted. Skipped when not root or without the tools it needs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kolm/p9/wire/p9_types.h"
#include "tests/manager/cluster/cluster_fixture.h"

namespace {

using kolm_cluster::Alive;
using kolm_cluster::ClusterFixture;
using kolm_cluster::ReadWholeFile;
using kolm_cluster::RunShell;
using kolm_cluster::ShellQuote;
using kolm_cluster::WriteNewFile;

class ClusterTlsTest : public ClusterFixture {
 protected:
  ClusterTlsTest()
      : ClusterFixture("CLUSTER_TLS=1 ", {"ip", "etcd", "etcdctl", "diodls", "openssl", "tshark"}) {
  }
  void SetUp() override {
    ClusterFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    ASSERT_EQ(Env("TLS"), "1");
  }
  void TearDown() override {
    if (capture_ > 0) {
      kill(capture_, SIGKILL);
    }
    ClusterFixture::TearDown();
  }

  // diodls in host a through its proxy on SB's default volume.
  int ListSBFromA(std::string* out) {
    return OnHost("exec", 'a',
                  "timeout 20 diodls -s 127.0.0.1:1565 -a " + Env("STORE_B") + ":default", out);
  }

  // Captures port 1564 on host's link into `pcap` until StopCapture; the
  // packets written are listed in pcap.log too (-P).
  void StartCapture(char host, const std::string& pcap) {
    std::string out;
    const std::string log = pcap + ".log";
    const std::string pidFile = pcap + ".pid";
    const std::string capture = "echo $$ >" + ShellQuote(pidFile) +
                                "; exec tshark -l -P -i eth0 -f 'tcp port 1564' -w " +
                                ShellQuote(pcap);
    ASSERT_EQ(RunShell("ip netns exec " + Ns(host) + " sh -c " + ShellQuote(capture) + " >" +
                           ShellQuote(log) + " 2>&1 </dev/null &",
                       &out),
              0)
        << out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (capture_ <= 0 || ReadWholeFile(log).find("Capture started") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << ReadWholeFile(log);
      capture_ = static_cast<pid_t>(atoi(ReadWholeFile(pidFile).c_str()));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Stops the capture once the connections' ends are in it and nothing more
  // came for a second: the packets reach the file a little after the wire.
  void StopCapture(const std::string& pcap) {
    const std::string log = pcap + ".log";
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    size_t size = 0;
    auto quietSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
      const std::string text = ReadWholeFile(log);
      if (text.size() != size) {
        size = text.size();
        quietSince = std::chrono::steady_clock::now();
      } else if (text.find("FIN") != std::string::npos &&
                 std::chrono::steady_clock::now() - quietSince > std::chrono::seconds(1)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(capture_, SIGTERM);
    end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Alive(capture_) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(Alive(capture_));
    capture_ = -1;
  }

  pid_t capture_ = -1;
};

// The bytes of a TCP connection, each way in order.
struct Stream {
  std::string fromClient;
  std::string fromServer;
};

std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The TCP connections `pcap` holds from their SYN on, reassembled by tshark
// ("follow,tcp,raw": the SYN's sender is node 0, node 1's data is on lines
// that start with a tab).
std::vector<Stream> Streams(const std::string& pcap) {
  std::string out;
  RunShell("tshark -r " + ShellQuote(pcap) +
               " -Y 'tcp.flags.syn == 1 && tcp.flags.ack == 0' -T fields -e tcp.stream | sort -un",
           &out, false);
  std::vector<Stream> streams;
  std::istringstream ids(out);
  std::string id;
  while (std::getline(ids, id)) {
    if (id.empty()) {
      continue;
    }
    std::string text;
    RunShell("tshark -r " + ShellQuote(pcap) + " -q -z follow,tcp,raw," + id, &text, false);
    Stream s;
    std::istringstream lines(text);
    std::string line;
    bool data = false;
    while (std::getline(lines, line)) {
      if (line.rfind("Node 1:", 0) == 0) {
        data = true;
        continue;
      }
      if (!data || line.rfind("====", 0) == 0) {
        continue;
      }
      if (!line.empty() && line[0] == '\t') {
        s.fromServer += Unhex(line.substr(1));
      } else {
        s.fromClient += Unhex(line);
      }
    }
    streams.push_back(std::move(s));
  }
  return streams;
}

// Checks one direction: the 9P frames of `plain` types, then nothing but
// TLS records, a handshake first and application data after. Empty when it
// holds, else what is wrong.
std::string CheckDirection(const std::string& bytes, const std::vector<uint8_t>& plain) {
  size_t at = 0;
  while (at + 7 <= bytes.size()) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    const uint32_t size = p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24;
    if (size < 7 || std::find(plain.begin(), plain.end(), p[4]) == plain.end()) {
      break;
    }
    at += size;
  }
  if (at == 0 || at >= bytes.size()) {
    return "no 9P set-up frames before the TLS records";
  }
  bool first = true;
  bool appData = false;
  while (at < bytes.size()) {
    if (at + 5 > bytes.size()) {
      return "a TLS record header cut short";
    }
    const auto* r = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    const uint8_t type = r[0];
    const size_t len = size_t{r[3]} << 8 | r[4];
    if (type < 20 || type > 23 || r[1] != 3) {
      return "byte " + std::to_string(at) + " is no TLS record (type " + std::to_string(type) + ")";
    }
    if (first && type != 22) {
      return "the first TLS record is no handshake";
    }
    first = false;
    appData |= type == 23;
    at += 5 + len;
  }
  if (at != bytes.size()) {
    return "the last TLS record is cut short";
  }
  return appData ? "" : "no TLS application data";
}

// diodls in a through a's proxy lists SB, a store of b, and a 9P session
// reads a file of it back; on the link between a and b only the two 9P
// set-up frames are plain, everything after them is TLS records.
TEST_F(ClusterTlsTest, RemoteServerTrafficIsTls) {
  const std::string sb = Env("STORE_B");
  const std::string name = "tls-file-of-b";
  const std::string data = "written on b, read through a\n";
  ASSERT_EQ(
      Session('b',
              [&](KOLM9PClientSession& s) { return WriteNewFile(s, sb + ":default", name, data); }),
      TSK_OK);
  const std::string pcap = Path("a-b.pcap");
  ASSERT_NO_FATAL_FAILURE(StartCapture('a', pcap));
  const size_t fromA = Log('a').size();
  std::string out;
  EXPECT_EQ(ListSBFromA(&out), 0) << out;
  EXPECT_NE(out.find(name), std::string::npos) << out;
  std::string back;
  EXPECT_EQ(Session('a',
                    [&](KOLM9PClientSession& s) {
                      return kolm_test::ReadFileOver9P(s, sb + ":default", name, &back);
                    }),
            TSK_OK);
  EXPECT_EQ(back, data);
  StopCapture(pcap);
  const std::string logA = Log('a').substr(fromA);
  EXPECT_NE(logA.find("Remote server connection with " + Env("ADDR_B") + ":1564"),
            std::string::npos)
      << logA;

  // tshark finds the handshake and the records where told port 1564 is TLS.
  for (const char* filter :
       {"tls.handshake.type == 1", "tls.handshake.type == 2", "tls.app_data"}) {
    ASSERT_EQ(
        RunShell("tshark -r " + ShellQuote(pcap) +
                     " -d tcp.port==1564,tls -T fields -e frame.number -Y " + ShellQuote(filter),
                 &out, false),
        0);
    EXPECT_FALSE(out.empty()) << "no frame with " << filter;
  }
  const std::vector<Stream> streams = Streams(pcap);
  ASSERT_FALSE(streams.empty()) << ReadWholeFile(pcap + ".log");
  for (size_t i = 0; i < streams.size(); i++) {
    const Stream& s = streams[i];
    EXPECT_EQ(CheckDirection(s.fromClient, {TSETROOTMCSUUID, TTLSHANDSHAKE}), "")
        << "stream " << i << ", proxy to server";
    EXPECT_EQ(CheckDirection(s.fromServer, {RSETROOTMCSUUID, RTLSHANDSHAKE}), "")
        << "stream " << i << ", server to proxy";
    for (const std::string& plain : {name, data, std::string("9P2000")}) {
      EXPECT_EQ(s.fromClient.find(plain), std::string::npos) << plain;
      EXPECT_EQ(s.fromServer.find(plain), std::string::npos) << plain;
    }
  }
}

// A certificate whose thumbprint no node entry holds is refused, by either
// side: b's replaced after its entry was published (a's proxy, the client,
// refuses the server), or a's (b's server refuses the proxy). The session
// gets no further than its set-up and nothing is listed; with the published
// certificate back the listing works again.
TEST_F(ClusterTlsTest, UnknownThumbprintIsRefused) {
  struct Case {
    char replaced;
    char refuses;
    const char* failure;  // the refusing side's line of the failed handshake
  };
  const Case cases[] = {
      {'b', 'a', "TLS handshake with server "},
      {'a', 'b', "TLS handshake with proxy "},
  };
  const std::string sb = Env("STORE_B");
  ASSERT_EQ(Session('b',
                    [&](KOLM9PClientSession& s) {
                      return WriteNewFile(s, sb + ":default", "refusal-probe", "x");
                    }),
            TSK_OK);
  std::string out;
  ASSERT_EQ(ListSBFromA(&out), 0) << out;
  ASSERT_NE(out.find("refusal-probe"), std::string::npos) << out;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("certificate of ") + c.replaced + " replaced");
    const std::string crt = Path(std::string("tls/") + c.replaced + ".crt");
    const std::string key = Path(std::string("tls/") + c.replaced + ".key");
    ASSERT_EQ(RunShell("cp " + ShellQuote(crt) + " " + ShellQuote(crt + ".kept") + " && cp " +
                           ShellQuote(key) + " " + ShellQuote(key + ".kept") +
                           " && openssl req -x509 -newkey ec -pkeyopt "
                           "ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=stranger "
                           "-keyout " +
                           ShellQuote(key) + " -out " + ShellQuote(crt),
                       &out),
              0)
        << out;
    const size_t fromA = Log('a').size();
    const size_t fromRefusing = Log(c.refuses).size();
    // The proxy retries the refused server: diodls waits until killed.
    EXPECT_NE(OnHost("exec", 'a', "timeout 5 diodls -s 127.0.0.1:1565 -a " + sb + ":default", &out),
              0)
        << out;
    EXPECT_EQ(out.find("refusal-probe"), std::string::npos) << out;
    EXPECT_TRUE(WaitForLog(c.refuses,
                           "KOLMSKT: handshakeVer: failed to locate peer's certificate thumbprint",
                           fromRefusing, 10))
        << Log(c.refuses).substr(fromRefusing);
    EXPECT_TRUE(WaitForLog(c.refuses, c.failure, fromRefusing, 10))
        << Log(c.refuses).substr(fromRefusing);
    // Set-up ends at the handshake (state 1) or the version that follows it
    // (2): no request of the client reaches the server.
    const std::string logA = Log('a').substr(fromA);
    EXPECT_TRUE(logA.find("-- state: 1 FAILED") != std::string::npos ||
                logA.find("-- state: 2 FAILED") != std::string::npos)
        << logA;
    for (const char* later : {"-- state: 3 FAILED", "-- state: 4 FAILED", "Recovery completed"}) {
      EXPECT_EQ(logA.find(later), std::string::npos) << later;
    }

    ASSERT_EQ(RunShell("mv " + ShellQuote(crt + ".kept") + " " + ShellQuote(crt) + " && mv " +
                           ShellQuote(key + ".kept") + " " + ShellQuote(key),
                       &out),
              0)
        << out;
    EXPECT_EQ(ListSBFromA(&out), 0) << out;
    EXPECT_NE(out.find("refusal-probe"), std::string::npos) << out;
  }
}

}  // namespace
