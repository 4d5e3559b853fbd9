// Fixture of the file-handler tests: a started server with its 9P server,
// one user volume, and two listed server connections whose P9Conns the
// tests drive directly through ProcessCmd (on fibers), as the connections'
// handler fibers would. Requests are built as descriptors; replies come back
// as a copy of the reply descriptor with its errno (0 for any reply but
// RLERROR).
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kolm/p9/p9_conn.h"
#include "kolm/p9/wire/p9_types.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/fiber_aio.h"
#include "kolm/volume/volume.h"
#include "tests/p9/p9_server_fixture.h"

namespace p9handlertest {

constexpr const char* kRootText = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
constexpr uint32_t kMaxReplyBody = 65536 - 7;

// A copy of a member of a packed record, which assertions may bind to.
template <typename T>
T Val(T v) {
  return v;
}

struct Reply {
  uint32_t err = 0;
  P9CmdDesc desc{};
};

struct WalkResult {
  uint32_t err = 0;
  uint16_t nwqid = 0;
  std::vector<P9Qid> qids;
  KOLMGlobalId globalId;
};

class P9HandlerTest : public p9srvtest::P9ServerTest {
 protected:
  void SetUp() override {
    P9ServerTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    lib_ = server()->GetVolLib();
    KOLMVolumeConfig config;
    config.name = "vol1";
    ASSERT_EQ(Fiber([&] { return lib_->Create(config, &vol_); }), TSK_OK);
    // The text commands' working volume stays closed.
    OnFiber([&] { server()->CloseVolume(); });
    ASSERT_EQ(Accept(&peer1_, 1), TSK_OK);
    ASSERT_EQ(Accept(&peer2_, 2), TSK_OK);
    c1_ = &peer1_.conn->conn;
    c2_ = &peer2_.conn->conn;
  }

  std::string VolText(const ZARNUUID& v) const { return KOLMUUIDToString(v); }
  std::string Aname(const std::string& rest) const {
    return rest.empty() ? std::string(kRootText) : std::string(kRootText) + ":" + rest;
  }

  // Runs fn on a fiber of the connection's own manager, as its handler
  // fibers run: a connection's request state is not locked.
  template <typename F>
  void OnConnFiber(P9Conn* c, F fn) {
    KOLMFiber_CreateOn(c->managerIdx, std::move(fn), "p9-test-cmd")->Join();
  }

  Reply Run(P9Conn* c, P9CmdDescHolder& request) {
    Reply r;
    OnConnFiber(c, [&] {
      P9CmdDesc reply;
      c->ProcessCmd(request.get(), kMaxReplyBody, &reply);
      r.desc = reply;
      r.desc.bodyAlloc = nullptr;
      P9Cmd_FreeBody(&reply);
    });
    r.err = r.desc.type == RLERROR ? r.desc.body.rlerror.ecode : 0;
    if (r.desc.type != RLERROR) {
      EXPECT_EQ(r.desc.type, request->type + 1);
    }
    return r;
  }

  uint32_t Attach(P9Conn* c, uint32_t fid, const std::string& aname, uint32_t afid = 0xFFFFFFFF,
                  P9Qid* qid = nullptr) {
    P9CmdDescHolder req(TATTACH, 1);
    req->body.tattach.fid = fid;
    req->body.tattach.afid = afid;
    std::strncpy(req->body.tattach.aname, aname.c_str(), P9_NAME_SIZE - 1);
    req->body.tattach.n_uname = 1000;
    Reply r = Run(c, req);
    if (qid != nullptr) {
      *qid = r.desc.body.rattach.qid;
    }
    return r.err;
  }

  WalkResult Walk(P9Conn* c, uint32_t fid, uint32_t newfid, const std::vector<std::string>& names,
                  uint16_t nwname = 0xFFFF) {
    P9CmdDescHolder req(TWALKX, 2);
    req->body.twalk->fid = fid;
    req->body.twalk->newfid = newfid;
    req->body.twalk->nwname = nwname != 0xFFFF ? nwname : static_cast<uint16_t>(names.size());
    for (size_t i = 0; i < names.size() && i < P9_MAX_WALK_ELEMS; i++) {
      std::strncpy(req->body.twalk->wnames[i], names[i].c_str(), P9_NAME_SIZE - 1);
    }
    Reply r = Run(c, req);
    WalkResult w;
    w.err = r.err;
    if (r.err == 0) {
      w.nwqid = r.desc.body.rwalkx.nwqid;
      for (uint16_t i = 0; i < w.nwqid; i++) {
        w.qids.push_back(r.desc.body.rwalkx.wqids[i]);
      }
      w.globalId = P9GetGlobalId(r.desc.body.rwalkx.globalId);
    }
    return w;
  }

  uint32_t Mkdir(P9Conn* c, uint32_t dfid, const std::string& name, uint16_t tag = 3,
                 P9Qid* qid = nullptr) {
    P9CmdDescHolder req(TMKDIR, tag);
    req->body.tmkdir.dfid = dfid;
    std::strncpy(req->body.tmkdir.name, name.c_str(), P9_NAME_SIZE - 1);
    req->body.tmkdir.mode = 0x41ED;
    Reply r = Run(c, req);
    if (qid != nullptr) {
      *qid = r.desc.body.rmkdir.qid;
    }
    return r.err;
  }

  uint32_t Create(P9Conn* c, uint32_t fid, const std::string& name, uint16_t tag = 4) {
    P9CmdDescHolder req(TLCREATEX, tag);
    req->body.tlcreate.fid = fid;
    std::strncpy(req->body.tlcreate.name, name.c_str(), P9_NAME_SIZE - 1);
    req->body.tlcreate.mode = 0x81A4;
    return Run(c, req).err;
  }

  uint32_t Unlink(P9Conn* c, uint32_t dirfid, const std::string& name, uint32_t flags,
                  uint16_t tag = 5) {
    P9CmdDescHolder req(TUNLINKAT, tag);
    req->body.tunlinkat.dirfid = dirfid;
    std::strncpy(req->body.tunlinkat.name, name.c_str(), P9_NAME_SIZE - 1);
    req->body.tunlinkat.flags = flags;
    return Run(c, req).err;
  }

  uint32_t Rename(P9Conn* c, uint32_t olddir, const std::string& oldname, uint32_t newdir,
                  const std::string& newname, uint16_t tag = 6) {
    P9CmdDescHolder req(TRENAMEAT, tag);
    req->body.trenameat.olddirfid = olddir;
    std::strncpy(req->body.trenameat.oldname, oldname.c_str(), P9_NAME_SIZE - 1);
    req->body.trenameat.newdirfid = newdir;
    std::strncpy(req->body.trenameat.newname, newname.c_str(), P9_NAME_SIZE - 1);
    return Run(c, req).err;
  }

  uint32_t Clunk(P9Conn* c, uint32_t fid) {
    P9CmdDescHolder req(TCLUNK, 7);
    req->body.tclunk.fid = fid;
    return Run(c, req).err;
  }

  uint32_t SetClient(P9Conn* c, uint8_t fill) {
    P9CmdDescHolder req(TSETCLIENTUUID, 8);
    std::memset(req->body.tsetclientuuid.clientUUID, fill, P9_UUID_SIZE);
    return Run(c, req).err;
  }

  uint32_t ClaimTags(P9Conn* c, const std::vector<uint16_t>& tags) {
    P9CmdDescHolder req(TCLAIMTAGS, 9);
    req->body.tclaimtags->numtags = static_cast<uint32_t>(tags.size());
    for (size_t i = 0; i < tags.size(); i++) {
      req->body.tclaimtags->tags[i] = tags[i];
    }
    return Run(c, req).err;
  }

  // The fid's descriptor; false for an unknown (or stale) fid. The copy's
  // handle keeps its snapshot open while the copy lives.
  bool Desc(P9Conn* c, uint32_t fid, P9FidDesc* desc, int* err = nullptr) {
    int e = 0;
    bool found = false;
    OnConnFiber(c, [&] { found = c->GetFidDesc(fid, desc, &e, false); });
    if (err != nullptr) {
      *err = e;
    }
    return found;
  }
  size_t NumFids(P9Conn* c) {
    KOLMMutexGuard guard(c->mutex);
    return c->fids.size();
  }
  // The connection's count of a volume snapshot; 0 without an entry.
  int32_t Count(P9Conn* c, const ZARNUUID& volume, uint64_t snapId = 0) {
    KOLMMutexGuard guard(c->mutex);
    auto it = c->volumes.find(P9VolumeKey{volume, snapId});
    return it == c->volumes.end() ? 0 : it->second.refCount;
  }

  // Snapshots of the live volume taken directly (ids 1, 2, ...), named.
  uint64_t TakeSnapshot(const ZARNUUID& volume, const std::string& name) {
    uint64_t id = 0;
    EXPECT_EQ(Fiber([&] {
                KOLMVolLocator locator;
                locator.volUUID = volume;
                VolHandle h;
                TSK_ReturnStatus st = lib_->Open(&locator, &h);
                if (st == TSK_OK) {
                  st = h.Snapshot(name, &id);
                }
                return st;
              }),
              TSK_OK);
    return id;
  }

  // The 64 bytes of a volume's "nextSnapId".
  std::string NextSnapIdFile(const ZARNUUID& volume) {
    std::string bytes(64, '\xff');
    EXPECT_EQ(Fiber([&] {
                KOLMVolLocator locator;
                locator.volUUID = volume;
                VolHandle h;
                TSK_ReturnStatus st = lib_->Open(&locator, &h);
                if (st != TSK_OK) {
                  return st;
                }
                KOLMFileIOInfo io;
                io.offset = 0;
                io.length = 64;
                io.buffer = bytes.data();
                uint64_t got = 0;
                st = h.Read(6, &io, &got, false, false, false);
                bytes.resize(got);
                return st;
              }),
              TSK_OK);
    return bytes;
  }

  VolLib* lib_ = nullptr;
  ZARNUUID vol_;
  p9srvtest::Peer peer1_;
  p9srvtest::Peer peer2_;
  P9Conn* c1_ = nullptr;
  P9Conn* c2_ = nullptr;
};

}  // namespace p9handlertest
