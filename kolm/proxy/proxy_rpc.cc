#include "kolm/proxy/proxy_rpc.h"

#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <unordered_map>
#include <vector>

#include "kolm/p9/wire/p9_types.h"
#include "kolm/platform/log.h"
#include "kolm/proxy/proxy.h"
#include "kolm/proxy/proxy_conn.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/util.h"
#include "kolm/server/json_util.h"

using boost::property_tree::ptree;

namespace {

struct UUIDHash {
  size_t operator()(const ZARNUUID& u) const {
    uint64_t a;
    uint64_t b;
    static_assert(sizeof(ZARNUUID) == 16);
    memcpy(&a, &u, 8);
    memcpy(&b, reinterpret_cast<const uint8_t*>(&u) + 8, 8);
    return std::hash<uint64_t>()(a ^ (b * 0x9e3779b97f4a7c15ULL));
  }
};

// The requests that change nothing on the server: sent twice, they do no
// harm.
bool IsReadOnlyRpc(const std::string& name) {
  static const char* const kReadOnly[] = {
      "getvolstat",      "getvolstatv2", "getquota",      "get_zarn_object_list",
      "get_space_stats", "listxattr",    "listsmallfile", "get_snapshot_space",
  };
  for (const char* r : kReadOnly) {
    if (name == r) {
      return true;
    }
  }
  return false;
}

double SecondsBetween(KOLMClock::time_point from, KOLMClock::time_point to) {
  return static_cast<double>(to - from) / 1e9;
}

std::string ErrorText(const ptree& doc) {
  std::string text;
  if (!KOLMGetJSONStr(doc, true, &text)) {
    text.assign(1, KOLMRpcSeparator);
  }
  return text;
}

}  // namespace

std::string KOLMRpcReplyWithSeparator(std::string text) {
  if (text.empty() || text.back() != KOLMRpcSeparator) {
    text.push_back(KOLMRpcSeparator);
  }
  return text;
}

std::string KOLMRpcReplyWithoutSeparator(std::string text) {
  if (!text.empty() && text.back() == KOLMRpcSeparator) {
    text.pop_back();
  }
  return text;
}

// ---------------------------------------------------------------------------
// The TRPC / RRPC exchange of an RPC connection

TSK_ReturnStatus KOLMProxyConn::ExchangeRpc(const std::string& json, std::string* reply) {
  // One frame of the msize ForwardRpc set (16: the TRPC header and count).
  if (json.size() + 16 > fidState.versionMsize) {
    return KOLMWrapErrno(EFBIG);
  }
  auto frame = std::make_unique<KOLM9PFrame>();
  frame->InitForOp(TRPC);
  frame->desc.body.rpc.count = static_cast<uint32_t>(json.size());
  frame->desc.body.rpc.data = reinterpret_cast<const uint8_t*>(json.data());
  frame->Alloc(static_cast<unsigned>(json.size()) + 16);
  // Answers of an earlier exchange that gave up are not this one's.
  DropList(&server.recvList, &server.numRecv);
  std::unique_ptr<KOLM9PFrame> answer;
  const TSK_ReturnStatus status = DoHandshake(std::move(frame), &answer);
  if (status != TSK_OK) {
    // The answer may still come, under the same tag as the next request's:
    // the next request connects anew.
    if (server.fd >= 0) {
      CloseServerEndpoint();
    }
    return status;
  }
  const P9CmdRpc& rpc = answer->desc.body.rpc;
  if (rpc.data != nullptr) {
    reply->assign(reinterpret_cast<const char*>(rpc.data), rpc.count);
  }
  return TSK_OK;
}

// ---------------------------------------------------------------------------
// Single and batch requests

TSK_ReturnStatus KOLMProxy::SendRpc(const std::string& requestText, std::string* reply) {
  ptree request;
  ptree error;
  const TSK_ReturnStatus status = KOLMParseRequest(requestText, &request, &error);
  if (status != TSK_OK) {
    *reply = ErrorText(error);
    return status;
  }
  if (IsBatchRpcRequest(request)) {
    return HandleBatchRpcRequest(request, reply);
  }
  return HandleRpcRequest(request, requestText, reply);
}

bool KOLMProxy::IsBatchRpcRequest(const ptree& request) {
  return request.get_child_optional("batch_request").has_value();
}

TSK_ReturnStatus KOLMProxy::NewRpcConn(const ZARNUUID& root, KOLMProxyConn** out) {
  *out = nullptr;
  const int index = PickManagerForProxyConn();
  if (index < 0) {
    // Before Init there is no manager to place the connection on.
    return TSK_INVALID_STATE;
  }
  const uint64_t id = nextConnId++;
  KOLMProxyConn* conn =
      rpcConnFactory ? rpcConnFactory(this, id) : new KOLMProxyConn(manager, this, "RPC Proxy", id);
  const TSK_ReturnStatus status = conn->InitForRpc(static_cast<uint32_t>(index), root);
  if (status != TSK_OK) {
    mgrConnCounts[index]--;
    delete conn;
    return status;
  }
  EnqueueConnection(conn);
  *out = conn;
  return TSK_OK;
}

// ---------------------------------------------------------------------------
// The pool of idle RPC connections

size_t KOLMProxy::NumIdleRpcConns() {
  KOLMMutexGuard g(mutex);
  return idleRpcConns_.size();
}

TSK_ReturnStatus KOLMProxy::TakeRpcConn(const ZARNUUID& root, KOLMProxyConn** out, bool* reused) {
  *out = nullptr;
  *reused = false;
  for (;;) {
    std::vector<KOLMProxyConn*> stale;
    KOLMProxyConn* idle = nullptr;
    {
      KOLMMutexGuard g(mutex);
      const KOLMClock::time_point now = KOLMProxyConn::Now();
      for (auto it = idleRpcConns_.begin(); it != idleRpcConns_.end();) {
        if (SecondsBetween(it->since, now) >= KOLMProxyRpcIdleSec) {
          stale.push_back(it->conn);
          it = idleRpcConns_.erase(it);
        } else {
          ++it;
        }
      }
      for (auto it = idleRpcConns_.rbegin(); it != idleRpcConns_.rend(); ++it) {
        if (it->root == root) {
          idle = it->conn;
          idleRpcConns_.erase(std::next(it).base());
          break;
        }
      }
    }
    for (KOLMProxyConn* conn : stale) {
      conn->Close();
    }
    if (idle == nullptr) {
      KOLMMutexGuard g(mutex);
      return NewRpcConn(root, out);
    }
    if (idle->RpcConnUsable()) {
      *out = idle;
      *reused = true;
      return TSK_OK;
    }
    // Its server went away, or the proxy ended it, while it was idle.
    idle->Close();
  }
}

void KOLMProxy::ReturnRpcConn(const ZARNUUID& root, KOLMProxyConn* conn) {
  if (conn->RpcConnUsable()) {
    KOLMMutexGuard g(mutex);
    size_t same = 0;
    for (const IdleRpcConn& idle : idleRpcConns_) {
      same += idle.root == root ? 1 : 0;
    }
    if (!rpcPoolClosed_ && same < KOLMProxyRpcIdlePerRoot &&
        idleRpcConns_.size() < KOLMProxyRpcIdleMax) {
      idleRpcConns_.push_back({root, conn, KOLMProxyConn::Now()});
      return;
    }
  }
  conn->Close();
}

void KOLMProxy::CloseRpcPool() {
  std::vector<IdleRpcConn> idle;
  {
    KOLMMutexGuard g(mutex);
    rpcPoolClosed_ = true;
    idle.swap(idleRpcConns_);
  }
  for (const IdleRpcConn& entry : idle) {
    entry.conn->Close();
  }
}

TSK_ReturnStatus KOLMProxy::ForwardPooledRpc(const ZARNUUID& root, const std::string& name,
                                             const std::string& json, KOLMProxyConn** conn,
                                             bool* reused, std::string* answer) {
  bool unsent = false;
  TSK_ReturnStatus status = (*conn)->ForwardRpc(root, name, json, answer, &unsent);
  const bool again = status != TSK_OK && *reused && (unsent || IsReadOnlyRpc(name));
  *reused = false;
  if (!again) {
    return status;
  }
  Log("PROXY: %s: RPC '%s' failed on an idle connection (%s): sending it on a new one\n",
      KOLMUUIDText(root).text, name.c_str(), unsent ? "not sent" : "read-only");
  (*conn)->Close();
  *conn = nullptr;
  {
    KOLMMutexGuard g(mutex);
    status = NewRpcConn(root, conn);
  }
  if (status != TSK_OK) {
    return status;
  }
  return (*conn)->ForwardRpc(root, name, json, answer);
}

// ---------------------------------------------------------------------------
// Single and batch requests, forwarded

TSK_ReturnStatus KOLMProxy::HandleRpcRequest(const ptree& request, const std::string& requestText,
                                             std::string* reply) {
  const std::string name = request.get<std::string>("request", "");
  ZARNUUID root;
  ptree error;
  TSK_ReturnStatus status = KOLMExtractRootMcs(request, &root, &error);
  if (status != TSK_OK) {
    *reply = ErrorText(error);
    return status;
  }
  KOLMProxyConn* conn = nullptr;
  bool reused = false;
  status = TakeRpcConn(root, &conn, &reused);
  if (status != TSK_OK) {
    *reply = ErrorText(KOLMJsonErrorResponse(nullptr, status));
    return status;
  }
  std::string answer;
  status = ForwardPooledRpc(root, name, requestText, &conn, &reused, &answer);
  if (conn != nullptr) {
    ReturnRpcConn(root, conn);
  }
  if (status != TSK_OK) {
    *reply = ErrorText(KOLMJsonErrorResponse(nullptr, status));
    return status;
  }
  *reply = KOLMRpcReplyWithSeparator(std::move(answer));
  return TSK_OK;
}

TSK_ReturnStatus KOLMProxy::HandleBatchRpcRequest(const ptree& request, std::string* reply) {
  std::map<uint16_t, ptree> responses;
  std::unordered_map<ZARNUUID, std::vector<KOLMRpcObj>, UUIDHash> groups;
  // Groups in the order their first request came, so fibers start in order.
  std::vector<ZARNUUID> order;
  uint16_t index = 0;
  for (const auto& child : request.get_child("batch_request")) {
    index++;
    ZARNUUID root;
    ptree error;
    if (KOLMExtractRootMcs(child.second, &root, &error) != TSK_OK) {
      responses[index] = error;
      continue;
    }
    auto [it, fresh] = groups.try_emplace(root);
    if (fresh) {
      order.push_back(root);
    }
    KOLMRpcObj obj;
    obj.index = index;
    obj.request = child.second;
    it->second.push_back(std::move(obj));
  }

  std::vector<KOLMFiber*> fibers;
  fibers.reserve(order.size());
  for (const ZARNUUID& root : order) {
    std::vector<KOLMRpcObj>* group = &groups[root];
    fibers.push_back(KOLMFiber_CreateOn(
        -1, [this, root, group] { HandleRpcRequestList(root, group); }, "proxy-rpc-handler"));
  }
  for (KOLMFiber* f : fibers) {
    f->Join();
  }
  for (auto& [root, group] : groups) {
    for (KOLMRpcObj& obj : group) {
      responses[obj.index] = std::move(obj.response);
    }
  }

  ptree out;
  ptree array;
  for (auto& [i, response] : responses) {
    array.push_back(std::make_pair("", std::move(response)));
  }
  out.add_child("batch_response", array);
  out.put("status", TSK_ReturnStatusToString(TSK_OK));
  out.put("Version", "1.0");
  *reply = ErrorText(out);
  return TSK_OK;
}

void KOLMProxy::HandleRpcRequestList(const ZARNUUID& root, std::vector<KOLMRpcObj>* group) {
  KOLMProxyConn* conn = nullptr;
  bool reused = false;
  TSK_ReturnStatus status = TakeRpcConn(root, &conn, &reused);
  if (status != TSK_OK) {
    for (KOLMRpcObj& obj : *group) {
      obj.response = KOLMJsonErrorResponse(nullptr, status);
    }
    return;
  }
  bool first = true;
  for (KOLMRpcObj& obj : *group) {
    if (!first) {
      if (conn == nullptr) {
        // No new connection could be made after the idle one failed.
        obj.response = KOLMJsonErrorResponse(nullptr, status);
        continue;
      }
      std::string ip;
      bool connected;
      {
        KOLMMutexGuard g(conn->mutex);
        connected = conn->server.fd >= 0;
        ip = conn->server.peerAddr;
      }
      if (!connected) {
        const std::string reason = ip.empty() ? "" : KOLMRpcConnectFailedReason + ip;
        obj.response = KOLMJsonErrorResponse(reason.empty() ? nullptr : reason.c_str(),
                                             TSK_RPC_CONNECT_FAILED);
        continue;
      }
    }
    first = false;
    std::string json;
    if (!KOLMGetJSONStr(obj.request, false, &json)) {
      obj.response = KOLMJsonErrorResponse(nullptr, TSK_BAD_PARAM);
      continue;
    }
    const std::string name = obj.request.get<std::string>("request", "");
    std::string answer;
    status = ForwardPooledRpc(root, name, json, &conn, &reused, &answer);
    if (status != TSK_OK) {
      obj.response = KOLMJsonErrorResponse(nullptr, status);
      continue;
    }
    ptree parsed;
    if (KOLMParseRequest(KOLMRpcReplyWithoutSeparator(std::move(answer)), &parsed, nullptr) ==
        TSK_OK) {
      obj.response = std::move(parsed);
    }
  }
  if (conn != nullptr) {
    ReturnRpcConn(root, conn);
  }
}

// ---------------------------------------------------------------------------
// The JSON control requests

TSK_ReturnStatus KOLMProxy::NeedDropFscache(const ptree& request, ptree* reply) {
  const uint64_t unlinks = numUnlinks.exchange(0);
  const uint64_t treeDeletes = numTreeDeletes.exchange(0);
  bool result;
  char reason[256];
  if (unlinks != 0 || treeDeletes != 0) {
    result = true;
    snprintf(reason, sizeof reason, "%lu unlinks and %lu tree deletes happened since last call",
             static_cast<unsigned long>(unlinks), static_cast<unsigned long>(treeDeletes));
  } else {
    const size_t usage = KOLMGetHeapUsage();
    const uint64_t threshold = memThresholdMB;
    result = usage >= (threshold << 20);
    snprintf(reason, sizeof reason, "memory usage %zu %s threshold %lu MB", usage,
             result ? "reached" : "is less than", static_cast<unsigned long>(threshold));
  }
  reply->put("result", result ? "true" : "false");
  reply->put("reason", reason);
  reply->put("status", "Success");
  return TSK_OK;
}

TSK_ReturnStatus KOLMProxy::SecureChannel(const ptree& request, ptree* reply) {
  std::string op;
  TSK_ReturnStatus status = KOLMExtractParam(request, "op", &op, reply);
  if (status != TSK_OK) {
    return status;
  }
  if (op == "list") {
    ptree channels;
    std::vector<KOLMProxyConn*> held;
    {
      KOLMMutexGuard g(mutex);
      held = HoldConnections(true);
    }
    for (KOLMProxyConn* conn : held) {
      const ZARNUUID root = conn->Root();
      if (root.IsNone()) {
        continue;
      }
      ptree channel;
      channel.put("root_uuid", KOLMUUIDText(root).text);
      bool remote;
      {
        KOLMMutexGuard cg(conn->mutex);
        remote = conn->serverIsRemote != 0;
      }
      if (remote) {
        channel.put("9P_server", "remote");
        std::string version;
        std::string cipher;
        if (conn->IsEncrypted(&version, &cipher)) {
          channel.put("encryption", "enabled");
          channel.put("protocol", version);
          channel.put("cipher", cipher);
        } else {
          channel.put("encryption", "disabled");
        }
      } else {
        channel.put("9P_server", "local");
      }
      channels.push_back(std::make_pair("", std::move(channel)));
    }
    {
      KOLMMutexGuard g(mutex);
      ReleaseConnections();
    }
    reply->add_child("channels", channels);
    reply->put("status", "Success");
    return TSK_OK;
  }
  if (op == "enable" || op == "disable") {
    {
      KOLMMutexGuard g(mutex);
      if (tcpListener == nullptr) {
        // Not running: Exit would not wait for the fiber.
        *reply = KOLMJsonErrorResponse("proxy is not running", TSK_INVALID_STATE);
        return TSK_INVALID_STATE;
      }
      tlsOpt = op == "enable" ? 1 : 0;
      pendingFibers_.fetch_add(1, std::memory_order_acq_rel);
    }
    KOLMFiber_CreateOn(
        -1,
        [this] {
          ChangeEncryptionState();
          KOLMMutexGuard g(mutex);
          pendingFibers_.fetch_sub(1, std::memory_order_acq_rel);
          cond.Broadcast(&mutex);
        },
        "proxy-encryption-" + op, true);
    reply->put("status", "Success");
    return TSK_OK;
  }
  char reason[256];
  snprintf(reason, sizeof reason, "Invalid op : %s", op.c_str());
  *reply = KOLMJsonErrorResponse(reason, TSK_BAD_PARAM);
  return TSK_BAD_PARAM;
}

void KOLMProxy::ChangeEncryptionState() {
  KOLMMutexGuard serial(encryptionLock_);
  Log("PROXY: started fiber %s\n", "ChangeEncryptionState");
  // The remote channels are picked under the mutex and held, so that none is
  // freed; each reconnect (which can take minutes) runs without the mutex.
  std::vector<KOLMProxyConn*> remote;
  uint8_t setting;
  {
    KOLMMutexGuard g(mutex);
    setting = tlsOpt;
    remote = HoldConnections();
  }
  std::erase_if(remote, [](KOLMProxyConn* conn) {
    KOLMMutexGuard cg(conn->mutex);
    return conn->rpcConn != 0 || conn->serverIsRemote == 0 || conn->fidState.rootObj.IsNone();
  });
  for (KOLMProxyConn* conn : remote) {
    std::string version;
    std::string cipher;
    const bool encrypted = conn->IsEncrypted(&version, &cipher);
    if ((setting == 0) != encrypted) {
      continue;
    }
    const int err = conn->RequestReconnection();
    const ZARNUUID root = conn->Root();
    if (err != 0) {
      Warning("PROXY: %s: %s: %s encryption failed: %s\n", "ChangeEncryptionState",
              KOLMUUIDText(root).text, setting != 0 ? "enabling" : "disabling",
              Err_Errno2String(err));
    } else {
      Log("PROXY: %s: %s: encryption %s\n", "ChangeEncryptionState", KOLMUUIDText(root).text,
          setting != 0 ? "enabled" : "disabled");
    }
  }
  KOLMMutexGuard g(mutex);
  ReleaseConnections();
}
