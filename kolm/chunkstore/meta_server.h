// File-system root allocation. Every new or cloned file-system tree gets an
// undo record in the metadata store's root-undo tree, under a fresh sequence
// number of the owner, in the transaction that builds it; the logical log
// claims the root once the snapshot record that refers to it is committed.
// At the end of recovery every root still recorded is an orphan and deleted.
// Writing operations of one meta server are serialised by its mutex
// "plog-meta-svr"; HasFSRoot reads without it.
#pragma once

#include <cstdint>

#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

class KOLMChunk;
class KOLMChunkStore;
class KOLMPhysicalLog;

namespace KOLMLogicalAllocNS {

class MetaServer {
 public:
  MetaServer() = default;
  virtual ~MetaServer() = default;
  MetaServer(const MetaServer&) = delete;
  MetaServer& operator=(const MetaServer&) = delete;

  virtual TSK_ReturnStatus Connect(const ZARNUUID&, const ZARNUUID&) { return TSK_OK; }
  virtual TSK_ReturnStatus Close() = 0;
  // An empty file-system tree and its undo record.
  virtual TSK_ReturnStatus NewFSRoot(uint64_t* root, uint64_t* lsn) = 0;
  // A copy-on-write clone of the tree at `source` and its undo record.
  virtual TSK_ReturnStatus CloneFSRoot(uint64_t source, uint64_t* root, uint64_t* lsn) = 0;
  // Deletes the tree and any undo record of it.
  virtual TSK_ReturnStatus DeleteFSRoot(uint64_t root) = 0;
  // Drops the owner's undo records with sequence numbers below `lsn`: their
  // trees now belong to committed snapshots.
  virtual TSK_ReturnStatus ClaimFSRoots(uint64_t lsn) = 0;
  // Deletes every tree still recorded, and its record.
  virtual TSK_ReturnStatus SignalRecovered() = 0;
  virtual bool HasFSRoot(uint64_t root) = 0;
  virtual KOLMChunkStore* GetChunkStore() = 0;
};

class PhysicalMetaServer : public MetaServer {
 public:
  PhysicalMetaServer(KOLMPhysicalLog* plog, KOLMChunkStore* mcs, const ZARNUUID& owner);
  ~PhysicalMetaServer() override = default;

  TSK_ReturnStatus Close() override { return TSK_OK; }
  // REQUIRES: each of these is called inside a fiber.
  TSK_ReturnStatus NewFSRoot(uint64_t* root, uint64_t* lsn) override;
  TSK_ReturnStatus CloneFSRoot(uint64_t source, uint64_t* root, uint64_t* lsn) override;
  TSK_ReturnStatus DeleteFSRoot(uint64_t root) override;
  TSK_ReturnStatus ClaimFSRoots(uint64_t lsn) override;
  TSK_ReturnStatus SignalRecovered() override;
  bool HasFSRoot(uint64_t root) override;
  KOLMChunkStore* GetChunkStore() override { return mcs_; }

 private:
  // The MetaPayload chunk of the metadata store, null (logged) when missing.
  KOLMChunk* MetaPayload();

  KOLMPhysicalLog* plog_;
  KOLMChunkStore* mcs_;
  ZARNUUID owner_;
  KOLMMutex mutex_;
};

}  // namespace KOLMLogicalAllocNS

KOLMLogicalAllocNS::MetaServer* KOLMNewPhysicalMetaServer(KOLMPhysicalLog* plog,
                                                          KOLMChunkStore* mcs,
                                                          const ZARNUUID& owner);
// Closes and deletes a PhysicalMetaServer; null or another class: nothing.
void KOLMDestroyMetaServer(KOLMLogicalAllocNS::MetaServer* server);
