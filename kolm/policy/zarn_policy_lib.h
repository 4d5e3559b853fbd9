// ZarnPolicyLibrary: the policy conversion library that turns an XML storage
// profile into policy text and gives a datastore's default policy. The
// process-wide instance loads a shared library (setting zarnQoltLibrary,
// default /lib64/libzarnqolt.so) on first use and keeps it loaded; tests
// install their own path or their own implementation. Thread-safe.
//
// The library's entry points (extern "C", statuses as in kolm/runtime/status.h):
//   uint32_t ZARN_QOLTToZarnExpressionString(const char* profile, uint64_t length,
//                                            char** text, uint64_t* textLength);
//     the profile's policy text, NUL-terminated, allocated with malloc (the
//     caller frees it); *textLength excludes the terminator.
//   uint32_t ZARN_GetQOLTDefaultPolicy(char* buffer, const char* datastore,
//                                      uint32_t* length);
//     the datastore's default policy text into `buffer` of *length bytes,
//     NUL-terminated; *length becomes the text's length with its terminator
//     (0x0bad00db and the length needed when it does not fit).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "kolm/runtime/settings.h"

using ZarnQoltToTextFn = uint32_t (*)(const char* profile, uint64_t length, char** text,
                                      uint64_t* textLength);
using ZarnQoltDefaultPolicyFn = uint32_t (*)(char* buffer, const char* datastore, uint32_t* length);

inline constexpr const char* kZarnQoltLibrarySetting = "zarnQoltLibrary";
inline constexpr const char* kZarnQoltLibraryDefault = "/lib64/libzarnqolt.so";
inline constexpr const char* kZarnPolicyDirSetting = "zarnPolicyDir";
inline constexpr const char* kZarnPolicyDirDefault = "/etc/gondil/zarn";

class ZarnPolicyLibrary {
 public:
  virtual ~ZarnPolicyLibrary() = default;
  // Loads the library (the first call only; later calls give its outcome).
  // False with the loader's message in *error.
  virtual bool Load(std::string* error) = 0;
  // The entry points, each looked up once after a successful Load; null with
  // the loader's message in *error (empty when the loader gave none).
  virtual ZarnQoltToTextFn ProfileToText(std::string* error) = 0;
  virtual ZarnQoltDefaultPolicyFn DefaultPolicy(std::string* error) = 0;
};

// The library at a path, opened with dlopen (lazy binding, its own symbols
// first) and never closed.
class ZarnDlPolicyLibrary : public ZarnPolicyLibrary {
 public:
  explicit ZarnDlPolicyLibrary(std::string path) : path_(std::move(path)) {}
  ZarnDlPolicyLibrary(const ZarnDlPolicyLibrary&) = delete;
  ZarnDlPolicyLibrary& operator=(const ZarnDlPolicyLibrary&) = delete;

  bool Load(std::string* error) override;
  ZarnQoltToTextFn ProfileToText(std::string* error) override;
  ZarnQoltDefaultPolicyFn DefaultPolicy(std::string* error) override;
  const std::string& path() const { return path_; }

 private:
  struct Symbol {
    std::once_flag once;
    void* address = nullptr;
    std::string error;
  };
  void* Lookup(Symbol* symbol, const char* name, std::string* error);

  const std::string path_;
  std::once_flag loadOnce_;
  void* handle_ = nullptr;
  std::string loadError_;
  Symbol toText_;
  Symbol defaultPolicy_;
};

// The process-wide library: the installed one, else a ZarnDlPolicyLibrary at
// the path the process settings name at first use (kept from then on).
std::shared_ptr<ZarnPolicyLibrary> ZarnPolicyLibrary_Get();
// Installs `library` as the process-wide one; null: the settings' library
// again (read afresh at the next use).
void ZarnPolicyLibrary_Install(std::shared_ptr<ZarnPolicyLibrary> library);
// Installs a ZarnDlPolicyLibrary at `path`.
void ZarnPolicyLibrary_UsePath(const std::string& path);

// The directory of the per-class default-policy files (setting zarnPolicyDir).
std::string ZarnPolicyLibrary_PolicyDir(const KOLMSettings& settings);
