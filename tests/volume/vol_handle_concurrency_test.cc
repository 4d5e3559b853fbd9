// One volume under load through its handles: 16 writer fibers create, write,
// overwrite and delete files, 16 reader fibers look them up, read them, stat
// them and list their directory, and one fiber snapshots the volume every
// 100 ms, for 10 s at least. Every call must finish (a watchdog ends the
// program when a fiber makes no progress for a minute); readers must only
// see whole values some writer wrote, never one older than they saw before;
// and each snapshot must hold exactly what the writers had acknowledged
// before it began, save the changes in flight while it ran, nothing begun
// after it returned, and all of it one cut of the writers' changes.
// Snapshots beyond the newest few are read back and deleted during the load
// (a volume keeps at most 32 names); the rest are read back after it.
//
// The run length is a load, not a bound: it ends once 10 s have passed and
// every fiber has done a minimum of work, however long that takes. Being
// wall-clock time, it is the same in the sanitizer builds, which only do
// fewer operations in it. KOLM_HCONC_RUN_MS sets another length.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kolm/fs/node.h"
#include "kolm/p9/wire/p9_types.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/fiber_aio.h"
#include "kolm/volume/vol_lib.h"
#include "kolm/volume/volume.h"
#include "tests/fs/fs_fixture.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/volume/vol_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWriters = 16;
constexpr int kReaders = 16;
constexpr int kSlots = 4;  // files per writer
constexpr int kFiles = kWriters * kSlots;
// Embedded, two blocks and a bit, four blocks and a bit.
constexpr uint64_t kLengths[kSlots] = {100, 8200, 16400, 300};
constexpr uint64_t kMaxLength = 16400;
constexpr uint32_t kFileMode = 0100644;
constexpr uint32_t kDirMode = 040755;
constexpr uint16_t kNoTag = 0xffff;

constexpr auto kSnapEvery = std::chrono::milliseconds(100);
// Snapshots beyond this many are read back and deleted during the load.
constexpr uint64_t kKeep = 16;
// The snapshot fiber waits while this many are kept (a volume holds 32 names).
constexpr uint64_t kMaxKept = 24;
constexpr uint64_t kMaxSnapshots = 1000;
// The least work before the run may end: per writer, per reader, snapshots.
constexpr uint64_t kMinWriterOps = 40;
constexpr uint64_t kMinReaderRounds = 40;
constexpr uint64_t kMinSnapshots = kKeep + 8;
// A fiber that makes no progress for this long is deadlocked.
constexpr auto kStallLimit = std::chrono::seconds(60);

std::chrono::milliseconds RunLength() {
  if (const char* ms = getenv("KOLM_HCONC_RUN_MS")) {
    return std::chrono::milliseconds(strtoull(ms, nullptr, 10));
  }
  return std::chrono::seconds(10);
}

// What a file of the load holds: absent, created and not written yet, or
// the value of one write (its writer's sequence number, from 1).
constexpr int64_t kAbsent = -1;
constexpr int64_t kEmpty = 0;

std::string StateText(int64_t state) {
  return state == kAbsent ? "absent" : state == kEmpty ? "empty" : "seq " + std::to_string(state);
}

std::string FileName(int writer, int slot) {
  return "w" + std::to_string(writer) + "f" + std::to_string(slot);
}
int FileIndex(int writer, int slot) { return writer * kSlots + slot; }
// The file index of a load name, or -1.
int ParseFileName(const std::string& name) {
  int w = -1, k = -1;
  char tail = 0;
  if (sscanf(name.c_str(), "w%df%d%c", &w, &k, &tail) != 2 || w < 0 || w >= kWriters || k < 0 ||
      k >= kSlots || name != FileName(w, k)) {
    return -1;
  }
  return FileIndex(w, k);
}

// A value: a header {magic, writer, slot, length, seq} and then bytes that
// depend on all of them, so that a value cut from two writes shows.
constexpr uint32_t kMagic = 0x434e4348;
constexpr size_t kHeader = 28;

uint8_t Fill(int writer, uint64_t seq, uint64_t i) {
  uint64_t x = seq * 0x9e3779b97f4a7c15ULL + static_cast<uint64_t>(writer) * 0xbf58476d1ce4e5b9ULL +
               i * 0x94d049bb133111ebULL;
  x ^= x >> 29;
  x *= 0xbf58476d1ce4e5b9ULL;
  return static_cast<uint8_t>(x >> 56);
}

void Encode(int writer, int slot, uint64_t seq, std::string* out) {
  const uint64_t length = kLengths[slot];
  out->resize(length);
  char* p = out->data();
  const uint32_t head[3] = {kMagic, static_cast<uint32_t>(writer), static_cast<uint32_t>(slot)};
  memcpy(p, head, sizeof head);
  memcpy(p + 12, &length, 8);
  memcpy(p + 20, &seq, 8);
  for (uint64_t i = kHeader; i < length; i++) {
    p[i] = static_cast<char>(Fill(writer, seq, i));
  }
}

// The sequence number of a whole value of file (writer, slot), or 0 with
// *why set.
uint64_t Decode(int writer, int slot, const char* p, uint64_t n, std::string* why) {
  const uint64_t length = kLengths[slot];
  if (n != length) {
    *why = std::to_string(n) + " bytes, not " + std::to_string(length);
    return 0;
  }
  uint32_t head[3];
  uint64_t len = 0, seq = 0;
  memcpy(head, p, sizeof head);
  memcpy(&len, p + 12, 8);
  memcpy(&seq, p + 20, 8);
  if (head[0] != kMagic || head[1] != static_cast<uint32_t>(writer) ||
      head[2] != static_cast<uint32_t>(slot) || len != length || seq == 0) {
    *why = "header {" + std::to_string(head[0]) + ", writer " + std::to_string(head[1]) +
           ", slot " + std::to_string(head[2]) + ", length " + std::to_string(len) + ", seq " +
           std::to_string(seq) + "}";
    return 0;
  }
  for (uint64_t i = kHeader; i < length; i++) {
    if (static_cast<uint8_t>(p[i]) != Fill(writer, seq, i)) {
      *why = "seq " + std::to_string(seq) + ": byte " + std::to_string(i) +
             " is not of that write (torn or mixed value)";
      return 0;
    }
  }
  return seq;
}

// One acknowledged change of a file: the state it left, the tick before the
// call began and the tick after it returned.
struct Event {
  int64_t state;
  uint64_t start;
  uint64_t ack;
};

// One snapshot: its id, and the ticks around the snapshot call.
struct SnapRecord {
  uint64_t id = 0;
  uint64_t start = 0;
  uint64_t end = 0;
};

// What a read-back found: each file's state, and the faults seen.
struct Capture {
  std::vector<int64_t> states = std::vector<int64_t>(kFiles, kAbsent);
  std::vector<std::string> faults;
};

// The progress of one fiber, for the watchdog.
struct Watch {
  std::atomic<const char*> phase{"starting"};
  std::atomic<int64_t> beatNs{0};
  std::atomic<bool> running{false};
  std::atomic<uint64_t> work{0};
  std::atomic<bool> failed{false};

  void Beat(const char* now) {
    phase.store(now, std::memory_order_relaxed);
    beatNs.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
};

// The load runs on a volume of its own.
class VolHandleConcurrencyTest : public VolRegistryTest {
 protected:
  // The load, its checks and the snapshots' read-back.
  void RunLoad();

  uint64_t Tick() { return clock_.fetch_add(1, std::memory_order_seq_cst) + 1; }

  TSK_ReturnStatus OpenOn(uint64_t snapId, VolHandle* h) {
    KOLMVolLocator locator;
    locator.volUUID = load_;
    locator.snapId = static_cast<int64_t>(snapId);
    return lib_->Open(&locator, h);
  }

  // Every name of the directory, through Readdir from cookie 0 to the end.
  TSK_ReturnStatus ListDir(VolHandle& h, uint64_t dir, std::vector<std::string>* names) {
    names->clear();
    auto reply = std::make_unique<P9CmdRReaddir>();
    uint64_t offset = 0;
    for (int calls = 0; calls < 1000; calls++) {
      const TSK_ReturnStatus st = h.Readdir(dir, offset, 16384, reply.get());
      if (st != TSK_OK) {
        return st;
      }
      if (reply->numEntries == 0) {
        return TSK_OK;
      }
      for (uint32_t i = 0; i < reply->numEntries; i++) {
        const P9DirEntry& e = reply->entries[i];
        names->emplace_back(e.name, strnlen(e.name, P9_NAME_SIZE));
      }
      offset = reply->entries[reply->numEntries - 1].offset;
    }
    return TSK_INVALID_STATE;
  }

  // Checks a listing of the load directory: ".", ".." and file names, each
  // once. The file indexes listed go to *listed when given.
  static void CheckListing(const std::vector<std::string>& names, std::vector<std::string>* faults,
                           std::set<int>* listed) {
    std::set<std::string> seen;
    for (const std::string& name : names) {
      if (!seen.insert(name).second) {
        faults->push_back("readdir lists '" + name + "' twice");
      }
      if (name == "." || name == "..") {
        continue;
      }
      const int f = ParseFileName(name);
      if (f < 0) {
        faults->push_back("readdir lists '" + name + "', no file of the load");
      } else if (listed != nullptr) {
        listed->insert(f);
      }
    }
    if (seen.count(".") == 0 || seen.count("..") == 0) {
      faults->push_back("readdir lacks '.' or '..'");
    }
  }

  // Reads every file of the load directory in snapshot snapId. On a fiber.
  void ReadBack(uint64_t snapId, Capture* out) {
    const std::string where = "snapshot " + std::to_string(snapId) + ": ";
    VolHandle h;
    TSK_ReturnStatus st = OpenOn(snapId, &h);
    if (st != TSK_OK) {
      out->faults.push_back(where + "open: " + TSK_ReturnStatusToString(st));
      return;
    }
    std::vector<std::string> names;
    st = ListDir(h, dir_, &names);
    std::set<int> listed;
    if (st != TSK_OK) {
      out->faults.push_back(where + "readdir: " + TSK_ReturnStatusToString(st));
    } else {
      std::vector<std::string> faults;
      CheckListing(names, &faults, &listed);
      for (const std::string& f : faults) {
        out->faults.push_back(where + f);
      }
    }
    std::string buffer(kMaxLength + 512, '\0');
    for (int w = 0; w < kWriters; w++) {
      for (int k = 0; k < kSlots; k++) {
        const int f = FileIndex(w, k);
        const std::string name = FileName(w, k);
        uint64_t id = 0;
        uint32_t type = 0;
        st = h.Lookup(dir_, name.c_str(), ZARNUUID{}, false, kNoTag, &id, &type);
        if (st == TSK_NOT_FOUND) {
          out->states[f] = kAbsent;
          if (listed.count(f) != 0) {
            out->faults.push_back(where + "'" + name + "' is listed but not found");
          }
          continue;
        }
        if (st != TSK_OK) {
          out->faults.push_back(where + "lookup '" + name + "': " + TSK_ReturnStatusToString(st));
          continue;
        }
        if (listed.count(f) == 0) {
          out->faults.push_back(where + "'" + name + "' is found but not listed");
        }
        P9ObjectAttr attr{};
        KOLMObjType objType{};
        uint64_t inode = 0;
        st = h.GetAttr(id, &attr, &objType, &inode);
        KOLMFileIOInfo io;
        io.offset = 0;
        io.length = buffer.size();
        io.buffer = buffer.data();
        uint64_t n = 0;
        if (st == TSK_OK) {
          st = h.Read(id, &io, &n, false, false, false);
        }
        if (st != TSK_OK) {
          out->faults.push_back(where + "'" + name + "': " + TSK_ReturnStatusToString(st));
          continue;
        }
        if (attr.size != n) {
          out->faults.push_back(where + "'" + name + "': size " + std::to_string(attr.size) + ", " +
                                std::to_string(n) + " bytes read");
        }
        if (n == 0) {
          out->states[f] = kEmpty;
          continue;
        }
        std::string why;
        const uint64_t seq = Decode(w, k, buffer.data(), n, &why);
        if (seq == 0) {
          out->faults.push_back(where + "'" + name + "': " + why);
          out->states[f] = kAbsent - 1;  // matches nothing
        } else {
          out->states[f] = static_cast<int64_t>(seq);
        }
      }
    }
    h.Close();
  }

  // The states file f may show in a snapshot whose call ran from tick
  // `start` to tick `end`: the state after each of its first i changes, for
  // i in [*lo, *hi]. Each change acknowledged before start is in, each begun
  // after end is out, those in between may be either.
  void Allowed(int f, uint64_t start, uint64_t end, size_t* lo, size_t* hi) const {
    const std::vector<Event>& events = events_[f];
    *lo = 0;
    while (*lo < events.size() && events[*lo].ack < start) {
      ++*lo;
    }
    *hi = *lo;
    while (*hi < events.size() && events[*hi].start < end) {
      ++*hi;
    }
  }
  int64_t StateAfter(int f, size_t i) const { return i == 0 ? kAbsent : events_[f][i - 1].state; }

  // Fails the test for every file of the capture outside its allowed states,
  // and when the files' states are no single cut: a snapshot taken at one
  // point holds every change begun before some tick and acknowledged after
  // it, so each change it holds began before each change it lacks was
  // acknowledged.
  void ExpectMatches(const SnapRecord& snap, const Capture& capture, uint64_t* inFlight) {
    for (const std::string& fault : capture.faults) {
      ADD_FAILURE() << fault;
    }
    const std::string where = "snapshot " + std::to_string(snap.id) + " (ticks " +
                              std::to_string(snap.start) + ".." + std::to_string(snap.end) + "): ";
    uint64_t lastHeldStart = 0, firstLackedAck = UINT64_MAX;
    std::string held, lacked;
    for (int f = 0; f < kFiles; f++) {
      const std::string name = FileName(f / kSlots, f % kSlots);
      size_t lo = 0, hi = 0;
      Allowed(f, snap.start, snap.end, &lo, &hi);
      if (hi > lo) {
        (*inFlight)++;
      }
      std::vector<size_t> matches;
      std::string text;
      for (size_t i = lo; i <= hi; i++) {
        if (StateAfter(f, i) == capture.states[f]) {
          matches.push_back(i);
        }
        text += (text.empty() ? "" : ", ") + StateText(StateAfter(f, i));
      }
      if (matches.empty()) {
        ADD_FAILURE() << where << "'" << name << "' is " << StateText(capture.states[f])
                      << ", expected one of {" << text << "}";
        continue;
      }
      if (matches.size() > 1) {
        continue;  // the same state twice: no bound from this file
      }
      const std::vector<Event>& events = events_[f];
      const size_t i = matches[0];
      if (i > 0 && events[i - 1].start > lastHeldStart) {
        lastHeldStart = events[i - 1].start;
        held = name + " " + StateText(events[i - 1].state);
      }
      if (i < events.size() && events[i].ack < firstLackedAck) {
        firstLackedAck = events[i].ack;
        lacked = name + " " + StateText(events[i].state);
      }
    }
    EXPECT_LT(lastHeldStart, firstLackedAck)
        << where << "holds '" << held << "', begun at tick " << lastHeldStart << ", but lacks '"
        << lacked << "', acknowledged at tick " << firstLackedAck << ": no single cut";
  }

  // ---- the fibers ----

  void Writer(int w, Watch* watch) {
    std::mt19937_64 rng(7000 + w);
    VolHandle h;
    TSK_ReturnStatus st = OpenOn(0, &h);
    if (st != TSK_OK) {
      Fault(watch, "writer " + std::to_string(w) + " open: " + TSK_ReturnStatusToString(st));
      return;
    }
    uint64_t objIds[kSlots] = {};
    uint64_t seq = 0;
    std::string value;
    while (!stop_.load()) {
      const int k = static_cast<int>(rng() % kSlots);
      const int f = FileIndex(w, k);
      const std::string name = FileName(w, k);
      auto write = [&] {
        seq++;
        Encode(w, k, seq, &value);
        issued_[w].store(seq);
        KOLMFileIOInfo io;
        io.offset = 0;
        io.length = value.size();
        io.buffer = value.data();
        watch->Beat("Write");
        const uint64_t start = Tick();
        const TSK_ReturnStatus s = h.Write(objIds[k], &io, false, false);
        const uint64_t ack = Tick();
        if (s == TSK_OK) {
          events_[f].push_back({static_cast<int64_t>(seq), start, ack});
        }
        return s;
      };
      if (objIds[k] == 0) {
        watch->Beat("CreateFile");
        uint64_t id = 0, inode = 0;
        const uint64_t start = Tick();
        st = h.CreateFile(dir_, name.c_str(), 0, 0, kFileMode, ZARNUUID{}, false, kNoTag, &id,
                          &inode);
        const uint64_t ack = Tick();
        if (st == TSK_OK) {
          objIds[k] = id;
          events_[f].push_back({kEmpty, start, ack});
          st = write();
        }
      } else if (rng() % 10 < 7) {
        st = write();
      } else {
        watch->Beat("DeleteFile");
        const uint64_t start = Tick();
        st = h.DeleteFile(dir_, objIds[k], name.c_str());
        const uint64_t ack = Tick();
        if (st == TSK_OK) {
          objIds[k] = 0;
          events_[f].push_back({kAbsent, start, ack});
        }
      }
      if (st != TSK_OK) {
        Fault(watch, "writer " + std::to_string(w) + " at '" + name + "' (" + watch->phase.load() +
                         "): " + TSK_ReturnStatusToString(st));
        break;
      }
      watch->work++;
      watch->Beat("between calls");
      // A loop served from the caches never blocks: without this it keeps
      // its manager, and a mutex handed to a fiber queued there waits for
      // good.
      KOLMFiber::Yield();
    }
    h.Close();
  }

  void Reader(int r, Watch* watch) {
    std::mt19937_64 rng(9000 + r);
    VolHandle h;
    TSK_ReturnStatus st = OpenOn(0, &h);
    if (st != TSK_OK) {
      Fault(watch, "reader " + std::to_string(r) + " open: " + TSK_ReturnStatusToString(st));
      return;
    }
    const std::string who = "reader " + std::to_string(r) + ": ";
    std::vector<uint64_t> lastSeq(kFiles, 0);
    std::string buffer(kMaxLength + 512, '\0');
    std::vector<std::string> names;
    std::vector<std::string> faults;
    while (!stop_.load() && faults.empty()) {
      const int w = static_cast<int>(rng() % kWriters);
      const int k = static_cast<int>(rng() % kSlots);
      const int f = FileIndex(w, k);
      const std::string name = FileName(w, k);
      watch->Beat("Lookup");
      uint64_t id = 0;
      uint32_t type = 0;
      st = h.Lookup(dir_, name.c_str(), ZARNUUID{}, false, kNoTag, &id, &type);
      if (st == TSK_OK) {
        watch->Beat("GetAttr");
        P9ObjectAttr attr{};
        KOLMObjType objType{};
        uint64_t inode = 0;
        st = h.GetAttr(id, &attr, &objType, &inode);
        if (st == TSK_OK && attr.size != 0 && attr.size != kLengths[k]) {
          faults.push_back(who + "'" + name + "' has size " + std::to_string(attr.size));
        }
      }
      if (st == TSK_OK) {
        watch->Beat("Read");
        KOLMFileIOInfo io;
        io.offset = 0;
        io.length = buffer.size();
        io.buffer = buffer.data();
        uint64_t n = 0;
        st = h.Read(id, &io, &n, false, false, false);
        if (st == TSK_OK && n != 0) {
          std::string why;
          const uint64_t seq = Decode(w, k, buffer.data(), n, &why);
          const uint64_t issued = issued_[w].load();
          if (seq == 0) {
            faults.push_back(who + "'" + name + "': " + why);
          } else if (seq > issued) {
            faults.push_back(who + "'" + name + "' holds seq " + std::to_string(seq) +
                             ", its writer is at " + std::to_string(issued));
          } else if (seq < lastSeq[f]) {
            faults.push_back(who + "'" + name + "' went back from seq " +
                             std::to_string(lastSeq[f]) + " to " + std::to_string(seq));
          } else {
            lastSeq[f] = seq;
          }
        }
      }
      // Not found: the file is not there, or went between two calls.
      if (st != TSK_OK && st != TSK_NOT_FOUND) {
        faults.push_back(who + "'" + name + "' (" + watch->phase.load() +
                         "): " + TSK_ReturnStatusToString(st));
      }
      if (watch->work % 4 == 0) {
        watch->Beat("Readdir");
        st = ListDir(h, dir_, &names);
        if (st != TSK_OK) {
          faults.push_back(who + "readdir: " + TSK_ReturnStatusToString(st));
        } else {
          CheckListing(names, &faults, nullptr);
        }
      }
      Tick();
      watch->work++;
      watch->Beat("between calls");
      // A loop served from the caches never blocks: without this it keeps
      // its manager, and a mutex handed to a fiber queued there waits for
      // good.
      KOLMFiber::Yield();
    }
    for (const std::string& fault : faults) {
      Fault(watch, fault);
    }
    h.Close();
  }

  // Snapshots every 100 ms until the run is long enough and every fiber
  // did its share; then stops the load.
  void Snapshotter(Watch* watch, const std::vector<Watch*>& load) {
    VolHandle h;
    TSK_ReturnStatus st = OpenOn(0, &h);
    if (st != TSK_OK) {
      Fault(watch, std::string("snapshotter open: ") + TSK_ReturnStatusToString(st));
      stop_ = true;
      return;
    }
    const Clock::time_point begin = Clock::now();
    auto enough = [&] {
      if (Clock::now() - begin < RunLength() || taken_.load() < kMinSnapshots) {
        return false;
      }
      for (size_t i = 0; i < load.size(); i++) {
        const uint64_t least = i < kWriters ? kMinWriterOps : kMinReaderRounds;
        if (load[i]->running.load() && load[i]->work.load() < least) {
          return false;
        }
      }
      return true;
    };
    Clock::time_point next = begin;
    while (!enough() && taken_.load() < kMaxSnapshots && !verifierFailed_.load()) {
      // One snapshot call begins every 100 ms, or at once after a longer one.
      watch->Beat("waiting for the next snapshot");
      next += kSnapEvery;
      const Clock::time_point now = Clock::now();
      if (next > now) {
        KOLMFiber_Usleep(std::chrono::duration_cast<std::chrono::microseconds>(next - now).count());
      } else {
        next = now;
      }
      // The verifier deletes the old ones: wait for it to keep the names few.
      while (taken_.load() - dropped_.load() >= kMaxKept && !verifierFailed_.load()) {
        watch->Beat("waiting for the verifier");
        KOLMFiber_Usleep(5000);
      }
      const size_t names = server()->GetSnapNames(load_).size();
      if (names >= 32) {
        Fault(watch, "the volume holds " + std::to_string(names) + " snapshot names");
        break;
      }
      const uint64_t n = taken_.load();
      SnapRecord& rec = snaps_[n];
      watch->Beat("Snapshot");
      rec.start = Tick();
      st = h.Snapshot("load" + std::to_string(n), &rec.id);
      rec.end = Tick();
      if (st != TSK_OK) {
        Fault(watch, "snapshot " + std::to_string(n) + ": " + TSK_ReturnStatusToString(st));
        break;
      }
      taken_.store(n + 1);
      watch->work++;
    }
    stop_ = true;
    h.Close();
  }

  // Reads back and deletes the oldest snapshots while more than kKeep are
  // kept, until the load stops.
  void Verifier(Watch* watch) {
    for (;;) {
      const uint64_t next = dropped_.load();
      if (taken_.load() - next <= kKeep) {
        if (stop_.load()) {
          return;
        }
        watch->Beat("waiting for snapshots");
        KOLMFiber_Usleep(10000);
        continue;
      }
      watch->Beat("reading a snapshot back");
      ReadBack(snaps_[next].id, &captures_[next]);
      watch->Beat("deleting a snapshot");
      const TSK_ReturnStatus st = lib_->DeleteSnapshot(load_, snaps_[next].id, ZARNUUID{}, false, 0xffff);
      if (st != TSK_OK) {
        Fault(watch, "delete of snapshot " + std::to_string(snaps_[next].id) + ": " +
                         TSK_ReturnStatusToString(st));
        verifierFailed_ = true;
        return;
      }
      dropped_.store(next + 1);
      watch->work++;
    }
  }

  void Fault(Watch* watch, const std::string& text) {
    watch->failed = true;
    KOLMMutexGuard guard(faultMutex_);
    faults_.push_back(text);
  }

  ZARNUUID load_;
  uint64_t dir_ = 0;
  std::atomic<uint64_t> clock_{0};
  std::atomic<bool> stop_{false};
  std::atomic<bool> verifierFailed_{false};
  // Each writer's latest sequence number given to a write (maybe not done).
  std::atomic<uint64_t> issued_[kWriters] = {};
  // Per file, written by its writer only, read after the load.
  std::vector<std::vector<Event>> events_ = std::vector<std::vector<Event>>(kFiles);
  // Snapshots [0, taken_) are taken, [0, dropped_) read back and deleted.
  std::vector<SnapRecord> snaps_ = std::vector<SnapRecord>(kMaxSnapshots);
  std::vector<Capture> captures_ = std::vector<Capture>(kMaxSnapshots);
  std::atomic<uint64_t> taken_{0};
  std::atomic<uint64_t> dropped_{0};
  KOLMMutex faultMutex_;
  std::vector<std::string> faults_;
};

void VolHandleConcurrencyTest::RunLoad() {
  KOLMVolumeConfig config;
  config.name = "load";
  ASSERT_EQ(Fiber([&] { return lib_->Create(config, &load_); }), TSK_OK);
  ASSERT_EQ(Fiber([&] {
              VolHandle h;
              TSK_ReturnStatus st = OpenOn(0, &h);
              uint64_t inode = 0;
              if (st == TSK_OK) {
                st = h.CreateDir(KOLM_ROOT_OBJ_ID, "load", 0, 0, kDirMode, ZARNUUID{}, false,
                                 kNoTag, &dir_, &inode);
              }
              h.Close();
              return st;
            }),
            TSK_OK);

  // Writers, readers, the snapshotter and the verifier, spread over the
  // managers other than the test's own.
  constexpr int kFibers = kWriters + kReaders + 2;
  std::vector<std::unique_ptr<Watch>> watches;
  std::vector<Watch*> load;
  for (int i = 0; i < kFibers; i++) {
    watches.push_back(std::make_unique<Watch>());
    watches.back()->Beat("starting");
    watches.back()->running = true;
    if (i < kWriters + kReaders) {
      load.push_back(watches.back().get());
    }
  }
  const unsigned managers = std::max(1u, KOLMFiber_GetIOManagers() - 1);
  std::vector<KOLMFiber*> fibers;
  for (int i = 0; i < kFibers; i++) {
    Watch* watch = watches[i].get();
    auto body = [this, i, watch, &load] {
      if (i < kWriters) {
        Writer(i, watch);
      } else if (i < kWriters + kReaders) {
        Reader(i - kWriters, watch);
      } else if (i == kWriters + kReaders) {
        Snapshotter(watch, load);
      } else {
        Verifier(watch);
      }
      watch->Beat("finished");
      watch->running = false;
    };
    fibers.push_back(KOLMFiber_CreateOn(static_cast<int>(1 + i % managers), std::move(body),
                                        i < kWriters               ? "hconc-writer"
                                        : i < kWriters + kReaders  ? "hconc-reader"
                                        : i == kWriters + kReaders ? "hconc-snapshot"
                                                                   : "hconc-verify"));
  }

  // The watchdog: a fiber still running whose last step began a minute ago
  // waits on something that will not come.
  auto names = [&](int i) {
    return i < kWriters               ? "writer " + std::to_string(i)
           : i < kWriters + kReaders  ? "reader " + std::to_string(i - kWriters)
           : i == kWriters + kReaders ? std::string("snapshotter")
                                      : std::string("verifier");
  };
  for (;;) {
    bool running = false;
    std::string stuck;
    const int64_t now = Clock::now().time_since_epoch().count();
    for (int i = 0; i < kFibers; i++) {
      if (!watches[i]->running.load()) {
        continue;
      }
      running = true;
      const auto idle = Clock::duration(now - watches[i]->beatNs.load());
      if (idle > kStallLimit) {
        stuck += "  " + names(i) + " in " + watches[i]->phase.load() + " for " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(idle).count()) +
                 " s\n";
      }
    }
    if (!running) {
      break;
    }
    if (!stuck.empty()) {
      std::string all;
      for (int i = 0; i < kFibers; i++) {
        all += "  " + names(i) + ": " + watches[i]->phase.load() +
               (watches[i]->running.load() ? "" : " (done)") + "\n";
      }
      const std::string text =
          "deadlock: no progress for " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kStallLimit).count()) +
          " s by\n" + stuck + "all fibers:\n" + all;
      // Joining would hang the test program: end it with what it knows,
      // written out before the abort.
      fprintf(stderr, "%s", text.c_str());
      ADD_FAILURE() << text;
      fflush(stdout);
      fflush(stderr);
      std::abort();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (KOLMFiber* fiber : fibers) {
    fiber->Join();
  }
  for (const std::string& fault : faults_) {
    ADD_FAILURE() << fault;
  }
  ASSERT_TRUE(faults_.empty());

  // The snapshots kept, read back now that the load is over, and the live
  // volume, which must hold every file's last acknowledged state.
  const uint64_t taken = taken_.load();
  const uint64_t dropped = dropped_.load();
  ASSERT_GE(taken, kMinSnapshots);
  ASSERT_GT(dropped, 0u);
  // The deleted ones are gone with their names; the kept ones keep theirs.
  EXPECT_EQ(server()->GetSnapNames(load_).size(), taken - dropped);
  for (uint64_t n : {uint64_t{0}, dropped - 1}) {
    VolHandle gone;
    EXPECT_EQ(Fiber([&] { return OpenOn(snaps_[n].id, &gone); }), TSK_NOT_FOUND)
        << "snapshot " << snaps_[n].id;
    OnFiber([&] { gone.Close(); });
  }
  OnFiber([&] {
    for (uint64_t n = dropped; n < taken; n++) {
      ReadBack(snaps_[n].id, &captures_[n]);
    }
  });
  uint64_t inFlight = 0;
  for (uint64_t n = 0; n < taken; n++) {
    ExpectMatches(snaps_[n], captures_[n], &inFlight);
  }
  Capture live;
  OnFiber([&] { ReadBack(0, &live); });
  const uint64_t after = clock_.load() + 1;
  uint64_t none = 0;
  ExpectMatches(SnapRecord{0, after, after}, live, &none);
  EXPECT_EQ(none, 0u);

  // The consistency check of the live volume and of each snapshot kept.
  for (const std::string& f : CheckWholeStore()) {
    ADD_FAILURE() << "consistency check: " << f;
  }

  uint64_t events = 0;
  for (const std::vector<Event>& e : events_) {
    events += e.size();
  }
  RecordProperty("snapshots", static_cast<int>(taken));
  RecordProperty("acknowledged_changes", static_cast<int>(events));
  RecordProperty("files_in_flight_at_a_snapshot", static_cast<int>(inFlight));
}

TEST_F(VolHandleConcurrencyTest, ReadersWritersAndSnapshotsEveryTenthOfASecond) { RunLoad(); }

// The same with the logical log writing back beside its group commits: a reservation released
// there would free blocks whose counts only the live layer holds yet.
class VolHandleConcurrencyBackgroundTest : public VolHandleConcurrencyTest {
 protected:
  KOLMParam StoreParam() const override {
    KOLMParam p = SmallParam();
    p.backgroundWriteBack = true;
    return p;
  }
};

TEST_F(VolHandleConcurrencyBackgroundTest, ReadersWritersAndSnapshotsBesideBackgroundWriteBacks) {
  RunLoad();
}

}  // namespace
