// The directory client on a real three-member etcd cluster on loopback
// (started and stopped by each test through etcd_cluster.sh), and on made-up
// servers for the failures a cluster does not produce: no member reachable,
// a member that never answers, malformed replies.

#include "kolm/manager/etcd_directory.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kolm/runtime/fiber.h"
#include "kolm/runtime/settings.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

// KOLM_SOURCE_DIR has to expand to a string literal, because it is joined to the path by
// adjacent-literal concatenation.
const std::string kScript = KOLM_SOURCE_DIR "/tests/manager/etcd_cluster.sh";

// Gives the raw wait status of system(), so callers compare it with 0 and nothing else; a script
// that exits with 1 shows up as 256 on Linux.
int Sh(const std::string& command) { return system(command.c_str()); }

// Takes the first line alone, without its newline. A file that is missing or empty gives "", which
// SetUp then notices as a wrong number of endpoints.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

// Cuts at commas and trims nothing. An empty list gives no elements and a trailing comma adds
// none, but "a,,b" does keep its empty middle element.
std::vector<std::string> Split(const std::string& list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) {
      comma = list.size();
    }
    out.push_back(list.substr(start, comma - start));
    // Steps over the comma. For "ab,c" the first pass pushes "ab" and sets start to 3; the second
    // finds no comma, pushes "c" and sets start to 5, past the size of 4, which ends the loop.
    start = comma + 1;
  }
  return out;
}

ZARNUUID Uuid(uint64_t a, uint64_t b) {
  ZARNUUID u;
  u.words[0] = a;
  u.words[1] = b;
  return u;
}

// A loopback port nobody listens on.
std::string DeadEndpoint() {
  // The port stays 0 in the zeroed address, so bind lets the kernel pick a free one. The socket is
  // closed without ever listening, so a connection there is refused unless some other process
  // takes the port in the meantime.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  // Overwrites addr with the bound address, which is how the chosen port becomes known; it is in
  // network order, hence the ntohs below.
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// Waits (up to `limitMs`) until `done` holds.
template <typename F>
bool WaitFor(F done, int limitMs) {
  // A steady clock keeps the limit unaffected by changes of the system time. The condition is
  // tested before the deadline, so it is tried at least once, and a slow `done` can stretch the
  // wait beyond limitMs.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// What a watch delivered.
struct Seen {
  // Guards both vectors: the test thread polls Count() while the watch adds to them from another
  // thread.
  std::mutex mutex;
  std::vector<TSK_ReturnStatus> statuses;
  std::vector<KOLMDirectoryEntry> entries;

  // The callback holds a bare pointer to this object, so the object must stay alive and in place
  // for as long as the watch may still call it.
  KOLMDirectoryWatchCB Callback() {
    return [this](TSK_ReturnStatus status, const KOLMDirectoryEntry* entry) {
      std::lock_guard<std::mutex> guard(mutex);
      statuses.push_back(status);
      // A null entry is stored as a default one, so that entries[i] keeps belonging to
      // statuses[i].
      entries.push_back(entry != nullptr ? *entry : KOLMDirectoryEntry());
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(mutex);
    return statuses.size();
  }
};

class EtcdDirectoryTest : public ::testing::Test {
 protected:
  // When an assertion here fails, gtest skips the test body but still runs TearDown, so a cluster
  // that came up halfway is stopped as well.
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char dir[] = "/tmp/kolm-etcd-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Set only once the directory exists. TearDown takes an empty dir_ to mean that there is
    // nothing to stop or remove.
    dir_ = dir;
    // StartArgs() is virtual, and calling it from SetUp rather than from a constructor lets the
    // override of a derived fixture take effect.
    ASSERT_EQ(Sh(kScript + " start " + dir_ + StartArgs()), 0) << "no etcd cluster; see " << dir_;
    endpoints_ = Split(Slurp(dir_ + "/endpoints"));
    // The position in this list also serves as the member number: EtcdMemberLossTest uses the
    // number that Leader() returns as an index into it.
    ASSERT_EQ(endpoints_.size(), 3u);
  }
  void TearDown() override {
    if (!dir_.empty()) {
      // The members are stopped before their directory is deleted under them.
      Sh(kScript + " stop " + dir_);
      Sh("rm -rf " + dir_);
    }
  }

  // Appended to the command line as it is, so an override has to begin with a space.
  virtual std::string StartArgs() const { return ""; }

  // Settings for a directory on this test's cluster. Tests that wait for a lease to run out, or to
  // outlive its TTL, pass a short ttl to keep the wait down to seconds.
  KOLMEtcdDirectory::Config Config(int64_t ttl = 10) const {
    KOLMEtcdDirectory::Config c;
    c.endpoints = endpoints_;
    c.prefix = "/kolm";
    c.leaseTtlSec = ttl;
    c.requestTimeoutMs = 3000;
    return c;
  }

  // Number of the current leader, counted from 0, or -1 if the script fails. The answer passes
  // through a file because Sh() hands back just the status. The result is a snapshot: a later
  // election can make it stale.
  int Leader() const {
    const std::string out = dir_ + "/leader";
    if (Sh(kScript + " leader " + dir_ + " > " + out) != 0) {
      return -1;
    }
    return std::stoi(Slurp(out));
  }

  std::string dir_;
  std::vector<std::string> endpoints_;
};

struct ValueCase {
  const char* name;
  uint8_t kind;
  std::string value;
};

std::string AllBytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    // 131 is odd, so i * 131 + 7 modulo 256 takes every byte value once in each run of 256 bytes:
    // 7, 138, 13 (269 - 256), and so on. Values of 256 bytes or more therefore contain every byte,
    // NUL and quotes included.
    s[i] = static_cast<char>((i * 131 + 7) & 0xff);
  }
  return s;
}

TEST_F(EtcdDirectoryTest, EntriesRoundTrip) {
  // The binary value is built with an explicit length of 6 because it begins with a NUL, at which
  // the plain constructor would stop. The edge kinds 0 and 255 are the limits of uint8_t.
  const ValueCase cases[] = {
      {"empty", 44, ""},
      {"binary", 13, std::string("\0\xff\x01\n\"\\", 6) + AllBytes(250)},
      {"4 KiB", 44, AllBytes(4096)},
      {"kind 0", 0, "x"},
      {"kind 255", 255, AllBytes(64)},
  };
  KOLMEtcdDirectory dir(Config());
  int n = 0;
  for (const ValueCase& c : cases) {
    // The cases share one cluster and kind 44 occurs twice, so every case gets its own uuid, with
    // second words from 100 to 104.
    const ZARNUUID u = Uuid(0x1111, 100 + n++);
    int64_t rev = 0;
    ASSERT_EQ(dir.Put(c.kind, u, c.value, false, &rev), TSK_OK) << c.name;
    KOLMDirectoryEntry e;
    ASSERT_EQ(dir.Get(c.kind, u, &e), TSK_OK) << c.name;
    EXPECT_EQ(e.value, c.value) << c.name;
    EXPECT_EQ(e.revision, rev) << c.name;
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.uuid, u);
    // The Put above passed false for the lease argument, so the entry belongs to no lease.
    EXPECT_EQ(e.lease, 0);
    std::vector<KOLMDirectoryEntry> all;
    int64_t rangeRev = 0;
    ASSERT_EQ(dir.Range(c.kind, &all, &rangeRev), TSK_OK);
    // A range reports the revision of the store at the time of reading, which can be later than
    // the write of this entry but not earlier.
    EXPECT_GE(rangeRev, rev);
    bool found = false;
    for (const KOLMDirectoryEntry& x : all) {
      EXPECT_EQ(x.kind, c.kind);
      found = found || (x.uuid == u && x.value == c.value);
    }
    EXPECT_TRUE(found) << c.name;
    // Another kind does not see it.
    EXPECT_EQ(dir.Get(static_cast<uint8_t>(c.kind + 1), u, &e), TSK_NOT_FOUND) << c.name;
    ASSERT_EQ(dir.Delete(c.kind, u), TSK_OK) << c.name;
    EXPECT_EQ(dir.Get(c.kind, u, &e), TSK_NOT_FOUND) << c.name;
    // Deleting what is already gone is reported, not silently accepted.
    EXPECT_EQ(dir.Delete(c.kind, u), TSK_NOT_FOUND) << c.name;
  }
}

TEST_F(EtcdDirectoryTest, CreateIfAbsentRefusesTheSecond) {
  KOLMEtcdDirectory a(Config());
  KOLMEtcdDirectory b(Config());
  const ZARNUUID store = Uuid(0x13, 1);
  EXPECT_EQ(a.CreateIfAbsent(13, store, "a"), TSK_NOT_BOUND);  // no lease yet
  ASSERT_EQ(a.GrantLease(), TSK_OK);
  ASSERT_EQ(b.GrantLease(), TSK_OK);
  // A directory holds one lease at a time; a second grant is refused instead of replacing the
  // first.
  EXPECT_EQ(a.GrantLease(), TSK_EXISTS);
  ASSERT_EQ(a.CreateIfAbsent(13, store, "a"), TSK_OK);
  EXPECT_EQ(b.CreateIfAbsent(13, store, "b"), TSK_EXISTS);
  // Being the owner makes no difference: the call creates and does not update, and the Get below
  // still finds "a".
  EXPECT_EQ(a.CreateIfAbsent(13, store, "a2"), TSK_EXISTS);
  KOLMDirectoryEntry e;
  ASSERT_EQ(b.Get(13, store, &e), TSK_OK);
  EXPECT_EQ(e.value, "a");
  // CreateIfAbsent ties the entry to the lease of its creator, which is why it needs a lease and
  // why the entry disappears with it.
  EXPECT_EQ(e.lease, a.LeaseId());
  // Once it is gone, the other may take it.
  ASSERT_EQ(a.RevokeLease(), TSK_OK);
  EXPECT_FALSE(a.IsOn());
  // Read without waiting: etcd deletes the entries of a lease as part of revoking it, so they are
  // gone once the revoke has returned.
  EXPECT_EQ(b.Get(13, store, &e), TSK_NOT_FOUND);
  EXPECT_EQ(b.CreateIfAbsent(13, store, "b"), TSK_OK);
  EXPECT_TRUE(b.IsOn());
}

// How a lease holder goes: its entries last exactly as long as the lease.
enum class LeaseEnd { kExpires, kKeptAlive, kRevoked, kRevokedElsewhere };

TEST_F(EtcdDirectoryTest, LeasedEntriesLastAsLongAsTheLease) {
  // In seconds. The waits below are multiples of it: up to five TTLs, 10 s, for something to end,
  // and two and a half, 5 s, to show that something lasts.
  const int64_t ttl = 2;
  for (const LeaseEnd how : {LeaseEnd::kExpires, LeaseEnd::kKeptAlive, LeaseEnd::kRevoked,
                             LeaseEnd::kRevokedElsewhere}) {
    SCOPED_TRACE(static_cast<int>(how));
    KOLMEtcdDirectory reader(Config());
    // Held by pointer so that the kExpires case can destroy the holder in the middle of the test
    // while the reader goes on.
    auto holder = std::make_unique<KOLMEtcdDirectory>(Config(ttl));
    ASSERT_EQ(holder->GrantLease(), TSK_OK);
    EXPECT_TRUE(holder->IsOn());
    // The uuid differs by case because entries can outlive their round: those of kKeptAlive may
    // still be there when kRevoked begins, and a shared key would make CreateIfAbsent fail with
    // TSK_EXISTS.
    const ZARNUUID u = Uuid(0x77, static_cast<uint64_t>(how));
    ASSERT_EQ(holder->CreateIfAbsent(13, u, "owner"), TSK_OK);
    // The true binds a plain Put to the lease too, so the cases below check both ways of getting
    // an entry onto a lease.
    ASSERT_EQ(holder->Put(3, u, "node", true, nullptr), TSK_OK);
    KOLMDirectoryEntry e;
    switch (how) {
      case LeaseEnd::kExpires:
        // The holder vanishes without a word: no more keep-alives.
        holder.reset();
        EXPECT_TRUE(WaitFor([&] { return reader.Get(13, u, &e) == TSK_NOT_FOUND; },
                            static_cast<int>(ttl * 1000 * 5)));
        // No second wait is needed, since both entries hang on the same lease and go together.
        EXPECT_EQ(reader.Get(3, u, &e), TSK_NOT_FOUND);
        break;
      case LeaseEnd::kKeptAlive:
        // 2 * 1000 * 5 / 2 = 5000 ms, well beyond the TTL of 2 s, so the entries can still be
        // there only if the lease was renewed in the meantime.
        std::this_thread::sleep_for(std::chrono::milliseconds(ttl * 1000 * 5 / 2));
        EXPECT_EQ(reader.Get(13, u, &e), TSK_OK);
        EXPECT_EQ(reader.Get(3, u, &e), TSK_OK);
        EXPECT_TRUE(holder->IsOn());
        break;
      case LeaseEnd::kRevoked:
        ASSERT_EQ(holder->RevokeLease(), TSK_OK);
        EXPECT_EQ(reader.Get(13, u, &e), TSK_NOT_FOUND);
        EXPECT_EQ(reader.Get(3, u, &e), TSK_NOT_FOUND);
        break;
      case LeaseEnd::kRevokedElsewhere: {
        // The holder's keep-alive learns the lease is gone: the status goes
        // off for good and a new lease needs the old one dropped first.
        char hex[32];
        // The script takes the lease id in hexadecimal without a prefix. 64 bits need at most 16
        // digits and the NUL, which fits the buffer.
        snprintf(hex, sizeof(hex), "%llx", static_cast<unsigned long long>(holder->LeaseId()));
        ASSERT_EQ(Sh(kScript + " revoke " + dir_ + " " + hex), 0);
        EXPECT_EQ(reader.Get(13, u, &e), TSK_NOT_FOUND);
        // The holder learns of the loss from its own keep-alive traffic and not at the moment of
        // the revoke, hence the wait.
        EXPECT_TRUE(WaitFor([&] { return !holder->IsOn(); }, static_cast<int>(ttl * 1000 * 5)));
        EXPECT_NE(holder->Put(3, u, "node", true, nullptr), TSK_OK);
        // The directory still counts the dead lease as its own. RevokeLease() clears it, and
        // succeeds although the cluster no longer knows that lease.
        EXPECT_EQ(holder->GrantLease(), TSK_EXISTS);
        ASSERT_EQ(holder->RevokeLease(), TSK_OK);
        ASSERT_EQ(holder->GrantLease(), TSK_OK);
        EXPECT_TRUE(holder->IsOn());
        // The old entry went with the old lease, so the same key is free to be created again.
        EXPECT_EQ(holder->CreateIfAbsent(13, u, "owner again"), TSK_OK);
        break;
      }
    }
  }
}

TEST_F(EtcdDirectoryTest, WatchSeesPutsAndDeletesInOrder) {
  KOLMEtcdDirectory dir(Config());
  std::vector<KOLMDirectoryEntry> before;
  int64_t rev = 0;
  // The range also yields the revision from which to watch: starting at rev + 1 leaves no gap
  // between what was read and what is delivered.
  ASSERT_EQ(dir.Range(44, &before, &rev), TSK_OK);
  EXPECT_TRUE(before.empty());
  Seen live;
  uint64_t id = 0;
  ASSERT_EQ(dir.Watch(44, rev + 1, live.Callback(), &id), TSK_OK);
  const ZARNUUID a = Uuid(1, 1);
  const ZARNUUID b = Uuid(1, 2);
  ASSERT_EQ(dir.Put(44, a, "a1", false, nullptr), TSK_OK);
  // Uses up a revision of the store but must not reach a watch on kind 44, so four events are
  // expected from the five calls.
  ASSERT_EQ(dir.Put(45, a, "other kind", false, nullptr), TSK_OK);
  ASSERT_EQ(dir.Put(44, b, "b1", false, nullptr), TSK_OK);
  ASSERT_EQ(dir.Delete(44, a), TSK_OK);
  ASSERT_EQ(dir.Put(44, b, "b2", false, nullptr), TSK_OK);
  // A second watch from the same revision replays the same history.
  Seen replay;
  uint64_t id2 = 0;
  // All five changes have already happened by now, so this watch gets its events from the history
  // that etcd keeps, while the first one could get them live.
  ASSERT_EQ(dir.Watch(44, rev + 1, replay.Callback(), &id2), TSK_OK);
  for (Seen* seen : {&live, &replay}) {
    ASSERT_TRUE(WaitFor([&] { return seen->Count() >= 4; }, 10000));
    std::lock_guard<std::mutex> guard(seen->mutex);
    ASSERT_EQ(seen->statuses.size(), 4u);
    // A deletion arrives as TSK_NOT_FOUND. It still names the uuid, but its value is empty.
    const TSK_ReturnStatus want[] = {TSK_OK, TSK_OK, TSK_NOT_FOUND, TSK_OK};
    const ZARNUUID wantUuid[] = {a, b, a, b};
    const char* wantValue[] = {"a1", "b1", "", "b2"};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(seen->statuses[i], want[i]) << i;
      EXPECT_EQ(seen->entries[i].uuid, wantUuid[i]) << i;
      EXPECT_EQ(seen->entries[i].kind, 44) << i;
      EXPECT_EQ(seen->entries[i].value, wantValue[i]) << i;
      if (i > 0) {
        // Every Put and Delete above is a transaction of its own, so the revisions rise strictly.
        // Deletions caused by the end of a lease share one revision instead.
        EXPECT_GT(seen->entries[i].revision, seen->entries[i - 1].revision);
      }
    }
  }
  dir.CancelWatch(id);
  dir.CancelWatch(id2);
  // Nothing arrives after the cancel.
  ASSERT_EQ(dir.Put(44, a, "late", false, nullptr), TSK_OK);
  // An event that should not come cannot be waited for, so the test allows it 200 ms to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(live.Count(), 4u);
}

// A lease's end deletes every entry on it in one revision: the watch tells
// each deletion, not only the first.
TEST_F(EtcdDirectoryTest, WatchSeesEveryDeletionOfALeaseEnd) {
  KOLMEtcdDirectory reader(Config());
  KOLMEtcdDirectory holder(Config(5));
  ASSERT_EQ(holder.GrantLease(), TSK_OK);
  const ZARNUUID stores[] = {Uuid(0x13, 1), Uuid(0x13, 2), Uuid(0x13, 3)};
  for (const ZARNUUID& u : stores) {
    ASSERT_EQ(holder.CreateIfAbsent(13, u, "owner"), TSK_OK);
  }
  std::vector<KOLMDirectoryEntry> before;
  int64_t rev = 0;
  // Read after the creations, so that a watch from rev + 1 begins behind them and sees nothing but
  // the deletions.
  ASSERT_EQ(reader.Range(13, &before, &rev), TSK_OK);
  Seen seen;
  uint64_t id = 0;
  ASSERT_EQ(reader.Watch(13, rev + 1, seen.Callback(), &id), TSK_OK);
  ASSERT_EQ(holder.RevokeLease(), TSK_OK);
  ASSERT_TRUE(WaitFor([&] { return seen.Count() >= 3; }, 10000)) << seen.Count();
  {
    std::lock_guard<std::mutex> guard(seen.mutex);
    // Compared as a set, because the test does not rely on the order of deletions that share a
    // revision.
    std::set<ZARNUUID> gone;
    for (size_t i = 0; i < seen.statuses.size(); ++i) {
      EXPECT_EQ(seen.statuses[i], TSK_NOT_FOUND) << i;
      EXPECT_EQ(seen.entries[i].revision, seen.entries[0].revision) << i;
      gone.insert(seen.entries[i].uuid);
    }
    EXPECT_EQ(gone, std::set<ZARNUUID>(std::begin(stores), std::end(stores)));
  }
  reader.CancelWatch(id);
}

TEST_F(EtcdDirectoryTest, CompactionEndsTheWatchAndAReReadGivesEveryEntry) {
  KOLMEtcdDirectory dir(Config());
  int64_t rev = 0;
  std::vector<KOLMDirectoryEntry> entries;
  ASSERT_EQ(dir.Put(44, Uuid(2, 1), "one", false, nullptr), TSK_OK);
  ASSERT_EQ(dir.Range(44, &entries, &rev), TSK_OK);
  int64_t last = 0;
  ASSERT_EQ(dir.Put(44, Uuid(2, 2), "two", false, nullptr), TSK_OK);
  ASSERT_EQ(dir.Put(44, Uuid(2, 3), "three", false, &last), TSK_OK);
  // With "one" at revision 2, "two" gets 3 and "three" gets 4. Compacting at 4 throws away the
  // older history, so the watch below, which starts at 3, asks for changes that can no longer be
  // told.
  ASSERT_EQ(Sh(kScript + " compact " + dir_ + " " + std::to_string(last)), 0);
  Seen seen;
  uint64_t id = 0;
  ASSERT_EQ(dir.Watch(44, rev + 1, seen.Callback(), &id), TSK_OK);
  ASSERT_TRUE(WaitFor([&] { return seen.Count() >= 1; }, 10000));
  {
    std::lock_guard<std::mutex> guard(seen.mutex);
    // The overflow is the one and last thing delivered: no partial history comes before it.
    ASSERT_EQ(seen.statuses.size(), 1u);
    EXPECT_EQ(seen.statuses[0], KOLMDirectoryOverflow);
  }
  dir.CancelWatch(id);
  ASSERT_EQ(dir.Range(44, &entries, &rev), TSK_OK);
  // Compaction drops old revisions and keeps current values. The vector still held "one" from the
  // first range, so a size of 3 also shows that Range replaces its contents instead of appending
  // to them.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].value, "one");
  EXPECT_EQ(entries[1].value, "two");
  EXPECT_EQ(entries[2].value, "three");
  // Watching again from the re-read goes on.
  Seen again;
  ASSERT_EQ(dir.Watch(44, rev + 1, again.Callback(), &id), TSK_OK);
  ASSERT_EQ(dir.Put(44, Uuid(2, 4), "four", false, nullptr), TSK_OK);
  ASSERT_TRUE(WaitFor([&] { return again.Count() >= 1; }, 10000));
  std::lock_guard<std::mutex> guard(again.mutex);
  EXPECT_EQ(again.statuses[0], TSK_OK);
  EXPECT_EQ(again.entries[0].value, "four");
}

// One member killed or stopped, the leader or not, with the client's first
// endpoint that member: requests, the lease and a watch go on.
struct MemberLoss {
  const char* name;
  const char* command;  // of etcd_cluster.sh
  bool leader;
};

class EtcdMemberLossTest : public EtcdDirectoryTest,
                           public ::testing::WithParamInterface<MemberLoss> {};

TEST_P(EtcdMemberLossTest, CallsGoOn) {
  const MemberLoss& loss = GetParam();
  const int l = Leader();
  ASSERT_GE(l, 0);
  // A follower is picked as the member after the leader, wrapping around: with leader 2 it is
  // member 0.
  const int victim = loss.leader ? l : (l + 1) % 3;
  KOLMEtcdDirectory::Config c = Config(3);
  // Brings the victim to the front and keeps the cyclic order: with victim 2, {e0, e1, e2} becomes
  // {e2, e0, e1}.
  std::rotate(c.endpoints.begin(), c.endpoints.begin() + victim, c.endpoints.end());
  KOLMEtcdDirectory dir(c);
  ASSERT_EQ(dir.GrantLease(), TSK_OK);
  ASSERT_EQ(dir.CreateIfAbsent(13, Uuid(3, 0), "owner"), TSK_OK);
  Seen seen;
  uint64_t id = 0;
  // Revision 1 lies before every entry of this test, so the watch misses nothing written before it
  // is set up.
  ASSERT_EQ(dir.Watch(44, 1, seen.Callback(), &id), TSK_OK);
  ASSERT_EQ(dir.Put(44, Uuid(3, 1), "before", false, nullptr), TSK_OK);
  ASSERT_TRUE(WaitFor([&] { return seen.Count() >= 1; }, 10000));

  ASSERT_EQ(Sh(kScript + " " + loss.command + " " + dir_ + " " + std::to_string(victim)), 0);
  // Two of three members still form a majority, so writes stay possible. If the leader was hit,
  // the first Put has to last through the election of a new one, within its request timeout.
  for (int i = 0; i < 20; ++i) {
    const ZARNUUID u = Uuid(4, i);
    ASSERT_EQ(dir.Put(44, u, "v" + std::to_string(i), false, nullptr), TSK_OK) << i;
    KOLMDirectoryEntry e;
    ASSERT_EQ(dir.Get(44, u, &e), TSK_OK) << i;
    EXPECT_EQ(e.value, "v" + std::to_string(i));
  }
  // The watch moved to a live member and missed nothing.
  ASSERT_TRUE(WaitFor([&] { return seen.Count() >= 21; }, 15000));
  {
    std::lock_guard<std::mutex> guard(seen.mutex);
    // One event for "before" and twenty for the loop. The exact count also catches a Put that a
    // retry applied twice, since that would add an event.
    ASSERT_EQ(seen.statuses.size(), 21u);
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(seen.entries[i + 1].uuid, Uuid(4, i)) << i;
    }
  }
  // The lease lived on: its owner entry is still there after more than a TTL.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  KOLMDirectoryEntry owner;
  EXPECT_EQ(dir.Get(13, Uuid(3, 0), &owner), TSK_OK);
  EXPECT_TRUE(dir.IsOn());
  dir.CancelWatch(id);
}

INSTANTIATE_TEST_SUITE_P(Members, EtcdMemberLossTest,
                         ::testing::Values(MemberLoss{"KilledLeader", "kill", true},
                                           MemberLoss{"KilledFollower", "kill", false},
                                           MemberLoss{"StoppedLeader", "freeze", true},
                                           MemberLoss{"StoppedFollower", "freeze", false}),
                         [](const ::testing::TestParamInfo<MemberLoss>& info) {
                           // Becomes part of the test's name, so gtest allows only letters, digits
                           // and underscores in it.
                           return std::string(info.param.name);
                         });

// Members that speak TLS and want a client certificate of their CA.
class EtcdDirectoryTlsTest : public EtcdDirectoryTest {
 protected:
  std::string StartArgs() const override { return " tls"; }
};

TEST_F(EtcdDirectoryTlsTest, CallsNeedTheCaAndAClientCertificate) {
  const std::string tls = dir_ + "/tls/";
  KOLMEtcdDirectory::Config c = Config();
  c.requestTimeoutMs = 1000;
  for (const std::string& e : c.endpoints) {
    // rfind with position 0 is a prefix test. It makes sure that the cluster really speaks TLS; on
    // plain HTTP the cases below would prove nothing.
    ASSERT_EQ(e.rfind("https://", 0), 0u) << e;
  }
  struct Case {
    const char* name;
    bool ca;
    bool cert;
    bool works;
  };
  const Case cases[] = {
      {"CA and certificate", true, true, true},
      {"no client certificate", true, false, false},
      {"server not trusted", false, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    KOLMEtcdDirectory::Config kc = c;
    kc.caFile = k.ca ? tls + "ca.pem" : "";
    kc.certFile = k.cert ? tls + "client.pem" : "";
    // The certificate and its key are switched by the same flag, so no case has one without the
    // other.
    kc.keyFile = k.cert ? tls + "client.key" : "";
    KOLMEtcdDirectory dir(kc);
    const ZARNUUID u = Uuid(6, 1);
    const TSK_ReturnStatus put = dir.Put(44, u, "secret", false, nullptr);
    if (!k.works) {
      // Any failure will do: which status a failed handshake gives is left open.
      EXPECT_NE(put, TSK_OK);
      continue;
    }
    ASSERT_EQ(put, TSK_OK);
    KOLMDirectoryEntry e;
    ASSERT_EQ(dir.Get(44, u, &e), TSK_OK);
    EXPECT_EQ(e.value, "secret");
    ASSERT_EQ(dir.GrantLease(), TSK_OK);
    Seen seen;
    uint64_t id = 0;
    // Starting at revision 1 replays the Put above, so the watch is shown to work over TLS without
    // another write.
    ASSERT_EQ(dir.Watch(44, 1, seen.Callback(), &id), TSK_OK);
    ASSERT_TRUE(WaitFor([&] { return seen.Count() >= 1; }, 10000));
    dir.CancelWatch(id);
  }
}

TEST_F(EtcdDirectoryTest, DownEndpointsAreSkipped) {
  KOLMEtcdDirectory::Config c = Config();
  c.endpoints.insert(c.endpoints.begin(), DeadEndpoint());
  // Also inserted at the front, so two unusable endpoints come before the three members and a
  // client going through the list in order meets both first.
  c.endpoints.insert(c.endpoints.begin(), "http://127.0.0.1:1");
  KOLMEtcdDirectory dir(c);
  ASSERT_EQ(dir.Put(44, Uuid(5, 1), "x", false, nullptr), TSK_OK);
  KOLMDirectoryEntry e;
  ASSERT_EQ(dir.Get(44, Uuid(5, 1), &e), TSK_OK);
  EXPECT_EQ(e.value, "x");
  Seen seen;
  uint64_t id = 0;
  ASSERT_EQ(dir.Watch(44, 1, seen.Callback(), &id), TSK_OK);
  ASSERT_TRUE(WaitFor([&] { return seen.Count() >= 1; }, 10000));
  dir.CancelWatch(id);
}

// ---- without a cluster ----

// A server on loopback that answers every request with one canned reply,
// or, with an empty reply, accepts and never answers.
class CannedServer {
 public:
  explicit CannedServer(std::string reply) : reply_(std::move(reply)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(listener_, 16);
    socklen_t len = sizeof(addr);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    endpoint_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    // Started last, when the socket listens, the endpoint is known and all members are
    // initialized, because Serve() uses them at once.
    thread_ = std::thread([this] { Serve(); });
  }
  ~CannedServer() {
    // The order matters: the thread is told to stop and joined before any descriptor is closed.
    // Until then it may still poll the listener or append to held_, which has no lock of its own.
    stop_ = true;
    thread_.join();
    for (int fd : held_) {
      close(fd);
    }
    close(listener_);
  }
  const std::string& Endpoint() const { return endpoint_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The short timeout lets the loop look at stop_ again about every 50 ms; a blocking accept
      // would leave the destructor waiting in join.
      if (poll(&p, 1, 50) <= 0) {
        continue;
      }
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) {
        continue;
      }
      if (reply_.empty()) {
        // Kept open so that the client meets silence and not a closed connection, which it could
        // notice at once.
        held_.push_back(fd);
        continue;
      }
      // Read the request's head and body (small), then answer and close.
      std::string request;
      char buf[4096];
      // Reads until the request is complete, the client closes, or 200 ms pass without data. The
      // request is consumed before the answer because closing a socket with unread input can reset
      // the connection and cost the client the reply.
      for (;;) {
        pollfd q{fd, POLLIN, 0};
        if (poll(&q, 1, 200) <= 0) {
          break;
        }
        const ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0) {
          break;
        }
        request.append(buf, n);
        const size_t head = request.find("\r\n\r\n");
        if (head != std::string::npos) {
          const size_t cl = request.find("Content-Length: ");
          // 16 is the length of "Content-Length: ". Without that header the body is taken to be
          // empty.
          const size_t want = cl == std::string::npos ? 0 : std::stoul(request.substr(cl + 16));
          // The 4 counts the blank line that ends the head: with the head ending at 100 and a body
          // of 20 bytes, the request is complete at 124 bytes.
          if (request.size() >= head + 4 + want) {
            break;
          }
        }
      }
      (void)!write(fd, reply_.data(), reply_.size());
      close(fd);
    }
  }

  std::string reply_;
  int listener_ = -1;
  std::string endpoint_;
  std::thread thread_;
  // Written by the destructor and read by the serving thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
};

// An empty body still makes a non-empty reply, so the "empty" case below gets a real HTTP answer
// and not the silent mode of CannedServer.
std::string HttpReply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

TEST(EtcdDirectoryNoClusterTest, NoMemberAnswersGivesTimeoutWithinTheBound) {
  CannedServer silent("");
  for (const bool accepting : {false, true}) {
    SCOPED_TRACE(accepting ? "accepts, never answers" : "refuses connections");
    KOLMEtcdDirectory::Config c;
    // On the first pass both endpoints refuse at once; on the second the call moves from a
    // refusing one to one that hangs.
    c.endpoints = {DeadEndpoint(), accepting ? silent.Endpoint() : DeadEndpoint()};
    c.requestTimeoutMs = 400;
    c.leaseTtlSec = 2;
    KOLMEtcdDirectory dir(c);
    const auto start = std::chrono::steady_clock::now();
    KOLMDirectoryEntry e;
    std::vector<KOLMDirectoryEntry> all;
    int64_t rev = 0;
    // Refused connections end in TSK_TIMEOUT just like silence does: an unreachable cluster has
    // one status, whatever the cause.
    EXPECT_EQ(dir.Get(44, Uuid(1, 1), &e), TSK_TIMEOUT);
    EXPECT_EQ(dir.Put(44, Uuid(1, 1), "x", false, nullptr), TSK_TIMEOUT);
    EXPECT_EQ(dir.Delete(44, Uuid(1, 1)), TSK_TIMEOUT);
    EXPECT_EQ(dir.Range(44, &all, &rev), TSK_TIMEOUT);
    EXPECT_EQ(dir.GrantLease(), TSK_TIMEOUT);
    EXPECT_FALSE(dir.IsOn());
    // A loose bound: five calls of 400 ms each must not take tens of seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  }
}

// A call from a fiber runs off its manager: another fiber of the same
// manager runs while the call waits on a member that never answers. Were the
// call on the manager's thread, that fiber could only run after it.
class EtcdDirectoryFiberTest : public FiberRuntimeTest {};

TEST_F(EtcdDirectoryFiberTest, ManagerRunsDuringARequest) {
  CannedServer silent("");
  KOLMEtcdDirectory::Config c;
  c.endpoints = {silent.Endpoint()};
  c.requestTimeoutMs = 600;
  KOLMEtcdDirectory dir(c);
  enum { kBefore, kPending, kDone };
  std::atomic<int> state{kBefore};
  bool sawPending = false;
  TSK_ReturnStatus status = TSK_OK;
  RunOnMain([&] {
    KOLMFiber* other = KOLMFiber_CreateOn(
        0,
        [&] {
          while (state.load() == kBefore) {
            KOLMFiber::Yield();
          }
          sawPending = state.load() == kPending;
        },
        "other");
    // Set just before the call. If the other fiber first gets to run during Get it finds kPending;
    // if it has to wait until Get is over it finds kDone, and sawPending stays false.
    state = kPending;
    KOLMDirectoryEntry e;
    status = dir.Get(44, Uuid(1, 1), &e);
    state = kDone;
    // The other fiber writes sawPending, which is a plain bool, so it must have finished before
    // the test reads it.
    other->Join();
  });
  EXPECT_TRUE(sawPending);
  EXPECT_EQ(status, TSK_TIMEOUT);
}

struct MalformedCase {
  const char* name;
  int http;
  const char* body;
  TSK_ReturnStatus want;
  bool readsOnly;  // only the entry reads decode the broken part
};

TEST(EtcdDirectoryNoClusterTest, MalformedRepliesGiveAClearError) {
  // An HTTP error is told apart by its body too: the one with code 5 becomes TSK_NOT_FOUND, while
  // the other errors and everything that cannot be decoded become TSK_IO_ERROR.
  const MalformedCase cases[] = {
      {"not json", 200, "<html>hello</html>", TSK_IO_ERROR, false},
      {"empty", 200, "", TSK_IO_ERROR, false},
      {"array", 200, "[]", TSK_IO_ERROR, false},
      {"bad base64", 200, R"({"header":{"revision":"1"},"kvs":[{"key":"###="}]})", TSK_IO_ERROR,
       true},
      {"bad revision", 200, R"({"header":{"revision":"x"},"deleted":"1"})", TSK_IO_ERROR, false},
      {"refused", 400, R"({"error":"bad","message":"bad request","code":3})", TSK_IO_ERROR, false},
      {"not found", 404, R"({"error":"gone","message":"gone","code":5})", TSK_NOT_FOUND, false},
      {"html error", 500, "<html>oops</html>", TSK_IO_ERROR, false},
  };
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.name);
    CannedServer server(HttpReply(c.http, c.body));
    KOLMEtcdDirectory::Config config;
    config.endpoints = {server.Endpoint()};
    config.requestTimeoutMs = 2000;
    KOLMEtcdDirectory dir(config);
    KOLMDirectoryEntry e;
    std::vector<KOLMDirectoryEntry> all;
    int64_t rev = 0;
    EXPECT_EQ(dir.Get(44, Uuid(1, 1), &e), c.want);
    EXPECT_EQ(dir.Range(44, &all, &rev), c.want);
    // Replies to writes are not searched for entries, so a broken key inside "kvs" would go
    // unnoticed there; a broken header revision concerns every call.
    if (!c.readsOnly) {
      EXPECT_EQ(dir.Delete(44, Uuid(1, 1)), c.want);
      EXPECT_EQ(dir.Put(44, Uuid(1, 1), "x", false, nullptr), c.want);
      EXPECT_EQ(dir.GrantLease(), c.want);
    }
    // A watch on such a server delivers nothing and can be cancelled.
    Seen seen;
    uint64_t id = 0;
    // Starting a watch succeeds whatever the server says, and its bad replies do not reach the
    // callback.
    ASSERT_EQ(dir.Watch(44, 1, seen.Callback(), &id), TSK_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    dir.CancelWatch(id);
    EXPECT_EQ(seen.Count(), 0u);
  }
  // A range reply naming another key than the one asked for.
  CannedServer other(HttpReply(
      200, R"({"header":{"revision":"1"},"kvs":[{"key":"L2tvbG0vZS80NC94","value":"AA=="}]})"));
  KOLMEtcdDirectory::Config config;
  config.endpoints = {other.Endpoint()};
  KOLMEtcdDirectory dir(config);
  KOLMDirectoryEntry e;
  // The reply's key is /kolm/e/44/x, as RangeRepliesDecode in the JSON test shows. Get asked for
  // one exact key, so a different one makes the reply wrong, whereas Range passes over it.
  EXPECT_EQ(dir.Get(44, Uuid(1, 1), &e), TSK_IO_ERROR);
  std::vector<KOLMDirectoryEntry> all;
  int64_t rev = 0;
  EXPECT_EQ(dir.Range(44, &all, &rev), TSK_OK);  // keys not of entries are skipped
  EXPECT_TRUE(all.empty());
}

TEST(EtcdDirectoryNoClusterTest, SettingsGiveTheConfig) {
  KOLMSettings s;
  KOLMEtcdDirectory::Config c;
  EXPECT_EQ(KOLMEtcdDirectory::ConfigFromSettings(s, &c), TSK_NOT_FOUND);
  s.Set("directoryEndpoints", " 10.0.0.1:2379, https://h2:2379/ ,,");
  ASSERT_EQ(KOLMEtcdDirectory::ConfigFromSettings(s, &c), TSK_OK);
  EXPECT_EQ(c.endpoints, (std::vector<std::string>{"http://10.0.0.1:2379", "https://h2:2379"}));
  EXPECT_EQ(c.prefix, "/kolm");
  EXPECT_EQ(c.leaseTtlSec, 10);
  EXPECT_EQ(c.requestTimeoutMs, 2000);
  s.Set("directoryPrefix", "/c1/");
  s.Set("directoryLeaseTtlSec", "3");
  s.Set("directoryRequestTimeoutMs", "500");
  s.Set("directoryCaFile", "/etc/ca.pem");
  s.Set("directoryEndpoints", "h1:2379");
  ASSERT_EQ(KOLMEtcdDirectory::ConfigFromSettings(s, &c), TSK_OK);
  // The trailing slash is dropped here as well, since entry keys put their own slash after the
  // prefix.
  EXPECT_EQ(c.prefix, "/c1");
  EXPECT_EQ(c.leaseTtlSec, 3);
  EXPECT_EQ(c.requestTimeoutMs, 500);
  EXPECT_EQ(c.caFile, "/etc/ca.pem");
  EXPECT_EQ(c.endpoints, (std::vector<std::string>{"https://h1:2379"}));
  s.Set("directoryLeaseTtlSec", "0");
  EXPECT_EQ(KOLMEtcdDirectory::ConfigFromSettings(s, &c), TSK_BAD_PARAM);

  // The process settings.
  std::unique_ptr<KOLMEtcdDirectory> dir;
  // These settings are shared by the whole process, so a value left by another test is cleared
  // first, and the one set below is removed again at the end.
  KOLMSettings_Get()->Remove("directoryEndpoints");
  EXPECT_EQ(KOLMEtcdDirectory::FromProcessSettings(&dir), TSK_NOT_FOUND);
  EXPECT_EQ(dir, nullptr);
  KOLMSettings_Get()->Set("directoryEndpoints", "127.0.0.1:2379");
  ASSERT_EQ(KOLMEtcdDirectory::FromProcessSettings(&dir), TSK_OK);
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(dir->GetConfig().endpoints, (std::vector<std::string>{"http://127.0.0.1:2379"}));
  KOLMSettings_Get()->Remove("directoryEndpoints");
}

}  // namespace
