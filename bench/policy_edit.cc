// Two in-place policy edits beside RapidJSON doing the same edit on the same
// policy as JSON:
//   set-cg           ZARN_SetCgIdInZarnPolicy on a policy with all 63
//                    attributes; RapidJSON: DOM parse of the JSON object, the
//                    "protectionCgUuid" member set to the UUID's text, Writer
//                    into a StringBuffer.
//   space-efficiency ZARN_HandleSpaceEfficiency on the same policy without
//                    proportionalCapacity ("thin", not fully provisioned), which
//                    the edit adds as [0, 100] (63 attributes again); the buffer
//                    is copied afresh before each edit. RapidJSON: DOM parse,
//                    the same checks of fullyProvisioned, spaceEfficiency and
//                    proportionalCapacity, the member added, Writer.
// Both sides read their input anew and write a whole new encoding each time.
// Prints edits/s and KOLM/RapidJSON after the runs.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/policy_fill.h"
#include "kolm/policy/expr_marshal.h"
#include "kolm/policy/zarn_policy_edit.h"

namespace {

using kolm_bench::Uuid;

// The benchmarks' shared policy, thin and not fully provisioned, preferring
// capacity.
void FillPolicy(ZarnConfigurationPolicy* p) {
  kolm_bench::FillPolicy(p);
  p->fullyProvisioned = 0;
  // The helper's strings are on the heap and owned by the policy, so the old one is freed first
  // and the new one is made with strdup; Prepare later releases them all together.
  free(p->spaceEfficiency);
  p->spaceEfficiency = strdup("thin");
  free(p->replicaPreference);
  p->replicaPreference = strdup("Capacity");
}

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

void UuidText(const ZARNUUID& u, char out[37]) { KOLMUUIDUnparse(u, out); }

// The policy as an object, its present fields by KOLM's table.
std::string PolicyJson(const ZarnConfigurationPolicy& p) {
  rapidjson::StringBuffer sb;
  JsonWriter w(sb);
  const auto* base = reinterpret_cast<const uint8_t*>(&p);
  // The isSet structure is read as an array of one-byte flags, where flag i belongs to entry i of
  // the field table. The two must therefore keep the same order, or the wrong fields would be
  // written.
  const auto* flags = reinterpret_cast<const uint8_t*>(&p.isSet);
  w.StartObject();
  for (uint32_t i = 0; i < ZARN_CONFIG_POLICY_NUM_FIELDS; i++) {
    const ExprMshFieldDesc* d = &zarnConfigurationPolicyFields[i];
    // A field that is not set gets no key at all, which is how the policy without
    // proportionalCapacity comes to lack that member in its JSON.
    if (!flags[i]) continue;
    const uint8_t* f = base + d->offset;
    w.Key(d->name);
    char text[37];
    switch (d->type) {
      case EXPRMSH_UINT64:
        w.Uint64(*reinterpret_cast<const uint64_t*>(f));
        break;
      case EXPRMSH_UINT32:
        w.Uint(*reinterpret_cast<const uint32_t*>(f));
        break;
      case EXPRMSH_INT64:
        w.Int64(*reinterpret_cast<const int64_t*>(f));
        break;
      // A range becomes a two-element array, low first: 0 to 100 is written as [0,100], the same
      // form JsonSpaceEfficiency adds.
      case EXPRMSH_RANGE64: {
        const auto& r = *reinterpret_cast<const ExprMshRange64*>(f);
        w.StartArray();
        w.Uint64(r.low);
        w.Uint64(r.high);
        w.EndArray();
        break;
      }
      case EXPRMSH_RANGE32: {
        const auto& r = *reinterpret_cast<const ExprMshRange32*>(f);
        w.StartArray();
        w.Uint(r.low);
        w.Uint(r.high);
        w.EndArray();
        break;
      }
      case EXPRMSH_UUID_LIST: {
        const auto& l = *reinterpret_cast<const ZarnConfigUuidList*>(f);
        w.StartArray();
        for (uint32_t j = 0; j < l.count; j++) {
          UuidText(l.uuids[j], text);
          // The length is passed as 36 because the text array also holds the terminating NUL,
          // which must not enter the JSON string.
          w.String(text, 36);
        }
        w.EndArray();
        break;
      }
      case EXPRMSH_UUID:
        UuidText(*reinterpret_cast<const ZARNUUID*>(f), text);
        w.String(text, 36);
        break;
      case EXPRMSH_STRING: {
        // The field holds a pointer to the characters, not the characters themselves, so f is read
        // as a pointer to a pointer. A string that is set but null is written as an empty one.
        const char* s = *reinterpret_cast<char* const*>(f);
        w.String(s != nullptr ? s : "");
        break;
      }
      default:
        // A field type without a case here stops the program, rather than letting the JSON policy
        // silently carry less than the binary one.
        abort();
    }
  }
  w.EndObject();
  return std::string(sb.GetString(), sb.GetSize());
}

struct Input {
  std::vector<uint8_t> expr;  // in a buffer of the in-place size
  // Bytes of expr in use. The vector itself keeps the full edit buffer size, so that an edit can
  // grow the encoding in place.
  uint32_t length = 0;
  std::string json;
};
Input gFull;        // 63 attributes
Input gNoCapacity;  // without proportionalCapacity
const ZARNUUID gCg = Uuid(21, 22);

// Builds both inputs once, before the benchmarks run. Each one is encoded in binary and in JSON
// from the same structure, so the two sides work on equal policies.
void Prepare() {
  ZarnConfigurationPolicy p;
  FillPolicy(&p);
  gFull.expr.assign(kZarnPolicyEditBufferSize, 0);
  // The length goes in as the room in the buffer and comes back as the size of the encoding, so it
  // has to be set again before the second marshal.
  gFull.length = kZarnPolicyEditBufferSize;
  if (ExprMsh_MshSingleAttributeList(zarnConfigurationPolicyFields, "ZarnConfigurationPolicy", &p,
                                     &gFull.length, gFull.expr.data()) != TSK_OK) {
    abort();
  }
  gFull.json = PolicyJson(p);
  p.proportionalCapacity = {};
  // Clearing the flag is what removes the field from the JSON, since PolicyJson looks at flags and
  // not at values. This must come after gFull has been built.
  p.isSet.proportionalCapacity = 0;
  gNoCapacity.expr.assign(kZarnPolicyEditBufferSize, 0);
  gNoCapacity.length = kZarnPolicyEditBufferSize;
  if (ExprMsh_MshSingleAttributeList(zarnConfigurationPolicyFields, "ZarnConfigurationPolicy", &p,
                                     &gNoCapacity.length, gNoCapacity.expr.data()) != TSK_OK) {
    abort();
  }
  gNoCapacity.json = PolicyJson(p);
  // The library's strings are released through its allocator, malloc's free.
  ExprMsh_DeallocStructure(&exprDefaultAlloc, zarnConfigurationPolicyFields, &p);
}

void KolmSetCg(benchmark::State& state) {
  // A private copy, made once. The edited buffer and its length feed the next iteration, so from
  // the second one on the edit replaces the UUID with the same value.
  std::vector<uint8_t> buf = gFull.expr;
  uint32_t length = gFull.length;
  for (auto _ : state) {
    if (ZARN_SetCgIdInZarnPolicy(buf.data(), &length, &gCg) != TSK_OK) abort();
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void JsonSetCg(benchmark::State& state) {
  char text[37];
  // The UUID is turned into text once, outside the loop, so that conversion is not charged to
  // RapidJSON.
  UuidText(gCg, text);
  for (auto _ : state) {
    // A new document for each iteration starts with an empty allocator, so memory does not build
    // up from one parse to the next.
    rapidjson::Document doc;
    doc.Parse(gFull.json.c_str(), gFull.json.size());
    if (doc.HasParseError() || !doc.IsObject()) abort();
    auto it = doc.FindMember("protectionCgUuid");
    if (it == doc.MemberEnd()) abort();
    // Passing the allocator makes the document copy the 36 characters instead of keeping a pointer
    // to them.
    it->value.SetString(text, 36, doc.GetAllocator());
    rapidjson::StringBuffer sb;
    JsonWriter w(sb);
    doc.Accept(w);
    benchmark::DoNotOptimize(sb.GetString());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void KolmSpaceEfficiency(benchmark::State& state) {
  std::vector<uint8_t> buf(kZarnPolicyEditBufferSize);
  for (auto _ : state) {
    // The edit adds an attribute, so its result cannot serve as the next input. Only the bytes in
    // use are copied, and the length is reset with them; this copy is part of the timed work.
    memcpy(buf.data(), gNoCapacity.expr.data(), gNoCapacity.length);
    uint32_t length = gNoCapacity.length;
    if (ZARN_HandleSpaceEfficiency(buf.data(), &length) != TSK_OK) abort();
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void JsonSpaceEfficiency(benchmark::State& state) {
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse(gNoCapacity.json.c_str(), gNoCapacity.json.size());
    if (doc.HasParseError() || !doc.IsObject()) abort();
    auto fully = doc.FindMember("fullyProvisioned");
    auto space = doc.FindMember("spaceEfficiency");
    // A missing fullyProvisioned passes as if it were 0, whereas spaceEfficiency has to be there
    // and proportionalCapacity must not be. The prepared input meets all three, so the abort marks
    // a broken set-up.
    if ((fully != doc.MemberEnd() && fully->value.GetUint() != 0) || space == doc.MemberEnd() ||
        doc.HasMember("proportionalCapacity")) {
      abort();
    }
    uint32_t low;
    // The comparison ignores case, so the policy's "thin" matches "Thin" and gives low = 0, hence
    // [0,100]. A thick policy would give [100,100].
    if (strcasecmp(space->value.GetString(), "Thick") == 0) {
      low = 100;
    } else if (strcasecmp(space->value.GetString(), "Thin") == 0) {
      low = 0;
    } else {
      abort();
    }
    rapidjson::Value range(rapidjson::kArrayType);
    range.PushBack(low, doc.GetAllocator());
    range.PushBack(100u, doc.GetAllocator());
    // AddMember moves the array into the document and leaves range null, so range must not be used
    // afterwards.
    doc.AddMember("proportionalCapacity", range, doc.GetAllocator());
    rapidjson::StringBuffer sb;
    JsonWriter w(sb);
    doc.Accept(w);
    benchmark::DoNotOptimize(sb.GetString());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Prints the usual console output and also keeps each benchmark's items per second by name, for
// the table main prints at the end.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rates;

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      // Runs reported under the same name overwrite each other, so the last one is kept. Runs
      // without the counter add no entry.
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  Prepare();
  benchmark::RegisterBenchmark("set-cg/kolm", KolmSetCg);
  benchmark::RegisterBenchmark("set-cg/rapidjson", JsonSetCg);
  benchmark::RegisterBenchmark("space-efficiency/kolm", KolmSpaceEfficiency);
  benchmark::RegisterBenchmark("space-efficiency/rapidjson", JsonSpaceEfficiency);
  benchmark::Initialize(&argc, argv);
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  printf(
      "\npolicy sizes (bytes): binary %u, JSON %zu; without proportionalCapacity: binary %u, "
      "JSON %zu\n",
      gFull.length, gFull.json.size(), gNoCapacity.length, gNoCapacity.json.size());
  printf("%-18s %14s %16s %10s\n", "edit", "KOLM edits/s", "RapidJSON edits/s", "KOLM/RJ");
  for (const char* edit : {"set-cg", "space-efficiency"}) {
    // The keys must match the names registered above. For a benchmark that did not run, for
    // instance because of a filter, the map lookup yields 0, and the ratio is printed as 0.00 when
    // the RapidJSON rate is missing.
    const double k = reporter.rates[std::string(edit) + "/kolm"];
    const double j = reporter.rates[std::string(edit) + "/rapidjson"];
    printf("%-18s %14.0f %16.0f %10.2f\n", edit, k, j, j > 0 ? k / j : 0.0);
  }
  return 0;
}
