// Three hosts on one machine (cluster.sh beside this file): hosts a, b and c
// own stores SA, SB and SC, and c lists SB too. Clients run in a host's
// network namespace: the 9P sessions of this process enter it for their
// sockets. Skipped when not root or without network namespaces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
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
using kolm_cluster::kFile;
using kolm_cluster::kRoot;

class ClusterTest : public ClusterFixture {
 protected:
  ClusterTest() : ClusterFixture("", {"ip", "etcd", "etcdctl", "diodls", "tshark"}) {}
  void TearDown() override {
    StopWriters();
    StopCapture();
    ClusterFixture::TearDown();
  }

  // The wall clock time (epoch seconds) of the first line of host's log
  // past byte `from` that holds `text`; 0 when there is none.
  double LogTime(char host, const std::string& text, size_t from = 0) const {
    const std::string log = Log(host);
    const size_t at = log.find(text, from);
    if (at == std::string::npos) {
      return 0;
    }
    const size_t start = log.rfind('\n', at);
    const std::string stamp = log.substr(start == std::string::npos ? 0 : start + 1, 23);
    struct tm tm = {};
    int millis = 0;
    if (sscanf(stamp.c_str(), "%d-%d-%dT%d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
               &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &millis) != 7) {
      return 0;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<double>(timegm(&tm)) + millis / 1000.0;
  }
  static double Now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // b logs its fence before c's server of `store` starts (within `seconds`);
  // *taken is that start's time.
  void TakenAfterFence(const std::string& store, size_t fromB, size_t fromC, int seconds,
                       double* taken) {
    const std::string started = "SERVER: " + store + ": started -- ";
    ASSERT_TRUE(WaitForLog('b', "DISCO: lease lost: fencing 1 stores", fromB, 20));
    ASSERT_TRUE(WaitForLog('c', started, fromC, seconds)) << Log('c').substr(fromC);
    *taken = LogTime('c', started, fromC);
    EXPECT_LT(LogTime('b', "DISCO: lease lost", fromB), *taken);
  }

  // The writer (writer.py beside this file) in host's namespace, on `file`
  // of volume `aname` through the host's proxy; its replies go to
  // dir/<out>. Its pid.
  pid_t StartWriter(char host, const std::string& aname, const std::string& file,
                    const std::string& out) {
    std::string pid;
    RunShell("ip netns exec " + Ns(host) + " python3 " +
                 ShellQuote(KOLM_SOURCE_DIR "/tests/manager/cluster/writer.py") + " " +
                 ShellQuote(aname) + " " + ShellQuote(file) + " " +
                 ShellQuote(dir_->path() + "/" + out) + " >" +
                 ShellQuote(dir_->path() + "/" + out + ".err") + " 2>&1 </dev/null & echo $!",
             &pid, false);
    writers_.push_back(static_cast<pid_t>(atoi(pid.c_str())));
    return writers_.back();
  }
  void StopWriters() {
    for (pid_t p : writers_) {
      if (p > 0) {
        kill(p, SIGTERM);
      }
    }
    writers_.clear();
  }
  struct Reply {
    bool ack = false;
    uint32_t block = 0;
    double sent = 0;
    double received = 0;
  };
  // The writer's replies so far, in the order received.
  std::vector<Reply> Replies(const std::string& out) const {
    std::vector<Reply> replies;
    std::istringstream in(ReadWholeFile(dir_->path() + "/" + out));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream l(line);
      std::string kind;
      Reply r;
      l >> kind;
      if (kind == "ack") {
        r.ack = true;
        l >> r.block >> r.sent >> r.received;
      } else if (kind == "err") {
        int code;
        l >> r.block >> code >> r.sent >> r.received;
      } else {
        continue;
      }
      if (l) {
        replies.push_back(r);
      }
    }
    return replies;
  }
  // Waits up to `seconds` for an acknowledgement received after `after`.
  bool WaitForAckAfter(const std::string& out, double after, int seconds) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      for (const Reply& r : Replies(out)) {
        if (r.ack && r.received > after) {
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Reads every block the writer's `out` acknowledged back from `file` in
  // `aname`, through host's proxy; empty when all are as written.
  std::string ReadBack(char host, const std::string& aname, const std::string& file,
                       const std::string& out);
  // fsck of `store` on host, through its control socket.
  std::string Fsck(char host, const std::string& store) {
    std::string out;
    const std::string sock = dir_->path() + "/" + std::string(1, host) + "/sock";
    OnHost("exec", host,
           ShellQuote(KOLM_BINARY_DIR "/kolmtool") + " -s " + ShellQuote(sock) + " -r " + store +
               " -c fsck",
           &out);
    return out;
  }

  // tshark in host's namespace writing port 1564's packets on eth0 to
  // `pcap`; true once it captures.
  bool StartCapture(char host, const std::string& pcap) {
    std::string pid;
    RunShell("ip netns exec " + Ns(host) + " tshark -i eth0 -f 'tcp port 1564' -w " +
                 ShellQuote(pcap) + " >" + ShellQuote(pcap + ".err") + " 2>&1 </dev/null & echo $!",
             &pid, false);
    capture_ = static_cast<pid_t>(atoi(pid.c_str()));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      if (ReadWholeFile(pcap + ".err").find("Capturing on") != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // SIGTERM (a background job of a shell ignores SIGINT), and a wait for tshark to write out its
  // capture and end.
  void StopCapture() {
    if (capture_ <= 0) {
      return;
    }
    kill(capture_, SIGTERM);
    for (int i = 0; i < 400 && Alive(capture_); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    capture_ = -1;
  }

  pid_t capture_ = -1;
  std::vector<pid_t> writers_;
};

TEST_F(ClusterTest, ProxyListsAStoreOfAnotherHost) {
  const std::string sb = Env("STORE_B");
  ASSERT_EQ(Session('b',
                    [&](KOLM9PClientSession& s) {
                      return WriteNewFile(s, sb + ":default", "written-on-b", "from b\n");
                    }),
            TSK_OK);
  std::string out;
  const int rc =
      OnHost("exec", 'a', "timeout 20 diodls -s 127.0.0.1:1565 -a " + sb + ":default", &out);
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("written-on-b"), std::string::npos) << out;
  const std::string log = Log('a');
  EXPECT_NE(log.find("Remote server connection with " + Env("ADDR_B") + ":1564"), std::string::npos)
      << log;
}

// The bytes of block `i` of the recording client's file.
std::string Block(uint32_t i, size_t size) {
  std::string b(size, '\0');
  for (size_t k = 0; k < size; k++) {
    b[k] = static_cast<char>('a' + (i * 7 + k) % 26);
  }
  return b;
}

std::string ClusterTest::ReadBack(char host, const std::string& aname, const std::string& file,
                                  const std::string& out) {
  constexpr size_t kBlockSize = 4096;
  std::string failure;
  const std::vector<Reply> replies = Replies(out);
  const TSK_ReturnStatus st = Session(host, [&](KOLM9PClientSession& s) {
    TSK_ReturnStatus status = s.Attach(kRoot, aname);
    if (status == TSK_OK) {
      status = s.Walk(kRoot, kFile, {file});
    }
    if (status == TSK_OK) {
      status = s.Open(kFile, O_RDONLY);
    }
    for (const Reply& r : replies) {
      if (status != TSK_OK || !r.ack) {
        continue;
      }
      std::string back;
      status = s.Read(kFile, uint64_t{r.block} * kBlockSize, kBlockSize, &back);
      if (status == TSK_OK && back != Block(r.block, kBlockSize)) {
        failure += " " + std::to_string(r.block);
      }
    }
    return status;
  });
  if (st != TSK_OK) {
    return file + ": " + TSK_ReturnStatusToString(st);
  }
  return failure.empty() ? "" : file + ": acknowledged blocks that read back wrong:" + failure;
}

// The requests sent to port 1564 in the capture `pcap` on the connection
// that starts with TSETROOTMCSUUID (a proxy's recovery): type and body each.
std::vector<std::pair<uint8_t, std::string>> RecoveryRequests(const std::string& pcap,
                                                              std::string* why) {
  std::string out;
  if (RunShell("tshark -r " + ShellQuote(pcap) +
                   " -Y 'tcp.dstport == 1564 && tcp.len > 0 && !tcp.analysis.retransmission'"
                   " -T fields -e tcp.stream -e tcp.payload",
               &out, false) != 0) {
    *why = "tshark could not read the capture: " + out;
    return {};
  }
  // Each connection's bytes to the server, in order.
  std::map<int, std::string> streams;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) {
      continue;
    }
    std::string& bytes = streams[atoi(line.c_str())];
    for (size_t i = tab + 1; i + 1 < line.size(); i += 2) {
      bytes += static_cast<char>(strtoul(line.substr(i, 2).c_str(), nullptr, 16));
    }
  }
  for (const auto& [stream, bytes] : streams) {
    std::vector<std::pair<uint8_t, std::string>> frames;
    size_t at = 0;
    while (at + 7 <= bytes.size()) {
      uint32_t size;
      memcpy(&size, bytes.data() + at, 4);
      if (size < 7 || at + size > bytes.size()) {
        break;
      }
      frames.emplace_back(static_cast<uint8_t>(bytes[at + 4]), bytes.substr(at + 7, size - 7));
      at += size;
    }
    // A set-up sent while the new owner's server was still starting is
    // refused after its first request; the recovery is the next one.
    if (frames.size() > 1 && frames[0].first == TSETROOTMCSUUID) {
      return frames;
    }
  }
  std::string packets;
  RunShell("tshark -r " + ShellQuote(pcap) + " -c 20", &packets, true);
  *why = "no connection in the capture starts with TSETROOTMCSUUID and goes on (" +
         std::to_string(streams.size()) + " connections); its first packets:\n" + packets;
  return {};
}

uint32_t Fid(const std::string& body, size_t at = 0) {
  uint32_t fid = 0;
  if (body.size() >= at + 4) {
    memcpy(&fid, body.data() + at, 4);
  }
  return fid;
}

// Checks the recovery's order: TSETROOTMCSUUID, TVERSION, TSETCLIENTUUID;
// then TATTACH of the attach fid, TWALKX by "globalid" to the walked fid
// (and TCLUNKs of the fids it walked from); then the other requests, the
// ones held across the fail-over first. Empty when it holds.
std::string CheckRecoveryOrder(const std::vector<std::pair<uint8_t, std::string>>& frames,
                               uint32_t attachFid, uint32_t walkedFid) {
  std::string types;
  for (const auto& f : frames) {
    types += " " + std::to_string(f.first);
  }
  if (frames.size() < 4 || frames[1].first != TVERSION || frames[2].first != TSETCLIENTUUID) {
    return "the connection starts otherwise:" + types;
  }
  bool attached = false;
  bool walked = false;
  size_t i = 3;
  for (; i < frames.size(); i++) {
    const auto& [type, body] = frames[i];
    if (type == TATTACH) {
      attached |= Fid(body) == attachFid;
    } else if (type == TWALKX) {
      // fid, newfid, nwname, then the names (two-byte length each).
      if (!attached) {
        return "a TWALKX before the attach fid's TATTACH:" + types;
      }
      walked |= Fid(body, 4) == walkedFid && body.size() >= 20 && body.substr(12, 8) == "globalid";
    } else if (type != TCLUNK) {
      break;
    }
  }
  if (!attached || !walked) {
    return std::string(attached ? "no TWALKX \"globalid\" to the walked fid"
                                : "no TATTACH of the attach fid") +
           ":" + types;
  }
  if (i == frames.size()) {
    return "no request after the recovery:" + types;
  }
  return "";
}

// The recording client in a writes and reads SB through a's proxy while the
// store's owner is killed (-9), round after round: the other host that lists
// SB claims and starts it, a's proxy recovers the session, no request fails
// and every acknowledged write reads back; the store then checks clean. The
// first round's recovery, captured on c's 9P port, goes in order.
TEST_F(ClusterTest, OwnerKilledSessionGoesOnThroughTheNextOwner) {
  // KOLM_CLUSTER_ROUNDS rounds, two unless set: ten take over a minute
  // under ASan, past one test's time; bench/failover.sh runs ten.
  const char* rounds = getenv("KOLM_CLUSTER_ROUNDS");
  const int kRounds = rounds != nullptr && atoi(rounds) > 0 ? atoi(rounds) : 2;
  constexpr uint32_t kBlocksPerStep = 6;
  constexpr size_t kBlockSize = 4096;
  const std::string sb = Env("STORE_B");
  std::vector<uint32_t> acked;
  std::string failure;
  std::string order = "not captured";
  char owner = 'b';
  // The first round's new owner, c, captures its 9P port from before the
  // kill (started out of the session's namespace).
  const std::string pcap = dir_->path() + "/recovery.pcap";
  ASSERT_TRUE(StartCapture('c', pcap)) << ReadWholeFile(pcap + ".err");
  const TSK_ReturnStatus status = Session('a', [&](KOLM9PClientSession& s) {
    TSK_ReturnStatus st = s.Attach(kRoot, sb + ":default");
    if (st == TSK_OK) {
      st = s.Walk(kRoot, kFile, {});
    }
    if (st == TSK_OK) {
      st = s.Create(kFile, "record", 0644, O_RDWR);
    }
    if (st != TSK_OK) {
      failure = "set-up: " + std::string(TSK_ReturnStatusToString(st));
      return st;
    }
    uint32_t next = 0;
    auto step = [&]() -> TSK_ReturnStatus {
      for (uint32_t k = 0; k < kBlocksPerStep; k++, next++) {
        const std::string b = Block(next, kBlockSize);
        uint32_t written = 0;
        TSK_ReturnStatus w =
            s.Write(kFile, uint64_t{next} * kBlockSize, b.data(), kBlockSize, &written);
        if (w == TSK_OK && written != kBlockSize) {
          w = TSK_IO_ERROR;
        }
        if (w != TSK_OK) {
          failure = "write " + std::to_string(next) + ": " + TSK_ReturnStatusToString(w);
          return w;
        }
        acked.push_back(next);
        std::string back;
        w = s.Read(kFile, uint64_t{next} * kBlockSize, kBlockSize, &back);
        if (w != TSK_OK || back != b) {
          failure = "read " + std::to_string(next) + ": " + TSK_ReturnStatusToString(w);
          return w == TSK_OK ? TSK_FAILURE : w;
        }
      }
      return TSK_OK;
    };
    for (int round = 0; round < kRounds; round++) {
      const char next_owner = owner == 'b' ? 'c' : 'b';
      const size_t fromA = Log('a').size();
      const size_t fromNext = Log(next_owner).size();
      if ((st = step()) != TSK_OK) {
        return st;
      }
      std::string out;
      if (OnHost("kill", owner, "", &out) != 0) {
        failure = "kill " + std::string(1, owner) + ": " + out;
        return TSK_FAILURE;
      }
      if ((st = step()) != TSK_OK) {
        return st;
      }
      if (!WaitForLog(next_owner, "CNTRLR: " + sb + ": starting instance", fromNext, 20)) {
        failure =
            std::string("round ") + std::to_string(round) + ": " + next_owner + " did not start SB";
        return TSK_FAILURE;
      }
      if (!WaitForLog('a', "Recovery completed", fromA, 20)) {
        failure = "round " + std::to_string(round) + ": a's proxy logged no recovery";
        return TSK_FAILURE;
      }
      if (round == 0) {
        // One step more, so that requests after the recovery are captured.
        if ((st = step()) != TSK_OK) {
          return st;
        }
        // The capture hands packets on in blocks, a block at the latest a
        // second after its first packet: time for the last one.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        StopCapture();
        std::string why;
        const auto frames = RecoveryRequests(pcap, &why);
        std::string conns;
        RunShell("grep 'Remote server connection' " + ShellQuote(LogPath('a')), &conns);
        order = frames.empty() ? why + "\ntshark's output:\n" + ReadWholeFile(pcap + ".err") + conns
                               : CheckRecoveryOrder(frames, kRoot, kFile);
      }
      // The killed host comes back as the next round's standby.
      // (cluster.sh keeps the old log aside: the new one starts empty.)
      if (OnHost("start", owner, "", &out) != 0 ||
          !WaitForLog(owner, "DISCO: disco/lodex started.", 0, 20)) {
        failure = "restart " + std::string(1, owner) + ": " + out;
        return TSK_FAILURE;
      }
      owner = next_owner;
    }
    for (uint32_t i : acked) {
      std::string back;
      st = s.Read(kFile, uint64_t{i} * kBlockSize, kBlockSize, &back);
      if (st != TSK_OK || back != Block(i, kBlockSize)) {
        failure = "final read of block " + std::to_string(i);
        return st == TSK_OK ? TSK_FAILURE : st;
      }
    }
    return s.Clunk(kFile);
  });
  ASSERT_EQ(status, TSK_OK) << failure << "\na's log:\n" << Log('a');
  EXPECT_EQ(acked.size(), size_t{2} * kRounds * kBlocksPerStep + kBlocksPerStep);
  EXPECT_EQ(order, "");
  // The owner checks the store through its control socket.
  std::string out;
  const std::string sock = dir_->path() + "/" + std::string(1, owner) + "/sock";
  OnHost("exec", owner,
         ShellQuote(KOLM_BINARY_DIR "/kolmtool") + " -s " + ShellQuote(sock) + " -r " + sb +
             " -c fsck",
         &out);
  EXPECT_NE(out.find("FSCK completed with status: Success"), std::string::npos) << out;
}

// One etcd member killed, the leader first: the others keep a quorum, so
// every host keeps its lease and its stores (no store starts anywhere, no
// host fences, no proxy connection is made again), and writes go on. A host's status may go off for
// a moment: it is on while a keep-alive was confirmed within half the TTL, and an election with a
// split vote can take longer than that.
TEST_F(ClusterTest, OneEtcdMemberLostChangesNoOwner) {
  std::string out;
  ASSERT_EQ(Cluster("etcd-leader", &out), 0) << out;
  ASSERT_FALSE(out.empty());
  const char leader = out[0];
  std::map<char, size_t> from;
  for (char h : {'a', 'b', 'c'}) {
    from[h] = Log(h).size();
  }
  // A session of a's proxy with b's server is held across the loss: it
  // writes before and after on the same connection.
  const std::string sb = Env("STORE_B");
  int killed = -1;
  const TSK_ReturnStatus held = Session('a', [&](KOLM9PClientSession& s) {
    TSK_ReturnStatus status = WriteNewFile(s, sb + ":default", "before-member-loss", "x");
    if (status != TSK_OK) {
      return status;
    }
    killed = OnHost("etcd-kill", leader, "", &out);
    // Two lease lengths: time enough for a lost lease to show.
    std::this_thread::sleep_for(std::chrono::seconds(6));
    return WriteNewFile(s, sb + ":default", "during-member-loss", "x");
  });
  ASSERT_EQ(killed, 0) << out;
  EXPECT_EQ(held, TSK_OK);
  for (char h : {'a', 'b', 'c'}) {
    const std::string log = Log(h).substr(from[h]);
    for (const char* line : {"starting instance", "lease lost", "fencing",
                             "server connection closed", "Recovery completed"}) {
      EXPECT_EQ(log.find(line), std::string::npos) << h << " logged \"" << line << "\":\n" << log;
    }
  }
  for (char h : {'a', 'b', 'c'}) {
    const std::string store = Env(std::string("STORE_") + char(h - 'a' + 'A'));
    EXPECT_EQ(Session(h,
                      [&](KOLM9PClientSession& s) {
                        return WriteNewFile(s, store + ":default", "after-member-loss", "x");
                      }),
              TSK_OK)
        << h;
  }
}

// deleteinstance of SC on its owner c: the decommissioned marker reaches
// every host, c deletes the store's data, and the marker is gone after.
TEST_F(ClusterTest, DeleteInstancePublishesTheMarkerToEveryHost) {
  const std::string sc = Env("STORE_C");
  std::string out;
  const std::string sock = dir_->path() + "/c/sock";
  ASSERT_EQ(OnHost("exec", 'c',
                   ShellQuote(KOLM_BINARY_DIR "/kolmtool") + " -s " + ShellQuote(sock) + " -c " +
                       ShellQuote("deleteinstance -uuid=" + sc),
                   &out),
            0)
      << out;
  for (char h : {'a', 'b', 'c'}) {
    EXPECT_TRUE(WaitForLog(h, "CNTRLR: DECOMMISSIONED published for " + sc, 0, 20)) << h;
  }
  EXPECT_TRUE(WaitForLog('c', "MNGR: " + sc + ": KOLM_DECOMMISSIONED was deleted.", 0, 20));
  EXPECT_NE(access((dir_->path() + "/stores/" + sc).c_str(), F_OK), 0)
      << "the store's file is left";
  ASSERT_EQ(OnHost("exec", 'a',
                   "env ETCDCTL_API=3 etcdctl --endpoints " + Env("ENDPOINTS") +
                       " get --keys-only /kolm/e/48/" + sc,
                   &out),
            0)
      << out;
  EXPECT_EQ(out.find(sc), std::string::npos) << out;
}

// Two etcd members killed: no quorum, so every host's lease goes unconfirmed
// and it fences its stores; no store moves to another host. One member
// back: every host turns on again, each store starts again on one host and
// takes writes.
TEST_F(ClusterTest, TwoEtcdMembersLostThenOneBackKeepsOneOwnerPerStore) {
  const std::map<char, std::string> own = {
      {'a', Env("STORE_A")}, {'b', Env("STORE_B")}, {'c', Env("STORE_C")}};
  // A 9P writer on SA through a's proxy all along.
  StartWriter('a', own.at('a') + ":default", "quorum", "writer-a");
  ASSERT_TRUE(WaitForAckAfter("writer-a", 0, 20)) << ReadWholeFile(dir_->path() + "/writer-a.err");
  std::map<char, size_t> from;
  for (char h : {'a', 'b', 'c'}) {
    from[h] = Log(h).size();
  }
  std::string out;
  ASSERT_EQ(OnHost("etcd-kill", 'b', "", &out), 0) << out;
  ASSERT_EQ(OnHost("etcd-kill", 'c', "", &out), 0) << out;
  for (char h : {'a', 'b', 'c'}) {
    EXPECT_TRUE(WaitForLog(h, "DISCO: lease lost: fencing 1 stores", from[h], 20)) << h;
  }
  const double fenced = Now();
  // Writes through the control socket fail while every store is fenced.
  for (const auto& [h, store] : own) {
    const std::string sock = dir_->path() + "/" + std::string(1, h) + "/sock";
    EXPECT_EQ(OnHost("exec", h,
                     ShellQuote(KOLM_BINARY_DIR "/kolmtool") + " -s " + ShellQuote(sock) + " -r " +
                         store + " -c 'touch no-quorum' -c 'write -inputStr=v no-quorum'",
                     &out),
              1)
        << h << ": " << out;
  }
  std::map<char, size_t> back;
  for (char h : {'a', 'b', 'c'}) {
    back[h] = Log(h).size();
  }
  const double restored = Now();
  ASSERT_EQ(OnHost("etcd-start", 'b', "", &out), 0) << out;
  for (char h : {'a', 'b', 'c'}) {
    EXPECT_TRUE(WaitForLog(h, "DISCO: LODEX turned on", back[h], 30)) << h;
  }
  // Each store starts again on one host: its own, or c for SB should b's
  // lease have ended meanwhile.
  for (const auto& [h, store] : own) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int started = 0;
    while (started == 0 && std::chrono::steady_clock::now() < end) {
      for (char on : {'a', 'b', 'c'}) {
        started +=
            Log(on).find("SERVER: " + store + ": started -- ", back[on]) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(started, 1) << h << "'s store";
  }
  ASSERT_EQ(OnHost("exec", 'a',
                   "env ETCDCTL_API=3 etcdctl --endpoints " + Env("ENDPOINTS") +
                       " get --keys-only --prefix /kolm/e/13/",
                   &out),
            0)
      << out;
  for (const auto& [h, store] : own) {
    EXPECT_NE(out.find("/kolm/e/13/" + store), std::string::npos) << h << ": " << out;
  }
  // Writes to every store through a's proxy, wherever it now runs.
  for (const auto& [h, store] : own) {
    EXPECT_EQ(Session('a',
                      [&](KOLM9PClientSession& s) {
                        return WriteNewFile(s, store + ":default", "after-quorum", "x");
                      }),
              TSK_OK)
        << h << "'s store";
  }
  // The writer's requests were held, not answered, while no quorum was,
  // and were all answered once it was back: every block up to the last
  // acknowledged one was acknowledged.
  EXPECT_TRUE(WaitForAckAfter("writer-a", restored, 30));
  StopWriters();
  const std::vector<Reply> replies = Replies("writer-a");
  std::map<uint32_t, bool> acked;
  uint32_t last = 0;
  for (const Reply& r : replies) {
    EXPECT_FALSE(r.ack && r.received > fenced && r.received < restored)
        << "block " << r.block << " acknowledged without a quorum";
    acked[r.block] = r.ack;
    if (r.ack) {
      last = std::max(last, r.block);
    }
  }
  bool heldAcrossTheLoss = false;
  for (const Reply& r : replies) {
    heldAcrossTheLoss |= r.ack && r.sent < fenced && r.received > restored;
  }
  EXPECT_TRUE(heldAcrossTheLoss) << "no request was pending across the loss";
  for (uint32_t i = 0; i <= last; i++) {
    EXPECT_TRUE(acked[i]) << "block " << i << " was not acknowledged";
  }
  EXPECT_EQ(ReadBack('a', own.at('a') + ":default", "quorum", "writer-a"), "");
}

// b's link cut while writers in a and b write SB (b's) through their own
// proxies: b fences its store before c, the other host that lists SB,
// starts it, so that nothing b acknowledged came after c took the store
// (one clock: every process is on this machine). After the heal b's writer
// goes on through c; every acknowledged write of both reads back and the
// store checks clean.
TEST_F(ClusterTest, CutOwnerFencesBeforeTheNextOwnerStarts) {
  const std::string sb = Env("STORE_B");
  StartWriter('a', sb + ":default", "from-a", "writer-a");
  StartWriter('b', sb + ":default", "from-b", "writer-b");
  ASSERT_TRUE(WaitForAckAfter("writer-a", 0, 20)) << ReadWholeFile(dir_->path() + "/writer-a.err");
  ASSERT_TRUE(WaitForAckAfter("writer-b", 0, 20)) << ReadWholeFile(dir_->path() + "/writer-b.err");
  const size_t fromB = Log('b').size();
  const size_t fromC = Log('c').size();
  std::string out;
  ASSERT_EQ(OnHost("cut", 'b', "", &out), 0) << out;
  double taken = 0;
  ASSERT_NO_FATAL_FAILURE(TakenAfterFence(sb, fromB, fromC, 30, &taken));
  // b refuses writes through its control socket too.
  EXPECT_EQ(OnHost("exec", 'b',
                   ShellQuote(KOLM_BINARY_DIR "/kolmtool") + " -s " +
                       ShellQuote(dir_->path() + "/b/sock") + " -r " + sb +
                       " -c 'touch cut-off' -c 'write -inputStr=v cut-off'",
                   &out),
            1)
      << out;
  // a's writer goes on through c.
  EXPECT_TRUE(WaitForAckAfter("writer-a", taken, 30));
  const double healed = Now();
  ASSERT_EQ(OnHost("heal", 'b', "", &out), 0) << out;
  EXPECT_TRUE(WaitForAckAfter("writer-b", healed, 30)) << Log('b').substr(fromB);
  StopWriters();
  // b's writer had no acknowledgement between c's start and the heal: b
  // acknowledged nothing after c took the store, and nothing reached c
  // from b before the heal.
  for (const Reply& r : Replies("writer-b")) {
    EXPECT_FALSE(r.ack && r.received >= taken && r.received <= healed)
        << "b acknowledged block " << r.block << " at " << std::fixed << r.received
        << ", c started the store at " << taken;
  }
  EXPECT_EQ(ReadBack('a', sb + ":default", "from-a", "writer-a"), "");
  EXPECT_EQ(ReadBack('a', sb + ":default", "from-b", "writer-b"), "");
  const std::string fsck = Fsck('c', sb);
  EXPECT_NE(fsck.find("FSCK completed with status: Success"), std::string::npos) << fsck;
}

// b, SB's owner, stopped (SIGSTOP) for two lease lengths while a's writer
// writes SB through a's proxy: b's lease ends, c claims SB but finds the
// store lock held ("store in use by another process") and waits. Once
// continued, b finds its lease lost and fences before it writes again; c
// starts SB after that, and a's writer goes on through c.
TEST_F(ClusterTest, StoppedOwnerFencesBeforeTheNextOwnerStarts) {
  const std::string sb = Env("STORE_B");
  StartWriter('a', sb + ":default", "from-a", "writer-a");
  ASSERT_TRUE(WaitForAckAfter("writer-a", 0, 20)) << ReadWholeFile(dir_->path() + "/writer-a.err");
  const size_t fromB = Log('b').size();
  const size_t fromC = Log('c').size();
  std::string out;
  ASSERT_EQ(OnHost("stop", 'b', "", &out), 0) << out;
  EXPECT_TRUE(WaitForLog('c', "CNTRLR: " + sb + ": store in use by another process", fromC, 20));
  // Two lease lengths in all.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const double continued = Now();
  ASSERT_EQ(OnHost("cont", 'b', "", &out), 0) << out;
  double taken = 0;
  ASSERT_NO_FATAL_FAILURE(TakenAfterFence(sb, fromB, fromC, 40, &taken));
  // b's server ended before c's started.
  const double ended = LogTime('b', "SERVER: " + sb + ": exit done.", fromB);
  EXPECT_GT(ended, 0) << Log('b').substr(fromB);
  EXPECT_LE(ended, taken);
  EXPECT_TRUE(WaitForAckAfter("writer-a", taken, 30));
  StopWriters();
  // Nothing was acknowledged from b's continuing to c's start.
  for (const Reply& r : Replies("writer-a")) {
    EXPECT_FALSE(r.ack && r.received >= continued && r.received <= taken)
        << "block " << r.block << " acknowledged at " << std::fixed << r.received;
  }
  EXPECT_EQ(ReadBack('a', sb + ":default", "from-a", "writer-a"), "");
  const std::string fsck = Fsck('c', sb);
  EXPECT_NE(fsck.find("FSCK completed with status: Success"), std::string::npos) << fsck;
}

}  // namespace
