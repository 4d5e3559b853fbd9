// TFSYNC and synchronous opens through a server connection's P9Conn. With syncWrites off a
// TFSYNC on any known fid (written, opened read-only, a directory) syncs what the server
// wrote since the last sync and nothing when nothing was written; an unknown fid answers EIO
// and syncs nothing. A fid opened or created with O_SYNC or O_DSYNC has each write synced
// before its reply. With syncWrites on a TFSYNC adds no sync.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kolm/p9/p9_file_io.h"
#include "kolm/runtime/obj_handle.h"
#include "tests/p9/p9_handler_fixture.h"

namespace p9handlertest {
namespace {

constexpr uint32_t kRdOnly = 0;
constexpr uint32_t kRdWr = 02;
// Linux's O_SYNC carries the O_DSYNC bit too.
constexpr uint32_t kDSync = P9_LOPEN_DSYNC;
constexpr uint32_t kSync = P9_LOPEN_SYNC | P9_LOPEN_DSYNC;

// The store's objects: syncs run through their handles, and how many of them hold completed
// writes that no sync covered yet.
struct SyncState {
  uint64_t syncs = 0;
  size_t unsynced = 0;
};

class P9FsyncTest : public P9HandlerTest {
 protected:
  void SetUp() override {
    P9HandlerTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    syncWrites_ = server()->param_.syncWrites;
    server()->param_.syncWrites = false;
    ASSERT_EQ(Attach(c1_, 1, Aname("default")), 0u);
  }
  void TearDown() override {
    if (server() != nullptr) {
      server()->param_.syncWrites = syncWrites_;
    }
    P9HandlerTest::TearDown();
  }

  SyncState State() {
    SyncState s;
    OnFiber([&] {
      std::vector<KOLMObjHandleStruct*> handles;
      server()->ObjectHandles(&handles);
      for (KOLMObjHandleStruct* h : handles) {
        s.syncs += h->syncs.load();
        KOLMMutexGuard guard(h->syncMtx);
        if (h->completedWrites.load() != h->syncedWrites) {
          s.unsynced++;
        }
      }
    });
    return s;
  }

  uint32_t Open(uint32_t fid, uint32_t flags) {
    P9CmdDescHolder req(TLOPEN, 20);
    req->body.tlopen.fid = fid;
    req->body.tlopen.flags = flags;
    return Run(c1_, req).err;
  }
  uint32_t CreateWith(uint32_t fid, const std::string& name, uint32_t flags) {
    P9CmdDescHolder req(TLCREATEX, 21);
    req->body.tlcreate.fid = fid;
    std::strncpy(req->body.tlcreate.name, name.c_str(), P9_NAME_SIZE - 1);
    req->body.tlcreate.flags = flags;
    req->body.tlcreate.mode = 0x81A4;
    return Run(c1_, req).err;
  }
  uint32_t Write(uint32_t fid, uint64_t offset, const std::string& data) {
    P9CmdDescHolder req(TWRITE, 22);
    req->body.twrite.fid = fid;
    req->body.twrite.offset = offset;
    req->body.twrite.count = static_cast<uint32_t>(data.size());
    req->body.twrite.data = reinterpret_cast<const uint8_t*>(data.data());
    Reply r = Run(c1_, req);
    if (r.err == 0) {
      EXPECT_EQ(Val(r.desc.body.rcount.count), data.size());
    }
    return r.err;
  }
  uint32_t Fsync(uint32_t fid) {
    P9CmdDescHolder req(TFSYNC, 23);
    req->body.tfsync.fid = fid;
    return Run(c1_, req).err;
  }
  // A new file `name` in the root, its fid `fid` opened by the create.
  void NewFile(uint32_t fid, const std::string& name, uint32_t flags = kRdWr) {
    ASSERT_EQ(Walk(c1_, 1, fid, {}).err, 0u);
    ASSERT_EQ(CreateWith(fid, name, flags), 0u) << name;
  }

  bool syncWrites_ = true;
};

TEST_F(P9FsyncTest, FsyncSyncsWhatWasWrittenSinceTheLastOneOnAnyKnownFid) {
  NewFile(2, "f");
  ASSERT_EQ(Walk(c1_, 1, 3, {"f"}).err, 0u);
  ASSERT_EQ(Open(3, kRdOnly), 0u);
  ASSERT_EQ(Walk(c1_, 1, 4, {}).err, 0u);
  ASSERT_EQ(Open(4, kRdOnly | P9_LOPEN_DIRECTORY), 0u);
  struct Case {
    const char* name;
    bool writeFirst;  // a write through fid 2 before the TFSYNC
    uint32_t fid;
    uint32_t wantErrno;
    bool wantSync;
  } cases[] = {
      {"the written fid", true, 2, 0, true},
      {"the written fid, nothing written since", false, 2, 0, false},
      {"a read-only fid after a write", true, 3, 0, true},
      {"a read-only fid, nothing written since", false, 3, 0, false},
      {"an opened directory after a write", true, 4, 0, true},
      {"an unknown fid after a write", true, 99, EIO, false},
      // What the refused one left unsynced.
      {"the written fid after the refusal", false, 2, 0, true},
  };
  uint64_t offset = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.writeFirst) {
      ASSERT_EQ(Write(2, offset, std::string(8192, static_cast<char>('a' + offset / 8192))), 0u);
      offset += 8192;
    }
    const SyncState before = State();
    if (c.wantSync) {
      ASSERT_GT(before.unsynced, 0u) << "the writes were synced already";
    }
    EXPECT_EQ(Fsync(c.fid), c.wantErrno);
    const SyncState after = State();
    if (c.wantSync) {
      EXPECT_GT(after.syncs, before.syncs);
      EXPECT_EQ(after.unsynced, 0u);
    } else {
      EXPECT_EQ(after.syncs, before.syncs);
      EXPECT_EQ(after.unsynced, before.unsynced);
    }
  }
}

TEST_F(P9FsyncTest, WritesOfASynchronousFidAreEachSyncedBeforeTheirReply) {
  struct Case {
    const char* name;
    bool create;  // TLCREATEX with the flags, else TLOPEN of a file made before
    uint32_t flags;
    bool wantSync;
  } cases[] = {
      {"TLOPEN read-write", false, kRdWr, false},
      {"TLOPEN with O_DSYNC", false, kRdWr | kDSync, true},
      {"TLOPEN with O_SYNC", false, kRdWr | kSync, true},
      {"TLCREATEX read-write", true, kRdWr, false},
      {"TLCREATEX with O_DSYNC", true, kRdWr | kDSync, true},
      {"TLCREATEX with O_SYNC", true, kRdWr | kSync, true},
  };
  uint32_t fid = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "s" + std::to_string(fid);
    if (c.create) {
      NewFile(fid, name, c.flags);
    } else {
      NewFile(fid + 100, name);
      ASSERT_EQ(Clunk(c1_, fid + 100), 0u);
      ASSERT_EQ(Walk(c1_, 1, fid, {name}).err, 0u);
      ASSERT_EQ(Open(fid, c.flags), 0u);
    }
    ASSERT_EQ(Fsync(fid), 0u);  // the file's making out of the way
    for (uint64_t i = 0; i < 3; i++) {
      SCOPED_TRACE("write " + std::to_string(i));
      const SyncState before = State();
      ASSERT_EQ(Write(fid, i * 65536, std::string(65536, static_cast<char>('k' + i))), 0u);
      const SyncState after = State();
      if (c.wantSync) {
        EXPECT_GT(after.syncs, before.syncs);
        EXPECT_EQ(after.unsynced, 0u);
      } else {
        // The allocator's refill may write the physical log back (synced), but the write's
        // own data and record are left unsynced.
        EXPECT_GT(after.unsynced, 0u);
      }
    }
    // A synchronous fid's TFSYNC finds nothing left; another's syncs the writes.
    const SyncState before = State();
    EXPECT_EQ(Fsync(fid), 0u);
    const SyncState after = State();
    EXPECT_EQ(after.syncs > before.syncs, !c.wantSync);
    EXPECT_EQ(after.unsynced, 0u);
    EXPECT_EQ(Clunk(c1_, fid), 0u);
    fid++;
  }
}

TEST_F(P9FsyncTest, WithSyncWritesOnFsyncAddsNoSync) {
  server()->param_.syncWrites = true;
  NewFile(2, "f");
  ASSERT_EQ(Walk(c1_, 1, 3, {}).err, 0u);
  ASSERT_EQ(Open(3, kRdOnly | P9_LOPEN_DIRECTORY), 0u);
  for (uint32_t fid : {2u, 3u}) {
    SCOPED_TRACE("fid " + std::to_string(fid));
    ASSERT_EQ(Write(2, 0, std::string(65536, 'w')), 0u);
    ASSERT_EQ(Write(2, 65536, std::string(4096, 'x')), 0u);
    const SyncState before = State();
    EXPECT_EQ(Fsync(fid), 0u);
    EXPECT_EQ(State().syncs, before.syncs);
  }
  EXPECT_EQ(Fsync(99), static_cast<uint32_t>(EIO));
}

}  // namespace
}  // namespace p9handlertest
