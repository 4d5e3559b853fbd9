// The anti-virus self-tests of a running server: one ICAP exchange against
// the configured ICAP server (OPTIONS, then RESPMOD with the EICAR test file
// or with clean data), and the scanner's on-demand scans from file creation
// to removal. Lines start with "AVTEST: ". A failed check writes the
// test-failure line to the output stream and the log and makes the test
// return TSK_FAILURE; the process goes on.
#pragma once

#include <cstdint>
#include <cstdio>

#include "kolm/runtime/status.h"
#include "kolm/trees/file_sys_tree.h"

class KOLMServer;
struct KOLMArgs;

// Options: -serverAddress=<ip> -port=<n> -serviceName=<name> -len=<n>
// -eicar. An extra argument (or a port above 65535) is TSK_BAD_PARAM. The
// connect, OPTIONS and RESPMOD failures are returned as they are; a failed
// check of the answer is TSK_FAILURE.
// REQUIRES: called inside a fiber.
TSK_ReturnStatus KOLMICAPClientTest(KOLMServer* server, FILE* out, KOLMArgs* args);

// Runs the scanner suite on the server's working directory; the server must
// have a scanner. REQUIRES: called inside a fiber, no session of the
// caller's open.
TSK_ReturnStatus KOLMAVUnitTests(KOLMServer* server, FILE* out);

namespace KOLMAVScannerTest {

// What the anti-virus record read gives before any record was found.
inline constexpr KOLMFileAVStatus kNoAVStatus = static_cast<KOLMFileAVStatus>(5);

class Tests {
 public:
  Tests(KOLMServer* server, FILE* out) : server_(server), out_(out) {}

  // OnDemandScanTest's status.
  TSK_ReturnStatus Run();
  // Creates "file1" and "file2" in the working directory and follows their
  // records through a full scan, a write, a difference scan and their
  // removal.
  TSK_ReturnStatus OnDemandScanTest();
  // The file's record holds `expStatus`.
  TSK_ReturnStatus AVTestStatusCheck(uint64_t objId, KOLMFileAVStatus expStatus);

 private:
  KOLMServer* server_;
  FILE* out_;
};

}  // namespace KOLMAVScannerTest
