/*
 * Keeps one process-wide tree pointer and offers two reads through it: walking a slash-separated
 * path to a node id, and fetching an integer option. Install has to come first, since both fail
 * while the pointer is null. The path walk holds one node information at a time and releases it
 * through the tree that supplied it. The option read checks the signature until it passes once,
 * then builds a parameter list, reads a record and extracts the value.
 */
#include "kolm/policy/zarn_info_tree.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "kolm/platform/log.h"

namespace {

// Borrowed pointer: nothing here deletes the tree, so it must outlive its use by readers. The
// release store pairs with the acquire load, so a thread that sees the pointer also sees the
// constructed tree.
std::atomic<ZarnInfoTree*> gTree{nullptr};
// Set once a signature check of Zarn_GetConfigOpt passed; a mismatch checks
// again next time.
std::atomic<bool> gSigChecked{false};

// The tree's node information, released when it goes.
class NodeInfoHolder {
 public:
  explicit NodeInfoHolder(ZarnInfoTree* tree) : tree_(tree) {}
  ~NodeInfoHolder() { Reset(nullptr); }
  NodeInfoHolder(const NodeInfoHolder&) = delete;
  NodeInfoHolder& operator=(const NodeInfoHolder&) = delete;
  ZarnJekNodeInfo* get() const { return info_; }
  void Reset(ZarnJekNodeInfo* info) {
    // Releases the old information first, so passing the pointer already held would leave it
    // dangling.
    if (info_ != nullptr) tree_->NodeInfoRelease(info_);
    info_ = info;
  }

 private:
  ZarnInfoTree* tree_;
  ZarnJekNodeInfo* info_ = nullptr;
};

}  // namespace

TSK_ReturnStatus ZarnInfoTree::ParamListAddString(ZarnJekParamList* list, const char* value) {
  if (list == nullptr || value == nullptr) return TSK_BAD_PARAM;
  ZarnJekParam param;
  param.kind = ZarnJekParam::kString;
  param.stringValue = value;
  list->params.push_back(std::move(param));
  return TSK_OK;
}

TSK_ReturnStatus ZarnInfoTree::ParamListAddInt(ZarnJekParamList* list, uint64_t value) {
  if (list == nullptr) return TSK_BAD_PARAM;
  ZarnJekParam param;
  param.kind = ZarnJekParam::kInt;
  param.intValue = value;
  list->params.push_back(std::move(param));
  return TSK_OK;
}

void ZarnInfoTree::ParamListRemoveLastParam(ZarnJekParamList* list) {
  if (list != nullptr && !list->params.empty()) list->params.pop_back();
}

void ZarnInfoTree_Install(ZarnInfoTree* tree) {
  gTree.store(tree, std::memory_order_release);
  gSigChecked.store(false, std::memory_order_release);
}

ZarnInfoTree* ZarnInfoTree_Get() { return gTree.load(std::memory_order_acquire); }

const char* ZarnInfoTree_BuildDate() { return __DATE__ " " __TIME__; }

TSK_ReturnStatus Zarn_JekLookupPath(const char* path, uint32_t* nodeId, uint32_t* moduleId) {
  return Zarn_JekLookupPathIn(ZarnInfoTree_Get(), path, nodeId, moduleId);
}

TSK_ReturnStatus Zarn_JekLookupPathIn(ZarnInfoTree* tree, const char* path, uint32_t* nodeId,
                                      uint32_t* moduleId) {
  // Null arguments also give TSK_NOT_FOUND. The outputs are written only after the whole path
  // resolves.
  if (tree == nullptr || path == nullptr || nodeId == nullptr) return TSK_NOT_FOUND;
  uint32_t module = 0;
  NodeInfoHolder current(tree);
  ZarnJekNodeInfo* root = nullptr;
  if (tree->NodeInfoLookup(kJekRootNode, 0, &root) != TSK_OK || root == nullptr) {
    return TSK_NOT_FOUND;
  }
  current.Reset(root);
  bool previousWasInstance = false;
  const char* p = path;
  while (*p != '\0') {
    const char* slash = std::strchr(p, '/');
    size_t length = slash == nullptr ? std::strlen(p) : static_cast<size_t>(slash - p);
    std::string component(p, length);
    p += length;
    if (*p == '/') p++;
    // Drops the empty pieces made by leading or doubled slashes. A path with nothing longer than
    // one character therefore yields the root node and module 0.
    if (component.size() <= 1) continue;
    ZarnJekNodeInfo* next = nullptr;
    if (current.get()->isModuleDir) {
      uint32_t id = 0;
      if (tree->GetModuleIDForModule(component.c_str(), &id) != TSK_OK) return TSK_NOT_FOUND;
      if (tree->NodeInfoLookup(kJekModuleRootNode, id, &next) != TSK_OK || next == nullptr) {
        return TSK_NOT_FOUND;
      }
      module = id;
      previousWasInstance = false;
    } else if (current.get()->hasInstances && !previousWasInstance) {
      // The node stays current while its instance name is consumed; the flag makes the next
      // component a child lookup. Under a node with instances, "disk10/stats" skips "disk10"
      // without checking it, then looks up "stats".
      previousWasInstance = true;
      continue;
    } else {
      if (tree->ChildNodeLookup(current.get(), module, component.c_str(), &next) != TSK_OK ||
          next == nullptr) {
        return TSK_NOT_FOUND;
      }
      previousWasInstance = false;
    }
    // The lookup above reads the current node, so it can be released only now.
    current.Reset(next);
  }
  *nodeId = current.get()->nodeId;
  if (moduleId != nullptr) *moduleId = module;
  return TSK_OK;
}

int64_t Zarn_GetConfigOpt(const char* name) {
  if (name == nullptr) return -1;
  ZarnInfoTree* tree = ZarnInfoTree_Get();
  if (tree == nullptr) return -1;
  if (!gSigChecked.load(std::memory_order_acquire)) {
    char kernelDate[kJekBuildDateSize] = {};
    const char* ownDate = "";
    if (tree->CheckSig(kernelDate, &ownDate) != TSK_OK) {
      kernelDate[kJekBuildDateSize - 1] = '\0';
      Warning("MD5 signature mismatch with running teskel built on %s (my build date: %s)",
              kernelDate, ownDate == nullptr ? "" : ownDate);
      // The flag stays false, so each later call checks and warns again until a check passes.
      return -1;
    }
    gSigChecked.store(true, std::memory_order_release);
  }
  ZarnJekParamList* params = tree->ParamListCreate();
  if (params == nullptr) return -1;
  int64_t value = -1;
  // Order matters: the group comes first, then the option name.
  if (tree->ParamListAddString(params, "ZARN") == TSK_OK &&
      tree->ParamListAddString(params, name) == TSK_OK) {
    std::vector<uint8_t> record(kJekIntOptRecordSize);
    if (tree->Get(kJekNodeConfigIntOpts, params, record.data(), kJekIntOptRecordSize) == TSK_OK) {
      int32_t v;
      std::memcpy(&v, record.data() + kJekIntOptValueOffset, sizeof(v));
      // Sign-extends the 32-bit value, so an option holding -1 looks the same as a failure.
      value = v;
    }
  }
  tree->ParamListDestroy(params);
  return value;
}
