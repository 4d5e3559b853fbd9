// The directory-service client of discovery on a real three-member etcd
// cluster on loopback (etcd_cluster.sh), through a wrapper that can hold the
// service off and start one watch from an old revision.

#include "kolm/manager/discovery_lodex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kolm/manager/discovery.h"
#include "kolm/manager/etcd_directory.h"
#include "kolm/manager/manager.h"
#include "kolm/policy/expr_text.h"
#include "kolm/policy/zarn_expr.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/settings.h"
#include "kolm/storage/write_fence.h"
#include "tests/manager/process_runner.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

// KOLM_SOURCE_DIR has to expand to a string literal: it is joined to the rest of the path at
// compile time, so the script is found from whatever directory the test is run in.
const std::string kScript = KOLM_SOURCE_DIR "/tests/manager/etcd_cluster.sh";

// The result is the wait status from system(), not the plain exit code. Zero means that the shell
// ran and the command exited 0, which is the one value the tests compare with.
int Sh(const std::string& command) { return system(command.c_str()); }

// Tests pass a fixed number of their own as `a` and a counter as `b`, so Uuid(7, 1) to Uuid(7, 4)
// are four entries of one test that sort in the order of `b`.
ZARNUUID Uuid(uint64_t a, uint64_t b) {
  ZARNUUID u;
  u.words[0] = a;
  u.words[1] = b;
  return u;
}

// The etcd client, held off while `gate` is clear; the next watch starts at
// `nextWatchFrom` when set; watch notifications wait while `hold` is set
// until ReleaseWatches; the lease `lostLease` counts as unconfirmed for a
// whole TTL (the clock driven past it).
class GatedDirectory : public KOLMDirectoryService {
 public:
  explicit GatedDirectory(KOLMEtcdDirectory::Config c) : etcd_(std::move(c)) {}

  // Clearing this changes the answer of IsOn() alone. Put, Get, Range and Watch still go through
  // to etcd, so a test can prepare entries while discovery believes that the service is off.
  std::atomic<bool> gate{true};
  std::atomic<int64_t> nextWatchFrom{0};
  std::atomic<bool> hold{false};
  std::atomic<int64_t> lostLease{0};
  KOLMEtcdDirectory& etcd() { return etcd_; }

  // Taking the queue and clearing `hold` happen under one lock, so a notification is either in the
  // batch taken here or finds `hold` clear and goes straight to its callback. The callbacks run
  // after the lock is dropped, in order of arrival, so one that leads to another notification does
  // not meet a mutex that this thread already holds.
  void ReleaseWatches() {
    std::vector<Held> held;
    {
      std::lock_guard<std::mutex> g(heldMutex_);
      hold = false;
      held.swap(held_);
    }
    for (Held& h : held) {
      // The pointer is into the local copy and lasts for this call. A notification that came
      // without an entry is passed on with null again, not with the default entry that filled its
      // place in the queue.
      h.cb(h.status, h.hasEntry ? &h.entry : nullptr);
    }
  }

  TSK_ReturnStatus GrantLease() override { return etcd_.GrantLease(); }
  TSK_ReturnStatus RevokeLease() override { return etcd_.RevokeLease(); }
  bool IsOn() const override { return gate.load() && etcd_.IsOn(); }
  int64_t LeaseUnconfirmedMs() const override {
    const int64_t lease = etcd_.LeaseId();
    // `lostLease` starts at 0, so without the test for 0 a client whose LeaseId() is 0 would match
    // it and count as unconfirmed for a whole TTL. Once the client holds a lease with another id
    // the match ends and etcd's own figure is returned again, with no reset by the test.
    if (lease != 0 && lease == lostLease.load()) {
      return etcd_.LeaseTtlMs();
    }
    return etcd_.LeaseUnconfirmedMs();
  }
  int64_t LeaseTtlMs() const override { return etcd_.LeaseTtlMs(); }
  TSK_ReturnStatus Put(uint8_t kind, const ZARNUUID& uuid, const std::string& value, bool onLease,
                       int64_t* revision) override {
    return etcd_.Put(kind, uuid, value, onLease, revision);
  }
  TSK_ReturnStatus CreateIfAbsent(uint8_t kind, const ZARNUUID& uuid,
                                  const std::string& value) override {
    return etcd_.CreateIfAbsent(kind, uuid, value);
  }
  TSK_ReturnStatus Get(uint8_t kind, const ZARNUUID& uuid, KOLMDirectoryEntry* entry) override {
    return etcd_.Get(kind, uuid, entry);
  }
  TSK_ReturnStatus Delete(uint8_t kind, const ZARNUUID& uuid) override {
    return etcd_.Delete(kind, uuid);
  }
  TSK_ReturnStatus Range(uint8_t kind, std::vector<KOLMDirectoryEntry>* entries,
                         int64_t* revision) override {
    return etcd_.Range(kind, entries, revision);
  }
  TSK_ReturnStatus Watch(uint8_t kind, int64_t fromRevision, KOLMDirectoryWatchCB cb,
                         uint64_t* id) override {
    // Read and cleared in one step, so a single Watch call starts at the old revision. The watch
    // that replaces it afterwards gets the revision its caller asked for.
    const int64_t from = nextWatchFrom.exchange(0);
    return etcd_.Watch(
        kind, from != 0 ? from : fromRevision,
        [this, cb = std::move(cb)](TSK_ReturnStatus status, const KOLMDirectoryEntry* entry) {
          {
            std::lock_guard<std::mutex> g(heldMutex_);
            // `hold` is read under the mutex that ReleaseWatches clears it under. Read outside, a
            // notification could see it set, then queue itself after the batch was taken and stay
            // there undelivered.
            if (hold.load()) {
              // The entry is copied, since it is handed on later, after this call has returned.
              // `hasEntry` records whether there was one, because a default entry looks no
              // different in the queue.
              held_.push_back({cb, status, entry != nullptr ? *entry : KOLMDirectoryEntry(),
                               entry != nullptr});
              return;
            }
          }
          cb(status, entry);
        },
        id);
  }
  void CancelWatch(uint64_t id) override { etcd_.CancelWatch(id); }

 private:
  struct Held {
    KOLMDirectoryWatchCB cb;
    TSK_ReturnStatus status;
    KOLMDirectoryEntry entry;
    bool hasEntry;
  };
  KOLMEtcdDirectory etcd_;
  std::mutex heldMutex_;
  std::vector<Held> held_;
};

// What a registered callback saw.
struct Seen {
  struct Event {
    TSK_ReturnStatus status;
    bool hasEntry;
    LODEXEntryHeader header;
  };
  std::mutex mutex;
  std::vector<Event> events;
  // Left null by tests that have no interest in lookups; CB then skips the hostname query.
  KOLMDiscoveryLODEX* client = nullptr;
  std::string hostnameAtClose;

  // Registered with the address of a Seen as `data`, so the Seen must outlive the registration.
  // Null entries are recorded with `hasEntry` false and a default header, so check `hasEntry`
  // before reading anything into the header.
  static TSK_ReturnStatus CB(void* data, const LODEXEntryHeader* entry, uint32_t,
                             TSK_ReturnStatus status) {
    auto* s = static_cast<Seen*>(data);
    // The lookup is made from inside the callback to show that the client still answers at the
    // moment of closing. It comes before the event is appended under the mutex, so a test that has
    // counted the TSK_CLOSED event can read `hostnameAtClose` without a lock. It also keeps the
    // mutex free while the client is called.
    if (status == TSK_CLOSED && s->client != nullptr) {
      s->hostnameAtClose = s->client->GetNodeHostname(s->client->SelfUUID());
    }
    std::lock_guard<std::mutex> g(s->mutex);
    s->events.push_back({status, entry != nullptr, entry != nullptr ? *entry : LODEXEntryHeader()});
    return TSK_OK;
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(mutex);
    return events.size();
  }
  // Returns a copy, so a test can index it while callbacks go on appending. Two calls may
  // therefore differ in length.
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> g(mutex);
    return events;
  }
  size_t CountStatus(TSK_ReturnStatus st) {
    size_t n = 0;
    for (const Event& e : Events()) {
      n += e.status == st;
    }
    return n;
  }
};

// Callers build the query anew for UnregisterCB, so a registration is found again by the content
// of the query together with the callback and its data, not by the query's address.
LODEXQuery AllOf(uint8_t kind) {
  LODEXQuery q;
  q.type = kind;
  q.matchFlags = LODEXQueryMatchAll;
  return q;
}

// A bare entry: header only.
std::string Bare(uint8_t kind, const ZARNUUID& uuid, const ZARNUUID& owner, bool healthy) {
  // `payloadLen` keeps its default, also when a caller appends a payload to the result. Code that
  // hands such bytes straight to the client as an entry has to set the length itself, as the
  // membership test does.
  LODEXEntryHeader h;
  h.uuid = uuid;
  h.owner = owner;
  h.type = kind;
  h.flags = healthy ? LODEXEntryFlagHealthy : 0;
  // The header's memory is the stored form, so the bytes have the layout of this build's
  // LODEXEntryHeader and a payload starts at sizeof(LODEXEntryHeader).
  return std::string(reinterpret_cast<const char*>(&h), sizeof(h));
}

// Each test gets a cluster and a scratch directory of its own, so entries, revisions and killed
// members of one test do not reach the next.
class DiscoveryLodexTest : public FiberRuntimeTest {
 protected:
  void SetUp() override {
    FiberRuntimeTest::SetUp();
    // A writable array, not a pointer to a literal, because mkdtemp puts the chosen name in place
    // of the X characters.
    char dir[] = "/tmp/kolm-disco-lodex-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_EQ(Sh(kScript + " start " + dir_), 0) << "no etcd cluster; see " << dir_;
    std::ifstream in(dir_ + "/endpoints");
    std::string list;
    std::getline(in, list);
    KOLMEtcdDirectory::Config c;
    size_t start = 0;
    // Splits the first line of the endpoints file at its commas. With "a,b" the first round takes
    // "a" and moves `start` to 2; the second finds no comma, takes "b" up to the end and moves
    // `start` to 4, past the size of 3, which ends the loop. An empty line gives no endpoint, and
    // a trailing comma adds no empty one.
    while (start < list.size()) {
      size_t comma = list.find(',', start);
      if (comma == std::string::npos) {
        comma = list.size();
      }
      c.endpoints.push_back(list.substr(start, comma - start));
      start = comma + 1;
    }
    // The lease tests depend on this figure: three quarters of 10 seconds is 7.5 seconds, the time
    // after which an unconfirmed lease fences the stores. A change here also moves the lower bound
    // in LosingQuorumFencesWithinTheLease.
    c.leaseTtlSec = 10;
    c.requestTimeoutMs = 3000;
    // Kept for tests that run whole KOLMDiscovery hosts, which each need an etcd client of their
    // own on the same cluster.
    config_ = c;
    directory_ = std::make_unique<GatedDirectory>(c);
  }
  void TearDown() override {
    // The client goes before the cluster is stopped, so it is not left talking to members that are
    // shutting down.
    directory_.reset();
    // The fence is reached through static calls and belongs to the process, not to a client. A
    // test that ended while fenced would otherwise leave it raised for the tests after it.
    KOLMWriteFence::Lower();
    // `dir_` is empty when mkdtemp failed in SetUp; the stop and the rm would then run without a
    // directory.
    if (!dir_.empty()) {
      Sh(kScript + " stop " + dir_);
      Sh("rm -rf " + dir_);
    }
    FiberRuntimeTest::TearDown();
  }

  std::string dir_;
  KOLMEtcdDirectory::Config config_;
  std::unique_ptr<GatedDirectory> directory_;
};

// Init is held at its wait by the closed gate while a callback is already registered. The order of
// the events is then checked as a whole: entries 1 to 3 from the first read, entry 4 from the
// watch.
TEST_F(DiscoveryLodexTest, RegisteredBeforeOnGetsNothingThenEveryEntryThenChanges) {
  LogCapture log;
  KOLMEtcdDirectory& etcd = directory_->etcd();
  for (uint64_t i = 1; i <= 3; i++) {
    // Written through etcd() directly and before the gate is closed, so the entries are older than
    // the client and can reach the callback through its first read.
    ASSERT_EQ(etcd.Put(44, Uuid(7, i), Bare(44, Uuid(7, i), {}, false), false, nullptr), TSK_OK);
  }
  directory_->gate = false;
  RunOnMain([&] {
    KOLMDiscoveryLODEX client(nullptr, directory_.get());
    Seen seen;
    ASSERT_EQ(client.RegisterCB(AllOf(44), &Seen::CB, &seen), TSK_OK);
    ZARNUUID self;
    TSK_ReturnStatus initStatus = TSK_FAILURE;
    std::atomic<bool> initDone{false};
    // Init does not return while the gate is closed, so it gets its own fiber and this one stays
    // free to look at the state and open the gate. `initStatus` is set before `initDone`, and is
    // read after the Join.
    KOLMFiber* init = KOLMFiber_CreateOn(
        -1,
        [&] {
          initStatus = client.Init(&self);
          initDone = true;
        },
        "init");
    // Without this wait the two checks below could pass merely because the new fiber had not run
    // yet.
    ASSERT_TRUE(
        WaitUntil([] { return LogCapture::Contains("DISCO: Waiting for lodex to start."); }));
    EXPECT_FALSE(initDone.load());
    EXPECT_EQ(seen.Count(), 0u);
    directory_->gate = true;
    init->Join();
    ASSERT_EQ(initStatus, TSK_OK);
    EXPECT_FALSE(self.IsNone());
    ASSERT_TRUE(WaitUntil([&] { return seen.Count() >= 3; }));
    // Put after the first three events have been seen, so it cannot be part of the first read and
    // has to come as a change, in fourth place.
    ASSERT_EQ(etcd.Put(44, Uuid(7, 4), Bare(44, Uuid(7, 4), {}, false), false, nullptr), TSK_OK);
    ASSERT_TRUE(WaitUntil([&] { return seen.Count() >= 4; }));
    const auto events = seen.Events();
    for (uint64_t i = 0; i < 4; i++) {
      EXPECT_EQ(events[i].status, TSK_OK);
      ASSERT_TRUE(events[i].hasEntry);
      EXPECT_EQ(events[i].header.uuid, Uuid(7, i + 1)) << i;
      EXPECT_EQ(events[i].header.Kind(), 44);
      EXPECT_FALSE(events[i].header.IsHealthy());  // nobody owns them
    }
    EXPECT_TRUE(LogCapture::Contains("DISCO: lodex KOLM: subscription enabled"));
    client.Exit();
  });
}

// etcd refuses a watch that starts at a revision already compacted away. The client has to answer
// by reading everything again and watching from there, so a callback sees the three entries twice
// and then the later changes.
TEST_F(DiscoveryLodexTest, AWatchPastTheCompactedHistoryGivesEveryEntryAgain) {
  LogCapture log;
  KOLMEtcdDirectory& etcd = directory_->etcd();
  int64_t old = 0;
  int64_t last = 0;
  ASSERT_EQ(etcd.Put(48, Uuid(8, 1), Bare(48, Uuid(8, 1), {}, true), false, &old), TSK_OK);
  ASSERT_EQ(etcd.Put(48, Uuid(8, 2), Bare(48, Uuid(8, 2), {}, true), false, nullptr), TSK_OK);
  ASSERT_EQ(etcd.Put(48, Uuid(8, 3), Bare(48, Uuid(8, 3), {}, true), false, &last), TSK_OK);
  // Compacting at the revision of the third Put drops the history before it, which makes `old`,
  // the revision of the first Put, too early to watch from.
  ASSERT_EQ(Sh(kScript + " compact " + dir_ + " " + std::to_string(last)), 0);
  RunOnMain([&] {
    KOLMDiscoveryLODEX client(nullptr, directory_.get());
    ZARNUUID self;
    ASSERT_EQ(client.Init(&self), TSK_OK);
    Seen seen;
    // Set after Init and directly before RegisterCB, since the first Watch call to come uses the
    // value up.
    directory_->nextWatchFrom = old;  // the subscription's watch misses history
    ASSERT_EQ(client.RegisterCB(AllOf(48), &Seen::CB, &seen), TSK_OK);
    // Three entries from the first read and three from the read after the overflow. The wait
    // accepts more than six so that a surplus event fails the exact size check below instead of
    // going unnoticed.
    ASSERT_TRUE(WaitUntil([&] { return seen.Count() >= 6; }));
    ASSERT_TRUE(WaitUntil([] {
      return LogCapture::Contains("DISCO: lodex KOLM_DECOMMISSIONED: subscription overflow");
    }));
    const auto events = seen.Events();
    ASSERT_EQ(events.size(), 6u);
    for (size_t i = 0; i < 6; i++) {
      EXPECT_EQ(events[i].status, TSK_OK);
      // For i from 0 to 5 this expects 1, 2, 3, 1, 2, 3: the second reading repeats the first in
      // the same order.
      EXPECT_EQ(events[i].header.uuid, Uuid(8, i % 3 + 1)) << i;
    }
    // The renewed watch goes on.
    ASSERT_EQ(etcd.Delete(48, Uuid(8, 2)), TSK_OK);
    ASSERT_TRUE(WaitUntil([&] { return seen.Count() >= 7; }));
    // A deletion comes as TSK_NOT_FOUND, still with a header whose uuid tells which entry went.
    EXPECT_EQ(seen.Events()[6].status, TSK_NOT_FOUND);
    EXPECT_EQ(seen.Events()[6].header.uuid, Uuid(8, 2));
    client.Exit();
  });
}

TEST_F(DiscoveryLodexTest, UnregisteredWhileSubscribedIsKeptUntilDisabled) {
  RunOnMain([&] {
    KOLMDiscoveryLODEX client(nullptr, directory_.get());
    ZARNUUID self;
    ASSERT_EQ(client.Init(&self), TSK_OK);
    Seen seen;
    seen.client = &client;
    ASSERT_EQ(client.RegisterCB(AllOf(58), &Seen::CB, &seen), TSK_OK);
    EXPECT_EQ(client.UnregisterCB(AllOf(58), &Seen::CB, &seen), TSK_OK);
    // UnregisterCB has returned TSK_OK, yet the registration still counts. It is dropped when its
    // closing event has been delivered, so `seen` must stay alive until then.
    EXPECT_EQ(client.NumRegistrations(), 1u);
    // A registration already on its way out cannot be unregistered a second time, although it is
    // still counted.
    EXPECT_EQ(client.UnregisterCB(AllOf(58), &Seen::CB, &seen), TSK_FAILURE);
    ASSERT_TRUE(WaitUntil([&] { return seen.CountStatus(TSK_CLOSED) == 1; }));
    EXPECT_EQ(client.NumRegistrations(), 0u);
    EXPECT_FALSE(seen.hostnameAtClose.empty());
    client.Exit();
  });
}

// Exit is called right after UnregisterCB, while the closing event may still be queued. There is
// no WaitUntil after it: the event must have been delivered by the time Exit returns, and the
// hostname lookup inside the callback must still have found its entry.
TEST_F(DiscoveryLodexTest, ExitDeliversWhatIsQueuedWhileLookupsStillAnswer) {
  RunOnMain([&] {
    KOLMDiscoveryLODEX client(nullptr, directory_.get());
    ZARNUUID self;
    ASSERT_EQ(client.Init(&self), TSK_OK);
    Seen seen;
    seen.client = &client;
    ASSERT_EQ(client.RegisterCB(AllOf(58), &Seen::CB, &seen), TSK_OK);
    ASSERT_EQ(client.UnregisterCB(AllOf(58), &Seen::CB, &seen), TSK_OK);
    client.Exit();
    EXPECT_EQ(seen.CountStatus(TSK_CLOSED), 1u);
    EXPECT_FALSE(seen.hostnameAtClose.empty());
  });
}

// The owner of a store is read from its kind 13 entry, and counts when that entry is healthy. The
// kind 44 entries here are all written unhealthy and without an owner, so a TSK_OK from
// ObjectExists can come from the object entry alone.
TEST_F(DiscoveryLodexTest, OwnershipComesFromAHealthyObjectEntry) {
  KOLMEtcdDirectory& etcd = directory_->etcd();
  const ZARNUUID owner = Uuid(0x55, 1);
  struct Case {
    const char* name;
    bool hasObject;
    bool healthy;
    TSK_ReturnStatus want;
  };
  const Case cases[] = {
      {"healthy owner", true, true, TSK_OK},
      {"unhealthy object entry", true, false, TSK_NOT_FOUND},
      {"no object entry", false, false, TSK_NOT_FOUND},
  };
  RunOnMain([&] {
    KOLMDiscoveryLODEX client(nullptr, directory_.get());
    ZARNUUID self;
    ASSERT_EQ(client.Init(&self), TSK_OK);
    uint64_t n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // A new store for each case, so that the object entry of one case cannot answer for the
      // next, above all for the last case, which expects none.
      const ZARNUUID store = Uuid(9, ++n);
      ASSERT_EQ(etcd.Put(44, store, Bare(44, store, {}, false), false, nullptr), TSK_OK);
      if (c.hasObject) {
        ASSERT_EQ(etcd.Put(13, store, Bare(13, store, owner, c.healthy), false, nullptr), TSK_OK);
      }
      ZARNUUID got;
      EXPECT_EQ(client.FindObjectOwner(store, &got), c.want);
      if (c.want == TSK_OK) {
        EXPECT_EQ(got, owner);
      }
      // The store root is as healthy as its owner.
      EXPECT_EQ(client.ObjectExists(store, 44), c.want);
    }
    client.Exit();
  });
}

TEST_F(DiscoveryLodexTest, StoreQueriesAndDecommissionMarkers) {
  RunOnMain([&] {
    KOLMDiscoveryLODEX client(nullptr, directory_.get());
    ZARNUUID self;
    ASSERT_EQ(client.Init(&self), TSK_OK);
    KOLMEtcdDirectory& etcd = directory_->etcd();
    const ZARNUUID mine = Uuid(0x10, 1);
    const ZARNUUID other = Uuid(0x10, 2);
    ZARNUUID root;
    EXPECT_EQ(client.FindRootMCS(&root), TSK_NOT_FOUND);
    // This call also makes the store owned by this host and available: the test writes neither an
    // owner entry nor a kind 23 entry for `mine`, yet FindObjectOwner and IsAvailable succeed on
    // it below.
    ASSERT_EQ(client.PublishRootMCS(mine, true), TSK_OK);
    ASSERT_EQ(client.PublishRootMCS(other, false), TSK_OK);
    // Another host owns `other`; this host's claim left it alone.
    ASSERT_EQ(etcd.Put(13, other, Bare(13, other, Uuid(0x77, 7), true), false, nullptr), TSK_OK);
    // A claim does not replace the healthy owner entry of another host; it reports TSK_EXISTS and
    // leaves the owner as it is.
    EXPECT_EQ(client.ClaimObject(other), TSK_EXISTS);

    ZARNUUID owner;
    ASSERT_EQ(client.FindObjectOwner(mine, &owner), TSK_OK);
    EXPECT_EQ(owner, self);
    bool isRoot = false;
    ASSERT_EQ(client.IsDomainRoot(mine, &isRoot), TSK_OK);
    EXPECT_TRUE(isRoot);
    // `isRoot` still holds true from the query before, so the call has to write false for the
    // check to pass.
    ASSERT_EQ(client.IsDomainRoot(other, &isRoot), TSK_OK);
    EXPECT_FALSE(isRoot);
    ASSERT_EQ(client.FindRootMCS(&root), TSK_OK);
    EXPECT_EQ(root, mine);
    bool avail = false;
    ASSERT_EQ(client.IsAvailable(mine, &avail), TSK_OK);
    EXPECT_TRUE(avail);
    // True narrows the list to domain roots, so `other`, published with false, is left out. The
    // full list comes in uuid order here, as does the walk below.
    EXPECT_EQ(client.ListKOLMObjects(true), std::vector<ZARNUUID>{mine});
    EXPECT_EQ(client.ListKOLMObjects(false), (std::vector<ZARNUUID>{mine, other}));
    std::vector<ZARNUUID> walked;
    ASSERT_EQ(
        client.ForAllKOLMObj(false, [&](const LODEXEntryHeader* e) { walked.push_back(e->uuid); }),
        TSK_OK);
    EXPECT_EQ(walked, (std::vector<ZARNUUID>{mine, other}));
    EXPECT_FALSE(client.GetNodeHostname(self).empty());
    // A host without a node entry gives an empty name and no error, although it owns a store.
    EXPECT_EQ(client.GetNodeHostname(Uuid(0x77, 7)), "");

    EXPECT_EQ(client.ObjectExists(mine, 48), TSK_NOT_FOUND);
    ASSERT_EQ(client.RootMCSDecommissionPublish(mine), TSK_OK);
    EXPECT_EQ(client.ObjectExists(mine, 48), TSK_OK);  // a marker counts unhealthy or not
    ASSERT_EQ(client.RootMCSDecommissionUnpublish(mine), TSK_OK);
    EXPECT_EQ(client.ObjectExists(mine, 48), TSK_NOT_FOUND);
    // The marker went with the first call, so repeating it reports TSK_NOT_FOUND; callers must be
    // ready for that answer.
    EXPECT_EQ(client.RootMCSDecommissionUnpublish(mine), TSK_NOT_FOUND);
    client.Exit();
  });
}

// A configuration-state entry (kind 23) holding `state`.
std::string ConfigState(const ZARNUUID& uuid, uint32_t state, bool healthy) {
  // Zeroed first, so that the fields not set below count as absent and are left out of the
  // encoding.
  ZarnConfigurationPolicyState rec{};
  rec.state = state;
  // The presence mark has to be set beside the value: an optional field without it is not encoded,
  // whatever value it holds.
  rec.isSet.state = EXPRMSH_PRESENT;
  uint32_t length = 0;
  // Called twice: without a buffer it gives the length needed, then it fills a buffer of that
  // length. The second call updates `length` too, and the payload is cut to it.
  ExprMsh_MshSingleAttributeList(zarnConfigurationPolicyStateFields, "ZarnConfigurationPolicyState",
                                 &rec, &length, nullptr);
  std::string payload(length, '\0');
  EXPECT_EQ(ExprMsh_MshSingleAttributeList(zarnConfigurationPolicyStateFields,
                                           "ZarnConfigurationPolicyState", &rec, &length,
                                           reinterpret_cast<uint8_t*>(payload.data())),
            TSK_OK);
  payload.resize(length);
  return Bare(23, uuid, {}, healthy) + payload;
}

// The state is a set of bits. 0x3 has the two lowest, data available and quorum, and makes the
// store available. 0x41 has the lowest and bit 6, which the log line shows as dataAvail=1 and
// PDL=1 with quorum=0, so the store is unavailable although its data is there. An unhealthy entry
// makes it unavailable even with 0x3.
TEST_F(DiscoveryLodexTest, AvailabilityNeedsDataAndQuorum) {
  struct Case {
    const char* name;
    bool present;
    bool healthy;
    uint32_t state;
    TSK_ReturnStatus wantStatus;
    bool wantAvail;
    const char* line;  // logged, or null
  };
  const Case cases[] = {
      {"data and quorum", true, true, 0x3, TSK_OK, true, nullptr},
      {"data without quorum", true, true, 0x41, TSK_OK, false,
       "unavailable -- configState: dataAvail=1 quorum=0 perfCompl=0 incomplete=0 stale=0 APD=0 "
       "PDL=1"},
      {"unhealthy entry", true, false, 0x3, TSK_OK, false, "CONFIG_STATUS entry is unhealthy."},
      {"no entry", false, true, 0, TSK_NOT_FOUND, false, "Failed to find CONFIG_STATUS entry"},
  };
  LogCapture log;
  RunOnMain([&] {
    KOLMDiscoveryLODEX client(nullptr, directory_.get());
    ZARNUUID self;
    ASSERT_EQ(client.Init(&self), TSK_OK);
    uint64_t n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const ZARNUUID store = Uuid(0x23, ++n);
      if (c.present) {
        ASSERT_EQ(directory_->etcd().Put(23, store, ConfigState(store, c.state, c.healthy), false,
                                         nullptr),
                  TSK_OK);
      }
      // Starts as the opposite of what is expected, so the check fails if IsAvailable returns
      // without writing its result. That covers TSK_NOT_FOUND too, where it must write false.
      bool avail = !c.wantAvail;
      EXPECT_EQ(client.IsAvailable(store, &avail), c.wantStatus);
      EXPECT_EQ(avail, c.wantAvail);
      if (c.line != nullptr) {
        EXPECT_TRUE(LogCapture::Contains(std::string(KOLMUUIDText(store).text) + ": " + c.line));
      }
    }
    client.Exit();
  });
}

// The gate stays closed throughout, so the exit request is the one thing that can end Init's wait.
TEST_F(DiscoveryLodexTest, AnExitRequestEndsInitsWaitForTheService) {
  LogCapture log;
  directory_->gate = false;
  KOLMManager manager;
  TSK_ReturnStatus status = TSK_OK;
  // A thread, because Init occupies the main fiber until the request comes. The request is sent
  // even if the log line does not show up in time, so that Init is not left waiting and the join
  // can return.
  std::thread signaller([&] {
    WaitUntil([] { return LogCapture::Contains("DISCO: Waiting for lodex to start."); });
    manager.RequestExit();  // what SIGTERM does
  });
  RunOnMain([&] {
    KOLMDiscoveryLODEX client(&manager, directory_.get());
    ZARNUUID self;
    status = client.Init(&self);
  });
  signaller.join();
  // `status` starts as TSK_OK, so this value has to come from Init. No Exit follows an Init that
  // failed; the log line below shows that the client was taken down all the same.
  EXPECT_EQ(status, TSK_INTERRUPTED);
  EXPECT_TRUE(LogCapture::Contains("DISCO: Deinitializing disco/lodex."));
}

// kolmd with a directory nobody answers waits in discovery's Init, saying
// so, until SIGTERM ends it.
TEST(DiscoveryLodexProcessTest, SigtermEndsTheWaitForTheDirectory) {
  kolm_test::ScratchDir dir;
  {
    // The inner block closes the stream, and so flushes the settings, before the daemon starts and
    // reads them.
    std::ofstream settings(dir.path() + "/kolm.settings");
    settings << "directoryEndpoints=http://127.0.0.1:1\n"
             << "directoryRequestTimeoutMs=300\n";
  }
  const std::string log = dir.path() + "/log";
  kolm_test::Daemon daemon(dir.path(), log);
  ASSERT_TRUE(daemon.WaitForLine("DISCO: Waiting for lodex to start."));
  // The log is read after the daemon has stopped, so that the lines it writes on its way out are
  // in the text.
  const int code = daemon.Stop();
  const std::string text = kolm_test::ReadWholeFile(log);
  EXPECT_NE(text.find("DISCO: exit requested while waiting for lodex."), std::string::npos) << text;
  EXPECT_NE(text.find("DISCO: Deinitializing disco/lodex."), std::string::npos);
  // Shells report death by a signal as 128 plus its number, so a smaller code means that the
  // daemon ended by itself.
  EXPECT_LT(code, 128) << "killed";
}

// ---- hosts: interfaces, health, membership, the lease ----

std::string ToBin(const std::string& text) {
  // The first call has no buffer and must fail with TSK_BUFFER_TOO_SMALL while giving the length;
  // the second fills a string of that length. The checks are EXPECT and not ASSERT, because ASSERT
  // can be used in functions returning void and this one returns the bytes.
  uint32_t length = 0;
  EXPECT_EQ(ZarnExprConv_TextToBin(text.data(), text.size(), nullptr, &length),
            TSK_BUFFER_TOO_SMALL)
      << text;
  std::string e(length, '\0');
  EXPECT_EQ(ZarnExprConv_TextToBin(text.data(), text.size(), reinterpret_cast<uint8_t*>(e.data()),
                                   &length),
            TSK_OK)
      << text;
  return e;
}

// An interface entry (kind 6) of `owner` with these addresses.
std::string NetIfEntry(const ZARNUUID& uuid, const ZARNUUID& owner,
                       const std::vector<std::string>& addresses, uint64_t trafficMask,
                       bool healthy) {
  std::string list;
  for (const std::string& a : addresses) {
    list += (a.find(':') != std::string::npos ? " ip6:" : " ip4:") + a;
  }
  return Bare(6, uuid, owner, healthy) +
         ToBin("(1 (ip4:0.0.0.0 ip4:0.0.0.0 ip4:0.0.0.0 ip4:0.0.0.0) 0 0 0 0ul "
               "x\"000000000000\" ip6::: ip6::: (" +
               list + ") " + std::to_string(trafficMask) + "ul)");
}

// A health entry (kind 7, no owner) of an interface.
std::string HealthEntry(const ZARNUUID& netif, uint32_t flags) {
  ZarnHealthStatus h{flags, 0, 0};
  uint32_t length = 0;
  ExprMsh_MshSingleStructure(zarnHealthStatusFields, "H", &h, &length, nullptr);
  std::string payload(length, '\0');
  EXPECT_EQ(ExprMsh_MshSingleStructure(zarnHealthStatusFields, "H", &h, &length,
                                       reinterpret_cast<uint8_t*>(payload.data())),
            TSK_OK);
  // The entry carries the uuid of the interface, which is how the two are matched. Its header is
  // marked healthy whatever the flags say, so a bad interface is told by `flags` in the payload.
  return Bare(7, netif, {}, true) + payload;
}

// An interface has to pass three conditions: a healthy entry, a mask that includes data traffic
// and health flags that show no failure. The rejected cases break one condition at a time.
TEST_F(DiscoveryLodexTest, TheOwnersAddressIsItsFirstHealthyDataInterfacesFirstAddress) {
  struct NetIf {
    std::vector<std::string> addresses;
    uint64_t mask;
    bool healthyEntry;
    uint32_t healthFlags;
  };
  std::vector<std::string> ten;
  for (int i = 0; i < 10; i++) {
    ten.push_back("10.0.1." + std::to_string(i));
  }
  struct Case {
    const char* name;
    std::vector<NetIf> netifs;
    TSK_ReturnStatus want;
    const char* address;
  };
  // Mask 1 passes as data traffic and mask 2 does not; health flags 0 pass and 2 do not. In the
  // case with two interfaces the first is skipped for its unhealthy entry, so the address comes
  // from the second and the search has to go on past a rejected one.
  const Case cases[] = {
      {"one data interface", {{{"10.0.0.5"}, 1, true, 0}}, TSK_OK, "10.0.0.5"},
      {"IPv6 first", {{{"fd00::5", "10.0.0.6"}, 1, true, 0}}, TSK_OK, "fd00::5"},
      {"no data traffic", {{{"10.0.0.7"}, 2, true, 0}}, TSK_FAILURE, nullptr},
      {"no heartbeat", {{{"10.0.0.8"}, 1, true, 2}}, TSK_FAILURE, nullptr},
      {"unhealthy entry, then a healthy one",
       {{{"10.0.0.9"}, 1, false, 0}, {{"10.0.0.10"}, 1, true, 0}},
       TSK_OK,
       "10.0.0.10"},
      {"ten addresses", {{ten, 1, true, 0}}, TSK_OK, "10.0.1.0"},
      {"no interface", {}, TSK_FAILURE, nullptr},
  };
  KOLMEtcdDirectory& etcd = directory_->etcd();
  RunOnMain([&] {
    KOLMDiscoveryLODEX client(nullptr, directory_.get());
    ZARNUUID self;
    ASSERT_EQ(client.Init(&self), TSK_OK);
    uint64_t n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const ZARNUUID host = Uuid(0x66, ++n);
      uint64_t i = 0;
      for (const NetIf& f : c.netifs) {
        // Sixteen uuids for each host keep the interfaces of different cases apart: the fifth case
        // has n = 5, so its two interfaces get 80 and 81.
        const ZARNUUID netif = Uuid(0x67, n * 16 + i++);
        ASSERT_EQ(etcd.Put(6, netif, NetIfEntry(netif, host, f.addresses, f.mask, f.healthyEntry),
                           false, nullptr),
                  TSK_OK);
        ASSERT_EQ(etcd.Put(7, netif, HealthEntry(netif, f.healthFlags), false, nullptr), TSK_OK);
        if (f.addresses.size() == 10) {
          KOLMDiscoveryLODEX::KOLMDiscoNetIf read(&client, netif);
          ASSERT_EQ(read.Init(), TSK_OK);
          EXPECT_EQ(read.numAddresses, 8u);
          EXPECT_EQ(read.GetAddressStr(7), "10.0.1.7");
        }
      }
      std::string address;
      EXPECT_EQ(client.FindNodeAddress(host, &address), c.want);
      if (c.address != nullptr) {
        EXPECT_EQ(address, c.address);
      }
    }
    client.Exit();
  });
}

// This host's entries: a store it owns is reached on loopback, a store of
// another host at that host's hostAddress; its node entry names its
// certificate's thumbprint.
TEST_F(DiscoveryLodexTest, AnotherHostsStoreIsReachedAtItsHostAddress) {
  const std::string cert = dir_ + "/cert.pem";
  ASSERT_EQ(Sh("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=kolm-a -keyout " +
               dir_ + "/key.pem -out " + cert + " 2>/dev/null"),
            0);
  // openssl prints a label, an equals sign and the fingerprint; sed removes everything up to the
  // equals sign. What is left is the text form that NodeThumbprints is compared with.
  ASSERT_EQ(Sh("openssl x509 -noout -fingerprint -sha1 -in " + cert + " | sed 's/.*=//' > " +
               dir_ + "/fp"),
            0);
  std::string fingerprint;
  std::getline(std::ifstream(dir_ + "/fp"), fingerprint);
  // Both settings are made before the two hosts start, so that they are there when the hosts write
  // their entries. The settings belong to the process, so both hosts have the same address and
  // certificate.
  KOLMSettings_Get()->Set("hostAddress", "192.0.2.7");
  KOLMSettings_Get()->Set("kolmTLSCert", cert);
  RunOnMain([&] {
    KOLMManager managerA;
    KOLMManager managerB;
    KOLMDiscovery a;
    KOLMDiscovery b;
    // Each host gets its own etcd client, and with it its own lease, as two separate machines
    // would. `directory_` serves here just to write an entry from outside.
    ASSERT_EQ(a.InitWithDirectory(&managerA, std::make_unique<KOLMEtcdDirectory>(config_)), TSK_OK);
    ASSERT_EQ(b.InitWithDirectory(&managerB, std::make_unique<KOLMEtcdDirectory>(config_)), TSK_OK);
    const ZARNUUID store = Uuid(0x5a, 1);
    ASSERT_EQ(a.RootMCSRegister(store, false), TSK_OK);
    std::string address;
    ASSERT_EQ(a.FindOwnerAddress(store, &address), TSK_OK);
    EXPECT_EQ(address, "127.0.0.1");
    ASSERT_EQ(b.FindOwnerAddress(store, &address), TSK_OK);
    EXPECT_EQ(address, "192.0.2.7");
    EXPECT_EQ(b.FindOwnerAddress(Uuid(0x5a, 2), &address), TSK_NOT_FOUND);
    std::set<std::string> thumbprints;
    ASSERT_EQ(b.NodeThumbprints(&thumbprints), TSK_OK);
    EXPECT_EQ(thumbprints.size(), 1u);  // both hosts show the same certificate
    EXPECT_EQ(thumbprints.count(fingerprint), 1u) << fingerprint;
    int version = -1;
    // With no kind 58 entry in the directory the version is reported as TSK_NOT_FOUND and not as a
    // default. The entry written below holds version 7.
    EXPECT_EQ(b.GetZARNFormatVersion(&version), TSK_NOT_FOUND);
    LodexZarnFormatVersion rec{7};
    uint32_t length = 0;
    ExprMsh_MshSingleStructure(lodexZarnFormatVersionFields, "V", &rec, &length, nullptr);
    std::string payload(length, '\0');
    ExprMsh_MshSingleStructure(lodexZarnFormatVersionFields, "V", &rec, &length,
                               reinterpret_cast<uint8_t*>(payload.data()));
    ASSERT_EQ(directory_->etcd().Put(58, Uuid(0x58, 1), Bare(58, Uuid(0x58, 1), {}, true) + payload,
                                     false, nullptr),
              TSK_OK);
    ASSERT_EQ(b.GetZARNFormatVersion(&version), TSK_OK);
    EXPECT_EQ(version, 7);
    b.Exit();
    a.Exit();
  });
  // Removed outside the lambda: a failing ASSERT inside it returns from the lambda alone, so these
  // lines still run and later tests do not inherit the address or the certificate.
  KOLMSettings_Get()->Remove("hostAddress");
  KOLMSettings_Get()->Remove("kolmTLSCert");
}

TEST_F(DiscoveryLodexTest, AFailedInterfaceIsReportedUnlessAnotherCarriesItsAddress) {
  struct Case {
    const char* name;
    bool twin;  // a second healthy interface with the same address
    const char* line;
  };
  const Case cases[] = {
      {"another interface carries the address", true, "reachable via"},
      {"the only interface", false, "unavailable"},
  };
  LogCapture log;
  KOLMEtcdDirectory& etcd = directory_->etcd();
  RunOnMain([&] {
    KOLMDiscoveryLODEX client(nullptr, directory_.get());
    ZARNUUID self;
    ASSERT_EQ(client.Init(&self), TSK_OK);
    std::mutex mutex;
    std::vector<std::string> downs;
    // The function may be called from another thread than the one that checks `downs`, hence the
    // mutex. It is set before tracking starts, so that no failure is reported while it is missing.
    client.SetNetIfDownFn([&](const std::string& ip) {
      std::lock_guard<std::mutex> g(mutex);
      downs.push_back(ip);
    });
    ASSERT_EQ(client.TrackNetIfDownStart(), TSK_OK);
    uint64_t n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      n++;
      const ZARNUUID host = Uuid(0x70, n);
      const std::string ip = "10.2.0." + std::to_string(n);
      const ZARNUUID failing = Uuid(0x71, n);
      const ZARNUUID twin = Uuid(0x72, n);
      // The order matters: the interface, its twin and the twin's good health are written before
      // the failure. The failure sets off the search for another carrier of the address, and a
      // twin written later could be missed by it.
      ASSERT_EQ(etcd.Put(6, failing, NetIfEntry(failing, host, {ip}, 1, true), false, nullptr),
                TSK_OK);
      if (c.twin) {
        ASSERT_EQ(etcd.Put(6, twin, NetIfEntry(twin, host, {ip}, 1, true), false, nullptr), TSK_OK);
        ASSERT_EQ(etcd.Put(7, twin, HealthEntry(twin, 0), false, nullptr), TSK_OK);
      }
      // Flags 2 mark the interface as failed while its own entry stays healthy, so the report has
      // to come from the health entry.
      ASSERT_EQ(etcd.Put(7, failing, HealthEntry(failing, 2), false, nullptr), TSK_OK);
      const std::string line = std::string("NET_IF ") + KOLMUUIDText(failing).text + ": " +
                               (c.twin ? "down but ip " + ip + " reachable via " +
                                             KOLMUUIDText(twin).text
                                       : "ip " + ip + " unavailable");
      ASSERT_TRUE(WaitUntil([&] { return LogCapture::Contains(line); })) << line;
      std::lock_guard<std::mutex> g(mutex);
      if (c.twin) {
        EXPECT_TRUE(downs.empty());
      } else {
        EXPECT_EQ(downs, std::vector<std::string>{ip});
      }
    }
    // The function set above refers to `mutex` and `downs`, which are destroyed before `client`,
    // so tracking is ended while they still exist.
    client.TrackNetIfDownStop();
    client.Exit();
  });
}

// A membership entry holding (uuid uuid [uuids]) or, refused, two elements.
TEST_F(DiscoveryLodexTest, AMembershipOfTwoElementsIsRefused) {
  LogCapture log;
  RunOnMain([&] {
    KOLMDiscoveryLODEX client(nullptr, directory_.get());
    ZARNUUID self;
    ASSERT_EQ(client.Init(&self), TSK_OK);
    struct Case {
      const char* text;
      TSK_ReturnStatus want;
      size_t members;
      const char* line;
    };
    const std::string u1 = KOLMUUIDText(Uuid(1, 1)).text;
    const std::string u2 = KOLMUUIDText(Uuid(1, 2)).text;
    const std::string three = "({" + u1 + "} {" + u2 + "} [{" + u1 + "} {" + u2 + "}])";
    const std::string two = "({" + u1 + "} {" + u2 + "})";
    // The cases point into `three` and `two`, so both strings have to live as long as the table.
    const Case cases[] = {
        {three.c_str(), TSK_OK, 2, "-- 2 nodes"},
        {two.c_str(), TSK_FAILURE, 0, "DISCO: Failed to scan expression (count = 2)"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.text);
      const std::string bytes = Bare(14, Uuid(1, 9), {}, true) + ToBin(c.text);
      std::string copy = bytes;  // aligned as an entry from the library is
      auto* h = reinterpret_cast<LODEXEntryHeader*>(copy.data());
      // The bytes go to ClusterInfoFromEntry directly and not by way of the directory, so the
      // length that Bare left unset is filled in here: all that follows the header.
      h->payloadLen = static_cast<uint32_t>(bytes.size() - sizeof(LODEXEntryHeader));
      std::set<ZARNUUID> members;
      EXPECT_EQ(client.ClusterInfoFromEntry(h, &members), c.want);
      // The refused entry must leave the set empty: the two uuids it does hold are not to be taken
      // for members.
      EXPECT_EQ(members.size(), c.members);
      EXPECT_TRUE(LogCapture::Contains(c.line));
    }
    client.Exit();
  });
}

// Counts lines, not occurrences, for tests where it matters how often something was logged;
// LogCapture::Contains just says whether it was.
size_t CountLines(const std::string& text) {
  size_t n = 0;
  for (const std::string& l : LogCapture::Lines()) {
    n += l.find(text) != std::string::npos;
  }
  return n;
}

// Reloads are counted to see how changes are grouped. Watch notifications are held back so that a
// departure and an arrival reach discovery together, and they must lead to one reload.
TEST_F(DiscoveryLodexTest, OneHostInAndOneOutIsOneChangeWithOneThumbprintReload) {
  LogCapture log;
  KOLMEtcdDirectory& etcd = directory_->etcd();
  RunOnMain([&] {
    KOLMDiscoveryLODEX client(nullptr, directory_.get());
    ZARNUUID self;
    ASSERT_EQ(client.Init(&self), TSK_OK);
    std::atomic<int> reloads{0};
    client.SetRefreshThumbprintsFn([&] {
      reloads++;
      return TSK_OK;
    });
    ASSERT_EQ(client.TrackClusterStart(), TSK_OK);
    ASSERT_TRUE(WaitUntil([&] { return reloads.load() == 1; }));  // this host joined
    EXPECT_EQ(client.ClusterMembers(), std::set<ZARNUUID>{self});
    const ZARNUUID x = Uuid(0x33, 1);
    const ZARNUUID y = Uuid(0x33, 2);
    const ZARNUUID z = Uuid(0x33, 3);
    ASSERT_EQ(etcd.Put(3, x, Bare(3, x, x, true), false, nullptr), TSK_OK);
    ASSERT_TRUE(WaitUntil([&] { return reloads.load() == 2; }));
    // One line for this host's own joining and one for X.
    EXPECT_EQ(CountLines("DISCO: lodex cluster: 1 node added."), 2u);
    // X leaves and Y joins before discovery hears of either.
    directory_->hold = true;
    ASSERT_EQ(etcd.Delete(3, x), TSK_OK);
    ASSERT_EQ(etcd.Put(3, y, Bare(3, y, y, true), false, nullptr), TSK_OK);
    directory_->ReleaseWatches();
    // The third reload stands for both X leaving and Y joining; the member set must already show
    // both.
    ASSERT_TRUE(WaitUntil([&] { return reloads.load() == 3; }));
    EXPECT_EQ(client.ClusterMembers(), (std::set<ZARNUUID>{self, y}));
    // A last change shows that nothing more was told of the first.
    ASSERT_EQ(etcd.Put(3, z, Bare(3, z, z, true), false, nullptr), TSK_OK);
    ASSERT_TRUE(WaitUntil([&] { return client.ClusterMembers().count(z) == 1; }));
    // This host, X, the exchange of X for Y, and Z make four. Had the exchange been told as two
    // changes, it would be five.
    EXPECT_EQ(reloads.load(), 4);
    // The added lines are those of this host, X, Y and Z; the removed line is that of X. One
    // change can thus log an added and a removed line.
    EXPECT_EQ(CountLines("DISCO: lodex cluster: 1 node added."), 4u);
    EXPECT_EQ(CountLines("DISCO: lodex cluster: 1 node removed."), 1u);
    EXPECT_TRUE(LogCapture::Contains(std::string("DISCO: removed [0/1]: ") + KOLMUUIDText(x).text));
    client.TrackClusterStop();
    client.Exit();
  });
}

// The wrapper reports the present lease as unconfirmed for its whole TTL, which is past the limit
// of three quarters, so the test need not wait for real time to pass. It then follows the fence
// through its life: raised, claims refused, a new lease, lifted.
TEST_F(DiscoveryLodexTest, ALeaseUnconfirmedForThreeQuartersOfItsTtlFencesTheStores) {
  LogCapture log;
  RunOnMain([&] {
    KOLMDiscoveryLODEX client(nullptr, directory_.get());
    ZARNUUID self;
    ASSERT_EQ(client.Init(&self), TSK_OK);
    const ZARNUUID store = Uuid(0xfe, 1);
    ASSERT_EQ(client.ClaimObject(store), TSK_OK);
    // Work is stamped with the epoch in which it began. This one is taken before the loss, to
    // stand for a write that was under way when the lease went.
    const uint64_t before = KOLMWriteFence::Epoch();
    EXPECT_FALSE(KOLMWriteFence::Refuses(before));
    // The closed gate keeps the client fenced until the checks below are done. `lostLease` names
    // the present lease by id, so a later one is not affected.
    directory_->gate = false;
    directory_->lostLease = directory_->etcd().LeaseId();
    ASSERT_TRUE(WaitUntil([] { return LogCapture::Contains("DISCO: lease lost: fencing 1 stores"); }));
    EXPECT_TRUE(client.Fenced());
    EXPECT_TRUE(KOLMWriteFence::Refuses(before));
    // While fenced, a claim is refused with TSK_NOT_CONNECTED, even for a store this host had
    // claimed before.
    EXPECT_EQ(client.ClaimObject(store), TSK_NOT_CONNECTED);
    // The lost lease was ended: its claim is gone, for another host to make.
    ASSERT_TRUE(WaitUntil([&] {
      KOLMDirectoryEntry e;
      return directory_->etcd().Get(13, store, &e) == TSK_NOT_FOUND;
    }));
    directory_->gate = true;
    ASSERT_TRUE(WaitUntil([&] { return !client.Fenced(); }));
    EXPECT_TRUE(LogCapture::Contains("DISCO: lease renewed: lifting the write fence"));
    EXPECT_TRUE(KOLMWriteFence::Refuses(before));  // what ran before stays fenced
    // Lifting the fence lets work of the present epoch through, while the earlier epoch stays
    // refused for good. Work has to take its epoch anew after a renewal.
    EXPECT_FALSE(KOLMWriteFence::Refuses(KOLMWriteFence::Epoch()));
    // The new lease has another id, so the wrapper no longer reports it as lost; otherwise the
    // client would be fenced again at once.
    EXPECT_NE(directory_->etcd().LeaseId(), directory_->lostLease.load());
    ASSERT_EQ(client.ClaimObject(store), TSK_OK);
    EXPECT_FALSE(client.GetNodeHostname(self).empty());  // the host's entries again
    EXPECT_EQ(client.ClusterMembers().size(), 0u);       // not tracked here
    client.Exit();
  });
}

// Two of three members gone: no keep-alive is confirmed, and within 3/4 of
// the TTL (with room for a loaded machine) the host fences its stores.
TEST_F(DiscoveryLodexTest, LosingQuorumFencesWithinTheLease) {
  // Here the loss is real and the wrapper changes nothing. etcd needs two of three members to
  // confirm a keep-alive, so the first kill still leaves a working cluster and the second ends it.
  // That is why the clock starts after both.
  LogCapture log;
  RunOnMain([&] {
    KOLMDiscoveryLODEX client(nullptr, directory_.get());
    ZARNUUID self;
    ASSERT_EQ(client.Init(&self), TSK_OK);
    ASSERT_EQ(client.ClaimObject(Uuid(0xfd, 1)), TSK_OK);
    const uint64_t before = KOLMWriteFence::Epoch();
    ASSERT_EQ(Sh(kScript + " kill " + dir_ + " 0"), 0);
    ASSERT_EQ(Sh(kScript + " kill " + dir_ + " 1"), 0);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        WaitUntil([] { return LogCapture::Contains("DISCO: lease lost: fencing 1 stores"); }));
    // The last confirmation went out up to a keep-alive interval before.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_TRUE(KOLMWriteFence::Refuses(before));
    EXPECT_TRUE(client.Fenced());
    client.Exit();
  });
}

// Lists `stores` in the discovery file of `dir`.
void ListStores(const std::string& dir, const std::vector<ZARNUUID>& stores) {
  // Replaces the whole list of roots and does not add to it. A failing ASSERT here returns from
  // this helper alone; the calling test goes on.
  ASSERT_EQ(KOLMDiscovery::ChangeDatastoreConfig(dir + "/" + KOLMDiscovery::kFileName,
                                                 [&](KOLMDatastoreConfig* config) {
                                                   config->roots = stores;
                                                   return TSK_OK;
                                                 }),
            TSK_OK);
}

// A server-role host that lists a store nobody owns when its subscription
// first reads claims it then, not at the proactive scan (an hour here): also
// when the owner's entry was still there at Init's claim and went before the
// first read, so that no change of it ever comes.
TEST_F(DiscoveryLodexTest, AListedStoreWithoutAnOwnerIsClaimedAtTheFirstRead) {
  struct Case {
    const char* name;
    bool ownedAtInit;
  };
  const Case cases[] = {
      {"no owner entry at the start", false},
      {"the owner entry gone before the first read", true},
  };
  KOLMEtcdDirectory& etcd = directory_->etcd();
  uint64_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case: the second checks that no claim has been logged yet, and the
    // line from the first case would spoil that.
    LogCapture log;
    TempDir work;
    const ZARNUUID store = Uuid(0x31, ++n);
    // The file is written before Init, which already tries to claim the stores it lists.
    ListStores(work.path(), {store});
    ASSERT_EQ(etcd.Put(44, store, Bare(44, store, {}, false), false, nullptr), TSK_OK);
    if (c.ownedAtInit) {
      // A healthy entry of a foreign host makes the claim in Init fail, so the store is still
      // unclaimed by this host when the entry is deleted below.
      ASSERT_EQ(etcd.Put(13, store, Bare(13, store, Uuid(0x77, 7), true), false, nullptr), TSK_OK);
    }
    KOLMManager manager;
    manager.serverRole = true;
    manager.params.dir = work.path();
    RunOnMain([&] {
      KOLMDiscoveryLODEX client(&manager, directory_.get());
      // 3,600,000 ms, far longer than the test runs, so a claim seen here cannot be the work of
      // the periodic scan.
      client.SetProactiveScanMSec(3600 * 1000);
      ZARNUUID self;
      ASSERT_EQ(client.Init(&self), TSK_OK);
      if (c.ownedAtInit) {
        // The foreign entry must still be there and no claim logged, or the case would not test
        // what it is for. The deletion comes before RegisterCB, so the subscription's first read
        // finds the owner already gone.
        KOLMDirectoryEntry e;
        ASSERT_EQ(etcd.Get(13, store, &e), TSK_OK);
        EXPECT_FALSE(LogCapture::Contains("claimed for this host"));
        ASSERT_EQ(etcd.Delete(13, store), TSK_OK);
      }
      Seen seen;
      ASSERT_EQ(client.RegisterCB(AllOf(44), &Seen::CB, &seen), TSK_OK);
      // Looks through all events, since the store may first be shown without an owner and once
      // more after the claim. The entry in the directory stays unhealthy; health and owner in the
      // event come from the new owner entry.
      EXPECT_TRUE(WaitUntil([&] {
        for (const Seen::Event& e : seen.Events()) {
          if (e.hasEntry && e.header.uuid == store && e.header.IsHealthy() &&
              e.header.owner == self) {
            return true;
          }
        }
        return false;
      }));
      ZARNUUID owner;
      EXPECT_EQ(client.FindObjectOwner(store, &owner), TSK_OK);
      EXPECT_EQ(owner, self);
      EXPECT_TRUE(LogCapture::Contains("DISCO: " + std::string(KOLMUUIDText(store).text) +
                                       ": claimed for this host"));
      client.Exit();
    });
  }
}

// A deleted store leaves nothing: its root, state, owner and marker entries
// go, and so does its line of the discovery file; another store keeps its
// own. A host that still lists the deleted store does not claim it again.
TEST_F(DiscoveryLodexTest, ADeletedStoreLeavesNoEntryAndNoLine) {
  TempDir work;
  KOLMManager manager;
  manager.serverRole = true;
  manager.params.dir = work.path();
  const ZARNUUID gone = Uuid(0x41, 1);
  const ZARNUUID kept = Uuid(0x41, 2);
  KOLMEtcdDirectory& etcd = directory_->etcd();
  RunOnMain([&] {
    KOLMDiscovery disco;
    ASSERT_EQ(disco.InitWithDirectory(&manager, std::make_unique<KOLMEtcdDirectory>(config_)),
              TSK_OK);
    ASSERT_EQ(disco.RootMCSRegister(gone, false), TSK_OK);
    ASSERT_EQ(disco.RootMCSRegister(kept, false), TSK_OK);
    ASSERT_EQ(disco.RootMCSDecommissionPublish(gone), TSK_OK);
    // The four kinds that one store can have: owner, state, root and marker. The first three come
    // from RootMCSRegister, the marker from the publish call above. Finding them all first gives
    // the later TSK_NOT_FOUND its meaning.
    for (const uint8_t kind : {13, 23, 44, 48}) {
      KOLMDirectoryEntry e;
      EXPECT_EQ(etcd.Get(kind, gone, &e), TSK_OK) << int{kind};
    }
    ASSERT_EQ(disco.RootMCSDecommissionUnpublish(gone), TSK_OK);
    for (const uint8_t kind : {13, 23, 44, 48}) {
      KOLMDirectoryEntry e;
      EXPECT_EQ(etcd.Get(kind, gone, &e), TSK_NOT_FOUND) << int{kind};
      // `kept` was not marked for decommission, so it has no kind 48 entry to look for.
      if (kind != 48) {
        EXPECT_EQ(etcd.Get(kind, kept, &e), TSK_OK) << int{kind};
      }
    }
    KOLMDatastoreConfig config;
    ASSERT_EQ(KOLMDiscovery::LoadDatastoreConfig(disco.DatastoreConfigPath(), &config), TSK_OK);
    EXPECT_EQ(config.roots, std::vector<ZARNUUID>{kept});

    // Puts the deleted store back on the list, as on a host whose file was not updated. The claim
    // is called directly, so that the check does not depend on when a scan would run.
    ListStores(work.path(), {gone, kept});
    disco.Lodex()->ClaimListedObjects();
    KOLMDirectoryEntry e;
    // The listing alone must not bring an owner entry back, and the second unpublish finds nothing
    // left to remove.
    EXPECT_EQ(etcd.Get(13, gone, &e), TSK_NOT_FOUND);
    EXPECT_EQ(disco.RootMCSDecommissionUnpublish(gone), TSK_NOT_FOUND);
    disco.Exit();
  });
}

}  // namespace
