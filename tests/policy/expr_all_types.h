// A record with one field of every type of the marshalling layer's type
// table, and its field table (presence flags included), shared by the
// marshalling tests and the unmarshal fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kolm/policy/expr_marshal.h"

namespace expr_test {

// Plain fields hold their value, while uuids, weights, bytes, string and ips own memory that is
// freed through the marshalling layer's allocator. The Ref fields point at memory the record does
// not own.
struct AllTypes {
  uint64_t u64;
  uint32_t u32;
  bool flag;
  ZarnConfigUuidList uuids;
  ZARNUUID uuid;
  ExprMshRange64 range64;
  ExprMshRange32 range32;
  ExprMshUint64Pair pair64;
  ExprMshUint32Pair pair32;
  ExprMshRaid1ReadWeights weights;
  ZarnIPv6Addr ipv6;
  ZarnIPv4Addr ipv4;
  ZarnMacAddr mac;
  const uint64_t* u64Ref;
  const uint32_t* u32Ref;
  ZarnConfigUuidListRef uuidsRef;
  const ZARNUUID* uuidRef;
  const ZarnIPv6Addr* ipv6Ref;
  const ZarnIPv4Addr* ipv4Ref;
  const ZarnMacAddr* macRef;
  ZarnUint8Array bytes;
  ZarnUint8ArrayRef bytesRef;
  char* string;
  const char* stringRef;
  int64_t i64;
  const int64_t* i64Ref;
  int32_t i32;
  const int32_t* i32Ref;
  uint64_t pba;
  ZarnIPList ips;
  // One flag byte for each table entry, indexed by the last argument of F. As the array sits
  // behind the other fields, its offset cannot be 0, the value that stands for a field without a
  // flag.
  uint8_t present[30];
};
// F(u32, EXPRMSH_UINT32, 1) gives the type, the offset of u32, the offset of present[1] and the
// name "u32". The handlers stay null, so the type table's own are used.
#define F(field, type, n)                                                                       \
  {                                                                                             \
    type, offsetof(AllTypes, field), offsetof(AllTypes, present) + n, #field, nullptr, nullptr, \
        nullptr, nullptr, 0                                                                     \
  }
// Structures are written by position, so the order here is the order on the wire. The entry with a
// null name ends the table. A new field needs a larger present array and a free flag number.
inline const ExprMshFieldDesc kAllTypesFields[] = {
    F(u64, EXPRMSH_UINT64, 0),
    F(u32, EXPRMSH_UINT32, 1),
    F(flag, EXPRMSH_BOOL, 2),
    F(uuids, EXPRMSH_UUID_LIST, 3),
    F(uuid, EXPRMSH_UUID, 4),
    F(range64, EXPRMSH_RANGE64, 5),
    F(range32, EXPRMSH_RANGE32, 6),
    F(pair64, EXPRMSH_UINT64_PAIR, 7),
    F(pair32, EXPRMSH_UINT32_PAIR, 8),
    F(weights, EXPRMSH_RAID1_READ_WEIGHTS, 9),
    F(ipv6, EXPRMSH_IPV6, 10),
    F(ipv4, EXPRMSH_IPV4, 11),
    F(mac, EXPRMSH_MAC, 12),
    F(u64Ref, EXPRMSH_UINT64_REF, 13),
    F(u32Ref, EXPRMSH_UINT32_REF, 14),
    F(uuidsRef, EXPRMSH_UUID_LIST_REF, 15),
    F(uuidRef, EXPRMSH_UUID_REF, 16),
    F(ipv6Ref, EXPRMSH_IPV6_REF, 17),
    F(ipv4Ref, EXPRMSH_IPV4_REF, 18),
    F(macRef, EXPRMSH_MAC_REF, 19),
    F(bytes, EXPRMSH_UINT8_ARRAY, 20),
    F(bytesRef, EXPRMSH_UINT8_ARRAY_REF, 21),
    F(string, EXPRMSH_STRING, 22),
    F(stringRef, EXPRMSH_STRING_REF, 23),
    F(i64, EXPRMSH_INT64, 24),
    F(i64Ref, EXPRMSH_INT64_REF, 25),
    F(i32, EXPRMSH_INT32, 26),
    F(i32Ref, EXPRMSH_INT32_REF, 27),
    F(pba, EXPRMSH_KESH_PBA, 28),
    F(ips, EXPRMSH_IP_LIST, 29),
    {0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
};
#undef F

}  // namespace expr_test
