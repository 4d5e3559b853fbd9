// The serving program as a child process, driven through our own X-dialect
// client over loopback TCP: a tree made and read back by name (a listing,
// sizes, contents, a directory of 200 names, a 1 MiB file across a restart),
// the conversation read back by tshark from a capture the test writes from
// the bytes it sent and received (the stock 9P dissector for the Linux
// dialect's messages, a Lua dissector of ours for TWALKX and RWALKX, which
// the stock one passes over), and writes through a snapshot refused.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kolm/p9/wire/p9_client_session.h"
#include "kolm/p9/wire/p9_codec.h"
#include "kolm/runtime/fiber.h"
#include "tests/p9/capture_writer.h"
#include "tests/p9/serve_process.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using p9srvtest::ServeProcess;

constexpr uint32_t kMsize = 65536;
constexpr uint32_t kFileMode = 0100644;
constexpr uint32_t kDirMode = 040755;
constexpr uint32_t kRoot = 1;
// Largest TWRITE and TREAD payloads at kMsize.
constexpr uint32_t kWriteChunk = kMsize - 23;
constexpr uint32_t kReadChunk = kMsize - 11;

std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

class P9EndToEndTest : public FiberRuntimeTest {
 protected:
  void SetUp() override {
    FiberRuntimeTest::SetUp();
    ASSERT_TRUE(serve_.Start(dir_.path())) << serve_.Log();
    root_ = ServeProcess::RootText(dir_.path());
    ASSERT_FALSE(root_.empty());
  }

  // A session on the serving program with the store's default volume
  // attached as fid kRoot.
  // With `capture`, the session's frames from its version exchange on.
  std::unique_ptr<KOLM9PClientSession> Open(KOLM9PClientSession::Capture* capture = nullptr,
                                            const std::string& aname = "") {
    const int fd = serve_.Connect();
    EXPECT_GE(fd, 0);
    if (fd < 0) {
      return nullptr;
    }
    auto s = std::make_unique<KOLM9PClientSession>(fd, false);
    s->SetCapture(capture);
    EXPECT_EQ(s->Start(kMsize), TSK_OK);
    EXPECT_EQ(s->msize(), kMsize);
    EXPECT_EQ(s->Attach(kRoot, aname.empty() ? root_ + ":default" : aname), TSK_OK);
    return s;
  }

  // Writes `data` into the open fid in the largest TWRITEs.
  static void WriteAll(KOLM9PClientSession* s, uint32_t fid, const std::string& data) {
    for (size_t off = 0; off < data.size(); off += kWriteChunk) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kWriteChunk, data.size() - off));
      uint32_t written = 0;
      ASSERT_EQ(s->Write(fid, off, data.data() + off, n, &written), TSK_OK) << off;
      ASSERT_EQ(written, n);
    }
  }
  // Reads the file of fid from 0 to its end.
  static std::string ReadAll(KOLM9PClientSession* s, uint32_t fid) {
    std::string out;
    for (;;) {
      std::string part;
      EXPECT_EQ(s->Read(fid, out.size(), kReadChunk, &part), TSK_OK);
      if (part.empty()) {
        return out;
      }
      out += part;
    }
  }
  // A file made under the directory fid through a clone of it.
  static void MakeFile(KOLM9PClientSession* s, uint32_t dir, uint32_t fid, const std::string& name,
                       const std::string& data) {
    ASSERT_EQ(s->Walk(dir, fid, {}), TSK_OK);
    ASSERT_EQ(s->Create(fid, name, kFileMode, O_RDWR), TSK_OK) << name;
    WriteAll(s, fid, data);
    ASSERT_EQ(s->Clunk(fid), TSK_OK);
  }
  static std::vector<std::string> List(KOLM9PClientSession* s, uint32_t dir, uint32_t fid) {
    std::vector<std::string> names;
    EXPECT_EQ(s->Walk(dir, fid, {}), TSK_OK);
    EXPECT_EQ(s->Open(fid, O_RDONLY), TSK_OK);
    EXPECT_EQ(s->ReadDirNames(fid, &names), TSK_OK);
    EXPECT_EQ(s->Clunk(fid), TSK_OK);
    return names;
  }

  TempDir dir_;
  ServeProcess serve_{dir_.path()};
  std::string root_;
};

uint64_t LE64At(const uint8_t* p) {
  return P9GetLE32(p) | static_cast<uint64_t>(P9GetLE32(p + 4)) << 32;
}

std::string Hex(const std::string& bytes) {
  std::string out;
  char h[3];
  for (unsigned char c : bytes) {
    snprintf(h, sizeof h, "%02x", c);
    out += h;
  }
  return out;
}

// The rows of `cmd` with these fields, each split at '|'.
std::vector<std::vector<std::string>> Tshark(const std::string& cmd,
                                             const std::vector<std::string>& fields) {
  std::string full = cmd + " -T fields -E separator='|'";
  for (const std::string& f : fields) {
    full += " -e " + f;
  }
  std::istringstream in(p9test::RunCapture(full + " 2>/dev/null"));
  std::vector<std::vector<std::string>> rows;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> row;
    std::istringstream parts(line);
    for (std::string part; std::getline(parts, part, '|');) {
      row.push_back(part);
    }
    row.resize(fields.size());
    rows.push_back(row);
  }
  return rows;
}

// TWALKX and RWALKX for tshark (one frame a segment), every other frame to
// the stock 9P dissector.
constexpr const char* kWalkXDissector = R"(
local p = Proto("kolm9px", "9P X-dialect walks")
local f_type = ProtoField.uint8("kolm9px.msgtype", "Type")
local f_tag = ProtoField.uint16("kolm9px.tag", "Tag")
local f_fid = ProtoField.uint32("kolm9px.fid", "Fid")
local f_newfid = ProtoField.uint32("kolm9px.newfid", "New fid")
local f_wname = ProtoField.string("kolm9px.wname", "Name")
local f_nwqid = ProtoField.uint16("kolm9px.nwqid", "Qids")
p.fields = {f_type, f_tag, f_fid, f_newfid, f_wname, f_nwqid}
local stock = Dissector.get("9p")
function p.dissector(tvb, pinfo, tree)
  local t = tvb:len() >= 7 and tvb(4, 1):uint() or 0
  if t ~= 86 and t ~= 87 then
    return stock:call(tvb, pinfo, tree)
  end
  local st = tree:add(p, tvb())
  st:add_le(f_type, tvb(4, 1))
  st:add_le(f_tag, tvb(5, 2))
  if t == 86 then
    st:add_le(f_fid, tvb(7, 4))
    st:add_le(f_newfid, tvb(11, 4))
    local off = 17
    for i = 1, tvb(15, 2):le_uint() do
      local len = tvb(off, 2):le_uint()
      st:add(f_wname, tvb(off + 2, len))
      off = off + 2 + len
    end
  else
    st:add_le(f_nwqid, tvb(7, 2))
  end
  return tvb:len()
end
DissectorTable.get("tcp.port"):add(564, p)
)";

std::string SubName(int i) { return "n" + std::to_string(1000 + i); }

TEST_F(P9EndToEndTest, ATreeMadeByNameReadsBackAndTsharkDecodesTheConversation) {
  const std::string big = Pattern(1 << 20, 7);
  KOLM9PClientSession::Capture capture;
  RunOnMain([&] {
    // The tree: a.txt, and sub with 200 files.
    {
      auto s = Open();
      ASSERT_NE(s, nullptr);
      MakeFile(s.get(), kRoot, 2, "a.txt", "hello\n");
      ASSERT_EQ(s->Mkdir(kRoot, "sub", kDirMode), TSK_OK);
      ASSERT_EQ(s->Walk(kRoot, 3, {"sub"}), TSK_OK);
      for (int i = 0; i < 200; i++) {
        MakeFile(s.get(), 3, 4, SubName(i), "");
      }
      s->Close();
    }
    // Read back on a new connection, captured.
    auto s = Open(&capture);
    ASSERT_NE(s, nullptr);
    std::vector<std::string> names = List(s.get(), kRoot, 2);
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a.txt", "sub"}));
    uint16_t nwqid = 0;
    ASSERT_EQ(s->Walk(kRoot, 3, {"a.txt"}, &nwqid), TSK_OK);
    EXPECT_EQ(nwqid, 1);
    P9CmdRGetAttr attr = {};
    ASSERT_EQ(s->GetAttr(3, 0x7ff, &attr), TSK_OK);
    EXPECT_EQ(static_cast<uint64_t>(attr.attr.size), 6u);
    ASSERT_EQ(s->Open(3, O_RDONLY), TSK_OK);
    std::string data;
    ASSERT_EQ(s->Read(3, 0, 100, &data), TSK_OK);
    EXPECT_EQ(data, "hello\n");
    ASSERT_EQ(s->Clunk(3), TSK_OK);
    ASSERT_EQ(s->Walk(kRoot, 4, {"sub"}), TSK_OK);
    names = List(s.get(), 4, 5);
    s->SetCapture(nullptr);
    std::vector<std::string> want = {".", ".."};
    for (int i = 0; i < 200; i++) {
      want.push_back(SubName(i));
    }
    std::sort(names.begin() + 2, names.end());
    EXPECT_EQ(names, want);

    MakeFile(s.get(), kRoot, 6, "big", big);
    s->Close();
  });

  // The 1 MiB file after a clean restart.
  ASSERT_EQ(serve_.Stop(), 0) << serve_.Log();
  ASSERT_TRUE(serve_.Start(dir_.path())) << serve_.Log();
  RunOnMain([&] {
    auto s = Open();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->Walk(kRoot, 2, {"big"}), TSK_OK);
    P9CmdRGetAttr attr = {};
    ASSERT_EQ(s->GetAttr(2, 0x7ff, &attr), TSK_OK);
    EXPECT_EQ(static_cast<uint64_t>(attr.attr.size), big.size());
    ASSERT_EQ(s->Open(2, O_RDONLY), TSK_OK);
    EXPECT_TRUE(ReadAll(s.get(), 2) == big);
    s->Close();
  });

  if (!p9test::HaveTshark()) {
    GTEST_SKIP() << "tshark is not installed (scripts/install-deps.sh installs it); "
                    "the outside-decoder check did not run";
  }
  p9test::CaptureWriter cap;
  for (const auto& [fromClient, bytes] : capture) {
    cap.Segment(fromClient, bytes);
  }
  const std::string path = dir_.File("p9.pcap");
  ASSERT_TRUE(cap.Write(path));
  if (const char* keep = getenv("KOLM_P9_PCAP_OUT")) {
    ASSERT_TRUE(cap.Write(keep));
  }
  // tshark's 9P dissector: the Linux-dialect requests and replies.
  const std::vector<std::vector<std::string>> rows =
      Tshark("tshark -n -r " + path + " -d tcp.port==564,9p",
             {"9p.msgtype", "9p.tag", "9p.fid", "9p.aname", "9p.offset", "9p.count", "data.data"});
  ASSERT_EQ(rows.size(), capture.size());
  // TWALKX and RWALKX are the X dialect's: the stock dissector passes over
  // them, and a dissector of ours in tshark's Lua reads them.
  const std::string lua = dir_.File("walkx.lua");
  std::ofstream(lua) << kWalkXDissector;
  const std::vector<std::vector<std::string>> walks =
      Tshark("tshark -n -r " + path + " -X lua_script:" + lua,
             {"kolm9px.msgtype", "kolm9px.tag", "kolm9px.fid", "kolm9px.newfid", "kolm9px.wname",
              "kolm9px.nwqid"});
  ASSERT_EQ(walks.size(), capture.size());

  std::map<uint8_t, int> decoded;
  std::vector<std::string> walkedNames;
  for (size_t i = 0; i < capture.size(); i++) {
    SCOPED_TRACE("frame " + std::to_string(i + 1));
    const auto* b = reinterpret_cast<const uint8_t*>(capture[i].second.data());
    const uint8_t type = b[P9_TYPE_OFFSET];
    const std::string tag = std::to_string(P9GetLE16(b + 5));
    const std::vector<std::string>& r = rows[i];
    const std::vector<std::string>& w = walks[i];
    if (type == TWALKX || type == RWALKX) {
      EXPECT_EQ(r[0], "");
      EXPECT_EQ(w[0], std::to_string(type));
      EXPECT_EQ(w[1], tag);
      if (type == TWALKX) {
        EXPECT_EQ(w[2], std::to_string(P9GetLE32(b + 7)));
        EXPECT_EQ(w[3], std::to_string(P9GetLE32(b + 11)));
        walkedNames.push_back(w[4]);
      } else {
        EXPECT_EQ(w[5], std::to_string(P9GetLE16(b + 7)));
      }
      decoded[type]++;
      continue;
    }
    EXPECT_EQ(r[0], std::to_string(type));
    EXPECT_EQ(r[1], tag);
    switch (type) {
      case TATTACH:
        EXPECT_EQ(r[2], std::to_string(kRoot));
        EXPECT_EQ(r[3], root_ + ":default");
        break;
      case TREAD:
      case TREADDIR:
        EXPECT_EQ(r[2], std::to_string(P9GetLE32(b + 7)));
        EXPECT_EQ(r[4], std::to_string(LE64At(b + 11)));
        EXPECT_EQ(r[5], std::to_string(P9GetLE32(b + 19)));
        break;
      case RREAD:
      case RREADDIR:
        EXPECT_EQ(r[5], std::to_string(P9GetLE32(b + 7)));
        EXPECT_EQ(r[6], Hex(capture[i].second.substr(11)));
        break;
      default:
        continue;
    }
    decoded[type]++;
  }
  EXPECT_EQ(decoded[TATTACH], 1);
  EXPECT_EQ(decoded[TREAD], 1);
  EXPECT_EQ(decoded[RREAD], 1);
  EXPECT_GE(decoded[RREADDIR], 2);
  EXPECT_EQ(decoded[TWALKX], decoded[RWALKX]);
  EXPECT_EQ(walkedNames, (std::vector<std::string>{"", "a.txt", "sub", ""}));
}

// The synchronous client's round of one file: made by TLCREATEX, 64 KiB
// written and read back, its size, its directory's listing; then a snapshot
// made by TMKDIR in ".kolm/snapshot", whose copy of the file refuses writes
// while the live file still takes them.
TEST_F(P9EndToEndTest, AFileRoundTripsAndItsSnapshotRefusesWrites) {
  const std::string data = Pattern(64 << 10, 3);
  RunOnMain([&] {
    auto s = Open();
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->Mkdir(kRoot, "d", kDirMode), TSK_OK);
    ASSERT_EQ(s->Walk(kRoot, 2, {"d"}), TSK_OK);
    ASSERT_EQ(s->Walk(2, 3, {}), TSK_OK);
    ASSERT_EQ(s->Create(3, "f", kFileMode, O_RDWR), TSK_OK);
    WriteAll(s.get(), 3, data);
    EXPECT_TRUE(ReadAll(s.get(), 3) == data);
    P9CmdRGetAttr attr = {};
    ASSERT_EQ(s->GetAttr(3, 0x7ff, &attr), TSK_OK);
    EXPECT_EQ(static_cast<uint64_t>(attr.attr.size), data.size());
    EXPECT_EQ(List(s.get(), 2, 4), (std::vector<std::string>{".", "..", "f"}));

    ASSERT_EQ(s->Walk(kRoot, 5, {".kolm", "snapshot"}), TSK_OK);
    ASSERT_EQ(s->Mkdir(5, "s1", kDirMode), TSK_OK);
    uint16_t nwqid = 0;
    ASSERT_EQ(s->Walk(5, 6, {"s1", "d", "f"}, &nwqid), TSK_OK);
    EXPECT_EQ(nwqid, 3);
    uint32_t written = 0;
    EXPECT_EQ(s->Write(6, 0, "x", 1, &written), KOLMWrapErrno(EACCES));
    EXPECT_EQ(s->Open(6, O_RDONLY), TSK_OK);
    EXPECT_TRUE(ReadAll(s.get(), 6) == data);
    ASSERT_EQ(s->Write(3, 0, "x", 1, &written), TSK_OK);
    EXPECT_EQ(written, 1u);
    std::string first;
    ASSERT_EQ(s->Read(6, 0, 1, &first), TSK_OK);
    EXPECT_EQ(first, data.substr(0, 1));
    s->Close();
  });
}

}  // namespace
