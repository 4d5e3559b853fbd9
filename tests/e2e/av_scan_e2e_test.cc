// Anti-virus scanning through the built kolmd, started by the start script
// with --enableAVScan and a kolm.settings naming a real c-icap with clamd
// (the ICAP fixture): files written with kolmtool are refused on read, by
// kolmtool and by diodcat, until "avscan" has judged them; clean files then
// read byte for byte, infected ones stay refused; a write refuses a file
// again until a difference scan sends it alone; one scan snapshot remains
// after every scan, also after a restart (once a deletion cut short by the
// stop has gone on); the offline store check is clean
// after the scans. Skips, saying so, without diod's tools; a missing ICAP
// package fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/e2e_env.h"
#include "tests/e2e/recording_load.h"
#include "tests/volume/icap_fixture.h"

namespace {

using namespace e2e;
using kolm_test::ICAPFixture;

std::string Plain(const std::string& text) {
  static const std::regex escape("\x1b\\[[0-9;]*m");
  return std::regex_replace(text, escape, "");
}
std::string Tail(const std::string& text, size_t keep = 6000) {
  return text.size() > keep ? "..." + text.substr(text.size() - keep) : text;
}
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    n++;
  }
  return n;
}

class AVScanE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("diodcat")) {
      GTEST_SKIP() << "diodcat is not installed (scripts/install-deps.sh installs it)";
    }
    std::string error;
    ASSERT_TRUE(icap_.Start(&error)) << error;
    WriteWholeFile(dir_.path() + "/kolm.settings",
                   "# the test's ICAP server\nicapServerPort=" + std::to_string(icap_.port()) +
                       "\nicapServiceName=avscan\n");
    socket_ = dir_.path() + "/sock";
    ASSERT_NO_FATAL_FAILURE(Start());
  }
  void TearDown() override {
    if (kolmd_ != nullptr) {
      EXPECT_EQ(kolmd_->Stop(), 0) << Tail(kolmd_->Log());
    }
  }

  void Start() {
    kolmd_ = std::make_unique<Kolmd>(
        Kolmd::ScriptArgs(
            dir_.path(), {"-s", socket_, "--port9pext", "0", "--port9pint", "0", "--enableAVScan"}),
        dir_.path() + "/kolmd-" + std::to_string(++starts_) + ".log");
    port_ = kolmd_->ProxyPort();
    ASSERT_GT(port_, 0) << Tail(kolmd_->Log());
    store_ = StoreOf(dir_.path());
    ASSERT_TRUE(kolmd_->WaitUntilServed(socket_, store_)) << Tail(kolmd_->Log());
  }
  void Stop() {
    ASSERT_NE(kolmd_, nullptr);
    EXPECT_EQ(kolmd_->Stop(), 0) << Tail(kolmd_->Log());
    // Every step of the server's stop succeeds, the scan snapshot's deletion
    // too (cut short by the exit, it goes on at the next start).
    const std::string log = kolmd_->Log();
    EXPECT_EQ(log.find(": Stop: "), std::string::npos) << Tail(log);
    kolmd_.reset();
  }
  // The offline store check of the stopped store.
  void Check(const std::string& when) {
    std::string out;
    const int rc = RunProgram(
        ToolPath(), {"-d", dir_.path(), "--log", dir_.path() + "/fsck.log", "-c", "fsck"}, &out);
    EXPECT_NE(out.find("FSCK completed with status: Success"), std::string::npos) << when << ":\n"
                                                                                  << Tail(out);
    EXPECT_EQ(rc, 0) << when;
  }

  int Cmd(const std::vector<std::string>& commands, std::string* out) {
    std::string raw;
    const int rc = Tool(socket_, commands, &raw);
    *out = Plain(raw);
    return rc;
  }
  std::string Run(const std::vector<std::string>& commands) {
    std::string out;
    EXPECT_EQ(Cmd(commands, &out), 0) << Tail(out) << "\nits log:\n" << Tail(kolmd_->Log(), 3000);
    return out;
  }
  // diodcat of one file: its exit code and bytes.
  int Cat(const std::string& name, std::string* out) {
    return Stock(
        "diodcat -s 127.0.0.1:" + std::to_string(port_) + " -a " + store_ + ":default " + name, out,
        false);
  }
  // The snapshots but the live one that the listing of volumes shows: the
  // scan snapshots, as the tests take no other.
  int ScanSnapshots() {
    lastList_ = Run({"lsvol -s"});
    static const std::regex snapshot("\n   ~[1-9][0-9]* ");
    return static_cast<int>(
        std::distance(std::sregex_iterator(lastList_.begin(), lastList_.end(), snapshot),
                      std::sregex_iterator()));
  }
  // ScanSnapshots() once it comes to `want`, within a minute. The listing
  // shows snapshots marked for deletion too, and the deletion of one that a
  // stop or a kill cut short goes on in the background after the start.
  int ScanSnapshotsOnceSettled(int want) {
    int n = ScanSnapshots();
    for (int i = 0; i < 600 && n != want; i++) {
      usleep(100 * 1000);
      n = ScanSnapshots();
    }
    return n;
  }
  // The daemon's lines of the scanner since byte `from` that hold `what`
  // (each line once: warnings reach the log twice, once with a time stamp).
  int ScannerLines(size_t from, const std::string& what) {
    std::istringstream in(kolmd_->Log().substr(from));
    int n = 0;
    for (std::string l; std::getline(in, l);) {
      n += l.find("|AVSCANNER: ") != std::string::npos && l.find(what) != std::string::npos;
    }
    return n;
  }

  ICAPFixture icap_;
  ScratchDir dir_;
  std::string socket_;
  std::unique_ptr<Kolmd> kolmd_;
  std::string store_;
  std::string lastList_;
  int port_ = 0;
  int starts_ = 0;
};

TEST_F(AVScanE2ETest, ReadsWaitForTheirVerdict) {
  const std::string payload = PayloadL();
  WriteWholeFile(dir_.path() + "/L", payload);
  WriteWholeFile(dir_.path() + "/eicar", ICAPFixture::Eicar());
  Run({"touch big", "write -inputFile=" + dir_.path() + "/L big", "touch small",
       "write -inputStr=hello small", "touch marked",
       std::string("write -inputStr=") + ICAPFixture::kMarker + " marked", "touch eicar",
       "write -inputFile=" + dir_.path() + "/eicar eicar", "touch empty"});

  // Refused before any scan.
  std::string out;
  EXPECT_NE(Cmd({"read -expectedStr=hello small"}, &out), 0);
  EXPECT_NE(out.find("0xbad005a"), std::string::npos) << out;
  EXPECT_NE(Cat("big", &out), 0);

  out = Run({"avscan"});
  struct Case {
    const char* name;
    bool clean;
  };
  const Case cases[] = {
      {"big", true}, {"small", true}, {"marked", false}, {"eicar", false}, {"empty", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::regex line(std::string("objId: [0-9]+ ") + c.name +
                          " .*fileAVStatus=" + (c.clean ? "NOT INFECTED" : "INFECTED") + "\\)\n");
    EXPECT_TRUE(std::regex_search(out, line)) << out;
    std::string data;
    if (c.clean) {
      EXPECT_EQ(Cat(c.name, &data), 0) << data << Tail(kolmd_->Log(), 4000);
    } else {
      EXPECT_NE(Cat(c.name, &data), 0);
    }
  }
  ASSERT_EQ(Cat("big", &out), 0);
  EXPECT_TRUE(out == payload) << "diodcat printed " << out.size() << " bytes";
  EXPECT_EQ(ScanSnapshots(), 1) << lastList_;

  // A write refuses the file until the next scan, which sends it alone.
  Run({"write -inputStr=HELLO small"});
  EXPECT_NE(Cat("small", &out), 0);
  const size_t from = kolmd_->Log().size();
  Run({"avscan"});
  EXPECT_EQ(ScannerLines(from, "objId in DiffScan: "), 1) << Tail(kolmd_->Log());
  EXPECT_EQ(ScannerLines(from, "fullPath: small"), 1);
  ASSERT_EQ(Cat("small", &out), 0);
  EXPECT_EQ(out.substr(0, 5), "HELLO");
  EXPECT_EQ(ScanSnapshots(), 1) << lastList_;

  // Across a restart: the stop deletes the scan snapshot, the store is
  // sound, and the next scan leaves one again.
  ASSERT_NO_FATAL_FAILURE(Stop());
  Check("after the scans");
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(ScanSnapshotsOnceSettled(0), 0) << lastList_;
  EXPECT_EQ(Cat("small", &out), 0);
  EXPECT_NE(Cat("marked", &out), 0);
  Run({"avscan"});
  EXPECT_EQ(ScanSnapshots(), 1) << lastList_;
}

TEST_F(AVScanE2ETest, AScanWithoutItsEngineFailsAndJudgesNothing) {
  Run({"touch f", "write -inputStr=hello f"});
  icap_.StopClamd();
  std::string out;
  EXPECT_EQ(Cmd({"avscan"}, &out), 1) << out;
  EXPECT_NE(out.find("Failed to do anti-virus scan."), std::string::npos) << out;
  EXPECT_NE(Cat("f", &out), 0);
  EXPECT_EQ(ScanSnapshots(), 0) << lastList_;
  std::string error;
  ASSERT_TRUE(icap_.StartClamd(&error)) << error;
  Run({"avscan"});
  EXPECT_EQ(Cat("f", &out), 0);
  EXPECT_EQ(out, "hello");
}

// A name with CR LF in it, made over 9P, reaches the ICAP server as one
// request: its bytes are sent encoded, never as a header of their own.
TEST_F(AVScanE2ETest, ANameWithALineBreakIsOneRequest) {
  const std::string name = "a\r\nX-Injected: 1";
  Raw9P p9;
  ASSERT_TRUE(p9.Connect(port_, 30) && p9.Version(65536) && p9.Attach(1, store_ + ":default"))
      << p9.error();
  ASSERT_TRUE(p9.Walk(1, 5, {}) && p9.Create(5, name) && p9.Write(5, 0, "hello") && p9.Clunk(5))
      << p9.error();
  const size_t before = Count(icap_.AccessLog(), "RESPMOD");
  const std::string out = Run({"avscan"});
  EXPECT_NE(out.find("(fileAVStatus=NOT INFECTED)"), std::string::npos) << out;
  const std::string access = icap_.AccessLog();
  EXPECT_EQ(Count(access, "RESPMOD"), before + 1) << access;
  // One line, its name header encoded whole.
  EXPECT_NE(access.find(" a%0D%0AX-Injected:%201\n"), std::string::npos) << access;
  EXPECT_EQ(Count(access, "X-Injected"), 1) << access;
  const std::string server = icap_.ServerLog();
  EXPECT_EQ(server.find("\nX-Injected"), std::string::npos) << server;
  // Judged clean: it reads.
  ASSERT_TRUE(p9.Walk(1, 6, {name}) && p9.Open(6)) << p9.error();
  std::string data;
  EXPECT_TRUE(p9.Read(6, 0, 100, &data)) << p9.error();
  EXPECT_EQ(data, "hello");
}

// kill -9 of kolmd in the middle of full and difference scans of 1,000
// files, five rounds: after each restart no infected file reads, the next
// scan finishes and leaves one scan snapshot, the files judged clean read,
// and the store check is clean.
TEST_F(AVScanE2ETest, AKillDuringAScanJudgesNothingWrongly) {
  constexpr int kFiles = 1000;
  auto infected = [](int i) { return i % 10 == 3; };
  auto name = [](int i) { return "f" + std::to_string(i); };
  std::vector<std::string> make;
  for (int i = 0; i < kFiles; i++) {
    make.push_back("touch " + name(i));
    make.push_back(
        "write -inputStr=" + (infected(i) ? std::string(ICAPFixture::kMarker) : "clean" + name(i)) +
        " " + name(i));
  }
  Run(make);
  // Interrupts one "avscan" once the scanner has queued the file with
  // object id `objId`, then starts kolmd again.
  auto killDuring = [&](const std::string& kind, int objId) {
    const size_t from = kolmd_->Log().size();
    Child tool(
        {ToolPath(), "-s", socket_, "-c", kind == "FullScan" ? "avscan -fullScan" : "avscan"},
        dir_.path() + "/avscan.out");
    const bool queued =
        kolmd_->WaitForLine("objId in " + kind + ": " + std::to_string(objId) + ",", from);
    kolmd_->Kill();
    EXPECT_TRUE(queued) << Tail(kolmd_->Log());
    // Whether the kill came before the scan's end: the test holds either way.
    const bool ended = kolmd_->Log().find("cmd 'avscan' completed", from) != std::string::npos;
    kolmd_.reset();
    tool.Wait();
    RecordProperty(kind + "EndedBeforeTheKill", ended ? "yes" : "no");
    ASSERT_NO_FATAL_FAILURE(Start());
  };
  // Reads of kolmtool: each refused (a run each), or all read (one run).
  auto expectReads = [&](const std::vector<int>& files, bool allowed) {
    if (allowed) {
      std::vector<std::string> reads;
      for (int i : files) {
        reads.push_back("read " + name(i));
      }
      std::string out;
      EXPECT_EQ(Cmd(reads, &out), 0) << Tail(out);
      // The 9P reads below do read a file judged clean.
      Raw9P p9;
      ASSERT_TRUE(p9.Connect(port_, 30) && p9.Version(65536) && p9.Attach(1, store_ + ":default") &&
                  p9.Walk(1, 5, {name(files[0])}) && p9.Open(5))
          << p9.error();
      std::string data;
      EXPECT_TRUE(p9.Read(5, 0, 100, &data)) << p9.error();
      EXPECT_NE(data.find(name(files[0])), std::string::npos) << data;
      return;
    }
    // Over one 9P connection: a run of kolmtool each would take minutes.
    Raw9P p9;
    ASSERT_TRUE(p9.Connect(port_, 30) && p9.Version(65536) && p9.Attach(1, store_ + ":default"))
        << p9.error();
    for (int i : files) {
      ASSERT_TRUE(p9.Walk(1, 5, {name(i)})) << name(i) << ": " << p9.error();
      std::string data;
      EXPECT_FALSE(p9.Open(5) && p9.Read(5, 0, 100, &data)) << name(i) << " reads: " << data;
      ASSERT_TRUE(p9.Clunk(5)) << p9.error();
    }
  };
  std::vector<int> bad;
  for (int i = 0; i < kFiles; i++) {
    if (infected(i)) {
      bad.push_back(i);
    }
  }
  // Each round: the kind of scan cut short, the files written before it
  // (every `stride`-th from `first`), and where in the queue the kill falls.
  struct Round {
    const char* kind;
    int first, stride;
    int killAt;  // per mille of the files written
  };
  const Round rounds[] = {
      {"FullScan", 0, 1, 500},  {"DiffScan", 0, 7, 500}, {"FullScan", 0, 1, 100},
      {"DiffScan", 5, 11, 900}, {"DiffScan", 2, 13, 50},
  };
  int round = 0;
  for (const Round& r : rounds) {
    SCOPED_TRACE("round " + std::to_string(round) + ", " + r.kind);
    std::vector<int> written;
    if (round > 0) {
      std::vector<std::string> writes;
      for (int i = r.first; i < kFiles; i += r.stride) {
        if (!infected(i)) {
          writes.push_back("write -inputStr=again" + std::to_string(round) + name(i) + " " +
                           name(i));
          written.push_back(i);
        }
      }
      Run(writes);
    } else {
      for (int i = 0; i < kFiles; i++) {
        if (!infected(i)) {
          written.push_back(i);
        }
      }
    }
    const int at = written[written.size() * r.killAt / 1000];
    ASSERT_NO_FATAL_FAILURE(killDuring(r.kind, 20 + at));
    expectReads(bad, false);
    Run({"avscan"});
    EXPECT_EQ(ScanSnapshotsOnceSettled(1), 1) << lastList_;
    expectReads(bad, false);
    // The files written in the round, judged clean since.
    expectReads(written, true);
    round++;
  }
  ASSERT_NO_FATAL_FAILURE(Stop());
  Check("after the interrupted scans");
  ASSERT_NO_FATAL_FAILURE(Start());
}

}  // namespace
