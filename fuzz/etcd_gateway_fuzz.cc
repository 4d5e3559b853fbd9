// Arbitrary bytes as a reply of the directory's etcd gateway. The first byte
// picks the decoder (range, put, delete, txn, lease grant, keep-alive, error,
// or a watch stream read line by line as the client reads it); the rest is
// the reply. Decoders return a status, never throw or read past the text;
// every key and value accepted re-encodes to base64 that decodes to itself,
// and every entry key accepted formats back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "kolm/manager/etcd_json.h"

namespace {

using namespace KOLMEtcdJson;

void Check(bool ok) {
  if (!ok) {
    abort();
  }
}

void CheckKv(const KeyValue& kv) {
  Check(!kv.key.empty());
  for (const std::string* bytes : {&kv.key, &kv.value}) {
    std::string back;
    Check(Base64Decode(Base64Encode(*bytes), &back));
    Check(back == *bytes);
  }
  uint8_t kind = 0;
  ZARNUUID uuid;
  if (ParseEntryKey("/kolm", kv.key, &kind, &uuid)) {
    Check(EntryKey("/kolm", kind, uuid) == kv.key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (KOLMFuzzQuietLog(), true);
  (void)quiet;
  if (size == 0) {
    return 0;
  }
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string why;
  int64_t rev = 0;
  switch (data[0] % 8) {
    case 0: {
      std::vector<KeyValue> kvs;
      if (DecodeRange(text, &rev, &kvs, &why) == TSK_OK) {
        for (const KeyValue& kv : kvs) {
          CheckKv(kv);
        }
      } else {
        Check(kvs.empty() && !why.empty());
      }
      break;
    }
    case 1:
      Check(DecodePut(text, &rev, &why) == TSK_OK || !why.empty());
      break;
    case 2: {
      int64_t deleted = 0;
      Check(DecodeDelete(text, &rev, &deleted, &why) == TSK_OK || !why.empty());
      break;
    }
    case 3: {
      bool ok = false;
      Check(DecodeTxn(text, &rev, &ok, &why) == TSK_OK || !why.empty());
      break;
    }
    case 4: {
      int64_t lease = 0;
      int64_t ttl = 0;
      if (DecodeLeaseGrant(text, &lease, &ttl, &why) == TSK_OK) {
        Check(lease != 0 && ttl > 0);
      }
      break;
    }
    case 5: {
      int64_t lease = 0;
      int64_t ttl = 0;
      if (DecodeKeepAlive(text, &lease, &ttl, &why) == TSK_OK) {
        Check(ttl >= 0);
      }
      break;
    }
    case 6: {
      int code = 0;
      std::string message;
      if (DecodeError(text, &code, &message, &why) == TSK_OK) {
        Check(code != 0 || !message.empty());
      }
      break;
    }
    default: {
      std::string_view rest = text;
      while (!rest.empty()) {
        const size_t eol = rest.find('\n');
        const std::string_view line = rest.substr(0, eol);
        rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
        WatchReply reply;
        if (DecodeWatch(line, &reply, &why) == TSK_OK) {
          for (const WatchEvent& e : reply.events) {
            CheckKv(e.kv);
          }
        }
      }
      break;
    }
  }
  // The same bytes as an entry key and as base64.
  uint8_t kind = 0;
  ZARNUUID uuid;
  if (ParseEntryKey("/kolm", text, &kind, &uuid)) {
    Check(EntryKey("/kolm", kind, uuid) == text);
  }
  std::string bytes;
  if (Base64Decode(text, &bytes)) {
    Check(Base64Encode(bytes) == text);
  }
  return 0;
}
