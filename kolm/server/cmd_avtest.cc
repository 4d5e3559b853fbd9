// The ICAP client test, the scanner suite and their commands.
#include "kolm/server/cmd_avtest.h"

#include <algorithm>
#include <string>
#include <vector>

#include "kolm/fs/attr.h"
#include "kolm/logical/session.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/log_setup.h"
#include "kolm/server/cmd_args.h"
#include "kolm/server/server.h"
#include "kolm/volume/av_scanner.h"
#include "kolm/volume/icap_client.h"

namespace {

// Implements two self-test commands: one drives an ICAP client through a single exchange, the
// other follows two files through the anti-virus scanner. Both report through the same check
// macros, which log a failure and return from the enclosing function instead of stopping the
// process. The ICAP test sends OPTIONS first, because the preview size and chunk size from that
// answer decide how the RESPMOD body is cut up. The scanner test alternates file commands with
// scans and, after the steps that change a record, reads the stored status back in a fresh
// session. Its steps build on each other, so their order matters.
constexpr uint16_t kNoTag = 0xffff;
constexpr uint32_t kTestFileMode = 0755;

const char* St(TSK_ReturnStatus status) { return TSK_ReturnStatusToString(status); }

// The log formats use %lu, which needs exactly unsigned long, and uint64_t may be a different type
// on some platforms.
unsigned long UL(uint64_t v) { return static_cast<unsigned long>(v); }

// The text is passed separately from the condition and may be worded differently, so a changed
// check needs its text changed by hand as well.
void ReportFalse(FILE* out, const char* fn, unsigned line, const char* text) {
  LogWithFile(out, "KOLM TEST FAILURE: %s:%u -- '%s' is false.\n", fn, line, text);
}

void ReportStatus(FILE* out, const char* fn, unsigned line, const char* text,
                  TSK_ReturnStatus status) {
  LogWithFile(out, "KOLM TEST FAILURE: %s:%u -- '%s' returned %s\n", fn, line, text, St(status));
}

}  // namespace

// A check of the tests: when it fails, the failure line and TSK_FAILURE from
// the function it is in.
#define AVTEST_CHECK(out, cond, text)                 \
  do {                                                \
    if (!(cond)) {                                    \
      ReportFalse((out), __func__, __LINE__, (text)); \
      return TSK_FAILURE;                             \
    }                                                 \
  } while (0)

// The same for a status that must be TSK_OK.
#define AVTEST_CHECK_OK(out, expr, text)                          \
  do {                                                            \
    const TSK_ReturnStatus avtestSt_ = (expr);                    \
    if (avtestSt_ != TSK_OK) {                                    \
      ReportStatus((out), __func__, __LINE__, (text), avtestSt_); \
      return TSK_FAILURE;                                         \
    }                                                             \
  } while (0)

// A step whose own checks have reported their failure: its status is passed
// on without a line of its own.
#define AVTEST_PASS(expr)                      \
  do {                                         \
    const TSK_ReturnStatus avtestSt_ = (expr); \
    if (avtestSt_ != TSK_OK) {                 \
      return avtestSt_;                        \
    }                                          \
  } while (0)

TSK_ReturnStatus KOLMICAPClientTest(KOLMServer* server, FILE* out, KOLMArgs* args) {
  KOLMTimeStamp now{};
  KOLMGetTime(&now);
  // The seconds arrive as two 32-bit halves. The high half is widened before the shift, since
  // shifting a 32-bit value by 32 is undefined. High 1 and low 5 give 4294967301.
  const uint64_t sec = (static_cast<uint64_t>(now.secHigh) << 32) | now.secLow;
  char when[64];
  // The time is passed in nanoseconds: seconds times 10^9 plus the rest. The ull suffix keeps the
  // product in 64 bits.
  KOLMTimeToStr(sec * 1000000000ull + now.nsec, when, sizeof when);

  std::string address;
  std::string service;
  uint64_t port = 0;
  uint64_t len = 0;
  KOLMGetOptStr(args, "serverAddress", "", &address);
  KOLMGetOptStr(args, "serviceName", "", &service);
  KOLMGetOptUInt64(args, "port", 0, &port);
  KOLMGetOptUInt64(args, "len", 0, &len);
  const bool eicar = KOLMGetOpt(args, "eicar");
  if (KOLMHasExtraArgs(args)) {
    return TSK_BAD_PARAM;
  }
  const char* srv = server->GetName();
  // The port is read as 64 bits and checked before it is narrowed below. Without the check, 65537
  // would silently become port 1.
  if (port > UINT16_MAX) {
    LogWithFile(out, "AVTEST: %s: Port %lu is out of range.\n", srv, UL(port));
    return TSK_BAD_PARAM;
  }

  LogWithFile(out, "AVTEST: %s: Initialising Client.\n", srv);
  ICAPServerConfig config;
  config.host = address;
  config.port = static_cast<uint16_t>(port);
  config.service = service;
  ICAPClient client(config);
  TSK_ReturnStatus status = client.ICAPSocketConnect();
  if (status != TSK_OK) {
    LogWithFile(out, "AVTEST:Could not get a ICAP connection.\n");
    return status;
  }

  LogWithFile(out, "AVTEST: %s: TEST 0 : Send OptionsRequest, find preview size\n", srv);
  ICAPOptionsResponse options;
  status = client.SendOptionsRequest(&options);
  if (status != TSK_OK) {
    LogWithFile(out, "AVTEST: %s: An Error occurred while sending optionsRequest: %s\n", srv,
                St(status));
    (void)client.ICAPSocketClose();
    return status;
  }
  const uint64_t preview = static_cast<uint64_t>(options.preview);
  LogWithFile(out, "AVTEST: %s: Preview Size is %lu.\n", srv, UL(preview));

  ICAPRespModResponse respModResponse;
  // Captures the response by reference, so each call judges the latest answer and not the one
  // present when the lambda was made.
  const auto codeIs = [&](std::initializer_list<int32_t> codes) {
    return std::find(codes.begin(), codes.end(), respModResponse.statusCode) != codes.end();
  };
  if (eicar) {
    LogWithFile(out, "AVTEST: %s: TEST 1 : Send RESPMOD, with eicar test virus.\n", srv);
    static const std::string kEicar =
        std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
    const uint64_t size = kEicar.size();
    // A server with a smaller preview takes the rest as chunks.
    uint64_t n = std::min(size, preview);
    uint64_t sent = n;
    const auto* data = reinterpret_cast<const uint8_t*>(kEicar.data());
    status = client.SendResponseModPreviewRequest(data, preview, n, "EicarTestFile", size, when,
                                                  &respModResponse);
    const uint32_t chunk = ICAPChunkSize(options);
    // In ICAP, 100 means the server wants the rest of the body after the preview. Any other code
    // is its final answer and ends the loop.
    while (status == TSK_OK && respModResponse.statusCode == 100) {
      // Capped at what is left, so sent never passes size and data + sent stays within the string
      // or at its end.
      n = std::min<uint64_t>(size - sent, chunk);
      status =
          client.SendDataChunks(chunk, static_cast<uint32_t>(n), data + sent, &respModResponse);
      sent += n;
    }
    if (status != TSK_OK) {
      LogWithFile(out, "AVTEST: %s: An Error occurred while sending respMod request: %s\n", srv,
                  St(status));
      (void)client.ICAPSocketClose();
      return status;
    }
    // 204 says that no modification is needed, 200 carries a response from the server. Either is a
    // valid final answer here, and the verdict is taken separately below.
    AVTEST_CHECK(out, codeIs({204, 200}),
                 "respModResponse.responseCode == 204 || respModResponse.responseCode == 200");
    LogWithFile(out, "AVTEST: %s: xInfectionFound = %s\n", srv,
                respModResponse.xInfectionFound.c_str());
    LogWithFile(out, "AVTEST: %s: xVirusId = %s\n", srv, respModResponse.xVirusId.c_str());
    // Judged as the scanner judges it: servers that send no X-Virus-ID
    // (c-icap's virus scan does not) report the infection in
    // X-Infection-Found alone.
    bool infected = false;
    AVTEST_CHECK_OK(out, ICAPRespModVerdict(respModResponse, &infected),
                    "ICAPRespModVerdict(respModResponse, &infected)");
    AVTEST_CHECK(out, infected, "infected");
  } else {
    LogWithFile(out, "AVTEST: %s: TEST 1 : Send RESPMOD, with clean data of mentioned size.\n",
                srv);
    // Pieces after the preview: its size, or the client's own without one.
    const uint32_t chunk = ICAPChunkSize(options);
    // Both kinds of send read from the start of this buffer, so it must hold the larger of the two
    // pieces: a preview of 1024 and a chunk of 4096 need 4096 bytes. Since every byte is the same,
    // it can be reused for each piece and need not grow with len.
    const std::vector<uint8_t> stars(std::max<uint64_t>(preview, chunk), '*');
    // With len 10000, preview 1024 and chunk 4096, a server that keeps answering 100 gets pieces
    // of 1024, 4096, 4096 and 784 bytes.
    uint64_t remaining = len;
    uint64_t n = std::min(remaining, preview);
    remaining -= n;
    status = client.SendResponseModPreviewRequest(stars.data(), preview, n, "testfile1", len, when,
                                                  &respModResponse);
    if (status != TSK_OK) {
      LogWithFile(out, "AVTEST: %s: An Error occurred while sending respMod request. %s\n", srv,
                  St(status));
    }
    while (status == TSK_OK && respModResponse.statusCode == 100) {
      n = std::min<uint64_t>(remaining, chunk);
      remaining -= n;
      status =
          client.SendDataChunks(chunk, static_cast<uint32_t>(n), stars.data(), &respModResponse);
      if (status != TSK_OK) {
        LogWithFile(out, "AVTEST: %s: An Error occurred while sending respMod request:%s\n", srv,
                    St(status));
      }
    }
    if (status != TSK_OK) {
      (void)client.ICAPSocketClose();
      return status;
    }
    // Here n is the size of the last piece sent, not the total. It is 0 for a len of 0, for
    // example, and then a 400 answer is accepted too.
    if (n != 0) {
      AVTEST_CHECK(out, codeIs({204, 200}),
                   "respModResponse.responseCode == 204 || respModResponse.responseCode == 200");
    } else {
      AVTEST_CHECK(out, codeIs({204, 200, 400}),
                   "respModResponse.responseCode == 204 || respModResponse.responseCode == 200 || "
                   "respModResponse.responseCode == 400");
    }
  }
  LogWithFile(out,
              "AVTEST: %s: ICAP client test finished: Response Code = %lu, xInfectionFound = %s, "
              "xVirusId = %s\n",
              srv, UL(static_cast<uint32_t>(respModResponse.statusCode)),
              respModResponse.xInfectionFound.c_str(), respModResponse.xVirusId.c_str());
  (void)client.ICAPSocketClose();
  return status;
}

TSK_ReturnStatus KOLMAVUnitTests(KOLMServer* server, FILE* out) {
  KOLMAVScannerTest::Tests tests(server, out);
  return tests.Run();
}

namespace KOLMAVScannerTest {

TSK_ReturnStatus Tests::Run() { return OnDemandScanTest(); }

// The queue and scan counts are compared exactly, so the test needs a volume on which its own two
// files are the only ones the scans pick up.
TSK_ReturnStatus Tests::OnDemandScanTest() {
  KOLMAVScanner* avScanner = server_->GetAVScanner();
  AVTEST_CHECK(out_, avScanner != nullptr, "avScanner != nullptr");
  const char* srv = server_->GetName();
  LogWithFile(out_, "AVTEST: %s: On-demand scan test started.\n", srv);

  uint64_t objIds[2] = {};
  {
    // The handle lives only in this block, so it is gone before the checks below open their
    // sessions.
    VolHandle vh;
    AVTEST_CHECK_OK(out_, server_->CmdWorkingHandle(out_, &vh), "status");
    const uint64_t dir = server_->GetWorkDir();
    const char* names[2] = {"file1", "file2"};
    for (int i = 0; i < 2; i++) {
      uint64_t inode = 0;
      AVTEST_CHECK_OK(out_,
                      vh.CreateFile(dir, names[i], 0, 0, kTestFileMode, ZARNUUID{}, false, kNoTag,
                                    &objIds[i], &inode),
                      "status");
    }
  }
  // A newly created file is expected to have a record already, in the state KOLM_AV_INIT, before
  // any scan has run.
  for (const uint64_t objId : objIds) {
    AVTEST_PASS(AVTestStatusCheck(objId, KOLM_AV_INIT));
  }

  // The first scan is a full one: both files are empty, so both are clean
  // without an ICAP request.
  AVTEST_CHECK_OK(out_, avScanner->StartAVScan(false), "status");
  // The counts are expected to cover the latest scan alone: 2 and 0 here, 1 and 1 after the write,
  // 0 and 0 after the removal. They would not match if they added up across scans.
  AVTEST_CHECK(out_, avScanner->NumQueued() == 2 && avScanner->NumScanned() == 0,
               "avScanner->stats_.numFilesEnqueued_ == 2 && "
               "avScanner->stats_.numFilesScanned_ == 0");
  for (const uint64_t objId : objIds) {
    AVTEST_PASS(AVTestStatusCheck(objId, KOLM_AV_NOT_INFECTED));
  }
  // A file marked as not infected must still be readable through the normal command path.
  AVTEST_CHECK_OK(out_, server_->HandleCmd(out_, "read file1"), "status");

  // Writing must reset the record of the written file only: file2 goes to KOLM_AV_NOT_SCANNED
  // while file1 keeps its result. The next scan depends on that difference.
  AVTEST_CHECK_OK(out_, server_->HandleCmd(out_, "write -inputZero -nbytes=10blk file2"), "status");
  AVTEST_PASS(AVTestStatusCheck(objIds[0], KOLM_AV_NOT_INFECTED));
  AVTEST_PASS(AVTestStatusCheck(objIds[1], KOLM_AV_NOT_SCANNED));

  // A difference scan: only the written file goes to the ICAP server.
  AVTEST_CHECK_OK(out_, avScanner->StartAVScan(false), "status");
  AVTEST_CHECK(out_, avScanner->NumQueued() == 1 && avScanner->NumScanned() == 1,
               "avScanner->stats_.numFilesEnqueued_ == 1 && "
               "avScanner->stats_.numFilesScanned_ == 1");
  for (const uint64_t objId : objIds) {
    AVTEST_PASS(AVTestStatusCheck(objId, KOLM_AV_NOT_INFECTED));
  }

  // With both files gone, the next scan must find nothing to queue.
  AVTEST_CHECK_OK(out_, server_->HandleCmd(out_, "rm file1 file2"), "status");
  AVTEST_CHECK_OK(out_, avScanner->StartAVScan(false), "status");
  AVTEST_CHECK(out_, avScanner->NumQueued() == 0 && avScanner->NumScanned() == 0,
               "avScanner->stats_.numFilesEnqueued_ == 0 && "
               "avScanner->stats_.numFilesScanned_ == 0");

  // The removed files have no record left.
  const KOLMVolContext::CurrentVolume cur = server_->GetCurrentVolume();
  KOLMLogical::Session txn;
  TSK_ReturnStatus status =
      KOLMLogical::KOLMInitLogicalTxnAtSnap(server_, cur.volume, cur.snapId, &txn, 0);
  // The lookup results are kept and judged only after txn.End, because a failed check returns at
  // once and would leave the session open. The preset TSK_OK does not pass the later check, so a
  // lookup that never ran cannot look like a removed record.
  TSK_ReturnStatus found[2] = {TSK_OK, TSK_OK};
  for (int i = 0; status == TSK_OK && i < 2; i++) {
    KOLMFileAVStatus fileAVStatus = kNoAVStatus;
    found[i] = KOLMGetFileAVStatus(&txn, objIds[i], &fileAVStatus);
  }
  AVTEST_CHECK_OK(out_, txn.End(status), "txn.End(status)");
  for (const TSK_ReturnStatus s : found) {
    // Copied so that the check's text, which names status, matches what is tested.
    status = s;
    AVTEST_CHECK(out_, status == TSK_NOT_FOUND, "status == TSK_NOT_FOUND");
  }
  LogWithFile(out_, "AVTEST: %s: On-demand scan test passed.\n", srv);
  return TSK_OK;
}

// Opens its own session on the current volume and snapshot for each call, so it reads what the
// preceding step left rather than an older view.
TSK_ReturnStatus Tests::AVTestStatusCheck(uint64_t objId, KOLMFileAVStatus expStatus) {
  const KOLMVolContext::CurrentVolume cur = server_->GetCurrentVolume();
  KOLMLogical::Session txn;
  TSK_ReturnStatus status =
      KOLMLogical::KOLMInitLogicalTxnAtSnap(server_, cur.volume, cur.snapId, &txn, 0);
  // The preset value stays in place when no record is found. It then differs from the scanner
  // states the test expects, and the comparison below fails.
  KOLMFileAVStatus fileAVStatus = kNoAVStatus;
  if (status == TSK_OK) {
    status = KOLMGetFileAVStatus(&txn, objId, &fileAVStatus);
  }
  // A missing record is judged by the status it leaves, not as a failed read.
  if (status == TSK_NOT_FOUND) {
    status = TSK_OK;
  }
  // The session is ended before the status is compared, so neither of the two checks can return
  // with it open.
  AVTEST_CHECK_OK(out_, txn.End(status), "txn.End(status)");
  // The check below logs only its fixed text, so the object and both values are written out first.
  if (fileAVStatus != expStatus) {
    LogWithFile(out_, "AVTEST: %s: objId %lu has anti-virus status %u, expected %u.\n",
                server_->GetName(), UL(objId), unsigned{fileAVStatus}, unsigned{expStatus});
  }
  AVTEST_CHECK(out_, fileAVStatus == expStatus, "fileAVStatus == expStatus");
  return TSK_OK;
}

}  // namespace KOLMAVScannerTest

TSK_ReturnStatus KOLMServer::CmdTestICAPClient(FILE* out, KOLMArgs* args) {
  return KOLMICAPClientTest(this, out, args);
}

TSK_ReturnStatus KOLMServer::CmdTestAVScan(FILE* out, KOLMArgs* args) {
  if (KOLMHasExtraArgs(args)) {
    LogWithFile(out, "test-av-scan does not accept any arguments.\n");
    return TSK_BAD_PARAM;
  }
  // Tested here as well as in the suite, so that a server without a scanner answers
  // TSK_NOT_SUPPORTED instead of a test failure.
  if (GetAVScanner() == nullptr) {
    LogWithFile(out, "Anti-virus scanning is not enabled.\n");
    return TSK_NOT_SUPPORTED;
  }
  return KOLMAVUnitTests(this, out);
}
