// An outside decoder reads the server's replies: a connection's requests and
// the bytes the server sent back go into a capture file, which tshark's 9P
// dissector reads. Skips, saying so, without tshark.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "kolm/p9/wire/p9_codec.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/volume.h"
#include "tests/p9/codec_samples.h"
#include "tests/p9/p9_server_fixture.h"
#include "tests/p9/capture_writer.h"

namespace {

using namespace p9srvtest;
using P9ServerTsharkTest = P9ServerTest;

std::string AsString(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }
std::vector<uint8_t> AsBytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST_F(P9ServerTsharkTest, TheServersRepliesDecodeOutside) {
  if (!p9test::HaveTshark()) {
    GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh installs it); "
                    "the outside-decoder check did not run";
  }
  // Claims go through the working volume.
  KOLMVolumeConfig config;
  config.name = "claims";
  ZARNUUID volume;
  ASSERT_EQ(Fiber([&]() -> TSK_ReturnStatus { return server()->GetVolLib()->Create(config, &volume); }), TSK_OK);
  server()->SetCurrentVolume(volume, 0);
  Peer peer;
  ASSERT_EQ(Accept(&peer, 1), TSK_OK);
  std::vector<std::vector<uint8_t>> requests;
  {
    P9CmdDescHolder d(TVERSION, P9_NOTAG);
    d->body.tversion.msize = 65536;
    std::strcpy(d->body.tversion.version, "9P2000.X");
    requests.push_back(p9test::EncodeFrame(d.get()));
  }
  {
    P9CmdDescHolder d(TREAD, 3);  // no such fid
    d->body.tread.fid = 99;
    d->body.tread.offset = 0;
    d->body.tread.count = 10;
    requests.push_back(p9test::EncodeFrame(d.get()));
  }
  {
    P9CmdDescHolder d(TFLUSH, 4);  // nothing to stop
    d->body.tflush.oldtag = 77;
    requests.push_back(p9test::EncodeFrame(d.get()));
  }
  {
    P9CmdDescHolder d(TSETCLIENTUUID, 6);  // claims are the client's
    for (size_t i = 0; i < P9_UUID_SIZE; i++) {
      d->body.tsetclientuuid.clientUUID[i] = static_cast<uint8_t>(i + 1);
    }
    requests.push_back(p9test::EncodeFrame(d.get()));
  }
  {
    P9CmdDescHolder d(TCLAIMTAGS, 5);
    d->body.tclaimtags->numtags = 2;
    d->body.tclaimtags->tags[0] = 10;
    d->body.tclaimtags->tags[1] = 11;
    requests.push_back(p9test::EncodeFrame(d.get()));
  }
  p9test::CaptureWriter cap;
  for (const std::vector<uint8_t>& frame : requests) {
    ASSERT_FALSE(frame.empty());
    peer.Send(AsString(frame));
    cap.Segment(true, frame);
    const std::string reply = peer.ReadFrame();
    ASSERT_GE(reply.size(), 7u);
    cap.Segment(false, AsBytes(reply));
  }
  TempDir dir;
  const std::string path = dir.File("server.pcap");
  ASSERT_TRUE(cap.Write(path));
  if (const char* keep = getenv("KOLM_P9_PCAP_OUT")) {
    ASSERT_TRUE(cap.Write(keep));
  }

  const std::string out = p9test::RunCapture(
      "tshark -n -r " + path +
      " -d tcp.port==564,9p -T fields -E separator='|' -e 9p.msgtype -e 9p.tag -e 9p.version "
      "-e 9p.maxsize -e 9p.message_data 2>/dev/null");
  std::vector<std::string> rows;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    rows.push_back(l);
  }
  // RLERROR's ecode (9) is shown as its message data.
  const std::vector<std::string> want = {
      "100|65535|9P2000.X|65536|", "101|65535|9P2000.X|65536|",
      "116|3|||",                  "7|3|||09000000",
      "108|4|||4d00",              "109|4|||",
  };
  ASSERT_GE(rows.size(), want.size()) << out;
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(rows[i], want[i]) << "frame " << i;
  }
  // The dissector knows the dialect's own messages only by their type, in
  // its summary column: the client UUID, the claim and its empty reply.
  ASSERT_EQ(rows.size(), 10u) << out;
  const std::string info = p9test::RunCapture("tshark -n -r " + path +
                                              " -d tcp.port==564,9p -T fields -e _ws.col.Info "
                                              "2>/dev/null | tail -n 2");
  EXPECT_EQ(info, "9P Data (Message type " + std::to_string(TCLAIMTAGS) +
                      ")\n9P Data (Message type " + std::to_string(RCLAIMTAGS) + ")\n");
}

}  // namespace
