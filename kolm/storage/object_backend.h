// KOLMObjStoreBackend::ZarnBE: backing objects kept as objects of the
// cluster's object store, reached through the object library. Every blocking
// library call runs on a helper thread while the calling fiber waits; data
// I/O goes through the base class's asynchronous path on the POSIX
// descriptor the library gives for an open object. Objects never grow in
// place: the chunk layer adds objects of the policy's preferred size.
// Thread-safe; keeps no lock.
#pragma once

#include <string>

#include "kolm/hostlib/object_lib.h"
#include "kolm/storage/backend.h"

namespace KOLMObjStoreBackend {

// Attempts of Open, and the pause between them.
constexpr int kZarnOpenAttempts = 3;
constexpr uint64_t kZarnOpenRetrySleepUs = 100000;
// Buffer for a policy's binary expression.
constexpr uint32_t kZarnPolicyExprBytes = 0x10000;
// The policy of an object created without one.
constexpr const char* kZarnDefaultPolicy = "((\"hostFailuresToTolerate\" 0))";

// A library failure as a status: out of space and POSIX failures carry their
// errno; anything else is an I/O error.
TSK_ReturnStatus ZarnMapError(PondoError error);

class ZarnBE : public Backend {
 public:
  explicit ZarnBE(bool readOnly) : Backend(readOnly) {}
  ~ZarnBE() override = default;

  TSK_ReturnStatus BackendInit() { return TSK_OK; }
  void BackendExit() override {}
  TSK_ReturnStatus Open(const ZARNUUID& object, uint32_t flags,
                        KOLMObjHandleStruct** handle) override;
  TSK_ReturnStatus Close(KOLMObjHandleStruct** handle) override;
  // The library chooses every object's UUID: useGivenUUID is refused with
  // TSK_NOT_SUPPORTED.
  TSK_ReturnStatus Create(uint64_t size, bool useGivenUUID, const char* policy,
                          ZARNUUID* object) override;
  TSK_ReturnStatus Delete(const ZARNUUID& object) override;
  TSK_ReturnStatus GetSize(KOLMObjHandleStruct* handle, uint64_t* bytes) override;
  TSK_ReturnStatus Grow(KOLMObjHandleStruct* handle, uint64_t bytes) override;
  TSK_ReturnStatus GetObjGrowProp(KOLMObjHandleStruct* handle, KOLMStoreContext* server,
                                  bool* canGrow, uint64_t* growBytes, std::string* policy) override;
  TSK_ReturnStatus QueryInfo(const char* policy, uint64_t* objectBytes) override;
  TSK_ReturnStatus QueryPolicy(const ZARNUUID& object, std::string* policy) override;
  // Raw capacity minus raw used (0 when used exceeds capacity); logs the
  // capacity line on the first call, then at most every 10 s unless the free
  // space is at most 1 % of the capacity.
  TSK_ReturnStatus GetFreeSpaceBytes(uint64_t* bytes) override;
  TSK_ReturnStatus Unmap(KOLMObjHandleStruct* handle, const ZARNUUID& object,
                         const std::vector<KOLMExtent>& extents) override;

  // Marks (or unmarks) an object as a store's root for the directory service.
  static TSK_ReturnStatus PublishRootMCS(const ZARNUUID& object, bool domainRoot, bool publish);

  static std::string GetPath(const ZARNUUID& object);
  static std::string GetURI(const ZARNUUID& object);
};

// Forgets when the capacity line was last logged (tests).
void ZarnBEResetCapacityLog();

}  // namespace KOLMObjStoreBackend
