// Fixture of the file-request tests: a started server with a real P9Server,
// a volume of its own with files made through a volume handle, and one peer
// over loopback TCP that negotiated "9P2000.X" with msize 65536. Fids are put
// into the connection's table directly (counted like an attach), and
// requests go as encoded frames through the server connection, so that the
// replies are built in the frames the connection answers with.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kolm/fs/node.h"
#include "kolm/p9/p9_conn.h"
#include "kolm/p9/wire/p9_codec.h"
#include "kolm/runtime/fiber.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/volume.h"
#include "tests/p9/p9_reply_frame.h"
#include "tests/p9/p9_server_fixture.h"

namespace p9filetest {

using p9srvtest::P9ServerTest;
using p9srvtest::Peer;

constexpr uint32_t kFileMode = 0100644;
constexpr uint32_t kDirMode = 040755;
constexpr uint16_t kNoTag = 0xffff;
constexpr uint16_t kTag = 0x21;

// A copy of a member of a packed record, for the comparison macros (which
// take references).
template <typename T>
T Val(T v) {
  return v;
}

using Reply = p9replytest::Reply;

class P9FileTest : public P9ServerTest {
 protected:
  void SetUp() override {
    P9ServerTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    lib_ = server()->GetVolLib();
    KOLMVolumeConfig config;
    config.name = "files";
    ASSERT_EQ(Fiber([&] { return lib_->Create(config, &vol_); }), TSK_OK);
    KOLMVolLocator locator = Locator(0);
    ASSERT_EQ(Fiber([&] { return lib_->Open(&locator, &h_); }), TSK_OK);
    ASSERT_EQ(Accept(&peer_, 1), TSK_OK);
    P9CmdDescHolder version(TVERSION, P9_NOTAG);
    version->body.tversion.msize = P9_MAX_MSIZE;
    std::strcpy(version->body.tversion.version, "9P2000.X");
    Reply r = Call(version.get());
    ASSERT_EQ(r.type(), RVERSION);
    ASSERT_EQ(Val(r.d()->body.tversion.msize), P9_MAX_MSIZE);
  }

  void TearDown() override {
    OnFiber([&] { h_.Close(); });
    P9ServerTest::TearDown();
  }

  KOLMVolLocator Locator(uint64_t snapId) const {
    KOLMVolLocator locator;
    locator.volUUID = vol_;
    locator.snapId = static_cast<int64_t>(snapId);
    return locator;
  }
  P9Conn& conn() { return peer_.conn->conn; }

  // The request's frame and the reply the server sends.
  std::string Encode(const P9CmdDesc* request) {
    std::vector<uint8_t> buf(P9_MAX_MSIZE + 64);
    P9Buff b{buf.data(), buf.size(), 0};
    EXPECT_EQ(P9Cmd_Serialize(request, &b), TSK_OK) << P9Cmd_TypeName(request->type);
    P9PutLE32(buf.data(), static_cast<uint32_t>(b.pos));
    return std::string(reinterpret_cast<const char*>(buf.data()), b.pos);
  }
  Reply Call(const P9CmdDesc* request) {
    peer_.Send(Encode(request));
    errno = 0;
    Reply r(peer_.ReadFrame());
    const int readErrno = errno;
    EXPECT_TRUE(r.decoded) << P9Cmd_TypeName(request->type) << ": a reply of " << r.bytes->size()
                           << " bytes, errno " << readErrno;
    EXPECT_EQ(Val(r.d()->tag), Val(request->tag));
    return r;
  }

  // Objects made through the fixture's handle.
  uint64_t MakeFile(uint64_t dir, const char* name, const std::string& data = "") {
    uint64_t id = 0;
    uint64_t inode = 0;
    EXPECT_EQ(Fiber([&] {
                TSK_ReturnStatus status = h_.CreateFile(dir, name, 0, 0, kFileMode, ZARNUUID{},
                                                        false, kNoTag, &id, &inode);
                if (status == TSK_OK && !data.empty()) {
                  KOLMFileIOInfo io;
                  io.offset = 0;
                  io.length = data.size();
                  io.buffer = const_cast<char*>(data.data());
                  status = h_.Write(id, &io, false, false);
                }
                return status;
              }),
              TSK_OK)
        << name;
    return id;
  }
  uint64_t MakeDir(uint64_t dir, const char* name) {
    uint64_t id = 0;
    uint64_t inode = 0;
    EXPECT_EQ(Fiber([&] {
                return h_.CreateDir(dir, name, 0, 0, kDirMode, ZARNUUID{}, false, kNoTag, &id,
                                    &inode);
              }),
              TSK_OK)
        << name;
    return id;
  }
  uint64_t MakeSymlink(uint64_t dir, const char* name, const char* target) {
    uint64_t id = 0;
    uint64_t inode = 0;
    EXPECT_EQ(Fiber([&] {
                return h_.SymlinkCreate(dir, name, target, 0, 0, ZARNUUID{}, false, kNoTag, &id,
                                        &inode);
              }),
              TSK_OK)
        << name;
    return id;
  }
  uint64_t Snapshot(const char* name) {
    uint64_t id = 0;
    EXPECT_EQ(Fiber([&] { return h_.Snapshot(name, &id); }), TSK_OK);
    return id;
  }
  std::string FileBytes(uint64_t objId, uint64_t length) {
    std::string out(length, '\0');
    uint64_t n = 0;
    EXPECT_EQ(Fiber([&] {
                KOLMFileIOInfo io;
                io.offset = 0;
                io.length = length;
                io.buffer = out.data();
                return h_.Read(objId, &io, &n, false, false, false);
              }),
              TSK_OK);
    out.resize(n);
    return out;
  }

  // A fid on the object as an attach or walk leaves it: the snapshot
  // counted once for it, its qid from the object's type and inode.
  void AddFid(uint32_t fid, uint64_t objId, uint64_t snapId = 0, const KOLMFidProp& prop = {},
              int qidType = -1) {
    ASSERT_EQ(Fiber([&] {
                VolHandle h;
                TSK_ReturnStatus status = conn().RefVolume(Locator(snapId), &h);
                if (status != TSK_OK) {
                  return status;
                }
                uint32_t type = 0;
                uint64_t inode = 0;
                status = h.LookupByObjId(objId, &type, &inode);
                if (status == TSK_OK) {
                  const uint8_t t = qidType >= 0 ? static_cast<uint8_t>(qidType)
                                                 : static_cast<uint8_t>(type);
                  status = conn().AddFid(fid, objId, P9Qid{inode, 1, t}, 0, h, prop, nullptr, 0);
                }
                if (status != TSK_OK) {
                  conn().UnrefVolume(h);
                }
                return status;
              }),
              TSK_OK)
        << "fid " << fid;
  }
  bool GetFid(uint32_t fid, P9FidDesc* desc) {
    bool ok = false;
    OnFiber([&] {
      int err = 0;
      ok = conn().GetFidDesc(fid, desc, &err, false);
      desc->volHandle.Close();
    });
    return ok;
  }

  // The statistics counters of the connection's fiber manager.
  std::vector<uint64_t> Counters() {
    std::vector<uint64_t> out(KOLMNumStatCounters);
    KOLMFiber_CreateOn(
        peer_.conn->mgrIndex,
        [&] {
          const uint64_t* c = KOLMGetStatCounters(-1);
          out.assign(c, c + KOLMNumStatCounters);
        },
        "counters")
        ->Join();
    return out;
  }

  VolLib* lib_ = nullptr;
  ZARNUUID vol_;
  VolHandle h_;
  Peer peer_;
};

}  // namespace p9filetest
