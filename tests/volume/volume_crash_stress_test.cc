// Crashes of the volume catalogue under a load of volume creations, file
// writes, snapshots, clones and deletions of snapshots and volumes: a child process killed with
// SIGKILL at a random moment while it notes each operation before it starts and once it is
// acknowledged, and a power cut (a back end that loses every unsynced write)
// in-process. After reopening, every acknowledged change is there, and what
// the operation in flight made is there whole or not at all: a volume with its
// objects 2 to 6 and its management directory, a snapshot with its tree and
// its directory, a clone as a whole volume with the files of its source, and
// what a deletion removes gone with its directory; every snapshot reads the
// files as they were when it was taken; and the store check
// (every snapshot's namespace, then the catalogue) is clean. The fixture's
// volume serves as the management volume.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kolm/fs/create.h"
#include "kolm/fs/dir_entry.h"
#include "kolm/fs/file_io.h"
#include "kolm/fs/mgmt_vol.h"
#include "kolm/fs/node.h"
#include "kolm/logical/vol_snap_view.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/fiber.h"
#include "kolm/volume/volume.h"
#include "tests/fs/fs_fixture.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/storage/power_loss_be.h"
#include "tests/storage/store_layout.h"
#include "tests/support/crash_child.h"

namespace {

using Session = KOLMLogical::Session;

constexpr const char* kChildEnv = "KOLM_VOLUME_CRASH_CHILD";
// Bounds that keep a round's check short.
constexpr size_t kMaxVolumes = 6;
constexpr size_t kMaxSnapshots = 4;  // per volume, the live one included
constexpr uint64_t kBlk = 4096;

std::string Pattern(uint64_t len, uint64_t seed) {
  std::string s(len, '\0');
  uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
  for (uint64_t i = 0; i < len; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(x | 1);
  }
  return s;
}

// One operation of the load, as a line of the notes:
//   create U                 a volume U
//   write U name seed len    the file `name` of U's live snapshot becomes Pattern(len, seed)
//                            (made when it has no such file)
//   snap U id name           snapshot `id` of U's live snapshot, its directory `name`
//   clone U id N             volume N, a copy of snapshot `id` of U
//   delsnap U id name        snapshot `id` of U and its directory `name` removed
//   delvol U                 volume U removed (it has no snapshot but its live one)
struct Op {
  std::string kind;
  ZARNUUID vol;
  ZARNUUID other;
  std::string name;
  uint64_t a = 0, b = 0;

  std::string Line() const {
    std::ostringstream os;
    os << kind << ' ' << KOLMUUIDToString(vol);
    if (kind == "write") {
      os << ' ' << name << ' ' << a << ' ' << b;
    } else if (kind == "snap" || kind == "delsnap") {
      os << ' ' << a << ' ' << name;
    } else if (kind == "clone") {
      os << ' ' << a << ' ' << KOLMUUIDToString(other);
    }
    return os.str();
  }
  static bool Parse(const std::string& line, Op* op) {
    std::istringstream in(line);
    std::string vol, other;
    in >> op->kind >> vol;
    if (op->kind == "write") {
      in >> op->name >> op->a >> op->b;
    } else if (op->kind == "snap" || op->kind == "delsnap") {
      in >> op->a >> op->name;
    } else if (op->kind == "clone") {
      in >> op->a >> other;
    } else if (op->kind != "create" && op->kind != "delvol") {
      return false;
    }
    return !in.fail() && KOLMUUIDFromString(vol, &op->vol) == TSK_OK &&
           (op->kind != "clone" || KOLMUUIDFromString(other, &op->other) == TSK_OK);
  }
};

// What the acknowledged operations made: per volume, per snapshot (0 the live one), the
// files and their bytes; files whose last write was cut short are no longer known; and
// what they removed.
struct Model {
  struct Snap {
    std::string name;
    std::map<std::string, std::string> files;
  };
  std::map<ZARNUUID, std::map<uint64_t, Snap>> vols;
  std::set<std::pair<ZARNUUID, std::string>> lost;
  std::set<ZARNUUID> deletedVols;
  std::map<std::pair<ZARNUUID, uint64_t>, std::string> deletedSnaps;  // -> directory name

  void Apply(const Op& op) {
    if (op.kind == "create") {
      vols[op.vol][0];
    } else if (op.kind == "write") {
      vols[op.vol][0].files[op.name] = Pattern(op.b, op.a);
    } else if (op.kind == "snap") {
      Snap s = vols[op.vol][0];
      s.name = op.name;
      vols[op.vol][op.a] = s;
    } else if (op.kind == "clone") {
      Snap s = vols[op.vol][op.a];
      s.name.clear();
      vols[op.other].clear();
      vols[op.other][0] = s;
    } else if (op.kind == "delsnap") {
      vols[op.vol].erase(op.a);
      deletedSnaps[{op.vol, op.a}] = op.name;
    } else if (op.kind == "delvol") {
      vols.erase(op.vol);
      deletedVols.insert(op.vol);
    }
  }
  void Lose(const ZARNUUID& vol, const std::string& name) {
    lost.insert({vol, name});
    auto v = vols.find(vol);
    if (v != vols.end()) {
      v->second[0].files.erase(name);
    }
  }
};

// The notes of a run: "begin <op>", then "ack <op>" (or "fail <op> <status>"); the parent
// adds "ack <op>" for an operation in flight that it found done and "lost U name" for a
// file whose write was in flight.
struct Notes {
  Model model;
  bool inFlight = false;
  Op flight;
  std::vector<std::string> failures;

  static Notes Read(const std::vector<std::string>& lines) {
    Notes n;
    for (const std::string& line : lines) {
      const size_t sp = line.find(' ');
      const std::string tag = line.substr(0, sp);
      const std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
      Op op;
      if (tag == "lost") {
        std::istringstream in(rest);
        std::string vol, name;
        in >> vol >> name;
        ZARNUUID v;
        if (KOLMUUIDFromString(vol, &v) == TSK_OK) {
          n.model.Lose(v, name);
        }
      } else if (tag == "fail") {
        n.failures.push_back(rest);
        n.inFlight = false;
      } else if (Op::Parse(rest, &op)) {
        if (tag == "begin") {
          n.inFlight = true;
          n.flight = op;
        } else if (tag == "ack") {
          n.model.Apply(op);
          n.inFlight = false;
        }
      }
    }
    return n;
  }
};

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    out.push_back(line);
  }
  return out;
}

class VolumeCrashTest : public ReopenFixture<FSTest> {
 protected:
  // The fixture volume is the store's management volume.
  VolumeCrashTest() { useMgmtVolume_ = true; }

  void SetUp() override {
    if (crashchild::IsChild(kChildEnv)) {
      LLogTest::SetUp();  // the child opens the parent's store
      return;
    }
    FSTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    storeDir_ = dir_.path();
    storeUUID_ = uuid_;
    Shutdown();  // written back; nothing of the store stays open here
    FreshRuntime();
  }

  void TearDown() override {
    if (started_) {
      CloseExisting();
    }
    FSTest::TearDown();
  }

  // The fixture ends the manager on manager 0 through KOLMFiber_RequestExit, whose flag
  // stays set: a deletion that the next start ends would stop at once.
  void FreshRuntime() {
    KOLMFiber_Exit();
    EXPECT_TRUE(KOLMFiber_Init(8, false, true, false));
  }
  // CloseExisting, then a fresh fiber runtime.
  TSK_ReturnStatus CloseStore() {
    const TSK_ReturnStatus status = CloseExisting();
    FreshRuntime();
    return status;
  }

  // The store opened again.
  TSK_ReturnStatus Open(KOLMObjStoreBackend::FileBE* be = nullptr) {
    ReopenOptions options;
    options.be = be;
    TSK_ReturnStatus status = OpenExisting(storeDir_, storeUUID_, options);
    // The start found the management volume again (the child learns it here).
    if (status == TSK_OK) {
      volume_ = server()->GetMgmtVolUUID();
      status = volume_.IsNone() ? TSK_FAILURE : TSK_OK;
    }
    return status;
  }

  // ---- the load ----

  // The next operation for the model.
  static Op Draw(const Model& model, std::mt19937_64& rng, const std::string& fileTag,
                 uint64_t* fileCount, KOLMVolContext* server) {
    Op op;
    std::vector<ZARNUUID> vols;
    for (const auto& [v, snaps] : model.vols) {
      vols.push_back(v);
    }
    const unsigned r = rng() % 100;
    if (vols.size() < 2 || (r < 12 && vols.size() < kMaxVolumes)) {
      op.kind = "create";
      op.vol = ZARNUUID{{rng() | 1, rng()}};
      return op;
    }
    op.vol = vols[rng() % vols.size()];
    const auto& snaps = model.vols.at(op.vol);
    if (r < 30 && snaps.size() < kMaxSnapshots) {
      KOLMVolSnapTreeValVolInfo info;
      TSK_ReturnStatus status = TSK_OK;
      {
        Session s;
        status =
            KOLMLogical::KOLMInitLogicalTxn(server->GetLLog(), KOLMLogical::Op::FIND_VOLUME, &s, 0);
        if (status == TSK_OK) {
          status = KOLMVolSnapTreeNS::VolSnapView(&s).LookupVolume(op.vol, &info);
        }
        s.End(status);
      }
      if (status == TSK_OK) {
        op.kind = "snap";
        op.a = info.nextSnapId;
        op.name = "s" + std::to_string(op.a);
        return op;
      }
    }
    if (r >= 40 && r < 48 && snaps.size() > 1) {
      op.kind = "delsnap";
      auto it = std::next(snaps.begin(), 1 + rng() % (snaps.size() - 1));
      op.a = it->first;
      op.name = it->second.name;
      return op;
    }
    if (r >= 48 && r < 52 && snaps.size() == 1 && vols.size() > 2) {
      op.kind = "delvol";
      return op;
    }
    if (r < 40 && vols.size() < kMaxVolumes) {
      op.kind = "clone";
      auto it = snaps.begin();
      std::advance(it, rng() % snaps.size());
      op.a = it->first;
      op.other = ZARNUUID{{rng() | 1, rng()}};
      return op;
    }
    op.kind = "write";
    std::vector<std::string> known;
    for (const auto& [name, content] : snaps.at(0).files) {
      known.push_back(name);
    }
    if (!known.empty() && rng() % 2 == 0) {
      // An overwrite of every byte: the same length, new bytes.
      op.name = known[rng() % known.size()];
      op.b = snaps.at(0).files.at(op.name).size();
    } else {
      op.name = "f" + fileTag + "_" + std::to_string((*fileCount)++);
      op.b = 1 + rng() % (3 * kBlk + 500);
    }
    op.a = rng();
    return op;
  }

  // Carries one operation out. On a fiber.
  static TSK_ReturnStatus Run(KOLMVolContext* server, const Op& op) {
    if (op.kind == "create") {
      KOLMVolumeConfig config;
      config.name = "v" + KOLMUUIDToString(op.vol).substr(0, 8);
      config.volume = op.vol;
      ZARNUUID made;
      uint64_t inode = 0;
      return KOLMVolume::CreateVolume(server, config, &made, &inode);
    }
    if (op.kind == "snap") {
      uint64_t inode = 0;
      return KOLMVolume::SnapshotVolume(server, op.vol, 0, op.name, op.a, ZARNUUID{}, false, 0,
                                        &inode);
    }
    if (op.kind == "clone") {
      return KOLMVolume::CloneVolume(server, op.vol, op.a,
                                     "c" + KOLMUUIDToString(op.other).substr(0, 8), op.other);
    }
    if (op.kind == "delsnap") {
      return KOLMVolume::DeleteSnapshot(server, op.vol, op.a, ZARNUUID{}, false, 0, true);
    }
    if (op.kind == "delvol") {
      return KOLMVolume::DeleteVolume(server, op.vol, ZARNUUID{}, false, 0);
    }
    // A write: the file first when it has none.
    uint64_t objId = 0;
    TSK_ReturnStatus status = FindFile(server, op.vol, 0, op.name, &objId);
    if (status == TSK_NOT_FOUND) {
      uint64_t inode = 0;
      status = KOLMCreateFile(server, op.vol, 0, KOLM_ROOT_OBJ_ID, op.name.c_str(), 0, 0, 0644,
                              ZARNUUID{}, false, 0, false, &objId, &inode);
    }
    if (status != TSK_OK) {
      return status;
    }
    const std::string data = Pattern(op.b, op.a);
    void* buf = aligned_alloc(kBlk, (data.size() + kBlk - 1) / kBlk * kBlk);
    memcpy(buf, data.data(), data.size());
    KOLMFileIOInfo io;
    io.offset = 0;
    io.length = data.size();
    io.buffer = buf;
    status = KOLMWrite(server, op.vol, 0, objId, &io, 0, false);
    free(buf);
    return status;
  }

  // The object `name` of the root of (volume, snap). On a fiber.
  static TSK_ReturnStatus FindFile(KOLMVolContext* server, const ZARNUUID& volume, uint64_t snap,
                                   const std::string& name, uint64_t* objId) {
    Session s;
    TSK_ReturnStatus status = KOLMLogical::KOLMInitLogicalTxnAtSnap(server, volume, snap, &s, 0);
    if (status == TSK_OK) {
      status = KOLM_LookupInCurDir(&s, KOLM_ROOT_OBJ_ID, name.data(), name.size(), false, objId,
                                   nullptr, nullptr);
    }
    return s.End(status);
  }

  // Runs the load from `model` until `stop` (or, in a child, until it is killed), noting
  // each operation through `note`; a failure before `stop` is noted as one. On a fiber.
  static void RunLoad(KOLMVolContext* server, Model model, uint64_t seed,
                      const std::string& fileTag, const std::atomic<bool>* stop,
                      const std::function<void(const std::string&)>& note) {
    std::mt19937_64 rng(seed);
    uint64_t files = 0;
    while (!stop->load()) {
      const Op op = Draw(model, rng, fileTag, &files, server);
      if (model.lost.count({op.vol, op.name}) != 0) {
        continue;
      }
      note("begin " + op.Line());
      const TSK_ReturnStatus status = Run(server, op);
      if (stop->load()) {
        if (status == TSK_OK) {
          note("ack " + op.Line());
        }
        return;  // after a power cut: what failed is in flight
      }
      if (status != TSK_OK) {
        note("fail " + op.Line() + " " + TSK_ReturnStatusToString(status));
        continue;
      }
      note("ack " + op.Line());
      model.Apply(op);
    }
  }

  // ---- after a crash ----

  // The objects every volume has, by name.
  bool Whole(const ZARNUUID& vol, uint64_t snap, std::string* why) {
    struct Reserved {
      uint64_t dir;
      const char* name;
      uint64_t id;
    };
    static constexpr Reserved kReserved[] = {
        {KOLM_ROOT_OBJ_ID, ".kolm", KOLM_KOLM_DIR_OBJ_ID},
        {KOLM_KOLM_DIR_OBJ_ID, "unlinked", KOLM_UNLINKED_DIR_OBJ_ID},
        {KOLM_KOLM_DIR_OBJ_ID, "snapshot", KOLM_SNAPSHOT_DIR_OBJ_ID},
        {KOLM_KOLM_DIR_OBJ_ID, "nextSnapId", KOLM_NEXT_SNAP_ID_OBJ_ID},
    };
    std::string missing;
    const TSK_ReturnStatus status = InVolumeSession(
        vol,
        [&](Session* s) {
          KOLMFileSysTreeValStat root;
          if (KOLMGetStat(s, KOLM_ROOT_OBJ_ID, &root) != TSK_OK) {
            missing += " root";
          }
          for (const Reserved& r : kReserved) {
            uint64_t id = 0;
            if (KOLM_LookupInCurDir(s, r.dir, r.name, strlen(r.name), false, &id, nullptr,
                                    nullptr) != TSK_OK ||
                id != r.id) {
              missing += std::string(" ") + r.name;
            }
          }
          return TSK_OK;
        },
        snap);
    if (status != TSK_OK) {
      *why = std::string("no tree: ") + TSK_ReturnStatusToString(status);
      return false;
    }
    // Its directory in the management volume.
    const uint64_t volumes = server()->GetMgmtRootDirObjId(KOLMMgmtVol::VOLUMES);
    const uint64_t dir = Lookup(volume_, volumes, KOLMUUIDToString(vol));
    if (dir == 0) {
      missing += " volumes/<uuid>";
    } else if (snap == 0 && Lookup(volume_, dir, KOLMMgmtVol::DEFAULT_DIR) == 0) {
      missing += " volumes/<uuid>/default";
    }
    *why = missing;
    return missing.empty();
  }
  uint64_t Lookup(const ZARNUUID& vol, uint64_t dir, const std::string& name) {
    uint64_t id = 0;
    InVolumeSession(vol, [&](Session* s) {
      return KOLM_LookupInCurDir(s, dir, name.data(), name.size(), false, &id, nullptr, nullptr);
    });
    return id;
  }
  std::string ReadFile(const ZARNUUID& vol, uint64_t snap, const std::string& name,
                       TSK_ReturnStatus* result) {
    std::string out;
    *result = InVolumeSession(
        vol,
        [&](Session* s) {
          uint64_t objId = 0;
          TSK_ReturnStatus st = KOLM_LookupInCurDir(s, KOLM_ROOT_OBJ_ID, name.data(), name.size(),
                                                    false, &objId, nullptr, nullptr);
          KOLMFileSysTreeValStat stat;
          if (st == TSK_OK) {
            st = KOLMGetStat(s, objId, &stat);
          }
          if (st != TSK_OK) {
            return st;
          }
          const uint64_t room = (stat.size + kBlk) / kBlk * kBlk;
          void* buf = aligned_alloc(kBlk, room);
          KOLMFileIOInfo io;
          io.offset = 0;
          io.length = room;
          io.buffer = buf;
          uint64_t n = 0;
          st = KOLMReadWithTxn(server(), s, objId, &io, &n);
          out.assign(static_cast<char*>(buf), n);
          free(buf);
          return st;
        },
        snap);
    return out;
  }

  // The catalogue's volumes and snapshots now: volume -> snapshot ids.
  std::map<ZARNUUID, std::set<uint64_t>> Records() {
    std::map<ZARNUUID, std::set<uint64_t>> out;
    EXPECT_EQ(InSession([&](Session* s) {
                KOLMVolSnapTreeNS::VolSnapView view(s);
                auto it = KOLMVolSnapTreeNS::MakeUnique<KOLMVolSnapTreeNS::VolumeIterator>();
                TSK_ReturnStatus st = view.ScanVolumes(it.get());
                while (st == TSK_OK && !it->AtEnd()) {
                  const KOLMVolSnapInterval& cur = it->Current();
                  if (cur.defined()) {
                    if (cur.start.snapshot()) {
                      out[cur.start.uuid()].insert(cur.start.snapId());
                    } else {
                      out[cur.start.uuid()];
                    }
                  }
                  st = it->AdvanceThroughUndefined();
                }
                return st;
              }),
              TSK_OK);
    return out;
  }

  // A snapshot's files as the model has them.
  void ExpectFiles(const ZARNUUID& vol, uint64_t snap, const Model::Snap& want,
                   const std::set<std::pair<ZARNUUID, std::string>>& lost) {
    for (const auto& [name, content] : want.files) {
      if (lost.count({vol, name}) != 0 && snap == 0) {
        continue;
      }
      TSK_ReturnStatus st = TSK_OK;
      const std::string got = ReadFile(vol, snap, name, &st);
      EXPECT_EQ(st, TSK_OK) << KOLMUUIDToString(vol) << "~" << snap << " " << name;
      EXPECT_TRUE(got == content) << KOLMUUIDToString(vol) << "~" << snap << " " << name << ": "
                                  << got.size() << " bytes, " << content.size() << " acknowledged"
                                  << Mismatch(got, content);
    }
  }

  // Where `got` first differs from `want` and what it holds there: zeros, or bytes of
  // another acknowledged file.
  std::string Mismatch(const std::string& got, const std::string& want) const {
    if (got == want) {
      return "";
    }
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) {
      at++;
    }
    const uint64_t blk = at / kBlk * kBlk;
    const std::string piece = got.substr(blk, kBlk);
    std::ostringstream os;
    os << "; first difference at byte " << at << ", its block ";
    if (piece.find_first_not_of('\0') == std::string::npos) {
      os << "all zeros";
    } else {
      os << "holds " << std::count(piece.begin(), piece.end(), '\0') << " zero bytes";
      for (const auto& [vol, snaps] : lastModel_.vols) {
        for (const auto& [id, snap] : snaps) {
          for (const auto& [name, content] : snap.files) {
            if (content.size() > blk && content.compare(blk, piece.size(), piece) == 0) {
              os << ", the bytes of " << KOLMUUIDToString(vol) << "~" << id << " " << name;
              return os.str();
            }
          }
        }
      }
    }
    return os.str();
  }

  // The store after a crash against the notes; returns the notes the parent adds (the
  // operation in flight found done, a file whose write was in flight).
  std::vector<std::string> CheckAfterCrash(const std::vector<std::string>& lines) {
    const Notes notes = Notes::Read(lines);
    const Model& model = notes.model;
    lastModel_ = model;
    // The file of a write in flight holds the old bytes, the new ones, or some of each.
    std::set<std::pair<ZARNUUID, std::string>> lost = model.lost;
    if (notes.inFlight && notes.flight.kind == "write") {
      lost.insert({notes.flight.vol, notes.flight.name});
    }
    const std::map<ZARNUUID, std::set<uint64_t>> records = Records();
    std::vector<std::string> added;

    // The operation in flight: its volume or snapshot, when there, is whole.
    bool flightDone = false;
    if (notes.inFlight) {
      const Op& op = notes.flight;
      if (op.kind == "create" || op.kind == "clone") {
        const ZARNUUID made = op.kind == "create" ? op.vol : op.other;
        flightDone = records.count(made) != 0;
        if (flightDone) {
          std::string why;
          EXPECT_TRUE(Whole(made, 0, &why)) << "volume in flight " << op.Line() << ":" << why;
          if (op.kind == "clone") {
            ExpectFiles(made, 0, model.vols.at(op.vol).at(op.a), {});
          }
        }
      } else if (op.kind == "snap") {
        auto r = records.find(op.vol);
        flightDone = r != records.end() && r->second.count(op.a) != 0;
        if (flightDone) {
          std::string why;
          EXPECT_TRUE(Whole(op.vol, op.a, &why))
              << "snapshot in flight " << op.Line() << ":" << why;
          ExpectFiles(op.vol, op.a, model.vols.at(op.vol).at(0), lost);
        }
        uint64_t id = 0;
        const TSK_ReturnStatus st = Fiber(
            [&] { return KOLMMgmtVol::GetSnapshotId(server(), op.vol, op.name.c_str(), &id); });
        EXPECT_EQ(st == TSK_OK, flightDone)
            << "the directory of " << op.Line() << ": " << TSK_ReturnStatusToString(st);
      } else if (op.kind == "delsnap") {
        auto r = records.find(op.vol);
        flightDone = r == records.end() || r->second.count(op.a) == 0;
      } else if (op.kind == "delvol") {
        flightDone = records.count(op.vol) == 0;
      }
      if (op.kind == "write") {
        added.push_back("lost " + KOLMUUIDToString(op.vol) + " " + op.name);
      } else if (flightDone) {
        added.push_back("ack " + op.Line());
      }
    }

    // What deletions removed is gone with its directory: the acknowledged ones and the
    // one in flight when it is done.
    std::set<ZARNUUID> goneVols = model.deletedVols;
    std::map<std::pair<ZARNUUID, uint64_t>, std::string> goneSnaps = model.deletedSnaps;
    if (notes.inFlight && flightDone && notes.flight.kind == "delvol") {
      goneVols.insert(notes.flight.vol);
    }
    if (notes.inFlight && flightDone && notes.flight.kind == "delsnap") {
      goneSnaps[{notes.flight.vol, notes.flight.a}] = notes.flight.name;
    }
    const uint64_t volumesDir = server()->GetMgmtRootDirObjId(KOLMMgmtVol::VOLUMES);
    for (const ZARNUUID& vol : goneVols) {
      EXPECT_EQ(records.count(vol), 0u) << "deleted volume " << KOLMUUIDToString(vol);
      EXPECT_EQ(Lookup(volume_, volumesDir, KOLMUUIDToString(vol)), 0u)
          << "the directory of deleted volume " << KOLMUUIDToString(vol);
    }
    for (const auto& [key, name] : goneSnaps) {
      auto r = records.find(key.first);
      EXPECT_TRUE(r == records.end() || r->second.count(key.second) == 0)
          << "deleted snapshot " << KOLMUUIDToString(key.first) << "~" << key.second;
      uint64_t id = 0;
      EXPECT_NE(
          Fiber([&] { return KOLMMgmtVol::GetSnapshotId(server(), key.first, name.c_str(), &id); }),
          TSK_OK)
          << "the directory " << name << " of deleted snapshot " << KOLMUUIDToString(key.first)
          << "~" << key.second;
    }

    // Every acknowledged volume and snapshot, whole, with its files; nothing else.
    for (const auto& [vol, snaps] : model.vols) {
      auto r = records.find(vol);
      if (r == records.end()) {
        if (goneVols.count(vol) == 0) {
          ADD_FAILURE() << "acknowledged volume " << KOLMUUIDToString(vol) << " is gone";
        }
        continue;
      }
      for (const auto& [id, snap] : snaps) {
        SCOPED_TRACE(KOLMUUIDToString(vol) + "~" + std::to_string(id));
        if (r->second.count(id) == 0) {
          if (goneSnaps.count({vol, id}) == 0) {
            ADD_FAILURE() << "acknowledged snapshot is gone";
          }
          continue;
        }
        std::string why;
        EXPECT_TRUE(Whole(vol, id, &why)) << why;
        if (id != 0) {
          uint64_t got = 0;
          EXPECT_EQ(Fiber([&] {
                      return KOLMMgmtVol::GetSnapshotId(server(), vol, snap.name.c_str(), &got);
                    }),
                    TSK_OK);
          EXPECT_EQ(got, id);
        }
        ExpectFiles(vol, id, snap, lost);
      }
    }
    for (const auto& [vol, ids] : records) {
      if (vol == volume_) {
        continue;
      }
      auto m = model.vols.find(vol);
      const bool flightVol =
          notes.inFlight && ((notes.flight.kind == "create" && notes.flight.vol == vol) ||
                             (notes.flight.kind == "clone" && notes.flight.other == vol));
      if (m == model.vols.end() && !flightVol) {
        ADD_FAILURE() << "volume " << KOLMUUIDToString(vol)
                      << (model.deletedVols.count(vol) != 0 ? " was deleted"
                                                            : " was never acknowledged");
        continue;
      }
      for (uint64_t id : ids) {
        const bool flightSnap = notes.inFlight && notes.flight.kind == "snap" &&
                                notes.flight.vol == vol && notes.flight.a == id;
        if (!flightVol && !flightSnap && m->second.count(id) == 0) {
          ADD_FAILURE() << "snapshot " << KOLMUUIDToString(vol) << "~" << id
                        << " was never acknowledged";
        }
      }
    }

    // The consistency check of every volume and snapshot.
    for (const std::string& f : CheckWholeStore()) {
      ADD_FAILURE() << "consistency check: " << f;
    }
    return added;
  }

  std::string storeDir_;
  ZARNUUID storeUUID_;
  TempDir scratch_;
  Model lastModel_;  // of the check running, for what a mismatch names
};

// The child: the load on the parent's store, from the notes of the rounds before, until it
// is killed.
TEST_F(VolumeCrashTest, DISABLED_LoadChild) {
  std::string dir, notesPath;
  ZARNUUID uuid;
  uint64_t seed = 0, delayUs = 0;
  crashchild::Fields(kChildEnv) >> dir >> uuid >> notesPath >> seed >> delayUs;
  storeDir_ = dir;
  storeUUID_ = uuid;
  ASSERT_EQ(Open(), TSK_OK);
  const Notes notes = Notes::Read(ReadLines(notesPath));
  const int fd = open(notesPath.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop{false};
  std::thread killer = crashchild::KillAfter(delayUs);
  OnFiber([&] {
    RunLoad(server(), notes.model, seed, std::to_string(seed), &stop, [fd](const std::string& l) {
      const std::string line = l + "\n";
      EXPECT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    });
  });
  killer.join();  // never returns: the process is killed
}

TEST_F(VolumeCrashTest, AKillNineKeepsEveryAcknowledgedChangeAndNoHalfOne) {
  constexpr unsigned kRounds = 6;
  const std::string notesPath = scratch_.File("notes");
  { std::ofstream touch(notesPath); }
  std::mt19937 rng(std::random_device{}());
  const unsigned base = rng();
  size_t acked = 0;
  for (unsigned r = 0; r < kRounds; r++) {
    const uint64_t seed = base + r;
    const uint64_t delay = 400000 + rng() % 900000;
    SCOPED_TRACE("round " + std::to_string(r) + ", seed " + std::to_string(seed) +
                 ", killed after " + std::to_string(delay) + " us");
    EXPECT_EQ(
        RunTestChild("VolumeCrashTest.DISABLED_LoadChild",
                     crashchild::Env(kChildEnv, storeDir_, storeUUID_, notesPath, seed, delay),
                     scratch_.File("child-" + std::to_string(r) + ".log")),
        -1);  // killed, not exited
    std::vector<std::string> lines = ReadLines(notesPath);
    for (const std::string& l : lines) {
      acked += l.rfind("ack ", 0) == 0 ? 1 : 0;
    }
    ASSERT_EQ(Open(), TSK_OK);
    const std::vector<std::string> added = CheckAfterCrash(lines);
    ASSERT_EQ(CloseStore(), TSK_OK);
    std::ofstream out(notesPath, std::ios::app);
    for (const std::string& a : added) {
      out << a << "\n";
    }
    if (HasFailure()) {
      return;
    }
  }
  EXPECT_GT(acked, 0u);
}

TEST_F(VolumeCrashTest, APowerCutKeepsEveryAcknowledgedChangeAndNoHalfOne) {
  constexpr unsigned kRounds = 3;
  std::vector<std::string> lines;
  std::mt19937 rng(5151);
  for (unsigned r = 0; r < kRounds; r++) {
    SCOPED_TRACE("round " + std::to_string(r));
    auto* be = new KOLMTestPowerLossBE();
    ASSERT_EQ(Open(be), TSK_OK);
    const Notes notes = Notes::Read(lines);
    std::atomic<bool> stop{false};
    std::atomic<size_t> acks{0};
    const size_t cutAfter = 30 + rng() % 90;
    KOLMFiber* load = KOLMFiber_CreateOn(
        1,
        [&] {
          RunLoad(server(), notes.model, 100 + r, "p" + std::to_string(r), &stop,
                  [&](const std::string& l) {
                    lines.push_back(l);
                    if (l.rfind("ack ", 0) == 0) {
                      acks++;
                    }
                  });
        },
        "volume-load");
    OnFiber([&] {
      EXPECT_TRUE(WaitUntil([&] { return acks.load() >= cutAfter; }))
          << acks.load() << " operations acknowledged";
      KOLMFiber_Usleep(rng() % 20000);
      stop = true;
      be->Cut();
    });
    load->Join();
    OnFiber([&] { server_->SoftCrashStop(); });  // fails: no power
    started_ = false;
    be->Restore();  // the server owns the back end: before it goes
    CloseStore();
    ASSERT_EQ(Open(), TSK_OK);
    const std::vector<std::string> added = CheckAfterCrash(lines);
    lines.insert(lines.end(), added.begin(), added.end());
    ASSERT_EQ(CloseStore(), TSK_OK);
    if (HasFailure()) {
      return;
    }
  }
}

}  // namespace
