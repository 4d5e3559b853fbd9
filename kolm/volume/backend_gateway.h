// BackendGateway: the link between a tiered volume's objects and its source.
// A stubbed object's contents live in the source until first use; its stub
// state is the extended attribute "user.fscaching.state" ("stubbed", then
// "inflated"). Three sources: a mock one (fixed directories), a directory of
// the host and an S3 account (regions, buckets, object keys). Each server
// holds one gateway, set up by its Init and ended by its Exit.
//
// The volume handle calls InflateStubIfNeeded before it reads, reads
// attributes of, looks up in or lists an object, outside the operation's own
// session: a stubbed object of a tiered volume is filled in write sessions
// of the gateway's own, one inflation per object at a time (later callers
// wait for it and then find it inflated). A failed inflation keeps nothing of
// what it fetched for that object and leaves it "stubbed".
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "kolm/p9/wire/p9_types.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"
#include "kolm/storage/s3_source.h"
#include "kolm/trees/file_sys_tree.h"

class KOLMStoreContext;

namespace KOLMLogical {
class Session;
}

namespace KOLMStorageBackendNS {

class BackendGateway {
 public:
  static constexpr const char* kStubStateAttr = "user.fscaching.state";
  static constexpr const char* kStubStateStubbed = "stubbed";
  static constexpr const char* kStubStateInflated = "inflated";

  // The S3 back end's options: the prefix of its SDK's log lines and the
  // regions it knows, in this order.
  static constexpr const char* kS3SdkLogPrefix = "aws_sdk_";
  static constexpr std::array<const char*, 11> kS3Regions = {
      "us-east-1",      "us-west-1",      "us-west-2",      "eu-west-1",
      "eu-central-1",   "ap-southeast-1", "ap-southeast-2", "ap-northeast-1",
      "ap-northeast-2", "sa-east-1",      "ap-south-1"};

  // Back-end types of a volume record.
  static constexpr uint32_t kTypeNone = 0;
  static constexpr uint32_t kTypeMock = 1;
  static constexpr uint32_t kTypeS3 = 2;
  static constexpr uint32_t kTypeDir = 3;

  struct DirConfig {
    std::string path;
  };

  struct StubInfo {
    // 1 when the object carries a state on a tiered volume.
    uint32_t stubFlag = 0;
    uint32_t backendType = 0;
    std::string state;
    DirConfig dirConfig;
    KOLMS3BackendNS::Config s3Config;
  };

  struct ObjInfo {
    uint64_t objId = 0;
    P9ObjectAttr attr{};
    KOLMObjType type = KOLM_OBJ_FILE;
  };

  BackendGateway() = default;
  BackendGateway(const BackendGateway&) = delete;
  BackendGateway& operator=(const BackendGateway&) = delete;

  // Keeps the server, installs the gateway in it and takes the S3 source's
  // host settings from the process settings. TSK_OK.
  TSK_ReturnStatus Init(KOLMStoreContext* server);
  // Undoes Init; harmless without it. TSK_OK.
  TSK_ReturnStatus Exit();
  // The server of the last Init, null before and after Exit.
  KOLMStoreContext* GetServer() const { return server_; }
  KOLMS3BackendNS::Backend* GetS3Source() { return &s3_; }

  // Sets the object's stub state (created or replaced) at the session's
  // current snapshot.
  static TSK_ReturnStatus MarkStub(KOLMLogical::Session* session, uint64_t objId,
                                   const char* state);

  // Fills a stubbed object of a tiered volume before it is used; TSK_OK at
  // once for other objects, for snapshots and for untiered volumes (one look
  // at the volume record). A failure of the inflation is returned.
  // `tiered` (may be null) tells whether the volume has a back end, when the
  // record was read.
  // REQUIRES: on a fiber, holding no session that holds the object's node.
  static TSK_ReturnStatus InflateStubIfNeeded(KOLMStoreContext* server, const ZARNUUID& volume,
                                              uint64_t snapId, uint64_t objId,
                                              bool* tiered = nullptr);
  // The same for the session's current volume and snapshot; the session
  // itself is not used and must hold nothing of the object.
  static TSK_ReturnStatus InflateStubIfNeeded(KOLMLogical::Session* session, uint64_t objId);

  // Creates a child of `parent` marked "stubbed": a directory with the
  // parent's owner, group and mode, or a regular file with its owner and
  // group and mode 0100600.
  static TSK_ReturnStatus CreateStubDir(KOLMLogical::Session* session, const std::string& name,
                                        const ObjInfo& parent);
  static TSK_ReturnStatus CreateStubFile(KOLMLogical::Session* session, const std::string& name,
                                         const ObjInfo& parent);

  // The object's stub state and its volume's source configuration.
  static TSK_ReturnStatus GetStubInfo(KOLMLogical::Session* session, uint64_t objId,
                                      StubInfo* info);
  static TSK_ReturnStatus DecodeDirConfig(const char* text, DirConfig* config);
  // TSK_BAD_PARAM unless the path is a directory.
  static TSK_ReturnStatus ValidateDirConfig(const DirConfig& config);

  // Fills the object from its source whatever its state, in the session.
  TSK_ReturnStatus InflateStub(KOLMLogical::Session* session, uint64_t objId, const StubInfo& info);
  static TSK_ReturnStatus InflateMockStub(KOLMLogical::Session* session, const StubInfo& info,
                                          const ObjInfo& obj);
  TSK_ReturnStatus InflateS3Stub(KOLMLogical::Session* session, const StubInfo& info,
                                 const ObjInfo& obj);
  static TSK_ReturnStatus InflateDirStub(KOLMLogical::Session* session, const StubInfo& info,
                                         const ObjInfo& obj);
  static TSK_ReturnStatus InflateDirStubTypeDir(KOLMLogical::Session* session, const StubInfo& info,
                                                const ObjInfo& obj, const std::string& sourcePath);
  static TSK_ReturnStatus InflateDirStubTypeFile(KOLMLogical::Session* session,
                                                 const StubInfo& info, const ObjInfo& obj,
                                                 const std::string& sourcePath);

  // True when `name` can be one directory entry: not empty, not "." or "..",
  // no "/" or NUL, at most 255 bytes.
  static bool IsValidStubName(const std::string& name);

  // Inflations the gateway started (each one fetch from its source).
  uint64_t NumInflations() const;

 private:
  // One inflation of an object at a time: true when this caller took the
  // object, false when it waited for another caller's inflation to end.
  bool BeginInflation(const ZARNUUID& volume, uint64_t objId);
  void EndInflation(const ZARNUUID& volume, uint64_t objId);
  TSK_ReturnStatus InflateOnce(KOLMStoreContext* server, const ZARNUUID& volume, uint64_t objId);

  KOLMStoreContext* server_ = nullptr;
  KOLMS3BackendNS::Backend s3_;
  mutable KOLMMutex mutex_;  // "BackendGateway"
  KOLMCond done_;
  // Objects being inflated, by volume and object id; under mutex_.
  std::map<std::pair<ZARNUUID, uint64_t>, bool> inflating_;
  uint64_t numInflations_ = 0;
};

}  // namespace KOLMStorageBackendNS
