// Request sequences decoded from the input, run through a P9Conn on a
// scratch store: attaches, walks, creates, mkdirs (snapshots and volumes
// too), device nodes, links, unlinks, renames ("@delete" too) and clunks
// over four fids and a small table of names, tags and client UUIDs. A
// request may fail with any errno; nothing may crash, and once the
// connection has exited no volume is left open beyond the fuzzer's own
// handles and no object of those handles' snapshots has an open reference.
//
// Input: a sequence of requests, each an operation byte and three argument
// bytes (fids, names, flags and tags are picked from them).
//
// KOLM_P9_FUZZ_VERBOSE=1 shows the server's log.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "fuzz/fuzz_store.h"
#include "fuzz/fuzz_util.h"
#include "kolm/hostlib/platform.h"
#include "kolm/manager/manager.h"
#include "kolm/p9/p9_conn.h"
#include "kolm/p9/p9_lock_table.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/fiber.h"
#include "kolm/server/server.h"
#include "kolm/storage/manager_cache.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/volume.h"

namespace {

// Sets up one manager, server and store for the whole process, then replays each input as 9P
// requests on a fresh P9Conn. RunOne turns four bytes into a request, passes it through Run to
// ProcessCmd, and records the objects the fids then name. After conn.Exit the entry point compares
// volume, snapshot, object and lock counts with what SetUp left, and aborts on a difference. The
// store is not reset between inputs, so files and snapshots made by one input are there for the
// next.
constexpr int kManager = 1;
// 64 KiB less the 7-byte 9P header (size, type and tag).
constexpr uint32_t kMaxReplyBody = 65536 - 7;
// Bounds the time one input takes: bytes past the first 256 (64 requests of 4 bytes) are ignored.
constexpr size_t kMaxRequests = 64;

struct State {
  KOLMPlatform platform;
  std::unique_ptr<KOLMManager> manager;
  KOLMServer* server = nullptr;
  P9LockTable locks;
  std::string top;
  ZARNUUID volume;
  // Held open through the run: the volume cannot be deleted under the
  // fuzzer, and its objects' open counts can be read.
  VolHandle live;
  // The management volume, held open for the same reason, since a fid can name an object there
  // instead of in the test volume.
  VolHandle mgmt;
  size_t baseOpenVolumes = 0;
  std::vector<std::string> names;
  std::vector<std::string> anames;
};

State* g = nullptr;

void Fail(const char* what) {
  fprintf(stderr, "p9_requests_fuzz: %s\n", what);
  abort();
}

void QuietLog(int, const char*) {}

// Join returns only once fn has finished, so callers may capture locals by reference and read the
// results right after.
template <typename F>
void OnFiber(F fn) {
  KOLMFiber_CreateOn(kManager, std::move(fn), "p9-fuzz")->Join();
}

void RemoveScratch() { KOLMFuzzRemoveTree(g->top); }

KOLMParam StoreParam() {
  KOLMParam p;
  KOLMFuzzStoreParam(g->top, &p);
  return p;
}

// The two handles belong to the server's volumes, so they are closed before the server is stopped
// and deleted. A second call finds a null server and does nothing.
void StopServer() {
  if (g->server == nullptr) {
    return;
  }
  OnFiber([] {
    g->live.Close();
    g->mgmt.Close();
    g->server->Stop();
    delete g->server;
  });
  g->server = nullptr;
}

void SetUp() {
  TSK_ReturnStatus status =
      KOLMFuzzStartManager(&g->manager, &g->platform, [](auto fn) { OnFiber(std::move(fn)); });
  if (status != TSK_OK) {
    Fail("manager");
  }
  // Each step runs only while status is still TSK_OK, so the first failure is the one that reaches
  // the check after the fiber.
  OnFiber([&] {
    status = KOLMFuzzFormatAndStart(g->manager.get(), StoreParam(), StoreParam(), &g->server);
    if (status != TSK_OK) {
      return;
    }
    // Nothing runs in the background while an input does.
    g->server->StopAsyncTasks(false);
    g->server->CloseVolume();
    KOLMVolumeConfig config;
    config.name = "vol1";
    status = g->server->GetVolLib()->Create(config, &g->volume);
    KOLMVolLocator locator;
    locator.volUUID = g->volume;
    if (status == TSK_OK) {
      status = g->server->GetVolLib()->Open(&locator, &g->live);
    }
    uint64_t id = 0;
    for (const char* name : {"s1", "s2"}) {
      if (status == TSK_OK) {
        status = g->live.Snapshot(name, &id);
      }
    }
    KOLMVolLocator mgmt;
    mgmt.volUUID = g->server->GetMgmtVolUUID();
    if (status == TSK_OK) {
      status = g->server->GetVolLib()->Open(&mgmt, &g->mgmt);
    }
  });
  if (status != TSK_OK) {
    Fail("store");
  }
  // Taken after both handles are open, so the count includes them and an input must bring it back
  // to exactly this number.
  g->baseOpenVolumes = g->server->GetVolLib()->NumOpenVolumes();
  const std::string vol = KOLMUUIDToString(g->volume);
  const std::string other = "a1b2c3d4-0000-4000-8000-00000000abcd";
  // Entries are picked by index modulo the list's size, so adding or reordering names changes what
  // a saved input does. The list mixes plain names, special directories, global ids, UUIDs with
  // and without a volume created here, and malformed or very long names.
  g->names = {"a",
              "b",
              "d",
              ".kolm",
              "snapshot",
              "unlinked",
              "nextSnapId",
              "s1",
              "s2",
              "..",
              ".",
              "volumes",
              "globalid",
              vol,
              other,
              "default",
              "1",
              "@delete",
              "x@clone",
              KOLMGlobalId{g->volume, 0, 2}.ToString(),
              KOLMGlobalId{g->volume, 1, 2}.ToString(),
              KOLMGlobalId{ZARNUUID{}, 0, 2}.ToString(),
              "s1^s2^0",
              "not^a^diff",
              std::string(255, 'n')};
  const std::string root = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  g->anames = {root + ":default", root, root + ":" + vol + "~1", root + ":" + other,
               "not an aname"};
  g->manager->EnableDiffFile();
}

// Runs one request; its reply is dropped.
void Run(P9Conn* conn, P9CmdDescHolder& request) {
  P9CmdDesc reply;
  conn->ProcessCmd(request.get(), kMaxReplyBody, &reply);
  P9Cmd_FreeBody(&reply);
}

// Copies at most P9_NAME_SIZE - 1 bytes and writes no terminator, so the field has to be zeroed
// beforehand.
void CopyName(char* field, const std::string& name) {
  std::memcpy(field, name.data(), std::min(name.size(), P9_NAME_SIZE - 1));
}

// The argument bytes are shared between fields. For example op 14, a 0x29, b 3, c 7 gives 14 % 13
// = 1, a walk from fid 1 to newfid 2 with tag 7 and two names, names[3] ".kolm" and names[7] "s1".
void RunOne(P9Conn* conn, uint8_t op, uint8_t a, uint8_t b, uint8_t c, std::set<uint64_t>* objIds) {
  const uint32_t fid = a & 3;
  const uint32_t other = (a >> 2) & 3;
  const std::string& name = g->names[b % g->names.size()];
  const std::string& name2 = g->names[c % g->names.size()];
  const uint16_t tag = static_cast<uint16_t>(c & 7);
  switch (op % 13) {
    case 0: {
      P9CmdDescHolder r(TATTACH, tag);
      r->body.tattach.fid = fid;
      // Bit 7 of b swaps the "no fid" value for an afid of 7, outside the four fids in use.
      r->body.tattach.afid = (b & 0x80) != 0 ? 7 : 0xFFFFFFFF;
      CopyName(r->body.tattach.aname, g->anames[b % g->anames.size()]);
      Run(conn, r);
      break;
    }
    case 1:
    case 2: {
      P9CmdDescHolder r(TWALKX, tag);
      r->body.twalk->fid = fid;
      r->body.twalk->newfid = other;
      r->body.twalk->nwname = static_cast<uint16_t>((a >> 4) % 4);
      // Three names are needed from two bytes, so the third index is their XOR; when b equals c it
      // is 0, the name "a".
      const uint8_t picks[3] = {b, c, static_cast<uint8_t>(b ^ c)};
      for (int i = 0; i < r->body.twalk->nwname; i++) {
        CopyName(r->body.twalk->wnames[i], g->names[picks[i] % g->names.size()]);
      }
      Run(conn, r);
      break;
    }
    case 3: {
      P9CmdDescHolder r(TLCREATEX, tag);
      r->body.tlcreate.fid = fid;
      CopyName(r->body.tlcreate.name, name);
      // A regular file with permissions 0644.
      r->body.tlcreate.mode = 0x81A4;
      Run(conn, r);
      break;
    }
    case 4: {
      P9CmdDescHolder r(TMKDIR, tag);
      r->body.tmkdir.dfid = fid;
      CopyName(r->body.tmkdir.name, name);
      // A directory with permissions 0755.
      r->body.tmkdir.mode = 0x41ED;
      Run(conn, r);
      break;
    }
    case 5: {
      P9CmdDescHolder r(TMKNOD, tag);
      r->body.tmknod.dfid = fid;
      CopyName(r->body.tmknod.name, name);
      // A character device with permissions 0644.
      r->body.tmknod.mode = 0x21A4;
      r->body.tmknod.major = 8;
      r->body.tmknod.minor = c;
      Run(conn, r);
      break;
    }
    case 6: {
      P9CmdDescHolder r(TSYMLINK, tag);
      r->body.tsymlink->fid = fid;
      CopyName(r->body.tsymlink->name, name);
      CopyName(r->body.tsymlink->symtgt, name2);
      Run(conn, r);
      break;
    }
    case 7: {
      P9CmdDescHolder r(TLINK, tag);
      r->body.tlink.dfid = fid;
      r->body.tlink.fid = other;
      CopyName(r->body.tlink.name, name);
      Run(conn, r);
      break;
    }
    case 8: {
      P9CmdDescHolder r(TUNLINKAT, tag);
      r->body.tunlinkat.dirfid = fid;
      CopyName(r->body.tunlinkat.name, name);
      // 0x200 is AT_REMOVEDIR; the table gives it set and clear, each with and without bit 0.
      const uint32_t flags[4] = {0, 0x200, 1, 0x201};
      r->body.tunlinkat.flags = flags[c & 3];
      Run(conn, r);
      break;
    }
    case 9: {
      P9CmdDescHolder r(TRENAMEAT, tag);
      r->body.trenameat.olddirfid = fid;
      CopyName(r->body.trenameat.oldname, name);
      r->body.trenameat.newdirfid = other;
      CopyName(r->body.trenameat.newname, name2);
      Run(conn, r);
      break;
    }
    case 10: {
      P9CmdDescHolder r(TCLUNK, tag);
      r->body.tclunk.fid = fid;
      Run(conn, r);
      break;
    }
    case 11: {
      P9CmdDescHolder r(TSETCLIENTUUID, tag);
      // Only two client UUIDs are possible, so requests often meet one that was set before.
      std::memset(r->body.tsetclientuuid.clientUUID, b & 1, P9_UUID_SIZE);
      Run(conn, r);
      break;
    }
    // Reached only for 12. The claimed tag comes from the same 0 to 7 as the other requests' tags,
    // so it can match one sent earlier.
    default: {
      P9CmdDescHolder r(TCLAIMTAGS, P9_NOTAG);
      r->body.tclaimtags->numtags = 1;
      r->body.tclaimtags->tags[0] = tag;
      Run(conn, r);
      break;
    }
  }
  // Collected after every request because a later clunk can remove the fid, and its object must
  // still be checked at the end.
  KOLMMutexGuard guard(conn->mutex);
  for (const auto& [f, desc] : conn->fids) {
    objIds->insert(desc.objId);
    objIds->insert(desc.rwObjId);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g = new State;
  if (getenv("KOLM_P9_FUZZ_VERBOSE") == nullptr) {
    Log_InitWithCustomInt(QuietLog);
  }
  g->top = KOLMFuzzScratchDir("/tmp/kolm-p9-requests-fuzz-XXXXXX");
  if (g->top.empty()) {
    Fail("mkdtemp");
  }
  // Exit handlers run in reverse order of registration, so StopServer, registered later, stops the
  // server before its files are removed.
  atexit(RemoveScratch);
  if (!KOLMFuzzStartFibersOnThread()) {
    Fail("fiber runtime");
  }
  SetUp();
  atexit(StopServer);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::set<uint64_t> objIds;
  OnFiber([&] {
    P9Conn conn;
    if (conn.Init(g->server, "fuzz", kManager, &g->locks) != TSK_OK) {
      Fail("init");
    }
    // A tail of fewer than four bytes is ignored; an empty input only sets up and exits a
    // connection.
    for (size_t i = 0; i + 4 <= size && i / 4 < kMaxRequests; i += 4) {
      RunOne(&conn, data[i], data[i + 1], data[i + 2], data[i + 3], &objIds);
    }
    conn.Exit();
  });
  VolLib* lib = g->server->GetVolLib();
  // Snapshot id 0 is the live volume, where the fuzzer's own handle accounts for the one expected
  // reference.
  if (lib->NumOpenVolumes() != g->baseOpenVolumes || lib->SnapshotRefCount(g->volume, 0) != 1 ||
      lib->SnapshotRefCount(g->server->GetMgmtVolUUID(), 0) != 1) {
    Fail("a volume entry was left open");
  }
  // The fuzzer holds no handle on a snapshot, so here the expected count is zero.
  for (uint64_t snapId = 1; snapId <= KOLMMaxSnapshotNames + 2; snapId++) {
    if (lib->SnapshotRefCount(g->volume, snapId) != 0) {
      Fail("a snapshot was left open");
    }
  }
  OnFiber([&] {
    for (uint64_t objId : objIds) {
      // The recorded ids do not say which volume they came from, so each is looked up in both.
      if (g->live.GetObjRefCount(objId) != 0 || g->mgmt.GetObjRefCount(objId) != 0) {
        Fail("an open-object reference was left");
      }
    }
  });
  // The lock table is shared by all inputs, so an entry left here would outlive its connection.
  if (g->locks.NumLockEntries() != 0) {
    Fail("a lock was left");
  }
  return 0;
}
