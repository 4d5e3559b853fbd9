// The JSON of etcd's HTTP gateway (v3): the request bodies the directory
// client sends and decoders of the replies it reads. Keys and values travel
// base64-encoded, 64-bit numbers as decimal strings (plain JSON integers are
// accepted too), fields holding their zero value are left out.
//
// Every decoder takes outside bytes: it returns TSK_OK, or TSK_IO_ERROR with
// `why` saying what was wrong, and never reads past `text`. Outputs are
// meaningful only on TSK_OK.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kolm/runtime/status.h"
#include "kolm/runtime/uuid.h"

namespace KOLMEtcdJson {

std::string Base64Encode(std::string_view bytes);
// Strict: standard alphabet, padded to a multiple of 4; false otherwise.
bool Base64Decode(std::string_view text, std::string* bytes);

// ---- requests ----
std::string RangeRequest(std::string_view key, std::string_view rangeEnd);
// The number of keys in the range, no keys or values.
std::string CountRequest(std::string_view key, std::string_view rangeEnd);
std::string PutRequest(std::string_view key, std::string_view value, int64_t lease);
std::string DeleteRequest(std::string_view key);
// Puts `key` on `lease` only when the key does not exist.
std::string CreateTxnRequest(std::string_view key, std::string_view value, int64_t lease);
std::string LeaseGrantRequest(int64_t ttlSec);
// Keep-alive and revoke take the lease id alone.
std::string LeaseIdRequest(int64_t lease);
std::string WatchRequest(std::string_view key, std::string_view rangeEnd, int64_t startRevision);

// The end of the range of every key starting with `prefix` (its last byte
// plus one).
std::string PrefixRangeEnd(std::string prefix);

// ---- replies ----
struct KeyValue {
  std::string key;  // decoded
  std::string value;
  int64_t createRevision = 0;
  int64_t modRevision = 0;
  int64_t version = 0;
  int64_t lease = 0;
};

// A refused request: {"error": text, "message": text, "code": gRPC code}.
// TSK_OK only for an object carrying a code or a message.
TSK_ReturnStatus DecodeError(std::string_view text, int* code, std::string* message,
                             std::string* why);

// Put: the header's revision (that of the change).
TSK_ReturnStatus DecodePut(std::string_view text, int64_t* revision, std::string* why);
// Range: the store's revision and the keys in key order.
TSK_ReturnStatus DecodeRange(std::string_view text, int64_t* revision, std::vector<KeyValue>* kvs,
                             std::string* why);
TSK_ReturnStatus DecodeDelete(std::string_view text, int64_t* revision, int64_t* deleted,
                              std::string* why);
TSK_ReturnStatus DecodeTxn(std::string_view text, int64_t* revision, bool* succeeded,
                           std::string* why);
TSK_ReturnStatus DecodeLeaseGrant(std::string_view text, int64_t* lease, int64_t* ttlSec,
                                  std::string* why);
// One keep-alive answer ({"result": ...}); `ttlSec` 0 when the lease is gone.
TSK_ReturnStatus DecodeKeepAlive(std::string_view text, int64_t* lease, int64_t* ttlSec,
                                 std::string* why);

struct WatchEvent {
  bool deleted = false;
  KeyValue kv;  // of a deletion: the key and the deletion's revision
};

// One line of the watch stream.
struct WatchReply {
  bool created = false;
  bool canceled = false;
  int64_t revision = 0;         // the header's
  int64_t compactRevision = 0;  // non-zero: the start revision was compacted
  std::string cancelReason;
  std::vector<WatchEvent> events;
  // An error object in the stream: {"error": {"grpc_code", "message"}}.
  bool error = false;
  int errorCode = 0;
  std::string errorMessage;
};
TSK_ReturnStatus DecodeWatch(std::string_view text, WatchReply* reply, std::string* why);

// ---- keys ----
// `<prefix>/e/<kind>/<uuid>`, kind decimal, uuid in 8-4-4-4-12 text.
std::string EntryKey(std::string_view prefix, uint8_t kind, const ZARNUUID& uuid);
// `<prefix>/e/<kind>/`, the common start of a kind's keys.
std::string KindPrefix(std::string_view prefix, uint8_t kind);
// The reverse of EntryKey; false for any other key.
bool ParseEntryKey(std::string_view prefix, std::string_view key, uint8_t* kind, ZARNUUID* uuid);

}  // namespace KOLMEtcdJson
