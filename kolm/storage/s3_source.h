// KOLMS3BackendNS: the read-only S3 client of stub volumes. It decodes a
// volume's back-end configuration ("access key id,secret[,true|false]"),
// connects to a region, lists buckets and object keys, and reads an object
// as a byte stream. Requests are signed HTTP requests made on a helper
// thread while the calling fiber waits. Messages start with "S3BACKEND: ";
// credentials are never logged.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kolm/runtime/status.h"
#include "kolm/storage/sequential_io.h"

namespace KOLMS3BackendNS {

struct Config {
  std::string accessKeyId;
  std::string secretAccessKey;
  // "HTTPS" or "HTTP", exactly.
  std::string scheme = "HTTPS";
  uint64_t connectTimeoutMs = 40000;
  // The longest wait for reply bytes.
  uint64_t requestTimeoutMs = 40000;
  bool verifyCertificates = true;
};

// The host's S3 settings (s3Endpoint, s3Scheme, s3ConnectTimeoutMs,
// s3RequestTimeoutMs, s3CaPath).
struct HostSettings {
  // Empty: the region's endpoint "s3.<region>.amazonaws.com" with
  // virtual-host bucket names. Else a base URL ("http://host:port", or
  // "host:port" taking the configuration's scheme) with path-style requests.
  std::string endpoint;
  // The scheme and time-outs of Backend::HostConfig().
  std::string scheme = "HTTPS";
  uint64_t connectTimeoutMs = 40000;
  uint64_t requestTimeoutMs = 40000;
  std::string caPath = "/etc/ssl/certs";
};

// The URL of one request: `bucket` empty for the service, `key` empty for
// the bucket; `query` already encoded. The scheme is "HTTP" or else HTTPS.
std::string RequestUrl(const std::string& endpoint, const std::string& scheme,
                       const std::string& region, const std::string& bucket, const std::string& key,
                       const std::string& query);

struct Path {
  std::string bucket;
  std::string key;
};

// One object's reply: its body (an unlinked temporary file, owned), read
// from the start; end of the body is TSK_RETRY with a short count.
class ObjectReader : public KOLMSequentialReaderWriterNS::Reader {
 public:
  ObjectReader() = default;
  ~ObjectReader() override;
  ObjectReader(const ObjectReader&) = delete;
  ObjectReader& operator=(const ObjectReader&) = delete;

  // TSK_FAILURE on a read error or when no object was read into it.
  TSK_ReturnStatus Read(void* buffer, uint64_t length, uint64_t* bytesRead) override;

  // Takes `body` (positioned at its start) as the object's content, closing
  // the previous one; null leaves the reader without content.
  void SetBody(FILE* body, bool success, std::string error);
  bool Succeeded() const { return success_; }
  const std::string& Error() const { return error_; }
  // What the reply's headers said of the body: its Content-Length (-1
  // without one) and its ETag without quotes ("" without one).
  void SetReplyHeaders(int64_t contentLength, std::string etag) {
    contentLength_ = contentLength;
    etag_ = std::move(etag);
  }
  int64_t ContentLength() const { return contentLength_; }
  const std::string& ETag() const { return etag_; }
  // The body as received: its length and MD5 (lower-case hex, "" when it
  // could not be computed).
  void SetBodyDigest(uint64_t bytes, std::string md5) {
    bodyBytes_ = bytes;
    bodyMd5_ = std::move(md5);
  }
  uint64_t BodyBytes() const { return bodyBytes_; }
  const std::string& BodyMd5() const { return bodyMd5_; }

 private:
  FILE* body_ = nullptr;
  int64_t contentLength_ = -1;
  std::string etag_;
  uint64_t bodyBytes_ = 0;
  std::string bodyMd5_;
  std::string error_;
  bool success_ = false;
};

struct Client;

// One connection to a region; used by one caller at a time.
class S3Conn {
 public:
  S3Conn();
  ~S3Conn();
  S3Conn(const S3Conn&) = delete;
  S3Conn& operator=(const S3Conn&) = delete;

  // TSK_BAD_PARAM (no client) for a scheme other than "HTTPS" or "HTTP".
  // Replaces the previous client.
  TSK_ReturnStatus Init(const char* region, const Config& config,
                        const HostSettings& host = HostSettings());
  // 0x0bad000b on failure, `names` unchanged.
  TSK_ReturnStatus ListBuckets(std::vector<std::string>* names);
  // Every key of the bucket, page after page; 0x0bad000b on failure, `keys`
  // unchanged.
  TSK_ReturnStatus ListObjects(const std::string& bucket, std::vector<std::string>* keys);
  // 0x0bad000b on failure.
  TSK_ReturnStatus GetObject(const Path& path, ObjectReader* reader);

 private:
  std::unique_ptr<Client> client_;
};

class Backend {
 public:
  Backend();
  ~Backend() = default;
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Two or three ","-separated fields: credentials, then "true" or "false"
  // for verification. TSK_BAD_PARAM (config unchanged) otherwise.
  static TSK_ReturnStatus DecodeConfig(const char* text, Config* config);
  // Writes "access key id,secret" and its terminator to `out` (512 bytes).
  static TSK_ReturnStatus EncodeConfig(const Config& config, char* out);
  // A configuration text fit for a log line: the access key id and "****".
  static std::string MaskConfigText(const char* text);

  // TSK_BAD_PARAM for a region that is not listed (exact names).
  TSK_ReturnStatus Connect(const std::string& region, const Config& config, S3Conn* connection);

  void SetHostSettings(const HostSettings& settings) { host_ = settings; }
  const HostSettings& GetHostSettings() const { return host_; }
  // A Config with the host's scheme and time-outs, no credentials.
  Config HostConfig() const;
  const std::vector<std::string>& Regions() const { return regions_; }

 private:
  bool started_ = false;
  // The options of the transport's start (its defaults).
  long startFlags_;
  std::vector<std::string> regions_;
  HostSettings host_;
};

}  // namespace KOLMS3BackendNS
