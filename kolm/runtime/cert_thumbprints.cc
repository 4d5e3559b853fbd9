/*
 * Keeps two immutable sets of thumbprints, one from the file and one handed in, and replaces each
 * as a whole by swapping a shared pointer under the mutex. File reading and parsing happen outside
 * that lock, so a slow read does not hold up other lookups. File lines and lookup keys both pass
 * through Normalize, and ComputeCertThumbprint writes the same form, so plain string comparison
 * decides a match. The process-wide list sits behind a separate mutex of its own.
 */
#include "kolm/runtime/cert_thumbprints.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdio>
#include <sstream>

#include "kolm/platform/log.h"
#include "kolm/runtime/settings.h"

namespace {

constexpr size_t kSha1Len = 20;

// Takes the oldest entry off OpenSSL's error queue of this thread; with an empty queue the reason
// is null and the fixed text is returned.
const char* LastOpenSSLReason() {
  const char* reason = ERR_reason_error_string(ERR_get_error());
  return reason != nullptr ? reason : "unknown error";
}

}  // namespace

KOLMCertThumbprints::KOLMCertThumbprints(std::string path)
    : path_(std::move(path)),
      published_(std::make_shared<const std::set<std::string>>()),
      cluster_(std::make_shared<const std::set<std::string>>()) {}

bool KOLMCertThumbprints::Normalize(const std::string& text, std::string* out) {
  if (text.size() != KOLM_CERT_THUMBPRINT_LEN) {
    return false;
  }
  std::string upper(text);
  for (size_t i = 0; i < upper.size(); i++) {
    unsigned char c = static_cast<unsigned char>(upper[i]);
    // Colons belong at indexes 2, 5, ... 56; the last index, 58, leaves remainder 1 and so must
    // hold a hex digit.
    if (i % 3 == 2) {
      if (c != ':') {
        return false;
      }
    } else if (!isxdigit(c)) {
      return false;
    } else {
      upper[i] = static_cast<char>(toupper(c));
    }
  }
  *out = std::move(upper);
  return true;
}

std::set<std::string> KOLMCertThumbprints::Parse(const std::string& text,
                                                 const std::string& origin) {
  std::set<std::string> out;
  std::istringstream lines(text);
  std::string line;
  unsigned lineNo = 0;
  while (std::getline(lines, line)) {
    lineNo++;
    // Counting '\r' as blank lets files with CRLF line ends parse.
    size_t begin = line.find_first_not_of(" \t\r");
    if (begin == std::string::npos || line[begin] == '#') {
      continue;
    }
    size_t end = line.find_last_not_of(" \t\r");
    std::string thumbprint;
    // The whole trimmed line must be the thumbprint, so text after it, even a '#' remark, makes
    // the line malformed.
    if (!Normalize(line.substr(begin, end - begin + 1), &thumbprint)) {
      Warning("CERTS: %s:%u: not a SHA-1 thumbprint, ignored\n", origin.c_str(), lineNo);
      continue;
    }
    out.insert(std::move(thumbprint));
  }
  return out;
}

TSK_ReturnStatus KOLMCertThumbprints::Read(std::set<std::string>* out) const {
  std::string text;
  TSK_ReturnStatus status = KOLMSettings_ReadFile(path_, &text);
  if (status != TSK_OK) {
    Warning("CERTS: cannot read thumbprints '%s': %s\n", path_.c_str(),
            TSK_ReturnStatusToString(status));
    return status;
  }
  *out = Parse(text, path_);
  return TSK_OK;
}

TSK_ReturnStatus KOLMCertThumbprints::Refresh() {
  auto fresh = std::make_shared<std::set<std::string>>();
  TSK_ReturnStatus status = Read(fresh.get());
  if (status != TSK_OK) {
    return status;
  }
  // An empty set is still published: a readable file without entries withdraws the earlier ones.
  if (fresh->empty()) {
    Warning("CERTS: %s: thumbprint cache is empty\n", "Refresh");
  }
  KOLMMutexGuard g(mutex_);
  published_ = std::move(fresh);
  return TSK_OK;
}

bool KOLMCertThumbprints::Query(const std::string& thumbprint) {
  std::string key;
  if (!Normalize(thumbprint, &key)) {
    return false;
  }
  // These copies keep both sets alive for the lookups below, even if Refresh or SetClusterSet
  // swaps in new ones meanwhile.
  std::shared_ptr<const std::set<std::string>> set;
  std::shared_ptr<const std::set<std::string>> cluster;
  {
    KOLMMutexGuard g(mutex_);
    set = published_;
    cluster = cluster_;
  }
  if (set->count(key) != 0 || cluster->count(key) != 0) {
    return true;
  }
  std::set<std::string> fresh;
  return Read(&fresh) == TSK_OK && fresh.count(key) != 0;
}

// Entries are stored as given, without Normalize, so only those already in upper-case form can
// match a Query.
void KOLMCertThumbprints::SetClusterSet(std::set<std::string> thumbprints) {
  auto fresh = std::make_shared<const std::set<std::string>>(std::move(thumbprints));
  KOLMMutexGuard g(mutex_);
  cluster_ = std::move(fresh);
}

size_t KOLMCertThumbprints::Size() const {
  KOLMMutexGuard g(mutex_);
  return published_->size();
}

bool KOLMCertThumbprints::ComputeCertThumbprint(x509_st* cert, std::string* out) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, EVP_sha1(), md, &len) != 1 || len != kSha1Len) {
    Warning("KOLMSKT: %s: X509_digest failed with error: %s\n", "ComputeCertThumbprint",
            LastOpenSSLReason());
    return false;
  }
  out->clear();
  // Two hex digits, a colon and the terminating NUL.
  char pair[4];
  for (unsigned i = 0; i < len; i++) {
    snprintf(pair, sizeof pair, "%02X%s", md[i], i + 1 < len ? ":" : "");
    out->append(pair);
  }
  return true;
}

namespace {

// Allocated once and never destroyed, so it stays usable while static objects are torn down at
// exit.
KOLMMutex& ProcessListMutex() {
  static KOLMMutex* m = new KOLMMutex();
  return *m;
}

std::shared_ptr<KOLMCertThumbprints>& ProcessList() {
  static auto* list = new std::shared_ptr<KOLMCertThumbprints>();
  return *list;
}

}  // namespace

void KOLMCertThumbprints_Set(std::shared_ptr<KOLMCertThumbprints> list) {
  KOLMMutexGuard g(ProcessListMutex());
  ProcessList() = std::move(list);
}

// The caller shares ownership, so its list outlives a later Set.
std::shared_ptr<KOLMCertThumbprints> KOLMCertThumbprints_Get() {
  KOLMMutexGuard g(ProcessListMutex());
  return ProcessList();
}
