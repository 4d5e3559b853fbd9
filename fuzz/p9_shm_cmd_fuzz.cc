// Shared-memory commands from the input, run through HandleShmCmd on a
// P9Conn of a scratch store whose bound context maps a memfd's pages between
// guard pages: the slot bytes, the slot index and the completion ring's
// words are the machine's. A command may fail with any errno or be dropped;
// nothing may crash or touch memory outside the mappings, and a good
// command afterwards is served and published.
//
// Input: index u32, the completion ring's consumer commit u32, its reserve
// and commit words u32 each (scribbled by the machine), then the bytes of
// the command, written from the start of slot (index % kSlots) on.
//
// KOLM_P9_FUZZ_VERBOSE=1 shows the server's log.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "fuzz/fuzz_store.h"
#include "fuzz/fuzz_util.h"
#include "kolm/hostlib/platform.h"
#include "kolm/manager/manager.h"
#include "kolm/p9/p9_conn.h"
#include "kolm/p9/p9_gux_context.h"
#include "kolm/p9/p9_lock_table.h"
#include "kolm/p9/p9_shm_cmd.h"
#include "kolm/p9/p9_shm_ring.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/baton.h"
#include "kolm/runtime/fiber.h"
#include "kolm/server/server.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/volume.h"

namespace {

constexpr int kManager = 1;
constexpr uint32_t kMaxReplyBody = 65536 - 7;
// Guest pages: the ring page, the slots, then pages for buffers.
constexpr uint32_t kSlots = 4;
constexpr uint64_t kCommonFirst = 1;
constexpr uint64_t kGuestPages = kCommonFirst + kSlots + 16;
constexpr uint32_t kCapacity = 16;
constexpr uint32_t kCompletionOffset = 256;
constexpr uint32_t kRootFid = 1;
constexpr size_t kHeader = 16;

struct State {
  KOLMPlatform platform;
  std::unique_ptr<KOLMManager> manager;
  KOLMServer* server = nullptr;
  P9LockTable locks;
  std::string top;
  int memfd = -1;
  uint8_t* vm = nullptr;  // the machine's view of every guest page
  KOLMGuxContext context;
  KOLMShmPublish publish;
  KOLMShmRing ring;
  void* ringMapping = nullptr;
};

State* g = nullptr;

void Fail(const char* what) {
  fprintf(stderr, "p9_shm_cmd_fuzz: %s\n", what);
  abort();
}

void QuietLog(int, const char*) {}

template <typename F>
void OnFiber(F fn) {
  KOLMFiber_CreateOn(kManager, std::move(fn), "p9-shm-fuzz")->Join();
}

void RemoveScratch() { KOLMFuzzRemoveTree(g->top); }

void StopServer() {
  if (g->server == nullptr) {
    return;
  }
  OnFiber([] {
    g->server->Stop();
    delete g->server;
  });
  g->server = nullptr;
}

std::atomic_ref<uint32_t> CompWord(size_t at) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(g->vm + kCompletionOffset + at));
}

void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void SetUpGuest() {
  g->memfd = memfd_create("p9-shm-fuzz", MFD_CLOEXEC);
  if (g->memfd < 0 || ftruncate(g->memfd, kGuestPages * 4096) != 0) {
    Fail("memfd");
  }
  void* vm = mmap(nullptr, kGuestPages * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, g->memfd, 0);
  if (vm == MAP_FAILED) {
    Fail("mmap");
  }
  g->vm = static_cast<uint8_t*>(vm);
  Put32(g->vm + KOLMShmRingCapacity, kCapacity);
  Put32(g->vm + KOLMShmRingMask, kCapacity - 1);
  Put32(g->vm + KOLMShmRingCompletionOffset, kCompletionOffset);
  Put32(g->vm + kCompletionOffset + KOLMShmRingCapacity, kCapacity);
  Put32(g->vm + kCompletionOffset + KOLMShmRingMask, kCapacity - 1);
  g->context.SetCrossFd(fcntl(g->memfd, F_DUPFD_CLOEXEC, 0), 1);
  const uint64_t ringPage = 0;
  const uint64_t commonPage = kCommonFirst;
  void* common = nullptr;
  if (g->context.SetupSharedMem(&ringPage, 1, 4096, KOLM_SHM_FLAG_RINGS, &g->ringMapping) !=
          TSK_OK ||
      g->context.SetupSharedMem(&commonPage, 1, kSlots * 4096, KOLM_SHM_FLAG_COMMON, &common) !=
          TSK_OK) {
    Fail("shared memory");
  }
  g->ring.publish = &g->publish;
  if (KOLMShmRingCheck(g->ringMapping, 4096, &g->ring) != TSK_OK) {
    Fail("ring");
  }
}

void SetUp() {
  TSK_ReturnStatus status =
      KOLMFuzzStartManager(&g->manager, &g->platform, [](auto fn) { OnFiber(std::move(fn)); });
  if (status != TSK_OK) {
    Fail("manager");
  }
  OnFiber([&] {
    KOLMParam p;
    KOLMFuzzStoreParam(g->top, &p);
    status = KOLMFuzzFormatAndStart(g->manager.get(), p, p, &g->server);
    if (status != TSK_OK) {
      return;
    }
    g->server->StopAsyncTasks(false);
    g->server->CloseVolume();
    KOLMVolumeConfig config;
    config.name = "vol1";
    ZARNUUID volume;
    status = g->server->GetVolLib()->Create(config, &volume);
    if (status == TSK_OK) {
      g->server->SetCurrentVolume(volume, 0);
    }
  });
  if (status != TSK_OK) {
    Fail("store");
  }
  SetUpGuest();
}

uint8_t* Slot(uint32_t index) { return g->vm + (kCommonFirst + index) * 4096; }

// The machine takes everything published.
void ConsumeAll() {
  const uint32_t commit = CompWord(KOLMShmRingProducerCommit).load();
  CompWord(KOLMShmRingConsumerHead).store(commit);
  CompWord(KOLMShmRingConsumerCommit).store(commit);
}

void Attach(P9Conn* conn) {
  P9CmdDescHolder r(TATTACH, 1);
  r->body.tattach.fid = kRootFid;
  r->body.tattach.afid = 0xFFFFFFFF;
  std::snprintf(r->body.tattach.aname, P9_NAME_SIZE,
                "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0:default");
  P9CmdDesc reply;
  conn->ProcessCmd(r.get(), kMaxReplyBody, &reply);
  const bool ok = reply.type == RATTACH;
  P9Cmd_FreeBody(&reply);
  if (!ok) {
    Fail("attach");
  }
}

// TGETATTR of the root in slot 0: served, published, a directory.
void CheckGoodCommand(P9Conn* conn) {
  ConsumeAll();
  std::memset(Slot(0), 0, 4096);
  Slot(0)[P9_SHM_OP_AT] = TGETATTR;
  Put32(Slot(0) + 19, kRootFid);
  const uint64_t mask = 0x3FFF;
  std::memcpy(Slot(0) + 23, &mask, 8);
  const uint32_t before = CompWord(KOLMShmRingProducerCommit).load();
  conn->HandleShmCmd(g->ring, 0);
  const uint32_t after = CompWord(KOLMShmRingProducerCommit).load();
  if (Slot(0)[P9_SHM_DONE_AT] != 1 || Get32(Slot(0) + P9_SHM_ERRNO_AT) != 0 ||
      after != before + 1 ||
      Get32(g->vm + kCompletionOffset + KOLMShmRingEntries + 4 * (before & (kCapacity - 1))) != 0) {
    Fail("a good command was not served");
  }
  // The qid type of the reply (at 31 + 8 + 12).
  if (Slot(0)[31 + 8 + 12] != 0x80) {
    Fail("the root is not a directory");
  }
  ConsumeAll();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g = new State;
  if (getenv("KOLM_P9_FUZZ_VERBOSE") == nullptr) {
    Log_InitWithCustomInt(QuietLog);
  }
  g->top = KOLMFuzzScratchDir("/tmp/kolm-p9-shm-cmd-fuzz-XXXXXX");
  if (g->top.empty()) {
    Fail("mkdtemp");
  }
  atexit(RemoveScratch);
  if (!KOLMFuzzStartFibersOnThread()) {
    Fail("fiber runtime");
  }
  SetUp();
  atexit(StopServer);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kHeader) {
    return 0;
  }
  const uint32_t index = Get32(data);
  std::memset(Slot(0), 0, kSlots * 4096);
  const uint64_t at = static_cast<uint64_t>(index % kSlots) * 4096;
  const size_t n = std::min<size_t>(size - kHeader, kSlots * 4096 - at);
  std::memcpy(Slot(0) + at, data + kHeader, n);
  OnFiber([&] {
    P9Conn conn;
    if (conn.Init(g->server, "fuzz", kManager, &g->locks) != TSK_OK) {
      Fail("init");
    }
    {
      KOLMMutexGuard guard(conn.mutex);
      conn.vmContext = &g->context;
    }
    Attach(&conn);
    ConsumeAll();
    CompWord(KOLMShmRingConsumerCommit).store(Get32(data + 4));
    CompWord(KOLMShmRingProducerReserve).store(Get32(data + 8));
    CompWord(KOLMShmRingProducerCommit).store(Get32(data + 12));
    conn.HandleShmCmd(g->ring, index);
    // The machine's words again, from the ring's own publication state.
    CompWord(KOLMShmRingProducerCommit).store(g->publish.commit.load());
    CompWord(KOLMShmRingProducerReserve).store(g->publish.reserve.load());
    // The input may have clunked or moved the root fid.
    int err = 0;
    P9FidDesc desc;
    if (!conn.GetFidDesc(kRootFid, &desc, &err, false)) {
      Attach(&conn);
    } else if (desc.qid.type != 0x80) {
      P9CmdDescHolder clunk(TCLUNK, 2);
      clunk->body.tclunk.fid = kRootFid;
      P9CmdDesc reply;
      conn.ProcessCmd(clunk.get(), kMaxReplyBody, &reply);
      P9Cmd_FreeBody(&reply);
      Attach(&conn);
    }
    desc = P9FidDesc();
    CheckGoodCommand(&conn);
    conn.Exit();
  });
  return 0;
}
