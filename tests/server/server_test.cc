/*
 * Exercises the parts of a server that work without starting it: its name and state, the reference
 * count tied to that state, the chunk registry and the choice of a fiber manager. The registry
 * tests swap the static destroy function for one that records pointers, so made-up chunks can pass
 * through insert, find and remove. A server's destructor also destroys what is still registered,
 * so the servers live inside the test bodies and end before the fixture puts the old function
 * back. The manager tests count selections and releases on the fiber runtime's I/O managers.
 */
#include "kolm/server/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kolm/runtime/fiber.h"
#include "kolm/runtime/status.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

ZARNUUID MakeUUID(uint64_t a, uint64_t b) {
  ZARNUUID uuid;
  uuid.words[0] = a;
  uuid.words[1] = b;
  return uuid;
}

std::string Text(const ZARNUUID& uuid) { return KOLMUUIDToString(uuid); }

// Counts lines, not occurrences: a line holding the text twice adds one. Captured lines keep their
// newline, so a text ending in one matches at the end of a line.
int CountLines(const std::string& text) {
  int n = 0;
  for (const std::string& line : LogCapture::Lines()) {
    n += line.find(text) != std::string::npos;
  }
  return n;
}

// Stand-ins for chunks: the registry only stores and hands back pointers.
std::vector<KOLMChunk*>& Destroyed() {
  // Lives as long as the test program, so pointers recorded by one test stay until SetUp clears
  // them. It has no lock: destroys must not run on two threads at once.
  static std::vector<KOLMChunk*> destroyed;
  return destroyed;
}

class ServerRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Destroyed().clear();
    // Saved before the replacement below; the other way round, TearDown would put the recording
    // function back.
    before_ = KOLMServer::GetChunkDestroyFn();
    KOLMServer::SetChunkDestroyFn([](KOLMChunk* chunk) { Destroyed().push_back(chunk); });
  }
  // Put back: without it no later test's chunks are freed.
  void TearDown() override { KOLMServer::SetChunkDestroyFn(before_); }

  KOLMServer::ChunkDestroyFn before_ = nullptr;

  // Gives a distinct address for each index from 0 to 15. Nothing may dereference it, as there is
  // no chunk behind it; addresses rise with the index, which the sorted comparison below uses.
  KOLMChunk* Chunk(int i) { return reinterpret_cast<KOLMChunk*>(&tokens_[i]); }

  char tokens_[16] = {};
};

TEST(ServerTest, NameIsTheUUIDText) {
  // The low byte of each word comes first in the text: a first word ending in 0100 starts the name
  // with 0001, and the sixteen bytes read 00 to 0f.
  const ZARNUUID uuid = MakeUUID(0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull);
  KOLMServer server(nullptr, KOLMParam(), uuid);
  EXPECT_STREQ(server.GetName(), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  EXPECT_EQ(server.GetUUID(), uuid);
  EXPECT_EQ(server.GetState(), KOLMServer::INIT);
  EXPECT_TRUE(server.IsHealthy());
}

TEST(ServerTest, RefCountOnlyWhileRunning) {
  LogCapture capture;
  KOLMServer server(nullptr, KOLMParam(), MakeUUID(1, 2));
  // Still in INIT: the refused call must leave the count at 0, as its caller will not drop a
  // reference.
  EXPECT_FALSE(server.IncRefCount());
  EXPECT_EQ(server.GetRefCount(), 0u);

  server.SetState(KOLMServer::RUNNING);
  EXPECT_TRUE(LogCapture::Contains(std::string("SERVER: ") + server.GetName() +
                                   ": state is RUNNING (was INIT).\n"));
  EXPECT_TRUE(server.IncRefCount());
  EXPECT_TRUE(server.IncRefCount());
  EXPECT_EQ(server.GetRefCount(), 2u);
  server.DecRefCount();

  // One of the two references is still held. STOPPING refuses new ones but lets the old one be
  // dropped, so the count can still drain from 1 to 0.
  server.SetState(KOLMServer::STOPPING);
  EXPECT_FALSE(server.IncRefCount());
  EXPECT_EQ(server.GetRefCount(), 1u);
  server.DecRefCount();
  EXPECT_EQ(server.GetRefCount(), 0u);
  // A value outside the named states gives a fixed text, not a null pointer.
  EXPECT_STREQ(KOLMServer::StateName(static_cast<KOLMServer::State>(7)), "XXX Unknown state");
}

TEST_F(ServerRegistryTest, InsertRefusesDuplicates) {
  KOLMServer server(nullptr, KOLMParam(), MakeUUID(9, 9));
  const ZARNUUID a = MakeUUID(1, 1);
  const ZARNUUID b = MakeUUID(1, 2);
  struct Case {
    ZARNUUID uuid;
    KOLMChunkIdentity identity;
    int chunk;
    bool inserted;
  };
  const Case cases[] = {
      {a, {KOLMChunkCategory_Raw, 0}, 0, true},
      {a, {KOLMChunkCategory_Raw, 0}, 1, false},  // same key
      {a, {KOLMChunkCategory_Sub, 0}, 2, true},   // other category
      {a, {KOLMChunkCategory_Sub, 2}, 3, true},   // other type
      {b, {KOLMChunkCategory_Raw, 0}, 4, true},   // other UUID
      {a, {KOLMChunkCategory_Sub, 2}, 5, false},
  };
  // Order matters: a case is refused because an earlier one took its key of UUID, category and
  // type. Chunks 0, 2, 3 and 4 go in, 1 and 5 do not, which leaves four.
  for (const Case& c : cases) {
    EXPECT_EQ(server.InsertChunk(Chunk(c.chunk), c.uuid, c.identity), c.inserted) << c.chunk;
  }
  EXPECT_EQ(server.NumChunks(), 4u);
  // Lookups find the first chunk of each key.
  for (const Case& c : cases) {
    if (c.inserted) {
      EXPECT_EQ(server.FindChunk(c.uuid, c.identity.category, c.identity.type), Chunk(c.chunk));
    }
  }
  EXPECT_EQ(server.FindChunk(a, KOLMChunkCategory_Concat, 0), nullptr);
  // The words of b swapped: a lookup has to compare them in their places.
  EXPECT_EQ(server.FindChunk(MakeUUID(2, 1), KOLMChunkCategory_Raw, 0), nullptr);
  // A refused insert does not destroy the chunk it was given; that pointer stays with the caller.
  EXPECT_TRUE(Destroyed().empty());
}

TEST_F(ServerRegistryTest, RemoveChunkTakesEveryChunkOfTheUUID) {
  LogCapture capture;
  const ZARNUUID a = MakeUUID(0x11, 0x22);
  const ZARNUUID b = MakeUUID(0x33, 0x44);
  {
    // The inner block ends this server before the last checks, so they see what its destructor
    // destroyed.
    KOLMServer server(nullptr, KOLMParam(), MakeUUID(9, 9));
    const std::string prefix = std::string("SERVER: ") + server.GetName() + ": ";
    ASSERT_TRUE(server.InsertChunk(Chunk(0), a, {KOLMChunkCategory_Raw, 0}));
    ASSERT_TRUE(server.InsertChunk(Chunk(1), a, KOLMPLogIdentity));
    ASSERT_TRUE(server.InsertChunk(Chunk(2), a,
                                   {KOLMChunkCategory_Concat, KOLMConcatChunkType_MetaPayload}));
    ASSERT_TRUE(server.InsertChunk(Chunk(3), b, {KOLMChunkCategory_Raw, 0}));

    EXPECT_EQ(server.RemoveChunk(a), TSK_OK);
    EXPECT_EQ(CountLines(prefix + "Removing all chunks w/ uuid " + Text(a) + "\n"), 1);
    // The type name of a raw chunk comes from the concat table.
    for (const char* tail : {": LLog -- raw\n", ": PLog -- sub\n", ": MetaPayload -- concat\n"}) {
      EXPECT_EQ(CountLines(prefix + "removing chunk " + Text(a) + tail), 1) << tail;
    }
    // Counted without the prefix or a UUID, so a line for the chunk of b would make it four.
    EXPECT_EQ(CountLines("removing chunk "), 3);
    std::vector<KOLMChunk*> destroyed = Destroyed();
    // The order in which one UUID's chunks are destroyed is left open, so the list is sorted
    // before comparing.
    std::sort(destroyed.begin(), destroyed.end());
    EXPECT_EQ(destroyed, (std::vector<KOLMChunk*>{Chunk(0), Chunk(1), Chunk(2)}));
    EXPECT_EQ(server.NumChunks(), 1u);
    EXPECT_EQ(server.FindChunk(a, KOLMChunkCategory_Raw, 0), nullptr);
    EXPECT_EQ(server.FindChunk(b, KOLMChunkCategory_Raw, 0), Chunk(3));

    // Nothing left of that UUID: the first line, then TSK_NOT_FOUND.
    EXPECT_EQ(server.RemoveChunk(a), TSK_NOT_FOUND);
    EXPECT_EQ(CountLines(prefix + "Removing all chunks w/ uuid " + Text(a) + "\n"), 2);
    EXPECT_EQ(CountLines("removing chunk "), 3);

    // A removed key can be registered again.
    EXPECT_TRUE(server.InsertChunk(Chunk(4), a, {KOLMChunkCategory_Raw, 0}));
  }
  // The server's end destroys what is still registered.
  EXPECT_EQ(Destroyed().size(), 5u);
  // RemoveChunk destroyed three; these two were still registered when the server ended, which
  // makes five.
  EXPECT_NE(std::find(Destroyed().begin(), Destroyed().end(), Chunk(3)), Destroyed().end());
  EXPECT_NE(std::find(Destroyed().begin(), Destroyed().end(), Chunk(4)), Destroyed().end());
}

// Eight threads offer the same 200 keys, 1600 inserts in all, and exactly one insert per key may
// win. A lookup and an insert that were not one atomic step could let two threads win the same
// key.
TEST_F(ServerRegistryTest, ConcurrentInsertKeepsOne) {
  KOLMServer server(nullptr, KOLMParam(), MakeUUID(9, 9));
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&, i] {
      for (uint64_t n = 0; n < 200; n++) {
        // The result counts as 0 or 1, so the sum is the number of successful inserts.
        wins += server.InsertChunk(Chunk(i), MakeUUID(n, 0), {KOLMChunkCategory_Raw, 0});
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(wins.load(), 200);
  EXPECT_EQ(server.NumChunks(), 200u);
  EXPECT_EQ(server.RemoveAllChunks(), TSK_OK);
  EXPECT_EQ(server.NumChunks(), 0u);
  // Destroyed once per registered key, not per pointer: the 200 entries share at most eight
  // different chunk addresses.
  EXPECT_EQ(Destroyed().size(), 200u);
}

class ServerFiberTest : public FiberRuntimeTest {};

// Selections spread over the I/O managers, least loaded first, and a release
// makes its manager the next choice.
TEST_F(ServerFiberTest, SelectFiberManagerBalances) {
  const uint32_t n = KOLMFiber_GetIOManagers();
  // Two managers at least: balancing needs a choice, and picks[3] below needs 2 * n to be 4 or
  // more.
  ASSERT_GT(n, 1u);
  KOLMParam param;
  // Lets manager 0 take part, so that all n managers share the load evenly.
  param.reserveRootManager = false;
  KOLMServer server(nullptr, param, MakeUUID(5, 5));

  std::vector<uint32_t> picks;
  for (uint32_t i = 0; i < 2 * n; i++) {
    // Alternates the two kinds of load, true for even i and false for odd i; the releases below
    // must name the same kind.
    picks.push_back(server.SelectFiberManager(i % 2 == 0));
  }
  for (uint32_t m = 0; m < n; m++) {
    EXPECT_EQ(std::count(picks.begin(), picks.end(), m), 2) << m;
  }
  // A released manager is the least loaded again; tasks and connections
  // count alike.
  const uint32_t released = picks[3];
  // Slot 3 was an odd selection, so it is released as false. It is then taken again as true, which
  // is why the loop below treats it apart.
  server.ReleaseFiberManager(released, false);
  picks[3] = server.SelectFiberManager(true);
  EXPECT_EQ(picks[3], released);
  const bool lastTask = true;
  for (uint32_t i = 0; i < picks.size(); i++) {
    server.ReleaseFiberManager(picks[i], i == 3 ? lastTask : i % 2 == 0);
  }
  // Everything given back: the next choice is the lowest index again.
  const uint32_t first = server.SelectFiberManager(true);
  EXPECT_EQ(first, 0u);
  server.ReleaseFiberManager(first, true);
}

TEST_F(ServerFiberTest, SelectFiberManagerReservesRootManager) {
  if (KOLMFiber_GetIOManagers() != 8) {
    GTEST_SKIP() << "manager 0 is reserved only with eight managers";
  }
  KOLMParam param;
  KOLMServer plain(nullptr, param, MakeUUID(6, 6));
  param.domainRoot = true;
  KOLMServer root(nullptr, param, MakeUUID(7, 7));

  std::vector<uint32_t> picks;
  // Fourteen selections are two rounds of the seven other managers. A choice by load alone would
  // reach the idle manager 0, so its absence shows the reservation.
  for (int i = 0; i < 14; i++) {
    picks.push_back(plain.SelectFiberManager(true));
    EXPECT_NE(picks.back(), 0u);
  }
  // The server with domainRoot set gets the manager that the plain one is kept away from.
  EXPECT_EQ(root.SelectFiberManager(true), 0u);
  root.ReleaseFiberManager(0, true);
  for (uint32_t m : picks) {
    plain.ReleaseFiberManager(m, true);
  }
}

}  // namespace
