// KOLMObjStoreBackend::FileBE: every backing object is one plain file named
// by its UUID in a directory of the local file system. An open object holds a
// file lock, so no other process (nor a second open here) can open it too.
// Thread-safe: any fiber of the server may call any operation.
#pragma once

#include <set>
#include <string>

#include "kolm/runtime/mutex.h"
#include "kolm/storage/backend.h"

namespace KOLMObjStoreBackend {

// Divisors of the raw-chunk grow size for growing and for new objects.
constexpr uint64_t KOLMGrowthIncrementRatio = 4;
constexpr uint64_t KOLMObjInitSizeRatio = 1;

class FileBE : public Backend {
 public:
  explicit FileBE(bool readOnly);
  ~FileBE() override;

  void BackendExit() override;
  TSK_ReturnStatus Open(const ZARNUUID& object, uint32_t flags,
                        KOLMObjHandleStruct** handle) override;
  TSK_ReturnStatus Close(KOLMObjHandleStruct** handle) override;
  // Fails with the wrapped EEXIST when the object's file is already there.
  TSK_ReturnStatus Create(uint64_t size, bool useGivenUUID, const char* policy,
                          ZARNUUID* object) override;
  TSK_ReturnStatus Delete(const ZARNUUID& object) override;
  TSK_ReturnStatus GetSize(KOLMObjHandleStruct* handle, uint64_t* bytes) override;
  TSK_ReturnStatus Grow(KOLMObjHandleStruct* handle, uint64_t bytes) override;
  TSK_ReturnStatus GetObjGrowProp(KOLMObjHandleStruct* handle, KOLMStoreContext* server,
                                  bool* canGrow, uint64_t* growBytes, std::string* policy) override;
  TSK_ReturnStatus QueryInfo(const char* policy, uint64_t* objectBytes) override;
  TSK_ReturnStatus QueryPolicy(const ZARNUUID& object, std::string* policy) override;
  // Refuse handles that are closed (TSK_INVALID_HANDLE) or whose object was
  // deleted (TSK_INVALIDATED); batched I/O does not look.
  TSK_ReturnStatus Read(KOLMObjHandleStruct* handle, void* buffer, uint64_t length,
                        uint64_t offset) override;
  TSK_ReturnStatus Write(KOLMObjHandleStruct* handle, void* buffer, uint64_t length,
                         uint64_t offset) override;
  // Bytes an unprivileged writer may still use in the directory's file system.
  TSK_ReturnStatus GetFreeSpaceBytes(uint64_t* bytes) override;
  // Punches holes; the file keeps its length.
  TSK_ReturnStatus Unmap(KOLMObjHandleStruct* handle, const ZARNUUID& object,
                         const std::vector<KOLMExtent>& extents) override;

  // TSK_BAD_PARAM unless `directory` is an existing directory.
  TSK_ReturnStatus BackendInit(const std::string& directory, bool directIO);
  std::string UUIDPath(const ZARNUUID& object) const;
  void MarkValid(int fd);
  void Invalidate(int fd);
  void MarkUnlinked(const ZARNUUID& object);
  TSK_ReturnStatus GetHandleState(const KOLMObjHandleStruct* handle);

  const std::string& directory() const { return directory_; }
  bool directIO() const { return directIO_; }
  // With O_DIRECT a write's failure, and its sync's, come back on that write alone.
  bool SyncedWritesOverlap() const override { return directIO_; }

 private:
  // fsync of a new object's file and of the directory that names it.
  TSK_ReturnStatus SyncNewFile(int fd, const std::string& path);

  std::string directory_;
  bool directIO_ = false;
  std::set<int> openFds_;       // guarded by lock_
  std::set<ZARNUUID> deleted_;  // guarded by lock_; never pruned
  KOLMMutex lock_;
};

}  // namespace KOLMObjStoreBackend
