// BackendGateway: the link between a tiered volume's objects and its back
// end. A stubbed object's contents live in the back end until first use; its
// stub state is the extended attribute "user.fscaching.state". Each server
// holds one gateway, set up by its Init and ended by its Exit.
//
// Stand-in until the object-store tiering is built: there is no S3 back end
// in this build, so Init only records the server (the S3 options and region
// list below are what that back end is to be built with), and inflation has
// nothing to fetch and succeeds, which is all its callers (the volume handle before
// reads, directory reads, attribute reads and look-ups) rely on. Only the
// marking is real. MarkStub and InflateStubIfNeeded run inside the caller's
// session, on a fiber; Init and Exit on the server's start and end.
#pragma once

#include <array>
#include <cstdint>

#include "kolm/runtime/status.h"

class KOLMStoreContext;

namespace KOLMLogical {
class Session;
}

namespace KOLMStorageBackendNS {

class BackendGateway {
 public:
  static constexpr const char* kStubStateAttr = "user.fscaching.state";
  static constexpr const char* kStubStateStubbed = "stubbed";

  // The S3 back end's options: the prefix of its SDK's log lines and the
  // regions it knows, in this order.
  static constexpr const char* kS3SdkLogPrefix = "aws_sdk_";
  static constexpr std::array<const char*, 11> kS3Regions = {
      "us-east-1",      "us-west-1",      "us-west-2",      "eu-west-1",
      "eu-central-1",   "ap-southeast-1", "ap-southeast-2", "ap-northeast-1",
      "ap-northeast-2", "sa-east-1",      "ap-south-1"};

  BackendGateway() = default;
  BackendGateway(const BackendGateway&) = delete;
  BackendGateway& operator=(const BackendGateway&) = delete;

  // Sets the gateway up for `server`; again, it does nothing. TSK_OK.
  TSK_ReturnStatus Init(KOLMStoreContext* server);
  // Ends what Init set up; harmless without it.
  void Exit();
  // The server of the last Init, null before and after Exit.
  KOLMStoreContext* GetServer() const { return server_; }

  // Sets the object's stub state (created or replaced) at the session's
  // current snapshot.
  static TSK_ReturnStatus MarkStub(KOLMLogical::Session* session, uint64_t objId,
                                   const char* state);
  // Brings a stubbed object's contents in before it is used. TSK_OK.
  static TSK_ReturnStatus InflateStubIfNeeded(KOLMLogical::Session* session, uint64_t objId);

 private:
  KOLMStoreContext* server_ = nullptr;
};

}  // namespace KOLMStorageBackendNS
