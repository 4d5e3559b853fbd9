// The anti-virus self-tests against a real c-icap with clamd (the fixture,
// started once for the suite): "test-av-scan" through the manager, the ICAP
// client test called as the test program calls it, their refusals, and
// failed checks that are reported while the process goes on.
#include "kolm/server/cmd_avtest.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "kolm/runtime/settings.h"
#include "kolm/server/cmd_args.h"
#include "kolm/server/server.h"
#include "kolm/volume/av_scanner.h"
#include "kolm/volume/icap_client.h"
#include "tests/server/cmd_icap_fixture.h"

namespace {

using kolm_test::ICAPFixture;

// Hits may overlap, because each search resumes one character after the last hit: Count("aaa",
// "aa") gives 2.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    n++;
  }
  return n;
}

// The ICAP client test has no command word, so this fixture calls its handler directly. The helper
// strings read the port and the server's name at each call instead of storing them.
class CmdAVTestTest : public CmdICAPStoreTest {
 protected:
  // The ICAP client test with the arguments of `line` (its first word is
  // the command's).
  Result ICAPClientTest(const std::string& line) {
    // Starts as success with no output. When the line does not parse, only the status changes, so
    // an empty output tells a refusal before the handler from a failure inside it.
    Result r{TSK_OK, ""};
    // Both lambdas write into `r` and `args` by reference, so the fiber has to be done before this
    // statement ends. The stream `out` is usable only inside the capture.
    r.output = CaptureStream([&](FILE* out) {
      OnFiber([&] {
        KOLMArgs args;
        // The handler takes parsed arguments, not text, and is called only when parsing succeeded.
        r.status = KOLMPrepareArgs(line, &args);
        if (r.status == TSK_OK) {
          r.status = server()->CmdTestICAPClient(out, &args);
        }
      });
    });
    return r;
  }
  // Gives only the address and the port. Each case appends its own service and payload options, or
  // leaves them out to test the refusal.
  std::string Fixture() const {
    return "-serverAddress=127.0.0.1 -port=" + std::to_string(fixture_->port());
  }
  std::string Prefix() const { return std::string("AVTEST: ") + server()->GetName() + ": "; }
};

TEST_F(CmdAVTestTest, ScanSuitePassesAndLeavesNothing) {
  const auto r = Run("test-av-scan");
  ASSERT_EQ(r.status, TSK_OK) << r.output;
  // The status alone is not enough here: a failed check prints its own line, so the output is
  // searched for one as well.
  EXPECT_EQ(r.output.find("KOLM TEST FAILURE"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(Prefix() + "On-demand scan test passed.\n"), std::string::npos)
      << r.output;
  // The last scan found nothing; the files are gone.
  KOLMAVScanner* scanner = server()->GetAVScanner();
  // These counters describe the suite's last scan only. Zero queued means that scan had no file
  // left to look at, not that the suite never scanned.
  EXPECT_EQ(scanner->NumQueued(), 0u);
  EXPECT_EQ(scanner->NumScanned(), 0u);
  // A failing stat is the evidence that the suite removed its two files. A leftover would also be
  // in the way of the second run below.
  for (const char* name : {"file1", "file2"}) {
    EXPECT_NE(Run(std::string("stat ") + name).status, TSK_OK) << name;
  }
  // It can run again on the same volume: the next scans are difference scans.
  const auto again = Run("test-av-scan");
  EXPECT_EQ(again.status, TSK_OK) << again.output;
}

TEST_F(CmdAVTestTest, ScanSuiteRefusals) {
  struct Case {
    const char* what;
    const char* line;
    bool scanner;
    TSK_ReturnStatus status;
    const char* message;
  };
  // Each row breaks one condition only. The argument rows keep the scanner on, so the missing
  // scanner cannot be the reason for their refusal, and the last row has no arguments.
  const Case cases[] = {
      {"an extra argument", "test-av-scan -x", true, TSK_BAD_PARAM,
       "test-av-scan does not accept any arguments.\n"},
      {"an extra positional argument", "test-av-scan file1", true, TSK_BAD_PARAM,
       "test-av-scan does not accept any arguments.\n"},
      {"no scanner", "test-av-scan", false, TSK_NOT_SUPPORTED,
       "Anti-virus scanning is not enabled.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UseICAP(fixture_->port(), ICAPServerConfig::kDefaultService, c.scanner);
    const auto r = Run(c.line);
    EXPECT_EQ(r.status, c.status);
    // The manager's own lines follow.
    EXPECT_EQ(r.output.rfind(c.message, 0), 0u) << r.output;
    // Nothing was made.
    EXPECT_NE(Run("stat file1").status, TSK_OK);
    // The row without a scanner has no object to ask, so the pointer is tested first. A previous
    // snapshot id of 0 means that no scan has taken one.
    if (server()->GetAVScanner() != nullptr) {
      EXPECT_EQ(server()->GetAVScanner()->GetPrevSnapId(), 0u);
    }
  }
}

TEST_F(CmdAVTestTest, FailedScanCheckIsReportedAndTheServerGoesOn) {
  struct Case {
    const char* what;
    uint16_t port;  // 0: the fixture's
    const char* service;
  };
  // Both rows keep the scanner enabled and break only the way to the service: the first by the
  // port, the second by the name on a server that does answer.
  const Case cases[] = {
      {"no ICAP server", kolm_test::FreeLoopbackPort(), ICAPServerConfig::kDefaultService},
      {"an unknown service", 0, "nosuch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UseICAP(c.port != 0 ? c.port : fixture_->port(), c.service, true);
    const auto r = Run("test-av-scan");
    EXPECT_EQ(r.status, TSK_FAILURE) << r.output;
    // The empty files passed the first scan; the scan of the written one
    // failed.
    EXPECT_TRUE(std::regex_search(
        r.output, std::regex("KOLM TEST FAILURE: OnDemandScanTest:[0-9]+ -- 'status' returned ")))
        << r.output;
    // One broken scan has to give one report. A second line would mean that the suite carried on
    // after its failed check.
    EXPECT_EQ(Count(r.output, "KOLM TEST FAILURE"), 1u) << r.output;
    EXPECT_EQ(r.output.find("On-demand scan test passed"), std::string::npos) << r.output;
    // The server still serves commands.
    ASSERT_EQ(Run("rm file1 file2").status, TSK_OK);
  }
}

TEST_F(CmdAVTestTest, StatusCheckComparesTheRecord) {
  ASSERT_EQ(Run("touch f").status, TSK_OK);
  const auto id = RunOnServer("getobjid f");
  ASSERT_EQ(id.status, TSK_OK);
  // RunOnServer returns the handler's output without the manager's status line, so the text begins
  // with the number. stoull stops at the first character that is not a digit and throws if there
  // is none.
  const uint64_t objId = std::stoull(id.output);
  struct Case {
    const char* what;
    const char* before;  // a command run first, or null
    uint64_t objId;      // 0: the file's
    KOLMFileAVStatus expected;
    TSK_ReturnStatus status;
  };
  // The order of the rows matters, because they share one file and its state carries over.
  // "scanned, wrong status" runs no command and relies on the avscan of the row before it; the
  // write then moves the record to KOLM_AV_NOT_SCANNED.
  const Case cases[] = {
      {"new file", nullptr, 0, KOLM_AV_INIT, TSK_OK},
      {"new file, wrong status", nullptr, 0, KOLM_AV_NOT_INFECTED, TSK_FAILURE},
      {"scanned", "avscan", 0, KOLM_AV_NOT_INFECTED, TSK_OK},
      {"scanned, wrong status", nullptr, 0, KOLM_AV_INIT, TSK_FAILURE},
      {"written since", "write -inputStr=abc f", 0, KOLM_AV_NOT_SCANNED, TSK_OK},
      // No record at all: the read leaves its starting value.
      {"no such object", nullptr, objId + 1000, KOLMAVScannerTest::kNoAVStatus, TSK_OK},
      {"no such object, a real status", nullptr, objId + 1000, KOLM_AV_INIT, TSK_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.before != nullptr) {
      ASSERT_EQ(Run(c.before).status, TSK_OK) << c.before;
    }
    TSK_ReturnStatus status = TSK_OK;
    const std::string output = CaptureStream([&](FILE* out) {
      OnFiber([&] {
        // The tester is built on the fiber and given the captured stream, so its failure line ends
        // up in `output`.
        KOLMAVScannerTest::Tests tests(server(), out);
        status = tests.AVTestStatusCheck(c.objId != 0 ? c.objId : objId, c.expected);
      });
    });
    EXPECT_EQ(status, c.status) << output;
    const bool reported = std::regex_search(
        output, std::regex("KOLM TEST FAILURE: AVTestStatusCheck:[0-9]+ -- 'fileAVStatus == "
                           "expStatus' is false.\n"));
    // Checked in both directions: a mismatch must print the line, and a match must not print it.
    EXPECT_EQ(reported, c.status != TSK_OK) << output;
  }
}

TEST_F(CmdAVTestTest, ICAPClientTestAgainstTheFixture) {
  struct Case {
    const char* what;
    std::string args;
    TSK_ReturnStatus status;
    // A regular expression, because more than one final code is a correct answer. The row without
    // data also accepts 400.
    const char* codes;  // the final codes accepted
    bool infected;
  };
  const Case cases[] = {
      {"eicar", "-eicar -serviceName=avscan", TSK_OK, "^(200|204)$", true},
      {"no data", "-len=0 -serviceName=avscan", TSK_OK, "^(200|204|400)$", false},
      {"within the preview", "-len=100 -serviceName=avscan", TSK_OK, "^(200|204)$", false},
      {"several chunks", "-len=5000 -serviceName=avscan", TSK_OK, "^(200|204)$", false},
      // The echo service finds nothing in the test file.
      {"eicar, no scan", "-eicar -serviceName=echo", TSK_FAILURE, "", false},
  };
  // The dot does not match a newline, so both values end with their line. An absent header shows
  // up as an empty capture, which the clean cases compare with "".
  const std::regex finished(
      "ICAP client test finished: Response Code = ([0-9]+), "
      "xInfectionFound = (.*), xVirusId = (.*)\n");
  const std::regex preview(": Preview Size is ([0-9]+)\\.\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = ICAPClientTest("testicap " + Fixture() + " " + c.args);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_NE(r.output.find(Prefix() + "Initialising Client.\n"), std::string::npos) << r.output;
    std::smatch p;
    // The preview line is expected from the failing case too, so it is checked before the cases
    // part on their status.
    ASSERT_TRUE(std::regex_search(r.output, p, preview)) << r.output;
    const uint64_t previewSize = std::stoull(p[1]);
    if (c.args.find("-len=5000") != std::string::npos) {
      // The case needs a preview and at least two chunks after it.
      ASSERT_GT(previewSize, 0u);
      // With a preview of 1024 the test goes on, since 5000 > 2048. With 2500 it stops, since 5000
      // > 5000 is false and the body would not fill the chunks this case is about.
      ASSERT_GT(5000u, 2 * previewSize);
    }
    std::smatch m;
    // Here the transfer itself works, and it is the missing detection that fails the check. The
    // closing line is then never printed, so there are no captures to look at and the loop moves
    // on.
    if (c.status != TSK_OK) {
      EXPECT_TRUE(std::regex_search(
          r.output,
          std::regex("KOLM TEST FAILURE: KOLMICAPClientTest:[0-9]+ -- 'infected' is false.\n")))
          << r.output;
      EXPECT_FALSE(std::regex_search(r.output, m, finished)) << r.output;
      continue;
    }
    EXPECT_EQ(r.output.find("KOLM TEST FAILURE"), std::string::npos) << r.output;
    ASSERT_TRUE(std::regex_search(r.output, m, finished)) << r.output;
    EXPECT_TRUE(std::regex_match(m[1].str(), std::regex(c.codes))) << m[1];
    if (c.infected) {
      // Looks for the signature name as a part of the value, so other text around it is accepted.
      EXPECT_NE(m[2].str().find("KOLM.Test.EICAR"), std::string::npos) << r.output;
      // This server names the threat in X-Infection-Found only.
      EXPECT_NE(r.output.find(Prefix() + "TEST 1 : Send RESPMOD, with eicar test virus.\n"),
                std::string::npos);
    } else {
      EXPECT_EQ(m[2].str(), "") << r.output;
      EXPECT_EQ(m[3].str(), "") << r.output;
      EXPECT_NE(
          r.output.find(Prefix() + "TEST 1 : Send RESPMOD, with clean data of mentioned size.\n"),
          std::string::npos);
    }
  }
}

TEST_F(CmdAVTestTest, ICAPClientTestRefusals) {
  struct Case {
    const char* what;
    std::string args;
    TSK_ReturnStatus status;  // TSK_FAILURE: any failure
    const char* line;
  };
  // The rows fail at successively later points: parsing the options, the port's range, the
  // connection, and the service's answer to the OPTIONS request.
  const Case cases[] = {
      {"an extra argument", Fixture() + " -eicar -x", TSK_BAD_PARAM, ""},
      {"a port out of range", "-serverAddress=127.0.0.1 -port=70000", TSK_BAD_PARAM,
       "Port 70000 is out of range.\n"},
      {"nothing listens",
       "-serverAddress=127.0.0.1 -port=" + std::to_string(kolm_test::FreeLoopbackPort()) +
           " -eicar",
       TSK_FAILURE, "AVTEST:Could not get a ICAP connection.\n"},
      {"no address", "-port=" + std::to_string(fixture_->port()), TSK_FAILURE,
       "AVTEST:Could not get a ICAP connection.\n"},
      {"an unknown service", Fixture() + " -serviceName=nosuch -len=10", TSK_FAILURE,
       "An Error occurred while sending optionsRequest: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = ICAPClientTest("testicap " + c.args);
    // TSK_FAILURE in the table stands for a whole group: the exact code is left open, but
    // TSK_BAD_PARAM is excluded, so a connection error cannot pass as an argument error.
    if (c.status == TSK_FAILURE) {
      EXPECT_NE(r.status, TSK_OK);
      EXPECT_NE(r.status, TSK_BAD_PARAM);
    } else {
      EXPECT_EQ(r.status, c.status);
    }
    if (*c.line == '\0') {
      // Refused before it began.
      EXPECT_EQ(r.output, "");
    } else {
      EXPECT_NE(r.output.find(c.line), std::string::npos) << r.output;
    }
    // A refusal is not a failed check, so it must print neither the failure line nor the closing
    // line.
    EXPECT_EQ(r.output.find("KOLM TEST FAILURE"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("ICAP client test finished"), std::string::npos) << r.output;
  }
  // No command word leads to the client test.
  EXPECT_EQ(RunOnServer("testicap " + Fixture() + " -eicar").status, TSK_NOT_FOUND);
}

}  // namespace
