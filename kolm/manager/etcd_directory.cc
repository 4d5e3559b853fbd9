/*
 * Reaches an etcd cluster through its JSON gateway over HTTP, using libcurl: it keeps one lease
 * alive, reads and writes entries by kind and UUID, and streams their changes. Unary calls go
 * through Request, which walks the configured members until one answers; public methods run it on
 * a helper thread while the caller waits. GrantLease starts a keep-alive thread whose
 * confirmations are atomics that IsOn and LeaseUnconfirmedMs read without a lock. Each watch has
 * its own thread, which reconnects from the next unseen revision and ends on cancellation or
 * compaction. Requests and watches share preferred_, the index of the member to try first, and
 * mutex_ guards the watcher table and the keep-alive thread's handle and stop flag.
 */
#include "kolm/manager/etcd_directory.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "kolm/manager/etcd_json.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/settings.h"

namespace {

// The largest reply read: a range of every entry of a kind.
constexpr size_t kMaxReplyBytes = 64u << 20;
// The longest wait for a connection to one member.
constexpr int64_t kConnectTimeoutMs = 500;
// How often a watch checks that its member still answers linearizable
// reads: a member cut off from the others, or stopped, keeps the stream open
// but sends nothing more.
constexpr int64_t kWatchCheckMs = 1000;
// The shortest time one attempt of a request is given.
constexpr int64_t kMinAttemptMs = 200;
// The pause after every member failed once, before the next round.
constexpr int64_t kRoundPauseMs = 50;
// The pause before a keep-alive that found no member answering is sent again.
constexpr int kKeepAliveRetryMs = 100;
// gRPC codes: not found; deadline exceeded and unavailable (no leader, a
// leader change, a member cut off) are tried on the next member.
constexpr int kCodeNotFound = 5;
constexpr int kCodeDeadline = 4;
constexpr int kCodeUnavailable = 14;

// Lease ages and deadlines are differences of this clock. It is monotonic, so a change of the wall
// time can neither stretch nor cut them.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t NowMs() { return NowNs() / 1000000; }

// Makes text received from a member fit for one log line: control characters become spaces and
// anything past 200 bytes is cut. The cast to unsigned char matters where char is signed; without
// it the bytes of UTF-8 text, 0x80 and up, would compare as negative and be blanked.
std::string Printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      c = ' ';
    }
  }
  if (text.size() > 200) {
    text.resize(200);
    text += "...";
  }
  return text;
}

// Runs `call` on a helper thread while the caller waits; TSK_NO_RESOURCES
// when no thread could be started (the call did not run).
template <typename F>
TSK_ReturnStatus OnHelper(F&& call) {
  try {
    return KOLMAsyncWrapper(std::forward<F>(call));
  } catch (const std::system_error& e) {
    Warning("DISCO: etcd: failed to start a helper thread: %s\n", e.what());
    return TSK_NO_RESOURCES;
  }
}

// Where a transfer's bytes go, and the socket it runs on (so that another
// thread can end it at once).
struct Transfer {
  // Filled only when `stream` is empty; WriteBody uses one or the other.
  std::string body;
  bool tooLong = false;
  // A streaming transfer hands each chunk here; false ends the transfer.
  std::function<bool(const char*, size_t)> stream;
  // Set for a watch, null for a plain request. Post installs the socket and progress callbacks
  // only when it is set, so those callbacks may use all three pointers unchecked.
  std::mutex* socketMutex = nullptr;  // with the two below, or null
  curl_socket_t* socket = nullptr;
  const bool* stop = nullptr;
  // Asked now and then during a streaming transfer; false ends it.
  std::function<bool()> alive;
};

// curl's write callback. Returning fewer bytes than it was given makes curl end the transfer with
// CURLE_WRITE_ERROR, a code ConnectionFailed does not list, so stopping here does not count as a
// failed member.
size_t WriteBody(char* data, size_t size, size_t count, void* opaque) {
  auto* t = static_cast<Transfer*>(opaque);
  const size_t n = size * count;
  if (t->stream) {
    return t->stream(data, n) ? n : 0;
  }
  if (t->body.size() + n > kMaxReplyBytes) {
    t->tooLong = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// Opens the socket under the lock CancelWatch takes to set `stop`. Either the cancel comes first
// and no connection is made, or the descriptor is already recorded and the cancel can shut it
// down; there is no gap between the two.
curl_socket_t OpenSocket(void* opaque, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(opaque);
  std::lock_guard<std::mutex> guard(*t->socketMutex);
  if (*t->stop) {
    return CURL_SOCKET_BAD;
  }
  const curl_socket_t fd =
      socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  *t->socket = fd;
  return fd;
}

// Forgets the descriptor before closing it, under the same lock. Otherwise CancelWatch could call
// shutdown on a number the process has already reused for something else. curl may try several
// addresses, so only the recorded descriptor is cleared.
int CloseSocket(void* opaque, curl_socket_t fd) {
  auto* t = static_cast<Transfer*>(opaque);
  std::lock_guard<std::mutex> guard(*t->socketMutex);
  if (*t->socket == fd) {
    *t->socket = CURL_SOCKET_BAD;
  }
  return close(fd);
}

// curl calls this during the transfer, also while no data arrives, and a non-zero result ends it
// with CURLE_ABORTED_BY_CALLBACK. `alive` runs after the lock is released because it may block on
// a request of its own, and CancelWatch must be able to take the lock meanwhile.
int Progress(void* opaque, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(opaque);
  {
    std::lock_guard<std::mutex> guard(*t->socketMutex);
    if (*t->stop) {
      return 1;
    }
  }
  return t->alive && !t->alive() ? 1 : 0;
}

// `code` tells whether the HTTP exchange completed; `http` and the body count only when it is
// CURLE_OK. `error` is filled for the other codes.
struct PostResult {
  CURLcode code = CURLE_OK;
  long http = 0;
  std::string error;
};

// One POST of `body` to `url`. `timeoutMs` 0: no limit on the transfer.
PostResult Post(const KOLMEtcdDirectory::Config& config, const std::string& url,
                const std::string& body, int64_t timeoutMs, int64_t connectTimeoutMs,
                Transfer* transfer) {
  PostResult result;
  CURL* h = curl_easy_init();
  if (h == nullptr) {
    result.code = CURLE_FAILED_INIT;
    result.error = "no transfer handle";
    return result;
  }
  char curlError[CURL_ERROR_SIZE] = {};
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // curl must not use signals for its time-outs here, since transfers run on several threads at
  // once.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // curl keeps this pointer and does not copy the bytes, so `body` has to stay alive until
  // curl_easy_perform returns.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  // At least 1, because curl reads a connect time-out of 0 as its own default of 300 seconds.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<int64_t>(1, connectTimeoutMs)));
  if (timeoutMs > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs));
  }
  if (!config.caFile.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, config.caFile.c_str());
  }
  if (!config.certFile.empty()) {
    curl_easy_setopt(h, CURLOPT_SSLCERT, config.certFile.c_str());
  }
  if (!config.keyFile.empty()) {
    curl_easy_setopt(h, CURLOPT_SSLKEY, config.keyFile.c_str());
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, transfer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curlError);
  if (transfer->socketMutex != nullptr) {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, transfer);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, CloseSocket);
    curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, transfer);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, Progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, transfer);
    // Without this curl never calls Progress, and neither `stop` nor `alive` would be looked at on
    // a quiet stream.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  // An HTTP error status still gives CURLE_OK, as CURLOPT_FAILONERROR is not set; that keeps the
  // error body for Request to decode.
  result.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.http);
  // Closes the connection, which calls CloseSocket with `transfer`, so the cleanup has to happen
  // while the caller's Transfer still exists.
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  if (result.code != CURLE_OK) {
    // curl does not fill the error buffer for every failure; the generic text of the code stands
    // in then.
    result.error = Printable(curlError[0] != '\0' ? curlError : curl_easy_strerror(result.code));
  }
  return result;
}

// Tells the failures worth trying on another member from those that would repeat there. A time-out
// is among them, so a request may already have taken effect when it is sent again; CreateIfAbsent
// allows for that.
bool ConnectionFailed(CURLcode code) {
  return code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
         code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR || code == CURLE_GOT_NOTHING ||
         code == CURLE_OPERATION_TIMEDOUT || code == CURLE_SSL_CONNECT_ERROR ||
         code == CURLE_PARTIAL_FILE;
}

std::string Trim(const std::string& text) {
  const size_t b = text.find_first_not_of(" \t");
  if (b == std::string::npos) {
    return "";
  }
  const size_t e = text.find_last_not_of(" \t");
  return text.substr(b, e - b + 1);
}

}  // namespace

// State of one watch, owned by watchers_ until CancelWatch takes it out. The thread holds a raw
// pointer to it, so it may be destroyed only after the join. nextRevision belongs to the watch
// thread once that runs; `stop` and `socket` are shared with the cancelling thread.
struct KOLMEtcdDirectory::Watcher {
  uint8_t kind = 0;
  int64_t nextRevision = 0;
  KOLMDirectoryWatchCB cb;
  std::mutex socketMutex;  // `stop` and `socket`
  bool stop = false;
  curl_socket_t socket = CURL_SOCKET_BAD;
  std::unique_ptr<KOLMThread> thread;
};

// Returns TSK_NOT_FOUND when no endpoint is listed and TSK_BAD_PARAM when a number is out of
// range. Settings that are absent leave the defaults of Config in place.
TSK_ReturnStatus KOLMEtcdDirectory::ConfigFromSettings(const KOLMSettings& settings,
                                                       Config* config) {
  *config = Config();
  config->caFile = settings.GetString("directoryCaFile", "");
  config->certFile = settings.GetString("directoryCertFile", "");
  config->keyFile = settings.GetString("directoryKeyFile", "");
  const std::string list = settings.GetString("directoryEndpoints", "");
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) {
      comma = list.size();
    }
    std::string endpoint = Trim(list.substr(start, comma - start));
    start = comma + 1;
    if (endpoint.empty()) {
      continue;
    }
    // The CA file decides the scheme of an endpoint that names none, so it has to be read before
    // the list.
    if (endpoint.find("://") == std::string::npos) {
      endpoint = (config->caFile.empty() ? "http://" : "https://") + endpoint;
    }
    // Request appends paths that begin with a slash. The string cannot run empty here, since every
    // endpoint has a scheme by now and its colon stops the loop.
    while (endpoint.back() == '/') {
      endpoint.pop_back();
    }
    config->endpoints.push_back(endpoint);
  }
  if (config->endpoints.empty()) {
    return TSK_NOT_FOUND;
  }
  config->prefix = settings.GetString("directoryPrefix", "/kolm");
  // A prefix of "/" alone ends up empty.
  while (!config->prefix.empty() && config->prefix.back() == '/') {
    config->prefix.pop_back();
  }
  int64_t n = 0;
  if (settings.GetInt64("directoryLeaseTtlSec", &n)) {
    if (n < 1 || n > 3600) {
      Warning("DISCO: directoryLeaseTtlSec %lld is out of range (1 to 3600)\n",
              static_cast<long long>(n));
      return TSK_BAD_PARAM;
    }
    config->leaseTtlSec = n;
  }
  if (settings.GetInt64("directoryRequestTimeoutMs", &n)) {
    if (n < 1 || n > 600000) {
      Warning("DISCO: directoryRequestTimeoutMs %lld is out of range (1 to 600000)\n",
              static_cast<long long>(n));
      return TSK_BAD_PARAM;
    }
    config->requestTimeoutMs = n;
  }
  return TSK_OK;
}

// On any status but TSK_OK `*directory` is left as it was; TSK_NOT_FOUND means that no endpoint is
// set.
TSK_ReturnStatus KOLMEtcdDirectory::FromProcessSettings(
    std::unique_ptr<KOLMEtcdDirectory>* directory) {
  Config config;
  const TSK_ReturnStatus s = ConfigFromSettings(*KOLMSettings_Get(), &config);
  if (s != TSK_OK) {
    return s;
  }
  *directory = std::make_unique<KOLMEtcdDirectory>(std::move(config));
  return TSK_OK;
}

// curl's global set-up must run once and before the first handle is made, however many directories
// the process creates.
KOLMEtcdDirectory::KOLMEtcdDirectory(Config config) : config_(std::move(config)) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Ends the threads but does not revoke the lease: without RevokeLease the entries on it stay in
// etcd until the TTL runs out. The ids are copied first because CancelWatch takes mutex_ itself
// and erases from the map.
KOLMEtcdDirectory::~KOLMEtcdDirectory() {
  std::vector<uint64_t> ids;
  {
    KOLMMutexGuard guard(mutex_);
    for (const auto& [id, w] : watchers_) {
      ids.push_back(id);
    }
  }
  for (uint64_t id : ids) {
    CancelWatch(id);
  }
  StopKeepAlive();
}

// Blocks its thread for up to about requestTimeoutMs, sleeping included, so it must run on a
// helper or on one of this class's own threads. TSK_NOT_FOUND comes from etcd's own code, which
// the lease calls read as "the lease is gone"; a missing key is an empty range instead.
TSK_ReturnStatus KOLMEtcdDirectory::Request(const char* path, const std::string& body,
                                            std::string* reply) {
  const size_t n = config_.endpoints.size();
  if (n == 0) {
    return TSK_NOT_CONNECTED;
  }
  const int64_t deadline = NowMs() + config_.requestTimeoutMs;
  const size_t first = preferred_.load() % n;
  std::string lastError = "no attempt";
  // With three members and `first` 1 the order is 1, 2, 0, a pause, then 1 again, until the
  // deadline.
  for (size_t attempt = 0;; ++attempt) {
    if (attempt != 0 && attempt % n == 0) {
      // Never sleeps past the deadline; the value can be zero or negative when the last attempt
      // used up the time.
      const int64_t pause = std::min(kRoundPauseMs, deadline - NowMs());
      if (pause > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
      }
    }
    const int64_t remaining = deadline - NowMs();
    if (remaining <= 0) {
      Warning("DISCO: etcd: no member answered %s within %lld ms (last: %s)\n", path,
              static_cast<long long>(config_.requestTimeoutMs), lastError.c_str());
      return TSK_TIMEOUT;
    }
    const size_t index = (first + attempt) % n;
    const std::string& endpoint = config_.endpoints[index];
    // A member that lost its leader holds a request until its own time-out,
    // longer than ours: an attempt gets a quarter of the time, so that the
    // request is sent again once a leader is elected. The last attempt gets
    // what is left.
    const int64_t slice = std::max<int64_t>(kMinAttemptMs, config_.requestTimeoutMs / 4);
    // With a 5000 ms time-out the slice is 1250 ms: at 5000 ms left an attempt gets 1250, at 2400
    // ms left (under 2500) it gets all 2400. No remainder too short for a useful attempt is left
    // over.
    const int64_t limit = remaining < 2 * slice ? remaining : slice;
    Transfer transfer;
    const PostResult r =
        Post(config_, endpoint + path, body, limit, std::min(limit, kConnectTimeoutMs), &transfer);
    // Checked before the curl code: WriteBody refused the bytes, so the code is only a write error
    // and would hide the reason. Another member would send the same reply, so there is no retry.
    if (transfer.tooLong) {
      Warning("DISCO: etcd: malformed reply from %s%s: longer than %zu bytes\n", endpoint.c_str(),
              path, kMaxReplyBytes);
      return TSK_IO_ERROR;
    }
    if (r.code != CURLE_OK) {
      lastError = endpoint + ": " + r.error;
      if (ConnectionFailed(r.code)) {
        continue;
      }
      Warning("DISCO: etcd: %s%s failed: %s\n", endpoint.c_str(), path, r.error.c_str());
      return TSK_IO_ERROR;
    }
    if (r.http >= 200 && r.http < 300) {
      // Later requests and reconnecting watches start at the member that just answered, sparing
      // them the time-outs of dead ones.
      preferred_.store(index);
      *reply = std::move(transfer.body);
      return TSK_OK;
    }
    int code = 0;
    std::string message;
    std::string why;
    if (KOLMEtcdJson::DecodeError(transfer.body, &code, &message, &why) != TSK_OK) {
      // A 503 whose body is not an etcd error is treated as a member that is unavailable for now;
      // any other undecodable error ends the request.
      if (r.http == 503) {
        lastError = endpoint + ": HTTP 503";
        continue;
      }
      Warning("DISCO: etcd: malformed reply from %s%s (HTTP %ld): %s\n", endpoint.c_str(), path,
              r.http, why.c_str());
      return TSK_IO_ERROR;
    }
    message = Printable(message);
    if (code == kCodeUnavailable || code == kCodeDeadline) {
      lastError = endpoint + ": " + message;
      continue;
    }
    if (code == kCodeNotFound) {
      return TSK_NOT_FOUND;
    }
    Warning("DISCO: etcd: %s%s refused: %s (code %d)\n", endpoint.c_str(), path, message.c_str(),
            code);
    return TSK_IO_ERROR;
  }
}

bool KOLMEtcdDirectory::ToEntry(const std::string& key, KOLMDirectoryEntry* entry) const {
  if (!KOLMEtcdJson::ParseEntryKey(config_.prefix, key, &entry->kind, &entry->uuid)) {
    Warning("DISCO: etcd: ignoring key \"%s\", not an entry's\n", Printable(key).c_str());
    return false;
  }
  return true;
}

// Grants the lease and starts its keep-alives. TSK_EXISTS while a lease is held, and a lease that
// etcd has dropped still counts as held: lease_ stays set until RevokeLease clears it, so that
// call has to come before a new grant.
TSK_ReturnStatus KOLMEtcdDirectory::GrantLease() {
  if (lease_.load() != 0) {
    return TSK_EXISTS;
  }
  // Taken before sending. The TTL starts in etcd at some later moment, so an age counted from here
  // can only overstate how much of it is used.
  const int64_t sentNs = NowNs();
  std::string reply;
  TSK_ReturnStatus s = OnHelper([&] {
    return Request("/v3/lease/grant", KOLMEtcdJson::LeaseGrantRequest(config_.leaseTtlSec), &reply);
  });
  if (s != TSK_OK) {
    return s;
  }
  int64_t lease = 0;
  int64_t ttl = 0;
  std::string why;
  if (KOLMEtcdJson::DecodeLeaseGrant(reply, &lease, &ttl, &why) != TSK_OK) {
    Warning("DISCO: etcd: malformed lease grant: %s\n", why.c_str());
    return TSK_IO_ERROR;
  }
  KOLMMutexGuard guard(mutex_);
  // The grant was requested without mutex_, so two callers can get this far. The second one finds
  // the thread running and gives way; its own lease gets no keep-alive and expires in etcd.
  if (keepAlive_ != nullptr) {
    return TSK_EXISTS;
  }
  // The TTL is the one etcd granted, which may differ from the one asked for. It is stored first
  // because IsOn reads it as soon as it sees a non-zero confirmation.
  leaseTtlSec_.store(ttl);
  confirmedNs_.store(sentNs);
  lastConfirmedNs_.store(sentNs);
  lease_.store(lease);
  stopKeepAlive_ = false;
  keepAlive_ = std::make_unique<KOLMThread>([this, lease, ttl] { KeepAliveLoop(lease, ttl); });
  Log("DISCO: etcd: lease %llx granted, TTL %lld s\n", static_cast<unsigned long long>(lease),
      static_cast<long long>(ttl));
  return TSK_OK;
}

// Runs on its own thread and therefore calls Request directly. It ends when told to stop or when
// etcd no longer knows the lease.
void KOLMEtcdDirectory::KeepAliveLoop(int64_t lease, int64_t ttlSec) {
  // Four keep-alives per TTL: one late or lost still leaves the status on.
  // One that found no member answering is sent again soon (a leader lost
  // is replaced within an election), not a quarter of the TTL later.
  const int interval = static_cast<int>(std::max<int64_t>(100, ttlSec * 1000 / 4));
  const int retry = std::min(interval, kKeepAliveRetryMs);
  int wait = interval;
  mutex_.Lock();
  while (!stopKeepAlive_) {
    cond_.WaitForMSec(&mutex_, wait);
    if (stopKeepAlive_) {
      break;
    }
    // The request may take the whole time-out, so the mutex is not held across it; stopKeepAlive_
    // is looked at again once it is back.
    mutex_.Unlock();
    const int64_t sentNs = NowNs();
    std::string reply;
    TSK_ReturnStatus s =
        Request("/v3/lease/keepalive", KOLMEtcdJson::LeaseIdRequest(lease), &reply);
    int64_t id = 0;
    int64_t ttl = 0;
    std::string why;
    bool gone = false;
    if (s == TSK_OK) {
      if (KOLMEtcdJson::DecodeKeepAlive(reply, &id, &ttl, &why) != TSK_OK) {
        Warning("DISCO: etcd: malformed keep-alive reply: %s\n", why.c_str());
      } else if (ttl == 0) {
        gone = true;
      } else {
        confirmedNs_.store(sentNs);
        lastConfirmedNs_.store(sentNs);
      }
    } else if (s == TSK_NOT_FOUND) {
      gone = true;
    }
    wait = s == TSK_OK ? interval : retry;
    mutex_.Lock();
    if (gone) {
      Warning("DISCO: etcd: lease %llx is gone\n", static_cast<unsigned long long>(lease));
      // Turns IsOn off at once instead of waiting for half the TTL. lastConfirmedNs_ is kept, so
      // LeaseUnconfirmedMs goes on counting from the last real confirmation.
      confirmedNs_.store(0);
      break;
    }
  }
  mutex_.Unlock();
}

// Ends the keep-alive thread; joined off the caller's fiber manager.
void KOLMEtcdDirectory::StopKeepAlive() {
  std::unique_ptr<KOLMThread> thread;
  {
    KOLMMutexGuard guard(mutex_);
    stopKeepAlive_ = true;
    cond_.Broadcast(&mutex_);
    // Moving the handle out under the mutex lets a second call find null and return, and leaves
    // the mutex free for the loop, which needs it to see the flag. The join can last as long as
    // the request in flight.
    thread = std::move(keepAlive_);
  }
  if (thread != nullptr) {
    OnHelper([&] {
      thread->Join();
      return TSK_OK;
    });
  }
}

// Ends the lease, and with it the entries put on it. The keep-alive thread is joined first so that
// none of its late confirmations lands after the times are cleared. The lease is forgotten locally
// even when the request fails; it then runs out in etcd.
TSK_ReturnStatus KOLMEtcdDirectory::RevokeLease() {
  StopKeepAlive();
  const int64_t lease = lease_.exchange(0);
  confirmedNs_.store(0);
  lastConfirmedNs_.store(0);
  if (lease == 0) {
    return TSK_OK;
  }
  std::string reply;
  TSK_ReturnStatus s = OnHelper(
      [&] { return Request("/v3/lease/revoke", KOLMEtcdJson::LeaseIdRequest(lease), &reply); });
  // Already gone is as good as revoked.
  return s == TSK_NOT_FOUND ? TSK_OK : s;
}

bool KOLMEtcdDirectory::IsOn() const {
  const int64_t confirmed = confirmedNs_.load();
  if (lease_.load() == 0 || confirmed == 0) {
    return false;
  }
  // On for half the TTL after the last confirmed keep-alive was sent: with 10 s it turns off at 5
  // s, while etcd still holds the lease.
  return NowNs() - confirmed < leaseTtlSec_.load() * 1000000000 / 2;
}

// Age of the last confirmation, or -1 when no lease is held. Unlike IsOn it does not react to a
// lease reported gone; it simply keeps growing.
int64_t KOLMEtcdDirectory::LeaseUnconfirmedMs() const {
  const int64_t last = lastConfirmedNs_.load();
  if (lease_.load() == 0 || last == 0) {
    return -1;
  }
  return (NowNs() - last) / 1000000;
}

int64_t KOLMEtcdDirectory::LeaseTtlMs() const {
  return lease_.load() == 0 ? 0 : leaseTtlSec_.load() * 1000;
}

// Writes the entry whether or not it exists. With `onLease` it vanishes when the lease ends and
// needs a granted lease (TSK_NOT_BOUND otherwise); without it, lease 0 makes it persistent.
// `revision` may be null.
TSK_ReturnStatus KOLMEtcdDirectory::Put(uint8_t kind, const ZARNUUID& uuid,
                                        const std::string& value, bool onLease, int64_t* revision) {
  const int64_t lease = onLease ? lease_.load() : 0;
  if (onLease && lease == 0) {
    return TSK_NOT_BOUND;
  }
  const std::string key = KOLMEtcdJson::EntryKey(config_.prefix, kind, uuid);
  std::string reply;
  TSK_ReturnStatus s = OnHelper(
      [&] { return Request("/v3/kv/put", KOLMEtcdJson::PutRequest(key, value, lease), &reply); });
  if (s != TSK_OK) {
    return s;
  }
  int64_t rev = 0;
  std::string why;
  if (KOLMEtcdJson::DecodePut(reply, &rev, &why) != TSK_OK) {
    Warning("DISCO: etcd: malformed put reply: %s\n", why.c_str());
    return TSK_IO_ERROR;
  }
  if (revision != nullptr) {
    *revision = rev;
  }
  return TSK_OK;
}

// Creates the key in one etcd transaction, so of several hosts trying at once only one succeeds;
// the rest get TSK_EXISTS. The entry is always bound to the current lease.
TSK_ReturnStatus KOLMEtcdDirectory::CreateIfAbsent(uint8_t kind, const ZARNUUID& uuid,
                                                   const std::string& value) {
  const int64_t lease = lease_.load();
  if (lease == 0) {
    return TSK_NOT_BOUND;
  }
  const std::string key = KOLMEtcdJson::EntryKey(config_.prefix, kind, uuid);
  return OnHelper([&] {
    std::string reply;
    TSK_ReturnStatus s =
        Request("/v3/kv/txn", KOLMEtcdJson::CreateTxnRequest(key, value, lease), &reply);
    if (s != TSK_OK) {
      return s;
    }
    int64_t rev = 0;
    bool succeeded = false;
    std::string why;
    if (KOLMEtcdJson::DecodeTxn(reply, &rev, &succeeded, &why) != TSK_OK) {
      Warning("DISCO: etcd: malformed txn reply: %s\n", why.c_str());
      return TSK_IO_ERROR;
    }
    if (succeeded) {
      return TSK_OK;
    }
    // A retried request may find the key its first attempt made.
    KOLMDirectoryEntry existing;
    // Lease and value must both match: the lease shows that this process wrote the key, the value
    // that it was this same content. The read uses GetOnThread because this code already runs on
    // the helper.
    if (GetOnThread(kind, uuid, &existing) == TSK_OK && existing.lease == lease &&
        existing.value == value) {
      return TSK_OK;
    }
    return TSK_EXISTS;
  });
}

// The body of Get without the helper thread, for callers already on one. `entry` is written only
// on success.
TSK_ReturnStatus KOLMEtcdDirectory::GetOnThread(uint8_t kind, const ZARNUUID& uuid,
                                                KOLMDirectoryEntry* entry) {
  const std::string key = KOLMEtcdJson::EntryKey(config_.prefix, kind, uuid);
  std::string reply;
  TSK_ReturnStatus s = Request("/v3/kv/range", KOLMEtcdJson::RangeRequest(key, ""), &reply);
  if (s != TSK_OK) {
    return s;
  }
  int64_t rev = 0;
  std::vector<KOLMEtcdJson::KeyValue> kvs;
  std::string why;
  if (KOLMEtcdJson::DecodeRange(reply, &rev, &kvs, &why) != TSK_OK) {
    Warning("DISCO: etcd: malformed range reply: %s\n", why.c_str());
    return TSK_IO_ERROR;
  }
  if (kvs.empty()) {
    return TSK_NOT_FOUND;
  }
  // The range asked for a single key, so anything else is a bad reply and must not be passed off
  // as the entry.
  if (kvs.size() != 1 || kvs[0].key != key) {
    Warning("DISCO: etcd: malformed range reply: other keys than the one asked for\n");
    return TSK_IO_ERROR;
  }
  entry->kind = kind;
  entry->uuid = uuid;
  entry->value = std::move(kvs[0].value);
  entry->revision = kvs[0].modRevision;
  entry->lease = kvs[0].lease;
  return TSK_OK;
}

TSK_ReturnStatus KOLMEtcdDirectory::Get(uint8_t kind, const ZARNUUID& uuid,
                                        KOLMDirectoryEntry* entry) {
  return OnHelper([&] { return GetOnThread(kind, uuid, entry); });
}

TSK_ReturnStatus KOLMEtcdDirectory::Delete(uint8_t kind, const ZARNUUID& uuid) {
  const std::string key = KOLMEtcdJson::EntryKey(config_.prefix, kind, uuid);
  std::string reply;
  TSK_ReturnStatus s = OnHelper(
      [&] { return Request("/v3/kv/deleterange", KOLMEtcdJson::DeleteRequest(key), &reply); });
  if (s != TSK_OK) {
    return s;
  }
  int64_t rev = 0;
  int64_t deleted = 0;
  std::string why;
  if (KOLMEtcdJson::DecodeDelete(reply, &rev, &deleted, &why) != TSK_OK) {
    Warning("DISCO: etcd: malformed delete reply: %s\n", why.c_str());
    return TSK_IO_ERROR;
  }
  // etcd accepts a delete of an absent key; the count is what tells the caller that nothing was
  // there.
  return deleted == 0 ? TSK_NOT_FOUND : TSK_OK;
}

// Lists every entry of a kind by asking for the key range that its prefix spans. `entries` is
// emptied first, so it is empty after a failure too; keys that do not parse are skipped and do not
// fail the listing.
TSK_ReturnStatus KOLMEtcdDirectory::Range(uint8_t kind, std::vector<KOLMDirectoryEntry>* entries,
                                          int64_t* revision) {
  entries->clear();
  const std::string start = KOLMEtcdJson::KindPrefix(config_.prefix, kind);
  std::string reply;
  TSK_ReturnStatus s = OnHelper([&] {
    return Request("/v3/kv/range",
                   KOLMEtcdJson::RangeRequest(start, KOLMEtcdJson::PrefixRangeEnd(start)), &reply);
  });
  if (s != TSK_OK) {
    return s;
  }
  int64_t rev = 0;
  std::vector<KOLMEtcdJson::KeyValue> kvs;
  std::string why;
  if (KOLMEtcdJson::DecodeRange(reply, &rev, &kvs, &why) != TSK_OK) {
    Warning("DISCO: etcd: malformed range reply: %s\n", why.c_str());
    return TSK_IO_ERROR;
  }
  for (KOLMEtcdJson::KeyValue& kv : kvs) {
    KOLMDirectoryEntry entry;
    if (!ToEntry(kv.key, &entry) || entry.kind != kind) {
      continue;
    }
    entry.value = std::move(kv.value);
    entry.revision = kv.modRevision;
    entry.lease = kv.lease;
    entries->push_back(std::move(entry));
  }
  if (revision != nullptr) {
    *revision = rev;
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMEtcdDirectory::Watch(uint8_t kind, int64_t fromRevision,
                                          KOLMDirectoryWatchCB cb, uint64_t* id) {
  auto w = std::make_unique<Watcher>();
  w->kind = kind;
  // Events at `fromRevision` itself are delivered. etcd takes a start revision of 0 as "from now
  // on", so 0 or less is raised to 1, which asks for the history from its beginning.
  w->nextRevision = std::max<int64_t>(1, fromRevision);
  w->cb = std::move(cb);
  Watcher* raw = w.get();
  // Held until the watcher is in the map. The new thread may already call the callback before
  // `*id` is set, so the callback must not rely on the id.
  KOLMMutexGuard guard(mutex_);
  try {
    w->thread = std::make_unique<KOLMThread>([this, raw] { WatchLoop(raw); });
  } catch (const std::system_error& e) {
    Warning("DISCO: etcd: failed to start a watch thread: %s\n", e.what());
    return TSK_NO_RESOURCES;
  }
  *id = nextWatchId_++;
  watchers_[*id] = std::move(w);
  return TSK_OK;
}

// Returns after the watch thread has ended, so no callback runs later. It must not be called from
// the watch's own callback, since the join would wait for itself. An unknown or already cancelled
// id is ignored.
void KOLMEtcdDirectory::CancelWatch(uint64_t id) {
  std::unique_ptr<Watcher> w;
  {
    KOLMMutexGuard guard(mutex_);
    auto it = watchers_.find(id);
    if (it == watchers_.end()) {
      return;
    }
    w = std::move(it->second);
    watchers_.erase(it);
  }
  {
    std::lock_guard<std::mutex> guard(w->socketMutex);
    w->stop = true;
    if (w->socket != CURL_SOCKET_BAD) {
      // Wakes curl out of a quiet stream; closing the descriptor stays with CloseSocket. If no
      // socket is open yet, OpenSocket sees `stop` and refuses.
      shutdown(w->socket, SHUT_RDWR);
    }
  }
  KOLMThread* thread = w->thread.get();
  OnHelper([thread] {
    thread->Join();
    return TSK_OK;
  });
}

// Each pass of the loop is one connection to one member. nextRevision survives the passes, so a
// new connection resumes where the last one left off, on whichever member answers.
void KOLMEtcdDirectory::WatchLoop(Watcher* w) {
  const std::string start = KOLMEtcdJson::KindPrefix(config_.prefix, w->kind);
  const std::string end = KOLMEtcdJson::PrefixRangeEnd(start);
  const size_t n = config_.endpoints.size();
  bool overflowed = false;
  while (!overflowed && n != 0) {
    {
      std::lock_guard<std::mutex> guard(w->socketMutex);
      if (w->stop) {
        break;
      }
    }
    const size_t index = preferred_.load() % n;
    const std::string& endpoint = config_.endpoints[index];
    std::string pending;
    bool connected = false;
    bool silent = false;
    Transfer transfer;
    transfer.socketMutex = &w->socketMutex;
    transfer.socket = &w->socket;
    transfer.stop = &w->stop;
    int64_t nextCheck = NowMs() + kWatchCheckMs;
    const int64_t limit = std::max<int64_t>(kMinAttemptMs, config_.requestTimeoutMs / 4);
    const int64_t openBy = NowMs() + limit;
    // Two phases: until etcd confirms the watch, only the time to open it counts; after that a
    // small read goes to the same member about every second. The callback runs on the watch
    // thread, so events wait while the read is in progress.
    transfer.alive = [&] {
      if (!connected) {
        if (NowMs() < openBy) {
          return true;
        }
        Warning("DISCO: etcd: watch member %s does not open the watch; moving on\n",
                endpoint.c_str());
        silent = true;
        return false;
      }
      if (NowMs() < nextCheck) {
        return true;
      }
      Transfer check;
      const PostResult r =
          Post(config_, endpoint + "/v3/kv/range", KOLMEtcdJson::CountRequest(start, end), limit,
               std::min(limit, kConnectTimeoutMs), &check);
      nextCheck = NowMs() + kWatchCheckMs;
      if (r.code == CURLE_OK && r.http == 200) {
        return true;
      }
      Warning("DISCO: etcd: watch member %s does not answer reads (%s); moving on\n",
              endpoint.c_str(), r.code != CURLE_OK ? r.error.c_str() : "refused");
      silent = true;
      return false;
    };
    // Chunks do not follow message borders: a reply may be split over several calls or share one
    // with others. `pending` holds the unfinished line, and each complete line is one JSON reply.
    transfer.stream = [&](const char* data, size_t size) {
      if (pending.size() + size > kMaxReplyBytes) {
        Warning("DISCO: etcd: malformed watch stream from %s: a line over %zu bytes\n",
                endpoint.c_str(), kMaxReplyBytes);
        return false;
      }
      pending.append(data, size);
      size_t eol;
      while ((eol = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
          continue;
        }
        KOLMEtcdJson::WatchReply reply;
        std::string why;
        if (KOLMEtcdJson::DecodeWatch(line, &reply, &why) != TSK_OK) {
          Warning("DISCO: etcd: malformed watch stream from %s: %s\n", endpoint.c_str(),
                  why.c_str());
          return false;
        }
        if (reply.error) {
          Warning("DISCO: etcd: watch on %s ended: %s (code %d)\n", endpoint.c_str(),
                  Printable(reply.errorMessage).c_str(), reply.errorCode);
          return false;
        }
        if (reply.created) {
          connected = true;
        }
        // The revisions asked for no longer exist in etcd, so reconnecting cannot fill the gap.
        // The loop ends for good instead.
        if (reply.compactRevision != 0) {
          Log("DISCO: etcd: watch of kind %u from revision %lld compacted (at %lld)\n", w->kind,
              static_cast<long long>(w->nextRevision),
              static_cast<long long>(reply.compactRevision));
          overflowed = true;
          return false;
        }
        if (reply.canceled) {
          Warning("DISCO: etcd: watch on %s cancelled: %s\n", endpoint.c_str(),
                  Printable(reply.cancelReason).c_str());
          return false;
        }
        // One revision can hold several events (a lease's end deletes all
        // its keys at once); a reply carries whole revisions, so the next
        // revision moves only once the reply is done.
        const int64_t from = w->nextRevision;
        for (KOLMEtcdJson::WatchEvent& e : reply.events) {
          if (e.kv.modRevision < from) {
            continue;  // seen before a reconnection
          }
          // Moved on before the key is parsed, so an ignored key is not asked for again after a
          // reconnection.
          w->nextRevision = std::max(w->nextRevision, e.kv.modRevision + 1);
          KOLMDirectoryEntry entry;
          if (!ToEntry(e.kv.key, &entry)) {
            continue;
          }
          entry.revision = e.kv.modRevision;
          entry.lease = e.kv.lease;
          entry.value = std::move(e.kv.value);
          w->cb(e.deleted ? TSK_NOT_FOUND : TSK_OK, &entry);
        }
      }
      return true;
    };
    const PostResult r = Post(
        config_, endpoint + "/v3/watch", KOLMEtcdJson::WatchRequest(start, end, w->nextRevision), 0,
        std::min<int64_t>(config_.requestTimeoutMs, kConnectTimeoutMs), &transfer);
    if (overflowed) {
      break;
    }
    {
      std::lock_guard<std::mutex> guard(w->socketMutex);
      if (w->stop) {
        break;
      }
    }
    // `silent` is needed because an abort from `alive` is not among the codes of ConnectionFailed.
    // A stream that opened and then ended for another reason is tried on the preferred member
    // again.
    if (!connected || silent || ConnectionFailed(r.code)) {
      // Try the next member; the request calls follow where one answers.
      size_t expected = index;
      // Steps on only if preferred_ is still the member that failed; a request may have found a
      // working one in the meantime, and that choice must stand. With three members, 2 is followed
      // by 0.
      preferred_.compare_exchange_strong(expected, (index + 1) % n);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kRoundPauseMs));
  }
  if (overflowed) {
    // The last call of this watch, with a null entry: changes may have been missed. The watcher
    // stays in the table until CancelWatch joins its finished thread.
    w->cb(KOLMDirectoryOverflow, nullptr);
  }
}
