// The etcd gateway's JSON: base64, entry keys, and the reply decoders on
// well-formed and malformed replies.

#include "kolm/manager/etcd_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace KOLMEtcdJson;

// The string is encoded before it grows, so the lengths 0 to 299 are tried, with all three padding
// forms. 37 is odd, so n * 37 modulo 256 takes every byte value within 256 steps.
TEST(EtcdJsonTest, Base64RoundTripsEveryLength) {
  std::string bytes;
  for (int n = 0; n < 300; ++n) {
    const std::string text = Base64Encode(bytes);
    std::string back;
    ASSERT_TRUE(Base64Decode(text, &back)) << n;
    EXPECT_EQ(back, bytes) << n;
    bytes += static_cast<char>((n * 37) & 0xff);
  }
  EXPECT_EQ(Base64Encode("AB\x01"), "QUIB");
  // One byte fills two characters, and the four bits left over in the second are zero.
  EXPECT_EQ(Base64Encode("A"), "QQ==");
}

TEST(EtcdJsonTest, Base64RefusesNonCanonicalText) {
  // Each byte string has exactly one accepted spelling. "QR==" would give the same byte as "QQ=="
  // but has a leftover bit set; "QUJ-" uses the URL alphabet; "QQ==QQ==" has padding before the
  // end. Others have a wrong length or a blank inside.
  for (const char* bad :
       {"Q", "QQ=", "QQ=A", "Q===", "QR==", "QUI=A===", "QU I", "QUJ-", "====", "QQ==QQ=="}) {
    std::string out;
    EXPECT_FALSE(Base64Decode(bad, &out)) << bad;
  }
}

TEST(EtcdJsonTest, EntryKeysRoundTripAndOthersAreRefused) {
  ZARNUUID u;
  u.words[0] = 0x0123456789abcdefULL;
  u.words[1] = 0xfedcba9876543210ULL;
  const std::string key = EntryKey("/kolm", 44, u);
  // A key is the prefix, "/e/", the kind in decimal, a slash and the uuid text.
  EXPECT_EQ(key.rfind("/kolm/e/44/", 0), 0u);
  uint8_t kind = 0;
  ZARNUUID back;
  ASSERT_TRUE(ParseEntryKey("/kolm", key, &kind, &back));
  EXPECT_EQ(kind, 44);
  EXPECT_EQ(back, u);
  const std::string text = KOLMUUIDToString(u);
  // "044" is refused although it reads as 44, so that an entry has one key only; 256 does not fit
  // the uint8_t kind. "/kol" is shorter than the prefix itself, so the parser must not assume that
  // the key is long enough.
  for (const std::string& bad : {std::string("/kolm/e/44/"), "/kolm/e//" + text,
                                 "/kolm/e/044/" + text, "/kolm/e/256/" + text, "/kolm/e/4x/" + text,
                                 "/other/e/44/" + text, "/kolm/e/44/" + text + "0",
                                 "/kolm/x/44/" + text, "/kolm/e/44" + text, std::string("/kol")}) {
    EXPECT_FALSE(ParseEntryKey("/kolm", bad, &kind, &back)) << bad;
  }
  // The end of the half-open range that covers all keys with this prefix: the last byte is raised
  // by one, '/' to '0'. A last byte of 0xff cannot be raised, so it is dropped and the byte before
  // it is raised: "a\xff" gives "b".
  EXPECT_EQ(PrefixRangeEnd("/kolm/e/44/"), "/kolm/e/440");
  EXPECT_EQ(PrefixRangeEnd(std::string("a\xff", 2)), "b");
}

TEST(EtcdJsonTest, RangeRepliesDecode) {
  const std::string reply =
      R"({"header":{"revision":"7"},"kvs":[{"key":"L2tvbG0vZS80NC94","create_revision":"2",)"
      R"("mod_revision":"5","version":"2","value":"AAE=","lease":"99"},{"key":"eA=="}],"count":"2"})";
  int64_t rev = 0;
  std::vector<KeyValue> kvs;
  std::string why;
  ASSERT_EQ(DecodeRange(reply, &rev, &kvs, &why), TSK_OK) << why;
  EXPECT_EQ(rev, 7);
  ASSERT_EQ(kvs.size(), 2u);
  EXPECT_EQ(kvs[0].key, "/kolm/e/44/x");
  EXPECT_EQ(kvs[0].value, std::string("\0\1", 2));
  EXPECT_EQ(kvs[0].modRevision, 5);
  EXPECT_EQ(kvs[0].lease, 99);
  EXPECT_EQ(kvs[1].key, "x");
  // The gateway leaves out fields that have their default value, so an entry without "value" has
  // an empty one and is not an error.
  EXPECT_EQ(kvs[1].value, "");
  // A revision may be a bare number as well as a string. The missing "kvs" means no entries, and
  // the two from the previous decode must not remain in the vector.
  ASSERT_EQ(DecodeRange(R"({"header":{"revision":3}})", &rev, &kvs, &why), TSK_OK);
  EXPECT_EQ(rev, 3);
  EXPECT_TRUE(kvs.empty());
}

struct BadReply {
  const char* name;
  const char* text;
};

TEST(EtcdJsonTest, MalformedRepliesAreRefusedWithAReason) {
  const BadReply cases[] = {
      {"empty", ""},
      {"not json", "<html>502</html>"},
      {"truncated", R"({"header":{"revision":"7"},"kvs":[{"key":)"},
      {"array", "[1,2]"},
      {"trailing", R"({"header":{"revision":"1"}} x)"},
      {"no header", R"({"kvs":[]})"},
      {"header not object", R"({"header":5})"},
      {"revision text", R"({"header":{"revision":"7a"}})"},
      {"revision float", R"({"header":{"revision":1.5}})"},
      {"revision overflow", R"({"header":{"revision":"99999999999999999999"}})"},
      {"kvs not array", R"({"header":{"revision":"1"},"kvs":{}})"},
      {"kv not object", R"({"header":{"revision":"1"},"kvs":[3]})"},
      {"kv without key", R"({"header":{"revision":"1"},"kvs":[{"value":"AA=="}]})"},
      {"bad base64", R"({"header":{"revision":"1"},"kvs":[{"key":"!!!!"}]})"},
      {"key not string", R"({"header":{"revision":"1"},"kvs":[{"key":12}]})"},
      {"error body", R"({"error":"etcdserver: no leader","code":14})"},
  };
  for (const BadReply& c : cases) {
    int64_t rev = 0;
    std::vector<KeyValue> kvs;
    std::string why;
    EXPECT_EQ(DecodeRange(c.text, &rev, &kvs, &why), TSK_IO_ERROR) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
    // Nothing half-decoded comes out of a failure.
    EXPECT_TRUE(kvs.empty()) << c.name;
  }
}

TEST(EtcdJsonTest, TxnDeleteLeaseAndErrorReplies) {
  int64_t rev = 0;
  bool ok = false;
  std::string why;
  ASSERT_EQ(DecodeTxn(R"({"header":{"revision":"4"},"succeeded":true})", &rev, &ok, &why), TSK_OK);
  EXPECT_TRUE(ok);
  // A missing "succeeded" means false. ok is still true from the previous reply, so the decoder
  // has to write it and not just leave it alone.
  ASSERT_EQ(DecodeTxn(R"({"header":{"revision":"4"}})", &rev, &ok, &why), TSK_OK);
  EXPECT_FALSE(ok);
  EXPECT_EQ(DecodeTxn(R"({"header":{"revision":"4"},"succeeded":"yes"})", &rev, &ok, &why),
            TSK_IO_ERROR);

  int64_t deleted = 0;
  ASSERT_EQ(DecodeDelete(R"({"header":{"revision":"3"},"deleted":"1"})", &rev, &deleted, &why),
            TSK_OK);
  EXPECT_EQ(deleted, 1);
  ASSERT_EQ(DecodeDelete(R"({"header":{"revision":"3"}})", &rev, &deleted, &why), TSK_OK);
  // Likewise, a missing count is 0 and must replace the earlier 1.
  EXPECT_EQ(deleted, 0);

  int64_t lease = 0;
  int64_t ttl = 0;
  ASSERT_EQ(DecodeLeaseGrant(R"({"header":{"revision":"2"},"ID":"5167496672093127176","TTL":"5"})",
                             &lease, &ttl, &why),
            TSK_OK);
  // The id lies above 2^53, so reading it through a double would change its last digits.
  EXPECT_EQ(lease, 5167496672093127176);
  EXPECT_EQ(ttl, 5);
  // Unlike a count, a lease id has no usable default: a grant without one is an error.
  EXPECT_EQ(DecodeLeaseGrant(R"({"header":{"revision":"2"},"TTL":"5"})", &lease, &ttl, &why),
            TSK_IO_ERROR);
  // Keep-alive is a streaming call, whose messages the gateway wraps in "result"; the bare form
  // further down is refused.
  ASSERT_EQ(DecodeKeepAlive(R"({"result":{"header":{"revision":"2"},"ID":"12","TTL":"9"}})", &lease,
                            &ttl, &why),
            TSK_OK);
  EXPECT_EQ(ttl, 9);
  ASSERT_EQ(
      DecodeKeepAlive(R"({"result":{"header":{"revision":"2"},"ID":"12"}})", &lease, &ttl, &why),
      TSK_OK);
  EXPECT_EQ(ttl, 0);  // the lease is gone
  EXPECT_EQ(DecodeKeepAlive(R"({"header":{"revision":"2"}})", &lease, &ttl, &why), TSK_IO_ERROR);

  int code = 0;
  std::string message;
  ASSERT_EQ(
      DecodeError(
          R"({"error":"etcdserver: requested lease not found","message":"etcdserver: requested lease not found","code":5})",
          &code, &message, &why),
      TSK_OK);
  // 5 is the gRPC status code for "not found".
  EXPECT_EQ(code, 5);
  EXPECT_EQ(message, "etcdserver: requested lease not found");
  EXPECT_EQ(DecodeError(R"({"other":1})", &code, &message, &why), TSK_IO_ERROR);
}

TEST(EtcdJsonTest, WatchStreamLinesDecode) {
  WatchReply r;
  std::string why;
  ASSERT_EQ(DecodeWatch(R"({"result":{"header":{"revision":"3"},"created":true}})", &r, &why),
            TSK_OK);
  EXPECT_TRUE(r.created);
  ASSERT_EQ(
      DecodeWatch(
          R"({"result":{"header":{"revision":"3"},"events":[{"kv":{"key":"eA==","mod_revision":"2","value":"AAE="}},{"type":"DELETE","kv":{"key":"eA==","mod_revision":"3"}}]}})",
          &r, &why),
      TSK_OK)
      << why;
  ASSERT_EQ(r.events.size(), 2u);
  // An event without a "type" is a put, again the default that the gateway leaves out.
  EXPECT_FALSE(r.events[0].deleted);
  EXPECT_EQ(r.events[0].kv.value, std::string("\0\1", 2));
  EXPECT_TRUE(r.events[1].deleted);
  EXPECT_EQ(r.events[1].kv.modRevision, 3);
  // An empty header object is accepted here, while a missing header is refused below.
  ASSERT_EQ(
      DecodeWatch(R"({"result":{"header":{},"canceled":true,"compact_revision":"4"}})", &r, &why),
      TSK_OK);
  EXPECT_TRUE(r.canceled);
  EXPECT_EQ(r.compactRevision, 4);
  // An error sent within the stream is a well-formed line: decoding returns TSK_OK and the failure
  // is reported in the reply's own fields.
  ASSERT_EQ(DecodeWatch(R"({"error":{"grpc_code":14,"message":"transport is closing"}})", &r, &why),
            TSK_OK);
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.errorCode, 14);
  // In order: an unknown event type, a deletion that names no key, an event that is not an object,
  // events that are not an array, a result without a header, an object with neither result nor
  // error, and JSON that is no object at all.
  for (const char* bad :
       {R"({"result":{"header":{},"events":[{"type":"PATCH","kv":{"key":"eA=="}}]}})",
        R"({"result":{"header":{},"events":[{"type":"DELETE"}]}})",
        R"({"result":{"header":{},"events":[7]}})", R"({"result":{"header":{},"events":"x"}})",
        R"({"result":{"events":[]}})", R"({})", "null"}) {
    EXPECT_EQ(DecodeWatch(bad, &r, &why), TSK_IO_ERROR) << bad;
  }
}

}  // namespace
