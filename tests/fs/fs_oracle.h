// Differential tests of the file-system operations: the same random operations on
// objects of the store (FSTest's volume) and on files of the machine's own file system in
// a scratch directory on the real disk, their results, errnos and final contents compared
// after every step. A mismatch fails the test with the seed, the operation and every
// earlier operation on the same object, which reproduce it.
//
// Data operations on files: pwrite, pread, size changes (setattr / ftruncate), hole
// punching (unmap / fallocate PUNCH_HOLE | KEEP_SIZE) and getattr sizes. Where the store
// differs on purpose the operation is not compared: an unmap past the end of the file is
// refused here (EINVAL, checked, nothing changed) while the kernel punches what it can;
// block counts and times are not compared.
//
// Extended attributes on files and directories: set with flags 0, XATTR_CREATE and
// XATTR_REPLACE (in one session, or as the 9P create, pending writes and clunk), get,
// remove and list, "user." names only (other name spaces have other rules on either
// side). Lists are compared as sets (the store lists in hash order), values of 1 to 4096
// bytes (an empty value deletes here). The errno of a missing attribute is ENODATA, as
// the 9P layer answers a walk or clunk that finds nothing. The machine's file system keeps
// all attributes of a file in one block: a set it refuses for space (ENOSPC, E2BIG) is
// taken as the limit of the peer, and from then on that object is compared with a plain
// model of the attributes (kept equal to the kernel up to then) instead of the kernel.
//
//   class MyOracle : public FSOracleTest {};
//   TEST_F(MyOracle, X) { MakeFiles(100); RunDataOps(seed, 5000); }
#pragma once

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kolm/fs/attr.h"
#include "kolm/fs/file_io.h"
#include "kolm/fs/xattr.h"
#include "kolm/logical/txn_config.h"
#include "tests/fs/fs_fixture.h"
#include "tests/support/crash_child.h"

namespace fstest {

// Whether this is the AddressSanitizer build: the oracles run fewer operations there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOracleSanitized = true;
#else
constexpr bool kOracleSanitized = false;
#endif

// What one operation gave: its result (bytes moved, a size, 0), the errno of a failure
// (0 on success), and the bytes it read.
struct OracleOutcome {
  int64_t result = 0;
  int err = 0;
  std::string data;

  friend bool operator==(const OracleOutcome&, const OracleOutcome&) = default;
  std::string Text() const {
    std::ostringstream os;
    if (err != 0) {
      os << "error " << err << " (" << strerrorname_np(err) << ")";
    } else {
      os << "result " << result;
    }
    if (!data.empty()) {
      os << ", " << data.size() << " bytes";
    }
    return os.str();
  }
};

inline OracleOutcome OracleOK(int64_t result = 0, std::string data = {}) {
  return {result, 0, std::move(data)};
}
inline OracleOutcome OracleErr(int err) { return {-1, err, {}}; }
// The outcome of a store call that returns no count.
inline OracleOutcome OracleOfStatus(TSK_ReturnStatus status, int64_t result = 0) {
  return status == TSK_OK ? OracleOK(result) : OracleErr(TSK_ReturnStatusToErrno(status));
}
// A system call's outcome: its result, or -1 and errno.
inline OracleOutcome OracleOfCall(int64_t r) { return r < 0 ? OracleErr(errno) : OracleOK(r); }

// The bytes a write or a set carries, a function of its seed: a printed operation
// reproduces them. Never all zeros, so that a lost write shows.
inline std::string OracleBytes(uint32_t fill, uint64_t length) {
  std::string s(length, '\0');
  uint64_t x = fill * 0x9e3779b97f4a7c15ull + 1;
  for (uint64_t i = 0; i < length; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    s[i] = static_cast<char>(1 + x % 255);
  }
  return s;
}

// Where two byte strings first differ, for messages.
inline std::string OracleFirstDiff(const std::string& a, const std::string& b) {
  size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) {
    i++;
  }
  std::ostringstream os;
  os << "sizes " << a.size() << " and " << b.size() << ", first difference at byte " << i;
  if (i < a.size() && i < b.size()) {
    os << " (0x" << std::hex << (a[i] & 0xff) << " vs 0x" << (b[i] & 0xff) << ")";
  }
  return os.str();
}

// ---- data operations ----

struct DataOp {
  enum Kind : uint8_t { kWrite, kRead, kSetSize, kUnmap, kGetSize };
  Kind kind = kRead;
  uint32_t file = 0;
  uint64_t offset = 0;  // kSetSize: the new size
  uint64_t length = 0;
  uint32_t fill = 0;  // kWrite: the seed of its bytes

  std::string Text() const {
    std::ostringstream os;
    os << "file " << file << ": ";
    switch (kind) {
      case kWrite:
        os << "pwrite off=" << offset << " len=" << length << " fill=" << fill;
        break;
      case kRead:
        os << "pread off=" << offset << " len=" << length;
        break;
      case kSetSize:
        os << "set size " << offset;
        break;
      case kUnmap:
        os << "unmap off=" << offset << " len=" << length;
        break;
      case kGetSize:
        os << "getattr size";
        break;
    }
    return os.str();
  }
};

// Random data operations. Files have profiles by their number, so that each size range is
// worked on: 0 below the embedding threshold (408) nearly always, 1 around 408 and the
// first block end, 2 around block ends up to 64 blocks, 3 anywhere in the first MiB.
class DataOpGen {
 public:
  DataOpGen(uint64_t seed, uint32_t files) : rng_(seed), files_(files) {}

  // The next operation; `sizes` are the files' sizes as the machine's file system has them.
  DataOp Next(const std::vector<uint64_t>& sizes) {
    DataOp op;
    op.file = Pick(files_);
    const unsigned profile = op.file % 4;
    const uint64_t size = sizes[op.file];
    const unsigned k = Pick(100);
    if (k < 35) {
      op.kind = DataOp::kWrite;
      op.offset = Offset(profile, size);
      op.length = Length(profile);
      op.fill = static_cast<uint32_t>(rng_());
    } else if (k < 60) {
      op.kind = DataOp::kRead;
      op.offset = Pick(4) == 0 ? Offset(profile, size) : Pick(size + 1);
      op.length = Pick(3) == 0 ? size + 1 + Pick(5000) : Length(profile);
      if (Pick(200) == 0) {
        op.offset = uint64_t{1} << (40 + Pick(20));  // far past the end
      }
    } else if (k < 72) {
      op.kind = DataOp::kSetSize;
      op.offset = Pick(2) == 0 ? Pick(size + 1) : Offset(profile, size) + Pick(64);
    } else if (k < 85) {
      op.kind = DataOp::kUnmap;
      if (size == 0 || Pick(20) == 0) {
        op.offset = Pick(size + 4096);
        op.length = 1 + Pick(8192);
      } else if (Pick(3) == 0) {  // whole blocks
        const uint64_t blocks = (size + 4095) / 4096;
        op.offset = Pick(blocks) * 4096;
        op.length = std::min<uint64_t>(size - std::min(size, op.offset), (1 + Pick(8)) * 4096);
      } else {
        op.offset = Pick(size);
        op.length = 1 + Pick(size - op.offset);
      }
      if (op.length == 0) {
        op.length = 1;
      }
    } else {
      op.kind = DataOp::kGetSize;
    }
    // Offsets and sizes of 2^63 and more: refused by both.
    if (Pick(100) == 0 && op.kind != DataOp::kGetSize) {
      op.offset = (uint64_t{1} << 63) + Pick(1u << 20);
      op.length = std::min<uint64_t>(op.length, 4096);
      if (op.length == 0) {
        op.length = 1;
      }
    }
    return op;
  }

 private:
  uint64_t Pick(uint64_t n) { return n == 0 ? 0 : rng_() % n; }

  uint64_t Offset(unsigned profile, uint64_t size) {
    switch (profile) {
      case 0:
        return Pick(50) == 0 ? 400 + Pick(20) : Pick(400);
      case 1: {
        static constexpr uint64_t kMarks[] = {0, 380, 400, 407, 408, 409, 4090, 4095, 4096, 4100};
        if (Pick(3) == 0) {
          return Pick(8192);
        }
        const uint64_t mark = kMarks[Pick(std::size(kMarks))];
        const uint64_t up = Pick(3), down = Pick(3);
        return mark + up >= down ? mark + up - down : 0;
      }
      case 2: {
        const uint64_t end = (1 + Pick(64)) * 4096;
        return Pick(4) == 0 ? Pick(size + 4096) : end - Pick(4) + Pick(4);
      }
      default:
        return Pick(3) == 0 ? Pick(1u << 20) / 4096 * 4096 : Pick(1u << 20);
    }
  }

  uint64_t Length(unsigned profile) {
    switch (profile) {
      case 0:
        return 1 + Pick(40);
      case 1:
        return Pick(4) == 0 ? 4096 : 1 + Pick(600);
      case 2:
        return Pick(3) == 0 ? 4096 * (1 + Pick(4)) : 1 + Pick(3 * 4096 + 3);
      default:
        return Pick(4) == 0 ? 4096 * (1 + Pick(16)) : 1 + Pick(65536);
    }
  }

  std::mt19937_64 rng_;
  uint32_t files_;
};

// ---- attribute operations ----

struct XattrOp {
  enum Kind : uint8_t { kSet, kGet, kRemove, kList };
  Kind kind = kGet;
  uint32_t owner = 0;
  std::string name;
  uint32_t flags = 0;  // kSet: 0, XATTR_CREATE or XATTR_REPLACE
  uint64_t length = 0;
  uint32_t fill = 0;
  // kSet: 0 in one session, 1 the 9P way (create pending, writes of `pieces`, clunk);
  // kRemove: 0 in a session, 1 in the create's own session.
  uint8_t route = 0;
  uint8_t pieces = 1;
  // kList: a window of the list checked against the whole list.
  uint64_t windowOffset = 0;
  uint64_t windowLength = 0;

  // The name, a long one shortened to its start and its length.
  std::string NameText() const {
    return name.size() <= 40
               ? name
               : name.substr(0, 12) + "...(" + std::to_string(name.size()) + " bytes)";
  }

  std::string Text() const {
    std::ostringstream os;
    os << "owner " << owner << ": ";
    switch (kind) {
      case kSet:
        os << "set \"" << NameText() << "\" flags=" << flags << " len=" << length
           << " fill=" << fill
           << (route == 0 ? " in a session" : " pending in " + std::to_string(pieces) + " writes");
        break;
      case kGet:
        os << "get \"" << NameText() << "\"";
        break;
      case kRemove:
        os << "remove \"" << NameText() << "\"" << (route == 0 ? " in a session" : " by a create");
        break;
      case kList:
        os << "list, window " << windowOffset << "+" << windowLength;
        break;
    }
    return os.str();
  }
};

class XattrOpGen {
 public:
  XattrOpGen(uint64_t seed, uint32_t owners) : rng_(seed), owners_(owners) {
    // Names of one to 255 bytes; a few per owner, so that creates meet existing ones.
    names_ = {"user.a",
              "user.bc",
              "user.mime_type",
              "user.checksum.sha256",
              "user.x1",
              "user.x2",
              "user." + std::string(250, 'n')};
  }

  XattrOp Next() {
    XattrOp op;
    op.owner = static_cast<uint32_t>(Pick(owners_));
    op.name = names_[Pick(names_.size())];
    const unsigned k = static_cast<unsigned>(Pick(100));
    if (k < 45) {
      op.kind = XattrOp::kSet;
      static constexpr uint32_t kFlags[] = {0, 0, XATTR_CREATE, XATTR_REPLACE};
      op.flags = kFlags[Pick(4)];
      // Even owners keep to values the kernel's one block holds all of; odd ones take any.
      const unsigned band = static_cast<unsigned>(Pick(100));
      op.length = op.owner % 2 == 0 ? 1 + Pick(band < 80 ? 100 : 300)
                  : band < 60       ? 1 + Pick(100)
                  : band < 85       ? 101 + Pick(900)
                  : band < 95       ? 1001 + Pick(3096)
                                    : 4096;  // the largest, where the embedded record ends
      op.fill = static_cast<uint32_t>(rng_());
      op.route = static_cast<uint8_t>(Pick(2));
      op.pieces = static_cast<uint8_t>(1 + Pick(3));
    } else if (k < 70) {
      op.kind = XattrOp::kGet;
    } else if (k < 85) {
      op.kind = XattrOp::kRemove;
      op.route = static_cast<uint8_t>(Pick(2));
    } else {
      op.kind = XattrOp::kList;
      op.windowOffset = Pick(300);
      op.windowLength = 1 + Pick(300);
    }
    return op;
  }

 private:
  uint64_t Pick(uint64_t n) { return n == 0 ? 0 : rng_() % n; }

  std::mt19937_64 rng_;
  uint64_t owners_;
  std::vector<std::string> names_;
};

// ---- the fixture ----

class FSOracleTest : public ReopenFixture<FSTest> {
 protected:
  // One object on both sides.
  struct Twin {
    std::string name;
    uint64_t objId = 0;
    bool dir = false;
    std::string path;  // on the machine's file system
    int fd = -1;       // files only
  };

  void SetUp() override {
    ReopenFixture<FSTest>::SetUp();
    if (HasFatalFailure()) {
      return;
    }
  }

  void TearDown() override {
    if (started_ && server_ != nullptr) {
      // A store opened again: checked and stopped here, as its opener stops it.
      if (checkStore_ && !HasFatalFailure()) {
        ExpectCleanStore("at the end");
      }
      CloseExisting();
    }
    for (Twin& t : twins_) {
      if (t.fd >= 0) {
        close(t.fd);
      }
    }
    FSTest::TearDown();
  }

  // n files "f000".. in the root and in the scratch directory.
  void MakeFiles(uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
      Twin t;
      t.name = "f" + std::to_string(1000 + i).substr(1);
      ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, t.name, KOLM_OBJ_FILE, 0644, &t.objId), TSK_OK);
      t.path = peer_.File(t.name);
      t.fd = open(t.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      ASSERT_GE(t.fd, 0) << t.path << ": " << strerror(errno);
      files_.push_back(twins_.size());
      twins_.push_back(t);
    }
  }
  // n directories "d00".. beside them.
  void MakeDirs(uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
      Twin t;
      t.name = "d" + std::to_string(100 + i).substr(1);
      t.dir = true;
      ASSERT_EQ(MakeObject(KOLM_ROOT_OBJ_ID, t.name, KOLM_OBJ_DIR, 0755, &t.objId), TSK_OK);
      t.path = peer_.File(t.name);
      ASSERT_EQ(mkdir(t.path.c_str(), 0755), 0) << t.path << ": " << strerror(errno);
      twins_.push_back(t);
    }
  }

  // Runs fn(session) on a fiber in a session at the live snapshot that claims `bytes`.
  TSK_ReturnStatus InClaimedSession(const SessionFn& fn, uint64_t bytes) {
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      Session s;
      status = KOLMLogical::KOLMInitLogicalTxnAtSnap(server(), volume_, 0, &s, bytes);
      if (status == TSK_OK) {
        status = fn(&s);
      }
      status = s.End(status);
    });
    return status;
  }

  // ---- the store opened from its files, by a fresh manager ----

  TSK_ReturnStatus OpenExisting(const std::string& dir, const ZARNUUID& uuid,
                                KOLMObjStoreBackend::FileBE* be = nullptr,
                                uint64_t unmapLimit = KOLMParam().maxNumExtentsToUnmap) {
    ReopenOptions options;
    options.be = be;
    options.unmapLimit = unmapLimit;
    options.dataCacheBlocks = DataCacheBlocks();
    return ReopenFixture<FSTest>::OpenExisting(dir, uuid, options);
  }

  // The store stopped and opened again by a fresh manager, so that everything is read
  // from its files; the lite reference mode (kept in memory) as it was.
  void ReopenStore() {
    const bool lite = (server()->GetFeatureBits() & 1) != 0;
    dirPath_ = dir_.path();
    Shutdown();
    ASSERT_EQ(OpenExisting(dirPath_, uuid_), TSK_OK);
    if (lite) {
      OnFiber([&] { EXPECT_EQ(server()->EnableFeatureSnapshotRefLite(), TSK_OK); });
    }
  }
  // Every record of the object and, for an owner of attributes, of their data objects:
  // one line each, for failure messages.
  std::string DumpObject(uint64_t objId) {
    std::ostringstream os;
    std::vector<uint64_t> ids{objId};
    InSession([&](Session* s) {
      for (size_t i = 0; i < ids.size(); i++) {
        KOLMFSExtentCache::StackedIterator it;
        TSK_ReturnStatus st = s->FSScan(KOLMFileSysTreeKey::Make(ids[i], 0, 0),
                                        KOLMFileSysTreeKey::Make(ids[i] + 1, 0, 0), &it);
        while (st == TSK_OK && !it.AtEnd()) {
          const KOLMFileSysInterval& cur = it.Current();
          KOLMFileSysTreeValPair pair{cur.start, cur.value};
          os << "    object " << ids[i] << " type " << int{cur.start.type()} << " at "
             << cur.start.word1() << ": " << pair << "\n";
          KOLMFileSysTreeValExtAttr x;
          if (i == 0 && cur.start.type() == KEY_XATTR_DIR &&
              KOLMFileSysTreeValExtAttr::Decode(cur.value.bytes, sizeof cur.value.bytes, &x) ==
                  TSK_OK) {
            ids.push_back(x.dataId);
          }
          st = it.AdvanceThroughUndefined();
        }
      }
      return TSK_OK;
    });
    return os.str();
  }

  // The store check with every part, as a failure naming `when`.
  void ExpectCleanStore(const std::string& when) {
    const std::vector<std::string> findings = CheckStore();
    EXPECT_TRUE(findings.empty()) << "store check " << when << ":\n" << Join(findings);
  }

  // ---- data operations, store side ----

  OracleOutcome StoreWrite(uint64_t objId, uint64_t offset, const std::string& bytes) {
    std::string buf = bytes;
    KOLMFileIOInfo io;
    io.offset = offset;
    io.length = buf.size();
    io.buffer = buf.data();
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] { status = KOLMWrite(server(), volume_, 0, objId, &io, 0, false); });
    return OracleOfStatus(status, static_cast<int64_t>(bytes.size()));
  }
  OracleOutcome StoreRead(uint64_t objId, uint64_t offset, uint64_t length) {
    std::string buf(length, '\0');
    uint64_t n = 0;
    const TSK_ReturnStatus status = InClaimedSession(
        [&](Session* s) {
          KOLMFileIOInfo io;
          io.offset = offset;
          io.length = length;
          io.buffer = buf.data();
          return KOLMReadWithTxn(server(), s, objId, &io, &n);
        },
        KOLMLogical::KOLMCalcTupleCacheForRead());
    if (status != TSK_OK) {
      return OracleOfStatus(status);
    }
    buf.resize(std::min<uint64_t>(n, length));
    return OracleOK(static_cast<int64_t>(n), std::move(buf));
  }
  OracleOutcome StoreSetSize(uint64_t objId, uint64_t size) {
    P9ObjectAttr attr{};
    attr.size = size;
    TSK_ReturnStatus status = TSK_OK;
    OnFiber(
        [&] { status = KOLMSetAttr(server(), volume_, 0, objId, attr, KOLM_SETATTR_SIZE, false); });
    return OracleOfStatus(status);
  }
  OracleOutcome StoreUnmap(uint64_t objId, uint64_t offset, uint64_t length) {
    const uint64_t blocks = length / 4096 + 2;
    return OracleOfStatus(InClaimedSession(
        [&](Session* s) { return KOLMUnmap(server(), volume_, 0, s, objId, offset, length); },
        KOLMLogical::KOLMCalcTupleCacheForBlocks(blocks, server())));
  }
  OracleOutcome StoreGetSize(uint64_t objId) {
    P9ObjectAttr attr{};
    const TSK_ReturnStatus status = InClaimedSession(
        [&](Session* s) { return KOLMGetAttr(server(), s, objId, &attr, nullptr, nullptr, false); },
        KOLMLogical::KOLMCalcTupleCacheForRead());
    return OracleOfStatus(status, static_cast<int64_t>(attr.size));
  }
  // The whole content, read in pieces.
  TSK_ReturnStatus StoreContent(uint64_t objId, std::string* out) {
    const OracleOutcome size = StoreGetSize(objId);
    if (size.err != 0) {
      return TSK_FAILURE;
    }
    out->clear();
    for (uint64_t off = 0; off < static_cast<uint64_t>(size.result); off += 1 << 20) {
      const OracleOutcome r = StoreRead(objId, off, 1 << 20);
      if (r.err != 0) {
        return TSK_FAILURE;
      }
      *out += r.data;
    }
    return TSK_OK;
  }

  // ---- data operations, the machine's side ----

  static OracleOutcome PeerRead(int fd, uint64_t offset, uint64_t length) {
    std::string buf(length, '\0');
    const ssize_t n = pread(fd, buf.data(), length, static_cast<off_t>(offset));
    if (n < 0) {
      return OracleErr(errno);
    }
    buf.resize(static_cast<size_t>(n));
    return OracleOK(n, std::move(buf));
  }
  static uint64_t PeerSize(int fd) {
    struct stat st = {};
    EXPECT_EQ(fstat(fd, &st), 0);
    return static_cast<uint64_t>(st.st_size);
  }
  static std::string PeerContent(int fd) {
    const uint64_t size = PeerSize(fd);
    return PeerRead(fd, 0, size).data;
  }

  // Runs `ops` random data operations of `seed` on the files made; false after the first
  // mismatch (reported).
  bool RunDataOps(uint64_t seed, uint64_t ops) {
    const uint32_t n = static_cast<uint32_t>(files_.size());
    DataOpGen gen(seed, n);
    std::vector<uint64_t> sizes(n, 0);
    for (uint32_t i = 0; i < n; i++) {
      sizes[i] = PeerSize(twins_[files_[i]].fd);
    }
    std::vector<std::vector<std::string>> history(n);
    uint64_t skipped = 0;
    for (uint64_t k = 0; k < ops; k++) {
      const DataOp op = gen.Next(sizes);
      const Twin& t = twins_[files_[op.file]];
      OracleOutcome peer, store;
      bool compared = true;
      switch (op.kind) {
        case DataOp::kWrite: {
          const std::string bytes = OracleBytes(op.fill, op.length);
          peer =
              OracleOfCall(pwrite(t.fd, bytes.data(), bytes.size(), static_cast<off_t>(op.offset)));
          store = StoreWrite(t.objId, op.offset, bytes);
          break;
        }
        case DataOp::kRead:
          peer = PeerRead(t.fd, op.offset, op.length);
          store = StoreRead(t.objId, op.offset, op.length);
          break;
        case DataOp::kSetSize:
          peer = OracleOfCall(ftruncate(t.fd, static_cast<off_t>(op.offset)));
          store = StoreSetSize(t.objId, op.offset);
          break;
        case DataOp::kUnmap:
          if (op.offset < (uint64_t{1} << 63) && op.offset + op.length > sizes[op.file]) {
            // Past the end: refused here, so nothing may change.
            peer = OracleErr(EINVAL);
            compared = false;
            skipped++;
          } else {
            peer = OracleOfCall(fallocate(t.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                          static_cast<off_t>(op.offset),
                                          static_cast<off_t>(op.length)));
          }
          store = StoreUnmap(t.objId, op.offset, op.length);
          break;
        case DataOp::kGetSize:
          peer = OracleOK(static_cast<int64_t>(PeerSize(t.fd)));
          store = StoreGetSize(t.objId);
          break;
      }
      sizes[op.file] = PeerSize(t.fd);
      history[op.file].push_back("  #" + std::to_string(k) + " " + op.Text() + " -> " +
                                 peer.Text() + (compared ? "" : " (not run on the kernel)"));
      if (peer == store && CheckDue(k)) {
        const std::vector<std::string> findings = CheckStore();
        if (!findings.empty()) {
          ADD_FAILURE() << "data oracle, seed " << seed << ", store check after operation " << k
                        << ": " << op.Text() << "\n  " << Join(findings) << "  operations on file "
                        << op.file << " (" << t.name << "):\n"
                        << Join(history[op.file]);
          return false;
        }
      }
      if (!(peer == store)) {
        ADD_FAILURE() << "data oracle, seed " << seed << ", operation " << k << " of " << ops
                      << ": " << op.Text() << "\n  machine's file system: " << peer.Text()
                      << "\n  store: " << store.Text()
                      << (peer.data != store.data && peer.err == 0 && store.err == 0
                              ? "\n  read: " + OracleFirstDiff(peer.data, store.data)
                              : "")
                      << "\n  operations on file " << op.file << " (" << t.name << "):\n"
                      << Join(history[op.file]);
        return false;
      }
    }
    // The final contents, then again from the store's files after a restart.
    for (const char* when : {"", " after a restart"}) {
      if (*when != '\0') {
        ExpectCleanStore("before the restart");
        ReopenStore();
        if (HasFatalFailure()) {
          return false;
        }
      }
      for (uint32_t i = 0; i < n; i++) {
        const Twin& t = twins_[files_[i]];
        std::string mine;
        const std::string theirs = PeerContent(t.fd);
        if (StoreContent(t.objId, &mine) != TSK_OK || mine != theirs) {
          ADD_FAILURE() << "data oracle, seed " << seed << ", final content of file " << i << " ("
                        << t.name << ")" << when << ": " << OracleFirstDiff(theirs, mine)
                        << "\n  operations on it:\n"
                        << Join(history[i]);
          return false;
        }
      }
    }
    RecordProperty("unmaps_past_the_end", static_cast<int>(skipped));
    return true;
  }

  // ---- attributes, store side ----

  static int XattrErrno(TSK_ReturnStatus status) {
    return status == TSK_NOT_FOUND ? ENODATA : TSK_ReturnStatusToErrno(status);
  }
  static OracleOutcome OracleOfXattr(TSK_ReturnStatus status, int64_t result = 0) {
    return status == TSK_OK ? OracleOK(result) : OracleErr(XattrErrno(status));
  }

  OracleOutcome StoreXattrSet(const Twin& t, const XattrOp& op, const std::string& value) {
    const KOLMXattrChangeFn none = [](uint64_t, const char*, bool) {};
    std::string buf = value;
    if (op.route == 0) {
      KOLMFileIOInfo io;
      io.length = buf.size();
      io.buffer = buf.data();
      return OracleOfXattr(InClaimedSession(
          [&](Session* s) {
            uint64_t data = 0;
            TSK_ReturnStatus st =
                KOLM_XattrCreateWithTxn(server(), s, volume_, 0, t.objId, op.name.c_str(), op.flags,
                                        buf.size(), none, false, nullptr, &data, nullptr);
            if (st == TSK_OK) {
              st = KOLM_XattrWriteWithTxn(server(), s, t.objId, data, &io, 0, false);
            }
            return st;
          },
          12288 + KOLMLogical::KOLMCalcTupleCacheForWrite(server(), &io)));
    }
    uint64_t data = 0;
    TSK_ReturnStatus status = TSK_OK;
    const ZARNUUID client{};
    OnFiber([&] {
      status = KOLM_XattrCreate(server(), volume_, 0, t.objId, op.name.c_str(), op.flags,
                                buf.size(), client, false, 0, none, nullptr, &data, nullptr);
    });
    const uint64_t piece = (buf.size() + op.pieces - 1) / op.pieces;
    for (uint64_t off = 0; status == TSK_OK && off < buf.size(); off += piece) {
      KOLMFileIOInfo io;
      io.offset = off;
      io.length = std::min<uint64_t>(piece, buf.size() - off);
      io.buffer = buf.data() + off;
      status = InClaimedSession(
          [&](Session* s) {
            return KOLM_XattrWriteWithTxn(server(), s, t.objId, data, &io, 0, true);
          },
          KOLMLogical::KOLMCalcTupleCacheForWrite(server(), &io));
    }
    if (status == TSK_OK) {
      status = InClaimedSession(
          [&](Session* s) {
            return KOLM_XAttrSaveOnClunk(server(), s, t.objId, data, none, nullptr, false,
                                         op.name.c_str());
          },
          204800);
    }
    return OracleOfXattr(status);
  }
  OracleOutcome StoreXattrGet(const Twin& t, const std::string& name) {
    std::string value;
    const TSK_ReturnStatus status = InClaimedSession(
        [&](Session* s) { return KOLM_XattrGet(server(), s, t.objId, name.c_str(), &value); },
        KOLMLogical::KOLMCalcTupleCacheForRead());
    if (status != TSK_OK) {
      return OracleOfXattr(status);
    }
    return OracleOK(static_cast<int64_t>(value.size()), value);
  }
  // The size a walk reports, for a value the get found.
  OracleOutcome StoreXattrWalkSize(const Twin& t, const std::string& name) {
    uint64_t size = 0, data = 0;
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      status = KOLM_XattrWalk(server(), volume_, 0, t.objId, name.c_str(), &size, &data, nullptr,
                              nullptr);
    });
    return OracleOfXattr(status, static_cast<int64_t>(size));
  }
  OracleOutcome StoreXattrRemove(const Twin& t, const XattrOp& op) {
    const KOLMXattrChangeFn none = [](uint64_t, const char*, bool) {};
    if (op.route == 0) {
      return OracleOfXattr(InClaimedSession(
          [&](Session* s) {
            return KOLM_XattrCreateWithTxn(server(), s, volume_, 0, t.objId, op.name.c_str(),
                                           KOLM_XATTR_REPLACE_ONLY, 0, none, false, nullptr,
                                           nullptr, nullptr);
          },
          204800));
    }
    TSK_ReturnStatus status = TSK_OK;
    const ZARNUUID client{};
    OnFiber([&] {
      status =
          KOLM_XattrCreate(server(), volume_, 0, t.objId, op.name.c_str(), KOLM_XATTR_REPLACE_ONLY,
                           0, client, false, 0, none, nullptr, nullptr, nullptr);
    });
    return OracleOfXattr(status);
  }
  // The list window [offset, offset + capacity) and its length.
  TSK_ReturnStatus StoreXattrList(const Twin& t, uint64_t offset, uint64_t capacity,
                                  std::string* out) {
    out->assign(capacity, '\0');
    uint64_t len = 0;
    TSK_ReturnStatus status = TSK_OK;
    OnFiber([&] {
      status =
          KOLM_XattrBuildList(server(), volume_, 0, t.objId, capacity, offset, out->data(), &len);
    });
    out->resize(status == TSK_OK ? std::min(len, capacity) : 0);
    return status;
  }

  // A list of NUL-ended names as a set of its "user." names.
  static std::set<std::string> UserNames(const std::string& list) {
    std::set<std::string> out;
    size_t p = 0;
    while (p < list.size()) {
      size_t e = list.find('\0', p);
      if (e == std::string::npos) {
        e = list.size();
      }
      const std::string name = list.substr(p, e - p);
      if (name.rfind("user.", 0) == 0) {
        out.insert(name);
      }
      p = e + 1;
    }
    return out;
  }
  static OracleOutcome OracleOfNames(const std::set<std::string>& names) {
    std::string text;
    int64_t bytes = 0;
    for (const std::string& n : names) {
      text += n + "\n";
      bytes += static_cast<int64_t>(n.size()) + 1;
    }
    return OracleOK(bytes, text);
  }

  // ---- attributes, the machine's side ----

  static OracleOutcome PeerXattrSet(const Twin& t, const XattrOp& op, const std::string& value) {
    return OracleOfCall(setxattr(t.path.c_str(), op.name.c_str(), value.data(), value.size(),
                                 static_cast<int>(op.flags)));
  }
  static OracleOutcome PeerXattrGet(const Twin& t, const std::string& name) {
    std::string buf(65536, '\0');
    const ssize_t n = getxattr(t.path.c_str(), name.c_str(), buf.data(), buf.size());
    if (n < 0) {
      return OracleErr(errno);
    }
    buf.resize(static_cast<size_t>(n));
    return OracleOK(n, buf);
  }
  static OracleOutcome PeerXattrRemove(const Twin& t, const std::string& name) {
    return OracleOfCall(removexattr(t.path.c_str(), name.c_str()));
  }
  static OracleOutcome PeerXattrList(const Twin& t) {
    std::string buf(65536, '\0');
    const ssize_t n = listxattr(t.path.c_str(), buf.data(), buf.size());
    if (n < 0) {
      return OracleErr(errno);
    }
    buf.resize(static_cast<size_t>(n));
    return OracleOfNames(UserNames(buf));
  }

  // Whether the scratch directory's file system takes "user." attributes.
  bool PeerHasUserXattrs() {
    const std::string probe = peer_.File(".xattr-probe");
    const int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      return false;
    }
    close(fd);
    const bool ok = setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
    unlink(probe.c_str());
    return ok;
  }

  // Runs `ops` random attribute operations of `seed` on every object made (files and
  // directories); false after the first mismatch (reported).
  bool RunXattrOps(uint64_t seed, uint64_t ops) {
    const uint32_t n = static_cast<uint32_t>(twins_.size());
    XattrOpGen gen(seed, n);
    std::vector<std::map<std::string, std::string>> model(n);
    std::vector<bool> peerExact(n, true);
    std::vector<std::vector<std::string>> history(n);
    uint64_t onKernel = 0;
    auto fail = [&](uint64_t k, const XattrOp& op, const std::string& what) {
      ADD_FAILURE() << "attribute oracle, seed " << seed << ", operation " << k << " of " << ops
                    << ": " << op.Text() << "\n  " << what << "\n  operations on owner " << op.owner
                    << " (" << twins_[op.owner].name << "):\n"
                    << Join(history[op.owner]);
      return false;
    };
    for (uint64_t k = 0; k < ops; k++) {
      const XattrOp op = gen.Next();
      const Twin& t = twins_[op.owner];
      std::map<std::string, std::string>& m = model[op.owner];
      const bool exists = m.count(op.name) != 0;
      OracleOutcome want, peer, store;
      std::string value;
      switch (op.kind) {
        case XattrOp::kSet:
          value = OracleBytes(op.fill, op.length);
          want = op.flags == XATTR_CREATE && exists     ? OracleErr(EEXIST)
                 : op.flags == XATTR_REPLACE && !exists ? OracleErr(ENODATA)
                                                        : OracleOK();
          if (peerExact[op.owner]) {
            peer = PeerXattrSet(t, op, value);
          }
          break;
        case XattrOp::kGet:
          want = exists ? OracleOK(static_cast<int64_t>(m[op.name].size()), m[op.name])
                        : OracleErr(ENODATA);
          if (peerExact[op.owner]) {
            peer = PeerXattrGet(t, op.name);
          }
          break;
        case XattrOp::kRemove:
          want = exists ? OracleOK() : OracleErr(ENODATA);
          if (peerExact[op.owner]) {
            peer = PeerXattrRemove(t, op.name);
          }
          break;
        case XattrOp::kList: {
          std::set<std::string> names;
          for (const auto& [name, v] : m) {
            names.insert(name);
          }
          want = OracleOfNames(names);
          if (peerExact[op.owner]) {
            peer = PeerXattrList(t);
          }
          break;
        }
      }
      std::string note;
      if (peerExact[op.owner]) {
        if (op.kind == XattrOp::kSet && want.err == 0 &&
            (peer.err == ENOSPC || peer.err == E2BIG)) {
          peerExact[op.owner] = false;
          note = " (the kernel has no room: the model from here on)";
        } else if (!(peer == want)) {
          return fail(k, op,
                      "the model of the attributes disagrees with the machine's file "
                      "system: " +
                          peer.Text() + " vs " + want.Text());
        } else {
          onKernel++;
        }
      }
      switch (op.kind) {
        case XattrOp::kSet:
          store = StoreXattrSet(t, op, value);
          if (want.err == 0) {
            m[op.name] = value;
          }
          break;
        case XattrOp::kGet:
          store = StoreXattrGet(t, op.name);
          if (store.err == 0) {
            const OracleOutcome walk = StoreXattrWalkSize(t, op.name);
            if (!(walk == OracleOK(store.result))) {
              return fail(k, op, "a walk gives " + walk.Text() + ", the get " + store.Text());
            }
          }
          break;
        case XattrOp::kRemove:
          store = StoreXattrRemove(t, op);
          if (want.err == 0) {
            m.erase(op.name);
          }
          break;
        case XattrOp::kList: {
          std::string list;
          const TSK_ReturnStatus st = StoreXattrList(t, 0, 65536, &list);
          if (st != TSK_OK) {
            store = OracleOfXattr(st);
            break;
          }
          const std::set<std::string> names = UserNames(list);
          store = OracleOfNames(names);
          // Every name the list holds is a "user." one, and a window is that part of it.
          if (OracleOfNames(names).result != static_cast<int64_t>(list.size())) {
            return fail(k, op,
                        "the list holds other names: " + std::to_string(list.size()) + " bytes");
          }
          std::string window;
          const TSK_ReturnStatus ws = StoreXattrList(t, op.windowOffset, op.windowLength, &window);
          const std::string part = op.windowOffset < list.size()
                                       ? list.substr(op.windowOffset, op.windowLength)
                                       : std::string();
          if (ws != TSK_OK || window != part) {
            return fail(k, op,
                        "the window gives " + std::to_string(window.size()) + " bytes (" +
                            TSK_ReturnStatusToString(ws) + "), the list's part " +
                            std::to_string(part.size()));
          }
          break;
        }
      }
      history[op.owner].push_back("  #" + std::to_string(k) + " " + op.Text() + " -> " +
                                  want.Text() + note);
      if (!(store == want)) {
        return fail(k, op,
                    "expected (machine's file system): " + want.Text() +
                        "\n  store: " + store.Text() +
                        (store.err == 0 && want.err == 0 && store.data != want.data
                             ? "\n  value: " + OracleFirstDiff(want.data, store.data)
                             : ""));
      }
    }
    // Final sets and values, on both sides, then again from the store's files after a
    // restart.
    for (const char* when : {"", " after a restart"}) {
      if (*when != '\0') {
        ExpectCleanStore("before the restart");
        ReopenStore();
        if (HasFatalFailure()) {
          return false;
        }
      }
      for (uint32_t i = 0; i < n; i++) {
        const Twin& t = twins_[i];
        XattrOp list;
        list.kind = XattrOp::kList;
        list.owner = i;
        std::string bytes;
        const TSK_ReturnStatus st = StoreXattrList(t, 0, 65536, &bytes);
        std::set<std::string> names;
        for (const auto& [name, v] : model[i]) {
          names.insert(name);
          const OracleOutcome got = StoreXattrGet(t, name);
          if (!(got == OracleOK(static_cast<int64_t>(v.size()), v))) {
            return fail(ops, list,
                        "final value of \"" + name + "\"" + when + ": " + got.Text() +
                            (got.err == 0 ? ", " + OracleFirstDiff(v, got.data) : ""));
          }
          if (peerExact[i] &&
              !(PeerXattrGet(t, name) == OracleOK(static_cast<int64_t>(v.size()), v))) {
            return fail(ops, list, "final value of \"" + name + "\" on the machine's side differs");
          }
        }
        if (st != TSK_OK || UserNames(bytes) != names) {
          return fail(ops, list,
                      std::string("final list") + when + ": " +
                          OracleOfNames(UserNames(bytes)).data + " vs " +
                          OracleOfNames(names).data);
        }
        if (peerExact[i] && !(PeerXattrList(t) == OracleOfNames(names))) {
          return fail(ops, list, "final list on the machine's side differs");
        }
      }
    }
    RecordProperty("ops_checked_on_the_kernel", static_cast<int>(onKernel));
    return true;
  }

  // Whether the store check runs after operation k: every KOLM_ORACLE_CHECK_EVERY
  // operations when that is set (to find the operation that breaks the store), else never
  // (the check runs at the end of the test).
  static bool CheckDue(uint64_t k) {
    static const uint64_t every = [] {
      const char* v = getenv("KOLM_ORACLE_CHECK_EVERY");
      return v != nullptr ? strtoull(v, nullptr, 10) : 0;
    }();
    return every != 0 && (k + 1) % every == 0;
  }

  static std::string Join(const std::vector<std::string>& lines) {
    std::string s;
    for (const std::string& l : lines) {
      s += l + "\n";
    }
    return s;
  }

  TempDir peer_;          // the scratch directory on the machine's file system
  std::string dirPath_;  // the store's directory, once reopened
  std::vector<Twin> twins_;
  std::vector<size_t> files_;  // the files among twins_
};

}  // namespace fstest
