// The information tree's JSON dump of a 64-CPU, 32-disk host beside
// RapidJSON's Writer building the same document from the same values.
//   kolm       JekDump_BuildJsonToStr over a tree whose statistics are held in
//              memory (the plain-Linux tree with its /proc reads replaced), the
//              string freed again;
//   rapidjson  Writer into a StringBuffer: the 14 sections with their times,
//              the CPUs' and disks' statistics objects and the memory record
//              from the same arrays, the sections this host lacks as null.
// Both documents are checked equal (as parsed JSON) before the runs. Prints
// documents/s, MB/s and KOLM/RapidJSON after the runs.
#include "kolm/policy/jek_dump.h"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "kolm/policy/zarn_info_tree_linux.h"

namespace {

// Both sides count by these two constants: Prepare fills one row per CPU and disk, MemoryTree
// lists that many instances, and JsonDocument writes that many keys. A count changed on one side
// only makes SameDocuments fail.
constexpr int kCpus = 64;
constexpr int kDisks = 32;

// Entries are paired by index: cpus[i][f] is the value of cpuFields[f] for CPU i, and disks[i]
// belongs to diskNames[i]. Prepare fills everything once; after that both sides only read it.
struct Values {
  std::vector<std::vector<uint64_t>> cpus;
  std::vector<std::string> diskNames;
  std::vector<std::vector<uint64_t>> disks;
  std::vector<uint64_t> mem;
  std::vector<std::string> cpuFields, diskFields, memFields;
};
Values gValues;

// The plain-Linux tree with the live statistics served from gValues.
class MemoryTree : public ZarnLinuxInfoTree {
 public:
  // Looks the node numbers up once, so that the overrides below compare integers and not paths.
  // The paths name cpu0 and sda, but Get takes the resulting node for each CPU or disk and tells
  // them apart by parameter. diskNames must be filled before this runs, as the name index is built
  // from it.
  void Resolve() {
    Zarn_JekLookupPath("/sched/pcpus/", &pcpus_, nullptr);
    Zarn_JekLookupPath("/sched/pcpus/cpu0/stats", &cpuStats_, nullptr);
    Zarn_JekLookupPath("/storage/scsifw/devices/", &devices_, nullptr);
    Zarn_JekLookupPath("/storage/scsifw/devices/sda/stats", &diskStats_, nullptr);
    Zarn_JekLookupPath("/sched/globalStats/memLoad", &mem_, nullptr);
    for (int i = 0; i < kDisks; i++) diskIndex_[gValues.diskNames[i]] = i;
  }
  // Answers only for the CPU and disk directories and leaves other nodes to the plain-Linux tree.
  // The list is allocated with new and handed over through *instances. CPUs are listed as integers
  // and disks as strings, the same kinds that Get reads back from its last parameter.
  TSK_ReturnStatus GetInstanceListAlloc(uint32_t node, const ZarnJekParamList* params,
                                        ZarnJekParamList** instances) override {
    if (node != pcpus_ && node != devices_) {
      return ZarnLinuxInfoTree::GetInstanceListAlloc(node, params, instances);
    }
    auto* list = new ZarnJekParamList;
    if (node == pcpus_) {
      for (int i = 0; i < kCpus; i++) ParamListAddInt(list, static_cast<uint64_t>(i));
    } else {
      for (const std::string& n : gValues.diskNames) ParamListAddString(list, n.c_str());
    }
    *instances = list;
    return TSK_OK;
  }
  TSK_ReturnStatus Get(uint32_t node, const ZarnJekParamList* params, void* buffer,
                       uint32_t size) override {
    const std::vector<uint64_t>* v = nullptr;
    if (node == cpuStats_) {
      v = &gValues.cpus[params->params.back().intValue];
    } else if (node == diskStats_) {
      // at() throws for a name that was never indexed, where operator[] would add it and quietly
      // serve disk 0.
      v = &gValues.disks[diskIndex_.at(params->params.back().stringValue)];
    } else if (node == mem_) {
      v = &gValues.mem;
    } else {
      return ZarnLinuxInfoTree::Get(node, params, buffer, size);
    }
    // Each field takes eight bytes, so a record of 10 fields needs a buffer of at least 80. A
    // smaller one is refused before anything is written to it.
    if (size < v->size() * 8) return TSK_BUFFER_TOO_SMALL;
    std::memcpy(buffer, v->data(), v->size() * 8);
    return TSK_OK;
  }

 private:
  uint32_t pcpus_ = 0, cpuStats_ = 0, devices_ = 0, diskStats_ = 0, mem_ = 0;
  std::map<std::string, int> diskIndex_;
};
MemoryTree gTree;

// Takes the field names from the tree's own type description, so the RapidJSON side uses the same
// names in the same order as the tree declares them. An unknown path ends the program, since no
// comparison is possible without the names.
std::vector<std::string> FieldNames(const char* path) {
  uint32_t node = 0;
  uint32_t module = 0;
  std::vector<std::string> names;
  ZarnJekNodeInfo* info = nullptr;
  if (Zarn_JekLookupPath(path, &node, &module) != TSK_OK ||
      gTree.NodeInfoLookup(node, module, &info) != TSK_OK) {
    std::fprintf(stderr, "%s: not in the tree\n", path);
    std::exit(1);
  }
  // The names are copied into the vector before the node info is released.
  for (const auto& f : info->type->fields) names.push_back(f.name);
  gTree.NodeInfoRelease(info);
  return names;
}

// The order of the steps matters: the field lists set how many values each row gets, and Resolve
// comes last because it indexes the disk names made here.
void Prepare() {
  ZarnInfoTree_Install(&gTree);
  gValues.cpuFields = FieldNames("/sched/pcpus/cpu0/stats");
  gValues.diskFields = FieldNames("/storage/scsifw/devices/sda/stats");
  gValues.memFields = FieldNames("/sched/globalStats/memLoad");
  // A fixed seed gives the same values, and so the same amount of number formatting, on every run.
  uint64_t x = 0x9e3779b97f4a7c15ull;
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The low five bits choose a shift of 0 to 31, so the numbers differ in decimal length: a
    // shift of 0 can leave 20 digits, one of 31 leaves at most 33 bits, or 10 digits. Only the
    // returned value is shifted; x keeps its full state for the next step.
    return x >> (x & 31);
  };
  for (int i = 0; i < kCpus; i++) {
    gValues.cpus.emplace_back();
    for (size_t f = 0; f < gValues.cpuFields.size(); f++) gValues.cpus.back().push_back(next());
  }
  for (int i = 0; i < kDisks; i++) {
    char name[40];
    // The padded number keeps the names distinct and equally long: disk 1 ends in 00037 and disk
    // 31 in 01147.
    std::snprintf(name, sizeof(name), "naa.6000c29%05d", i * 37);
    gValues.diskNames.push_back(name);
    gValues.disks.emplace_back();
    for (size_t f = 0; f < gValues.diskFields.size(); f++) {
      gValues.disks.back().push_back(next());
    }
  }
  for (size_t f = 0; f < gValues.memFields.size(); f++) gValues.mem.push_back(next());
  gTree.Resolve();
}

// JsonDocument writes one section per label, and SameDocuments walks the same array to find the
// times it must blank.
const char* const kLabels[] = {
    "lodex.info",       "lodex.stats",       "lodex.queues", "tuvo.mnt",
    "plog.devices",     "mulk.disks",        "zarnslabs",    "pcpus",
    "disks.stats",      "qemo.dcacheStats",  "system.mem",   "vorp.client.stats",
    "vorp.owner.stats", "vorp.compmgr.stats"};

// names and v must be equally long, as the loop runs over names and indexes v with the same f.
void Stats(rapidjson::Writer<rapidjson::StringBuffer>* w, const std::vector<std::string>& names,
           const std::vector<uint64_t>& v) {
  w->StartObject();
  for (size_t f = 0; f < names.size(); f++) {
    w->Key(names[f].data(), static_cast<rapidjson::SizeType>(names[f].size()));
    w->Uint64(v[f]);
  }
  w->EndObject();
}

void JsonDocument(rapidjson::StringBuffer* out) {
  rapidjson::Writer<rapidjson::StringBuffer> w(*out);
  // Read once per document, so all the sections carry the same time.
  const int64_t now = std::time(nullptr);
  w.StartObject();
  for (const char* label : kLabels) {
    const std::string taken = std::string(label) + "-taken";
    w.Key(taken.data(), static_cast<rapidjson::SizeType>(taken.size()));
    w.Int64(now);
    w.Key(label);
    if (std::strcmp(label, "pcpus") == 0) {
      w.StartObject();
      for (int i = 0; i < kCpus; i++) {
        char key[16];
        // snprintf returns the length written, 2 for CPU 63, which saves Key from measuring the
        // string.
        int n = std::snprintf(key, sizeof(key), "%d", i);
        w.Key(key, static_cast<rapidjson::SizeType>(n));
        w.StartObject();
        w.Key("stats");
        Stats(&w, gValues.cpuFields, gValues.cpus[i]);
        w.EndObject();
      }
      w.EndObject();
    } else if (std::strcmp(label, "disks.stats") == 0) {
      w.StartObject();
      for (int i = 0; i < kDisks; i++) {
        w.Key(gValues.diskNames[i].data(),
              static_cast<rapidjson::SizeType>(gValues.diskNames[i].size()));
        w.StartObject();
        w.Key("stats");
        Stats(&w, gValues.diskFields, gValues.disks[i]);
        w.EndObject();
      }
      w.EndObject();
    } else if (std::strcmp(label, "system.mem") == 0) {
      Stats(&w, gValues.memFields, gValues.mem);
    } else {
      // The key is still written, with null, because a left-out member would make the documents
      // unequal.
      w.Null();
    }
  }
  w.EndObject();
}

// Serves the equality check only. The timed loop calls the dump directly, so this copy into a
// std::string is not measured. The dump's buffer belongs to the caller and is released with free.
std::string KolmDocument() {
  char* text = nullptr;
  size_t length = 0;
  if (JekDump_BuildJsonToStr(&text, &length) != TSK_OK || text == nullptr) {
    std::fprintf(stderr, "dump failed\n");
    std::exit(1);
  }
  std::string s(text, length);
  std::free(text);
  return s;
}

// Both sides give the same document (times aside, taken within a second).
bool SameDocuments() {
  rapidjson::StringBuffer buffer;
  JsonDocument(&buffer);
  const std::string kolm = KolmDocument();
  rapidjson::Document a;
  rapidjson::Document b;
  a.Parse(kolm.data(), kolm.size());
  b.Parse(buffer.GetString(), buffer.GetSize());
  // Checked before the members are touched, since a failed parse leaves no object to index.
  if (a.HasParseError() || b.HasParseError()) return false;
  for (const char* label : kLabels) {
    const std::string taken = std::string(label) + "-taken";
    // The two documents are built one after the other and may straddle a second, so both times are
    // set to 0 before comparing.
    a[taken.c_str()].SetInt64(0);
    b[taken.c_str()].SetInt64(0);
  }
  // RapidJSON compares objects by member name, so the order of members does not count, only names
  // and values.
  return a == b;
}

// Size of the last document each side built. The benchmarks multiply it by the iterations for
// their byte rate, and main prints it.
size_t gKolmBytes = 0;
size_t gJsonBytes = 0;

void Kolm(benchmark::State& state) {
  for (auto _ : state) {
    char* text = nullptr;
    size_t length = 0;
    JekDump_BuildJsonToStr(&text, &length);
    benchmark::DoNotOptimize(text);
    gKolmBytes = length;
    std::free(text);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * gKolmBytes));
}

// The StringBuffer is made anew in each iteration, so its allocation and release are timed, as the
// string's are in Kolm.
void Json(benchmark::State& state) {
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    JsonDocument(&buffer);
    benchmark::DoNotOptimize(buffer.GetString());
    gJsonBytes = buffer.GetSize();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * gJsonBytes));
}

// Prints the usual console lines and also keeps each run's rates by benchmark name, for main's
// closing table. A later run of the same name replaces the earlier figure.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> items;
  std::map<std::string, double> bytes;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) items[run.benchmark_name()] = it->second;
      it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) bytes[run.benchmark_name()] = it->second;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  Prepare();
  if (!SameDocuments()) {
    std::fprintf(stderr, "the two documents differ\n");
    return 1;
  }
  benchmark::RegisterBenchmark("dump/kolm", Kolm);
  benchmark::RegisterBenchmark("dump/rapidjson", Json);
  benchmark::Initialize(&argc, argv);
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // If a command-line filter left a benchmark out, operator[] yields 0 for it.
  const double k = reporter.items["dump/kolm"];
  const double j = reporter.items["dump/rapidjson"];
  std::printf("\ndocument: %d CPUs, %d disks; KOLM %zu bytes, RapidJSON %zu bytes\n", kCpus, kDisks,
              gKolmBytes, gJsonBytes);
  std::printf("%-12s %12s %10s %14s %10s %12s\n", "measure", "KOLM doc/s", "KOLM MB/s",
              "RapidJSON doc/s", "RJ MB/s", "KOLM/RJ");
  // Rates are in units of 10^6 bytes. The last column is KOLM over RapidJSON, so 3000 against 2000
  // documents/s prints 1.50; it shows 0.00 when RapidJSON did not run.
  std::printf("%-12s %12.0f %10.1f %14.0f %10.1f %12.2f\n", "dump", k,
              reporter.bytes["dump/kolm"] / 1e6, j, reporter.bytes["dump/rapidjson"] / 1e6,
              j > 0 ? k / j : 0.0);
  // Takes gTree out of use before static destruction ends its life.
  ZarnInfoTree_Install(nullptr);
  return 0;
}
