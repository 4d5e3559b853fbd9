// Crashes while file data and extended attributes change: a child process killed with
// kill -9 at a random moment, and a power cut that drops every write not yet synced, while
// fibers write and truncate files (16 of them) or set, write pending values of, commit and
// abandon attributes (8 of them), each on an object of its own. After the restart each
// object is as its operations left it after the last one that returned, or after the one
// in flight: every acknowledged change is there, a file has the old or the new size with
// its own bytes, no pending value is visible, and the store check with its data and
// attribute parts is clean.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "kolm/runtime/fiber.h"
#include "tests/fs/fs_oracle.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/storage/power_loss_be.h"
#include "tests/storage/store_layout.h"

namespace fstest {
namespace {

constexpr unsigned kWriters = 16;
constexpr unsigned kSetters = 8;
constexpr const char* kChildEnv = "KOLM_FS_CRASH_CHILD";
// Files stay within this many bytes; writes and truncations land anywhere in it.
constexpr uint64_t kFileSpan = 512 * 1024;
// A small per-call extent limit, so that truncations of the fragmented files take several
// committed passes and crashes fall between them.
constexpr uint64_t kUnmapLimit = 8;

// ---- the workloads, a function of (round, worker) ----

uint64_t WorkerSeed(unsigned round, unsigned worker, bool xattrs) {
  return 0x5eed0000ull + round * 1000 + worker + (xattrs ? 500 : 0);
}

struct FileOp {
  bool truncate = false;
  uint64_t offset = 0;  // truncate: the new size
  uint64_t length = 0;
  uint32_t fill = 0;
};

class FileOpGen {
 public:
  explicit FileOpGen(uint64_t seed) : rng_(seed) {}
  FileOp Next() {
    FileOp op;
    const unsigned k = static_cast<unsigned>(rng_() % 100);
    if (k < 20) {
      op.truncate = true;
      op.offset = k < 5 ? 0 : rng_() % kFileSpan;
      return op;
    }
    op.fill = static_cast<uint32_t>(rng_());
    if (k < 35) {  // small, below the embedding threshold
      op.offset = rng_() % 400;
      op.length = 1 + rng_() % 7;
    } else if (k < 75) {  // one block or a few, often unaligned
      op.offset = rng_() % 2 == 0 ? rng_() % kFileSpan / 4096 * 4096 : rng_() % kFileSpan;
      op.length = 4096 * (1 + rng_() % 3) - (rng_() % 2 == 0 ? 0 : rng_() % 100);
    } else {
      op.offset = rng_() % kFileSpan;
      op.length = 1 + rng_() % 40000;
    }
    op.length = std::min(op.length, kFileSpan - std::min(op.offset, kFileSpan - 1));
    return op;
  }

 private:
  std::mt19937_64 rng_;
};

void ApplyFileOp(std::string* content, const FileOp& op) {
  if (op.truncate) {
    content->resize(op.offset, '\0');
    return;
  }
  if (content->size() < op.offset + op.length) {
    content->resize(op.offset + op.length, '\0');
  }
  content->replace(op.offset, op.length, OracleBytes(op.fill, op.length));
}

struct AttrOp {
  enum Kind : uint8_t { kSet, kPendingSet, kAbandon, kRemove };
  Kind kind = kSet;
  std::string name;
  uint64_t length = 0;
  uint32_t fill = 0;
  unsigned pieces = 1;
};

class AttrOpGen {
 public:
  explicit AttrOpGen(uint64_t seed) : rng_(seed) {}
  AttrOp Next() {
    static const char* const kNames[] = {"user.one", "user.two", "user.three", "user.four"};
    AttrOp op;
    const unsigned k = static_cast<unsigned>(rng_() % 100);
    op.kind = k < 35   ? AttrOp::kSet
              : k < 75 ? AttrOp::kPendingSet
              : k < 85 ? AttrOp::kAbandon
                       : AttrOp::kRemove;
    op.name = kNames[rng_() % 4];
    op.length = rng_() % 4 == 0 ? 4097 + rng_() % 12000 : 1 + rng_() % 600;
    op.fill = static_cast<uint32_t>(rng_());
    op.pieces = 1 + static_cast<unsigned>(rng_() % 3);
    return op;
  }

 private:
  std::mt19937_64 rng_;
};

void ApplyAttrOp(std::map<std::string, std::string>* attrs, const AttrOp& op) {
  switch (op.kind) {
    case AttrOp::kSet:
    case AttrOp::kPendingSet:
      (*attrs)[op.name] = OracleBytes(op.fill, op.length);
      break;
    case AttrOp::kAbandon:
      break;
    case AttrOp::kRemove:
      attrs->erase(op.name);
      break;
  }
}

// Per worker in the acks file: the number of its last returned operation, and the status
// of a failure that stopped it (0 while none).
struct AckSlot {
  uint64_t acked = 0;
  uint64_t failure = 0;
  bool beforeCut = false;  // power cuts: the failure came while there was power
};

class FSCrashTest : public FSOracleTest {
 protected:
  struct ChildArgs {
    std::string mode;  // "data" or "xattr"
    std::string dir;
    ZARNUUID uuid;
    unsigned round = 0;
    std::string acks;
    uint64_t delayUs = 0;
  };

  void SetUp() override {
    if (getenv(kChildEnv) != nullptr) {
      // The child opens the parent's store: no store of its own.
      LLogTest::SetUp();
      checkStore_ = false;
      return;
    }
    FSOracleTest::SetUp();
  }

  // The objects the workers use, made in the parent's store and written back; then the
  // store is closed, so that nothing of it stays in this process.
  void PrepareObjects(const char* prefix, unsigned n) {
    for (unsigned i = 0; i < n; i++) {
      uint64_t id = 0;
      ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, prefix + std::to_string(i), KOLM_OBJ_FILE, 0644, &id),
                TSK_OK);
      ids_.push_back(id);
    }
    ASSERT_EQ(CheckStore(), std::vector<std::string>{});
    dirPath_ = dir_.path();
    Shutdown();
  }

  // ---- the workers, on fibers of their own; each stops at its first failure ----

  static TSK_ReturnStatus RunFileOp(KOLMServer* server, const ZARNUUID& volume, uint64_t objId,
                                    const FileOp& op) {
    if (op.truncate) {
      P9ObjectAttr attr{};
      attr.size = op.offset;
      return KOLMSetAttr(server, volume, 0, objId, attr, KOLM_SETATTR_SIZE, false);
    }
    std::string bytes = OracleBytes(op.fill, op.length);
    KOLMFileIOInfo io;
    io.offset = op.offset;
    io.length = bytes.size();
    io.buffer = bytes.data();
    return KOLMWrite(server, volume, 0, objId, &io, 0, false);
  }

  static TSK_ReturnStatus InSessionHere(KOLMServer* server, const ZARNUUID& volume, uint64_t bytes,
                                        const SessionFn& fn) {
    Session s;
    TSK_ReturnStatus status = KOLMLogical::KOLMInitLogicalTxnAtSnap(server, volume, 0, &s, bytes);
    if (status == TSK_OK) {
      status = fn(&s);
    }
    return s.End(status);
  }

  static TSK_ReturnStatus RunAttrOp(KOLMServer* server, const ZARNUUID& volume, uint64_t owner,
                                    const AttrOp& op) {
    const KOLMXattrChangeFn none = [](uint64_t, const char*, bool) {};
    std::string value = OracleBytes(op.fill, op.length);
    if (op.kind == AttrOp::kSet) {
      KOLMFileIOInfo io;
      io.length = value.size();
      io.buffer = value.data();
      return InSessionHere(
          server, volume, 12288 + KOLMLogical::KOLMCalcTupleCacheForWrite(server, &io),
          [&](Session* s) {
            uint64_t data = 0;
            TSK_ReturnStatus st =
                KOLM_XattrCreateWithTxn(server, s, volume, 0, owner, op.name.c_str(), 0,
                                        value.size(), none, false, nullptr, &data, nullptr);
            return st == TSK_OK ? KOLM_XattrWriteWithTxn(server, s, owner, data, &io, 0, false)
                                : st;
          });
    }
    if (op.kind == AttrOp::kRemove) {
      const TSK_ReturnStatus st = InSessionHere(server, volume, 204800, [&](Session* s) {
        return KOLM_XattrCreateWithTxn(server, s, volume, 0, owner, op.name.c_str(),
                                       KOLM_XATTR_REPLACE_ONLY, 0, none, false, nullptr, nullptr,
                                       nullptr);
      });
      return st == KOLMWrapErrno(ENODATA) ? TSK_OK : st;  // nothing to remove
    }
    // The 9P way: a pending value, written in pieces, committed at the clunk (or never).
    uint64_t data = 0;
    const ZARNUUID client{};
    TSK_ReturnStatus status =
        KOLM_XattrCreate(server, volume, 0, owner, op.name.c_str(), 0, value.size(), client, false,
                         0, none, nullptr, &data, nullptr);
    const uint64_t piece = (value.size() + op.pieces - 1) / op.pieces;
    for (uint64_t off = 0; status == TSK_OK && off < value.size(); off += piece) {
      KOLMFileIOInfo io;
      io.offset = off;
      io.length = std::min<uint64_t>(piece, value.size() - off);
      io.buffer = value.data() + off;
      status = InSessionHere(
          server, volume, KOLMLogical::KOLMCalcTupleCacheForWrite(server, &io),
          [&](Session* s) { return KOLM_XattrWriteWithTxn(server, s, owner, data, &io, 0, true); });
      if (op.kind == AttrOp::kAbandon) {
        return status;  // the client went away before its clunk
      }
    }
    if (status == TSK_OK) {
      status = InSessionHere(server, volume, 204800, [&](Session* s) {
        return KOLM_XAttrSaveOnClunk(server, s, owner, data, none, nullptr, false, op.name.c_str());
      });
    }
    return status;
  }

  // Starts one fiber per object; each runs its operations until `stop` or a failure, noting
  // in slots[i] (and, when acksFd >= 0, in the acks file) the last one returned.
  // `powered` (power cuts only) tells whether the power is still on.
  void StartWorkers(bool xattrs, unsigned round, std::vector<AckSlot>* slots,
                    std::atomic<bool>* stop, int acksFd, std::vector<KOLMFiber*>* fibers,
                    std::function<bool()> powered = nullptr) {
    KOLMServer* server = server_;
    const ZARNUUID volume = volume_;
    for (unsigned w = 0; w < ids_.size(); w++) {
      const uint64_t objId = ids_[w];
      fibers->push_back(KOLMFiber_CreateOn(
          static_cast<int>(1 + w % (KOLMFiber_GetIOManagers() - 1)),
          [=] {
            FileOpGen files(WorkerSeed(round, w, false));
            AttrOpGen attrs(WorkerSeed(round, w, true));
            for (uint64_t n = 1; !stop->load(); n++) {
              const TSK_ReturnStatus status = xattrs
                                                  ? RunAttrOp(server, volume, objId, attrs.Next())
                                                  : RunFileOp(server, volume, objId, files.Next());
              AckSlot& slot = (*slots)[w];
              if (status != TSK_OK) {
                slot.failure = status;
                slot.beforeCut = powered != nullptr && powered();
              } else {
                slot.acked = n;
              }
              if (acksFd >= 0) {
                pwrite(acksFd, &slot, sizeof slot, static_cast<off_t>(w * sizeof slot));
              }
              if (status != TSK_OK) {
                return;
              }
            }
          },
          xattrs ? "fs-crash-setter" : "fs-crash-writer"));
    }
  }

  // ---- the parent's side ----

  static std::string Encode(const ChildArgs& a) {
    std::ostringstream s;
    s << kChildEnv << "=" << a.mode << ' ' << a.dir << ' ' << KOLMUUIDToString(a.uuid) << ' '
      << a.round << ' ' << a.acks << ' ' << a.delayUs;
    return s.str();
  }
  static ChildArgs Decode() {
    ChildArgs a;
    std::istringstream in(getenv(kChildEnv));
    std::string uuid;
    in >> a.mode >> a.dir >> uuid >> a.round >> a.acks >> a.delayUs;
    EXPECT_EQ(KOLMUUIDFromString(uuid, &a.uuid), TSK_OK);
    return a;
  }
  static void ZeroAcks(const std::string& path, unsigned n) {
    std::vector<AckSlot> zeros(n);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, zeros.data(), n * sizeof(AckSlot), 0),
              static_cast<ssize_t>(n * sizeof(AckSlot)));
    close(fd);
  }
  static std::vector<AckSlot> ReadAcks(const std::string& path, unsigned n) {
    std::vector<AckSlot> slots(n);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, slots.data(), n * sizeof(AckSlot), 0),
              static_cast<ssize_t>(n * sizeof(AckSlot)));
    close(fd);
    return slots;
  }

  // The object ids of the workers' objects, by name, in the reopened store.
  void FindObjects(const char* prefix, unsigned n) {
    ids_.clear();
    for (unsigned i = 0; i < n; i++) {
      ids_.push_back(Lookup(KOLM_ROOT_OBJ_ID, prefix + std::to_string(i)));
      ASSERT_NE(ids_.back(), 0u);
    }
  }

  // Whether `got` is what a write in flight may leave: blocks a write overwrites in place
  // take its bytes before its session commits, so until then each byte of the file may
  // be old or new, at the old size. Only the commit changes the size, after every byte.
  static bool TornWrite(const std::string& before, const std::string& after, const std::string& got,
                        const FileOp& next) {
    if (next.truncate || got.size() != before.size()) {
      return false;
    }
    for (size_t i = 0; i < got.size(); i++) {
      if (got[i] != before[i] && (i >= after.size() || got[i] != after[i])) {
        return false;
      }
    }
    return true;
  }

  // Each file holds what its operations up to the acknowledged one made, or up to the one
  // after it (a write in flight maybe in part); *files (the state before the round) moves
  // to what is there.
  void CheckFiles(unsigned round, const std::vector<AckSlot>& slots,
                  std::vector<std::string>* files) {
    for (unsigned w = 0; w < ids_.size(); w++) {
      FileOpGen gen(WorkerSeed(round, w, false));
      std::string before = (*files)[w];
      std::ostringstream ops;
      for (uint64_t i = 0; i < slots[w].acked; i++) {
        const FileOp op = gen.Next();
        ApplyFileOp(&before, op);
      }
      const FileOp next = gen.Next();
      std::string after = before;
      ApplyFileOp(&after, next);
      std::string got;
      ASSERT_EQ(StoreContent(ids_[w], &got), TSK_OK) << "file " << w;
      if (got == before) {
        (*files)[w] = before;
      } else if (got == after) {
        (*files)[w] = after;
      } else if (TornWrite(before, after, got, next)) {
        (*files)[w] = got;
      } else {
        ADD_FAILURE() << "round " << round << ", file " << w << " after " << slots[w].acked
                      << " acknowledged operations: neither their state ("
                      << OracleFirstDiff(before, got) << ") nor the next's ("
                      << (next.truncate ? "truncate to " + std::to_string(next.offset)
                                        : "write " + std::to_string(next.offset) + "+" +
                                              std::to_string(next.length))
                      << ": " << OracleFirstDiff(after, got) << ")";
        (*files)[w] = got;
      }
    }
  }

  // Each owner's attributes (list and values) as its operations up to the acknowledged one
  // left them, or up to the one after it: no pending value is visible.
  void CheckAttrs(unsigned round, const std::vector<AckSlot>& slots,
                  std::vector<std::map<std::string, std::string>>* attrs) {
    for (unsigned w = 0; w < ids_.size(); w++) {
      AttrOpGen gen(WorkerSeed(round, w, true));
      std::map<std::string, std::string> before = (*attrs)[w];
      for (uint64_t i = 0; i < slots[w].acked; i++) {
        ApplyAttrOp(&before, gen.Next());
      }
      std::map<std::string, std::string> after = before;
      const AttrOp next = gen.Next();
      ApplyAttrOp(&after, next);
      Twin t;
      t.objId = ids_[w];
      std::string list;
      ASSERT_EQ(StoreXattrList(t, 0, 65536, &list), TSK_OK);
      std::map<std::string, std::string> got;
      for (const std::string& name : UserNames(list)) {
        const OracleOutcome v = StoreXattrGet(t, name);
        EXPECT_EQ(v.err, 0) << "owner " << w << " \"" << name << "\" is listed but not read";
        got[name] = v.data;
      }
      if (got == before) {
        (*attrs)[w] = before;
      } else if (got == after) {
        (*attrs)[w] = after;
      } else {
        std::ostringstream os;
        for (const auto& [name, v] : got) {
          auto b = before.find(name);
          auto a = after.find(name);
          os << "\n    " << name << " (" << v.size() << " bytes): "
             << (b != before.end() && b->second == v  ? "as acknowledged"
                 : a != after.end() && a->second == v ? "as the next operation leaves it"
                 : b != before.end() ? "neither; acknowledged: " + OracleFirstDiff(b->second, v)
                                     : "not acknowledged")
             << (name == next.name && OracleBytes(next.fill, next.length).substr(0, v.size()) == v
                     ? "; the start of the next operation's value"
                     : "")
             << (name == next.name && b != before.end() && next.length < v.size() &&
                         OracleBytes(next.fill, next.length) + b->second.substr(next.length) == v
                     ? "; the next operation's value over the acknowledged one's tail"
                     : "");
        }
        for (const auto& [name, v] : before) {
          if (got.count(name) == 0) {
            os << "\n    " << name << " (" << v.size() << " bytes): missing";
          }
        }
        static const char* const kKinds[] = {"a set", "a pending set", "an abandoned set",
                                             "a remove"};
        ADD_FAILURE() << "round " << round << ", owner " << w << " after " << slots[w].acked
                      << " acknowledged operations, the next " << kKinds[next.kind] << " of \""
                      << next.name << "\" (" << next.length << " bytes):" << os.str()
                      << "\n  its records:\n"
                      << DumpObject(ids_[w]);
        (*attrs)[w] = got;
      }
    }
  }

  // The reopened store: the objects as their workers left them, the check clean.
  void CheckRound(bool xattrs, unsigned round, const std::vector<AckSlot>& slots,
                  std::vector<std::string>* files,
                  std::vector<std::map<std::string, std::string>>* attrs) {
    ASSERT_EQ(OpenExisting(dirPath_, uuid_), TSK_OK);
    const char* prefix = xattrs ? "x" : "c";
    FindObjects(prefix, xattrs ? kSetters : kWriters);
    if (xattrs) {
      CheckAttrs(round, slots, attrs);
    } else {
      CheckFiles(round, slots, files);
    }
    const std::vector<std::string> findings = CheckStore();
    std::string text;
    for (const std::string& f : findings) {
      text += "  " + f + "\n";
    }
    EXPECT_TRUE(findings.empty()) << "store check after round " << round << ":\n" << text;
    ASSERT_EQ(CloseExisting(), TSK_OK);
  }

  // kill -9 of a child at random moments while its workers run.
  void KillRounds(bool xattrs, unsigned rounds) {
    const unsigned n = xattrs ? kSetters : kWriters;
    PrepareObjects(xattrs ? "x" : "c", n);
    ASSERT_FALSE(HasFatalFailure());
    const std::string acks = peer_.File("acks");
    std::mt19937 rng(std::random_device{}());
    std::vector<std::string> files(n);
    std::vector<std::map<std::string, std::string>> attrs(n);
    uint64_t total = 0;
    for (unsigned r = 0; r < rounds; r++) {
      SCOPED_TRACE("round " + std::to_string(r));
      ZeroAcks(acks, n);
      const ChildArgs args{xattrs ? "xattr" : "data", dirPath_, uuid_, r, acks,
                           300000 + rng() % 1200000};
      EXPECT_EQ(RunTestChild("FSCrashTest.DISABLED_Child", Encode(args),
                             peer_.File("child-" + std::to_string(r) + ".log")),
                -1);  // killed, not exited
      const std::vector<AckSlot> slots = ReadAcks(acks, n);
      for (unsigned w = 0; w < n; w++) {
        EXPECT_EQ(slots[w].failure, 0u)
            << "worker " << w << " failed: "
            << TSK_ReturnStatusToString(static_cast<TSK_ReturnStatus>(slots[w].failure));
        total += slots[w].acked;
      }
      CheckRound(xattrs, r, slots, &files, &attrs);
      ASSERT_FALSE(HasFatalFailure());
    }
    EXPECT_GT(total, 0u);
  }

  // A power cut at a random back-end operation while the workers run in this process.
  void PowerCutRounds(bool xattrs, unsigned rounds) {
    const unsigned n = xattrs ? kSetters : kWriters;
    PrepareObjects(xattrs ? "x" : "c", n);
    ASSERT_FALSE(HasFatalFailure());
    std::mt19937 rng(xattrs ? 4712 : 4711);
    std::vector<std::string> files(n);
    std::vector<std::map<std::string, std::string>> attrs(n);
    for (unsigned r = 0; r < rounds; r++) {
      SCOPED_TRACE("round " + std::to_string(r));
      auto* be = new KOLMTestPowerLossBE();
      ASSERT_EQ(OpenExisting(dirPath_, uuid_, be, kUnmapLimit), TSK_OK);
      FindObjects(xattrs ? "x" : "c", n);
      ASSERT_FALSE(HasFatalFailure());
      const uint64_t cutAt = be->Ops() + 100 + rng() % 1500;
      be->CutBeforeOp(cutAt - be->Ops());
      std::vector<AckSlot> slots(n);
      std::atomic<bool> stop{false};
      std::vector<KOLMFiber*> fibers;
      StartWorkers(xattrs, r, &slots, &stop, -1, &fibers,
                   [be, cutAt] { return be->Ops() <= cutAt; });
      for (KOLMFiber* f : fibers) {
        f->Join();
      }
      // Every worker stops at the cut; a failure before it is a fault.
      for (unsigned w = 0; w < n; w++) {
        EXPECT_FALSE(slots[w].beforeCut)
            << "worker " << w << " failed before the cut: "
            << TSK_ReturnStatusToString(static_cast<TSK_ReturnStatus>(slots[w].failure));
      }
      OnFiber([&] { server_->SoftCrashStop(); });  // fails: no power
      started_ = false;
      be->Restore();  // the server owns the back end: before it goes
      CloseExisting();
      CheckRound(xattrs, r, slots, &files, &attrs);
      ASSERT_FALSE(HasFatalFailure());
    }
  }

  std::vector<uint64_t> ids_;
};

// The child of the kill rounds: the parent's store, its workers, and a kill after the
// given delay.
TEST_F(FSCrashTest, DISABLED_Child) {
  const ChildArgs a = Decode();
  ASSERT_EQ(OpenExisting(a.dir, a.uuid, nullptr, kUnmapLimit), TSK_OK);
  const bool xattrs = a.mode == "xattr";
  FindObjects(xattrs ? "x" : "c", xattrs ? kSetters : kWriters);
  ASSERT_FALSE(HasFatalFailure());
  const int acks = open(a.acks.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(acks, 0);
  std::vector<AckSlot> slots(ids_.size());
  std::atomic<bool> stop{false};
  std::vector<KOLMFiber*> fibers;
  std::thread killer([delay = a.delayUs] {
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    kill(getpid(), SIGKILL);
  });
  StartWorkers(xattrs, a.round, &slots, &stop, acks, &fibers);
  killer.join();  // never returns: the process is killed
}

TEST_F(FSCrashTest, KilledWritersLoseNoAcknowledgedWriteOrTruncation) { KillRounds(false, 4); }

TEST_F(FSCrashTest, PowerCutKeepsEveryAcknowledgedWriteAndTruncation) { PowerCutRounds(false, 3); }

TEST_F(FSCrashTest, KilledSettersLoseNoAcknowledgedSetAndShowNoPendingValue) {
  KillRounds(true, 3);
}

TEST_F(FSCrashTest, PowerCutKeepsEveryAcknowledgedSetAndShowsNoPendingValue) {
  PowerCutRounds(true, 3);
}

}  // namespace
}  // namespace fstest
