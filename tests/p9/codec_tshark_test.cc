// An outside decoder reads our frames: the codec's frames travel over a
// loopback TCP connection, the bytes received are written into a capture file
// (Ethernet, IPv4, TCP to port 564) and tshark's 9P dissector reads it back.
// Writing the capture ourselves needs no capture privileges, so the test runs
// wherever tshark is installed; without tshark it skips and says so.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kolm/p9/wire/p9_codec.h"
#include "kolm/p9/wire/p9_types.h"
#include "tests/p9/capture_writer.h"
#include "tests/p9/codec_samples.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using p9test::Bytes;
using p9test::CaptureWriter;
using p9test::HaveTshark;
using p9test::RunCapture;

// Sends `frame` over the loopback connection and returns the bytes received.
Bytes OverLoopback(int from, int to, const Bytes& frame) {
  size_t off = 0;
  while (off < frame.size()) {
    ssize_t n = send(from, frame.data() + off, frame.size() - off, 0);
    if (n <= 0) return {};
    off += static_cast<size_t>(n);
  }
  Bytes got(frame.size());
  off = 0;
  while (off < got.size()) {
    ssize_t n = recv(to, got.data() + off, got.size() - off, 0);
    if (n <= 0) return {};
    off += static_cast<size_t>(n);
  }
  return got;
}

struct Loopback {
  int client = -1;
  int server = -1;
  Loopback() {
    int lst = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (lst < 0 || bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
        listen(lst, 1) != 0 || getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (lst >= 0) close(lst);
      return;
    }
    client = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(client, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
      server = accept(lst, nullptr, nullptr);
    }
    close(lst);
  }
  ~Loopback() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
};

TEST(P9Tshark, OutsideDecoderAgreesOnOurFrames) {
  if (!HaveTshark()) {
    GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh installs it); "
                    "the outside-decoder check did not run";
  }
  Loopback lo;
  ASSERT_GE(lo.server, 0) << "no loopback TCP connection";
  TempDir dir;

  // The conversation. The dissector decodes the Linux-dialect bodies only
  // after a "9P2000.L" version exchange; our numbering and bodies of these
  // messages are the Linux dialect's.
  struct Msg {
    bool fromClient;
    uint8_t type;
    uint16_t tag;
    void (*fill)(P9CmdDesc*);
  };
  static uint8_t readData[100];
  for (int i = 0; i < 100; i++) readData[i] = uint8_t(i);
  const Msg msgs[] = {
      {true, TVERSION, P9_NOTAG,
       [](P9CmdDesc* d) {
         d->body.tversion.msize = 65536;
         std::strcpy(d->body.tversion.version, "9P2000.L");
       }},
      {false, RVERSION, P9_NOTAG,
       [](P9CmdDesc* d) {
         d->body.tversion.msize = 65536;
         std::strcpy(d->body.tversion.version, "9P2000.L");
       }},
      {true, TATTACH, 1,
       [](P9CmdDesc* d) {
         d->body.tattach.fid = 1;
         d->body.tattach.afid = 0xffffffff;
         std::strcpy(d->body.tattach.uname, "kolmuser");
         std::strcpy(d->body.tattach.aname, "/vol0");
         d->body.tattach.n_uname = 1000;
       }},
      {false, RATTACH, 1,
       [](P9CmdDesc* d) { d->body.rattach.qid = p9test::SampleQid(0x80, 7, 0xabcdef); }},
      {true, TWALK, 2,
       [](P9CmdDesc* d) {
         d->body.twalk->fid = 1;
         d->body.twalk->newfid = 2;
         d->body.twalk->nwname = 2;
         std::strcpy(d->body.twalk->wnames[0], "dir");
         std::strcpy(d->body.twalk->wnames[1], "file.bin");
       }},
      {false, RWALK, 2,
       [](P9CmdDesc* d) {
         d->body.rwalk.nwqid = 2;
         d->body.rwalk.wqids[0] = p9test::SampleQid(0x80, 1, 0x10);
         d->body.rwalk.wqids[1] = p9test::SampleQid(0, 2, 0x20);
       }},
      {true, TREAD, 3,
       [](P9CmdDesc* d) {
         d->body.tread.fid = 2;
         d->body.tread.offset = 4096;
         d->body.tread.count = 100;
       }},
      {false, RREAD, 3,
       [](P9CmdDesc* d) {
         d->body.rread.count = 100;
         d->body.rread.data = readData;
       }},
      {true, TGETATTR, 4,
       [](P9CmdDesc* d) {
         d->body.tgetattr.fid = 2;
         d->body.tgetattr.request_mask = 0x7ff;
       }},
      {false, RGETATTR, 4,
       [](P9CmdDesc* d) {
         d->body.rgetattr.valid = 0x7ff;
         d->body.rgetattr.qid = p9test::SampleQid(0, 2, 0x20);
         p9test::SampleAttr(&d->body.rgetattr.attr);
       }},
      {true, TREADDIR, 5,
       [](P9CmdDesc* d) {
         d->body.treaddir.fid = 1;
         d->body.treaddir.offset = 0;
         d->body.treaddir.count = 8168;
       }},
      {false, RREADDIR, 5,
       [](P9CmdDesc* d) {
         P9CmdRReaddir* r = d->body.rreaddir;
         r->numEntries = 2;
         r->entries[0].qid = p9test::SampleQid(0x80, 0, 0x10);
         r->entries[0].offset = 1;
         r->entries[0].type = 4;
         std::strcpy(r->entries[0].name, "dir");
         r->entries[1].qid = p9test::SampleQid(0, 0, 0x30);
         r->entries[1].offset = 2;
         r->entries[1].type = 8;
         std::strcpy(r->entries[1].name, "other.txt");
       }},
  };
  CaptureWriter cap;
  for (const Msg& m : msgs) {
    P9CmdDescHolder d(m.type, m.tag);
    m.fill(d.get());
    Bytes frame = p9test::EncodeFrame(d.get());
    ASSERT_FALSE(frame.empty()) << P9Cmd_TypeName(m.type);
    Bytes got = m.fromClient ? OverLoopback(lo.client, lo.server, frame)
                             : OverLoopback(lo.server, lo.client, frame);
    ASSERT_EQ(got, frame);
    cap.Segment(m.fromClient, got);
  }
  std::string path = dir.File("p9.pcap");
  ASSERT_TRUE(cap.Write(path));
  // For a look with other tools: KOLM_P9_PCAP_OUT=file keeps a copy.
  if (const char* keep = getenv("KOLM_P9_PCAP_OUT")) {
    ASSERT_TRUE(cap.Write(keep));
  }

  const char* fields[] = {
      "9p.msgtype", "9p.tag",     "9p.fid",     "9p.maxsize", "9p.version", "9p.uname",
      "9p.aname",   "9p.uid",     "9p.newfid",  "9p.nwalk",   "9p.wname",   "9p.nqid",
      "9p.qidtype", "9p.qidvers", "9p.qidpath", "9p.offset",  "9p.count",   "9p.getattr.flags",
      "9p.size",    "9p.nlink",   "9p.gid",     "9p.msglen",  "data.data",
  };
  std::string cmd = "tshark -n -r " + path + " -d tcp.port==564,9p -T fields -E separator='|'";
  for (const char* f : fields) cmd += std::string(" -e ") + f;
  cmd += " 2>/dev/null";
  std::string out = RunCapture(cmd);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), std::size(msgs)) << out;

  std::string readHex;
  for (uint8_t c : readData) {
    char h[3];
    snprintf(h, sizeof(h), "%02x", c);
    readHex += h;
  }
  // One row per frame, the values of `fields` in order; repeated fields are
  // joined with commas. The dissector shows directory entries as data: their
  // bytes are the layout qid, offset, type, name.
  const std::string want[] = {
      "100|65535||65536|9P2000.L|||||||||||||||||21|",
      "101|65535||65536|9P2000.L|||||||||||||||||21|",
      "104|1|1|||kolmuser|/vol0|1000||||||||||||||36|",
      "105|1|||||||||||0x80|7|11259375|||||||20|",
      "110|2|1||||||2|2|dir,file.bin|||||||||||32|",
      "111|2||||||||||2|0x80,0x00|1,2|16,32|||||||35|",
      "116|3|2|||||||||||||4096|100|||||23|",
      "117|3|||||||||||||||100|||||111|" + readHex,
      "24|4|2|||||||||||||||0x00000000000007ff||||19|",
      "25|4||||||1000|||||0x00|2|32|||0x00000000000007ff|123456789|2|1001|160|",
      "40|5|1|||||||||||||0|8168|||||23|",
      "41|5|||||||||||||||60|||||71|"
      "800000000010000000000000000100000000000000040300646972"
      "000000000030000000000000000200000000000000080900" +
          std::string("6f746865722e747874"),
  };
  for (size_t i = 0; i < std::size(want); i++) {
    EXPECT_EQ(lines[i], want[i]) << "frame " << i + 1 << " (" << P9Cmd_TypeName(msgs[i].type)
                                 << ")";
  }
}

}  // namespace
