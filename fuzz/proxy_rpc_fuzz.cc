// Arbitrary bytes as a "-rpc" request and as a server's RRPC text: the
// proxy's whole RPC path before Init (parse, single or batch, every error
// document) must answer one JSON document ending in exactly one 0x1E; the
// reply text handling keeps a server's text and adds or cuts only the
// separator; the secure-channel "list" and need_drop_fscache requests
// answer on any request document.
//
// Input: the request text, a NUL byte, the server's reply text.
#include <boost/property_tree/ptree.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_util.h"
#include "kolm/platform/log.h"
#include "kolm/proxy/proxy.h"
#include "kolm/proxy/proxy_rpc.h"
#include "kolm/runtime/fiber.h"
#include "kolm/server/json_util.h"

namespace {

void Check(bool ok) {
  if (!ok) {
    abort();
  }
}

void CheckReply(const std::string& reply) {
  Check(!reply.empty() && reply.back() == KOLMRpcSeparator);
  boost::property_tree::ptree doc;
  Check(KOLMParseRequest(reply.substr(0, reply.size() - 1), &doc, nullptr) == TSK_OK);
}

void RunOne(const std::string& request, const std::string& serverText) {
  KOLMProxy proxy(nullptr);
  std::string reply;
  const TSK_ReturnStatus status = proxy.SendRpc(request, &reply);
  CheckReply(reply);
  boost::property_tree::ptree doc;
  const bool parsed = KOLMParseRequest(request, &doc, nullptr) == TSK_OK;
  // Nothing can be forwarded before Init.
  Check(status != TSK_OK || (parsed && KOLMProxy::IsBatchRpcRequest(doc)));

  const std::string with = KOLMRpcReplyWithSeparator(serverText);
  Check(!with.empty() && with.back() == KOLMRpcSeparator);
  Check(with.compare(0, serverText.size(), serverText) == 0);
  Check(with.size() == serverText.size() + (serverText.empty() || serverText.back() != '\x1e'));
  const std::string without = KOLMRpcReplyWithoutSeparator(serverText);
  Check(serverText.compare(0, without.size(), without) == 0);
  Check(without.size() + (!serverText.empty() && serverText.back() == '\x1e') == serverText.size());

  if (parsed) {
    boost::property_tree::ptree out;
    Check(proxy.NeedDropFscache(doc, &out) == TSK_OK);
    const std::string op = doc.get<std::string>("op", "");
    if (op != "enable" && op != "disable") {
      boost::property_tree::ptree channels;
      const TSK_ReturnStatus s = proxy.SecureChannel(doc, &channels);
      Check((s == TSK_OK) == (op == "list"));
      std::string text;
      Check(KOLMGetJSONStr(channels, true, &text));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  KOLMFuzzQuietLog();
  // Manager 1 runs the inputs (a batch starts fibers and joins them).
  Check(KOLMFiber_Init(2, false, true, false));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const void* nul = memchr(data, 0, size);
  const size_t split = nul != nullptr ? static_cast<const uint8_t*>(nul) - data : size;
  const std::string request(text, split);
  const std::string serverText =
      split < size ? std::string(text + split + 1, size - split - 1) : "";
  KOLMFiber_CreateOn(
      1, [&] { RunOne(request, serverText); }, "fuzz-rpc")
      ->Join();
  return 0;
}
