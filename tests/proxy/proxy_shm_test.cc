// The shared-memory command ring over a fake memory context (a memfd seen
// through the machine's mapping and the daemon's) and a fake command
// handler that completes each slot.

#include "kolm/proxy/proxy_shm.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kolm/p9/p9_gux_context.h"
#include "kolm/p9/wire/p9_types.h"
#include "kolm/proxy/proxy_conn.h"
#include "kolm/runtime/mutex.h"
#include "tests/p9/socket_peer.h"
#include "tests/proxy/fake_machine.h"
#include "tests/proxy/proxy_conn_fixture.h"

namespace proxytest {
namespace {

std::pair<uint8_t, uint32_t> TakeReply(KOLMProxyConn* conn) {
  KOLMMutexGuard g(conn->mutex);
  if (conn->client.sendList.empty()) {
    return {0, 0};
  }
  std::unique_ptr<KOLM9PFrame> f(&conn->client.sendList.front());
  conn->client.sendList.pop_front();
  conn->client.numSend--;
  EXPECT_EQ(f->Tag(), 0x21);
  EXPECT_EQ(f->Deserialize(), TSK_OK);
  return {f->desc.type, f->desc.type == RLERROR ? f->desc.body.rlerror.ecode : 0};
}

// A connection whose client requests the test hands in directly.
class RequestConn : public FakeStepsConn {
 public:
  using FakeStepsConn::FakeStepsConn;
  using KOLMProxyConn::HandleClientRequest;
};

std::unique_ptr<KOLM9PFrame> WireFrame(const std::string& bytes) {
  auto f = std::make_unique<KOLM9PFrame>();
  f->Alloc(static_cast<unsigned>(bytes.size()));
  memcpy(f->buf, bytes.data(), bytes.size());
  f->len = static_cast<uint32_t>(bytes.size());
  return f;
}

class ProxyShmTest : public ProxyFixture {
 protected:
  void SetUp() override {
    ProxyFixture::SetUp();
    KOLMProxyShm_SetOps(&machine);
    conn = std::make_unique<RequestConn>(&host, nullptr, "10.0.0.1", 1);
    conn->vmContextId = kWexad;
    conn->serverIsRemote = 0;
    conn->serverConnHandle = 0x55;
    conn->dialect = KOLMProxyDialect_XRS;
  }
  void TearDown() override {
    if (conn != nullptr) {
      conn->StopPolling();
      conn.reset();
    }
    KOLMProxyShm_SetOps(nullptr);
    ProxyFixture::TearDown();
  }
  std::pair<uint8_t, uint32_t> Map(uint32_t flags = P9_SHMMAP_FLAG_COMPLETION_RING,
                                   uint32_t pages = kRingPages) {
    {
      KOLMMutexGuard g(conn->mutex);
      EXPECT_EQ(conn->HandleSharedMemoryMapRequest(ShmFrame(TSHMMAP, 0x21, flags, pages)), TSK_OK);
    }
    return TakeReply(conn.get());
  }
  std::pair<uint8_t, uint32_t> Unmap() {
    {
      KOLMMutexGuard g(conn->mutex);
      EXPECT_EQ(conn->HandleSharedMemoryUnmapRequest(
                    ShmFrame(TSHMUNMAP, 0x21, P9_SHMMAP_FLAG_COMPLETION_RING, kRingPages)),
                TSK_OK);
    }
    return TakeReply(conn.get());
  }
  bool StartPolling() {
    KOLMMutexGuard g(conn->mutex);
    return conn->StartPollFiber();
  }

  FakeMachine machine;
  std::unique_ptr<RequestConn> conn;
};

TEST_F(ProxyShmTest, TheHeaderIsCheckedAtTheMap) {
  constexpr uint32_t kBytes = kRingPages * KOLMShmPageSize;
  struct Case {
    const char* what;
    uint32_t subCap, subMask, compOffset, compCap, compMask;
    std::pair<uint8_t, uint32_t> reply;
  };
  const std::pair<uint8_t, uint32_t> ok{RSHMMAP, 0};
  const std::pair<uint8_t, uint32_t> einval{RLERROR, EINVAL};
  const Case cases[] = {
      {"good", 128, 127, 1024, 64, 63, ok},
      {"capacity 48", 48, 47, 1024, 64, 63, einval},
      {"capacity 0", 0, 0xFFFFFFFF, 1024, 64, 63, einval},
      {"mask not capacity - 1", 128, 255, 1024, 64, 63, einval},
      {"completion capacity 48", 128, 127, 1024, 48, 47, einval},
      {"submission past the mapping", 4096, 4095, 1024, 64, 63, einval},
      {"completion inside the submission ring", 128, 127, 512, 64, 63, einval},
      {"completion offset unaligned", 128, 127, 1028, 64, 63, einval},
      {"completion past the mapping", 128, 127, kBytes - 128, 64, 63, einval},
      {"completion header past the mapping", 128, 127, kBytes, 64, 63, einval},
      {"completion last", 128, 127, kBytes - 448, 64, 63, ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    machine.Format(c.subCap, c.subMask, c.compOffset, c.compCap, c.compMask);
    EXPECT_EQ(Map(), c.reply);
    EXPECT_EQ(conn->HasShmRing(), c.reply == ok);
    if (conn->HasShmRing()) {
      EXPECT_EQ(Unmap(), std::make_pair(uint8_t{RSHMUNMAP}, 0u));
      EXPECT_FALSE(conn->HasShmRing());
    }
  }
}

TEST_F(ProxyShmTest, PollingNeedsALocalServerAnXRSClientAndBothRoles) {
  struct Case {
    const char* what;
    uint32_t dialect;
    uint8_t remote;
    uint32_t wexad;
    bool serverRole;
    bool daemon;
    bool starts;
  };
  const Case cases[] = {
      {"all met", KOLMProxyDialect_XRS, 0, kWexad, true, true, true},
      {"dialect XR", KOLMProxyDialect_XR, 0, kWexad, true, true, false},
      {"dialect L", KOLMProxyDialect_L, 0, kWexad, true, true, false},
      {"remote server", KOLMProxyDialect_XRS, 1, kWexad, true, true, false},
      {"context id 0", KOLMProxyDialect_XRS, 0, 0, true, true, false},
      {"proxy-only daemon", KOLMProxyDialect_XRS, 0, kWexad, false, true, false},
      {"not a daemon", KOLMProxyDialect_XRS, 0, kWexad, true, false, false},
  };
  machine.FormatGood();
  ASSERT_EQ(Map(), std::make_pair(uint8_t{RSHMMAP}, 0u));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    conn->dialect = c.dialect;
    conn->serverIsRemote = c.remote;
    conn->vmContextId = c.wexad;
    host.serverRole = c.serverRole;
    host.daemon = c.daemon;
    RunOnMain([&] {
      EXPECT_EQ(StartPolling(), c.starts);
      EXPECT_EQ(conn->pollFiber != nullptr, c.starts);
      conn->StopPolling();
    });
  }
  host.serverRole = true;
  host.daemon = true;
}

TEST_F(ProxyShmTest, MapAndUnmapFailures) {
  machine.FormatGood();
  // No ring recorded: nothing to unmap.
  EXPECT_EQ(Unmap(), std::make_pair(uint8_t{RLERROR}, uint32_t{EINVAL}));
  EXPECT_EQ(machine.unmaps.load(), 0);
  // No context for the context id.
  conn->vmContextId = 8;
  EXPECT_EQ(Map(), std::make_pair(uint8_t{RLERROR}, uint32_t{ENXIO}));
  EXPECT_EQ(machine.setups.load(), 0);
  conn->vmContextId = kWexad;
  // The mapping fails: its errno, no ring.
  machine.setupStatus = KOLMWrapErrno(ENOMEM);
  EXPECT_EQ(Map(), std::make_pair(uint8_t{RLERROR}, uint32_t{ENOMEM}));
  EXPECT_FALSE(conn->HasShmRing());
  machine.setupStatus = TSK_OK;
  // Pages without the rings map, and record nothing.
  EXPECT_EQ(Map(0, 1), std::make_pair(uint8_t{RSHMMAP}, 0u));
  EXPECT_FALSE(conn->HasShmRing());
  EXPECT_FALSE(StartPolling());
  EXPECT_EQ(Map(), std::make_pair(uint8_t{RSHMMAP}, 0u));
  EXPECT_TRUE(conn->HasShmRing());
  // A second ring while one is recorded.
  EXPECT_EQ(Map(), std::make_pair(uint8_t{RLERROR}, uint32_t{EINVAL}));
}

TEST_F(ProxyShmTest, APassTakesAtMost64Entries) {
  machine.FormatGood(128, 128);
  KOLMProxyConn::ShmRing ring;
  ASSERT_EQ(KOLMShmRingCheck(machine.vm, kRingPages * KOLMShmPageSize, &ring), TSK_OK);
  std::vector<uint32_t> published;
  for (uint32_t i = 0; i < 100; i++) {
    published.push_back(1000 + i);
  }
  machine.Submit(published);
  uint32_t head = 0;
  uint32_t out[KOLMShmRingBatch];
  bool broken = true;
  struct Pass {
    uint32_t taken;
    uint32_t consumerCommit;
  };
  const Pass passes[] = {{64, 64}, {36, 100}, {0, 100}};
  uint32_t next = 1000;
  for (const Pass& p : passes) {
    EXPECT_EQ(KOLMShmRingTake(ring, &head, out, &broken), p.taken);
    EXPECT_FALSE(broken);
    EXPECT_EQ(machine.SubConsumerCommit(), p.consumerCommit);
    for (uint32_t i = 0; i < p.taken; i++) {
      EXPECT_EQ(out[i], next++);
    }
  }
  // A commit more than the capacity ahead takes nothing.
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(machine.vm + KOLMShmRingProducerCommit))
      .store(head + 129);
  EXPECT_EQ(KOLMShmRingTake(ring, &head, out, &broken), 0u);
  EXPECT_TRUE(broken);
  EXPECT_EQ(head, 100u);
  // A capacity rewritten after the map is not believed.
  Put32(machine.vm, KOLMShmRingCapacity, 1u << 30);
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(machine.vm + KOLMShmRingProducerCommit))
      .store(head + 1000);
  EXPECT_EQ(KOLMShmRingTake(ring, &head, out, &broken), 0u);
  EXPECT_TRUE(broken);
}

TEST_F(ProxyShmTest, CommandsRunOnceAndComplete) {
  machine.FormatGood(128, 128);
  ASSERT_EQ(Map(), std::make_pair(uint8_t{RSHMMAP}, 0u));
  RunOnMain([&] {
    // Set-ups at three reconnects start one poll fiber.
    ASSERT_TRUE(StartPolling());
    KOLMFiber* first = conn->pollFiber;
    ASSERT_TRUE(StartPolling());
    ASSERT_TRUE(StartPolling());
    EXPECT_EQ(conn->pollFiber, first);
    std::vector<uint32_t> indices;
    for (uint32_t i = 0; i < 100; i++) {
      indices.push_back(i);
    }
    // Indices past the region are consumed and not run.
    indices.push_back(kSlots);
    indices.push_back(0xFFFFFFFF);
    machine.Submit(indices);
    ASSERT_TRUE(WaitUntil([&] { return machine.Completed() == 100; }));
    EXPECT_TRUE(WaitUntil([&] { return machine.SubConsumerCommit() == 102; }));
    conn->StopPolling();
    EXPECT_EQ(conn->NumPollCmds(), 0u);
    EXPECT_EQ(machine.ran.load(), 100);
    EXPECT_EQ(machine.lastHandle.load(), 0x55u);
    std::multiset<uint32_t> expected(indices.begin(), indices.end() - 2);
    EXPECT_EQ(machine.CompletedIndices(), expected);
    for (uint32_t i = 0; i < 100; i++) {
      EXPECT_EQ(machine.Done(i), 1) << i;
    }
  });
}

TEST_F(ProxyShmTest, AFullCompletionRingSetsTheDoneByteOnly) {
  machine.FormatGood(128, 4);
  ASSERT_EQ(Map(), std::make_pair(uint8_t{RSHMMAP}, 0u));
  RunOnMain([&] {
    ASSERT_TRUE(StartPolling());
    machine.Submit({10, 11, 12, 13, 14, 15});
    ASSERT_TRUE(WaitUntil([&] { return machine.ran.load() == 6; }));
    conn->StopPolling();
    for (uint32_t i = 10; i < 16; i++) {
      EXPECT_EQ(machine.Done(i), 1) << i;
    }
    // Four published, the reserve no further.
    EXPECT_EQ(machine.Completed(), 4u);
    EXPECT_EQ(Get32(machine.Completion(), KOLMShmRingProducerReserve), 4u);
    EXPECT_EQ(machine.CompletedIndices().size(), 4u);
  });
}

TEST_F(ProxyShmTest, ARemoteServerConsumesWithoutRunning) {
  machine.FormatGood();
  ASSERT_EQ(Map(), std::make_pair(uint8_t{RSHMMAP}, 0u));
  RunOnMain([&] {
    // Polling started with the server here; then it moved to another host.
    ASSERT_TRUE(StartPolling());
    {
      KOLMMutexGuard g(conn->mutex);
      conn->serverIsRemote = 1;
      conn->MarkShmRingRemote();
    }
    EXPECT_EQ(Get32(machine.vm, KOLMShmRingRemoteFlag), 1u);
    machine.Submit({1, 2, 3});
    ASSERT_TRUE(WaitUntil([&] { return machine.SubConsumerCommit() == 3; }));
    conn->StopPolling();
    EXPECT_EQ(machine.ran.load(), 0);
    EXPECT_EQ(machine.Completed(), 0u);
  });
}

// The attach of an XRS client connected to a server on another host tells
// the machine to stop using its rings; other dialects and local servers
// leave the flag.
TEST_F(ProxyShmTest, AnAttachToARemoteServerMarksTheRing) {
  struct Case {
    const char* what;
    uint32_t dialect;
    uint8_t remote;
    uint32_t flag;
  };
  const Case cases[] = {
      {"XRS, remote", KOLMProxyDialect_XRS, 1, 1},
      {"XRS, local", KOLMProxyDialect_XRS, 0, 0},
      {"XR, remote", KOLMProxyDialect_XR, 1, 0},
  };
  const std::string attach = LE32(1) + LE32(0xFFFFFFFF) + LE16(0) + LE16(0) + LE32(0);
  uint32_t queued = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    machine.FormatGood();
    ASSERT_EQ(Map(), std::make_pair(uint8_t{RSHMMAP}, 0u));
    conn->dialect = c.dialect;
    conn->serverIsRemote = c.remote;
    conn->attached = 0;
    {
      KOLMMutexGuard g(conn->mutex);
      EXPECT_EQ(conn->HandleClientRequest(WireFrame(RawFrame(TATTACH, 0x21, attach))), TSK_OK);
      EXPECT_EQ(conn->attached, 1);
      EXPECT_EQ(conn->server.numSend, ++queued) << "the attach goes on to the server";
    }
    EXPECT_EQ(Get32(machine.vm, KOLMShmRingRemoteFlag), c.flag);
    conn->attached = 0;
    EXPECT_EQ(Unmap(), std::make_pair(uint8_t{RSHMUNMAP}, 0u));
  }
}

}  // namespace
}  // namespace proxytest
