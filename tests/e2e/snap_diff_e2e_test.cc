// Snapshot differences read by stock 9P2000.L clients through the proxy of
// kolmd, started by the start script on a fresh directory with two snapshots:
// the walk to a difference file is refused until enable-diff-file; then
// diodcat prints the page readsnapdiff prints, a shell loop of diodcat with
// a small msize follows the pages to the end by the names their last lines
// give, and a raw client sees the refusals of a short read, a read past
// offset 0, a write and a name too long. Skips, saying so, without diod's
// tools.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kolm/runtime/status.h"
#include "tests/e2e/e2e_env.h"
#include "tests/e2e/recording_load.h"
#include "tests/server/snap_diff_pages.h"

namespace {

using namespace e2e;
using snapdiffpages::ParsePage;

// Names in s2 only: some 11 KiB of lines, more than two pages of msize 4096
// and less than readsnapdiff's default read size.
constexpr int kNewFiles = 100;

class SnapDiffE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveProgram("diodcat")) {
      GTEST_SKIP() << "diodcat is not installed (scripts/install-deps.sh installs it)";
    }
    socket_ = dir_.path() + "/sock";
    kolmd_ = std::make_unique<Kolmd>(
        Kolmd::ScriptArgs(dir_.path(), {"-s", socket_, "--port9pext", "0", "--port9pint", "0"}),
        dir_.path() + "/kolmd.log");
    port_ = kolmd_->ProxyPort();
    ASSERT_GT(port_, 0) << kolmd_->Log();
    store_ = StoreOf(dir_.path());
    ASSERT_EQ(store_.size(), 36u);
    ASSERT_TRUE(kolmd_->WaitUntilServed(socket_, store_)) << kolmd_->Log();

    std::vector<std::string> cmds = {
        "touch keep",           "write -inputStr=first keep",          "touch gone", "mkdir d",
        "snapshotvolume -n=s1", "write -inputStr=second-version keep", "rm gone"};
    std::string touch = "touch";
    for (int i = 0; i < kNewFiles; i++) {
      touch += " new-" + std::to_string(i) + "-" + std::string(80, static_cast<char>('a' + i % 26));
    }
    cmds.push_back(touch);
    cmds.push_back("snapshotvolume -n=s2");
    std::string out;
    ASSERT_EQ(Tool(socket_, cmds, &out), 0) << out;
  }
  void TearDown() override {
    if (kolmd_ != nullptr) {
      EXPECT_EQ(kolmd_->Stop(), 0) << kolmd_->Log();
    }
  }

  std::string Server() const { return "-s 127.0.0.1:" + std::to_string(port_); }
  std::string Aname() const { return store_ + ":default"; }
  std::string Cat(const std::string& name, const std::string& extra, int* rc) {
    std::string out;
    *rc = Stock("diodcat " + extra + " " + Server() + " -a " + Aname() + " " +
                    ShellQuote(".kolm/snapshot/" + name),
                &out, false);
    return out;
  }
  // readsnapdiff's page: kolmtool's output after its echo of the command
  // and before the status line, less the line end the command adds.
  std::string ReadSnapDiff(const std::string& args) {
    const std::string cmd = "readsnapdiff " + args;
    std::string out;
    EXPECT_EQ(RunProgram(ToolPath(), {"-s", socket_, "-c", cmd}, &out, false), 0) << out;
    const std::string echo = "kolm> " + cmd + "\n";
    if (out.compare(0, echo.size(), echo) == 0) {
      out = out.substr(echo.size());
    }
    const size_t status = out.rfind("Server command status:");
    EXPECT_NE(status, std::string::npos) << out;
    out = out.substr(0, status);
    EXPECT_GE(out.size(), 2u);
    EXPECT_EQ(out.substr(out.size() - 2), "\n\n") << out;
    return out.substr(0, out.size() - 1);
  }
  // A raw client at the snapshot directory (fid 2).
  void RawAtSnapDir(Raw9P* p) {
    ASSERT_TRUE(p->Connect(port_, kWaitSeconds)) << p->error();
    ASSERT_TRUE(p->Version(65536)) << p->error();
    ASSERT_TRUE(p->Attach(1, Aname())) << p->error();
    ASSERT_TRUE(p->Walk(1, 2, {".kolm", "snapshot"})) << p->error();
  }
  static std::string Rlerror(int err, int type) {
    return "RLERROR " + std::to_string(err) + " to type " + std::to_string(type);
  }

  ScratchDir dir_;
  std::string socket_;
  std::unique_ptr<Kolmd> kolmd_;
  std::string store_;
  int port_ = 0;
};

TEST_F(SnapDiffE2ETest, DiodcatReadsTheDifferenceReadsnapdiffPrintsOnceSwitchedOn) {
  // Off: the walk ends ENOENT, with the server's line.
  {
    Raw9P p;
    RawAtSnapDir(&p);
    const size_t from = kolmd_->LogSize();
    EXPECT_FALSE(p.Walk(2, 3, {"s1^s2^0"}));
    EXPECT_EQ(p.error(), Rlerror(ENOENT, Raw9P::kTwalk));
    EXPECT_TRUE(kolmd_->WaitForLine("9PCONN: Snapshot diff file interface is disabled\n", from))
        << kolmd_->Log();
  }
  int rc = 0;
  Cat("s1^s2^0", "", &rc);
  EXPECT_NE(rc, 0);

  std::string out;
  ASSERT_EQ(Tool(socket_, {"enable-diff-file"}, &out), 0) << out;
  const std::string page = Cat("s1^s2^0", "", &rc);
  ASSERT_EQ(rc, 0) << page;
  const snapdiffpages::Page whole = ParsePage(page);
  ASSERT_TRUE(whole.wholeLines) << page;
  EXPECT_EQ(whole.trailer, snapdiffpages::kEof) << page;
  EXPECT_GE(whole.entries.size(), 2u + kNewFiles) << page;
  EXPECT_TRUE(page == ReadSnapDiff("1^2^0")) << "diodcat printed " << page.size() << " bytes";

  // msize 4096: pages that end "EOB", each next name built by a shell loop
  // from the last line's position, up to the one that ends "EOF".
  const std::string loop =
      "name='s1^s2^0'; n=0; eof=$(printf '513\\t0\\tEOF'); while :; do "
      "diodcat -m 4096 " +
      Server() + " -a " + Aname() + " \".kolm/snapshot/$name\" > " + dir_.path() +
      "/page.$n || exit 1; "
      "[ \"$(tail -n 1 " +
      dir_.path() +
      "/page.$n)\" = \"$eof\" ] && break; "
      "pos=$(tail -n 2 " +
      dir_.path() +
      "/page.$n | head -n 1 | cut -f 2); "
      "name=\"s1^s2^$pos\"; n=$((n + 1)); [ $n -lt 100 ] || exit 2; done; echo $n";
  ASSERT_EQ(Stock("bash -c " + ShellQuote(loop), &out), 0) << out;
  const int last = std::stoi(out);
  EXPECT_GE(last, 2);
  std::vector<std::string> lines;
  for (int n = 0; n <= last; n++) {
    SCOPED_TRACE(n);
    const std::string text = ReadWholeFile(dir_.path() + "/page." + std::to_string(n));
    EXPECT_LE(text.size(), 4096u);
    const snapdiffpages::Page p = ParsePage(text);
    ASSERT_TRUE(p.wholeLines) << text;
    EXPECT_EQ(p.trailer, n == last ? snapdiffpages::kEof : snapdiffpages::kEob) << text;
    lines.insert(lines.end(), p.entries.begin(), p.entries.end());
  }
  EXPECT_TRUE(lines == whole.entries)
      << lines.size() << " lines, " << whole.entries.size() << " in the whole difference";
}

TEST_F(SnapDiffE2ETest, ARawClientMeetsTheRefusalsOfADifferenceFile) {
  std::string out;
  ASSERT_EQ(Tool(socket_, {"enable-diff-file"}, &out), 0) << out;
  Raw9P p;
  RawAtSnapDir(&p);
  ASSERT_TRUE(p.Walk(2, 3, {"s1^s2^0"})) << p.error();
  ASSERT_TRUE(p.Open(3)) << p.error();

  std::string data;
  const size_t from = kolmd_->LogSize();
  EXPECT_FALSE(p.Read(3, 0, 511, &data));
  EXPECT_EQ(p.error(), Rlerror(KOLMWrapStatus(TSK_BUFFER_TOO_SMALL), Raw9P::kTread));
  EXPECT_TRUE(kolmd_->WaitForLine(" bytes required for snapshot diff vs size 511\n", from));
  ASSERT_TRUE(p.Read(3, 100, 8192, &data)) << p.error();
  EXPECT_EQ(data, "");
  ASSERT_TRUE(p.Read(3, 0, 8192, &data)) << p.error();
  EXPECT_TRUE(data == ReadSnapDiff("1^2^0 -readSize=8192")) << data.size() << " bytes read";
  EXPECT_EQ(ParsePage(data).trailer, snapdiffpages::kEob);
  EXPECT_FALSE(p.Write(3, 0, "x"));
  EXPECT_EQ(p.error(), Rlerror(EACCES, Raw9P::kTwrite));

  // A name one byte longer than a name may be: refused as such before any
  // walk (the server's own answer to such an element is EINVAL).
  const std::string tooLong = "s1^s2^" + std::string(250, '0');
  ASSERT_EQ(tooLong.size(), 256u);
  EXPECT_FALSE(p.Walk(2, 4, {tooLong}));
  EXPECT_EQ(p.error(), Rlerror(ENAMETOOLONG, Raw9P::kTwalk));
  // The connection still serves.
  ASSERT_TRUE(p.Walk(2, 5, {"s1^s2^0"})) << p.error();
  ASSERT_TRUE(p.Clunk(5)) << p.error();
}

}  // namespace
