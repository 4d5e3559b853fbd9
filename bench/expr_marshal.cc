// Table-driven marshalling of three records beside RapidJSON on the same
// records as JSON: a storage policy with all 63 attributes (an attribute list;
// a JSON object), a network interface entry (a structure; a JSON array) and a
// list of 100 UUIDs. Per record:
//   unmarshal  KOLM: the binary expression into the structure, freed again;
//              RapidJSON: in-situ SAX parse of the JSON into the same
//              structure (a fresh copy of the text each time, as in-situ
//              parsing writes into it), freed again.
//   marshal    KOLM: both passes, the size and then the bytes;
//              RapidJSON: Writer into a StringBuffer.
//   text       KOLM: the expression's text form to the binary expression;
//              RapidJSON: in-situ DOM parse of the JSON.
// JSON has no binary values: UUIDs are their 36-character text, IPv4, IPv6 and
// MAC addresses hex strings. Prints records/s, MB/s (of each side's own
// encoding) and KOLM/RapidJSON after the runs.
#include "kolm/policy/expr_marshal.h"

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/policy_fill.h"
#include "kolm/policy/expr_text.h"

namespace {

// ---------------------------------------------------------------------------
// The records.

struct UuidListRecord {
  // Zeroed, it is an empty list with a null array, which is the state UuidListHandler expects
  // before it allocates.
  ZarnConfigUuidList members;
};
// One described field, closed by an all-zero entry whose null name marks the end, the mark at
// which WritePolicyJson stops in the policy's table.
const ExprMshFieldDesc kUuidListFields[] = {
    {EXPRMSH_UUID_LIST, offsetof(UuidListRecord, members), 0, "members", nullptr, nullptr, nullptr,
     nullptr, 0},
    {0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
};


using kolm_bench::Dup;
using kolm_bench::FillPolicy;
using kolm_bench::Uuid;
using kolm_bench::UuidList;

// Fixed values, so that both encodings carry the same record. The entry owns no heap memory: its
// addresses lie inside the structure.
void FillNetInterface(ZarnNetInterfaceEntry* n) {
  *n = {};
  // Has to stay IPv4: WriteNetInterfaceJson reads the v4 block without looking at the type, and
  // NetInterfaceHandler refuses any other type.
  n->networkType.networkType = ZARN_NET_TYPE_IPV4;
  ZarnNetInterfaceAddrsV4& a = n->networkType.addrs.v4;
  a.addr = {{10, 20, 30, 40}};
  a.subnetMask = {{255, 255, 255, 0}};
  a.agentGroup = {{224, 2, 3, 4}};
  a.masterGroup = {{224, 1, 2, 3}};
  n->agentGroupPort = 23451;
  n->masterGroupPort = 12345;
  n->multicastTTL = 5;
  n->bandwidth = 10000000000ull;
  n->macAddress = {{0x00, 0x50, 0x56, 0x01, 0xa2, 0xb3}};
  n->agentV6Group = {{0xff, 0x19, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x2, 0x3}};
  n->masterV6Group = {{0xff, 0x19, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1, 0x2}};
  // The count has to agree with the entries filled below, as the JSON writer walks exactly this
  // many.
  n->numIpAddresses.numIpAddresses = 2;
  n->numIpAddresses.ipAddresses[0] = {0, {10, 20, 30, 40}};
  n->numIpAddresses.ipAddresses[1] = {
      1, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x2, 0x50, 0x56, 0xff, 0xfe, 0x01, 0xa2, 0xb3}};
  n->trafficTypeMask = 3;
}

// ---------------------------------------------------------------------------
// JSON: hex for addresses, the 36-character text for UUIDs.

constexpr char kHex[] = "0123456789abcdef";
// Returns -1 for a character that is no hex digit. Upper case is read too, though ToHex and
// UuidText write only lower case.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Writes 2n hex digits of n bytes.
void ToHex(const uint8_t* p, size_t n, char* out) {
  // No terminator is written, so callers pass the length 2n along with the buffer.
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = kHex[p[i] >> 4];
    out[2 * i + 1] = kHex[p[i] & 15];
  }
}
// The length has to be exactly 2n digits. On a bad digit the bytes before it have already been
// written, so the output counts only when the result is true.
bool FromHex(const char* s, size_t len, uint8_t* out, size_t n) {
  if (len != 2 * n) return false;
  for (size_t i = 0; i < n; i++) {
    const int hi = HexValue(s[2 * i]), lo = HexValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The shift binds tighter than the OR: "a2" gives 10 << 4 | 2 = 162.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}
// Takes the bytes in memory order and writes 32 digits and 4 dashes, which fill the 36 characters
// exactly and leave no room for a terminator.
void UuidText(const ZARNUUID& u, char out[36]) {
  const auto* b = reinterpret_cast<const uint8_t*>(&u);
  char* o = out;
  for (int i = 0; i < 16; i++) {
    // Dashes go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) *o++ = '-';
    *o++ = kHex[b[i] >> 4];
    *o++ = kHex[b[i] & 15];
  }
}
// The inverse of UuidText, with the dashes required at the same places. A failure can leave the
// UUID partly written.
bool ParseUuid(const char* s, size_t len, ZARNUUID* u) {
  // This one check bounds every index below: 16 bytes of two digits and four dashes take j to
  // exactly 36.
  if (len != 36) return false;
  auto* b = reinterpret_cast<uint8_t*>(u);
  for (int i = 0, j = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      if (s[j++] != '-') return false;
    }
    const int hi = HexValue(s[j]), lo = HexValue(s[j + 1]);
    if (hi < 0 || lo < 0) return false;
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
    j += 2;
  }
  return true;
}

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

// The text has no terminator, so its length is given to the writer explicitly.
void WriteUuid(JsonWriter& w, const ZARNUUID& u) {
  char text[36];
  UuidText(u, text);
  w.String(text, 36);
}
void WriteHex(JsonWriter& w, const uint8_t* p, size_t n) {
  // Room for 16 bytes as hex, the longest value passed here (an IPv6 address); a longer one needs
  // a larger buffer.
  char text[32];
  ToHex(p, n, text);
  w.String(text, static_cast<rapidjson::SizeType>(2 * n));
}

// The policy as an object, its fields by the same table as KOLM's.
void WritePolicyJson(JsonWriter& w, const ZarnConfigurationPolicy& p) {
  const auto* base = reinterpret_cast<const uint8_t*>(&p);
  w.StartObject();
  // Walks the table up to its null name and writes every field, whether or not it is marked
  // present, so the object's keys come in table order. PolicyHandler::Key profits from that order.
  for (const ExprMshFieldDesc* d = zarnConfigurationPolicyFields; d->name != nullptr; d++) {
    const uint8_t* f = base + d->offset;
    w.Key(d->name);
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
      case EXPRMSH_RANGE64: {
        const auto& r = *reinterpret_cast<const ExprMshRange64*>(f);
        // A range with equal ends becomes one number and any other an array of two: 3..3 is
        // written as 3, and 1..3 as [1,3]. PolicyHandler reads both forms.
        if (r.low == r.high) {
          w.Uint64(r.low);
        } else {
          w.StartArray();
          w.Uint64(r.low);
          w.Uint64(r.high);
          w.EndArray();
        }
        break;
      }
      case EXPRMSH_RANGE32: {
        const auto& r = *reinterpret_cast<const ExprMshRange32*>(f);
        if (r.low == r.high) {
          w.Uint(r.low);
        } else {
          w.StartArray();
          w.Uint(r.low);
          w.Uint(r.high);
          w.EndArray();
        }
        break;
      }
      case EXPRMSH_UUID_LIST: {
        const auto& l = *reinterpret_cast<const ZarnConfigUuidList*>(f);
        w.StartArray();
        for (uint32_t i = 0; i < l.count; i++) WriteUuid(w, l.uuids[i]);
        w.EndArray();
        break;
      }
      case EXPRMSH_UUID:
        WriteUuid(w, *reinterpret_cast<const ZARNUUID*>(f));
        break;
      case EXPRMSH_STRING: {
        const char* s = *reinterpret_cast<char* const*>(f);
        // A null string is written as "", which PolicyHandler::String turns back into null.
        w.String(s != nullptr ? s : "");
        break;
      }
      default:
        // A field type new to the policy's table needs a case here and in PolicyHandler; until
        // then Prepare stops the program at this point.
        abort();
    }
  }
  w.EndObject();
}

// The order of the writes is the format: NetInterfaceHandler knows a value only by its position,
// so a field added or moved here has to be added or moved there too.
void WriteNetInterfaceJson(JsonWriter& w, const ZarnNetInterfaceEntry& n) {
  const ZarnNetInterfaceAddrsV4& a = n.networkType.addrs.v4;
  w.StartArray();
  w.Uint(n.networkType.networkType);
  w.StartArray();
  WriteHex(w, a.addr.bytes, 4);
  WriteHex(w, a.subnetMask.bytes, 4);
  WriteHex(w, a.agentGroup.bytes, 4);
  WriteHex(w, a.masterGroup.bytes, 4);
  w.EndArray();
  w.Uint(n.agentGroupPort);
  w.Uint(n.masterGroupPort);
  w.Uint(n.multicastTTL);
  w.Uint64(n.bandwidth);
  WriteHex(w, n.macAddress.bytes, 6);
  WriteHex(w, n.agentV6Group.bytes, 16);
  WriteHex(w, n.masterV6Group.bytes, 16);
  w.StartArray();
  for (uint32_t i = 0; i < n.numIpAddresses.numIpAddresses; i++) {
    const ZarnIPEntry& e = n.numIpAddresses.ipAddresses[i];
    // No flag for the address family is written. The reader tells it from the length, 32 digits
    // for IPv6 and 8 for IPv4.
    WriteHex(w, e.addr, e.isIPv6 ? 16 : 4);
  }
  w.EndArray();
  w.Uint64(n.trafficTypeMask);
  w.EndArray();
}

void WriteUuidListJson(JsonWriter& w, const UuidListRecord& r) {
  w.StartArray();
  for (uint32_t i = 0; i < r.members.count; i++) WriteUuid(w, r.members.uuids[i]);
  w.EndArray();
}

// SAX into a policy: keys found in the table as KOLM finds attribute names
// (from the entry after the last match), values stored by the field's type.
struct PolicyHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, PolicyHandler> {
  // The record has to be zeroed before the parse, because the handler frees the strings and lists
  // it finds in it before storing new ones.
  ZarnConfigurationPolicy* p;
  // The table entry of the key read last, null until the first key; At() may be used only once it
  // is set.
  const ExprMshFieldDesc* field = nullptr;
  // Starts at the last entry so that the first search begins at entry 0: (62 + 1) % 63 = 0.
  uint32_t last = ZARN_CONFIG_POLICY_NUM_FIELDS - 1;
  int depth = 0;  // 1 in the object, 2 in a value's array
  // Numbers seen so far in a range's array.
  uint32_t index = 0;

  explicit PolicyHandler(ZarnConfigurationPolicy* policy) : p(policy) {}
  uint8_t* At() { return reinterpret_cast<uint8_t*>(p) + field->offset; }
  // Events without a handler of their own, such as null, booleans and doubles, end up here, and
  // false makes the parse fail.
  bool Default() { return false; }
  // Only the outermost object is accepted; one nested in it finds depth at 1 or more and ends the
  // parse.
  bool StartObject() { return depth++ == 0; }
  bool EndObject(rapidjson::SizeType) { return --depth == 0; }
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    // Keys in table order match on the first try. A key out of order costs a walk round the table,
    // and a repeat of the last key is found only at the final step, when i comes back to last.
    for (uint32_t k = 1; k <= ZARN_CONFIG_POLICY_NUM_FIELDS; k++) {
      const uint32_t i = (last + k) % ZARN_CONFIG_POLICY_NUM_FIELDS;
      const char* name = zarnConfigurationPolicyFields[i].name;
      // Equality over len characters is not enough, since a key that is merely the beginning of a
      // longer name would pass; the name has to end there as well.
      if (strncmp(name, s, len) == 0 && name[len] == '\0') {
        last = i;
        field = &zarnConfigurationPolicyFields[i];
        reinterpret_cast<uint8_t*>(p)[field->presenceOffset] |= EXPRMSH_PRESENT;
        return true;
      }
    }
    return false;
  }
  bool StartArray() {
    // A null field means the document itself is an array, and a depth other than 1 means an array
    // within an array.
    if (field == nullptr || depth != 1) return false;
    depth++;
    index = 0;
    if (field->type == EXPRMSH_UUID_LIST) {
      auto* l = reinterpret_cast<ZarnConfigUuidList*>(At());
      // A repeated key replaces the earlier list instead of leaking it. On a zeroed record this
      // frees null, which does nothing.
      free(l->uuids);
      *l = {static_cast<ZARNUUID*>(malloc(8 * sizeof(ZARNUUID))), 8, 0};
    }
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    depth--;
    if (field->type == EXPRMSH_RANGE64) {
      const auto& r = *reinterpret_cast<ExprMshRange64*>(At());
      // Exactly two numbers in ascending order: [5] and [3,1] both fail.
      return index == 2 && r.low <= r.high;
    }
    if (field->type == EXPRMSH_RANGE32) {
      const auto& r = *reinterpret_cast<ExprMshRange32*>(At());
      return index == 2 && r.low <= r.high;
    }
    // StartArray lets an array through for any field type, so an empty one for, say, a plain
    // integer is turned away only here.
    return field->type == EXPRMSH_UUID_LIST;
  }
  // Takes the numbers that arrive unsigned, and Int64 the negative ones. Some cases store first
  // and check afterwards; a false result fails the whole parse, so the stored value is then of no
  // use.
  bool Number(uint64_t v) {
    switch (field->type) {
      case EXPRMSH_UINT64:
        *reinterpret_cast<uint64_t*>(At()) = v;
        return depth == 1;
      case EXPRMSH_UINT32:
        *reinterpret_cast<uint32_t*>(At()) = static_cast<uint32_t>(v);
        return depth == 1 && v <= UINT32_MAX;
      // RapidJSON reports a number without a minus sign as unsigned, so non-negative values of
      // signed fields come through here.
      case EXPRMSH_INT64:
        *reinterpret_cast<int64_t*>(At()) = static_cast<int64_t>(v);
        return depth == 1;
      case EXPRMSH_RANGE64: {
        auto& r = *reinterpret_cast<ExprMshRange64*>(At());
        // A bare number directly in the object is a range with equal ends, as WritePolicyJson
        // shortens it.
        if (depth == 1) {
          r.low = r.high = v;
          return true;
        }
        (index++ == 0 ? r.low : r.high) = v;
        // The first number goes to low and the second to high; a third raises index to 3 and
        // fails.
        return index <= 2;
      }
      case EXPRMSH_RANGE32: {
        auto& r = *reinterpret_cast<ExprMshRange32*>(At());
        // Checked before the value is narrowed, so an oversized bound never reaches the record.
        if (v > UINT32_MAX) return false;
        if (depth == 1) {
          r.low = r.high = static_cast<uint32_t>(v);
          return true;
        }
        (index++ == 0 ? r.low : r.high) = static_cast<uint32_t>(v);
        return index <= 2;
      }
      default:
        return false;
    }
  }
  bool Uint(unsigned v) { return Number(v); }
  bool Uint64(uint64_t v) { return Number(v); }
  bool Int(int v) {
    // A negative value suits only a signed field; for any other type it fails before the cast
    // could turn it into a huge number.
    return field->type == EXPRMSH_INT64 ? Int64(v) : v >= 0 && Number(static_cast<uint64_t>(v));
  }
  bool Int64(int64_t v) {
    if (field->type != EXPRMSH_INT64 || depth != 1) return false;
    *reinterpret_cast<int64_t*>(At()) = v;
    return true;
  }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    if (field == nullptr) return false;
    if (field->type == EXPRMSH_STRING && depth == 1) {
      char** f = reinterpret_cast<char**>(At());
      // Drops the string of an earlier occurrence of the same key; null on a zeroed record.
      free(*f);
      *f = nullptr;
      // An empty string is kept as null, the counterpart of the writer's "" for null.
      if (len != 0) {
        *f = static_cast<char*>(malloc(len + 1));
        // The extra byte is the terminator, which in-situ parsing writes into the text behind each
        // string.
        memcpy(*f, s, len + 1);
      }
      return true;
    }
    if (field->type == EXPRMSH_UUID && depth == 1) {
      return ParseUuid(s, len, reinterpret_cast<ZARNUUID*>(At()));
    }
    if (field->type == EXPRMSH_UUID_LIST && depth == 2) {
      auto* l = reinterpret_cast<ZarnConfigUuidList*>(At());
      if (l->count == l->allocated) {
        // Doubling works because StartArray begins with 8 places: 8, 16, 32 and so on. From 0 it
        // would never grow.
        l->allocated *= 2;
        l->uuids = static_cast<ZARNUUID*>(realloc(l->uuids, l->allocated * sizeof(ZARNUUID)));
      }
      // The count goes up even when the text is no UUID, but the parse fails then.
      return ParseUuid(s, len, &l->uuids[l->count++]);
    }
    return false;
  }
};

// SAX into a network interface entry, positional as the structure is:
// 0 type, 1 address block, 2 to 4 ports and TTL, 5 bandwidth, 6 MAC, 7 and 8
// the IPv6 groups, 9 the addresses, 10 the traffic mask.
struct NetInterfaceHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, NetInterfaceHandler> {
  ZarnNetInterfaceEntry* n;
  int depth = 0;
  uint32_t field = 0;  // position in the entry
  uint32_t inner = 0;  // position in the address block

  explicit NetInterfaceHandler(ZarnNetInterfaceEntry* entry) : n(entry) {}
  bool Default() { return false; }
  bool StartArray() {
    // Every array starts its own count, so the address block's four strings are numbered from 0.
    inner = 0;
    if (depth == 0) {
      depth = 1;
      return true;
    }
    // Inside the entry only positions 1 (the address block) and 9 (the address list) may be
    // arrays. Each is cleared first, so that what the record held before cannot show through.
    if (depth == 1 && (field == 1 || field == 9)) {
      depth = 2;
      if (field == 1) memset(&n->networkType.addrs, 0, sizeof n->networkType.addrs);
      if (field == 9) memset(&n->numIpAddresses, 0, sizeof n->numIpAddresses);
      return true;
    }
    return false;
  }
  bool EndArray(rapidjson::SizeType) {
    if (--depth == 1) {
      // The address block has to hold all four addresses; the address list may have any number.
      if (field == 1 && inner != 4) return false;
      // An inner array is a single position of the entry, so it advances the position once, at its
      // end. Numbers and strings advance it in their own switch.
      field++;
    }
    return true;
  }
  bool Uint64(uint64_t v) {
    if (depth != 1) return false;
    // Positions 1 and 9 to 10 differ: a number at an array's or a string's place falls to the
    // default and fails, while the position has moved on in any case.
    switch (field++) {
      case 0:
        n->networkType.networkType = static_cast<uint32_t>(v);
        // Only the IPv4 address block has a JSON form here, so another type ends the parse at the
        // first value.
        return v == ZARN_NET_TYPE_IPV4;
      case 2:
        n->agentGroupPort = static_cast<uint32_t>(v);
        return v <= UINT32_MAX;
      case 3:
        n->masterGroupPort = static_cast<uint32_t>(v);
        return v <= UINT32_MAX;
      case 4:
        n->multicastTTL = static_cast<uint32_t>(v);
        return v <= UINT32_MAX;
      case 5:
        n->bandwidth = v;
        return true;
      case 10:
        n->trafficTypeMask = v;
        return true;
      default:
        return false;
    }
  }
  bool Uint(unsigned v) { return Uint64(v); }
  bool Int(int v) { return v >= 0 && Uint64(static_cast<uint64_t>(v)); }
  bool Int64(int64_t v) { return v >= 0 && Uint64(static_cast<uint64_t>(v)); }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    if (depth == 2 && field == 1) {
      // Treats addr, subnetMask, agentGroup and masterGroup as one array indexed by inner, which
      // relies on the four lying next to each other in just this order.
      ZarnIPv4Addr* block = &n->networkType.addrs.v4.addr;
      return inner < 4 && FromHex(s, len, block[inner++].bytes, 4);
    }
    if (depth == 2 && field == 9) {
      ZarnNetInterfaceIpAddresses& a = n->numIpAddresses;
      // Once the entry's fixed array is full, further addresses are skipped without being checked
      // and the parse goes on.
      if (a.numIpAddresses == ZARN_NET_IF_MAX_IP_ADDRESSES) return true;
      ZarnIPEntry& e = a.ipAddresses[a.numIpAddresses++];
      // Any length but 32 is taken as IPv4, and FromHex then insists on 8 digits.
      e.isIPv6 = len == 32;
      return FromHex(s, len, e.addr, e.isIPv6 ? 16 : 4);
    }
    if (depth != 1) return false;
    switch (field++) {
      case 6:
        return FromHex(s, len, n->macAddress.bytes, 6);
      case 7:
        return FromHex(s, len, n->agentV6Group.bytes, 16);
      case 8:
        return FromHex(s, len, n->masterV6Group.bytes, 16);
      default:
        return false;
    }
  }
};

struct UuidListHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, UuidListHandler> {
  UuidListRecord* r;
  explicit UuidListHandler(UuidListRecord* record) : r(record) {}
  bool Default() { return false; }
  bool StartArray() {
    // Refuses a second or nested array, and so also needs a record whose pointer was zeroed.
    if (r->members.uuids != nullptr) return false;
    // 128 places hold the benchmark's 100 UUIDs, so its list is read without a realloc.
    r->members = {static_cast<ZARNUUID*>(malloc(128 * sizeof(ZARNUUID))), 128, 0};
    return true;
  }
  bool EndArray(rapidjson::SizeType) { return true; }
  bool String(const char* s, rapidjson::SizeType len, bool) {
    ZarnConfigUuidList& l = r->members;
    if (l.count == l.allocated) {
      l.allocated *= 2;
      l.uuids = static_cast<ZARNUUID*>(realloc(l.uuids, l.allocated * sizeof(ZARNUUID)));
    }
    return ParseUuid(s, len, &l.uuids[l.count++]);
  }
};

// ---------------------------------------------------------------------------
// One record, both encodings.

struct Record {
  // Also the first part of the benchmark names, by which main looks up the results.
  const char* name;
  const ExprMshFieldDesc* desc;
  size_t size;
  // Chooses between the attribute-list and the structure calls in Marshal, Unmarshal and Prepare.
  bool attributes;
  void (*fill)(void*);
  void (*writeJson)(JsonWriter&, const void*);
  // Overwrites the text it parses, so each call needs its own copy.
  bool (*parseJson)(char* text, void* record);

  // The three encodings are empty until Prepare fills them, and the benchmarks read them as inputs
  // and for their sizes.
  std::vector<uint8_t> binary;
  std::string text;
  std::string json;
};

template <typename Handler, typename T>
bool ParseInsitu(char* text, void* record) {
  // A handler that returns false ends the parse with an error, so the result covers both bad JSON
  // and values the record cannot take. Parsing stops after the one top-level value.
  Handler h(static_cast<T*>(record));
  rapidjson::Reader reader;
  rapidjson::InsituStringStream in(text);
  return !reader.Parse<rapidjson::kParseInsituFlag | rapidjson::kParseStopWhenDoneFlag>(in, h)
              .IsError();
}

// The benchmarks hold pointers to these entries, so the array has to outlive the runs. The three
// empty initialisers at the end of each entry are the encodings.
Record gRecords[] = {
    {"policy (63 attributes)",
     zarnConfigurationPolicyFields,
     sizeof(ZarnConfigurationPolicy),
     true,
     [](void* r) { FillPolicy(static_cast<ZarnConfigurationPolicy*>(r)); },
     [](JsonWriter& w, const void* r) {
       WritePolicyJson(w, *static_cast<const ZarnConfigurationPolicy*>(r));
     },
     &ParseInsitu<PolicyHandler, ZarnConfigurationPolicy>,
     {},
     {},
     {}},
    {"network interface entry",
     zarnNetInterfaceEntryFields,
     sizeof(ZarnNetInterfaceEntry),
     false,
     [](void* r) { FillNetInterface(static_cast<ZarnNetInterfaceEntry*>(r)); },
     [](JsonWriter& w, const void* r) {
       WriteNetInterfaceJson(w, *static_cast<const ZarnNetInterfaceEntry*>(r));
     },
     &ParseInsitu<NetInterfaceHandler, ZarnNetInterfaceEntry>,
     {},
     {},
     {}},
    {"100-UUID list",
     kUuidListFields,
     sizeof(UuidListRecord),
     false,
     [](void* r) { static_cast<UuidListRecord*>(r)->members = UuidList(100, 1000); },
     [](JsonWriter& w, const void* r) {
       WriteUuidListJson(w, *static_cast<const UuidListRecord*>(r));
     },
     &ParseInsitu<UuidListHandler, UuidListRecord>,
     {},
     {},
     {}},
};

// Suitably aligned zeroed room for one record.
struct Room {
  // Rounds up to whole 64-bit words: 13 bytes take (13 + 7) / 8 = 2 words.
  explicit Room(size_t size) : words((size + 7) / 8, 0) {}
  void* get() { return words.data(); }
  // Only zeroes the bytes. Memory the record owns has to be released before this, or its pointers
  // are lost.
  void Clear() { std::fill(words.begin(), words.end(), 0); }
  std::vector<uint64_t> words;
};

TSK_ReturnStatus Marshal(const Record& r, ZarnExprBuilder* b, void* s) {
  return r.attributes ? ExprMsh_MshAttributeList(r.desc, b, s) : ExprMsh_MshStructure(r.desc, b, s);
}

// What this allocates, and what the JSON handlers malloc, is released through exprDefaultAlloc by
// ExprMsh_DeallocStructure, so the two ways of allocating have to match.
TSK_ReturnStatus Unmarshal(const Record& r, const uint8_t* e, uint32_t n, void* s) {
  return r.attributes ? ExprMsh_UmshSingleAttributeList(&exprDefaultAlloc, r.desc, e, n, r.name, s)
                      : ExprMsh_UmshSingleStructure(&exprDefaultAlloc, r.desc, e, n, r.name, s);
}

// Has to run before any benchmark. It builds each record's three encodings and stops the program
// if one cannot be made or read back.
void Prepare() {
  for (Record& r : gRecords) {
    Room room(r.size);
    r.fill(room.get());
    // The first call has no buffer and only yields the size; its status is not looked at, that of
    // the second call is.
    uint32_t size = 0;
    if (r.attributes) {
      ExprMsh_MshSingleAttributeList(r.desc, r.name, room.get(), &size, nullptr);
    } else {
      ExprMsh_MshSingleStructure(r.desc, r.name, room.get(), &size, nullptr);
    }
    r.binary.resize(size);
    const TSK_ReturnStatus st =
        r.attributes
            ? ExprMsh_MshSingleAttributeList(r.desc, r.name, room.get(), &size, r.binary.data())
            : ExprMsh_MshSingleStructure(r.desc, r.name, room.get(), &size, r.binary.data());
    if (st != TSK_OK || ZarnExprConv_BinToText(r.binary.data(), size, &r.text) != TSK_OK) {
      fprintf(stderr, "%s: cannot marshal\n", r.name);
      abort();
    }
    rapidjson::StringBuffer sb;
    JsonWriter w(sb);
    r.writeJson(w, room.get());
    r.json.assign(sb.GetString(), sb.GetSize());
    // Both readers must accept their own encoding.
    Room a(r.size), b(r.size);
    // The in-situ parser writes into its input, and r.json has to stay whole for the benchmarks.
    std::string copy = r.json;
    if (Unmarshal(r, r.binary.data(), size, a.get()) != TSK_OK ||
        !r.parseJson(copy.data(), b.get())) {
      fprintf(stderr, "%s: cannot read back\n", r.name);
      abort();
    }
    // All three records own separate memory: the two read back and the one that was filled.
    ExprMsh_DeallocStructure(&exprDefaultAlloc, r.desc, a.get());
    ExprMsh_DeallocStructure(&exprDefaultAlloc, r.desc, b.get());
    ExprMsh_DeallocStructure(&exprDefaultAlloc, r.desc, room.get());
  }
}

void Done(benchmark::State& state, size_t bytes) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void KolmUnmarshal(benchmark::State& state, Record* r) {
  Room room(r->size);
  const auto n = static_cast<uint32_t>(r->binary.size());
  for (auto _ : state) {
    // Clearing is part of the measured time, here and in JsonUnmarshal alike.
    room.Clear();
    if (Unmarshal(*r, r->binary.data(), n, room.get()) != TSK_OK) abort();
    benchmark::DoNotOptimize(room.words.data());
    ExprMsh_DeallocStructure(&exprDefaultAlloc, r->desc, room.get());
  }
  Done(state, r->binary.size());
}

void JsonUnmarshal(benchmark::State& state, Record* r) {
  Room room(r->size);
  // One more byte for the terminating zero, which the memcpy below brings along and which ends the
  // in-situ stream.
  std::vector<char> text(r->json.size() + 1);
  for (auto _ : state) {
    memcpy(text.data(), r->json.c_str(), text.size());
    room.Clear();
    if (!r->parseJson(text.data(), room.get())) abort();
    benchmark::DoNotOptimize(room.words.data());
    ExprMsh_DeallocStructure(&exprDefaultAlloc, r->desc, room.get());
  }
  Done(state, r->json.size());
}

void KolmMarshal(benchmark::State& state, Record* r) {
  Room room(r->size);
  // Filled once, outside the timed loop; marshalling is then repeated on the same record.
  r->fill(room.get());
  std::vector<uint8_t> out;
  for (auto _ : state) {
    ZarnExprBuilder b;
    // With no buffer the first pass merely counts, so TSK_BUFFER_TOO_SMALL is the expected outcome
    // below and TSK_OK would be the error.
    ZarnExprBuilder_Init(&b, nullptr, 0);
    uint32_t size = 0;
    if (Marshal(*r, &b, room.get()) != TSK_OK ||
        ZarnExprBuilder_Finalize(&b, &size) != TSK_BUFFER_TOO_SMALL) {
      abort();
    }
    // Allocates in the first iteration only, as the size is the same each time.
    out.resize(size);
    ZarnExprBuilder_Init(&b, out.data(), size);
    if (Marshal(*r, &b, room.get()) != TSK_OK || ZarnExprBuilder_Finalize(&b, &size) != TSK_OK) {
      abort();
    }
    benchmark::DoNotOptimize(out.data());
  }
  ExprMsh_DeallocStructure(&exprDefaultAlloc, r->desc, room.get());
  Done(state, r->binary.size());
}

void JsonMarshal(benchmark::State& state, Record* r) {
  Room room(r->size);
  r->fill(room.get());
  rapidjson::StringBuffer sb;
  for (auto _ : state) {
    // Empties the buffer but keeps its memory, so later iterations do not pay for growing it. The
    // writer is new each time because each iteration writes a new document.
    sb.Clear();
    JsonWriter w(sb);
    r->writeJson(w, room.get());
    benchmark::DoNotOptimize(sb.GetString());
  }
  ExprMsh_DeallocStructure(&exprDefaultAlloc, r->desc, room.get());
  Done(state, r->json.size());
}

void KolmText(benchmark::State& state, Record* r) {
  std::vector<uint8_t> out(r->binary.size());
  for (auto _ : state) {
    // Goes in as the buffer's capacity and is passed by pointer, so it is set afresh for each
    // conversion.
    uint32_t length = static_cast<uint32_t>(out.size());
    if (ZarnExprConv_TextToBin(r->text.data(), r->text.size(), out.data(), &length) != TSK_OK) {
      abort();
    }
    benchmark::DoNotOptimize(out.data());
  }
  Done(state, r->text.size());
}

void JsonText(benchmark::State& state, Record* r) {
  std::vector<char> text(r->json.size() + 1);
  rapidjson::Document doc;
  for (auto _ : state) {
    memcpy(text.data(), r->json.c_str(), text.size());
    doc.ParseInsitu(text.data());
    if (doc.HasParseError()) abort();
    benchmark::DoNotOptimize(&doc);
  }
  Done(state, r->json.size());
}

// Collects each run's rates for the table at the end.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  struct Rates {
    double items = 0;
    double bytes = 0;
  };
  // Keyed by the full benchmark name; a later run of the same name overwrites the earlier one.
  std::map<std::string, Rates> rates;

  void ReportRuns(const std::vector<Run>& runs) override {
    // Keeps the usual console output beside the collection.
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      Rates& r = rates[run.benchmark_name()];
      auto it = run.counters.find("items_per_second");
      // A run without this counter leaves the rate at 0, which the table's ratio allows for.
      if (it != run.counters.end()) r.items = it->second;
      it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) r.bytes = it->second;
    }
  }
};

// These have to equal the middle parts of the names registered in main, or the table finds no
// rates.
const char* const kOps[] = {"unmarshal", "marshal", "text"};

}  // namespace

int main(int argc, char** argv) {
  Prepare();
  // By reference, because the address of r is handed to the benchmarks; a copy would be gone by
  // the time they run.
  for (Record& r : gRecords) {
    const std::string base = std::string(r.name) + "/";
    benchmark::RegisterBenchmark((base + "unmarshal/kolm").c_str(), KolmUnmarshal, &r);
    benchmark::RegisterBenchmark((base + "unmarshal/rapidjson").c_str(), JsonUnmarshal, &r);
    benchmark::RegisterBenchmark((base + "marshal/kolm").c_str(), KolmMarshal, &r);
    benchmark::RegisterBenchmark((base + "marshal/rapidjson").c_str(), JsonMarshal, &r);
    benchmark::RegisterBenchmark((base + "text/kolm").c_str(), KolmText, &r);
    benchmark::RegisterBenchmark((base + "text/rapidjson").c_str(), JsonText, &r);
  }
  benchmark::Initialize(&argc, argv);
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  printf("\nrecord sizes (bytes): ");
  for (const Record& r : gRecords) {
    printf("%s: binary %zu, text %zu, JSON %zu; ", r.name, r.binary.size(), r.text.size(),
           r.json.size());
  }
  printf("\n%-26s %-10s %14s %10s %14s %10s %12s\n", "record", "operation", "KOLM rec/s",
         "KOLM MB/s", "RapidJSON rec/s", "RJ MB/s", "KOLM/RJ");
  for (const Record& r : gRecords) {
    for (const char* op : kOps) {
      // Rebuilds the registered name, such as "100-UUID list/text/kolm". A registration option
      // that adds a suffix to the name, as UseRealTime does, would make the lookup miss.
      const std::string base = std::string(r.name) + "/" + op + "/";
      const auto k = reporter.rates.find(base + "kolm");
      const auto j = reporter.rates.find(base + "rapidjson");
      // A filter on the command line can leave out either side, and a row needs both.
      if (k == reporter.rates.end() || j == reporter.rates.end()) continue;
      // The last column is above 1 where KOLM handles more records per second: 300 against 200
      // prints 1.50. It prints 0.00 when RapidJSON has no rate, which avoids the division by zero.
      printf("%-26s %-10s %14.0f %10.1f %14.0f %10.1f %12.2f\n", r.name, op, k->second.items,
             k->second.bytes / 1e6, j->second.items, j->second.bytes / 1e6,
             j->second.items > 0 ? k->second.items / j->second.items : 0.0);
    }
  }
  return 0;
}
