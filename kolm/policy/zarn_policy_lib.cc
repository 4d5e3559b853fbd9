/*
 * Resolves the conversion library's two entry points on demand and keeps one process-wide instance
 * behind a mutex. Both entry points go through Lookup, which runs Load first, so a caller may ask
 * for a function without loading explicitly. Once-flags latch each outcome, failures included: the
 * same object does not try again, and a fresh attempt needs a new object put in gLibrary.
 */
#include "kolm/policy/zarn_policy_lib.h"

#include <dlfcn.h>

#include <utility>

namespace {

// The sanitizers' runtimes refuse RTLD_DEEPBIND; their builds bind as usual.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kOwnSymbolsFirst = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int kOwnSymbolsFirst = 0;
#else
constexpr int kOwnSymbolsFirst = RTLD_DEEPBIND;
#endif
#else
constexpr int kOwnSymbolsFirst = RTLD_DEEPBIND;
#endif

std::mutex gLibraryMutex;
std::shared_ptr<ZarnPolicyLibrary> gLibrary;

std::string LoaderMessage() {
  // dlerror gives null when no error is pending, and a std::string must not be built from null.
  const char* message = dlerror();
  return message != nullptr ? message : "";
}

}  // namespace

bool ZarnDlPolicyLibrary::Load(std::string* error) {
  std::call_once(loadOnce_, [this] {
    // Drops any stale error, so that a message read below belongs to this dlopen.
    dlerror();
    handle_ = dlopen(path_.c_str(), RTLD_LAZY | kOwnSymbolsFirst);
    if (handle_ == nullptr) {
      loadError_ = LoaderMessage();
    }
  });
  // Returning from call_once makes handle_ and loadError_ visible to this thread, so they are read
  // without a lock.
  if (handle_ == nullptr) {
    *error = loadError_;
    return false;
  }
  return true;
}

void* ZarnDlPolicyLibrary::Lookup(Symbol* symbol, const char* name, std::string* error) {
  if (!Load(error)) {
    return nullptr;
  }
  std::call_once(symbol->once, [&] {
    dlerror();
    symbol->address = dlsym(handle_, name);
    if (symbol->address == nullptr) {
      symbol->error = LoaderMessage();
    }
  });
  if (symbol->address == nullptr) {
    *error = symbol->error;
  }
  return symbol->address;
}

ZarnQoltToTextFn ZarnDlPolicyLibrary::ProfileToText(std::string* error) {
  return reinterpret_cast<ZarnQoltToTextFn>(
      Lookup(&toText_, "ZARN_QOLTToZarnExpressionString", error));
}

ZarnQoltDefaultPolicyFn ZarnDlPolicyLibrary::DefaultPolicy(std::string* error) {
  return reinterpret_cast<ZarnQoltDefaultPolicyFn>(
      Lookup(&defaultPolicy_, "ZARN_GetQOLTDefaultPolicy", error));
}

std::shared_ptr<ZarnPolicyLibrary> ZarnPolicyLibrary_Get() {
  std::lock_guard<std::mutex> g(gLibraryMutex);
  if (gLibrary == nullptr) {
    gLibrary = std::make_shared<ZarnDlPolicyLibrary>(
        KOLMSettings_Get()->GetString(kZarnQoltLibrarySetting, kZarnQoltLibraryDefault));
  }
  return gLibrary;
}

void ZarnPolicyLibrary_Install(std::shared_ptr<ZarnPolicyLibrary> library) {
  std::lock_guard<std::mutex> g(gLibraryMutex);
  // Callers that already hold the previous shared_ptr keep using that library.
  gLibrary = std::move(library);
}

void ZarnPolicyLibrary_UsePath(const std::string& path) {
  ZarnPolicyLibrary_Install(std::make_shared<ZarnDlPolicyLibrary>(path));
}

std::string ZarnPolicyLibrary_PolicyDir(const KOLMSettings& settings) {
  return settings.GetString(kZarnPolicyDirSetting, kZarnPolicyDirDefault);
}
