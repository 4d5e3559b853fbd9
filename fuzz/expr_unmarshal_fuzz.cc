// Arbitrary bytes as a record's binary expression, for every table of the
// system (and one of every field type and special handler), read singly and as
// an array. The first byte picks the table (low bits) and the array form (bit
// 7); the rest is the expression. Reading answers a status and never reads
// past the input or leaks; what it reads, written again, is a valid
// expression that reads back and writes the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "kolm/policy/expr_marshal.h"
#include "tests/policy/expr_all_types.h"

namespace {

using expr_test::AllTypes;
using expr_test::kAllTypesFields;

// The special handlers no system table uses.
constexpr uint32_t kTupleEntries = 4;
struct Specials {
  ZarnSubnetEntry subnet;
  ZarnCompMoveState moves;
  ZarnSlackSpaceResyncBytesPerIntent slack;
  ZarnCompChunkMoveState chunks;
  ZarnCgOwnerInterfaceList owners;
  ZarnCompMoveStateEntry moveEntries[kTupleEntries];
  ZarnSlackSpaceResyncEntry slackEntries[kTupleEntries];
  ZarnCompChunkMoveStateEntry chunkEntries[kTupleEntries];
};
#define C(field, msh, umsh, dealloc) \
  { EXPRMSH_CUSTOM, offsetof(Specials, field), 0, #field, msh, umsh, nullptr, dealloc, 0 }
const ExprMshFieldDesc kSpecialsFields[] = {
    C(subnet, ExprMsh_MshSubnetEntry, ExprMsh_UmshSubnetEntry, nullptr),
    C(moves, ExprMsh_MshCompMoveState, ExprMsh_UmshCompMoveState, nullptr),
    C(slack, ExprMsh_MshSlackSpaceResyncBytesPerIntent, ExprMsh_UmshSlackSpaceResyncBytesPerIntent,
      nullptr),
    C(chunks, ExprMsh_MshCompChunkMoveState, ExprMsh_UmshCompChunkMoveState, nullptr),
    C(owners, ExprMsh_MshCgOwnerInterfaceList, ExprMsh_UmshCgOwnerInterfaceList,
      ExprMsh_DeallocCgOwnerInterfaceList),
    {0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
};
#undef C

struct Table {
  const ExprMshFieldDesc* desc;
  size_t size;
  bool attributes;
};
const Table kTables[] = {
    {zarnConfigurationPolicyFields, sizeof(ZarnConfigurationPolicy), true},
    {zarnComponentPolicyFields, sizeof(ZarnComponentPolicy), true},
    {zarnConfigurationPolicyStateFields, sizeof(ZarnConfigurationPolicyState), false},
    {zarnFormatVersionFields, sizeof(ZarnFormatVersion), false},
    {zarnPlaceholderFields, sizeof(ZarnPlaceholder), false},
    {zarnFlagsFields, sizeof(ZarnFlags), false},
    {zarnHostNameFields, sizeof(ZarnHostName), false},
    {zarnHealthStatusFields, sizeof(ZarnHealthStatus), false},
    {zarnNetInterfaceEntryFields, sizeof(ZarnNetInterfaceEntry), false},
    {zarnEmptyFields, 8, false},
    {kAllTypesFields, sizeof(AllTypes), false},
    {kAllTypesFields, sizeof(AllTypes), true},
    {kSpecialsFields, sizeof(Specials), false},
};
constexpr uint32_t kNumTables = sizeof kTables / sizeof kTables[0];
constexpr uint32_t kArrayCapacity = 4;

// What a reader sets before reading: mirror counts and tuple storage.
void Prepare(const Table& t, uint8_t* element) {
  memset(element, 0, t.size);
  if (t.desc == kAllTypesFields) {
    reinterpret_cast<AllTypes*>(element)->weights.numMirrors = 4;
  } else if (t.desc == kSpecialsFields) {
    auto* s = reinterpret_cast<Specials*>(element);
    s->moves = {kTupleEntries, s->moveEntries};
    s->slack = {kTupleEntries, s->slackEntries};
    s->chunks = {kTupleEntries, s->chunkEntries};
  }
}

// Reads `expr` into `records` (one, or an array up to the capacity).
TSK_ReturnStatus Read(const Table& t, bool array, const uint8_t* expr, uint32_t length,
                      uint8_t* records, uint32_t* count) {
  for (uint32_t i = 0; i < kArrayCapacity; i++) {
    Prepare(t, records + i * t.size);
  }
  if (!array) {
    *count = 1;
    return t.attributes ? ExprMsh_UmshSingleAttributeList(&exprDefaultAlloc, t.desc, expr, length,
                                                          "Fuzz", records)
                        : ExprMsh_UmshSingleStructure(&exprDefaultAlloc, t.desc, expr, length,
                                                      "Fuzz", records);
  }
  *count = kArrayCapacity;
  return t.attributes ? ExprMsh_UmshSingleAttributeListArray(&exprDefaultAlloc, t.desc, expr,
                                                             length, t.size, records, count)
                      : ExprMsh_UmshSingleStructureArray(&exprDefaultAlloc, t.desc, expr, length,
                                                         t.size, records, count);
}

TSK_ReturnStatus Write(const Table& t, bool array, uint8_t* records, uint32_t count,
                       uint32_t* length, uint8_t* buffer) {
  if (!array) {
    return t.attributes ? ExprMsh_MshSingleAttributeList(t.desc, "Fuzz", records, length, buffer)
                        : ExprMsh_MshSingleStructure(t.desc, "Fuzz", records, length, buffer);
  }
  return t.attributes
             ? ExprMsh_MshSingleAttributeListArray(t.desc, t.size, records, count, length, buffer)
             : ExprMsh_MshSingleStructureArray(t.desc, t.size, records, count, length, buffer);
}

// A network type other than IPv4 and IPv6 cannot be written; a structure list
// too short to carry one leaves the zero of a fresh record.
bool Writable(const Table& t, const uint8_t* records, uint32_t count) {
  auto known = [](uint32_t type) {
    return type == ZARN_NET_TYPE_IPV4 || type == ZARN_NET_TYPE_IPV6;
  };
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t* r = records + i * t.size;
    if (t.desc == zarnNetInterfaceEntryFields &&
        !known(reinterpret_cast<const ZarnNetInterfaceEntry*>(r)->networkType.networkType)) {
      return false;
    }
    if (t.desc == kSpecialsFields &&
        !known(reinterpret_cast<const Specials*>(r)->subnet.networkType)) {
      return false;
    }
  }
  return true;
}

// Both passes: the size, then the bytes (8-aligned, as readers want them).
std::vector<uint64_t> WriteTwice(const Table& t, bool array, uint8_t* records, uint32_t count,
                                 uint32_t* length) {
  uint32_t size = 0;
  if (Write(t, array, records, count, &size, nullptr) != TSK_BUFFER_TOO_SMALL) {
    abort();
  }
  std::vector<uint64_t> out(size / 8 + 1);
  *length = size;
  if (Write(t, array, records, count, length, reinterpret_cast<uint8_t*>(out.data())) != TSK_OK ||
      *length != size ||
      !ZarnExprScanner_IsValidExpr(reinterpret_cast<uint8_t*>(out.data()), size)) {
    abort();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Refusals are logged; keep the run's output to the fuzzer's own.
  KOLMFuzzQuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1 << 20) {
    return 0;
  }
  const Table& t = kTables[(data[0] & 0x7f) % kNumTables];
  const bool array = (data[0] & 0x80) != 0;
  // Fields read into the buffer point into this copy, which is 8-aligned like
  // the buffers of the system's readers.
  const auto length = static_cast<uint32_t>(size - 1);
  std::vector<uint64_t> expr(length / 8 + 1);
  memcpy(expr.data(), data + 1, length);

  std::vector<uint64_t> room((t.size * kArrayCapacity + 7) / 8);
  auto* records = reinterpret_cast<uint8_t*>(room.data());
  uint32_t count = 0;
  const TSK_ReturnStatus status =
      Read(t, array, reinterpret_cast<const uint8_t*>(expr.data()), length, records, &count);
  if (status != TSK_OK) {
    if (count != 0 && array) {
      abort();
    }
    return 0;
  }
  if (count > (array ? kArrayCapacity : 1)) {
    abort();
  }
  if (!Writable(t, records, count)) {
    uint32_t ignored = 0;
    if (Write(t, array, records, count, &ignored, nullptr) != TSK_BAD_PARAM) {
      abort();
    }
    ExprMsh_DeallocStructureArray(&exprDefaultAlloc, t.desc, t.size, records, count);
    return 0;
  }
  uint32_t first = 0;
  std::vector<uint64_t> written = WriteTwice(t, array, records, count, &first);
  ExprMsh_DeallocStructureArray(&exprDefaultAlloc, t.desc, t.size, records, count);

  std::vector<uint64_t> room2((t.size * kArrayCapacity + 7) / 8);
  auto* again = reinterpret_cast<uint8_t*>(room2.data());
  uint32_t count2 = 0;
  if (Read(t, array, reinterpret_cast<const uint8_t*>(written.data()), first, again, &count2) !=
          TSK_OK ||
      count2 != count) {
    abort();
  }
  uint32_t second = 0;
  std::vector<uint64_t> rewritten = WriteTwice(t, array, again, count2, &second);
  if (second != first || memcmp(rewritten.data(), written.data(), first) != 0) {
    abort();
  }
  ExprMsh_DeallocStructureArray(&exprDefaultAlloc, t.desc, t.size, again, count2);
  return 0;
}
