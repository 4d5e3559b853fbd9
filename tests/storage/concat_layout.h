// Test helper: lays out the concat chunks of a store that LayOutStore made
// (the formatter's layout in miniature): the chunk tree in the CCMap with its
// root-chunk superblock, the space of every concat chunk appended through
// AllocAppendExt and recorded in the chunk tree, the RefCount free list of
// the MetaPayload, the chunk-store superblock with the trees asked for (and
// the index records that name the store as its own metadata and data store),
// and the bitmap summaries of the data payload with the root header's free
// count. It records where each concat chunk's pieces went, so that tests can
// read the objects without the code under test. One fiber at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

class KOLMChunkStore;
class KOLMServer;

struct ConcatLayoutOptions {
  uint64_t metaPayloadBlocks = 256;  // metadata blocks of the MetaPayload
  uint64_t bitmapBlocks = 0;         // data payload of bitmapBlocks x P data blocks
  // Trees created in the chunk-store superblock, in this order.
  std::vector<uint8_t> trees = {34, 35};
  // MCS tree: {store -> 0}; DCS index tree: {0 -> store}.
  bool indexRecords = true;
};

struct ConcatPiece {
  uint64_t logical = 0;
  ZARNUUID object;
  uint64_t objectOffset = 0;
  uint64_t length = 0;
};

struct ConcatLayout {
  std::vector<ConcatPiece> pieces[6];  // by concat type
  // Byte offset in its object of `logical` in concat chunk `type`; false
  // when no piece holds it.
  bool Locate(uint8_t type, uint64_t logical, ZARNUUID* object, uint64_t* offset) const;
};

// REQUIRES: called inside a fiber; `store` is Init'ed on the server's root
// object, which LayOutStore made with a CCMap and a CCMapRefC; the server's
// physical log is open.
TSK_ReturnStatus LayOutConcatChunks(KOLMServer* server, KOLMChunkStore* store,
                                    const ConcatLayoutOptions& options, ConcatLayout* layout);

#include <memory>

#include "tests/storage/store_layout.h"

// StoreTest with the concat chunks laid out and the store opened as the
// server opens it: through the registry (FindChunkStore) after a restart, so
// that everything is read back from the objects.
class ConcatStoreTest : public StoreTest {
 protected:
  void OpenConcatStore(ConcatLayoutOptions concat = ConcatLayoutOptions(),
                       StoreLayoutOptions options = StoreLayoutOptions());
  // Restart, then the registry's open of the root store into cs_.
  void Reopen();

  ConcatLayout concatLayout_;
  KOLMChunkStore* cs_ = nullptr;  // registered with the server
};

#include <functional>
#include <string>

#include "kolm/storage/backend.h"

// A back end that hands every call to the server's own, except for the
// deletions and unmaps a test wants to fail. Put in with Install, taken out
// with Remove (before the server goes).
class HookedBackend : public KOLMObjStoreBackend::Backend {
 public:
  HookedBackend() : Backend(false) {}

  std::function<TSK_ReturnStatus(const ZARNUUID&)> onDelete;  // null: forward
  std::function<TSK_ReturnStatus(const ZARNUUID&)> onUnmap;   // null: forward

  static HookedBackend* Install(KOLMServer* server);
  static void Remove(KOLMServer* server);

  void BackendExit() override {}
  TSK_ReturnStatus Open(const ZARNUUID& object, uint32_t flags,
                        KOLMObjHandleStruct** handle) override {
    return inner_->Open(object, flags, handle);
  }
  TSK_ReturnStatus Close(KOLMObjHandleStruct** handle) override { return inner_->Close(handle); }
  TSK_ReturnStatus Create(uint64_t size, bool useGivenUUID, const char* policy,
                          ZARNUUID* object) override {
    return inner_->Create(size, useGivenUUID, policy, object);
  }
  TSK_ReturnStatus Delete(const ZARNUUID& object) override {
    return onDelete ? onDelete(object) : inner_->Delete(object);
  }
  TSK_ReturnStatus GetSize(KOLMObjHandleStruct* handle, uint64_t* bytes) override {
    return inner_->GetSize(handle, bytes);
  }
  TSK_ReturnStatus Grow(KOLMObjHandleStruct* handle, uint64_t bytes) override {
    return inner_->Grow(handle, bytes);
  }
  TSK_ReturnStatus GetObjGrowProp(KOLMObjHandleStruct* handle, KOLMStoreContext* server,
                                  bool* canGrow, uint64_t* growBytes,
                                  std::string* policy) override {
    return inner_->GetObjGrowProp(handle, server, canGrow, growBytes, policy);
  }
  TSK_ReturnStatus QueryInfo(const char* policy, uint64_t* objectBytes) override {
    return inner_->QueryInfo(policy, objectBytes);
  }
  TSK_ReturnStatus QueryPolicy(const ZARNUUID& object, std::string* policy) override {
    return inner_->QueryPolicy(object, policy);
  }
  TSK_ReturnStatus GetFreeSpaceBytes(uint64_t* bytes) override {
    return inner_->GetFreeSpaceBytes(bytes);
  }
  TSK_ReturnStatus Unmap(KOLMObjHandleStruct* handle, const ZARNUUID& object,
                         const std::vector<KOLMExtent>& extents) override {
    return onUnmap ? onUnmap(object) : inner_->Unmap(handle, object, extents);
  }

  KOLMObjStoreBackend::Backend* inner() const { return inner_; }

 private:
  KOLMObjStoreBackend::Backend* inner_ = nullptr;
};
