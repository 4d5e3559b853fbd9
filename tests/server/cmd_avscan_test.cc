// "avscan" through the manager against a real c-icap with clamd (the
// fixture, started once for the suite): the listing of every regular file's
// record with its path, the refusals before any scan, a server without a
// scanner, and an ICAP server that is not there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kolm/runtime/settings.h"
#include "kolm/server/server.h"
#include "kolm/volume/av_scanner.h"
#include "kolm/volume/icap_client.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/server/cmd_icap_fixture.h"

namespace {

using kolm_test::ICAPFixture;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

// The listing's line of `path`, empty when there is none (or more than one).
std::string LineOf(const std::string& output, const std::string& path) {
  std::string found;
  int n = 0;
  for (const std::string& l : Lines(output)) {
    if (l.rfind("objId: ", 0) == 0 && l.find(" " + path + " ") != std::string::npos) {
      found = l;
      n++;
    }
  }
  return n == 1 ? found : "";
}

class CmdAVScanTest : public CmdICAPStoreTest {
 protected:
  void SetUp() override { SetUpScanning({"mkdir d", "touch empty"}); }

  // Writes `text` into `name` (made when missing) through the commands.
  void Put(const std::string& name, const std::string& text) {
    (void)Run("touch " + name);
    ASSERT_EQ(Run("write -inputStr=" + text + " " + name).status, TSK_OK) << name;
  }
};

TEST_F(CmdAVScanTest, ListsEveryRegularFileWithItsVerdict) {
  Put("clean", "hello");
  Put("bad", ICAPFixture::kMarker);
  ASSERT_EQ(Run("cd d").status, TSK_OK);
  Put("inner", "world");
  ASSERT_EQ(Run("cd ..").status, TSK_OK);
  ASSERT_EQ(Run("ln -s clean link").status, TSK_OK);
  // Refused before the scan.
  EXPECT_EQ(Run("read -expectedStr=hello clean").status, TSK_SCANNING);

  const auto r = Run("avscan");
  ASSERT_EQ(r.status, TSK_OK) << r.output;
  struct Case {
    const char* path;
    const char* verdict;
  };
  const Case cases[] = {
      {"clean", "NOT INFECTED"},
      {"bad", "INFECTED"},
      {"d/inner", "NOT INFECTED"},
      {"empty", "NOT INFECTED"},
  };
  for (const Case& c : cases) {
    const std::string line = LineOf(r.output, c.path);
    ASSERT_FALSE(line.empty()) << c.path << "\n" << r.output;
    const std::string tail = std::string("fileAVStatus=\033[32m") + c.verdict + "\033[0m";
    EXPECT_NE(line.find(tail), std::string::npos) << line;
  }
  // Nothing but the regular files.
  int listed = 0;
  for (const std::string& l : Lines(r.output)) {
    listed += l.rfind("objId: ", 0) == 0;
  }
  EXPECT_EQ(listed, 4) << r.output;
  EXPECT_EQ(LineOf(r.output, "link"), "");
  EXPECT_EQ(LineOf(r.output, "d"), "");

  EXPECT_EQ(Run("read -expectedStr=hello clean").status, TSK_OK);
  EXPECT_EQ(Run("read bad").status, TSK_SCANNING);
  // A write refuses it again until the next (difference) scan.
  Put("clean", "HELLO");
  EXPECT_EQ(Run("read clean").status, TSK_SCANNING);
  ASSERT_EQ(Run("avscan").status, TSK_OK);
  EXPECT_EQ(Run("read -expectedStr=HELLO clean").status, TSK_OK);
  EXPECT_EQ(server()->GetAVScanner()->NumQueued(), 1u);
  ASSERT_EQ(Run("avscan -fullScan").status, TSK_OK);
  EXPECT_EQ(server()->GetAVScanner()->NumQueued(), 4u);
}

TEST_F(CmdAVScanTest, RefusalsBeforeAnyScan) {
  struct Case {
    const char* what;
    const char* line;
    bool scanner;
    uint16_t port;  // 0: the fixture's
    TSK_ReturnStatus status;
    const char* message;
  };
  const Case cases[] = {
      {"an argument too many", "avscan -fullScan -x", true, 0, TSK_BAD_PARAM,
       "Too many arguments.\n"},
      {"no scanner", "avscan", false, 0, TSK_NOT_SUPPORTED,
       "Anti-virus scanning is not enabled.\n"},
      {"no ICAP server", "avscan", true, kolm_test::FreeLoopbackPort(), TSK_FAILURE,
       "Failed to do anti-virus scan.\n"},
  };
  Put("f", "abc");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UseICAP(c.port != 0 ? c.port : fixture_->port(), ICAPServerConfig::kDefaultService, c.scanner);
    const auto r = Run(c.line);
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("objId: "), std::string::npos) << r.output;
    if (c.status == TSK_FAILURE) {
      EXPECT_NE(r.status, TSK_OK);
    } else {
      EXPECT_EQ(r.status, c.status);
    }
    if (server()->GetAVScanner() != nullptr) {
      // No scan took a snapshot.
      EXPECT_EQ(server()->GetAVScanner()->GetPrevSnapId(), 0u);
    }
    // The file stays refused where a scanner judges reads.
    EXPECT_EQ(Run("read f").status, c.scanner ? TSK_SCANNING : TSK_OK);
  }
}

}  // namespace
