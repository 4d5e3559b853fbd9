// ZarnInfoTree: the host's information tree as the policy helpers see it.
// The tree holds nodes, some with instances (one per CPU, disk, option ...),
// whose values are typed records fetched with a parameter list. One tree is
// installed per process (the manager installs the plain-Linux one, tests their
// own fakes); the helpers below read through it.
//
// Node ids are unique over the tree, except the root of every module, which is
// node kJekModuleRootNode of its module (NodeInfoLookup takes the module id).
// Implementations must be thread-safe: dumps and option reads may run at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kolm/runtime/status.h"

inline constexpr uint32_t kJekRootNode = 0;
inline constexpr uint32_t kJekModuleRootNode = 5000;
// The host-option node ("/config/<group>/intOpts/<name>").
inline constexpr uint32_t kJekNodeConfigIntOpts = 1003;
// The host-option record: 548 bytes, the current value an int32 at byte 24.
inline constexpr uint32_t kJekIntOptRecordSize = 548;
inline constexpr uint32_t kJekIntOptValueOffset = 24;
// The build-date buffer of CheckSig.
inline constexpr uint32_t kJekBuildDateSize = 21;

// The description of a value.
struct ZarnJekType {
  enum Kind : uint32_t { kInteger = 0, kArray = 1, kStructure = 2, kNumber = 3 };
  struct Field {
    std::string name;
    std::shared_ptr<const ZarnJekType> type;
    uint32_t offset = 0;  // bytes into the structure
  };
  uint32_t kind = kInteger;
  uint32_t size = 0;                           // bytes of the whole value
  std::string format;                          // integer: display format ("%d", "%s" ...)
  std::shared_ptr<const ZarnJekType> element;  // array
  std::vector<Field> fields;                   // structure
  bool hex = false;                            // number: print as "%#x"
};

// A node's information. nodeId is the first 32-bit word.
struct ZarnJekNodeInfo {
  uint32_t nodeId = 0;
  bool hasInstances = false;
  bool isModuleDir = false;
  bool isInstanceLeaf = false;  // an instance node that holds a value itself
  uint32_t valueSize = 0;
  std::string name;
  std::shared_ptr<const ZarnJekType> type;  // null: no value type
};

// A parameter: an integer (kind 1) or a string (kind 2).
struct ZarnJekParam {
  enum Kind : uint32_t { kInt = 1, kString = 2 };
  uint32_t kind = kInt;
  uint64_t intValue = 0;
  std::string stringValue;
};
// A parameter list; also the form of an instance list.
struct ZarnJekParamList {
  std::vector<ZarnJekParam> params;
};

// A value node below an instance node; name is its path relative to the
// instance node ("stats", "health/latencyStats").
struct ZarnJekChild {
  uint32_t nodeId = 0;
  std::string name;
};

class ZarnInfoTree {
 public:
  virtual ~ZarnInfoTree() = default;

  // 0, or TSK_NOT_FOUND. *info is released with NodeInfoRelease.
  virtual TSK_ReturnStatus NodeInfoLookup(uint32_t node, uint32_t module,
                                          ZarnJekNodeInfo** info) = 0;
  virtual TSK_ReturnStatus ChildNodeLookup(const ZarnJekNodeInfo* info, uint32_t module,
                                           const char* name, ZarnJekNodeInfo** child) = 0;
  virtual TSK_ReturnStatus GetModuleIDForModule(const char* name, uint32_t* module) = 0;
  virtual void NodeInfoRelease(ZarnJekNodeInfo* info) { delete info; }
  virtual TSK_ReturnStatus LookupOutputTypeOfGet(uint32_t node, uint32_t module,
                                                 std::shared_ptr<const ZarnJekType>* type) = 0;

  // Parameter lists; the defaults are plain allocations (fakes may fail them).
  virtual ZarnJekParamList* ParamListCreate() { return new (std::nothrow) ZarnJekParamList; }
  virtual TSK_ReturnStatus ParamListAddString(ZarnJekParamList* list, const char* value);
  virtual TSK_ReturnStatus ParamListAddInt(ZarnJekParamList* list, uint64_t value);
  virtual void ParamListRemoveLastParam(ZarnJekParamList* list);
  virtual void ParamListDestroy(ZarnJekParamList* list) { delete list; }

  // The instances of `node` under `params` (released with ParamListDestroy).
  virtual TSK_ReturnStatus GetInstanceListAlloc(uint32_t node, const ZarnJekParamList* params,
                                                ZarnJekParamList** instances) = 0;
  // The value nodes below `node`, recursively.
  virtual TSK_ReturnStatus LookupChildren(uint32_t node, uint32_t module,
                                          std::vector<ZarnJekChild>* children) = 0;
  // Fills `size` bytes of `buffer` with the node's value under `params`.
  virtual TSK_ReturnStatus Get(uint32_t node, const ZarnJekParamList* params, void* buffer,
                               uint32_t size) = 0;
  // 0 when the tree and this build match. Writes the tree's build date (NUL
  // ended) into kernelBuildDate and points *ownBuildDate at this build's.
  virtual TSK_ReturnStatus CheckSig(char kernelBuildDate[kJekBuildDateSize],
                                    const char** ownBuildDate) = 0;
};

// The process's tree (not owned); null uninstalls. Installing resets the
// once-per-process signature check of Zarn_GetConfigOpt.
void ZarnInfoTree_Install(ZarnInfoTree* tree);
ZarnInfoTree* ZarnInfoTree_Get();

// This build's date, as CheckSig reports it.
const char* ZarnInfoTree_BuildDate();

// Walks `path` ("/a/b/c"; empty and one-character components skipped) from the
// root: a component under the module directory names a module, one under a
// node with instances is an instance name and is skipped, any other is a
// child. 0 with the last node and the module of the last module component (0
// when none; moduleId may be null); TSK_NOT_FOUND when a component cannot be
// found or no tree is installed.
TSK_ReturnStatus Zarn_JekLookupPath(const char* path, uint32_t* nodeId, uint32_t* moduleId);
// The same in a given tree.
TSK_ReturnStatus Zarn_JekLookupPathIn(ZarnInfoTree* tree, const char* path, uint32_t* nodeId,
                                      uint32_t* moduleId);

// The integer value of the host option `name` of the group "ZARN", or -1 for a
// null name, an unknown option, a failed read or a signature mismatch.
int64_t Zarn_GetConfigOpt(const char* name);
