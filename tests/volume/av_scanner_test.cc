// KOLMAVScanner against a real c-icap with clamd (the fixture, started once
// for the suite): full and difference scans and their snapshots, the
// verdicts of clean, infected and empty files, the read gate, failures of
// the ICAP server and of its engine, a restart's adoption of the old scan
// snapshot, the extension filter, the unlinked directory and the reserved
// objects. The store check runs after each scan and at every test's end.
#include "kolm/volume/av_scanner.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kolm/fs/attr.h"
#include "kolm/fs/node.h"
#include "kolm/logical/session.h"
#include "kolm/volume/vol_context.h"
#include "kolm/volume/vol_lib.h"
#include "tests/fs/fs_fixture.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/volume/icap_fixture.h"
#include "tests/volume/vol_fixture.h"

namespace {

using kolm_test::ICAPFixture;
using kolm_test::ICAPSuite;

constexpr uint32_t kFileMode = 0100644;
constexpr uint16_t kNoTag = 0xffff;
constexpr uint64_t kNextSnapIdObjId = 6;

std::string Pattern(size_t size, char first = 'a') {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; i++) {
    s[i] = static_cast<char>(first + i % 23);
  }
  return s;
}

// A body of 3000 bytes whose marker lies past the 1024-byte preview.
std::string MarkedBody() {
  std::string s = Pattern(3000);
  const std::string marker = ICAPFixture::kMarker;
  s.replace(2000, marker.size(), marker);
  return s;
}

class AVScannerTest : public VolRegistryTest, public ICAPSuite {
 protected:
  static void SetUpTestSuite() { StartSuite(); }
  static void TearDownTestSuite() { StopSuite(); }

  void SetUp() override {
    VolRegistryTest::SetUp();
    if (HasFatalFailure()) {
      return;
    }
    // A missing package fails the test.
    ASSERT_EQ(startError_, nullptr) << *startError_;
    user_ = NewVolume("user");
    ASSERT_EQ(Open(user_, 0, &uh_), TSK_OK);
    server()->SetCurrentVolume(user_, 0);
    server()->param_.enableAVScan = true;
    scanner_ = NewScanner(Config());
    scanner_->Init(server());
  }

  void CloseHandles() override {
    if (scanner_ != nullptr) {
      EXPECT_EQ(scanner_->DeletePrevSnapshot(), TSK_OK);
      scanner_->Stop();
      scanner_.reset();
    }
    server()->param_.enableAVScan = false;
    uh_.Close();
    server()->SetCurrentVolume(ZARNUUID{}, 0);
    (void)server()->CtxVH();
  }

  static ICAPServerConfig Config(const std::string& service = "avscan") {
    ICAPServerConfig c;
    c.port = fixture_->port();
    c.service = service;
    return c;
  }
  // Few waits: a failing server answers at once or not at all.
  std::unique_ptr<KOLMAVScanner> NewScanner(const ICAPServerConfig& config) {
    return std::make_unique<KOLMAVScanner>(server(), config, 3);
  }

  uint64_t MkFile(const std::string& name, const std::string& data) {
    uint64_t id = 0, ino = 0;
    EXPECT_EQ(Fiber([&] {
                return uh_.CreateFile(KOLM_ROOT_OBJ_ID, name.c_str(), 0, 0, kFileMode, ZARNUUID{},
                                      false, kNoTag, &id, &ino);
              }),
              TSK_OK)
        << name;
    if (!data.empty()) {
      Write(id, data);
    }
    return id;
  }
  void Write(uint64_t id, const std::string& data, uint64_t offset = 0) {
    std::string copy = data;
    KOLMFileIOInfo io;
    io.offset = offset;
    io.length = copy.size();
    io.buffer = copy.data();
    EXPECT_EQ(Fiber([&] { return uh_.Write(id, &io, false, false); }), TSK_OK);
  }
  // A user's read of the whole file: its status, and the bytes on success.
  TSK_ReturnStatus Read(uint64_t id, std::string* data = nullptr) {
    std::string buf(8192, '\0');
    KOLMFileIOInfo io;
    io.length = buf.size();
    io.buffer = buf.data();
    uint64_t n = 0;
    const TSK_ReturnStatus st = Fiber([&] { return uh_.Read(id, &io, &n, false, false, false); });
    if (st == TSK_OK && data != nullptr) {
      *data = buf.substr(0, n);
    }
    return st;
  }
  // The stored status; TSK_NOT_FOUND as -1.
  int Status(uint64_t id) {
    KOLMFileAVStatus st = KOLM_AV_INIT;
    const TSK_ReturnStatus r =
        InVolumeSession(user_, [&](Session* s) { return KOLMGetFileAVStatus(s, id, &st); });
    return r == TSK_NOT_FOUND ? -1 : static_cast<int>(st);
  }
  void SetStatus(uint64_t id, KOLMFileAVStatus st) {
    ASSERT_EQ(InVolumeSession(user_, [&](Session* s) { return KOLMUpdateFileAVStatus(s, id, st); }),
              TSK_OK);
  }
  // The names of the user volume's scan snapshots, by id.
  std::vector<std::string> ScanSnapshots() {
    std::vector<std::string> names;
    for (const auto& [id, name] : server()->GetSnapNames(user_)) {
      if (name.rfind(KOLMAVScanner::kFullScanPrefix, 0) == 0 ||
          name.rfind(KOLMAVScanner::kDiffScanPrefix, 0) == 0) {
        names.push_back(name);
      }
    }
    return names;
  }
  TSK_ReturnStatus Scan(KOLMAVScanner* scanner, bool full) {
    const TSK_ReturnStatus st = Fiber([&] { return scanner->StartAVScan(full); });
    ExpectConsistent();
    return st;
  }
  TSK_ReturnStatus Scan(bool full = false) { return Scan(scanner_.get(), full); }

  ZARNUUID user_;
  VolHandle uh_;
  std::unique_ptr<KOLMAVScanner> scanner_;
};

using Names = std::vector<std::string>;

TEST_F(AVScannerTest, ScansJudgeFilesAndKeepOneSnapshot) {
  struct File {
    const char* name;
    std::string data;
    int status;  // after the first scan
    TSK_ReturnStatus read;
  };
  const std::vector<File> files = {
      {"clean", Pattern(3000), KOLM_AV_NOT_INFECTED, TSK_OK},
      {"small", "0123456789", KOLM_AV_NOT_INFECTED, TSK_OK},
      {"preview", Pattern(1024, 'b'), KOLM_AV_NOT_INFECTED, TSK_OK},
      {"twice", Pattern(2048, 'c'), KOLM_AV_NOT_INFECTED, TSK_OK},
      {"marked", MarkedBody(), KOLM_AV_INFECTED, TSK_SCANNING},
      {"eicar", ICAPFixture::Eicar(), KOLM_AV_INFECTED, TSK_SCANNING},
      {"empty", "", KOLM_AV_NOT_INFECTED, TSK_OK},
  };
  std::vector<uint64_t> ids;
  for (const File& f : files) {
    ids.push_back(MkFile(f.name, f.data));
    // Refused until scanned: INIT for the empty one, NOT SCANNED for the rest.
    EXPECT_EQ(Status(ids.back()), f.data.empty() ? KOLM_AV_INIT : KOLM_AV_NOT_SCANNED);
    EXPECT_EQ(Read(ids.back()), TSK_SCANNING) << f.name;
  }

  // The first scan is a full one.
  ASSERT_EQ(Scan(), TSK_OK);
  EXPECT_EQ(ScanSnapshots(), Names{"FullAVScan0"});
  EXPECT_EQ(scanner_->NumQueued(), files.size());
  EXPECT_EQ(scanner_->NumScanned(), files.size() - 1);  // the empty file is not sent
  EXPECT_EQ(scanner_->NumFullScans(), 1u);
  for (size_t i = 0; i < files.size(); i++) {
    EXPECT_EQ(Status(ids[i]), files[i].status) << files[i].name;
    std::string data;
    EXPECT_EQ(Read(ids[i], &data), files[i].read) << files[i].name;
    if (files[i].read == TSK_OK) {
      EXPECT_EQ(data, files[i].data) << files[i].name;
    }
  }
  // Reserved objects are never scanned.
  EXPECT_EQ(Status(kNextSnapIdObjId), -1);

  // A write refuses the file until the next scan, a difference scan that
  // sends it alone.
  Write(ids[0], "changed", 100);
  EXPECT_EQ(Status(ids[0]), KOLM_AV_NOT_SCANNED);
  EXPECT_EQ(Read(ids[0]), TSK_SCANNING);
  ASSERT_EQ(Scan(), TSK_OK);
  EXPECT_EQ(ScanSnapshots(), Names{"DiffAVScan0"});
  EXPECT_EQ(scanner_->NumQueued(), 1u);
  EXPECT_EQ(scanner_->NumScanned(), 1u);
  EXPECT_EQ(Read(ids[0]), TSK_OK);

  // A clean file that turns infected.
  Write(ids[1], ICAPFixture::kMarker);
  ASSERT_EQ(Scan(), TSK_OK);
  EXPECT_EQ(ScanSnapshots(), Names{"DiffAVScan1"});
  EXPECT_EQ(scanner_->NumQueued(), 1u);
  EXPECT_EQ(Status(ids[1]), KOLM_AV_INFECTED);
  EXPECT_EQ(Read(ids[1]), TSK_SCANNING);

  // Nothing changed: nothing queued, the next name all the same.
  ASSERT_EQ(Scan(), TSK_OK);
  EXPECT_EQ(ScanSnapshots(), Names{"DiffAVScan2"});
  EXPECT_EQ(scanner_->NumQueued(), 0u);

  // Asked for, a full scan again.
  ASSERT_EQ(Scan(true), TSK_OK);
  EXPECT_EQ(ScanSnapshots(), Names{"FullAVScan1"});
  EXPECT_EQ(scanner_->NumQueued(), files.size());
  EXPECT_EQ(scanner_->NumDiffScans(), 3u);
}

// Several files in flight, each on its own connection: every file gets its
// own verdict, whatever the number of connections, also for bodies sent in
// several pieces after the preview.
TEST_F(AVScannerTest, FilesInFlightAtOnceGetTheirOwnVerdicts) {
  std::vector<std::pair<uint64_t, int>> files;  // {id, expected status}
  for (int i = 0; i < 30; i++) {
    std::string data;
    int status = KOLM_AV_NOT_INFECTED;
    if (i % 10 == 9) {
      data = "";
    } else if (i % 5 == 0) {
      // The marker past the preview and past the first 64 KiB piece.
      data = Pattern(200 * 1024 + i, static_cast<char>('a' + i % 3));
      data.replace(150 * 1024 + i, strlen(ICAPFixture::kMarker), ICAPFixture::kMarker);
      status = KOLM_AV_INFECTED;
    } else {
      data = Pattern(i % 2 == 0 ? 3000 + i : 130 * 1024 + i, static_cast<char>('b' + i % 5));
    }
    files.emplace_back(MkFile("f" + std::to_string(i), data), status);
  }
  for (const uint32_t connections : {1u, 3u, 16u}) {
    scanner_->SetConnections(connections);
    ASSERT_EQ(Scan(true), TSK_OK) << connections;
    EXPECT_EQ(scanner_->NumQueued(), files.size()) << connections;
    EXPECT_EQ(scanner_->NumScanned(), files.size() - 3) << connections;  // not the empty ones
    for (const auto& [id, status] : files) {
      EXPECT_EQ(Status(id), status) << connections << " connections, objId " << id;
    }
    EXPECT_EQ(ScanSnapshots().size(), 1u);
  }
}

TEST_F(AVScannerTest, FailedScansKeepStatusesAndLeaveNoSnapshot) {
  const uint64_t a = MkFile("a", Pattern(3000));
  ASSERT_EQ(Scan(), TSK_OK);
  ASSERT_EQ(Status(a), KOLM_AV_NOT_INFECTED);
  const uint64_t b = MkFile("b", Pattern(500));

  struct Case {
    const char* what;
    ICAPServerConfig config;
    bool stopClamd;
  };
  ICAPServerConfig nobody = Config();
  nobody.port = kolm_test::FreeLoopbackPort();
  const Case cases[] = {
      {"no ICAP server", nobody, false},
      {"unknown service", Config("nosuch"), false},
      {"engine down", Config(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.stopClamd) {
      fixture_->StopClamd();
    }
    // A full and a difference scan of a scanner that cannot get a verdict.
    for (bool full : {true, false}) {
      SCOPED_TRACE(full ? "full" : "diff");
      std::unique_ptr<KOLMAVScanner> broken = NewScanner(c.config);
      EXPECT_NE(Scan(broken.get(), full), TSK_OK);
      EXPECT_EQ(broken->NumScanned(), 0u);
      // Statuses as they were; only the first scan snapshot is left.
      EXPECT_EQ(Status(a), KOLM_AV_NOT_INFECTED);
      EXPECT_EQ(Status(b), KOLM_AV_NOT_SCANNED);
      EXPECT_EQ(Read(a), TSK_OK);
      EXPECT_EQ(Read(b), TSK_SCANNING);
      EXPECT_EQ(ScanSnapshots(), Names{"FullAVScan0"});
    }
    if (c.stopClamd) {
      std::string error;
      ASSERT_TRUE(fixture_->StartClamd(&error)) << error;
    }
  }
  // The working scanner goes on from its snapshot, under the next name.
  ASSERT_EQ(Scan(), TSK_OK);
  EXPECT_EQ(ScanSnapshots(), Names{"DiffAVScan0"});
  EXPECT_EQ(scanner_->NumQueued(), 1u);
  EXPECT_EQ(Read(b), TSK_OK);
}

TEST_F(AVScannerTest, ANewScannerTakesTheOldestScanSnapshot) {
  const uint64_t a = MkFile("a", Pattern(100));
  ASSERT_EQ(Scan(), TSK_OK);
  Write(a, "x");
  ASSERT_EQ(Scan(), TSK_OK);
  ASSERT_EQ(ScanSnapshots(), Names{"DiffAVScan0"});
  // Left behind by a crash: a later scan snapshot, and a file caught in its
  // exchange.
  uint64_t extra = 0;
  ASSERT_EQ(Fiber([&] { return uh_.Snapshot("DiffAVScan7", &extra); }), TSK_OK);
  server()->SetCurrentVolume(user_, 0);
  const uint64_t b = MkFile("b", Pattern(200));
  SetStatus(b, KOLM_AV_SCAN_IN_PROGRESS);
  // The old scanner goes as a crash leaves it: its snapshots stay.
  scanner_->Stop();
  scanner_.reset();
  scanner_ = NewScanner(Config());
  scanner_->Init(server());
  // No scan runs: refused like NOT SCANNED, not told to retry.
  EXPECT_EQ(Read(b), TSK_SCANNING);

  ASSERT_EQ(Scan(), TSK_OK);
  EXPECT_EQ(ScanSnapshots(), Names{"DiffAVScan1"});
  EXPECT_EQ(scanner_->NumQueued(), 1u);  // b, created after DiffAVScan0
  EXPECT_EQ(Read(b), TSK_OK);
  EXPECT_EQ(Read(a), TSK_OK);
}

TEST_F(AVScannerTest, AScanSnapshotDeletedByHandGivesAFullScan) {
  const uint64_t a = MkFile("a", Pattern(100));
  ASSERT_EQ(Scan(), TSK_OK);
  const uint64_t prev = scanner_->GetPrevSnapId();
  ASSERT_EQ(Fiber([&] { return lib_->DeleteSnapshot(user_, prev, ZARNUUID{}, false, kNoTag); }),
            TSK_OK);
  Write(a, "y");
  // The difference has no base: the scan fails and takes no snapshot.
  EXPECT_NE(Scan(), TSK_OK);
  EXPECT_EQ(ScanSnapshots(), Names{});
  EXPECT_EQ(Read(a), TSK_SCANNING);
  ASSERT_EQ(Scan(), TSK_OK);
  EXPECT_EQ(ScanSnapshots(), Names{"FullAVScan1"});
  EXPECT_EQ(Read(a), TSK_OK);
}

TEST_F(AVScannerTest, TheGateJudgesEveryStatus) {
  const uint64_t f = MkFile("f", Pattern(10));
  struct Case {
    int status;  // -1: no record
    bool scanRunning;
    TSK_ReturnStatus want;
  };
  const Case cases[] = {
      {-1, false, TSK_SCANNING},
      {KOLM_AV_INIT, false, TSK_SCANNING},
      {KOLM_AV_NOT_SCANNED, false, TSK_SCANNING},
      {KOLM_AV_SCAN_IN_PROGRESS, true, TSK_RETRY},
      {KOLM_AV_SCAN_IN_PROGRESS, false, TSK_SCANNING},
      {KOLM_AV_INFECTED, true, TSK_SCANNING},
      {KOLM_AV_NOT_INFECTED, false, TSK_OK},
      {7, false, TSK_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    if (c.status < 0) {
      ASSERT_EQ(InVolumeSession(user_, [&](Session* s) { return KOLMDeleteFileAVStatus(s, f); }),
                TSK_OK);
    } else {
      SetStatus(f, static_cast<KOLMFileAVStatus>(c.status));
    }
    EXPECT_EQ(InVolumeSession(user_,
                              [&](Session* s) {
                                return KOLMAVScanner::JudgeStatus(server(), s, f, c.scanRunning);
                              }),
              c.want);
    if (!c.scanRunning) {
      // The read gate of the attached scanner, with no scan running.
      EXPECT_EQ(Read(f), c.want);
    }
  }
  // Scan on access judges a file still in INIT after scanning it.
  SetStatus(f, KOLM_AV_INIT);
  EXPECT_EQ(InVolumeSession(
                user_,
                [&](Session* s) { return scanner_->CheckStatusAndScan(s, f, false, false, true); }),
            TSK_OK);
  EXPECT_EQ(Status(f), KOLM_AV_NOT_INFECTED);
}

TEST_F(AVScannerTest, AFileWithoutARecordIsRefusedUntilAFullScan) {
  server()->param_.enableAVScan = false;
  const uint64_t old = MkFile("old", Pattern(100));
  server()->param_.enableAVScan = true;
  ASSERT_EQ(Status(old), -1);
  EXPECT_EQ(Read(old), TSK_SCANNING);
  ASSERT_EQ(Scan(), TSK_OK);
  EXPECT_EQ(Status(old), KOLM_AV_NOT_INFECTED);
  EXPECT_EQ(Read(old), TSK_OK);
}

TEST_F(AVScannerTest, TheExtensionFilter) {
  struct Case {
    std::set<std::string> include;
    std::set<std::string> exclude;
    const char* name;
    bool scan;
  };
  const Case cases[] = {
      {{}, {}, "any", true},
      {{".txt"}, {}, "a.txt", true},
      {{".txt"}, {}, "a.bin", false},
      {{".txt"}, {}, "noext", false},
      {{".txt"}, {}, "a.bin.txt", true},
      {{".txt", ".bin"}, {".bin"}, "a.bin", false},
      {{}, {".bin"}, "a.txt", false},  // only an exclude set: nothing passes
  };
  for (const Case& c : cases) {
    KOLMAVScanner s(server(), Config());
    s.IncludeSet() = c.include;
    s.ExcludeSet() = c.exclude;
    EXPECT_EQ(s.NeedToScanFile(c.name), c.scan) << c.name;
    EXPECT_EQ(s.NumSkipped(), c.scan ? 0u : 1u) << c.name;
  }

  // A scan sends only what passes; the rest keep their status.
  const uint64_t txt = MkFile("a.txt", Pattern(100));
  const uint64_t bin = MkFile("a.bin", Pattern(100));
  const uint64_t none = MkFile("noext", Pattern(100));
  scanner_->IncludeSet() = {".txt"};
  ASSERT_EQ(Scan(), TSK_OK);
  EXPECT_EQ(scanner_->NumQueued(), 1u);
  EXPECT_EQ(scanner_->NumSkipped(), 2u);
  EXPECT_EQ(Status(txt), KOLM_AV_NOT_INFECTED);
  EXPECT_EQ(Status(bin), KOLM_AV_NOT_SCANNED);
  EXPECT_EQ(Status(none), KOLM_AV_NOT_SCANNED);
}

TEST_F(AVScannerTest, TheUnlinkedDirectoryGivesOnlyAttributeDataFiles) {
  // Two files the unlinked directory holds: only the one whose name ends
  // with "x" is scanned.
  uint64_t dataFile = 0, other = 0;
  ASSERT_EQ(InVolumeSession(user_,
                            [&](Session* s) {
                              TSK_ReturnStatus st =
                                  MakeObject(s, KOLM_UNLINKED_DIR_OBJ_ID, "0000000000000015x",
                                             KOLM_OBJ_FILE, kFileMode, &dataFile);
                              if (st == TSK_OK) {
                                st = MakeObject(s, KOLM_UNLINKED_DIR_OBJ_ID, "0000000000000016",
                                                KOLM_OBJ_FILE, kFileMode, &other);
                              }
                              return st;
                            }),
            TSK_OK);
  ASSERT_EQ(Scan(), TSK_OK);
  EXPECT_EQ(scanner_->NumQueued(), 1u);
  EXPECT_EQ(Status(dataFile), KOLM_AV_NOT_INFECTED);
  EXPECT_EQ(Status(other), -1);
}

}  // namespace
