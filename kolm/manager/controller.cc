#include "kolm/manager/controller.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <string>

#include "kolm/platform/file_lock.h"
#include "kolm/platform/log.h"

// ---- the store lock ----

KOLMStoreLock& KOLMStoreLock::operator=(KOLMStoreLock&& other) noexcept {
  if (this != &other) {
    Release();
    token_ = other.token_;
    other.token_ = nullptr;
  }
  return *this;
}

std::string KOLMStoreLock::Path(const std::string& dir, const ZARNUUID& uuid) {
  return (dir.empty() ? std::string(".") : dir) + "/" + KOLMUUIDToString(uuid) + ".lock";
}

TSK_ReturnStatus KOLMStoreLock::Acquire(const std::string& dir, const ZARNUUID& uuid) {
  if (token_ != nullptr) {
    return TSK_OK;
  }
  const std::string path = Path(dir, uuid);
  // The lock file stays once made: removing it would let a second process
  // lock a new file while the first still holds the old one.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    close(fd);
  }
  int error = 0;
  token_ = FileLock_Lock(path.c_str(), false, 0, &error, nullptr);
  if (token_ != nullptr) {
    return TSK_OK;
  }
  if (error == EAGAIN) {
    Warning("CNTRLR: %s: store in use by another process\n", KOLMUUIDText(uuid).text);
    return TSK_BUSY;
  }
  Warning("CNTRLR: %s: cannot lock '%s': %s\n", KOLMUUIDText(uuid).text, path.c_str(),
          strerror(error));
  return KOLMWrapErrno(error);
}

void KOLMStoreLock::Release() {
  if (token_ != nullptr) {
    FileLock_Unlock(token_);
    token_ = nullptr;
  }
}

// ---- the controller ----
// The interface first; the bodies follow.

KOLMController::KOLMController() {}
KOLMController::~KOLMController() = default;
KOLMServer* KOLMController::FindServer(const ZARNUUID&, bool) { return nullptr; }
uint32_t KOLMController::SelectFiberManager(KOLMStoreContext*, bool) { return 0; }
void KOLMController::ReleaseFiberManager(uint32_t, KOLMStoreContext*, bool) {}
void KOLMController::NotifyServerStop(const ZARNUUID&) {}
void KOLMController::RegisterKOLMUpgradeCB() {}
TSK_ReturnStatus KOLMController::IsDomainRoot(const ZARNUUID&, bool*) { return TSK_NOT_FOUND; }
TSK_ReturnStatus KOLMController::GetZARNFormatVersion(uint32_t*) { return TSK_NOT_FOUND; }
