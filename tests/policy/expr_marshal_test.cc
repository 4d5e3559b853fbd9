// Table-driven marshalling: attribute lists and structures, every field type
// and special handler, every table of the system fully populated (two-pass
// marshal, unmarshal equal, nothing left allocated), and the refusals.
#include "kolm/policy/expr_marshal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <iterator>
#include <string>
#include <vector>

#include "kolm/policy/expr_text.h"
#include "tests/policy/expr_all_types.h"
#include "tests/runtime/runtime_fixture.h"

namespace {

using expr_test::AllTypes;
using expr_test::kAllTypesFields;

// Converts in two calls: with a null buffer the converter reports the length and
// TSK_BUFFER_TOO_SMALL, then it fills a buffer of exactly that length. The checks are EXPECT
// because gtest's ASSERT macros need a function that returns void.
std::vector<uint8_t> Bin(const std::string& text) {
  uint32_t length = 0;
  EXPECT_EQ(ZarnExprConv_TextToBin(text.data(), text.size(), nullptr, &length),
            TSK_BUFFER_TOO_SMALL)
      << text;
  std::vector<uint8_t> e(length);
  EXPECT_EQ(ZarnExprConv_TextToBin(text.data(), text.size(), e.data(), &length), TSK_OK) << text;
  return e;
}

// The way back from Bin. Tests compare this text instead of raw bytes, so a mismatch can be read
// in the output.
std::string Text(const std::vector<uint8_t>& e) {
  std::string text;
  EXPECT_EQ(ZarnExprConv_BinToText(e.data(), static_cast<uint32_t>(e.size()), &text), TSK_OK);
  return text;
}

// Counts what is allocated and not yet freed, on top of malloc.
struct CountingAlloc {
  // Goes up on allocation and down on free, so 0 at the end of a test means that what was
  // allocated was also freed.
  int live = 0;
  // Does not go down on free. It tells "nothing was allocated" from "allocated and freed again",
  // which look the same in live.
  int calls = 0;
  // The context pointer is this object itself, so a copy of the struct would still count into the
  // original. Tests pass the address of this member and keep the object in place.
  ExprMshAllocator alloc{&Allocate, &AllocateZeroed, &Free, this};

  static void* Allocate(void* ctx, size_t size) {
    auto* self = static_cast<CountingAlloc*>(ctx);
    self->live++;
    self->calls++;
    return malloc(size);
  }
  static void* AllocateZeroed(void* ctx, size_t size) {
    // Goes through Allocate so that the block is counted once, then clears it.
    void* p = Allocate(ctx, size);
    memset(p, 0, size);
    return p;
  }
  static void Free(void* ctx, void* p) {
    // A null pointer is counted too, so a caller that frees null would drive live below 0 and fail
    // the test.
    static_cast<CountingAlloc*>(ctx)->live--;
    free(p);
  }
};

// Two passes: the size, then the bytes into a buffer of exactly that size.
std::vector<uint8_t> MarshalTwice(bool attributes, const ExprMshFieldDesc* desc, void* s,
                                  size_t elemSize = 0, uint32_t count = 0) {
  // An elemSize of 0 selects the single-record functions, and count is then ignored. Any other
  // size selects the array functions, so a table needs a size of at least 1 to be written as an
  // array.
  auto pass = [&](uint32_t* length, uint8_t* buffer) {
    if (elemSize == 0) {
      return attributes ? ExprMsh_MshSingleAttributeList(desc, "T", s, length, buffer)
                        : ExprMsh_MshSingleStructure(desc, "T", s, length, buffer);
    }
    return attributes
               ? ExprMsh_MshSingleAttributeListArray(desc, elemSize, s, count, length, buffer)
               : ExprMsh_MshSingleStructureArray(desc, elemSize, s, count, length, buffer);
  };
  uint32_t size = 0;
  // In the sizing pass TSK_BUFFER_TOO_SMALL is the good result. Bad input shows up here already,
  // as another status.
  EXPECT_EQ(pass(&size, nullptr), TSK_BUFFER_TOO_SMALL);
  std::vector<uint8_t> e(size);
  // The length goes in as the capacity and comes out as the number of bytes written. Both must
  // agree with the first pass, or the sizing and the writing have drifted apart.
  uint32_t length = size;
  EXPECT_EQ(pass(&length, e.data()), TSK_OK);
  EXPECT_EQ(length, size);
  EXPECT_TRUE(ZarnExprScanner_IsValidExpr(e.data(), length));
  return e;
}

// Neither clears the target nor frees it after success. The caller supplies a zeroed or prepared
// record and later releases it with the same allocator. "T" is the name that shows up in logged
// errors.
TSK_ReturnStatus Unmarshal(bool attributes, const ExprMshAllocator* alloc,
                           const ExprMshFieldDesc* desc, const std::vector<uint8_t>& e, void* s) {
  const auto n = static_cast<uint32_t>(e.size());
  return attributes ? ExprMsh_UmshSingleAttributeList(alloc, desc, e.data(), n, "T", s)
                    : ExprMsh_UmshSingleStructure(alloc, desc, e.data(), n, "T", s);
}

uint32_t NumFields(const ExprMshFieldDesc* desc) {
  uint32_t n = 0;
  // The terminating entry is recognised by its null name and is not counted.
  while (desc[n].name != nullptr) {
    n++;
  }
  return n;
}

// ---------------------------------------------------------------------------
// Every field type and special handler, in test tables of their own.


struct Specials {
  ZarnSubnetEntry subnet;
  // For moves, slack and chunks the reader fills entries that the caller supplies, so their table
  // rows have no dealloc handler. The owners list is allocated by its reader and is the one that
  // needs a handler.
  ZarnCompMoveState moves;
  ZarnSlackSpaceResyncBytesPerIntent slack;
  ZarnCompChunkMoveState chunks;
  ZarnCgOwnerInterfaceList owners;
};
// The third value, the presence offset, is 0, so these fields have no flag byte. Such a table is
// marshalled as a structure, where position identifies a field.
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

// ---------------------------------------------------------------------------
// Filling and comparing any table's structure by its field types.

// Memory the filled structures point at but do not own.
struct Storage {
  // Each block is a vector of its own and a deque does not move its elements on emplace_back, so
  // pointers handed out earlier stay valid while more blocks are added.
  std::deque<std::vector<uint8_t>> blocks;
  template <typename T>
  T* Take(size_t n = 1) {
    // The bytes start as zero, so whatever a filler leaves unset compares equal to a zeroed
    // target.
    blocks.emplace_back(n * sizeof(T));
    return reinterpret_cast<T*>(blocks.back().data());
  }
};

// The pattern depends on the seed and the position: seed 1 gives 32, 39, 46 and so on, modulo 256.
// Neighbouring bytes differ by 7, so two or more of them cannot all be zero and the field is not
// taken for an unset one.
void FillBytes(void* p, size_t n, int seed) {
  auto* b = static_cast<uint8_t*>(p);
  for (size_t i = 0; i < n; i++) {
    b[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
  }
}
template <typename T>
T* Malloced(size_t n) {
  // Zeroed memory matters to the comparisons: an IPv4 entry sets 4 address bytes, yet ExpectSame
  // and SameCustom compare the full 16. The block can be released with free, as the default
  // allocator does.
  return static_cast<T*>(calloc(n, sizeof(T)));
}

// Size of a value that lies directly in its field and can be compared as raw bytes. Types with
// pointers, counts or custom handlers give 0, which sends ExpectSame on to its own switch.
size_t InlineSize(uint32_t type) {
  switch (type) {
    case EXPRMSH_UINT64:
    case EXPRMSH_INT64:
    case EXPRMSH_KESH_PBA:
      return 8;
    case EXPRMSH_UINT32:
    case EXPRMSH_INT32:
      return 4;
    case EXPRMSH_BOOL:
      return 1;
    case EXPRMSH_UUID:
    case EXPRMSH_RANGE64:
    case EXPRMSH_UINT64_PAIR:
    case EXPRMSH_IPV6:
      return 16;
    case EXPRMSH_RANGE32:
    case EXPRMSH_UINT32_PAIR:
      return 8;
    case EXPRMSH_IPV4:
      return 4;
    case EXPRMSH_MAC:
      return 6;
    default:
      return 0;
  }
}

// Custom fields the tests know, by their marshal handler.
void FillCustom(const ExprMshFieldDesc* d, void* field, int seed, Storage* st) {
  if (d->marshal == ExprMsh_MshNetInterfaceEntry) {
    auto* f = static_cast<ZarnNetInterfaceType*>(field);
    // SameCustom compares the whole struct as bytes, so the unused part of the address union and
    // any padding must be zero.
    memset(f, 0, sizeof *f);
    // Fill passes seed * 100 + index + 1, so a handler in the first row of a table gets an odd
    // number, 101 for seed 1, and therefore IPv6.
    f->networkType = seed % 2 == 0 ? ZARN_NET_TYPE_IPV4 : ZARN_NET_TYPE_IPV6;
    FillBytes(&f->addrs,
              f->networkType == ZARN_NET_TYPE_IPV4 ? sizeof f->addrs.v4 : sizeof f->addrs.v6, seed);
  } else if (d->marshal == ExprMsh_MshSubnetEntry) {
    auto* f = static_cast<ZarnSubnetEntry*>(field);
    memset(f, 0, sizeof *f);
    // The parity is the other way round from the interface entry above. The subnet is the first
    // row of kSpecialsFields, so its seed of 101 makes it IPv4.
    f->networkType = seed % 2 == 0 ? ZARN_NET_TYPE_IPV6 : ZARN_NET_TYPE_IPV4;
    FillBytes(&f->addrs,
              f->networkType == ZARN_NET_TYPE_IPV4 ? sizeof f->addrs.v4 : sizeof f->addrs.v6, seed);
  } else if (d->marshal == ExprMsh_MshNetInterfaceEntryIpAddresses) {
    auto* f = static_cast<ZarnNetInterfaceIpAddresses*>(field);
    memset(f, 0, sizeof *f);
    f->numIpAddresses = 3;
    for (uint32_t i = 0; i < 3; i++) {
      // The middle address is IPv6 between two IPv4 ones, so a reader that carried the family over
      // from the previous address would be noticed. The 12 spare bytes of the IPv4 ones stay zero
      // from the memset.
      f->ipAddresses[i].isIPv6 = i == 1;
      FillBytes(f->ipAddresses[i].addr, i == 1 ? 16 : 4, seed + i);
    }
  } else if (d->marshal == ExprMsh_MshCompMoveState) {
    auto* f = static_cast<ZarnCompMoveState*>(field);
    f->numEntries = 3;
    // Taken from the storage, since no dealloc handler will free these entries.
    f->entries = st->Take<ZarnCompMoveStateEntry>(3);
    for (uint32_t i = 0; i < 3; i++) {
      f->entries[i] = {{{seed + i + 1u, 7}}, 10 + i};
    }
  } else if (d->marshal == ExprMsh_MshSlackSpaceResyncBytesPerIntent) {
    auto* f = static_cast<ZarnSlackSpaceResyncBytesPerIntent*>(field);
    f->numEntries = 2;
    f->entries = st->Take<ZarnSlackSpaceResyncEntry>(2);
    for (uint32_t i = 0; i < 2; i++) {
      // The shift puts the byte count above 32 bits, so a handler that cut it to a u32 would fail
      // the comparison.
      f->entries[i] = {i + 1, 20 + i, (static_cast<uint64_t>(seed) << 40) + i};
    }
  } else if (d->marshal == ExprMsh_MshCompChunkMoveState) {
    auto* f = static_cast<ZarnCompChunkMoveState*>(field);
    f->numEntries = 2;
    f->entries = st->Take<ZarnCompChunkMoveStateEntry>(2);
    for (uint32_t i = 0; i < 2; i++) {
      // The chunk values are 2^33 and 2^34, again too large for 32 bits.
      f->entries[i] = {{{seed + 0u, i + 9u}}, 30 + i, uint64_t{1} << (33 + i)};
    }
  } else if (d->marshal == ExprMsh_MshCgOwnerInterfaceList) {
    auto* f = static_cast<ZarnCgOwnerInterfaceList*>(field);
    f->count = 2;
    // Allocated with calloc, not from the storage: the table's dealloc handler frees this list
    // along with the record.
    f->entries = Malloced<ZarnCgOwnerInterface>(2);
    for (uint32_t i = 0; i < 2; i++) {
      f->entries[i].isIPv6 = i == 0;
      FillBytes(f->entries[i].addr, i == 0 ? 16 : 4, seed + i);
      f->entries[i].value = 40 + i;
    }
  } else {
    // A new custom handler needs a branch here and in SameCustom, and one in Prepare if its reader
    // expects counts or entries to be set beforehand.
    ADD_FAILURE() << "no filler for " << d->name;
  }
}

// Every field set to something other than zero; allocated fields with malloc
// (so that exprDefaultAlloc frees them), borrowed ones in `st`.
void Fill(const ExprMshFieldDesc* desc, void* s, int seed, bool flags, Storage* st) {
  for (const ExprMshFieldDesc* d = desc; d->name != nullptr; d++) {
    // Number for this field of this record: with seed 1 the fifth field gets 105. No table here
    // reaches 100 fields, so records with different seeds do not share numbers, and the number is
    // at least 1, which keeps fields from being zero.
    const int k = seed * 100 + static_cast<int>(d - desc) + 1;
    void* f = static_cast<uint8_t*>(s) + d->offset;
    // A presence offset of 0 means that the field has no flag. Without this test the write would
    // hit the first byte of the record.
    if (flags && d->presenceOffset != 0) {
      static_cast<uint8_t*>(s)[d->presenceOffset] = EXPRMSH_PRESENT;
    }
    switch (d->type) {
      // Bit 40 makes the value too large for a u32, so a loss of the upper half would show.
      case EXPRMSH_UINT64:
        *static_cast<uint64_t*>(f) = (uint64_t{1} << 40) + k;
        break;
      case EXPRMSH_UINT32:
        *static_cast<uint32_t*>(f) = 1000 + k;
        break;
      case EXPRMSH_BOOL:
        *static_cast<bool*>(f) = true;
        break;
      case EXPRMSH_UUID_LIST: {
        auto* l = static_cast<ZarnConfigUuidList*>(f);
        l->uuids = Malloced<ZARNUUID>(3);
        FillBytes(l->uuids, 3 * sizeof(ZARNUUID), k);
        // Both counts are set to the same number because ExpectSame compares both, and the reader
        // sets allocated to the number it read.
        l->allocated = l->count = 3;
        break;
      }
      case EXPRMSH_UUID:
      case EXPRMSH_IPV6:
      case EXPRMSH_IPV4:
      case EXPRMSH_MAC:
        FillBytes(f, InlineSize(d->type), k);
        break;
      // The lower bound stays below the upper one, since marshalling refuses a reversed range. The
      // bounds differ, so the range is written as a pair and not as one value.
      case EXPRMSH_RANGE64:
        *static_cast<ExprMshRange64*>(f) = {uint64_t(k), (uint64_t{1} << 50) + k};
        break;
      case EXPRMSH_RANGE32:
        *static_cast<ExprMshRange32*>(f) = {uint32_t(k), uint32_t(k) + 100};
        break;
      // Unlike a range, a pair has no order to keep. The first value is deliberately the larger
      // one here, and the round trip must still succeed.
      case EXPRMSH_UINT64_PAIR:
        *static_cast<ExprMshUint64Pair*>(f) = {uint64_t(k) << 33, uint64_t(k)};
        break;
      case EXPRMSH_UINT32_PAIR:
        *static_cast<ExprMshUint32Pair*>(f) = {uint32_t(k) + 5, uint32_t(k)};
        break;
      case EXPRMSH_RAID1_READ_WEIGHTS: {
        auto* w = static_cast<ExprMshRaid1ReadWeights*>(f);
        w->numMirrors = 3;
        // A separately allocated array whose length is numMirrors. The zero in the middle has to
        // survive the trip as a real weight.
        w->weights = Malloced<uint32_t>(3);
        w->weights[0] = k;
        w->weights[2] = k + 2;  // the middle one stays 0
        break;
      }
      case EXPRMSH_UINT64_REF: {
        auto* v = st->Take<uint64_t>();
        *v = (uint64_t{3} << 50) + k;
        *static_cast<const uint64_t**>(f) = v;
        break;
      }
      case EXPRMSH_UINT32_REF: {
        auto* v = st->Take<uint32_t>();
        *v = 3000 + k;
        *static_cast<const uint32_t**>(f) = v;
        break;
      }
      case EXPRMSH_UUID_LIST_REF: {
        // The list is borrowed, so it comes from the storage; deallocating the record must leave
        // it alone.
        auto* v = st->Take<ZARNUUID>(2);
        FillBytes(v, 2 * sizeof(ZARNUUID), k);
        *static_cast<ZarnConfigUuidListRef*>(f) = {v, 2, 2};
        break;
      }
      case EXPRMSH_UUID_REF:
      case EXPRMSH_IPV6_REF:
      case EXPRMSH_IPV4_REF:
      case EXPRMSH_MAC_REF: {
        // The four types differ only in how many bytes the pointer leads to: 4 for IPv4, 6 for
        // MAC, and 16 for a UUID or IPv6. The block taken is 16 bytes in either case.
        const size_t n = d->type == EXPRMSH_IPV4_REF ? 4 : d->type == EXPRMSH_MAC_REF ? 6 : 16;
        auto* v = st->Take<uint8_t>(16);
        FillBytes(v, n, k);
        *static_cast<const uint8_t**>(f) = v;
        break;
      }
      case EXPRMSH_UINT8_ARRAY: {
        auto* a = static_cast<ZarnUint8Array*>(f);
        a->length = 9;
        a->bytes = Malloced<uint8_t>(9);
        FillBytes(a->bytes, 9, k);
        break;
      }
      case EXPRMSH_UINT8_ARRAY_REF: {
        auto* v = st->Take<uint8_t>(7);
        FillBytes(v, 7, k);
        *static_cast<ZarnUint8ArrayRef*>(f) = {7, v};
        break;
      }
      case EXPRMSH_STRING: {
        // Quotes and a newline are part of the value, characters that a text form has to escape.
        // The copy comes from strdup because the record owns it.
        const std::string text = "value \"" + std::to_string(k) + "\"\n";
        *static_cast<char**>(f) = strdup(text.c_str());
        break;
      }
      case EXPRMSH_STRING_REF: {
        const std::string text = "ref-" + std::to_string(k);
        // One byte more than the text, for the terminator that is copied with it.
        auto* v = st->Take<char>(text.size() + 1);
        memcpy(v, text.c_str(), text.size() + 1);
        *static_cast<const char**>(f) = v;
        break;
      }
      // Negative and beyond 32 bits, so both a lost sign and a lost upper half would change the
      // value.
      case EXPRMSH_INT64:
        *static_cast<int64_t*>(f) = -(int64_t{1} << 45) - k;
        break;
      case EXPRMSH_INT64_REF: {
        auto* v = st->Take<int64_t>();
        *v = -(int64_t{1} << 46) - k;
        *static_cast<const int64_t**>(f) = v;
        break;
      }
      case EXPRMSH_INT32:
        *static_cast<int32_t*>(f) = -k;
        break;
      case EXPRMSH_INT32_REF: {
        auto* v = st->Take<int32_t>();
        *v = -2 * k;
        *static_cast<const int32_t**>(f) = v;
        break;
      }
      case EXPRMSH_KESH_PBA:
        *static_cast<uint64_t*>(f) = (static_cast<uint64_t>(k) << 20) + 3;
        break;
      case EXPRMSH_IP_LIST: {
        auto* l = static_cast<ZarnIPList*>(f);
        // One entry of each family. The first uses 4 of its address bytes and leaves the rest
        // zero.
        l->count = 2;
        l->entries = Malloced<ZarnIPEntry>(2);
        l->entries[0].isIPv6 = 0;
        FillBytes(l->entries[0].addr, 4, k);
        l->entries[1].isIPv6 = 1;
        FillBytes(l->entries[1].addr, 16, k + 1);
        break;
      }
      case EXPRMSH_CUSTOM:
        FillCustom(d, f, k, st);
        break;
      default:
        // A type added to the marshalling layer fails here until it has a filler, so it cannot
        // slip through the round trips untested.
        ADD_FAILURE() << "type " << d->type;
    }
  }
}

// What a reader must set before unmarshalling: mirror counts and the
// caller-owned entries of the flat tuple lists.
void Prepare(const ExprMshFieldDesc* desc, const void* source, void* target, Storage* st) {
  for (const ExprMshFieldDesc* d = desc; d->name != nullptr; d++) {
    const void* from = static_cast<const uint8_t*>(source) + d->offset;
    void* to = static_cast<uint8_t*>(target) + d->offset;
    if (d->type == EXPRMSH_RAID1_READ_WEIGHTS) {
      // The weights reader takes the mirror count from the target: it refuses more weights than
      // that and fills up with zeroes when there are fewer. A count left at 0 would make the three
      // filled weights too many.
      static_cast<ExprMshRaid1ReadWeights*>(to)->numMirrors =
          static_cast<const ExprMshRaid1ReadWeights*>(from)->numMirrors;
    } else if (d->marshal == ExprMsh_MshCompMoveState) {
      auto* t = static_cast<ZarnCompMoveState*>(to);
      // The count must be copied before the entries are taken, because it sizes the block. The
      // reader writes no more tuples than this count allows.
      t->numEntries = static_cast<const ZarnCompMoveState*>(from)->numEntries;
      t->entries = st->Take<ZarnCompMoveStateEntry>(t->numEntries);
    } else if (d->marshal == ExprMsh_MshSlackSpaceResyncBytesPerIntent) {
      auto* t = static_cast<ZarnSlackSpaceResyncBytesPerIntent*>(to);
      t->numEntries = static_cast<const ZarnSlackSpaceResyncBytesPerIntent*>(from)->numEntries;
      t->entries = st->Take<ZarnSlackSpaceResyncEntry>(t->numEntries);
    } else if (d->marshal == ExprMsh_MshCompChunkMoveState) {
      auto* t = static_cast<ZarnCompChunkMoveState*>(to);
      t->numEntries = static_cast<const ZarnCompChunkMoveState*>(from)->numEntries;
      t->entries = st->Take<ZarnCompChunkMoveStateEntry>(t->numEntries);
    }
  }
}

bool SameBytes(const void* a, const void* b, size_t n) {
  // Two null pointers are equal and a null differs from a block, even for length 0. The test also
  // keeps null away from memcmp.
  if (a == nullptr || b == nullptr) {
    return a == b;
  }
  return memcmp(a, b, n) == 0;
}

bool SameCustom(const ExprMshFieldDesc* d, const void* a, const void* b) {
  if (d->marshal == ExprMsh_MshNetInterfaceEntry) {
    // Comparing the whole struct works because the filler clears it first and the target starts as
    // zeroed memory.
    return SameBytes(a, b, sizeof(ZarnNetInterfaceType));
  }
  if (d->marshal == ExprMsh_MshSubnetEntry) {
    return SameBytes(a, b, sizeof(ZarnSubnetEntry));
  }
  if (d->marshal == ExprMsh_MshNetInterfaceEntryIpAddresses) {
    return SameBytes(a, b, sizeof(ZarnNetInterfaceIpAddresses));
  }
  if (d->marshal == ExprMsh_MshCompMoveState) {
    auto* x = static_cast<const ZarnCompMoveState*>(a);
    auto* y = static_cast<const ZarnCompMoveState*>(b);
    // The loop may run over the first record's count before the counts are compared, since Prepare
    // gave the target as many entries. The fields are compared one by one so that padding does not
    // matter.
    for (uint32_t i = 0; i < x->numEntries; i++) {
      if (x->entries[i].component != y->entries[i].component ||
          x->entries[i].state != y->entries[i].state) {
        return false;
      }
    }
    return x->numEntries == y->numEntries;
  }
  if (d->marshal == ExprMsh_MshSlackSpaceResyncBytesPerIntent) {
    auto* x = static_cast<const ZarnSlackSpaceResyncBytesPerIntent*>(a);
    auto* y = static_cast<const ZarnSlackSpaceResyncBytesPerIntent*>(b);
    for (uint32_t i = 0; i < x->numEntries; i++) {
      const auto &p = x->entries[i], &q = y->entries[i];
      if (p.intent != q.intent || p.flags != q.flags || p.bytes != q.bytes) {
        return false;
      }
    }
    return x->numEntries == y->numEntries;
  }
  if (d->marshal == ExprMsh_MshCompChunkMoveState) {
    auto* x = static_cast<const ZarnCompChunkMoveState*>(a);
    auto* y = static_cast<const ZarnCompChunkMoveState*>(b);
    for (uint32_t i = 0; i < x->numEntries; i++) {
      const auto &p = x->entries[i], &q = y->entries[i];
      if (p.component != q.component || p.state != q.state || p.chunk != q.chunk) {
        return false;
      }
    }
    return x->numEntries == y->numEntries;
  }
  if (d->marshal == ExprMsh_MshCgOwnerInterfaceList) {
    auto* x = static_cast<const ZarnCgOwnerInterfaceList*>(a);
    auto* y = static_cast<const ZarnCgOwnerInterfaceList*>(b);
    // Here the counts come first: the reader allocated the second list by its own count, so a
    // shorter one must not be walked to the length of the first.
    if (x->count != y->count) {
      return false;
    }
    for (uint32_t i = 0; i < x->count; i++) {
      const auto &p = x->entries[i], &q = y->entries[i];
      // All 16 address bytes are compared, even for IPv4, so the reader has to leave the 12 it
      // does not use at zero.
      if (p.isIPv6 != q.isIPv6 || memcmp(p.addr, q.addr, 16) != 0 || p.value != q.value) {
        return false;
      }
    }
    return true;
  }
  // An unknown handler counts as a difference, so it fails rather than passing without a
  // comparison.
  return false;
}

// Field by field, by what each field holds (not where its pointers point).
void ExpectSame(const ExprMshFieldDesc* desc, const void* a, const void* b) {
  for (const ExprMshFieldDesc* d = desc; d->name != nullptr; d++) {
    SCOPED_TRACE(d->name);
    const void* x = static_cast<const uint8_t*>(a) + d->offset;
    const void* y = static_cast<const uint8_t*>(b) + d->offset;
    // For a table filled without flags both bytes must be 0, which also checks that reading a
    // structure leaves the presence flags untouched.
    if (d->presenceOffset != 0) {
      EXPECT_EQ(static_cast<const uint8_t*>(a)[d->presenceOffset],
                static_cast<const uint8_t*>(b)[d->presenceOffset]);
    }
    // A size above 0 settles the field here; the switch below sees the types for which InlineSize
    // gives 0.
    if (const size_t n = InlineSize(d->type)) {
      EXPECT_TRUE(SameBytes(x, y, n));
      continue;
    }
    switch (d->type) {
      case EXPRMSH_UUID_LIST:
      case EXPRMSH_UUID_LIST_REF: {
        // The owning list is viewed through the borrowing type, which relies on the two having the
        // same layout.
        auto* p = static_cast<const ZarnConfigUuidListRef*>(x);
        auto* q = static_cast<const ZarnConfigUuidListRef*>(y);
        EXPECT_EQ(p->count, q->count);
        EXPECT_EQ(p->allocated, q->allocated);
        EXPECT_TRUE(SameBytes(p->uuids, q->uuids, p->count * sizeof(ZARNUUID)));
        break;
      }
      case EXPRMSH_RAID1_READ_WEIGHTS: {
        auto* p = static_cast<const ExprMshRaid1ReadWeights*>(x);
        auto* q = static_cast<const ExprMshRaid1ReadWeights*>(y);
        EXPECT_EQ(p->numMirrors, q->numMirrors);
        // The length in bytes is derived from the mirror count, so a difference in the counts is
        // reported on its own line first.
        EXPECT_TRUE(SameBytes(p->weights, q->weights, p->numMirrors * sizeof(uint32_t)));
        break;
      }
      case EXPRMSH_UINT64_REF:
      case EXPRMSH_INT64_REF:
        // The field is a pointer, so x is the address of that pointer and is followed once.
        // SameBytes then treats two null pointers as equal.
        EXPECT_TRUE(
            SameBytes(*static_cast<const void* const*>(x), *static_cast<const void* const*>(y), 8));
        break;
      case EXPRMSH_UINT32_REF:
      case EXPRMSH_INT32_REF:
      case EXPRMSH_IPV4_REF:
        EXPECT_TRUE(
            SameBytes(*static_cast<const void* const*>(x), *static_cast<const void* const*>(y), 4));
        break;
      case EXPRMSH_UUID_REF:
      case EXPRMSH_IPV6_REF:
        EXPECT_TRUE(SameBytes(*static_cast<const void* const*>(x),
                              *static_cast<const void* const*>(y), 16));
        break;
      case EXPRMSH_MAC_REF:
        EXPECT_TRUE(
            SameBytes(*static_cast<const void* const*>(x), *static_cast<const void* const*>(y), 6));
        break;
      case EXPRMSH_UINT8_ARRAY:
      case EXPRMSH_UINT8_ARRAY_REF: {
        auto* p = static_cast<const ZarnUint8ArrayRef*>(x);
        auto* q = static_cast<const ZarnUint8ArrayRef*>(y);
        EXPECT_EQ(p->length, q->length);
        EXPECT_TRUE(SameBytes(p->bytes, q->bytes, p->length));
        break;
      }
      case EXPRMSH_STRING:
      case EXPRMSH_STRING_REF: {
        const char* p = *static_cast<const char* const*>(x);
        const char* q = *static_cast<const char* const*>(y);
        // The two strings must both be null or both be present. The ASSERT leaves the function on
        // a mismatch, so the remaining fields of this record are not compared.
        ASSERT_EQ(p == nullptr, q == nullptr);
        if (p != nullptr) {
          EXPECT_STREQ(p, q);
        }
        break;
      }
      case EXPRMSH_IP_LIST: {
        auto* p = static_cast<const ZarnIPList*>(x);
        auto* q = static_cast<const ZarnIPList*>(y);
        EXPECT_EQ(p->count, q->count);
        // Entries are compared whole, including address bytes that IPv4 does not use, so the
        // reader must hand them over as zero.
        EXPECT_TRUE(SameBytes(p->entries, q->entries, p->count * sizeof(ZarnIPEntry)));
        break;
      }
      case EXPRMSH_CUSTOM:
        EXPECT_TRUE(SameCustom(d, x, y));
        break;
      default:
        ADD_FAILURE() << "type " << d->type;
    }
  }
}

struct Table {
  const char* name;
  const ExprMshFieldDesc* desc;
  size_t size;
  // True for records written as a list of name and value pairs, false for those written as values
  // by position. It also decides whether Fill sets presence flags.
  bool attributes;
  // Expected number of entries without the terminator. It has to be changed together with the
  // table, which makes a dropped or doubled row visible.
  uint32_t numFields;
};
// The tests below walk this list, so a table added here gets the count, round trip, array and
// truncation checks. The empty table has size 1 because a size of 0 would select the single-record
// form in MarshalTwice. The table with the field types appears twice, once for each written form.
const Table kTables[] = {
    {"ZarnConfigurationPolicy", zarnConfigurationPolicyFields, sizeof(ZarnConfigurationPolicy),
     true, 63},
    {"ZarnComponentPolicy", zarnComponentPolicyFields, sizeof(ZarnComponentPolicy), true, 38},
    {"ZarnConfigurationPolicyState", zarnConfigurationPolicyStateFields,
     sizeof(ZarnConfigurationPolicyState), false, 11},
    {"ZarnFormatVersion", zarnFormatVersionFields, sizeof(ZarnFormatVersion), false, 1},
    {"ZarnPlaceholder", zarnPlaceholderFields, sizeof(ZarnPlaceholder), false, 1},
    {"ZarnFlags", zarnFlagsFields, sizeof(ZarnFlags), false, 1},
    {"ZarnHostName", zarnHostNameFields, sizeof(ZarnHostName), false, 1},
    {"ZarnHealthStatus", zarnHealthStatusFields, sizeof(ZarnHealthStatus), false, 3},
    {"ZarnNetInterfaceEntry", zarnNetInterfaceEntryFields, sizeof(ZarnNetInterfaceEntry), false,
     10},
    {"empty", zarnEmptyFields, 1, false, 0},
    {"every type as a structure", kAllTypesFields, sizeof(AllTypes), false, 30},
    {"every type as attributes", kAllTypesFields, sizeof(AllTypes), true, 30},
    {"special handlers", kSpecialsFields, sizeof(Specials), false, 5},
};

// Zeroed, suitably aligned room for `n` records of a table.
std::vector<uint64_t> Room(const Table& t, uint32_t n = 1) {
  // Rounds the bytes up to whole 8-byte words and adds a spare one: a record of 1 byte gets (1 +
  // 7) / 8 + 1 = 2 words. Using uint64_t gives the alignment that the records' widest fields need.
  return std::vector<uint64_t>((t.size * n + 7) / 8 + 1, 0);
}

TEST(ExprMarshalTest, TheTablesHaveTheirFields) {
  for (const Table& t : kTables) {
    EXPECT_EQ(NumFields(t.desc), t.numFields) << t.name;
  }
  for (uint32_t i = 0; i < EXPRMSH_NUM_TYPES; i++) {
    // The type table is indexed directly by type number, so a row out of place would send a field
    // to another type's handlers.
    EXPECT_EQ(exprMshTypeTable[i].type, i);
    EXPECT_NE(exprMshTypeTable[i].marshal, nullptr);
    EXPECT_NE(exprMshTypeTable[i].unmarshal, nullptr);
    EXPECT_NE(exprMshTypeTable[i].isZero, nullptr);
  }
}

TEST(ExprMarshalTest, EveryTableFullyPopulatedRoundTrips) {
  LogCapture quiet;  // the first passes and the refusals are logged
  for (const Table& t : kTables) {
    SCOPED_TRACE(t.name);
    Storage st;
    std::vector<uint64_t> source = Room(t);
    // The presence flags are set for attribute tables only. A structure has no place for them on
    // the wire, and the comparison expects them to come back unchanged.
    Fill(t.desc, source.data(), 1, t.attributes, &st);
    std::vector<uint8_t> e = MarshalTwice(t.attributes, t.desc, source.data());

    CountingAlloc counting;
    std::vector<uint64_t> target = Room(t);
    // Must come before the unmarshal: the mirror count and the caller-owned entries are inputs to
    // the readers, not results.
    Prepare(t.desc, source.data(), target.data(), &st);
    ASSERT_EQ(Unmarshal(t.attributes, &counting.alloc, t.desc, e, target.data()), TSK_OK)
        << Text(e);
    ExpectSame(t.desc, source.data(), target.data());
    // Written again, the same bytes.
    EXPECT_EQ(MarshalTwice(t.attributes, t.desc, target.data()), e);
    // The target is freed through the counting allocator that supplied its memory, and after its
    // last use by the second marshal. The source below was filled with malloc memory, so it goes
    // to the default allocator.
    ExprMsh_DeallocStructure(&counting.alloc, t.desc, target.data());
    EXPECT_EQ(counting.live, 0);
    ExprMsh_DeallocStructure(&exprDefaultAlloc, t.desc, source.data());
  }
}

TEST(ExprMarshalTest, EveryTableAsAnArrayRoundTrips) {
  LogCapture quiet;  // the first passes and the refusals are logged
  constexpr uint32_t kCount = 3;
  for (const Table& t : kTables) {
    SCOPED_TRACE(t.name);
    Storage st;
    std::vector<uint64_t> source = Room(t, kCount);
    auto* src = reinterpret_cast<uint8_t*>(source.data());
    for (uint32_t i = 0; i < kCount; i++) {
      // Seeds 2, 3 and 4 give the records different contents, so an element read into the wrong
      // slot does not compare equal.
      Fill(t.desc, src + i * t.size, static_cast<int>(i) + 2, t.attributes, &st);
    }
    // Writing is checked for each table, including those that are not read back below.
    std::vector<uint8_t> e = MarshalTwice(t.attributes, t.desc, src, t.size, kCount);

    CountingAlloc counting;
    std::vector<uint64_t> target = Room(t, kCount);
    auto* dst = reinterpret_cast<uint8_t*>(target.data());
    // On input this is the capacity of the target array, on output the number of elements read.
    uint32_t count = kCount;
    // The reader zeroes each element, so fields whose counts a reader sets
    // beforehand (mirrors, caller-owned tuples) are read singly only.
    bool needsPrepare = false;
    for (const ExprMshFieldDesc* d = t.desc; d->name != nullptr; d++) {
      needsPrepare |= d->type == EXPRMSH_RAID1_READ_WEIGHTS || d->type == EXPRMSH_CUSTOM;
    }
    // The interface entry has custom fields as well, but Prepare has no work for it, so it can be
    // read as an array. For the other tables the test ends after writing, and the source still has
    // to be freed before going on.
    if (needsPrepare && t.desc != zarnNetInterfaceEntryFields) {
      ExprMsh_DeallocStructureArray(&exprDefaultAlloc, t.desc, t.size, src, kCount);
      continue;
    }
    const TSK_ReturnStatus status =
        t.attributes ? ExprMsh_UmshSingleAttributeListArray(&counting.alloc, t.desc, e.data(),
                                                            static_cast<uint32_t>(e.size()), t.size,
                                                            dst, &count)
                     : ExprMsh_UmshSingleStructureArray(&counting.alloc, t.desc, e.data(),
                                                        static_cast<uint32_t>(e.size()), t.size,
                                                        dst, &count);
    ASSERT_EQ(status, TSK_OK) << Text(e);
    ASSERT_EQ(count, kCount);
    for (uint32_t i = 0; i < kCount; i++) {
      ExpectSame(t.desc, src + i * t.size, dst + i * t.size);
    }
    ExprMsh_DeallocStructureArray(&counting.alloc, t.desc, t.size, dst, count);
    EXPECT_EQ(counting.live, 0);
    ExprMsh_DeallocStructureArray(&exprDefaultAlloc, t.desc, t.size, src, kCount);
  }
}

// Every prefix of a fully populated expression fails and leaves nothing
// allocated, whatever field it cuts through.
TEST(ExprMarshalTest, TruncatedInputFailsWithNothingAllocated) {
  LogCapture quiet;  // the first passes and the refusals are logged
  for (const Table& t : kTables) {
    SCOPED_TRACE(t.name);
    Storage st;
    std::vector<uint64_t> source = Room(t);
    Fill(t.desc, source.data(), 1, t.attributes, &st);
    const std::vector<uint8_t> e = MarshalTwice(t.attributes, t.desc, source.data());
    // Cuts at multiples of 8, from the empty input up to the last one below the full length. The
    // full length is left out because it would succeed.
    for (size_t n = 0; n < e.size(); n += 8) {
      std::vector<uint8_t> cut(e.begin(), e.begin() + n);
      // A new counter and a new target for each cut keep one failure from influencing the next.
      // Nothing is deallocated after the call, so the unmarshal itself must have freed what it
      // allocated before it failed.
      CountingAlloc counting;
      std::vector<uint64_t> target = Room(t);
      Prepare(t.desc, source.data(), target.data(), &st);
      EXPECT_NE(Unmarshal(t.attributes, &counting.alloc, t.desc, cut, target.data()), TSK_OK) << n;
      EXPECT_EQ(counting.live, 0) << n;
    }
    ExprMsh_DeallocStructure(&exprDefaultAlloc, t.desc, source.data());
  }
}

// ---------------------------------------------------------------------------
// Attribute lists.

struct PolicyHolder {
  // Starts zeroed, so pointers are null and flags are clear. The destructor frees through the
  // default allocator, so a string or list placed in here must be null or come from that
  // allocator.
  ZarnConfigurationPolicy p = {};
  ~PolicyHolder() {
    ExprMsh_DeallocStructure(&exprDefaultAlloc, zarnConfigurationPolicyFields, &p);
  }
  std::string Marshal() { return Text(MarshalTwice(true, zarnConfigurationPolicyFields, &p)); }
  // Reads on top of what p already holds, without clearing it first. Several calls on one holder
  // therefore accumulate, which some tests rely on.
  TSK_ReturnStatus From(const std::string& text) {
    return Unmarshal(true, &exprDefaultAlloc, zarnConfigurationPolicyFields, Bin(text), &p);
  }
};

TEST(ExprMarshalTest, OnlyWhatIsSetOrFlaggedIsWritten) {
  struct Case {
    const char* what;
    void (*set)(ZarnConfigurationPolicy*);
    const char* text;
  };
  // A field is written when its value is non-zero or its flag equals EXPRMSH_PRESENT. A flag of 2
  // does not count as set, so a zero stripeWidth with that flag gives "()".
  const Case cases[] = {
      {"nothing", [](ZarnConfigurationPolicy*) {}, "()"},
      {"stripeWidth alone",
       [](ZarnConfigurationPolicy* p) {
         p->stripeWidth = 2;
         p->isSet.stripeWidth = EXPRMSH_PRESENT;
       },
       "((\"stripeWidth\" 2))"},
      {"a value without its flag", [](ZarnConfigurationPolicy* p) { p->iopsLimit = 9; },
       "((\"iopsLimit\" 9))"},
      {"zero with its flag",
       [](ZarnConfigurationPolicy* p) { p->isSet.hostFailuresToTolerate = EXPRMSH_PRESENT; },
       "((\"hostFailuresToTolerate\" 0))"},
      {"zero without its flag", [](ZarnConfigurationPolicy* p) { p->isSet.stripeWidth = 2; }, "()"},
      {"an empty string with its flag",
       [](ZarnConfigurationPolicy* p) { p->isSet.replicaPreference = EXPRMSH_PRESENT; },
       "((\"replicaPreference\" \"\"))"},
      {"table order",
       [](ZarnConfigurationPolicy* p) {
         // Assigned in a different order from the expected text, which follows the table. A range
         // with equal bounds, {7, 7}, is written as one value, and the UUID text shows the word 1
         // as 01000000 because it follows the bytes in memory.
         p->imageUuid.words[0] = 1;
         p->proportionalCapacity = {0, 100};
         p->qoltProfileGenerationNumber = -3;
         p->readLatency = {7, 7};
       },
       "((\"readLatency\" 7ul) (\"proportionalCapacity\" (0 100)) "
       "(\"qoltProfileGenerationNumber\" -3l) "
       "(\"imageUuid\" {01000000-0000-0000-0000-000000000000}))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PolicyHolder h;
    c.set(&h.p);
    EXPECT_EQ(h.Marshal(), c.text);
  }
}

TEST(ExprMarshalTest, ReadingSetsWhatIsListedAndLeavesTheRest) {
  PolicyHolder h;
  h.p.hostFailuresToTolerate = 7;
  h.p.iopsLimit = 5;
  // A marker that the reader would not write itself, so finding 4 afterwards proves that the flag
  // of an unlisted attribute was left alone.
  h.p.isSet.iopsLimit = 4;
  ASSERT_EQ(h.From("((\"stripeWidth\" 2))"), TSK_OK);
  EXPECT_EQ(h.p.stripeWidth, 2u);
  EXPECT_EQ(h.p.isSet.stripeWidth, EXPRMSH_PRESENT);
  EXPECT_EQ(h.p.hostFailuresToTolerate, 7u);
  EXPECT_EQ(h.p.isSet.hostFailuresToTolerate, 0);
  EXPECT_EQ(h.p.iopsLimit, 5u);
  EXPECT_EQ(h.p.isSet.iopsLimit, 4);

  // An empty string reads as none, and attributes out of table order are found.
  ASSERT_EQ(h.From("((\"replicaPreference\" \"\") (\"readOPS\" 3) (\"CSN\" 9ul))"), TSK_OK);
  EXPECT_EQ(h.p.replicaPreference, nullptr);
  EXPECT_EQ(h.p.isSet.replicaPreference, EXPRMSH_PRESENT);
  // A single value sets both bounds of a range, so 3 reads as the range from 3 to 3.
  EXPECT_EQ(h.p.readOPS.low, 3u);
  EXPECT_EQ(h.p.readOPS.high, 3u);
  EXPECT_EQ(h.p.CSN, 9u);
  // A repeated string attribute keeps the last and leaks nothing (ASan).
  ASSERT_EQ(h.From("((\"locality\" \"a\") (\"locality\" \"bb\"))"), TSK_OK);
  EXPECT_STREQ(h.p.locality, "bb");
}

TEST(ExprMarshalTest, UnknownAttributesAreSkippedAndTheirWarningThrottled) {
  {
    LogCapture log;
    // The count belongs to the process and not to a reader, so earlier tests have already raised
    // it. Starting from a known number makes the expected log lines predictable.
    ExprMsh_SetUnknownAttributeCountForTest(0);
    PolicyHolder h;
    ASSERT_EQ(h.From("((\"stripeWidth\" 2) (\"bogus\" (1 (2 3)) \"x\") "
                     "(\"hostFailuresToTolerate\" 1))"),
              TSK_OK);
    EXPECT_EQ(h.p.stripeWidth, 2u);
    // This attribute stands after the unknown one. It is found only if the nested lists of the
    // unknown attribute were skipped to their very end.
    EXPECT_EQ(h.p.hostFailuresToTolerate, 1u);
    EXPECT_EQ(LogCapture::Lines(),
              std::vector<std::string>{"exprmsh: Found an unknown attribute bogus, size 6\n"});
  }
  struct Case {
    uint64_t before;  // unknown attributes seen before
    int reads;
    size_t logged;
  };
  // Warnings thin out as the count grows. From 98, three more attributes give two lines; the 200
  // from number 101 to 300 also give two; and the three from 9999 to 10001 give one.
  const Case cases[] = {
      {0, 1, 1}, {98, 3, 2}, {100, 200, 2}, {9998, 3, 1}, {999998, 3, 1}, {1999999, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    std::string text = "(";
    for (int i = 0; i < c.reads; i++) {
      text += "(\"unknown\" 1)";
    }
    text += ")";
    LogCapture log;
    ExprMsh_SetUnknownAttributeCountForTest(c.before);
    PolicyHolder h;
    ASSERT_EQ(h.From(text), TSK_OK);
    EXPECT_EQ(LogCapture::Lines().size(), c.logged);
    // The count rises with each unknown attribute, whether or not it was logged.
    EXPECT_EQ(ExprMsh_UnknownAttributeCount(), c.before + c.reads);
  }
}

TEST(ExprMarshalTest, MalformedAttributeListsAreRefused) {
  const char* cases[] = {
      "7",                                                        // no list
      "(7)",                                                      // an attribute that is no list
      "((7 1))",                                                  // a name that is no string
      "((\"stripeWidth\"))",                                      // no value
      "((\"stripeWidth\" 1 2))",                                  // a value too many
      "((\"stripeWidth\" -1i))",                                  // the wrong type
      "((\"stripeWidth\" (1 2)))",                                // a list where a value is due
      "((\"affinity\" {00000000-0000-0000-0000-000000000001}))",  // a UUID, not a UUID array
      "((\"readOPS\" (1 2 3)))",                                  // a range of three
      "((\"locality\" \"a\") (\"stripeWidth\"))",                 // what was read is freed again
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    PolicyHolder h;
    EXPECT_EQ(h.From(c), TSK_BAD_PARAM);
    // In the last case "a" has been read before the error. The reader must free it and also reset
    // the pointer, otherwise the holder's destructor would free the same string again.
    EXPECT_EQ(h.p.locality, nullptr);
  }
  // Trailing bytes after the element: an extra token.
  std::vector<uint8_t> e = Bin("((\"locality\" \"a\"))");
  const std::vector<uint8_t> more = Bin("7");
  // Two complete expressions end to end. The first is valid by itself, so the refusal comes from
  // the leftover token alone.
  e.insert(e.end(), more.begin(), more.end());
  LogCapture log;
  PolicyHolder h;
  EXPECT_EQ(Unmarshal(true, &exprDefaultAlloc, zarnConfigurationPolicyFields, e, &h.p),
            TSK_BAD_PARAM);
  EXPECT_TRUE(
      LogCapture::Contains("exprmsh: Extra token of type 5 found at end of input for T.\n"));
  // The complete first expression had already set the string, so this also covers undoing a read
  // at the very end.
  EXPECT_EQ(h.p.locality, nullptr);
}

// ---------------------------------------------------------------------------
// Types.

TEST(ExprMarshalTest, RangesAreOneValueOrAnOrderedPair) {
  struct Case {
    uint32_t low, high;
    TSK_ReturnStatus status;
    const char* text;
  };
  const Case cases[] = {
      {5, 5, TSK_OK, "((\"readOPS\" 5))"},
      {5, 9, TSK_OK, "((\"readOPS\" (5 9)))"},
      {0, 0xffffffff, TSK_OK, "((\"readOPS\" (0 4294967295)))"},
      {9, 5, TSK_BAD_PARAM, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.low);
    LogCapture log;
    PolicyHolder h;
    h.p.readOPS = {c.low, c.high};
    uint32_t length = 0;
    EXPECT_EQ(
        ExprMsh_MshSingleAttributeList(zarnConfigurationPolicyFields, "P", &h.p, &length, nullptr),
        c.status == TSK_OK ? TSK_BUFFER_TOO_SMALL : c.status);
    if (c.status != TSK_OK) {
      EXPECT_TRUE(LogCapture::Contains(
          "exprmsh:  Property readOPS: lower bounds of range larger than upper bounds.\n"));
      continue;
    }
    EXPECT_EQ(h.Marshal(), c.text);
    // A fresh holder, so that the bounds can only come from the text and not from the record that
    // was written.
    PolicyHolder back;
    ASSERT_EQ(back.From(c.text), TSK_OK);
    EXPECT_EQ(back.p.readOPS.low, c.low);
    EXPECT_EQ(back.p.readOPS.high, c.high);
  }
  // Read back, the pair must be ordered; the comparison is unsigned.
  const struct {
    const char* text;
    TSK_ReturnStatus status;
  } reads[] = {
      {"((\"readOPS\" (9 5)))", TSK_BAD_PARAM},
      {"((\"readLatency\" (9ul 5ul)))", TSK_BAD_PARAM},
      {"((\"readLatency\" (1ul 18446744073709551615ul)))", TSK_OK},
  };
  // The largest u64 would be -1 as a signed number, and a range from 1 to -1 would be refused.
  // That it reads well shows the unsigned comparison.
  for (const auto& r : reads) {
    SCOPED_TRACE(r.text);
    LogCapture log;
    PolicyHolder h;
    EXPECT_EQ(h.From(r.text), r.status);
    if (r.status != TSK_OK) {
      // The refused cases name different properties, so the message is matched only up to the
      // name.
      EXPECT_TRUE(
          LogCapture::Contains("exprmsh:  Upper bound of range lower than lower range "
                               "for property "));
    }
  }
}

// One-field structures of a given type read from a given text.
template <typename T>
struct One {
  // Initialised to zero or null, and the sole member, so it lies at offset 0, where the test
  // tables expect their field.
  T value{};
};
// Reads one value through a table made for the call: a single row of the given type at offset 0,
// then the terminator. The text has to be a list with one element, as in "(7)". The expression
// buffer ends with this call, so a pointer into it must not be followed afterwards.
template <typename T>
TSK_ReturnStatus ReadOne(uint32_t type, const std::string& text, One<T>* out,
                         const ExprMshAllocator* alloc = &exprDefaultAlloc) {
  const ExprMshFieldDesc desc[] = {{type, 0, 0, "value", nullptr, nullptr, nullptr, nullptr, 0},
                                   {0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0}};
  const std::vector<uint8_t> e = Bin(text);
  return ExprMsh_UmshSingleStructure(alloc, desc, e.data(), static_cast<uint32_t>(e.size()), "One",
                                     out);
}

TEST(ExprMarshalTest, TypesReadWhatTheirWireFormAllows) {
  struct Case {
    const char* what;
    // Folds the check of the value into the status: TSK_FAILURE means that the read succeeded with
    // a wrong value, while TSK_BAD_PARAM comes from the reader itself.
    TSK_ReturnStatus (*read)();
    TSK_ReturnStatus status;
  };
  const Case cases[] = {
      {"bool from any non-zero",
       [] {
         One<bool> o;
         TSK_ReturnStatus s = ReadOne(EXPRMSH_BOOL, "(7)", &o);
         // Any non-zero number becomes true, here 7.
         return s == TSK_OK && o.value ? TSK_OK : TSK_FAILURE;
       },
       TSK_OK},
      {"MAC of 5 bytes",
       [] {
         One<ZarnMacAddr> o;
         return ReadOne(EXPRMSH_MAC, "(x\"0102030405\")", &o);
       },
       TSK_BAD_PARAM},
      {"MAC of 6 bytes",
       [] {
         One<ZarnMacAddr> o;
         TSK_ReturnStatus s = ReadOne(EXPRMSH_MAC, "(x\"010203040506\")", &o);
         return s == TSK_OK && o.value.bytes[5] == 6 ? TSK_OK : TSK_FAILURE;
       },
       TSK_OK},
      {"IPv4 bytes in memory order",
       [] {
         One<ZarnIPv4Addr> o;
         TSK_ReturnStatus s = ReadOne(EXPRMSH_IPV4, "(ip4:192.0.2.1)", &o);
         // Checking the first and the last byte rules out a swapped address, which would give 1
         // and 192.
         return s == TSK_OK && o.value.bytes[0] == 192 && o.value.bytes[3] == 1 ? TSK_OK
                                                                                : TSK_FAILURE;
       },
       TSK_OK},
      {"an empty byte array is none",
       [] {
         One<ZarnUint8Array> o;
         TSK_ReturnStatus s = ReadOne(EXPRMSH_UINT8_ARRAY, "(x\"\")", &o);
         // No block is kept for zero bytes, so there is nothing to free in this case.
         return s == TSK_OK && o.value.bytes == nullptr && o.value.length == 0 ? TSK_OK
                                                                               : TSK_FAILURE;
       },
       TSK_OK},
      {"an empty UUID array is none",
       [] {
         One<ZarnConfigUuidList> o;
         TSK_ReturnStatus s = ReadOne(EXPRMSH_UUID_LIST, "([])", &o);
         return s == TSK_OK && o.value.uuids == nullptr && o.value.count == 0 ? TSK_OK
                                                                              : TSK_FAILURE;
       },
       TSK_OK},
      {"an empty string is none in the buffer too",
       [] {
         One<const char*> o;
         // Starts as a non-null pointer, so the null at the end must have been written by the
         // reader.
         o.value = "x";
         TSK_ReturnStatus s = ReadOne(EXPRMSH_STRING_REF, "(\"\")", &o);
         return s == TSK_OK && o.value == nullptr ? TSK_OK : TSK_FAILURE;
       },
       TSK_OK},
      {"i32 where u32 is due",
       [] {
         One<uint32_t> o;
         // Integer types are not converted into each other, so a signed 32-bit value is refused by
         // an unsigned field.
         return ReadOne(EXPRMSH_UINT32, "(-1i)", &o);
       },
       TSK_BAD_PARAM},
      {"u64 where a pair is due",
       [] {
         One<ExprMshUint64Pair> o;
         // A range accepts a single value for both of its bounds; a pair needs its two values in a
         // list.
         return ReadOne(EXPRMSH_UINT64_PAIR, "(1ul)", &o);
       },
       TSK_BAD_PARAM},
      {"a Kesh address",
       [] {
         One<uint64_t> o;
         TSK_ReturnStatus s = ReadOne(EXPRMSH_KESH_PBA, "(pba:77)", &o);
         return s == TSK_OK && o.value == 77 ? TSK_OK : TSK_FAILURE;
       },
       TSK_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.read(), c.status);
  }
}

TEST(ExprMarshalTest, Raid1WeightsFillUpToTheMirrorCount) {
  // Set in the target before the read, as the weights reader expects.
  struct Case {
    uint32_t mirrors;
    const char* text;
    TSK_ReturnStatus status;
    uint32_t mirrorsAfter;
    std::vector<uint32_t> weights;
  };
  // With 3 mirrors the weights 4 and 5 become 4, 5, 0. With 1 mirror the same list is too long and
  // is refused. An empty list is accepted but drops the count to 0 and leaves no array. In the
  // last row the second weight has the wrong type, so the first is thrown away too.
  const Case cases[] = {
      {3, "((4 5))", TSK_OK, 3, {4, 5, 0}},   {2, "((4 5))", TSK_OK, 2, {4, 5}},
      {1, "((4 5))", TSK_BAD_PARAM, 0, {}},   {3, "(())", TSK_OK, 0, {}},
      {3, "((4 5ul))", TSK_BAD_PARAM, 0, {}},
  };
  const ExprMshFieldDesc desc = {
      EXPRMSH_RAID1_READ_WEIGHTS, 0, 0, "w", nullptr, nullptr, nullptr, nullptr, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CountingAlloc counting;
    One<ExprMshRaid1ReadWeights> o;
    o.value.numMirrors = c.mirrors;
    EXPECT_EQ(ReadOne(EXPRMSH_RAID1_READ_WEIGHTS, c.text, &o, &counting.alloc), c.status);
    EXPECT_EQ(o.value.numMirrors, c.mirrorsAfter);
    // An ASSERT, because the loop below would follow a null pointer if the array were missing.
    ASSERT_EQ(o.value.weights != nullptr, !c.weights.empty());
    for (size_t i = 0; i < c.weights.size(); i++) {
      EXPECT_EQ(o.value.weights[i], c.weights[i]);
    }
    // Called straight from the type table, because ReadOne leaves the value to its caller. It must
    // also cope with the rows that end without an array.
    exprMshTypeTable[EXPRMSH_RAID1_READ_WEIGHTS].free(&counting.alloc, &desc, &o);
    EXPECT_EQ(counting.live, 0);
  }
  // All-zero weights are not written in an attribute list and drop the count.
  ExprMshRaid1ReadWeights w = {2, nullptr};
  uint32_t zeros[2] = {0, 0};
  w.weights = zeros;
  // This call changes its argument: finding only zeroes, it sets numMirrors to 0. The check of the
  // count therefore has to follow it.
  EXPECT_TRUE(exprMshTypeTable[EXPRMSH_RAID1_READ_WEIGHTS].isZero(&desc, &w));
  EXPECT_EQ(w.numMirrors, 0u);
}

// ---------------------------------------------------------------------------
// Structures and arrays.

TEST(ExprMarshalTest, StructureListsShorterOrLongerThanTheTable) {
  struct Case {
    const char* text;
    TSK_ReturnStatus status;
    // Expected contents after the call, also for failures. The record starts as 11, 22, 33, so an
    // unchanged number shows a field that was not reached.
    ZarnHealthStatus after;
  };
  // A short list leaves the remaining fields as they were, and extra elements at the end of the
  // list are skipped. In "(7 8 9)" the second value is a u32 where a u64 is due, so 7 has been
  // stored when the read fails and 22 and 33 stay.
  const Case cases[] = {
      {"(7)", TSK_OK, {7, 22, 33}},
      {"()", TSK_OK, {11, 22, 33}},
      {"(7 8ul 9)", TSK_OK, {7, 8, 9}},
      {"(7 8ul 9 10 (1 (2)) \"x\")", TSK_OK, {7, 8, 9}},
      {"(7 8 9)", TSK_BAD_PARAM, {7, 22, 33}},
      {"(7 8ul 9) 5", TSK_BAD_PARAM, {7, 8, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ZarnHealthStatus h = {11, 22, 33};
    std::vector<uint8_t> e;
    // The case with a token behind the list is put together from two conversions. Its three values
    // are read before the extra token is noticed, so the record has changed although the status is
    // an error.
    if (std::string(c.text).find(") 5") != std::string::npos) {
      e = Bin("(7 8ul 9)");
      const std::vector<uint8_t> more = Bin("5");
      e.insert(e.end(), more.begin(), more.end());
    } else {
      e = Bin(c.text);
    }
    EXPECT_EQ(Unmarshal(false, &exprDefaultAlloc, zarnHealthStatusFields, e, &h), c.status);
    EXPECT_EQ(h.healthFlags, c.after.healthFlags);
    EXPECT_EQ(h.timestamp, c.after.timestamp);
    EXPECT_EQ(h.healthReason, c.after.healthReason);
  }
}

TEST(ExprMarshalTest, ArraysMustFitTheirCapacity) {
  struct Case {
    const char* text;
    uint32_t capacity;
    TSK_ReturnStatus status;
    // Elements read on success and 0 on failure, even if some elements had been read by then.
    uint32_t count;
  };
  const Case cases[] = {
      {"((1) (2) (3))", 2, TSK_BUFFER_TOO_SMALL, 0},
      {"((1) (2) (3))", 3, TSK_OK, 3},
      {"((1) (2) (3))", 4, TSK_OK, 3},
      {"()", 2, TSK_OK, 0},
      {"((1) 2)", 2, TSK_BAD_PARAM, 0},
      {"((1) (2ul))", 2, TSK_BAD_PARAM, 0},
      {"7", 2, TSK_BAD_PARAM, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Four slots cover the largest capacity in the table, and the count passed in decides how many
    // of them the reader may use.
    ZarnFormatVersion v[4] = {};
    uint32_t count = c.capacity;
    const std::vector<uint8_t> e = Bin(c.text);
    EXPECT_EQ(
        ExprMsh_UmshSingleStructureArray(&exprDefaultAlloc, zarnFormatVersionFields, e.data(),
                                         static_cast<uint32_t>(e.size()), sizeof v[0], v, &count),
        c.status);
    EXPECT_EQ(count, c.count);
    if (c.status == TSK_OK && c.count == 3) {
      EXPECT_EQ(v[2].zarnFormatVersion, 3u);
    }
  }
  // Attribute lists alike, with what was read freed when the array overflows.
  CountingAlloc counting;
  // Room for two lists while the input holds three. The strings "a" and "b" are read before the
  // third list is found not to fit.
  ZarnConfigurationPolicy p[2] = {};
  uint32_t count = 2;
  const std::vector<uint8_t> e =
      Bin("(((\"locality\" \"a\")) ((\"locality\" \"b\")) ((\"locality\" \"c\")))");
  EXPECT_EQ(
      ExprMsh_UmshSingleAttributeListArray(&counting.alloc, zarnConfigurationPolicyFields, e.data(),
                                           static_cast<uint32_t>(e.size()), sizeof p[0], p, &count),
      TSK_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(counting.live, 0);
  // Shows that something had been allocated, without which the zero in live would prove nothing.
  EXPECT_GT(counting.calls, 0);
}

TEST(ExprMarshalTest, ABufferTooSmallReportsTheSizeNeeded) {
  ZarnHealthStatus h = {1, 2, 3};
  uint32_t need = 0;
  ASSERT_EQ(ExprMsh_MshSingleStructure(zarnHealthStatusFields, "H", &h, &need, nullptr),
            TSK_BUFFER_TOO_SMALL);
  // Eight bytes short of the need, so writing starts with a real buffer and runs out of room.
  std::vector<uint8_t> small(need - 8);
  uint32_t length = static_cast<uint32_t>(small.size());
  LogCapture log;
  EXPECT_EQ(ExprMsh_MshSingleStructure(zarnHealthStatusFields, "H", &h, &length, small.data()),
            TSK_BUFFER_TOO_SMALL);
  // Despite the error the length holds the full need, 8 more than was passed in, so a caller can
  // allocate that much and try again.
  EXPECT_EQ(length, need);
  EXPECT_TRUE(LogCapture::Contains("exprmsh: Error building expression for H: "));
}

// ---------------------------------------------------------------------------
// Special handlers.

TEST(ExprMarshalTest, NetworkTypeThreeIsRefusedBothWays) {
  {
    LogCapture log;
    ZarnNetInterfaceEntry n = {};
    // A type that is neither IPv4 nor IPv6, so there is no way to tell which member of the address
    // union is in use.
    n.networkType.networkType = 3;
    uint32_t length = 0;
    EXPECT_EQ(ExprMsh_MshSingleStructure(zarnNetInterfaceEntryFields, "NetInterfaceEntry", &n,
                                         &length, nullptr),
              TSK_BAD_PARAM);
    EXPECT_TRUE(LogCapture::Contains(
        "exprmsh: Unkown network type encountered during marshalling NetInterfaceEntry: 3.\n"));
  }
  LogCapture log;
  ZarnNetInterfaceEntry n = {};
  // The first two elements, the type and the list of four addresses, belong to one table row: its
  // custom handler takes both. That is why 11 elements serve a table of 10 fields.
  const std::vector<uint8_t> e =
      Bin("(3 (ip4:10.0.0.1 ip4:255.0.0.0 ip4:10.0.0.2 ip4:10.0.0.3) 1 2 3 4ul x\"010203040506\" "
          "ip6:::1 ip6:::2 () 5ul)");
  EXPECT_EQ(Unmarshal(false, &exprDefaultAlloc, zarnNetInterfaceEntryFields, e, &n), TSK_BAD_PARAM);
  EXPECT_TRUE(LogCapture::Contains(
      "exprmsh: Unkown network type encountered during unmarshalling NetInterfaceEntry: 3.\n"));
  // The same with type 1 reads.
  std::vector<uint8_t> good = e;
  good[4] = 1;  // the folded first value's u32 field
  ZarnNetInterfaceEntry ok = {};
  ASSERT_EQ(Unmarshal(false, &exprDefaultAlloc, zarnNetInterfaceEntryFields, good, &ok), TSK_OK);
  EXPECT_EQ(ok.networkType.addrs.v4.subnetMask.bytes[0], 255);
  // The last element landing in the last field shows that the handlers before it consumed exactly
  // their own elements.
  EXPECT_EQ(ok.trafficTypeMask, 5u);
}

TEST(ExprMarshalTest, InterfaceAddressesKeepTheFirstEight) {
  std::string list = "(";
  for (int i = 0; i < 10; i++) {
    list += i % 2 == 0 ? " ip4:10.0.0." + std::to_string(i) : " ip6:fe80::" + std::to_string(i);
  }
  list += ")";
  One<ZarnNetInterfaceIpAddresses> o;
  const ExprMshFieldDesc desc[] = {
      {EXPRMSH_CUSTOM, 0, 0, "numIpAddresses", ExprMsh_MshNetInterfaceEntryIpAddresses,
       ExprMsh_UmshNetInterfaceEntryIpAddresses, nullptr, nullptr, 0},
      {0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0}};
  // The outer parentheses are the structure and its single element is the address list.
  std::vector<uint8_t> e = Bin("(" + list + ")");
  ASSERT_EQ(ExprMsh_UmshSingleStructure(&exprDefaultAlloc, desc, e.data(),
                                        static_cast<uint32_t>(e.size()), "I", &o),
            TSK_OK);
  // Two of the ten addresses do not fit. They are dropped without an error, and the count is the
  // number that was kept.
  EXPECT_EQ(o.value.numIpAddresses, 8u);
  EXPECT_EQ(o.value.ipAddresses[6].isIPv6, 0);
  EXPECT_EQ(o.value.ipAddresses[6].addr[3], 6);
  EXPECT_EQ(o.value.ipAddresses[7].isIPv6, 1);
  // An element that is not an address is an error, unlike surplus addresses.
  e = Bin("((ip4:10.0.0.1 7))");
  EXPECT_EQ(ExprMsh_UmshSingleStructure(&exprDefaultAlloc, desc, e.data(),
                                        static_cast<uint32_t>(e.size()), "I", &o),
            TSK_BAD_PARAM);
}

// A count from the wire sizes nothing unless the list holds that many.
TEST(ExprMarshalTest, CountsAboveTheirListAreRefusedBeforeAllocating) {
  const ExprMshFieldDesc ipList[] = {
      {EXPRMSH_IP_LIST, 0, 0, "ips", nullptr, nullptr, nullptr, nullptr, 0},
      {0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0}};
  // The owner list needs its dealloc handler in the row, since the reader allocates the entries.
  // The IP list gets the same service from its type.
  const ExprMshFieldDesc owners[] = {
      {EXPRMSH_CUSTOM, 0, 0, "owners", ExprMsh_MshCgOwnerInterfaceList,
       ExprMsh_UmshCgOwnerInterfaceList, nullptr, ExprMsh_DeallocCgOwnerInterfaceList, 0},
      {0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0}};
  struct Case {
    const ExprMshFieldDesc* desc;
    const char* text;
    TSK_ReturnStatus status;
    uint32_t count;
  };
  // The number in front must match the list exactly: two addresses are refused with 3 and also
  // with 1. An owner takes two elements, an address and a number, so four elements are two owners
  // and three are refused.
  const Case cases[] = {
      {ipList, "((1000000000 (ip4:192.0.2.1 ip6:2001:db8::1)))", TSK_BAD_PARAM, 0},
      {ipList, "((3 (ip4:192.0.2.1 ip6:2001:db8::1)))", TSK_BAD_PARAM, 0},
      {ipList, "((1 (ip4:192.0.2.1 ip6:2001:db8::1)))", TSK_BAD_PARAM, 0},
      {ipList, "((2 (ip4:192.0.2.1 7)))", TSK_BAD_PARAM, 0},
      {ipList, "((2 (ip4:192.0.2.1 ip6:2001:db8::1)))", TSK_OK, 2},
      {ipList, "((0 ()))", TSK_OK, 0},
      {owners, "((1000000000 (ip4:192.0.2.1 7 ip6:2001:db8::1 8)))", TSK_BAD_PARAM, 0},
      {owners, "((3 (ip4:192.0.2.1 7 ip6:2001:db8::1 8)))", TSK_BAD_PARAM, 0},
      {owners, "((2 (ip4:192.0.2.1 7 ip6:2001:db8::1)))", TSK_BAD_PARAM, 0},
      {owners, "((2 (ip4:192.0.2.1 7 ip6:2001:db8::1 8)))", TSK_OK, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CountingAlloc counting;
    // One zeroed place serves both tables, since their single field is at offset 0. The descriptor
    // tells which member is in use.
    union {
      ZarnIPList ips;
      ZarnCgOwnerInterfaceList owners;
    } u = {};
    const std::vector<uint8_t> e = Bin(c.text);
    EXPECT_EQ(ExprMsh_UmshSingleStructure(&counting.alloc, c.desc, e.data(),
                                          static_cast<uint32_t>(e.size()), "L", &u),
              c.status);
    // Selects the rows that claim 1000000000 or 3 entries, more than the two their list holds. A
    // claim of that kind must fail on the length of the list alone, before memory is requested.
    const bool big = std::string(c.text).find("1000000000") != std::string::npos ||
                     std::string(c.text).find("((3 ") != std::string::npos;
    if (big) {
      EXPECT_EQ(counting.calls, 0);  // refused before any allocation
    }
    if (c.desc == ipList) {
      EXPECT_EQ(u.ips.count, c.count);
      if (c.count == 2) {
        EXPECT_EQ(u.ips.entries[0].isIPv6, 0);
        EXPECT_EQ(u.ips.entries[0].addr[0], 192);
        EXPECT_EQ(u.ips.entries[1].isIPv6, 1);
        // The address 2001:db8::1 begins with the byte 0x20, so the bytes are stored in the order
        // in which they are written.
        EXPECT_EQ(u.ips.entries[1].addr[0], 0x20);
      }
    } else {
      EXPECT_EQ(u.owners.count, c.count);
      if (c.count == 2) {
        // The number 8 follows the second address, so this checks that numbers stay with their own
        // owner.
        EXPECT_EQ(u.owners.entries[1].value, 8u);
      }
    }
    // Runs after refusals too, so a failed read has to leave a list that can be deallocated
    // without freeing anything twice.
    ExprMsh_DeallocStructure(&counting.alloc, c.desc, &u);
    EXPECT_EQ(counting.live, 0);
  }
}

TEST(ExprMarshalTest, FlatTuplesFillAtMostTheEntriesThereAre) {
  // Owned by the test. The reader writes into this array and is bound by the count of 2 set below.
  ZarnSlackSpaceResyncEntry entries[2] = {};
  One<ZarnSlackSpaceResyncBytesPerIntent> o;
  o.value = {2, entries};
  const ExprMshFieldDesc desc[] = {
      {EXPRMSH_CUSTOM, 0, 0, "slack", ExprMsh_MshSlackSpaceResyncBytesPerIntent,
       ExprMsh_UmshSlackSpaceResyncBytesPerIntent, nullptr, nullptr, 0},
      {0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0}};
  // Nine values are three tuples of three. The first two fill the entries, the third has no slot
  // and is left out, and the read still succeeds.
  std::vector<uint8_t> e = Bin("((1 2 3ul 4 5 6ul 7 8 9ul))");
  ASSERT_EQ(ExprMsh_UmshSingleStructure(&exprDefaultAlloc, desc, e.data(),
                                        static_cast<uint32_t>(e.size()), "S", &o),
            TSK_OK);
  EXPECT_EQ(o.value.numEntries, 2u);
  // The second tuple is 4, 5, 6, so intent is 4 and bytes is 6.
  EXPECT_EQ(entries[1].intent, 4u);
  EXPECT_EQ(entries[1].bytes, 6u);
  // Two values do not complete a tuple, which is an error even though there is a free entry for
  // it.
  e = Bin("((1 2))");
  EXPECT_EQ(ExprMsh_UmshSingleStructure(&exprDefaultAlloc, desc, e.data(),
                                        static_cast<uint32_t>(e.size()), "S", &o),
            TSK_BAD_PARAM);
}

}  // namespace
