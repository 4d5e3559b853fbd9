/*
 * Turns bucket and object requests into signed HTTP GETs and hands back lists of names or an
 * object's bytes. Connect starts the transport, checks the region and gives the connection its
 * client; listing and object calls made before that fail with TSK_READ_ERROR. Each request builds
 * a URL and runs Client::Get on a helper thread, while curl's callbacks fill a Sink and, for
 * objects, a BodyHeaders. Listings are parsed from memory, whereas an object goes to a temporary
 * file that ObjectReader then owns.
 */
#include "kolm/storage/s3_source.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "kolm/platform/log.h"
#include "kolm/runtime/thread.h"
#include "kolm/storage/s3_reply.h"

namespace KOLMS3BackendNS {

namespace {

// Counts the text without its terminator. EncodeConfig copies one byte more, so a text of 511
// characters just fills the 512-byte output buffer and one of 512 is refused.
constexpr size_t kMaxEncodedConfig = 511;
// SHA-256 of the empty body: every request here is a GET.
constexpr const char* kEmptyPayloadHash =
    "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// The part of a failed object reply read back for its error text.
constexpr size_t kMaxErrorBody = 64 << 10;

const char* const kRegions[] = {"us-east-1",      "us-west-1",      "us-west-2",
                                "eu-west-1",      "eu-central-1",   "ap-southeast-1",
                                "ap-southeast-2", "ap-northeast-1", "ap-northeast-2",
                                "sa-east-1",      "ap-south-1"};

// The failure of one request, as logged: a name and a message.
struct RequestError {
  std::string name;
  std::string message;
};

// A server's text made fit for one log line.
std::string Printable(std::string text) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
  // compare below 0x20 and be blanked. Line breaks become spaces, so a server's text cannot begin
  // a log line of its own.
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      c = ' ';
    }
  }
  return text;
}

struct Sink {
  std::string* body = nullptr;
  FILE* file = nullptr;
  bool tooLong = false;
  // Of the bytes written to `file`; null when not asked for or failed.
  EVP_MD_CTX* md5 = nullptr;
  uint64_t fileBytes = 0;
};

// The headers of an object reply that describe its body, and what the body
// turned out to be.
struct BodyHeaders {
  int64_t contentLength = -1;
  std::string etag;
  uint64_t bytes = 0;
  std::string md5;
};

std::string Md5Hex(EVP_MD_CTX* md5) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (md5 == nullptr || EVP_DigestFinal_ex(md5, digest, &len) != 1) {
    return "";
  }
  std::string hex;
  for (unsigned int i = 0; i < len; i++) {
    char b[3];
    snprintf(b, sizeof b, "%02x", digest[i]);
    hex += b;
  }
  return hex;
}

// curl passes a header line with its line end and without a terminating null, so the value is cut
// out by index. For an ETag line and from = 5, the space after the colon and the CR LF go, while
// the quotes stay for the caller.
std::string TrimmedHeaderValue(const char* data, size_t n, size_t from) {
  size_t b = from;
  while (b < n && (data[b] == ' ' || data[b] == '\t')) {
    ++b;
  }
  size_t e = n;
  while (e > b && (data[e - 1] == '\r' || data[e - 1] == '\n' || data[e - 1] == ' ' ||
                   data[e - 1] == '\t')) {
    --e;
  }
  return std::string(data + b, e - b);
}

bool HeaderIs(const char* data, size_t n, const char* name) {
  const size_t len = strlen(name);
  return n > len && data[len] == ':' && strncasecmp(data, name, len) == 0;
}

size_t ReadHeader(char* data, size_t size, size_t count, void* opaque) {
  auto* headers = static_cast<BodyHeaders*>(opaque);
  const size_t n = size * count;
  if (n >= 5 && strncmp(data, "HTTP/", 5) == 0) {
    // A new reply (after a redirect or "100 Continue") starts over.
    *headers = BodyHeaders();
  } else if (HeaderIs(data, n, "content-length")) {
    const std::string v = TrimmedHeaderValue(data, n, strlen("content-length") + 1);
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = strtoull(v.c_str(), &end, 10);
    // strtoull alone is too lenient: it takes "-1" as a huge value, stops quietly at the "x" of
    // "12x" and clamps on overflow. Those three, an empty value and a number above INT64_MAX
    // become -1.
    headers->contentLength = !v.empty() && v[0] != '-' && end != nullptr && *end == '\0' &&
                                     errno == 0 && parsed <= INT64_MAX
                                 ? static_cast<int64_t>(parsed)
                                 : -1;
  } else if (HeaderIs(data, n, "etag")) {
    std::string v = TrimmedHeaderValue(data, n, strlen("etag") + 1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
      v = v.substr(1, v.size() - 2);
    }
    headers->etag = Printable(v);
  }
  return n;
}

size_t WriteBody(char* data, size_t size, size_t count, void* opaque) {
  auto* sink = static_cast<Sink*>(opaque);
  const size_t n = size * count;
  if (sink->file != nullptr) {
    const size_t written = fwrite(data, 1, n, sink->file);
    sink->fileBytes += written;
    // Hashes only what reached the file. If hashing fails, the context is dropped and the download
    // goes on; Md5Hex then yields an empty string.
    if (sink->md5 != nullptr && EVP_DigestUpdate(sink->md5, data, written) != 1) {
      EVP_MD_CTX_free(sink->md5);
      sink->md5 = nullptr;
    }
    // A short count, as on a full disk, makes curl stop with a write error, which Get reports as a
    // failed transfer.
    return written;
  }
  // Checked before the append, so the text never grows past kMaxReplyBytes, 67108864 bytes.
  // Returning 0 makes curl stop, and tooLong tells Get that the cause was size and not the
  // network.
  if (sink->body->size() + n > kMaxReplyBytes) {
    sink->tooLong = true;
    return 0;
  }
  sink->body->append(data, n);
  return n;
}

// Runs `call` on a helper thread while the caller waits; TSK_NO_RESOURCES
// when no thread could be started (the call did not run).
template <typename F>
TSK_ReturnStatus OnHelper(F&& call) {
  try {
    KOLMAsyncWrapper(std::forward<F>(call));
  } catch (const std::system_error& e) {
    Warning("S3BACKEND: Failed to start a helper thread: %s\n", e.what());
    return TSK_NO_RESOURCES;
  }
  return TSK_OK;
}

}  // namespace

// An empty endpoint puts the bucket in the host name; a set one puts it in the path. Bucket "b"
// with key "x/a b" gives the path "/x/a%20b" in the first form and "/b/x/a%20b" in the second.
std::string RequestUrl(const std::string& endpoint, const std::string& scheme,
                       const std::string& region, const std::string& bucket, const std::string& key,
                       const std::string& query) {
  const std::string prefix = scheme == "HTTP" ? "http://" : "https://";
  std::string url;
  if (endpoint.empty()) {
    url = prefix;
    if (!bucket.empty()) {
      url += bucket + ".";
    }
    url += "s3." + region + ".amazonaws.com/";
  } else {
    // An endpoint that names its scheme wins over the scheme argument. Trailing slashes are
    // removed before exactly one is added, so "host:9000//" and "host:9000" lead to the same URL.
    url = endpoint.find("://") == std::string::npos ? prefix + endpoint : endpoint;
    while (!url.empty() && url.back() == '/') {
      url.pop_back();
    }
    url += "/";
    if (!bucket.empty()) {
      url += EncodeUriPart(bucket, false);
      if (!key.empty()) {
        url += "/";
      }
    }
  }
  url += EncodeUriPart(key, true);
  if (!query.empty()) {
    url += "?" + query;
  }
  return url;
}

struct Client {
  std::string region;
  Config config;
  HostSettings host;

  std::string Url(const std::string& bucket, const std::string& key,
                  const std::string& query) const {
    return RequestUrl(host.endpoint, config.scheme, region, bucket, key, query);
  }

  // One signed GET of `url`; the body goes to `file` when it is not null,
  // else to `body`. False with `error` set for a transport failure, a reply
  // other than 2xx, or an oversized reply.
  bool Get(const std::string& url, std::string* body, FILE* file, RequestError* error,
           BodyHeaders* replyHeaders = nullptr) const {
    CURL* h = curl_easy_init();
    if (h == nullptr) {
      *error = {"NETWORK_CONNECTION", "no transfer handle"};
      return false;
    }
    char curlError[CURL_ERROR_SIZE] = {};
    const std::string sigv4 = "aws:amz:" + region + ":s3";
    curl_slist* headers = curl_slist_append(nullptr, kEmptyPayloadHash);
    Sink sink{body, file, false, nullptr, 0};
    if (file != nullptr && replyHeaders != nullptr) {
      sink.md5 = EVP_MD_CTX_new();
      if (sink.md5 != nullptr && EVP_DigestInit_ex(sink.md5, EVP_md5(), nullptr) != 1) {
        EVP_MD_CTX_free(sink.md5);
        sink.md5 = nullptr;
      }
    }
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Without this curl would fold "/../" and "/./" in the path, and a key such as "a/../b" would
    // name another object.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // curl signs the request itself from this text, for example "aws:amz:us-west-2:s3", with the
    // user name and password below as access key id and secret.
    curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl_easy_setopt(h, CURLOPT_USERNAME, config.accessKeyId.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, config.secretAccessKey.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connectTimeoutMs));
    // The request time-out bounds a wait for reply bytes, not the whole
    // transfer: under one byte per second for that long ends the request.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // curl counts this in whole seconds, so milliseconds are rounded up: 1500 becomes 2. The
    // minimum of 1 matters because 0 would turn the check off.
    curl_easy_setopt(
        h, CURLOPT_LOW_SPEED_TIME,
        static_cast<long>(std::max<uint64_t>(1, (config.requestTimeoutMs + 999) / 1000)));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, config.verifyCertificates ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, config.verifyCertificates ? 2L : 0L);
    curl_easy_setopt(h, CURLOPT_CAPATH, host.caPath.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, curlError);
    if (replyHeaders != nullptr) {
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, ReadHeader);
      curl_easy_setopt(h, CURLOPT_HEADERDATA, replyHeaders);
    }
    const CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The handle refers to the header list, the error buffer and the sink without copying them, so
    // it goes first and they outlive it.
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
    if (replyHeaders != nullptr) {
      // Filled in only after the transfer, because ReadHeader resets the whole struct at every
      // status line.
      replyHeaders->bytes = sink.fileBytes;
      replyHeaders->md5 = Md5Hex(sink.md5);
    }
    EVP_MD_CTX_free(sink.md5);

    // Tested ahead of the curl code: stopping in WriteBody also yields a curl write error, which
    // would otherwise be reported as a network failure.
    if (sink.tooLong) {
      *error = {"MalformedReply", "the reply is too long"};
      return false;
    }
    if (code != CURLE_OK) {
      *error = {"NETWORK_CONNECTION",
                Printable(curlError[0] != '\0' ? curlError : curl_easy_strerror(code))};
      return false;
    }
    if (status >= 200 && status < 300) {
      return true;
    }
    std::string errorBody;
    const std::string* text = body;
    // An error reply to an object request went into the file like any body, so its start, up to
    // 65536 bytes, is read back for parsing.
    if (file != nullptr) {
      errorBody.resize(kMaxErrorBody);
      rewind(file);
      errorBody.resize(fread(errorBody.data(), 1, errorBody.size(), file));
      text = &errorBody;
    }
    if (!ParseErrorReply(*text, &error->name, &error->message)) {
      *error = {"HTTP " + std::to_string(status), "the reply carries no error text"};
    }
    error->name = Printable(error->name);
    error->message = Printable(error->message);
    return false;
  }
};

ObjectReader::~ObjectReader() {
  if (body_ != nullptr) {
    fclose(body_);
  }
}

void ObjectReader::SetBody(FILE* body, bool success, std::string error) {
  if (body_ != nullptr) {
    fclose(body_);
  }
  body_ = body;
  success_ = success;
  error_ = std::move(error);
}

TSK_ReturnStatus ObjectReader::Read(void* buffer, uint64_t length, uint64_t* bytesRead) {
  if (bytesRead != nullptr) {
    *bytesRead = 0;
  }
  if (body_ == nullptr) {
    return TSK_FAILURE;
  }
  // Element size 1 makes the result a byte count. With a 10-byte body, two reads of 8 give TSK_OK
  // with 8, then TSK_RETRY with 2.
  const size_t n = fread(buffer, 1, length, body_);
  if (bytesRead != nullptr) {
    *bytesRead = n;
  }
  if (n == length) {
    return TSK_OK;
  }
  return ferror(body_) != 0 ? TSK_FAILURE : TSK_RETRY;
}

// Defined here, where Client is a complete type; the header only declares it, and unique_ptr needs
// the full type to delete it.
S3Conn::S3Conn() = default;
S3Conn::~S3Conn() = default;

TSK_ReturnStatus S3Conn::Init(const char* region, const Config& config, const HostSettings& host) {
  if (config.scheme != "HTTPS" && config.scheme != "HTTP") {
    Log("S3BACKEND: ERROR: Invalid S3 backend scheme, %s\n", config.scheme.c_str());
    return TSK_BAD_PARAM;
  }
  // The new client is complete before it replaces the old one, and a scheme refused above leaves
  // the old one in place.
  auto client = std::make_unique<Client>();
  client->region = region;
  client->config = config;
  client->host = host;
  client_ = std::move(client);
  return TSK_OK;
}

TSK_ReturnStatus S3Conn::ListBuckets(std::vector<std::string>* names) {
  RequestError error{"NotConnected", "the connection has no client"};
  std::vector<std::string> found;
  bool ok = false;
  if (client_ != nullptr) {
    std::string body;
    // The reply is parsed on the helper too: the XML reader is deep for a
    // fiber's stack.
    bool parsed = false;
    const TSK_ReturnStatus status = OnHelper([&] {
      ok = client_->Get(client_->Url("", "", ""), &body, nullptr, &error);
      parsed = ok && ParseBucketList(body, &found) == TSK_OK;
    });
    if (status != TSK_OK) {
      return status;
    }
    if (ok && !parsed) {
      ok = false;
      error = {"MalformedReply", "the bucket listing is not a listing"};
    }
  }
  if (!ok) {
    Log("S3BACKEND: ERROR while listing buckets: %s: %s\n", error.name.c_str(),
        error.message.c_str());
    return TSK_READ_ERROR;
  }
  names->swap(found);
  return TSK_OK;
}

TSK_ReturnStatus S3Conn::ListObjects(const std::string& bucket, std::vector<std::string>* keys) {
  RequestError error{"NotConnected", "the connection has no client"};
  std::vector<std::string> found;
  bool ok = client_ != nullptr;
  // ListObjectsV2 pages by token; a server that answers in the first form
  // pages by marker. Parameters are in the sorted order of the signature.
  std::string query = "list-type=2";
  // One round per page. The keys gather in found and reach the caller only after the last page, so
  // a failure halfway leaves the caller's list as it was.
  while (ok) {
    std::string body;
    ObjectPage page;
    bool parsed = false;
    const TSK_ReturnStatus status = OnHelper([&] {
      ok = client_->Get(client_->Url(bucket, "", query), &body, nullptr, &error);
      parsed = ok && ParseObjectPage(body, &page) == TSK_OK;
    });
    if (status != TSK_OK) {
      return status;
    }
    if (!ok) {
      break;
    }
    if (!parsed) {
      ok = false;
      error = {"MalformedReply", "the object listing is not a listing"};
      break;
    }
    const bool progress = !page.keys.empty();
    found.insert(found.end(), std::make_move_iterator(page.keys.begin()),
                 std::make_move_iterator(page.keys.end()));
    if (!page.truncated) {
      break;
    }
    std::string next;
    // A token keeps the second form going; otherwise a marker continues in the first form, without
    // list-type. When the reply has no NextMarker, the last key received takes its place: after
    // "a" and "b" the next query is "marker=b".
    if (!page.nextToken.empty()) {
      next = "continuation-token=" + EncodeUriPart(page.nextToken, false) + "&list-type=2";
    } else if (!page.nextMarker.empty() || progress) {
      next = "marker=" +
             EncodeUriPart(page.nextMarker.empty() ? found.back() : page.nextMarker, false);
    }
    // A truncated page that offers no token, marker or keys, or that leads to the same query
    // again, would repeat without end, so it counts as a malformed reply.
    if (next.empty() || next == query) {
      ok = false;
      error = {"MalformedReply", "the object listing does not advance"};
      break;
    }
    query = std::move(next);
  }
  if (!ok) {
    Log("S3BACKEND: ERROR while listing objects: %s: %s\n", error.name.c_str(),
        error.message.c_str());
    return TSK_READ_ERROR;
  }
  keys->swap(found);
  return TSK_OK;
}

TSK_ReturnStatus S3Conn::GetObject(const Path& path, ObjectReader* reader) {
  RequestError error{"NotConnected", "the connection has no client"};
  bool ok = false;
  FILE* body = nullptr;
  BodyHeaders headers;
  if (client_ != nullptr) {
    body = tmpfile();
    if (body == nullptr) {
      error = {"LocalError", std::string("no temporary file: ") + strerror(errno)};
    } else {
      const TSK_ReturnStatus status = OnHelper([&] {
        ok = client_->Get(client_->Url(path.bucket, path.key, ""), nullptr, body, &error, &headers);
      });
      // The reader is not touched on this path and keeps its earlier content, unlike the failure
      // path below, which empties it.
      if (status != TSK_OK) {
        fclose(body);
        return status;
      }
      // Flushing brings out write errors still hidden in the stdio buffer before success is
      // reported. The seek is needed because ObjectReader reads from the current position.
      if (ok && (fflush(body) != 0 || fseek(body, 0, SEEK_SET) != 0)) {
        ok = false;
        error = {"LocalError", std::string("the temporary file failed: ") + strerror(errno)};
      }
    }
  }
  if (!ok) {
    if (body != nullptr) {
      fclose(body);
    }
    reader->SetBody(nullptr, false, error.name + ": " + error.message);
    Log("S3BACKEND: ERROR while reading object: %s: %s\n", error.name.c_str(),
        error.message.c_str());
    return TSK_READ_ERROR;
  }
  // From here the reader owns the file. The declared length and ETag are handed over beside the
  // counted bytes and the computed MD5, so a caller can compare them.
  reader->SetBody(body, true, std::string());
  reader->SetReplyHeaders(headers.contentLength, std::move(headers.etag));
  reader->SetBodyDigest(headers.bytes, std::move(headers.md5));
  return TSK_OK;
}

Backend::Backend()
    : startFlags_(CURL_GLOBAL_DEFAULT), regions_(std::begin(kRegions), std::end(kRegions)) {}

TSK_ReturnStatus Backend::DecodeConfig(const char* text, Config* config) {
  if (text == nullptr || config == nullptr) {
    return TSK_BAD_PARAM;
  }
  std::vector<std::string> fields;
  const char* start = text;
  // The terminator ends a field just as a comma does, so the last field is stored before the loop
  // stops. Empty fields count: "id," has two, the empty text one.
  for (const char* p = text;; ++p) {
    if (*p == ',' || *p == '\0') {
      fields.emplace_back(start, p);
      if (*p == '\0') {
        break;
      }
      start = p + 1;
    }
  }
  if (fields.size() < 2 || fields.size() > 3) {
    return TSK_BAD_PARAM;
  }
  // With two fields the caller's own setting stands. Nothing is stored until the third field has
  // been checked, which is what keeps the config unchanged on failure.
  bool verify = config->verifyCertificates;
  if (fields.size() == 3) {
    if (fields[2] == "true") {
      verify = true;
    } else if (fields[2] == "false") {
      verify = false;
    } else {
      return TSK_BAD_PARAM;
    }
  }
  config->accessKeyId = std::move(fields[0]);
  config->secretAccessKey = std::move(fields[1]);
  config->verifyCertificates = verify;
  return TSK_OK;
}

TSK_ReturnStatus Backend::EncodeConfig(const Config& config, char* out) {
  if (config.accessKeyId.empty() || config.secretAccessKey.empty() || out == nullptr) {
    Log("S3BACKEND: ERROR: Invalid configuration\n");
    return TSK_BAD_PARAM;
  }
  // The verification choice is not written, so decoding this text later keeps whatever the target
  // Config holds.
  const std::string text = config.accessKeyId + "," + config.secretAccessKey;
  if (text.size() > kMaxEncodedConfig) {
    Log("S3BACKEND: ERROR: Encoded configuration too long\n");
    return TSK_LIMIT_EXCEEDED;
  }
  memcpy(out, text.c_str(), text.size() + 1);
  return TSK_OK;
}

std::string Backend::MaskConfigText(const char* text) {
  if (text == nullptr) {
    return "****";
  }
  const char* comma = strchr(text, ',');
  // Without a comma the text cannot be split into id and secret, so all of it is hidden.
  // "id,secret,true" gives "id,****".
  if (comma == nullptr) {
    return "****";
  }
  return std::string(text, comma) + ",****";
}

Config Backend::HostConfig() const {
  // verifyCertificates keeps its default of true. The endpoint and CA path are not part of Config;
  // Connect passes them to the client with the host settings.
  Config config;
  config.scheme = host_.scheme;
  config.connectTimeoutMs = host_.connectTimeoutMs;
  config.requestTimeoutMs = host_.requestTimeoutMs;
  return config;
}

TSK_ReturnStatus Backend::Connect(const std::string& region, const Config& config,
                                  S3Conn* connection) {
  // Runs on the first Connect, even one whose region is then refused. If no helper thread started,
  // started_ stays false and the next Connect tries again.
  if (!started_) {
    // The transport's start is deep (its TLS library's too): not on a fiber's
    // small stack.
    const TSK_ReturnStatus status = OnHelper([&] { curl_global_init(startFlags_); });
    if (status != TSK_OK) {
      return status;
    }
    started_ = true;
  }
  const auto it = std::find(regions_.begin(), regions_.end(), region);
  if (it == regions_.end()) {
    Log("S3BACKEND: ERROR: Invalid S3 backend region, %s\n", region.c_str());
    return TSK_BAD_PARAM;
  }
  return connection->Init(it->c_str(), config, host_);
}

}  // namespace KOLMS3BackendNS
