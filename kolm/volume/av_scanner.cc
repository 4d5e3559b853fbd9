#include "kolm/volume/av_scanner.h"

#include <utility>

#include "kolm/platform/log.h"
#include "kolm/volume/vol_context.h"

KOLMAVScanner::KOLMAVScanner(KOLMVolContext* server, ICAPServerConfig config)
    : server_(server), config_(std::move(config)) {}

KOLMAVScanner::~KOLMAVScanner() {
  if (prevSnapId_ != 0) {
    (void)DeletePrevSnapshot();
  }
}

TSK_ReturnStatus KOLMAVScanner::StartAVScan(bool fullScan) {
  numQueued_ = 0;
  numScanned_ = 0;
  Log("AVSCANNER: %s: Anti-virus %s scan refused: no ICAP client in this build (%s:%u/%s).\n",
      server_->GetName(), fullScan || prevSnapId_ == 0 ? "full" : "diff", config_.host.c_str(),
      static_cast<unsigned>(config_.port), config_.service.c_str());
  return TSK_NOT_SUPPORTED;
}

TSK_ReturnStatus KOLMAVScanner::DeletePrevSnapshot() {
  // No scan runs in this build, so none has left a snapshot behind.
  return TSK_OK;
}
