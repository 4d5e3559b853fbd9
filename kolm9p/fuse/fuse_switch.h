// The file-system switch of the 9P client module on a FUSE mount: the object
// cache is one node per qid path (own node ids, st_ino the qid path, the
// kernel's lookup count its use), the volume cache the one mount. The probe
// of a mount opens the volume object and mounts the FUSE session; the FUSE
// low-level operations go to the module's operation tables.
// One switch is installed at a time. Thread-safe: the FUSE loop runs its
// operations on several threads; the switch's mutex is never held across a
// call into the module.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kolm/runtime/status.h"

struct fuse_session;
struct KOLMFuseNode;
struct FSS_Object;
struct FSS_ObjectID;
struct VC_Volume;

// The errno of a module status.
int KOLMFuseStatusToErrno(TSK_ReturnStatus status);

class KOLMFuseSwitch {
 public:
  struct Options {
    std::string mountPoint;
    // FUSE's own mount options ("-o" texts), comma-separated.
    std::string fuseOptions;
    // FUSE's request trace on standard error.
    bool fuseDebug = false;
  };

  // Installs the switch; the module's probe then mounts at `options`.
  explicit KOLMFuseSwitch(Options options);
  // Ends the session when still mounted and uninstalls.
  ~KOLMFuseSwitch();
  KOLMFuseSwitch(const KOLMFuseSwitch&) = delete;
  KOLMFuseSwitch& operator=(const KOLMFuseSwitch&) = delete;

  // Whether a probe mounted the session.
  bool Mounted() const;
  // Serves requests until the kernel unmounts or a signal (SIGTERM, SIGINT,
  // SIGHUP) ends the loop. 0, or the loop's failure.
  int Run();
  // Drops every node and every unreserved volume object: the kernel holds
  // none once unmounted.
  void EvictAll();
  // Unmounts (when still mounted) and destroys the session.
  void EndSession();
  // Nodes in the object cache (the root included).
  size_t Nodes();

 private:
  friend struct KOLMFuseOps;
  friend struct KOLMFuseSwitchCalls;

  struct VolumeSlot {
    FSS_Object* object = nullptr;
    int reserved = 0;
  };

  TSK_ReturnStatus Probe(const char* device);
  TSK_ReturnStatus StartSession();
  VC_Volume* FindVolume(int by, const void* key);
  void ReleaseEntry(VC_Volume* entry);
  TSK_ReturnStatus Unmount(const FSS_ObjectID* oid);
  void ClearCaches(bool all);
  TSK_ReturnStatus Reserve(const FSS_ObjectID* volumeOid, FSS_Object** volume);
  void ReleaseReserved(FSS_Object* volume);
  TSK_ReturnStatus RootOfVolume(const FSS_ObjectID* volumeOid, FSS_ObjectID* oid);

  // The node of `nodeid` with one more hold; null when unknown.
  KOLMFuseNode* Hold(uint64_t nodeid);
  // Drops `holds` holds and `lookups` lookups; evicts the node at zero.
  void Drop(KOLMFuseNode* node, uint64_t holds, uint64_t lookups);
  // Counts an open (+1) or a release (-1) of the node's handles; false for
  // a release of none.
  bool Opened(KOLMFuseNode* node, int delta);
  // The node of the object `oid` with one more lookup (made by the table's
  // GetObject when new); *status on a failure. `lookupFid`, walked to `oid`
  // from `lookupDir` by the lookup, becomes the new object's fid, or goes to
  // the clunk thread.
  KOLMFuseNode* Enter(const FSS_ObjectID& oid, TSK_ReturnStatus* status,
                      const FSS_Object* lookupDir = nullptr, uint32_t lookupFid = 0xFFFFFFFF);
  void Evict(const std::vector<KOLMFuseNode*>& nodes);

  Options options_;
  struct State;
  State* state_;
};
