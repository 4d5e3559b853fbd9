// The information tree: path look-up, host options, the plain-Linux tree's
// JSON loader and live nodes, and its installation from the settings.
#include "kolm/policy/zarn_info_tree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kolm/policy/zarn_info_tree_linux.h"
#include "kolm/runtime/settings.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

// The struct under "info" is laid out packed, so its fields start at 0, 4, 5, 7, 15, 19 and 27 and
// end at 33; changing a type or the field order shifts the offsets the encoding test reads. The
// values probe edges: a negative number, -1 in one byte, the largest unsigned 64-bit number, a
// string longer than its field and a list one element short. The second instance of "queues" is
// the number 7, but its value sits under the key "7", because JSON keys are strings.
const char kTreeJson[] = R"({
  "modules": {
    "lodex": {"children": {
      "info": {"type": {"struct": [{"name": "version", "type": {"int": 4}},
                                   {"name": "small", "type": {"int": 1}},
                                   {"name": "half", "type": {"int": 2}},
                                   {"name": "big", "type": {"int": 8}},
                                   {"name": "flags", "type": {"number": 4, "hex": true}},
                                   {"name": "name", "type": {"string": 8}},
                                   {"name": "list", "type": {"array": {"int": 2}, "count": 3}}]},
               "value": {"version": -5, "small": -1, "half": 65535, "big": 18446744073709551615,
                         "flags": 31, "name": "lodexname-too-long", "list": [1, 2]}},
      "queues": {"instances": ["q0", 7],
                 "children": {"stats": {"type": {"int": 8}, "values": {"q0": 11, "7": 12}}}}
    }},
    "zarn": {}
  },
  "nodes": {
    "sched": {"children": {"extra": {"type": {"int": 4}, "value": 9}}}
  }
})";

// A tree of kTreeJson, installed while alive.
class InstalledTree {
 public:
  // The tree is given the settings as a pointer, so a caller that passes them declares them before
  // this object and they are destroyed after it.
  explicit InstalledTree(const std::string& json = kTreeJson,
                         const KOLMSettings* settings = nullptr)
      : tree_(settings) {
    std::string error;
    status_ = tree_.LoadJson(json.data(), json.size(), &error);
    // A constructor can't use the ASSERT macros, which return from the function. A failed load is
    // therefore reported here, and the tree is installed all the same.
    EXPECT_EQ(status_, TSK_OK) << error;
    // What gets installed is the address of a member, so the object has to stay where it is for as
    // long as the tree is in use.
    ZarnInfoTree_Install(&tree_);
  }
  // The destructor body runs before the members are destroyed, so the installed pointer is cleared
  // while the tree still exists. It resets to no tree rather than to an earlier one, so two of
  // these should not overlap.
  ~InstalledTree() { ZarnInfoTree_Install(nullptr); }
  ZarnLinuxInfoTree& tree() { return tree_; }

 private:
  ZarnLinuxInfoTree tree_;
  TSK_ReturnStatus status_;
};

std::string NodeName(ZarnInfoTree* tree, uint32_t node, uint32_t module) {
  ZarnJekNodeInfo* info = nullptr;
  if (tree->NodeInfoLookup(node, module, &info) != TSK_OK) return "<none>";
  // The name is copied out first, because the record must not be read after it has been released.
  std::string name = info->name;
  tree->NodeInfoRelease(info);
  return name;
}

TEST(ZarnInfoTreeTest, LookupPathFollowsModulesInstancesAndChildren) {
  InstalledTree t;
  uint32_t lodex = 0;
  ASSERT_EQ(t.tree().GetModuleIDForModule("lodex", &lodex), TSK_OK);
  struct Case {
    const char* path;
    TSK_ReturnStatus status;
    const char* name;  // of the node found
    uint32_t module;
  };
  // A component that follows a node with instances is taken as an instance name without checking
  // that it exists, which is why "NoSuchOptionStillAnInstance", "cpu12" and "sda" all pass. An
  // unknown child or module does fail. Nodes outside /tskModules report module 0, and the empty
  // path yields the root, whose name is empty.
  const Case cases[] = {
      {"/config/ZARN/intOpts/TolpMaxComponentSizeGB", TSK_OK, "intOpts", 0},
      {"/config/ZARN/intOpts/NoSuchOptionStillAnInstance", TSK_OK, "intOpts", 0},
      {"config/ZARN/intOpts", TSK_OK, "intOpts", 0},
      // One-character components are skipped wherever they are.
      {"/a/config/b/ZARN/c/intOpts/d/TolpMaxComponentSizeGB/e", TSK_OK, "intOpts", 0},
      {"//config//ZARN///intOpts/", TSK_OK, "intOpts", 0},
      {"/config/ZARN/nothere/x", TSK_NOT_FOUND, nullptr, 0},
      {"/sched/pcpus/cpu12/stats", TSK_OK, "stats", 0},
      {"/sched/pcpus/", TSK_OK, "pcpus", 0},
      {"/sched/extra", TSK_OK, "extra", 0},
      {"/sched/globalStats/memLoad", TSK_OK, "memLoad", 0},
      {"/storage/scsifw/devices/sda/stats", TSK_OK, "stats", 0},
      {"/tskModules/lodex/info", TSK_OK, "info", lodex},
      {"/tskModules/lodex/queues/q0/stats", TSK_OK, "stats", lodex},
      {"/tskModules/lodex/statistics", TSK_NOT_FOUND, nullptr, 0},
      {"/tskModules/nomodule/info", TSK_NOT_FOUND, nullptr, 0},
      {"/nothing", TSK_NOT_FOUND, nullptr, 0},
      {"", TSK_OK, "", 0},
  };
  for (const Case& c : cases) {
    // Both outputs start at a value no case expects, so a look-up that succeeds without writing
    // them is noticed.
    uint32_t node = 0xffffffff;
    uint32_t module = 0xffffffff;
    ASSERT_EQ(Zarn_JekLookupPath(c.path, &node, &module), c.status) << c.path;
    // Failing cases carry a null name, which must not reach the string comparison below.
    if (c.status != TSK_OK) continue;
    EXPECT_EQ(module, c.module) << c.path;
    EXPECT_EQ(NodeName(&t.tree(), node, module), c.name) << c.path;
  }
  uint32_t node = 0;
  // The module output is optional, and callers that don't need it pass null.
  ASSERT_EQ(Zarn_JekLookupPath("/config/ZARN/intOpts/HftOverride", &node, nullptr), TSK_OK);
  EXPECT_EQ(node, kJekNodeConfigIntOpts);
}

TEST(ZarnInfoTreeTest, LookupPathWithoutTreeFails) {
  // The installed tree is global to the process, so it is cleared here rather than assumed absent.
  ZarnInfoTree_Install(nullptr);
  uint32_t node = 0;
  EXPECT_EQ(Zarn_JekLookupPath("/config", &node, nullptr), TSK_NOT_FOUND);
  EXPECT_EQ(Zarn_GetConfigOpt("HftOverride"), -1);
}

TEST(ZarnInfoTreeTest, ConfigOptionsComeFromSettingsOrDefaults) {
  // An option is looked up in the settings under "ZARN." plus its name.
  KOLMSettings settings;
  settings.Set("ZARN.HftOverride", "2");
  settings.Set("ZARN.MyOwnOption", "-7");
  settings.Set("ZARN.TolpRaid5ConfigNumData", "notanumber");
  settings.Set("ZARN.Huge", "99999999999");
  InstalledTree t(kTreeJson, &settings);
  struct Case {
    const char* name;
    int64_t value;
  };
  // A setting wins over the default when it parses and fits. "notanumber" leaves the default 3 in
  // place, while 99999999999 exceeds 32 bits and "Huge" has no default, so the result is -1. An
  // option without a default still works when it is set, as "MyOwnOption" shows. Since -1 also
  // means not found, callers can't tell it from a setting of -1.
  const Case cases[] = {
      {"TolpMaxComponentSizeGB", 255},
      {"TolpRaid5ConfigNumData", 3},
      {"TolpRaid6ConfigNumData", 4},
      {"HftOverride", 2},
      {"TolpEnableStepFix", 0},
      {"MyOwnOption", -7},
      {"NoSuchOption", -1},
      {"Huge", -1},
      {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(Zarn_GetConfigOpt(c.name), c.value) << c.name;
  EXPECT_EQ(Zarn_GetConfigOpt(nullptr), -1);

  // The record itself: 548 bytes, the value at 24, the name in the description.
  ZarnJekParamList params;
  // The intOpts node takes two parameters in this order: the group, then the option name.
  ASSERT_EQ(t.tree().ParamListAddString(&params, "ZARN"), TSK_OK);
  ASSERT_EQ(t.tree().ParamListAddString(&params, "HftOverride"), TSK_OK);
  // The filler byte keeps bytes that were never written from passing as zeros.
  std::vector<uint8_t> record(kJekIntOptRecordSize, 0xee);
  ASSERT_EQ(t.tree().Get(kJekNodeConfigIntOpts, &params, record.data(), 100), TSK_BUFFER_TOO_SMALL);
  ASSERT_EQ(t.tree().Get(kJekNodeConfigIntOpts, &params, record.data(), kJekIntOptRecordSize),
            TSK_OK);
  int32_t value = 0;
  int32_t def = 0;
  std::memcpy(&value, record.data() + kJekIntOptValueOffset, 4);
  // The default is stored beside the current value and keeps its own number, 1, although the
  // setting has made the value 2.
  std::memcpy(&def, record.data() + 8, 4);
  EXPECT_EQ(value, 2);
  EXPECT_EQ(def, 1);
  EXPECT_STREQ(reinterpret_cast<const char*>(record.data() + 36), "ZARN.HftOverride");
  // The group parameter is checked too: the same option under another group is not found.
  params.params[0].stringValue = "OTHER";
  EXPECT_EQ(t.tree().Get(kJekNodeConfigIntOpts, &params, record.data(), kJekIntOptRecordSize),
            TSK_NOT_FOUND);
}

TEST(ZarnInfoTreeTest, SignatureMismatchLogsAndFailsEveryTime) {
  LogCapture log;
  {
    // The inner scope uninstalls this tree before the matching one is installed further down.
    InstalledTree t(R"({"buildDate": "Jan  1 1999 00:00:00"})");
    // HftOverride has a default of 1, so -1 here comes from the date mismatch and not from a
    // missing option. The second call shows that the check is repeated and logs again.
    EXPECT_EQ(Zarn_GetConfigOpt("HftOverride"), -1);
    EXPECT_EQ(Zarn_GetConfigOpt("HftOverride"), -1);
  }
  int lines = 0;
  const std::string want = std::string(
                               "MD5 signature mismatch with running teskel built on Jan  1 1999 "
                               "00:00:00 (my build date: ") +
                           ZarnInfoTree_BuildDate() + ")";
  for (const std::string& l : LogCapture::Lines()) {
    // A substring search lets the log put other text around the message.
    if (l.find(want) != std::string::npos) lines++;
  }
  EXPECT_EQ(lines, 2);
  // This build's own date matches.
  InstalledTree same(std::string(R"({"buildDate": ")") + ZarnInfoTree_BuildDate() + "\"}");
  EXPECT_EQ(Zarn_GetConfigOpt("HftOverride"), 1);
  char date[kJekBuildDateSize];
  const char* own = nullptr;
  // The first output is a buffer that receives the tree's date, the second a pointer set to this
  // build's own; with matching dates the two read the same.
  EXPECT_EQ(same.tree().CheckSig(date, &own), TSK_OK);
  EXPECT_STREQ(date, own);
}

TEST(ZarnInfoTreeTest, FileValuesAreEncodedByTheirTypes) {
  InstalledTree t;
  uint32_t node = 0;
  uint32_t module = 0;
  ASSERT_EQ(Zarn_JekLookupPath("/tskModules/lodex/info", &node, &module), TSK_OK);
  ZarnJekNodeInfo* info = nullptr;
  ASSERT_EQ(t.tree().NodeInfoLookup(node, module, &info), TSK_OK);
  ASSERT_NE(info->type, nullptr);
  EXPECT_EQ(info->type->kind, ZarnJekType::kStructure);
  // 4 + 1 + 2 + 8 + 4 + 8 + 6, packed.
  EXPECT_EQ(info->valueSize, 33u);
  ASSERT_EQ(info->type->fields.size(), 7u);
  // The three fields before "big" take 4 + 1 + 2 bytes, and no padding is added to align it.
  EXPECT_EQ(info->type->fields[3].offset, 7u);
  EXPECT_EQ(info->type->fields[6].type->element->format, "%u");
  std::vector<uint8_t> v(info->valueSize);
  // A node with one plain value needs no parameters, so null is accepted.
  ASSERT_EQ(t.tree().Get(node, nullptr, v.data(), info->valueSize), TSK_OK);
  int32_t version;
  uint64_t big;
  std::memcpy(&version, v.data(), 4);
  // Offset 7 is not aligned for a 64-bit read, hence the memcpy.
  std::memcpy(&big, v.data() + 7, 8);
  EXPECT_EQ(version, -5);
  EXPECT_EQ(v[4], 0xff);
  // This number would be rounded up to 2^64 if it passed through a double, so the loader has to
  // keep it as an integer.
  EXPECT_EQ(big, UINT64_MAX);
  // Eight characters hold seven and the NUL.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.data() + 19)), "lodexna");
  uint16_t list[3];
  std::memcpy(list, v.data() + 27, 6);
  EXPECT_EQ(list[0], 1);
  EXPECT_EQ(list[1], 2);
  // The file gives two of the three elements, and the third reads as zero.
  EXPECT_EQ(list[2], 0);
  t.tree().NodeInfoRelease(info);

  // Per-instance values, by the last parameter.
  ASSERT_EQ(Zarn_JekLookupPath("/tskModules/lodex/queues", &node, &module), TSK_OK);
  ZarnJekParamList params;
  ZarnJekParamList* instances = nullptr;
  // The returned list belongs to the caller, who hands it back through ParamListDestroy.
  ASSERT_EQ(t.tree().GetInstanceListAlloc(node, &params, &instances), TSK_OK);
  ASSERT_EQ(instances->params.size(), 2u);
  EXPECT_EQ(instances->params[0].kind, ZarnJekParam::kString);
  // Instances keep their JSON type: "q0" becomes a string parameter and 7 an integer one.
  EXPECT_EQ(instances->params[1].kind, ZarnJekParam::kInt);
  EXPECT_EQ(instances->params[1].intValue, 7u);
  t.tree().ParamListDestroy(instances);
  std::vector<ZarnJekChild> children;
  ASSERT_EQ(t.tree().LookupChildren(node, module, &children), TSK_OK);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].name, "stats");
  uint64_t stat = 0;
  ASSERT_EQ(t.tree().ParamListAddString(&params, "lodex"), TSK_OK);
  // The last parameter selects the value, so "lodex" in front of it does not matter. The integer 7
  // is matched with the key "7" and gives 12; replacing it with "q0" gives 11, and "q9", which has
  // no value, is not found.
  ASSERT_EQ(t.tree().ParamListAddInt(&params, 7), TSK_OK);
  ASSERT_EQ(t.tree().Get(children[0].nodeId, &params, &stat, 8), TSK_OK);
  EXPECT_EQ(stat, 12u);
  t.tree().ParamListRemoveLastParam(&params);
  ASSERT_EQ(t.tree().ParamListAddString(&params, "q0"), TSK_OK);
  ASSERT_EQ(t.tree().Get(children[0].nodeId, &params, &stat, 8), TSK_OK);
  EXPECT_EQ(stat, 11u);
  t.tree().ParamListRemoveLastParam(&params);
  ASSERT_EQ(t.tree().ParamListAddString(&params, "q9"), TSK_OK);
  EXPECT_EQ(t.tree().Get(children[0].nodeId, &params, &stat, 8), TSK_NOT_FOUND);
}

TEST(ZarnInfoTreeTest, MalformedFilesAreRefused) {
  struct Case {
    const char* json;
    const char* error;  // part of the message
  };
  // A null message marks input that must load: there the unknown top-level key "modules2" is
  // ignored and an integer width of 3 is accepted, while 9 is refused. The last two cases show
  // that a file can't give a built-in node a type or instances of its own, although kTreeJson may
  // hang a new child, "extra", under "sched".
  const Case cases[] = {
      {"{", "JSON error"},
      {"[]", "must be an object"},
      {R"({"buildDate": 3})", "buildDate"},
      {R"({"modules": []})", "\"modules\""},
      {R"({"modules": {"m": {"type": {"int": 3}}}, "modules2": 1})", nullptr},
      {R"({"modules": {"m": {"type": {"int": 9}}}})", "\"int\""},
      {R"({"modules": {"m": {"type": {"number": 8}}}})", "\"number\""},
      {R"({"modules": {"m": {"type": {"array": {"int": 4}}}}})", "\"count\""},
      {R"({"modules": {"m": {"type": {"array": {"int": 4}, "count": 1000000000}}}})", "\"count\""},
      {R"({"modules": {"m": {"type": {"struct": [{"name": "a"}]}}}})", "\"name\""},
      {R"({"modules": {"m": {"type": {"struct": [], "size": 99999999}}}})", "\"size\""},
      {R"({"modules": {"m": {"type": {"wat": 1}}}})", "unknown type"},
      {R"({"modules": {"m": {"instances": [1.5]}}})", "instance"},
      {R"({"modules": {"m": {"children": {"a/b": {}}}}})", "without '/'"},
      {R"({"modules": {"m": {"children": []}}})", "\"children\""},
      {R"({"nodes": {"config": {"type": {"int": 4}}}})", "live node"},
      {R"({"nodes": {"sched": {"children": {"pcpus": {"instances": [1]}}}}})", "live node"},
  };
  for (const Case& c : cases) {
    // A new tree for each case keeps nodes from one input out of the next.
    ZarnLinuxInfoTree tree;
    std::string error;
    TSK_ReturnStatus status = tree.LoadJson(c.json, std::strlen(c.json), &error);
    if (c.error == nullptr) {
      EXPECT_EQ(status, TSK_OK) << c.json << ": " << error;
      continue;
    }
    EXPECT_EQ(status, TSK_BAD_PARAM) << c.json;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.json << ": " << error;
  }
}

TEST(ZarnInfoTreeTest, LiveNodesReadProcFiles) {
  TempDir dir;
  {
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete before the tree reads them. The total line "cpu" and the "intr" line are there to
    // be skipped, and the gap from cpu0 to cpu11 shows that instance numbers come from the names,
    // not from the line count.
    std::ofstream(dir.File("stat")) << "cpu  9 9 9 9 9 9 9 9 0 0\n"
                                       "cpu0 1 2 3 4 5 6 7 8 9 10\n"
                                       "cpu11 11 12 13 14 15 16 17 18 19 20\n"
                                       "intr 5 6\n";
    std::ofstream(dir.File("diskstats")) << "   8  0 sda 1 2 3 4 5 6 7 8 9 10 11 12 13\n"
                                            " 259  1 nvme0n1p1 21 22 23\n";
    std::ofstream(dir.File("meminfo")) << "MemTotal:  1000 kB\nMemFree: 400 kB\n"
                                          "SwapFree: 7 kB\nOther: 1 kB\n";
  }
  // The live nodes exist even when the file is empty.
  InstalledTree t("{}");
  t.tree().SetProcDir(dir.path());
  uint32_t node = 0;
  ZarnJekParamList params;
  ZarnJekParamList* instances = nullptr;

  ASSERT_EQ(Zarn_JekLookupPath("/sched/pcpus", &node, nullptr), TSK_OK);
  ASSERT_EQ(t.tree().GetInstanceListAlloc(node, &params, &instances), TSK_OK);
  ASSERT_EQ(instances->params.size(), 2u);
  EXPECT_EQ(instances->params[1].intValue, 11u);
  t.tree().ParamListDestroy(instances);
  // "x1" merely fills the instance position in the path. The CPU that gets read is chosen by the
  // parameter passed to Get, here 11.
  ASSERT_EQ(Zarn_JekLookupPath("/sched/pcpus/x1/stats", &node, nullptr), TSK_OK);
  uint64_t cpu[10];
  ASSERT_EQ(t.tree().ParamListAddInt(&params, 11), TSK_OK);
  ASSERT_EQ(t.tree().Get(node, &params, cpu, sizeof(cpu)), TSK_OK);
  EXPECT_EQ(cpu[0], 11u);
  EXPECT_EQ(cpu[9], 20u);
  // CPU 5 has no line in the file, so the read fails instead of returning zeros.
  params.params[0].intValue = 5;
  EXPECT_EQ(t.tree().Get(node, &params, cpu, sizeof(cpu)), TSK_NOT_FOUND);

  ASSERT_EQ(Zarn_JekLookupPath("/storage/scsifw/devices", &node, nullptr), TSK_OK);
  // The parameters still hold the CPU number from above, and the device list is returned whole
  // regardless.
  ASSERT_EQ(t.tree().GetInstanceListAlloc(node, &params, &instances), TSK_OK);
  ASSERT_EQ(instances->params.size(), 2u);
  EXPECT_EQ(instances->params[0].stringValue, "sda");
  EXPECT_EQ(instances->params[1].stringValue, "nvme0n1p1");
  t.tree().ParamListDestroy(instances);
  ASSERT_EQ(Zarn_JekLookupPath("/storage/scsifw/devices/sda/stats", &node, nullptr), TSK_OK);
  uint64_t disk[11];
  // The leftover CPU number is dropped so that the device name is the sole parameter.
  params.params.clear();
  ASSERT_EQ(t.tree().ParamListAddString(&params, "nvme0n1p1"), TSK_OK);
  ASSERT_EQ(t.tree().Get(node, &params, disk, sizeof(disk)), TSK_OK);
  EXPECT_EQ(disk[2], 23u);
  // This device's line has just three counters, and the missing ones read as zero.
  EXPECT_EQ(disk[3], 0u);

  ASSERT_EQ(Zarn_JekLookupPath("/sched/globalStats/memLoad", &node, nullptr), TSK_OK);
  uint64_t mem[8];
  ASSERT_EQ(t.tree().Get(node, nullptr, mem, sizeof(mem)), TSK_OK);
  // Every value has a fixed slot whatever the file contains: MemTotal is 0, MemFree 1 and SwapFree
  // 6. Slot 2 has no matching line and reads as zero, and "Other" is ignored.
  EXPECT_EQ(mem[0], 1000u);
  EXPECT_EQ(mem[1], 400u);
  EXPECT_EQ(mem[2], 0u);
  EXPECT_EQ(mem[6], 7u);
}

TEST(ZarnInfoTreeTest, DefaultTreeIsInstalledFromTheSettingsFile) {
  TempDir dir;
  KOLMSettings* settings = KOLMSettings_Get();
  std::string saved;
  // The settings object is shared by the whole process, so an existing value is remembered and put
  // back at the end.
  const bool had = settings->GetString("infoTreeFile", &saved);
  {
    std::ofstream(dir.File("bad.json")) << "{\"modules\": 5}";
    std::ofstream(dir.File("good.json")) << kTreeJson;
  }
  ZarnInfoTree_Install(nullptr);
  settings->Set("infoTreeFile", dir.File("bad.json"));
  EXPECT_EQ(ZarnLinuxInfoTree_InstallDefault(), TSK_BAD_PARAM);
  // A file that fails to load leaves no tree installed.
  EXPECT_EQ(ZarnInfoTree_Get(), nullptr);
  settings->Set("infoTreeFile", dir.File("missing.json"));
  // A missing file has its own status, distinct from the one for bad content.
  EXPECT_EQ(ZarnLinuxInfoTree_InstallDefault(), TSK_NOT_FOUND);
  settings->Set("infoTreeFile", dir.File("good.json"));
  ASSERT_EQ(ZarnLinuxInfoTree_InstallDefault(), TSK_OK);
  uint32_t node = 0;
  EXPECT_EQ(Zarn_JekLookupPath("/tskModules/lodex/info", &node, nullptr), TSK_OK);
  EXPECT_EQ(Zarn_GetConfigOpt("TolpRaid6ConfigNumData"), 4);
  ZarnLinuxInfoTree_UninstallDefault();
  EXPECT_EQ(ZarnInfoTree_Get(), nullptr);
  // Without the setting the install still succeeds: the built-in option defaults answer, but the
  // modules from the file are gone.
  settings->Remove("infoTreeFile");
  ASSERT_EQ(ZarnLinuxInfoTree_InstallDefault(), TSK_OK);
  EXPECT_EQ(Zarn_GetConfigOpt("TolpMaxComponentSizeGB"), 255);
  EXPECT_EQ(Zarn_JekLookupPath("/tskModules/lodex/info", &node, nullptr), TSK_NOT_FOUND);
  ZarnLinuxInfoTree_UninstallDefault();
  // If there was no value before, nothing needs restoring, because the key has already been
  // removed above.
  if (had) settings->Set("infoTreeFile", saved);
}

}  // namespace
