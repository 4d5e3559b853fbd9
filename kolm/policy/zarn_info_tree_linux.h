// ZarnLinuxInfoTree: the information tree of a plain Linux host.
//
// Live nodes:
//   /config/<group>/intOpts/<name>   host options of the group "ZARN": the
//       setting "ZARN.<name>" or a built-in default; a 548-byte record
//       {minimum i32 @0, maximum i32 @4, default i32 @8, current i32 @24,
//        description char[512] @36}
//   /sched/pcpus/<n>/stats           /proc/stat "cpu<n>" (u64 jiffies)
//   /sched/globalStats/memLoad       /proc/meminfo (u64 kB)
//   /storage/scsifw/devices/<name>/stats   /proc/diskstats (u64 counts)
//   /tskModules/                     the module directory (modules from the file)
//
// Further nodes come from a JSON file (setting "infoTreeFile"):
//   { "buildDate": "Jan  2 2027 10:00:00",   (optional; another date than this
//                                             build's fails CheckSig)
//     "modules": { "<module>": NODE, ... },  (the module roots under /tskModules)
//     "nodes":   { "<name>": NODE, ... } }   (children of the root; a name of a
//                                             live node adds children to it)
//   NODE:  { "type": TYPE, "value": VALUE,
//            "instances": [ "name" | integer, ... ],  (a node with instances)
//            "values": { "<instance>": VALUE, ... },  (per instance, below one)
//            "instanceLeaf": bool,
//            "children": { "<name>": NODE, ... } }
//   TYPE:  {"int": 1|2|4|8, "format": "%d"}   integer (format by size if absent)
//          {"number": 4, "hex": bool}         32-bit number
//          {"string": N}                      N characters, printed as text
//          {"array": TYPE, "count": N}
//          {"struct": [{"name": s, "type": TYPE, "offset": n}, ...], "size": n}
//                                             (offsets and size default to packed)
//          {"kind": k, "size": n}             a raw description
//   VALUE: a number, a string (characters), an array or an object (fields by name);
//          missing parts are zero.
//
// Loading is not thread-safe; once installed the tree is read-only and every
// call is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kolm/policy/zarn_info_tree.h"
#include "kolm/runtime/settings.h"

class ZarnLinuxInfoTree : public ZarnInfoTree {
 public:
  // Options are read from `settings` (null: the process settings).
  explicit ZarnLinuxInfoTree(const KOLMSettings* settings = nullptr);
  ~ZarnLinuxInfoTree() override;

  // Adds the nodes of a JSON document (schema above). TSK_BAD_PARAM and a line
  // in *error for a malformed one; the tree may then hold part of it.
  TSK_ReturnStatus LoadJson(const char* text, size_t length, std::string* error);
  // The same from a file; its wrapped errno when it cannot be read.
  TSK_ReturnStatus LoadFile(const std::string& path, std::string* error);
  // Where /proc is read (tests).
  void SetProcDir(const std::string& dir) { procDir_ = dir; }

  TSK_ReturnStatus NodeInfoLookup(uint32_t node, uint32_t module, ZarnJekNodeInfo** info) override;
  TSK_ReturnStatus ChildNodeLookup(const ZarnJekNodeInfo* info, uint32_t module, const char* name,
                                   ZarnJekNodeInfo** child) override;
  TSK_ReturnStatus GetModuleIDForModule(const char* name, uint32_t* module) override;
  TSK_ReturnStatus LookupOutputTypeOfGet(uint32_t node, uint32_t module,
                                         std::shared_ptr<const ZarnJekType>* type) override;
  TSK_ReturnStatus GetInstanceListAlloc(uint32_t node, const ZarnJekParamList* params,
                                        ZarnJekParamList** instances) override;
  TSK_ReturnStatus LookupChildren(uint32_t node, uint32_t module,
                                  std::vector<ZarnJekChild>* children) override;
  TSK_ReturnStatus Get(uint32_t node, const ZarnJekParamList* params, void* buffer,
                       uint32_t size) override;
  TSK_ReturnStatus CheckSig(char kernelBuildDate[kJekBuildDateSize],
                            const char** ownBuildDate) override;

  struct Node;

 private:
  Node* NewNode(Node* parent, const std::string& name, uint32_t id);
  Node* Find(uint32_t node, uint32_t module) const;
  TSK_ReturnStatus GetLive(const Node* node, const ZarnJekParamList* params,
                           std::vector<uint8_t>* out) const;

  const KOLMSettings* settings_;
  std::string procDir_ = "/proc";
  std::string buildDate_;  // of the file; empty: this build's
  std::vector<std::unique_ptr<Node>> nodes_;
  std::map<uint32_t, Node*> byId_;
  std::map<std::string, uint32_t> moduleIds_;
  std::vector<Node*> moduleRoots_;  // by module id - 1
  Node* root_ = nullptr;
  Node* moduleDir_ = nullptr;
  uint32_t nextId_ = 10000;
};

// Builds the process's tree from the process settings (with "infoTreeFile"
// when set) and installs it; a file that cannot be loaded fails (logged) and
// installs nothing. Uninstall removes and frees it.
TSK_ReturnStatus ZarnLinuxInfoTree_InstallDefault();
void ZarnLinuxInfoTree_UninstallDefault();
