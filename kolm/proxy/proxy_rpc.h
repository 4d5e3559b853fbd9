// The JSON RPC path of the proxy: a request of the "-rpc" control socket is
// forwarded in one TRPC over an RPC connection to the server that owns its
// root object, kept idle afterwards for the next request to that root; a
// batch is split into one group per root object, each forwarded on its own
// fiber and connection, and answered in request order. The member
// functions (SendRpc, the batch handlers, the pool, NeedDropFscache,
// SecureChannel, ChangeEncryptionState) are KOLMProxy's, defined in
// proxy_rpc.cc.
#pragma once

#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <functional>
#include <string>

class KOLMProxy;
class KOLMProxyConn;

// The record separator that ends every reply text.
constexpr char KOLMRpcSeparator = '\x1e';
// Reason prefix of a batch request not sent after its group's connect failed.
constexpr const char* KOLMRpcConnectFailedReason = "Failed to connect to 9P server ";

// One request of a batch: its place (1 for the first), the request and the
// response documents.
struct KOLMRpcObj {
  uint16_t index = 0;
  boost::property_tree::ptree request;
  boost::property_tree::ptree response;
};

// Makes the connection of an RPC (numbered `id`); the proxy's default makes
// a KOLMProxyConn. Tests install connections with faked steps.
using KOLMProxyRpcConnFactory = std::function<KOLMProxyConn*(KOLMProxy* proxy, uint64_t id)>;

// The server's reply text as a single RPC answers it: ending in exactly one
// separator (one is added when the server left it out).
std::string KOLMRpcReplyWithSeparator(std::string text);
// The reply text without its separator, when it ends in one.
std::string KOLMRpcReplyWithoutSeparator(std::string text);
