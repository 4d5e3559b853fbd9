/*
 * Builds the JSON request bodies for etcd's gateway and decodes the answers, keeping no state
 * between calls. Requests are joined as plain text, which works because keys and values go through
 * Base64Encode and numbers through Number, so nothing needs escaping. A decoder runs Parse, looks
 * for an error in place of the result, then reads fields through typed helpers that give an absent
 * field its zero value and refuse one of the wrong type. The helpers put the reason in `why` and
 * return false, which the decoder turns into TSK_IO_ERROR. The key functions at the end write and
 * read entry paths.
 */
#include "kolm/manager/etcd_json.h"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <charconv>
#include <cstring>

namespace KOLMEtcdJson {

namespace {

// A character's index here is its 6-bit value. Sextet is the inverse, so the two must agree.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives -1 for any character outside the alphabet, '=' included. Base64Decode relies on that to
// refuse padding in the wrong place.
int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') {
    return c - 'A';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 26;
  }
  if (c >= '0' && c <= '9') {
    return c - '0' + 52;
  }
  if (c == '+') {
    return 62;
  }
  if (c == '/') {
    return 63;
  }
  return -1;
}

// A member of `obj`, null when absent. (Not FindMember: comparing its
// iterators is ambiguous in C++20.)
const rapidjson::Value* Member(const rapidjson::Value& obj, const char* name) {
  // Both calls need `obj` to be an object, so callers check that first. The pointer refers into
  // the parsed document and must not outlive it.
  return obj.HasMember(name) ? &obj[name] : nullptr;
}

// Quoted because JSON readers that hold numbers as doubles lose precision above 2^53; 5 becomes
// "5" with its quotes.
std::string Number(int64_t n) { return "\"" + std::to_string(n) + "\""; }

// Returns the failure status itself, so a decoder can set the reason and leave in one statement.
TSK_ReturnStatus Bad(std::string* why, std::string text) {
  *why = std::move(text);
  return TSK_IO_ERROR;
}

// Parses `text` into `doc`; the root must be an object.
TSK_ReturnStatus Parse(std::string_view text, rapidjson::Document* doc, std::string* why) {
  // The length is passed because a string_view need not end in a zero byte. Strings are copied
  // into `doc`, and anything but white space after the root value is a parse error, so `text` must
  // hold exactly one JSON value.
  doc->Parse(text.data(), text.size());
  if (doc->HasParseError()) {
    return Bad(why, std::string("not JSON: ") + rapidjson::GetParseError_En(doc->GetParseError()) +
                        " at offset " + std::to_string(doc->GetErrorOffset()));
  }
  if (!doc->IsObject()) {
    return Bad(why, "the reply is not a JSON object");
  }
  return TSK_OK;
}

// A 64-bit integer field: absent gives 0; a decimal string or an integer.
bool Int64Field(const rapidjson::Value& obj, const char* name, int64_t* out, std::string* why) {
  *out = 0;
  const rapidjson::Value* it = Member(obj, name);
  if (it == nullptr) {
    return true;
  }
  const rapidjson::Value& v = *it;
  // True only for an integer that fits int64_t; 1.5 or 2^63 falls through and is refused.
  if (v.IsInt64()) {
    *out = v.GetInt64();
    return true;
  }
  if (v.IsString()) {
    const char* s = v.GetString();
    const char* end = s + v.GetStringLength();
    const auto [p, ec] = std::from_chars(s, end, *out);
    // The whole string must be consumed: "12x" parses as 12 but stops before the end, so it is
    // refused and `*out` goes back to 0. An empty string and an overflowing number fail through
    // `ec`.
    if (ec == std::errc() && p == end && p != s) {
      return true;
    }
  }
  *out = 0;
  *why = std::string("field \"") + name + "\" is not a 64-bit integer";
  return false;
}

bool BoolField(const rapidjson::Value& obj, const char* name, bool* out, std::string* why) {
  *out = false;
  const rapidjson::Value* it = Member(obj, name);
  if (it == nullptr) {
    return true;
  }
  if (!it->IsBool()) {
    *why = std::string("field \"") + name + "\" is not a boolean";
    return false;
  }
  *out = it->GetBool();
  return true;
}

// Absent gives an empty string, so a caller can't tell the two apart. The explicit length keeps
// zero bytes inside the text.
bool StringField(const rapidjson::Value& obj, const char* name, std::string* out,
                 std::string* why) {
  out->clear();
  const rapidjson::Value* it = Member(obj, name);
  if (it == nullptr) {
    return true;
  }
  if (!it->IsString()) {
    *why = std::string("field \"") + name + "\" is not a string";
    return false;
  }
  out->assign(it->GetString(), it->GetStringLength());
  return true;
}

// An absent field passes: its empty text decodes to no bytes. An entry with an empty value, which
// the gateway leaves out, is read this way.
bool BytesField(const rapidjson::Value& obj, const char* name, std::string* out, std::string* why) {
  std::string text;
  if (!StringField(obj, name, &text, why)) {
    return false;
  }
  if (!Base64Decode(text, out)) {
    *why = std::string("field \"") + name + "\" is not base64";
    return false;
  }
  return true;
}

// An object field; absent gives null.
bool ObjectField(const rapidjson::Value& obj, const char* name, const rapidjson::Value** out,
                 std::string* why) {
  *out = nullptr;
  const rapidjson::Value* it = Member(obj, name);
  if (it == nullptr) {
    return true;
  }
  if (!it->IsObject()) {
    *why = std::string("field \"") + name + "\" is not an object";
    return false;
  }
  *out = it;
  return true;
}

// A missing header fails the decode, while a header without a revision gives 0. Callers that use
// RefusedInstead run it first, otherwise a refusal would be reported as a missing header.
bool HeaderRevision(const rapidjson::Value& obj, int64_t* revision, std::string* why) {
  const rapidjson::Value* header = nullptr;
  if (!ObjectField(obj, "header", &header, why)) {
    return false;
  }
  if (header == nullptr) {
    *why = "the reply has no header";
    return false;
  }
  return Int64Field(*header, "revision", revision, why);
}

// Fields left out stay zero or empty, so a deletion event carrying just a key and mod_revision
// decodes. The key is the one field that must be there.
bool DecodeKv(const rapidjson::Value& v, KeyValue* kv, std::string* why) {
  if (!v.IsObject()) {
    *why = "a key-value is not an object";
    return false;
  }
  if (!BytesField(v, "key", &kv->key, why) || !BytesField(v, "value", &kv->value, why) ||
      !Int64Field(v, "create_revision", &kv->createRevision, why) ||
      !Int64Field(v, "mod_revision", &kv->modRevision, why) ||
      !Int64Field(v, "version", &kv->version, why) || !Int64Field(v, "lease", &kv->lease, why)) {
    return false;
  }
  if (kv->key.empty()) {
    *why = "a key-value has no key";
    return false;
  }
  return true;
}

// The reply of a refused request has no header; report its text.
bool RefusedInstead(const rapidjson::Value& obj, std::string* why) {
  const rapidjson::Value* it = Member(obj, "error");
  if (it == nullptr) {
    return false;
  }
  std::string message;
  // An "error" member of another type still counts as a refusal, only with no text to report.
  if (it->IsString()) {
    message.assign(it->GetString(), it->GetStringLength());
  }
  *why = "an error reply: " + message;
  return true;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise
    // sign-extend over its neighbours' bits.
    const uint32_t n =
        (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const size_t rest = bytes.size() - i;
  // One or two bytes left over are padded with zero bits, then '='. "Ma" is 0x4D61, so n =
  // 0x4D6100, the sextets are 19, 22 and 4, and the result is "TWE="; "M" alone gives "TQ==".
  if (rest != 0) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    if (rest == 2) {
      n |= uint8_t(bytes[i + 1]) << 8;
    }
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// On failure `bytes` may hold the groups decoded so far. Empty text is valid and gives no bytes.
bool Base64Decode(std::string_view text, std::string* bytes) {
  bytes->clear();
  if (text.size() % 4 != 0) {
    return false;
  }
  bytes->reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is recognised only at the end of the last group. An '=' anywhere else reaches Sextet
    // and fails there.
    if (last && text[i + 3] == '=') {
      pad = text[i + 2] == '=' ? 2 : 1;
    }
    int s[4];
    for (int j = 0; j < 4 - pad; ++j) {
      s[j] = Sextet(text[i + j]);
      if (s[j] < 0) {
        return false;
      }
    }
    // With padding, the last one or two elements of `s` are never set, so the conditions on `pad`
    // keep them from being read.
    const uint32_t n =
        (s[0] << 18) | (s[1] << 12) | (pad < 2 ? s[2] << 6 : 0) | (pad < 1 ? s[3] : 0);
    // The bits a padded group leaves unused are zero in a canonical text.
    if ((pad == 1 && (n & 0xff) != 0) || (pad == 2 && (n & 0xffff) != 0)) {
      return false;
    }
    *bytes += char(n >> 16);
    if (pad < 2) {
      *bytes += char((n >> 8) & 0xff);
    }
    if (pad < 1) {
      *bytes += char(n & 0xff);
    }
  }
  return true;
}

// etcd's range is half open: `key` is included, `rangeEnd` is not. PrefixRangeEnd gives the end
// that covers a whole prefix.
std::string RangeRequest(std::string_view key, std::string_view rangeEnd) {
  return "{\"key\":\"" + Base64Encode(key) + "\",\"range_end\":\"" + Base64Encode(rangeEnd) + "\"}";
}

std::string CountRequest(std::string_view key, std::string_view rangeEnd) {
  return "{\"key\":\"" + Base64Encode(key) + "\",\"range_end\":\"" + Base64Encode(rangeEnd) +
         "\",\"count_only\":true}";
}

std::string PutRequest(std::string_view key, std::string_view value, int64_t lease) {
  std::string r =
      "{\"key\":\"" + Base64Encode(key) + "\",\"value\":\"" + Base64Encode(value) + "\"";
  // Lease 0 means no lease, so the field is left out and the key stays until it is deleted.
  if (lease != 0) {
    r += ",\"lease\":" + Number(lease);
  }
  return r + "}";
}

std::string DeleteRequest(std::string_view key) {
  return "{\"key\":\"" + Base64Encode(key) + "\"}";
}

// etcd gives a key that does not exist the create revision 0, so the comparison holds only then,
// and test and put are one atomic step. There is no failure branch: when the key exists nothing is
// written, and DecodeTxn reports `succeeded` as false.
std::string CreateTxnRequest(std::string_view key, std::string_view value, int64_t lease) {
  return "{\"compare\":[{\"key\":\"" + Base64Encode(key) +
         "\",\"target\":\"CREATE\",\"result\":\"EQUAL\",\"create_revision\":\"0\"}],"
         "\"success\":[{\"request_put\":" +
         PutRequest(key, value, lease) + "}]}";
}

std::string LeaseGrantRequest(int64_t ttlSec) { return "{\"TTL\":" + Number(ttlSec) + "}"; }

std::string LeaseIdRequest(int64_t lease) { return "{\"ID\":" + Number(lease) + "}"; }

// The start revision is inclusive. To go on after a revision already seen, pass that revision plus
// one; 0 starts from now.
std::string WatchRequest(std::string_view key, std::string_view rangeEnd, int64_t startRevision) {
  return "{\"create_request\":{\"key\":\"" + Base64Encode(key) + "\",\"range_end\":\"" +
         Base64Encode(rangeEnd) + "\",\"start_revision\":" + Number(startRevision) + "}}";
}

// Trailing 0xff bytes can't be raised, so they are dropped and the byte before them is raised:
// "a\xff" gives "b". For "/kolm/e/1/" the end is "/kolm/e/10", as '0' follows '/', so the keys of
// kind 10, which start with "/kolm/e/10/", stay outside the range of kind 1.
std::string PrefixRangeEnd(std::string prefix) {
  while (!prefix.empty()) {
    if (static_cast<uint8_t>(prefix.back()) != 0xff) {
      prefix.back() = static_cast<char>(static_cast<uint8_t>(prefix.back()) + 1);
      return prefix;
    }
    prefix.pop_back();
  }
  return std::string(1, '\0');  // every key
}

TSK_ReturnStatus DecodeError(std::string_view text, int* code, std::string* message,
                             std::string* why) {
  rapidjson::Document doc;
  if (TSK_ReturnStatus s = Parse(text, &doc, why); s != TSK_OK) {
    return s;
  }
  int64_t c = 0;
  if (!Int64Field(doc, "code", &c, why) || !StringField(doc, "message", message, why)) {
    return TSK_IO_ERROR;
  }
  // "message" is preferred; "error" is read only when that is absent or empty, and must then be a
  // string.
  if (message->empty() && !StringField(doc, "error", message, why)) {
    return TSK_IO_ERROR;
  }
  if (c == 0 && message->empty()) {
    return Bad(why, "the error reply has neither code nor message");
  }
  *code = static_cast<int>(c);
  return TSK_OK;
}

TSK_ReturnStatus DecodePut(std::string_view text, int64_t* revision, std::string* why) {
  rapidjson::Document doc;
  if (TSK_ReturnStatus s = Parse(text, &doc, why); s != TSK_OK) {
    return s;
  }
  if (RefusedInstead(doc, why) || !HeaderRevision(doc, revision, why)) {
    return TSK_IO_ERROR;
  }
  return TSK_OK;
}

TSK_ReturnStatus DecodeRange(std::string_view text, int64_t* revision, std::vector<KeyValue>* kvs,
                             std::string* why) {
  kvs->clear();
  rapidjson::Document doc;
  if (TSK_ReturnStatus s = Parse(text, &doc, why); s != TSK_OK) {
    return s;
  }
  if (RefusedInstead(doc, why) || !HeaderRevision(doc, revision, why)) {
    return TSK_IO_ERROR;
  }
  const rapidjson::Value* it = Member(doc, "kvs");
  // An empty range comes without "kvs", so this is success with no entries.
  if (it == nullptr) {
    return TSK_OK;
  }
  if (!it->IsArray()) {
    return Bad(why, "field \"kvs\" is not an array");
  }
  for (const rapidjson::Value& v : it->GetArray()) {
    KeyValue kv;
    if (!DecodeKv(v, &kv, why)) {
      // A single bad entry fails the whole reply, so a caller never takes a partial list for the
      // full one.
      kvs->clear();
      return TSK_IO_ERROR;
    }
    kvs->push_back(std::move(kv));
  }
  return TSK_OK;
}

TSK_ReturnStatus DecodeDelete(std::string_view text, int64_t* revision, int64_t* deleted,
                              std::string* why) {
  rapidjson::Document doc;
  if (TSK_ReturnStatus s = Parse(text, &doc, why); s != TSK_OK) {
    return s;
  }
  // "deleted" is left out when no key matched, so `*deleted` is 0 and the status still TSK_OK.
  // Telling that apart is up to the caller.
  if (RefusedInstead(doc, why) || !HeaderRevision(doc, revision, why) ||
      !Int64Field(doc, "deleted", deleted, why)) {
    return TSK_IO_ERROR;
  }
  return TSK_OK;
}

TSK_ReturnStatus DecodeTxn(std::string_view text, int64_t* revision, bool* succeeded,
                           std::string* why) {
  rapidjson::Document doc;
  if (TSK_ReturnStatus s = Parse(text, &doc, why); s != TSK_OK) {
    return s;
  }
  if (RefusedInstead(doc, why) || !HeaderRevision(doc, revision, why) ||
      !BoolField(doc, "succeeded", succeeded, why)) {
    return TSK_IO_ERROR;
  }
  return TSK_OK;
}

TSK_ReturnStatus DecodeLeaseGrant(std::string_view text, int64_t* lease, int64_t* ttlSec,
                                  std::string* why) {
  rapidjson::Document doc;
  if (TSK_ReturnStatus s = Parse(text, &doc, why); s != TSK_OK) {
    return s;
  }
  int64_t revision = 0;
  std::string error;
  if (RefusedInstead(doc, why) || !HeaderRevision(doc, &revision, why) ||
      !Int64Field(doc, "ID", lease, why) || !Int64Field(doc, "TTL", ttlSec, why) ||
      !StringField(doc, "error", &error, why)) {
    return TSK_IO_ERROR;
  }
  if (!error.empty()) {
    return Bad(why, "the grant failed: " + error);
  }
  // An absent ID reads as 0, which PutRequest takes as no lease; refusing it here keeps later puts
  // from silently going without one.
  if (*lease == 0 || *ttlSec <= 0) {
    return Bad(why, "the grant names no lease");
  }
  return TSK_OK;
}

TSK_ReturnStatus DecodeKeepAlive(std::string_view text, int64_t* lease, int64_t* ttlSec,
                                 std::string* why) {
  rapidjson::Document doc;
  if (TSK_ReturnStatus s = Parse(text, &doc, why); s != TSK_OK) {
    return s;
  }
  const rapidjson::Value* result = nullptr;
  if (!ObjectField(doc, "result", &result, why)) {
    return TSK_IO_ERROR;
  }
  // On this stream an error is an object, not a string as in RefusedInstead. Without a usable one,
  // the reply is reported as having no result.
  if (result == nullptr) {
    const rapidjson::Value* error = nullptr;
    if (ObjectField(doc, "error", &error, why) && error != nullptr) {
      std::string message;
      StringField(*error, "message", &message, why);
      return Bad(why, "the keep-alive failed: " + message);
    }
    return Bad(why, "the keep-alive reply has no result");
  }
  int64_t revision = 0;
  if (!HeaderRevision(*result, &revision, why) || !Int64Field(*result, "ID", lease, why) ||
      !Int64Field(*result, "TTL", ttlSec, why)) {
    return TSK_IO_ERROR;
  }
  // Zero must pass, unlike in DecodeLeaseGrant: it is how a lost lease shows, and the caller has
  // to test `ttlSec` even on TSK_OK.
  if (*ttlSec < 0) {
    return Bad(why, "the keep-alive reply has a negative TTL");
  }
  return TSK_OK;
}

TSK_ReturnStatus DecodeWatch(std::string_view text, WatchReply* reply, std::string* why) {
  *reply = WatchReply();
  rapidjson::Document doc;
  if (TSK_ReturnStatus s = Parse(text, &doc, why); s != TSK_OK) {
    return s;
  }
  const rapidjson::Value* result = nullptr;
  const rapidjson::Value* error = nullptr;
  if (!ObjectField(doc, "result", &result, why) || !ObjectField(doc, "error", &error, why)) {
    return TSK_IO_ERROR;
  }
  if (result == nullptr) {
    if (error == nullptr) {
      return Bad(why, "the watch reply has neither result nor error");
    }
    int64_t code = 0;
    if (!Int64Field(*error, "grpc_code", &code, why) ||
        !StringField(*error, "message", &reply->errorMessage, why)) {
      return TSK_IO_ERROR;
    }
    // A well-formed error counts as a successful decode, so callers must check `reply->error`
    // before using the other fields.
    reply->error = true;
    reply->errorCode = static_cast<int>(code);
    return TSK_OK;
  }
  if (!HeaderRevision(*result, &reply->revision, why) ||
      !BoolField(*result, "created", &reply->created, why) ||
      !BoolField(*result, "canceled", &reply->canceled, why) ||
      !Int64Field(*result, "compact_revision", &reply->compactRevision, why) ||
      !StringField(*result, "cancel_reason", &reply->cancelReason, why)) {
    return TSK_IO_ERROR;
  }
  const rapidjson::Value* it = Member(*result, "events");
  // Replies without events are normal, such as the one confirming that the watch was created.
  if (it == nullptr) {
    return TSK_OK;
  }
  if (!it->IsArray()) {
    return Bad(why, "field \"events\" is not an array");
  }
  for (const rapidjson::Value& e : it->GetArray()) {
    if (!e.IsObject()) {
      return Bad(why, "an event is not an object");
    }
    WatchEvent event;
    std::string type;
    const rapidjson::Value* kv = nullptr;
    if (!StringField(e, "type", &type, why) || !ObjectField(e, "kv", &kv, why)) {
      return TSK_IO_ERROR;
    }
    // PUT is the enum's zero value, so the gateway usually leaves the type out; an empty type is
    // therefore a put.
    if (type == "DELETE") {
      event.deleted = true;
    } else if (!type.empty() && type != "PUT") {
      return Bad(why, "an event of unknown type");
    }
    if (kv == nullptr) {
      return Bad(why, "an event has no key-value");
    }
    if (!DecodeKv(*kv, &event.kv, why)) {
      return TSK_IO_ERROR;
    }
    reply->events.push_back(std::move(event));
  }
  return TSK_OK;
}

// The closing slash keeps kind 1 from also matching kind 10 and up. to_string takes the kind as an
// int, so 7 is written as "7" and not as a control character.
std::string KindPrefix(std::string_view prefix, uint8_t kind) {
  std::string key(prefix);
  key += "/e/";
  key += std::to_string(kind);
  key += '/';
  return key;
}

std::string EntryKey(std::string_view prefix, uint8_t kind, const ZARNUUID& uuid) {
  return KindPrefix(prefix, kind) + KOLMUUIDToString(uuid);
}

bool ParseEntryKey(std::string_view prefix, std::string_view key, uint8_t* kind, ZARNUUID* uuid) {
  const std::string start = std::string(prefix) + "/e/";
  if (key.size() < start.size() || key.substr(0, start.size()) != start) {
    return false;
  }
  key.remove_prefix(start.size());
  const size_t slash = key.find('/');
  // The kind needs one to three digits before the slash, as many as 255 takes.
  if (slash == std::string_view::npos || slash == 0 || slash > 3) {
    return false;
  }
  unsigned k = 0;
  const auto [p, ec] = std::from_chars(key.data(), key.data() + slash, k);
  // Refuses anything EntryKey would not write: signs, other characters, values above 255 and
  // leading zeros. "0" and "12" pass, "07" and "256" do not.
  if (ec != std::errc() || p != key.data() + slash || k > 255 || (key[0] == '0' && slash > 1)) {
    return false;
  }
  // Everything after the slash must be the uuid. `*kind` is set only once this has succeeded.
  if (KOLMUUIDFromString(key.substr(slash + 1), uuid) != TSK_OK) {
    return false;
  }
  *kind = static_cast<uint8_t>(k);
  return true;
}

}  // namespace KOLMEtcdJson
