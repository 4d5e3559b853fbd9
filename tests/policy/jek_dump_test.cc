// The information tree's JSON dump, checked with jq: the sections, every
// value kind, escaping, descriptor and string modes, two dumps at once, and
// the failures of a section.
#include "kolm/policy/jek_dump.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kolm/policy/zarn_info_tree_linux.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

const char* const kLabels[] = {
    "lodex.info",       "lodex.stats",       "lodex.queues", "tuvo.mnt",
    "plog.devices",     "mulk.disks",        "zarnslabs",    "pcpus",
    "disks.stats",      "qemo.dcacheStats",  "system.mem",   "vorp.client.stats",
    "vorp.owner.stats", "vorp.compmgr.stats"};

// A node of one u64 "count" per instance.
std::string Stats(const std::string& name) {
  return "\"" + name + R"(": {"type": {"struct": [{"name": "count", "type": {"int": 8}}]},
                         "values": {"a": {"count": 1}, "3": {"count": 2}}})";
}

// A host with a node for every section, `devices` instances under plog.
std::string HostJson(int devices = 2, const std::string& extraDevice = "") {
  std::string plogDevices = "\"a\", 3";
  for (int i = 0; i < devices - 2; i++) plogDevices += ", \"dev" + std::to_string(i) + "\"";
  if (!extraDevice.empty()) plogDevices += ", " + extraDevice;
  const std::string one = R"({"type": {"int": 4}, "value": 1})";
  return std::string(R"({"modules": {
    "lodex": {"children": {
      "info": {"type": {"struct": [
          {"name": "s8", "type": {"int": 1}}, {"name": "u16", "type": {"int": 2}},
          {"name": "s32", "type": {"int": 4}}, {"name": "u64", "type": {"int": 8}},
          {"name": "num", "type": {"number": 4}}, {"name": "hex", "type": {"number": 4, "hex": true}},
          {"name": "text", "type": {"string": 16}},
          {"name": "list", "type": {"array": {"int": 4}, "count": 3}},
          {"name": "inner", "type": {"struct": [{"name": "x", "type": {"int": 2}}]}}]},
        "value": {"s8": -1, "u16": 65535, "s32": -5, "u64": 18446744073709551615, "num": -3,
                  "hex": 31, "text": "a\"b\\c\td", "list": [7, -8, 9], "inner": {"x": 4}}},
      "statistics": )") +
         one + R"(,
      "queues": {"instances": ["a", 3], "children": {)" +
         Stats("stats") + "," + Stats("other") +
         R"(}}}},
    "tuvo": {"children": {"mnt": {"instances": ["a"], "children": {)" +
         Stats("stats") + R"(}}}},
    "plog": {"children": {"devices": {"instances": [)" +
         plogDevices + R"(], "children": {
      )" +
         Stats("info") + "," + Stats("secret") + R"(,
      "health": {"children": {)" +
         Stats("latencyStats") + R"(,
        "SMART": {"children": {)" +
         Stats("commandTimeoutsCount") + R"(}}}}}}}},
    "mulk": {"children": {"disks": {"instances": [3], "children": {)" +
         Stats("CFStats") + R"(}}}},
    "zarnutil": {"children": {"slabs": {"instances": [], "children": {}}}},
    "qemo_filter_2": {"children": {"dcacheStats": )" +
         one + R"(}},
    "zarn": {"children": {"vorp": {"children": {
      "clientStats": )" +
         one + R"(, "ownerStats": )" + one + R"(, "compmgrStats": )" + one + R"(}}}}}})";
}

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return "<popen failed>";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class JekDumpTest : public testing::Test {
 protected:
  void Install(const std::string& json) {
    tree_ = std::make_unique<ZarnLinuxInfoTree>();
    std::string error;
    ASSERT_EQ(tree_->LoadJson(json.data(), json.size(), &error), TSK_OK) << error;
    ZarnInfoTree_Install(tree_.get());
  }
  void TearDown() override {
    ZarnInfoTree_Install(nullptr);
    JekDump_SetAllocFn(nullptr);
  }
  // jq's compact answer for `filter` over `json` (filters hold no single quote).
  std::string Jq(const std::string& json, const std::string& filter, const char* options = "-c") {
    const std::string file = dir_.File("doc" + std::to_string(files_++) + ".json");
    std::ofstream(file, std::ios::binary) << json;
    return Shell(std::string("jq ") + options + " '" + filter + "' " + file + " 2>&1");
  }
  std::string DumpToStr(TSK_ReturnStatus want = TSK_OK) {
    char* text = nullptr;
    size_t length = 0;
    EXPECT_EQ(JekDump_BuildJsonToStr(&text, &length), want);
    if (text == nullptr) return "";
    std::string s(text, length);
    EXPECT_EQ(std::strlen(text), length);
    std::free(text);
    return s;
  }
  // Every section there, with a number for its time.
  void ExpectSections(const std::string& json) {
    std::string labels;
    for (const char* l : kLabels)
      labels += std::string(labels.empty() ? "" : ",") + "\"" + l + "\"";
    EXPECT_EQ(Jq(json, ". as $d | [" + labels +
                           "] | all(. as $l | ($d[$l + \"-taken\"] | type) == \"number\" and "
                           "($d | has($l))) and (($d | keys | length) == 28)"),
              "true")
        << json.substr(0, 2000);
  }

  TempDir dir_;
  int files_ = 0;
  std::unique_ptr<ZarnLinuxInfoTree> tree_;
};

TEST_F(JekDumpTest, EverySectionAndValueKind) {
  Install(HostJson());
  const std::string json = DumpToStr();
  ExpectSections(json);
  // jq reads numbers as doubles: the largest u64 is checked in the text.
  EXPECT_EQ(Jq(json, ".[\"lodex.info\"] | del(.u64)"),
            R"({"s8":-1,"u16":65535,"s32":-5,"num":-3,"hex":"0x1f",)"
            R"("text":"a\"b\\c\td","list":[7,-8,9],"inner":{"x":4}})");
  EXPECT_NE(json.find("\"u64\" : 18446744073709551615,"), std::string::npos);
  EXPECT_EQ(Jq(json, ".[\"lodex.stats\"], .[\"qemo.dcacheStats\"], .[\"vorp.compmgr.stats\"]"),
            "1\n1\n1");
  // Instances by name and number; only the filter's children.
  EXPECT_EQ(Jq(json, ".[\"lodex.queues\"]"),
            R"({"a":{"stats":{"count":1}},"3":{"stats":{"count":2}}})");
  EXPECT_EQ(Jq(json, ".[\"plog.devices\"].a"),
            R"({"info":{"count":1},"health/latencyStats":{"count":1},)"
            R"("health/SMART/commandTimeoutsCount":{"count":1}})");
  EXPECT_EQ(Jq(json, ".[\"mulk.disks\"]"), R"({"3":{"CFStats":{"count":2}}})");
  EXPECT_EQ(Jq(json, ".zarnslabs"), "{}");
  // Live sections of this host.
  // One instance per online CPU (what nproc counts without an affinity mask).
  EXPECT_EQ(Jq(json, ".pcpus | length"), Shell("getconf _NPROCESSORS_ONLN"));
  EXPECT_EQ(Jq(json, "[.pcpus[] | .stats | has(\"user\") and has(\"idle\")] | all"), "true");
  EXPECT_EQ(Jq(json, ".[\"disks.stats\"] | length"), Shell("awk 'END {print NR}' /proc/diskstats"));
  EXPECT_EQ(Jq(json, ".[\"system.mem\"].memTotalKB > 0"), "true");
  // The raw text keeps the dump's own separators.
  EXPECT_EQ(json.rfind("{\"lodex.info-taken\": ", 0), 0u) << json.substr(0, 80);
  EXPECT_NE(json.find("\"s8\" : -1, \"u16\" : 65535"), std::string::npos);
  EXPECT_NE(json.find("\"list\" : [7, -8, 9]"), std::string::npos);
}

TEST_F(JekDumpTest, MissingPathsAreNullAndTheDumpGoesOn) {
  Install(R"({"modules": {"lodex": {"children": {"queues": {"instances": ["q"]}}}}})");
  const std::string json = DumpToStr();
  ExpectSections(json);
  EXPECT_EQ(Jq(json,
               "[.[\"lodex.info\"], .[\"tuvo.mnt\"], .[\"plog.devices\"], "
               ".[\"vorp.owner.stats\"]] | all(. == null)"),
            "true");
  EXPECT_EQ(Jq(json, ".[\"lodex.queues\"]"), R"({"q":{}})");
  EXPECT_EQ(Jq(json, ".pcpus | type"), "\"object\"");
}

TEST_F(JekDumpTest, NamesAndTextAreEscaped) {
  // A quote, a backslash, a tab, a control character and a byte that is no UTF-8.
  Install(HostJson(2, "\"sd\\\"a\\\\b\\tc\\u0001\\u00e9\""));
  const std::string json = DumpToStr();
  ExpectSections(json);
  EXPECT_EQ(Jq(json, ".[\"plog.devices\"] | keys"), "[\"3\",\"a\",\"sd\\\"a\\\\b\\tc\\u0001é\"]");
  // A character array holding bytes that are no UTF-8 stays valid.
  Install(
      R"({"modules": {"lodex": {"children": {"info": {"type": {"string": 8}, "value": "x"}}}}})");
  uint32_t node = 0;
  uint32_t module = 0;
  ASSERT_EQ(Zarn_JekLookupPath("/tskModules/lodex/info", &node, &module), TSK_OK);
  (void)module;
  class RawTree : public ZarnLinuxInfoTree {
   public:
    TSK_ReturnStatus Get(uint32_t node, const ZarnJekParamList* params, void* buffer,
                         uint32_t size) override {
      TSK_ReturnStatus s = ZarnLinuxInfoTree::Get(node, params, buffer, size);
      if (s == TSK_OK && node == raw) std::memcpy(buffer, "a\xff\xc3\x28z\x7f", 7);
      return s;
    }
    uint32_t raw = 0;
  };
  RawTree raw;
  std::string error;
  const std::string doc =
      R"({"modules": {"lodex": {"children": {"info": {"type": {"string": 8}, "value": "x"}}}}})";
  ASSERT_EQ(raw.LoadJson(doc.data(), doc.size(), &error), TSK_OK);
  raw.raw = node;
  ZarnInfoTree_Install(&raw);
  const std::string rawJson = DumpToStr();
  EXPECT_NE(rawJson.find("\"lodex.info\": \"a\\ufffd\\ufffd(z\x7f\""), std::string::npos);
  EXPECT_EQ(Jq(rawJson, ".[\"lodex.info\"] | length"), "6") << rawJson.substr(0, 200);
}

TEST_F(JekDumpTest, DescriptorModeWritesPiecesAndStringModeGrows) {
  Install(HostJson(3000));
  const std::string whole = DumpToStr();
  ASSERT_GT(whole.size(), 2u * kJekDumpInitialSize);
  ExpectSections(whole);
  EXPECT_EQ(Jq(whole, ".[\"plog.devices\"] | length"), "3000");

  // Each write is one packet on a sequenced-packet socket.
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  int sndbuf = 4 << 20;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
  std::vector<size_t> pieces;
  std::string received;
  std::thread reader([&] {
    std::vector<char> buf(1 << 20);
    for (;;) {
      ssize_t n = recv(fds[1], buf.data(), buf.size(), 0);
      if (n <= 0) break;
      pieces.push_back(static_cast<size_t>(n));
      received.append(buf.data(), static_cast<size_t>(n));
    }
  });
  TSK_ReturnStatus status = JekDump_BuildJsonToFd(fds[0]);
  shutdown(fds[0], SHUT_WR);
  reader.join();
  close(fds[0]);
  close(fds[1]);
  ASSERT_EQ(status, TSK_OK);
  EXPECT_GT(pieces.size(), whole.size() / kJekDumpInitialSize);
  for (size_t p : pieces) EXPECT_LE(p, kJekDumpInitialSize);
  ExpectSections(received);
  EXPECT_EQ(Jq(received, ".[\"plog.devices\"] | length"), "3000");
}

TEST_F(JekDumpTest, APieceLargerThanTheBufferIsWrittenWhole) {
  const std::string text(200000, 'x');
  Install(R"({"modules": {"lodex": {"children": {"info": {"type": {"string": 200001}, "value": ")" +
          text + R"("}}}}})");
  const std::string fromStr = DumpToStr();
  EXPECT_EQ(Jq(fromStr, ".[\"lodex.info\"] | length"), "200000");

  // Standard output, redirected to a file.
  const std::string file = dir_.File("stdout.json");
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  dup2(fd, STDOUT_FILENO);
  TSK_ReturnStatus status = JekDump_BuildJsonToStdout();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fd);
  EXPECT_EQ(status, TSK_OK);
  std::ifstream in(file, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  ExpectSections(out.str());
  EXPECT_EQ(Jq(out.str(), ".[\"lodex.info\"] | length"), "200000");
}

TEST_F(JekDumpTest, TwoDumpsAtOnceGiveTwoWholeDocuments) {
  Install(HostJson(500));
  const std::string file = dir_.File("both.json");
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(fd, 0);
  TSK_ReturnStatus s1 = TSK_FAILURE;
  TSK_ReturnStatus s2 = TSK_FAILURE;
  std::thread a([&] { s1 = JekDump_BuildJsonToFd(fd); });
  std::thread b([&] { s2 = JekDump_BuildJsonToFd(fd); });
  a.join();
  b.join();
  close(fd);
  EXPECT_EQ(s1, TSK_OK);
  EXPECT_EQ(s2, TSK_OK);
  std::ifstream in(file, std::ios::binary);
  std::stringstream both;
  both << in.rdbuf();
  EXPECT_EQ(Jq(both.str(), "[.[] | .[\"plog.devices\"] | length]", "-c -s"), "[500,500]");
}

TEST_F(JekDumpTest, FailedSectionsAreNull) {
  // A value buffer that cannot be had: the section is null, the dump goes on.
  std::string json = HostJson();
  Install(R"({"modules": {"lodex": {"children": {"info": {"type": {"string": 777}, "value": "x"},
      "queues": {"instances": ["a", "b"], "children": {
          "stats": {"type": {"string": 777}, "value": "x"}}}}},
      "zarn": {"children": {"vorp": {"children": {"clientStats": {"type": {"int": 4}, "value": 6}}}}}}})");
  JekDump_SetAllocFn([](size_t size) -> void* { return size == 777 ? nullptr : malloc(size); });
  json = DumpToStr(TSK_NO_MEMORY);
  ExpectSections(json);
  EXPECT_EQ(Jq(json, "[.[\"lodex.info\"], .[\"lodex.queues\"], .[\"vorp.client.stats\"]]"),
            "[null,null,6]");
  JekDump_SetAllocFn(nullptr);

  // An instance of an unknown kind.
  class OddInstances : public ZarnLinuxInfoTree {
   public:
    TSK_ReturnStatus GetInstanceListAlloc(uint32_t node, const ZarnJekParamList* params,
                                          ZarnJekParamList** instances) override {
      TSK_ReturnStatus s = ZarnLinuxInfoTree::GetInstanceListAlloc(node, params, instances);
      if (s == TSK_OK && !params->params.empty() && params->params[0].stringValue == "tuvo") {
        ZarnJekParam odd;
        odd.kind = 9;
        (*instances)->params.push_back(odd);
      }
      return s;
    }
  };
  OddInstances odd;
  std::string error;
  const std::string host = HostJson();
  ASSERT_EQ(odd.LoadJson(host.data(), host.size(), &error), TSK_OK) << error;
  ZarnInfoTree_Install(&odd);
  json = DumpToStr(TSK_BAD_PARAM);
  ExpectSections(json);
  EXPECT_EQ(Jq(json, "[.[\"tuvo.mnt\"], .[\"lodex.queues\"].a.stats.count]"), "[null,1]");

  // No parameter list: every section null, with a line on standard error.
  class NoLists : public ZarnLinuxInfoTree {
   public:
    ZarnJekParamList* ParamListCreate() override { return nullptr; }
  };
  NoLists none;
  ASSERT_EQ(none.LoadJson(host.data(), host.size(), &error), TSK_OK) << error;
  ZarnInfoTree_Install(&none);
  testing::internal::CaptureStderr();
  json = DumpToStr(TSK_NO_MEMORY);
  const std::string err = testing::internal::GetCapturedStderr();
  ExpectSections(json);
  EXPECT_EQ(Jq(json,
               "[to_entries[] | select(.key | endswith(\"-taken\") | not) | .value] | "
               "all(. == null)"),
            "true");
  EXPECT_NE(err.find("JekDumpPrintSingleNodeByPath():Couldn't allocate param list."),
            std::string::npos)
      << err;

  // An instance leaf is reported and its section is null.
  Install(
      R"({"modules": {"tuvo": {"children": {"mnt": {"instances": [1], "instanceLeaf": true}}}}})");
  testing::internal::CaptureStderr();
  json = DumpToStr();
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "JekDumpPrintInstanceSubNodes():Didn't expect an instance leaf"),
            std::string::npos);
  EXPECT_EQ(Jq(json, ".[\"tuvo.mnt\"]"), "null");
}

TEST_F(JekDumpTest, ValuesTheDumpCannotDescribeEndIt) {
  struct Case {
    const char* type;
    const char* message;
  };
  const Case cases[] = {
      {R"({"kind": 9, "size": 4})", "JekDumpPanic: JEKSHOutput_PrintBuf: unsupported type: 9"},
      {R"({"int": 3})", "JekDumpPanic: <error> unknown display size"},
      {R"({"struct": [{"name": "f", "type": {"int": 5}}]})",
       "JekDumpPanic: <error> unknown display size"},
  };
  for (const Case& c : cases) {
    Install(std::string(R"({"modules": {"lodex": {"children": {"info": {"type": )") + c.type +
            R"(, "value": 1}}}}})");
    testing::internal::CaptureStderr();
    char* text = reinterpret_cast<char*>(1);
    EXPECT_EQ(JekDump_BuildJsonToStr(&text), TSK_FAILURE) << c.type;
    EXPECT_EQ(text, nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message), std::string::npos) << c.type;
    // In descriptor mode what was written before stays; nothing follows.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(JekDump_BuildJsonToFd(fds[1]), TSK_FAILURE);
    testing::internal::GetCapturedStderr();
    close(fds[1]);
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof(buf));
    close(fds[0]);
    EXPECT_EQ(n, 0);
  }
}

TEST_F(JekDumpTest, SignatureMismatchWarnsAndTheDumpGoesOn) {
  Install(R"({"buildDate": "Feb  3 2001 04:05:06"})");
  testing::internal::CaptureStderr();
  const std::string json = DumpToStr();
  const std::string err = testing::internal::GetCapturedStderr();
  ExpectSections(json);
  EXPECT_NE(err.find(std::string("JekDumpCheckSig():md5 signature mismatch with running teskel "
                                 "built on Feb  3 2001 04:05:06. (vs ") +
                     ZarnInfoTree_BuildDate() + " for uw sysinfo)\n"),
            std::string::npos)
      << err;
  ZarnInfoTree_Install(nullptr);
  char* text = nullptr;
  EXPECT_EQ(JekDump_BuildJsonToStr(&text), TSK_NOT_FOUND);
  EXPECT_EQ(text, nullptr);
}

}  // namespace
