// KOLMCertThumbprints: the allow-list of TLS peer certificates, as SHA-1
// thumbprints ("AA:BB:...", 20 upper-case hex pairs) read from a settings file,
// one per line, '#' starting a comment line. The process manager will own one;
// until then the process (or a test) publishes it with KOLMCertThumbprints_Set.
// Thread-safe (KOLM locks); Query may read the file, so it blocks briefly.
#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <string>

#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"

struct x509_st;

constexpr size_t KOLM_CERT_THUMBPRINT_LEN = 59;  // 20 pairs and 19 colons

class KOLMCertThumbprints {
 public:
  explicit KOLMCertThumbprints(std::string path);
  KOLMCertThumbprints(const KOLMCertThumbprints&) = delete;
  KOLMCertThumbprints& operator=(const KOLMCertThumbprints&) = delete;

  // Reads the file and publishes its set. On failure the published set stays
  // as it was and the wrapped errno is returned.
  TSK_ReturnStatus Refresh();
  // True when the thumbprint is in the published set or, failing that, in a
  // fresh read of the file (which is not published, so a file that lost an
  // entry takes effect at the next Refresh). Lower-case hex is accepted.
  bool Query(const std::string& thumbprint);
  // The thumbprints of the cluster's hosts as the directory lists them,
  // accepted besides the file's until replaced.
  void SetClusterSet(std::set<std::string> thumbprints);
  size_t Size() const;
  const std::string& path() const { return path_; }

  // Upper-case form of a well-formed thumbprint; false for anything else.
  static bool Normalize(const std::string& text, std::string* out);
  // The allow-list lines of `text`; malformed lines are warned about (with
  // `origin` and the line number) and skipped.
  static std::set<std::string> Parse(const std::string& text, const std::string& origin);
  // SHA-1 thumbprint of `cert` in the form above; false (after a warning) when
  // the digest fails.
  static bool ComputeCertThumbprint(x509_st* cert, std::string* out);

 private:
  TSK_ReturnStatus Read(std::set<std::string>* out) const;

  const std::string path_;
  mutable KOLMMutex mutex_;
  std::shared_ptr<const std::set<std::string>> published_;  // guarded by mutex_
  std::shared_ptr<const std::set<std::string>> cluster_;    // guarded by mutex_
};

// The allow-list that TLS sockets consult; null (the start) refuses every peer
// that must be verified.
void KOLMCertThumbprints_Set(std::shared_ptr<KOLMCertThumbprints> list);
std::shared_ptr<KOLMCertThumbprints> KOLMCertThumbprints_Get();
