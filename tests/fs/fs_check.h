// The tests' store check: one all-volume, check-only run of the consistency
// check, outside any session. Its findings: none when the run ends TSK_OK,
// else each finding line it printed, or, when it found nothing it could print
// and still failed, its status and whole output.
//
//   std::vector<std::string> findings = fstest::FSCheck(server);  // on a fiber, no session open
//   findings = fstest::FSCheckStrict(server);  // the same, nothing forgiven
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kolm/fsck/fsck.h"
#include "kolm/runtime/status.h"
#include "kolm/storage/chunk_header.h"
#include "kolm/volume/vol_context.h"

namespace fstest {

// One all-volume, check-only run: its status, with `params` and `out` filled.
inline TSK_ReturnStatus RunCheck(KOLMVolContext* server, KOLMFsckNS::Params* params,
                                 std::ostringstream* out) {
  params->server = server;
  params->needsFix = false;
  params->out = out;
  return KOLMFsck(params);
}

// `findings` and the lines that say a run failed without a finding to show.
inline std::vector<std::string> RunFailed(std::vector<std::string> findings,
                                          TSK_ReturnStatus status, const std::string& output) {
  findings.push_back(std::string("consistency check, actual=") + TSK_ReturnStatusToString(status) +
                     ", expected=TSK_OK");
  findings.push_back("consistency check output:\n" + output);
  return findings;
}

// In the lite reference mode a block dropped by the last extent that shared it is kept,
// never freed, and nothing on disk tells it from a leaked one: there the leaked bits (a
// set bit no tree reaches) and the free count short by exactly as many are left out.
// REQUIRES: on a fiber of a started server, no session of the caller open.
inline std::vector<std::string> FSCheck(KOLMVolContext* server) {
  std::ostringstream out;
  KOLMFsckNS::Params params;
  const TSK_ReturnStatus status = RunCheck(server, &params, &out);
  const bool lite = (server->GetFeatureBits() & KOLMFeatureRefTreeLite) != 0;
  std::vector<std::string> findings;
  uint64_t kept = 0;
  std::string freeCount;
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("ERROR: ", 0) != 0) {
      continue;
    }
    if (lite && line.find("does not match with alloc state of data blk #") != std::string::npos &&
        line.ends_with(", actual=1, expected=0")) {
      kept++;
    } else if (lite && line.rfind("ERROR: ChunkHeader.freeDataBlkCount in ", 0) == 0 &&
               freeCount.empty()) {
      freeCount = line;
    } else {
      findings.push_back(line);
    }
  }
  if (!freeCount.empty()) {
    // "..., actual=<header>, expected=<computed>"
    const size_t a = freeCount.rfind(", actual=");
    const size_t e = freeCount.rfind(", expected=");
    const uint64_t header = std::stoull(freeCount.substr(a + 9, e - a - 9));
    const uint64_t computed = std::stoull(freeCount.substr(e + 11));
    if (computed < header || computed - header != kept) {
      findings.push_back(freeCount);
    }
  }
  const bool ran = status == TSK_OK || status == TSK_FAILURE;
  if (ran && !findings.empty()) {
    return findings;
  }
  if (findings.empty() && ((status == TSK_OK && params.status == TSK_OK) ||
                           (ran && (kept > 0 || !freeCount.empty())))) {
    return {};  // clean, or only what the lite mode keeps
  }
  return RunFailed(std::move(findings), status, out.str());
}

// FSCheck with nothing forgiven in the lite reference mode: every finding line of the run
// (a leaked block included), or its status and output when it failed without one.
// REQUIRES: on a fiber of a started server, no session of the caller open.
inline std::vector<std::string> FSCheckStrict(KOLMVolContext* server) {
  std::ostringstream out;
  KOLMFsckNS::Params params;
  const TSK_ReturnStatus status = RunCheck(server, &params, &out);
  std::vector<std::string> findings;
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("ERROR: ", 0) == 0) {
      findings.push_back(line);
    }
  }
  if (!findings.empty() && (status == TSK_OK || status == TSK_FAILURE)) {
    return findings;
  }
  if (findings.empty() && status == TSK_OK && params.status == TSK_OK) {
    return {};
  }
  return RunFailed(std::move(findings), status, out.str());
}

}  // namespace fstest
