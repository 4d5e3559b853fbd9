// kolmd killed with SIGKILL under two loads through the proxy: diodload and
// a load of our own that records every acknowledged write. With the server
// and proxy roles in two processes on one directory, the server process is
// killed and started again while the proxy holds its clients: diodload sees
// no error, the proxy log shows each connection's set-up and fid recovery
// (an attach per attach fid, a TWALKX "globalid" per walked fid, the resent
// requests, "Recovery completed"), and every acknowledged write reads back.
// With both roles in one process the whole daemon is killed: after the
// restart every acknowledged write reads back. Skips without diodload.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kolm/p9/wire/p9_types.h"
#include "tests/e2e/e2e_env.h"
#include "tests/e2e/recording_load.h"

namespace {

// The last part of a log, for a failure's output.
std::string TailOf(const std::string& log, size_t keep = 12000) {
  return log.size() > keep ? "..." + log.substr(log.size() - keep) : log;
}

using namespace e2e;

constexpr int kRecordingConns = 4;
constexpr int kKillAfterSeconds = 10;

// What each proxy connection ("conn-N") logged: its lines' texts in order.
// Only the log's own lines count (time|fiber|text): warnings come again on
// standard error, bare, into the same file.
using ConnLines = std::map<std::string, std::vector<std::string>>;

ConnLines ProxyLinesByConnection(const std::string& log) {
  ConnLines byConn;
  const std::regex line(R"(\|PROXY: (?:[0-9a-f-]{36} )?(conn-[0-9]+): (.*))");
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_search(l, m, line)) {
      byConn[m[1]].push_back(m[2]);
    }
  }
  return byConn;
}

// The index of the first line at or past `from` that starts with `prefix`;
// the line count when none.
size_t Find(const std::vector<std::string>& lines, const std::string& prefix, size_t from = 0) {
  for (size_t i = from; i < lines.size(); i++) {
    if (lines[i].rfind(prefix, 0) == 0) {
      return i;
    }
  }
  return lines.size();
}

// The recovery of one connection as its log shows it; failures in *why.
struct Recovery {
  size_t nfids = 0;
  size_t attaches = 0;
  size_t walks = 0;
  size_t resends = 0;
};
bool CheckRecovery(const std::vector<std::string>& lines, Recovery* r, std::string* why) {
  const size_t connect = Find(lines, "Local server connection with 127.0.0.1:");
  const size_t setup = Find(lines, "clt: ", connect);
  const size_t running = Find(lines, "Running recovery (nfids: ", setup);
  const size_t done = Find(lines, "Recovery completed (", running);
  if (done == lines.size()) {
    *why = "no connect, set-up, recovery and completion in that order";
    return false;
  }
  r->nfids = strtoul(lines[running].c_str() + strlen("Running recovery (nfids: "), nullptr, 10);
  const std::regex attach(R"(Recovering fid \d+ +tattach '.*' uid=0x[0-9a-f]+)");
  const std::regex walk(R"(Recovering fid \d+ +\(\d+\) \S+)");
  for (size_t i = running + 1; i < done; i++) {
    if (std::regex_match(lines[i], attach)) {
      if (r->walks != 0) {
        *why = "an attach fid recovered after a walked one";
        return false;
      }
      r->attaches++;
    } else if (std::regex_match(lines[i], walk)) {
      r->walks++;
    } else if (lines[i].rfind("Resending ", 0) == 0) {
      r->resends++;
    } else if (lines[i].find("failed") != std::string::npos ||
               lines[i].find("Failed") != std::string::npos) {
      *why = "recovery line: " + lines[i];
      return false;
    }
  }
  if (r->attaches == 0 || r->attaches + r->walks != r->nfids) {
    *why = std::to_string(r->attaches) + " attaches and " + std::to_string(r->walks) +
           " walks recovered of " + std::to_string(r->nfids) + " fids";
    return false;
  }
  return true;
}

// The set-up of each new proxy-to-server stream that recovered walked fids,
// from the first frame of each segment the proxy sent (each set-up exchange
// waits for its reply, so each has a segment of its own): TSETROOTMCSUUID,
// TVERSION, TSETCLIENTUUID, the attaches (the client's, then recovery's
// management attach), a TWALKX "globalid" per walked fid, the TCLUNK of the
// management fid. One letter per segment; the streams that hold a "G".
std::vector<std::string> SetupOrders(const std::vector<LoCapture::Segment>& segs) {
  std::map<std::string, std::string> byStream;
  std::vector<std::string> order;
  for (const LoCapture::Segment& seg : segs) {
    if (byStream.count(seg.stream) == 0) {
      order.push_back(seg.stream);
    }
    // The frame types of the set-up, as letters; any other is 'x'.
    static const std::map<uint8_t, char> kLetters = {
        {TSETROOTMCSUUID, 'R'}, {TVERSION, 'V'}, {TSETCLIENTUUID, 'U'},
        {TATTACH, 'A'},         {TCLUNK, 'C'},
    };
    char c = 'x';
    if (seg.bytes.size() >= 7) {
      const uint8_t type = static_cast<uint8_t>(seg.bytes[4]);
      if (type == TWALKX && seg.bytes.find("globalid") != std::string::npos) {
        c = 'G';
      } else if (kLetters.count(type) != 0) {
        c = kLetters.at(type);
      }
    }
    byStream[seg.stream] += c;
  }
  std::vector<std::string> out;
  for (const std::string& s : order) {
    if (byStream[s].find('G') != std::string::npos) {
      out.push_back(byStream[s]);
    }
  }
  return out;
}

class RestartUnderLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("diodload")) {
      GTEST_SKIP() << "diodload is not installed (scripts/install-deps.sh installs it)";
    }
    socket_ = dir_.path() + "/sock";
  }

  // "zero" (64 KiB) and "null", the files diodload reads and writes.
  void MakeDiodloadFiles() {
    const std::string l = dir_.path() + "/L";
    WriteWholeFile(l, PayloadL());
    std::string out;
    ASSERT_EQ(Tool(socket_, {"touch zero", "write -inputFile=" + l + " zero", "touch null"}, &out),
              0)
        << out;
  }

  ScratchDir dir_;
  std::string socket_;
};

TEST_F(RestartUnderLoadTest, ServerProcessKilledBehindTheProxy) {
  auto server = std::make_unique<Kolmd>(
      Kolmd::ScriptArgs(dir_.path(), {"--serveronly", "-s", socket_, "--port9pint", "0"}),
      dir_.path() + "/server1.log");
  const int gateway = server->GatewayPort();
  ASSERT_GT(gateway, 0) << server->Log();
  const std::string store = StoreOf(dir_.path());
  ASSERT_TRUE(server->WaitUntilServed(socket_, store)) << server->Log();
  ASSERT_NO_FATAL_FAILURE(MakeDiodloadFiles());

  Kolmd proxy(
      Kolmd::DirectArgs(dir_.path(), {"--proxyonly", "-s", dir_.path() + "/psock", "--port9pext",
                                      "0", "--port9pint", std::to_string(gateway)}),
      dir_.path() + "/proxy.log");
  const int port = proxy.ProxyPort();
  ASSERT_GT(port, 0) << proxy.Log();

  Child diodload({"diodload", "-s", "127.0.0.1:" + std::to_string(port), "-r", "30"},
                 dir_.path() + "/diodload.out");
  RecordingLoad rec(port, store + ":default", kRecordingConns);
  rec.Start();
  sleep(kKillAfterSeconds);
  ASSERT_EQ(rec.Errors(), std::vector<std::string>{});
  const size_t ackedBefore = rec.NumAcked();
  ASSERT_GT(ackedBefore, 0u);

  // What the proxy sends the new server, where lo can be captured.
  LoCapture cap(dir_.path(), "tcp dst port " + std::to_string(gateway), 128, gateway);
  const size_t mark = proxy.LogSize();
  EXPECT_EQ(server->Kill(), 128 + SIGKILL);
  server = std::make_unique<Kolmd>(
      Kolmd::ScriptArgs(dir_.path(),
                        {"--serveronly", "-s", socket_, "--port9pint", std::to_string(gateway)}),
      dir_.path() + "/server2.log");
  ASSERT_TRUE(server->WaitUntilServed(socket_, store)) << server->Log();

  // Every connection the proxy had attached recovers on the new server.
  const size_t attached = ProxyLinesByConnection(proxy.Log().substr(0, mark)).size();
  ASSERT_GE(attached, static_cast<size_t>(kRecordingConns) + 1);
  size_t completed = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kWaitSeconds);
  while (completed < attached && std::chrono::steady_clock::now() < end) {
    usleep(20000);
    const std::string log = proxy.Log().substr(mark);
    completed = 0;
    for (const auto& [conn, lines] : ProxyLinesByConnection(log)) {
      completed += Find(lines, "Recovery completed (") != lines.size() ? 1 : 0;
    }
  }
  EXPECT_EQ(completed, attached) << proxy.Log().substr(mark);

  // Each new stream's frames, from the capture of the recovery: read until
  // every attached connection's set-up and recovery is in.
  if (cap.Started()) {
    std::vector<std::string> orders;
    auto allIn = [&] {
      orders = SetupOrders(cap.Segments());
      size_t done = 0;
      for (const std::string& o : orders) {
        done += o.find('C', o.find('G')) != std::string::npos ? 1 : 0;
      }
      return done >= attached;
    };
    while (!allIn() && std::chrono::steady_clock::now() < end) {
      usleep(200000);
    }
    EXPECT_EQ(cap.Stop(), 0) << cap.Output();
    EXPECT_EQ(orders.size(), attached);
    const std::regex setup("RVUA{2,}G+C");
    for (const std::string& o : orders) {
      // Up to the clunk that ends recovery; the resent and new requests follow.
      const size_t clunk = o.find('C', o.find('G'));
      const std::string head = o.substr(0, clunk == std::string::npos ? 64 : clunk + 1);
      EXPECT_TRUE(std::regex_match(head, setup)) << head;
    }
  } else {
    std::cout << "no capture on lo here, the set-up frames were not checked: " << cap.Output()
              << "\n";
  }

  // diodload runs its 30 s through the restart; the recording load goes on
  // until then.
  EXPECT_EQ(diodload.Wait(), 0) << diodload.Output();
  rec.Stop();
  // A write that waited past the client's reply limit: what the proxy and the
  // new server did since the kill says which of them was slow.
  EXPECT_EQ(rec.Errors(), std::vector<std::string>{})
      << "proxy since the kill:\n"
      << TailOf(proxy.Log().substr(mark)) << "\nnew server:\n"
      << TailOf(server->Log());
  EXPECT_GT(rec.NumAcked(), ackedBefore);
  const std::regex line(R"(diodload: (\d+) ops/s, [0-9.]+ rMB/s, [0-9.]+ wMB/s\n)");
  std::smatch m;
  const std::string out = diodload.Output();
  ASSERT_TRUE(std::regex_match(out, m, line)) << out;
  EXPECT_GT(std::stol(m[1]), 0);

  // The proxy's log of each connection: connect, set-up, the attach fids,
  // a walk per walked fid, the resends, the completion.
  const std::string log = proxy.Log().substr(mark);
  const ConnLines byConn = ProxyLinesByConnection(log);
  size_t recovered = 0;
  size_t resends = 0;
  for (const auto& [conn, lines] : byConn) {
    SCOPED_TRACE(conn);
    Recovery r;
    std::string why;
    EXPECT_TRUE(CheckRecovery(lines, &r, &why)) << why << "\n" << log;
    recovered++;
    resends += r.resends;
  }
  EXPECT_EQ(recovered, attached) << log;
  EXPECT_GT(resends, 0u) << log;
  std::cout << "acknowledged writes: " << rec.NumAcked() << ", recovered connections: " << recovered
            << ", resends: " << resends << "\n"
            << std::flush;

  EXPECT_EQ(rec.Verify(port), std::vector<std::string>{});
  EXPECT_EQ(proxy.Stop(), 0) << proxy.Log();
  EXPECT_EQ(server->Stop(), 0) << server->Log();
}

TEST_F(RestartUnderLoadTest, DaemonOfBothRolesKilledUnderLoad) {
  const std::vector<std::string> args = {"--daemon", "-s",          socket_, "--port9pext",
                                         "0",        "--port9pint", "0"};
  auto daemon =
      std::make_unique<Kolmd>(Kolmd::ScriptArgs(dir_.path(), args), dir_.path() + "/kolmd1.log");
  const int port = daemon->ProxyPort();
  ASSERT_GT(port, 0) << daemon->Log();
  const std::string store = StoreOf(dir_.path());
  ASSERT_TRUE(daemon->WaitUntilServed(socket_, store)) << daemon->Log();
  ASSERT_NO_FATAL_FAILURE(MakeDiodloadFiles());

  Child diodload({"diodload", "-s", "127.0.0.1:" + std::to_string(port), "-r", "30"},
                 dir_.path() + "/diodload.out");
  RecordingLoad rec(port, store + ":default", kRecordingConns);
  rec.Start();
  sleep(kKillAfterSeconds);
  ASSERT_EQ(rec.Errors(), std::vector<std::string>{});
  EXPECT_EQ(daemon->Kill(), 128 + SIGKILL);
  // Both loads lose their connections with the process.
  rec.Stop();
  diodload.Signal(SIGKILL);
  ASSERT_GT(rec.NumAcked(), 0u);

  daemon =
      std::make_unique<Kolmd>(Kolmd::ScriptArgs(dir_.path(), args), dir_.path() + "/kolmd2.log");
  const int port2 = daemon->ProxyPort();
  ASSERT_GT(port2, 0) << daemon->Log();
  ASSERT_TRUE(daemon->WaitUntilServed(socket_, store)) << daemon->Log();
  EXPECT_EQ(rec.Verify(port2), std::vector<std::string>{});
  EXPECT_EQ(daemon->Stop(), 0) << daemon->Log();
}

}  // namespace
