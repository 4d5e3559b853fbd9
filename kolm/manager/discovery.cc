/*
 * Answers which datastores exist, who owns them and which are decommissioned, from one of two
 * backends chosen in Init. With a directory service, lodex_ does the work and the local file only
 * lists the stores this host may serve; otherwise the file at path_ is the whole truth and each
 * query reads it afresh. Changes to the file go through ChangeDatastoreConfig, which loads, edits
 * and replaces it under a lock file, while readers take no lock and rely on the atomic rename.
 * Without lodex_, registered callbacks are driven from here, after a change or when they
 * subscribe.
 */
#include "kolm/manager/discovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "kolm/manager/discovery_lodex.h"
#include "kolm/manager/etcd_directory.h"
#include "kolm/manager/manager.h"
#include "kolm/platform/file_lock.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/settings.h"
#include "kolm/storage/param.h"

namespace {

// Keys of the discovery file. Reading and formatting share these and the two key builders below,
// so a changed name makes existing files unreadable.
constexpr const char* kNumKey = "numDatastores";
constexpr const char* kDomainRootKey = "domainroot";
// A holder keeps the lock for one read-modify-write; waiting longer than
// this means it is stuck.
constexpr unsigned kLockTries = 1000;
// Together with kLockTries this bounds the wait: 1000 tries, 10000 microseconds apart, give up
// after about 10 seconds of sleeping.
constexpr uint64_t kLockRetryUsec = 10000;

// Runs between the flush of the temporary file and its rename; null means no call. It is
// process-wide, hence atomic: the release store in SetWriteHookForTest pairs with the acquire load
// in WriteDatastoreConfig.
std::atomic<void (*)()> gWriteHook{nullptr};

// The index is the store's position in `roots`, not a lasting identity: position 0 gives
// "datastore.0.uuid", and stores behind a removed one move down at the next write.
std::string UUIDKey(size_t i) { return "datastore." + std::to_string(i) + ".uuid"; }
std::string DecomKey(size_t i) { return "datastore." + std::to_string(i) + ".decommissioned"; }

// A whole decimal integer; false for anything else.
bool ParseLong(const std::string& text, long long* value) {
  if (text.empty()) {
    return false;
  }
  // strtoll reports overflow only through errno, which it never clears itself, so a stale value
  // would reject good text.
  errno = 0;
  char* end = nullptr;
  const long long v = strtoll(text.c_str(), &end, 10);
  // `end` stops at the first character that is not part of the number: "12" ends at the terminator
  // and passes, "12x" ends at the x and fails.
  if (errno != 0 || *end != '\0') {
    return false;
  }
  *value = v;
  return true;
}

ZARNUUID ParseUUIDText(const std::string& text) {
  ZARNUUID uuid;
  KOLMUUIDParse(text.c_str(), &uuid);  // malformed: zero
  return uuid;
}

// The directory of `path` ("." when it names none).
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return ".";
  }
  // "/a/b" gives "/a". "/b" has its only slash at 0, where substr would give an empty name, so the
  // root is returned explicitly.
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text; the loop resumes at `done`. A signal before any byte
    // was written (EINTR) is a retry, not a failure.
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The exclusive lock of a discovery file, held for one change.
class ConfigLock {
 public:
  // The constructor can return without the lock, so the user must check Held() first and take the
  // result from Status() if it is false.
  explicit ConfigLock(const std::string& path) : lockPath_(path + ".lock") {
    // The lock file outlives every change: removing it would let a waiter
    // lock a name another holder already replaced.
    const int fd = open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      error_ = errno;
      Warning("DISCO: cannot create '%s': %s\n", lockPath_.c_str(), strerror(error_));
      return;
    }
    // The descriptor served only to make the lock file exist; the lock itself is taken by path
    // below.
    close(fd);
    for (unsigned i = 0; i < kLockTries; i++) {
      int error = 0;
      token_ = FileLock_Lock(lockPath_.c_str(), false, 0, &error, nullptr);
      if (token_ != nullptr) {
        return;
      }
      error_ = error;
      // Only EAGAIN, the lock being held elsewhere, is worth waiting for; any other error would
      // just repeat, so it ends the loop at once.
      if (error != EAGAIN) {
        break;
      }
      // Sleeps the fiber, so the wait does not stop other fibers.
      KOLMFiber_Usleep(kLockRetryUsec);
    }
    Warning("DISCO: failed to lock '%s': %s\n", lockPath_.c_str(), strerror(error_));
  }
  ~ConfigLock() {
    if (token_ != nullptr) {
      FileLock_Unlock(token_);
    }
  }
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;
  bool Held() const { return token_ != nullptr; }
  // Meaningful only when Held() is false. EAGAIN left over from the last try means the tries ran
  // out, reported as TSK_BUSY; the rest is TSK_FAILURE.
  TSK_ReturnStatus Status() const { return error_ == EAGAIN ? TSK_BUSY : TSK_FAILURE; }

 private:
  std::string lockPath_;
  FileLockToken* token_ = nullptr;
  int error_ = 0;
};

}  // namespace

bool KOLMDatastoreConfig::IsListed(const ZARNUUID& root) const {
  for (const ZARNUUID& r : roots) {
    if (r == root) {
      return true;
    }
  }
  return false;
}

KOLMDiscovery::KOLMDiscovery() { cbLock_.SetName("disco-cb"); }

KOLMDiscovery::~KOLMDiscovery() = default;

// ---- life ----

TSK_ReturnStatus KOLMDiscovery::Init(KOLMManager* manager) {
  manager_ = manager;
  for (auto [query, kind] : {std::pair{&kolmQuery_, LODEXEntryKind_KOLM},
                             std::pair{&decomQuery_, LODEXEntryKind_KOLMDecommissioned},
                             std::pair{&upgradeQuery_, LODEXEntryKind_ZARNFormatVersion}}) {
    *query = LODEXQuery{};
    // The three queries differ only in the entry kind. They are filled before a backend is picked,
    // because the Register and Unregister methods hand them to lodex_.
    query->type = kind;
    query->matchFlags = LODEXQueryMatchAll;
  }
  onHost_ = manager->onHost;
  TSK_ReturnStatus status;
  // A directory given through InitWithDirectory is already in place here and takes precedence over
  // the process settings. If the settings yield none, directory_ stays null and the file backend
  // is used.
  if (!onHost_ && !directory_) {
    std::unique_ptr<KOLMEtcdDirectory> etcd;
    if (KOLMEtcdDirectory::FromProcessSettings(&etcd) == TSK_OK) {
      directory_ = std::move(etcd);
    }
  }
  if (directory_) {
    // The cluster directory does the host's part.
    onHost_ = true;
    path_ = manager->params.dir + "/" + kFileName;
    // lodex_ is given a plain pointer into directory_, so directory_ must outlive it; Exit drops
    // lodex_ and keeps the directory.
    lodex_ = std::make_unique<KOLMDiscoveryLODEX>(manager, directory_.get());
    status = lodex_->Init(&selfUUID);
    if (status != TSK_OK) {
      // onHost_ stays true, so after a failed start the queries answer TSK_NOT_SUPPORTED or an
      // empty result instead of falling back to the file.
      lodex_.reset();
    }
  } else if (onHost_) {
    status = TSK_NOT_SUPPORTED;
    Warning("DISCO: no directory-service client on this host: %s\n",
            TSK_ReturnStatusToString(status));
  } else {
    status = InitLinux(manager->params);
  }
  if (status == TSK_OK) {
    Log("DISCO: selfUUID: %s\n", KOLMUUIDText(selfUUID).text);
  }
  return status;
}

TSK_ReturnStatus KOLMDiscovery::InitLinux(const KOLMParam& params) {
  path_ = params.dir + "/" + kFileName;
  // A new identity at each start: the discovery file does not store it, so it must not be relied
  // on across restarts.
  KOLMUUIDGen(&selfUUID);
  return TSK_OK;
}

TSK_ReturnStatus KOLMDiscovery::InitWithDirectory(KOLMManager* manager,
                                                  std::unique_ptr<KOLMDirectoryService> directory) {
  // Must be stored before Init, which looks at directory_ to choose the backend.
  directory_ = std::move(directory);
  return Init(manager);
}

void KOLMDiscovery::Exit() {
  if (lodex_) {
    lodex_->Exit();
    lodex_.reset();
  }
}

// ---- notification registration ----

KOLMDiscovery::Registration KOLMDiscovery::Get(const Registration& r) {
  // Copies the registration under the lock so that `cb` and `data` belong together. The callback
  // is then called on the copy with the lock released, so it may itself register or unregister.
  KOLMMutexGuard guard(cbLock_);
  return r;
}

void KOLMDiscovery::Call(const Registration& r, const LODEXEntryHeader* entry,
                         TSK_ReturnStatus status) {
  if (r.cb != nullptr) {
    // A notification without an entry, such as TSK_SUBSCRIBED or TSK_CLOSED, passes null and size
    // 0.
    r.cb(r.data, entry, entry != nullptr ? sizeof *entry : 0, status);
  }
}

TSK_ReturnStatus KOLMDiscovery::Subscribe(
    Registration* slot, KOLMDiscoveryCB cb, void* data,
    TSK_ReturnStatus (KOLMDiscovery::*publish)(TSK_ReturnStatus)) {
  // The Register methods try lodex_ first, so onHost_ here means a host whose directory is not
  // available.
  if (onHost_) {
    return TSK_NOT_SUPPORTED;
  }
  const Registration r{cb, data};
  {
    KOLMMutexGuard guard(cbLock_);
    *slot = r;
  }
  // The order matters: the slot is filled first because `publish` reads the callback back from it,
  // then the subscriber sees TSK_SUBSCRIBED, then one TSK_OK call for each existing entry.
  Call(r, nullptr, TSK_SUBSCRIBED);
  return (this->*publish)(TSK_OK);
}

TSK_ReturnStatus KOLMDiscovery::Unsubscribe(Registration* slot, KOLMDiscoveryCB cb, void* data) {
  if (onHost_) {
    return TSK_NOT_SUPPORTED;
  }
  // The closing call goes to the callback passed in, outside cbLock_, and is made before the slot
  // is emptied.
  Call(Registration{cb, data}, nullptr, TSK_CLOSED);
  KOLMMutexGuard guard(cbLock_);
  *slot = Registration{};
  return TSK_OK;
}

TSK_ReturnStatus KOLMDiscovery::RegisterKOLMCB(KOLMDiscoveryCB cb, void* data) {
  if (lodex_) {
    return lodex_->RegisterCB(kolmQuery_, cb, data);
  }
  return Subscribe(&kolmCB_, cb, data, &KOLMDiscovery::PublishAllKOLMEntries);
}

TSK_ReturnStatus KOLMDiscovery::UnregisterKOLMCB(KOLMDiscoveryCB cb, void* data) {
  if (lodex_) {
    return lodex_->UnregisterCB(kolmQuery_, cb, data);
  }
  return Unsubscribe(&kolmCB_, cb, data);
}

TSK_ReturnStatus KOLMDiscovery::RegisterKOLMDecomCB(KOLMDiscoveryCB cb, void* data) {
  if (lodex_) {
    return lodex_->RegisterCB(decomQuery_, cb, data);
  }
  return Subscribe(&decomCB_, cb, data, &KOLMDiscovery::PublishAllDecommissionedEntries);
}

TSK_ReturnStatus KOLMDiscovery::UnregisterKOLMDecomCB(KOLMDiscoveryCB cb, void* data) {
  if (lodex_) {
    return lodex_->UnregisterCB(decomQuery_, cb, data);
  }
  return Unsubscribe(&decomCB_, cb, data);
}

TSK_ReturnStatus KOLMDiscovery::RegisterKOLMUpgradeCB(KOLMDiscoveryCB cb, void* data) {
  if (lodex_) {
    return lodex_->RegisterCB(upgradeQuery_, cb, data);
  }
  // Without a directory no upgrade entries are published from here, so the callback is accepted
  // but not kept.
  return onHost_ ? TSK_NOT_SUPPORTED : TSK_OK;
}

TSK_ReturnStatus KOLMDiscovery::UnregisterKOLMUpgradeCB(KOLMDiscoveryCB cb, void* data) {
  if (lodex_) {
    return lodex_->UnregisterCB(upgradeQuery_, cb, data);
  }
  return onHost_ ? TSK_NOT_SUPPORTED : TSK_OK;
}

void KOLMDiscovery::RegisterNetIfDownCB(KOLMNetIfDownCB fn) {
  if (lodex_) {
    // The function is kept by lodex_ alone. Without it the registration is dropped, so this has to
    // be called after a successful Init.
    lodex_->SetNetIfDownFn(std::move(fn));
  }
}

void KOLMDiscovery::UnregisterNetIfDownCB() {
  if (lodex_) {
    lodex_->SetNetIfDownFn(nullptr);
  }
}

// ---- queries ----

TSK_ReturnStatus KOLMDiscovery::GetZARNFormatVersion(int* version) {
  if (onHost_) {
    return lodex_ ? lodex_->GetZARNFormatVersion(ZARNUUID(), version) : TSK_NOT_SUPPORTED;
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMDiscovery::FindObjectOwner(const ZARNUUID& object, ZARNUUID* owner) {
  if (onHost_) {
    return lodex_ ? lodex_->FindObjectOwner(object, owner) : TSK_NOT_SUPPORTED;
  }
  // With the file backend a listed store belongs to this process, decommissioned or not.
  if (!IsRootMCSLinux(object)) {
    return TSK_NOT_FOUND;
  }
  *owner = selfUUID;
  return TSK_OK;
}

TSK_ReturnStatus KOLMDiscovery::FindOwnerAddress(const ZARNUUID& object, std::string* address) {
  if (onHost_) {
    if (!lodex_) {
      return TSK_NOT_SUPPORTED;
    }
    ZARNUUID owner;
    const TSK_ReturnStatus status = lodex_->FindObjectOwner(object, &owner);
    if (status != TSK_OK) {
      return status;
    }
    // A store of this host is reached over loopback, which spares the directory lookup of the
    // node's address.
    if (owner == selfUUID) {
      *address = "127.0.0.1";
      return TSK_OK;
    }
    return lodex_->FindNodeAddress(owner, address);
  }
  if (!IsRootMCSLinux(object)) {
    return TSK_NOT_FOUND;
  }
  *address = "127.0.0.1";
  return TSK_OK;
}

TSK_ReturnStatus KOLMDiscovery::NodeThumbprints(std::set<std::string>* thumbprints) {
  return lodex_ ? lodex_->NodeThumbprints(thumbprints) : TSK_NOT_SUPPORTED;
}

std::string KOLMDiscovery::GetNodeHostname(const ZARNUUID& node) {
  if (lodex_) {
    return lodex_->GetNodeHostname(node);
  }
  return onHost_ ? std::string() : std::string("localhost");
}

TSK_ReturnStatus KOLMDiscovery::ObjectIsKOLM(const ZARNUUID& object) {
  if (onHost_) {
    return lodex_ ? lodex_->ObjectExists(object, LODEXEntryKind_KOLM) : TSK_NOT_SUPPORTED;
  }
  return IsRootMCSLinux(object) ? TSK_OK : TSK_NOT_FOUND;
}

TSK_ReturnStatus KOLMDiscovery::FindRootMCS(ZARNUUID* root) {
  if (onHost_) {
    *root = ZARNUUID{};
    return lodex_ ? lodex_->FindRootMCS(root) : TSK_NOT_SUPPORTED;
  }
  return FindRootMCSLinux(root);
}

TSK_ReturnStatus KOLMDiscovery::IsDomainRoot(const ZARNUUID& object, bool* isRoot) {
  if (onHost_) {
    *isRoot = false;
    return lodex_ ? lodex_->IsDomainRoot(object, isRoot) : TSK_NOT_SUPPORTED;
  }
  *isRoot = IsDomainRootLinux(object);
  return TSK_OK;
}

TSK_ReturnStatus KOLMDiscovery::IsAvailable(const ZARNUUID& object, bool* avail) {
  *avail = false;
  if (onHost_) {
    return lodex_ ? lodex_->IsAvailable(object, avail) : TSK_NOT_SUPPORTED;
  }
  KOLMDatastoreConfig config;
  // An unreadable or missing file is not an error to the caller: the answer is TSK_OK with `avail`
  // false.
  if (LoadDatastoreConfig(path_, &config) == TSK_OK) {
    *avail = config.IsListed(object) && !config.IsDecommissioned(object);
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMDiscovery::IsDecommissioned(const ZARNUUID& object) {
  if (onHost_) {
    return lodex_ ? lodex_->ObjectExists(object, LODEXEntryKind_KOLMDecommissioned)
                  : TSK_NOT_SUPPORTED;
  }
  return IsRootMCSLinux(object) ? TSK_OK : TSK_NOT_FOUND;
}

std::vector<ZARNUUID> KOLMDiscovery::EnumerateKOLMObjects(bool ownedOnly) {
  if (onHost_) {
    return lodex_ ? lodex_->ListKOLMObjects(ownedOnly) : std::vector<ZARNUUID>();
  }
  // `ownedOnly` makes no difference here, since FindObjectOwner names this process as the owner of
  // each listed store.
  return ListKOLMObjects();
}

// ---- changes ----

TSK_ReturnStatus KOLMDiscovery::RootMCSRegister(const ZARNUUID& root, bool domainRoot) {
  if (onHost_) {
    if (!lodex_) {
      return TSK_NOT_SUPPORTED;
    }
    // Listed here too: the file names the stores this host may serve.
    const TSK_ReturnStatus listed = RootMCSRegisterLinux(root, domainRoot, path_);
    // Failing to list the store locally is only logged; the result is that of the publication in
    // the directory.
    if (listed != TSK_OK) {
      Warning("DISCO: %s: failed to register in '%s': %s\n", KOLMUUIDText(root).text, path_.c_str(),
              TSK_ReturnStatusToString(listed));
    }
    return lodex_->PublishRootMCS(root, domainRoot);
  }
  const TSK_ReturnStatus status = RootMCSRegisterLinux(root, domainRoot, path_);
  if (status != TSK_OK) {
    Warning("DISCO: %s: failed to register in '%s': %s\n", KOLMUUIDText(root).text, path_.c_str(),
            TSK_ReturnStatusToString(status));
    return status;
  }
  // Sent only once the file is on disk. Registering a store already listed succeeds too, so
  // subscribers can see the same store again.
  NotifyKOLMLinux(root, TSK_OK);
  return TSK_OK;
}

TSK_ReturnStatus KOLMDiscovery::RootMCSDecommissionPublish(const ZARNUUID& root) {
  if (onHost_) {
    return lodex_ ? lodex_->RootMCSDecommissionPublish(root) : TSK_NOT_SUPPORTED;
  }
  const TSK_ReturnStatus status = RootMCSMarkDecommissionedLinux(root);
  if (status == TSK_OK) {
    NotifyKOLMDecommissionLinux(root, TSK_OK);
  }
  return status;
}

TSK_ReturnStatus KOLMDiscovery::RootMCSDecommissionUnpublish(const ZARNUUID& root) {
  if (onHost_) {
    if (!lodex_) {
      return TSK_NOT_SUPPORTED;
    }
    // The store's data is gone: no longer one this host may serve.
    const TSK_ReturnStatus unlisted = RootMCSUnregisterLinux(root);
    if (unlisted != TSK_OK && unlisted != TSK_NOT_FOUND) {
      Warning("DISCO: %s: failed to drop from '%s': %s\n", KOLMUUIDText(root).text, path_.c_str(),
              TSK_ReturnStatusToString(unlisted));
    }
    const TSK_ReturnStatus status = lodex_->RootMCSDecommissionUnpublish(root);
    // An error of the directory comes first, then one of the file. A store that was not in the
    // file counts as dropped: directory TSK_OK with file TSK_NOT_FOUND gives TSK_OK, but with file
    // TSK_BUSY gives TSK_BUSY.
    return status != TSK_OK ? status : unlisted == TSK_NOT_FOUND ? TSK_OK : unlisted;
  }
  const TSK_ReturnStatus status = RootMCSUnregisterLinux(root);
  if (status == TSK_OK) {
    // TSK_NOT_FOUND tells the decommission subscriber that the entry is gone, the counterpart of
    // the TSK_OK sent when it was published.
    NotifyKOLMDecommissionLinux(root, TSK_NOT_FOUND);
  }
  return status;
}

TSK_ReturnStatus KOLMDiscovery::GenFileBackendConfigFile(const ZARNUUID& root, bool domainRoot,
                                                         const std::string& dir) {
  // Writes a discovery file into another directory, whatever the backend; path_ is not involved
  // and nobody is notified.
  return RootMCSRegisterLinux(root, domainRoot, dir + "/" + kFileName);
}

// ---- the discovery file ----

TSK_ReturnStatus KOLMDiscovery::ParseDatastoreConfig(const std::string& text,
                                                     KOLMDatastoreConfig* config) {
  KOLMSettings dict;
  if (dict.LoadText(text, kFileName) != TSK_OK) {
    return TSK_FAILURE;
  }
  std::string value;
  long long count = 0;
  // An absent count is valid and means no stores; one that is present but not a number makes the
  // file bad.
  if (dict.GetString(kNumKey, &value) && !ParseLong(value, &count)) {
    return TSK_FAILURE;
  }
  // A count beyond the keys present stops at the first missing one.
  for (long long i = 0; i < count; i++) {
    const size_t index = static_cast<size_t>(i);
    if (!dict.GetString(UUIDKey(index), &value)) {
      // Stores parsed so far stay in `config`. With numDatastores=2 and only datastore.0.uuid
      // present, the caller gets TSK_FAILURE and one root, which ListKOLMObjects makes use of.
      return TSK_FAILURE;
    }
    const ZARNUUID root = ParseUUIDText(value);
    config->roots.push_back(root);
    if (dict.GetString(DecomKey(index), &value) && value == "1") {
      config->decommissioned.insert(root);
    }
  }
  if (dict.GetString(kDomainRootKey, &value)) {
    config->domainRoot = ParseUUIDText(value);
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMDiscovery::LoadDatastoreConfig(const std::string& path,
                                                    KOLMDatastoreConfig* config) {
  std::string text;
  const TSK_ReturnStatus status = KOLMSettings_ReadFile(path, &text);
  // A missing file is kept apart from a damaged one: callers treat the first as an empty
  // configuration, while the second must stop a change.
  if (status == TSK_NOT_FOUND) {
    return TSK_NOT_FOUND;
  }
  if (status != TSK_OK) {
    return TSK_FAILURE;
  }
  return ParseDatastoreConfig(text, config);
}

std::string KOLMDiscovery::FormatDatastoreConfig(const KOLMDatastoreConfig& config) {
  // The count comes from `roots`, so count and indexes always agree. Two stores, the second
  // decommissioned, give numDatastores=2, both uuid lines and datastore.1.decommissioned=1.
  std::string text = std::string(kNumKey) + "=" + std::to_string(config.roots.size()) + "\n";
  if (!config.domainRoot.IsNone()) {
    text += std::string(kDomainRootKey) + "=" + KOLMUUIDText(config.domainRoot).text + "\n";
  }
  for (size_t i = 0; i < config.roots.size(); i++) {
    text += UUIDKey(i) + "=" + KOLMUUIDText(config.roots[i]).text + "\n";
    if (config.IsDecommissioned(config.roots[i])) {
      text += DecomKey(i) + "=1\n";
    }
  }
  return text;
}

TSK_ReturnStatus KOLMDiscovery::WriteDatastoreConfig(const std::string& path,
                                                     const KOLMDatastoreConfig& config) {
  // The name is fixed, so two writers of one path would overwrite each other's temporary file;
  // ChangeDatastoreConfig prevents this by holding the lock around the call.
  const std::string tmp = path + ".tmp";
  const std::string text = FormatDatastoreConfig(config);
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    Warning("DISCO: cannot create '%s': %s\n", tmp.c_str(), strerror(errno));
    return TSK_FAILURE;
  }
  // The contents must be on disk before the rename, or a crash could leave the final name pointing
  // at an incomplete file.
  if (!WriteAll(fd, text) || fsync(fd) != 0) {
    Warning("DISCO: cannot write '%s': %s\n", tmp.c_str(), strerror(errno));
    close(fd);
    unlink(tmp.c_str());
    return TSK_FAILURE;
  }
  close(fd);
  if (void (*hook)() = gWriteHook.load(std::memory_order_acquire)) {
    hook();
  }
  // Replaces the file in one step, so a reader without the lock sees the old contents or the new,
  // never a mixture.
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    Warning("DISCO: cannot rename '%s' to '%s': %s\n", tmp.c_str(), path.c_str(), strerror(errno));
    unlink(tmp.c_str());
    return TSK_FAILURE;
  }
  // The rename itself must survive a crash of the host too.
  const int dirFd = open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0 || fsync(dirFd) != 0) {
    Warning("DISCO: cannot flush the directory of '%s': %s\n", path.c_str(), strerror(errno));
    if (dirFd >= 0) {
      close(dirFd);
    }
    // The rename has already happened: readers see the new contents although the caller is told
    // TSK_FAILURE.
    return TSK_FAILURE;
  }
  close(dirFd);
  return TSK_OK;
}

TSK_ReturnStatus KOLMDiscovery::ChangeDatastoreConfig(
    const std::string& path, const std::function<TSK_ReturnStatus(KOLMDatastoreConfig*)>& change) {
  // Held until the return, so that load, change and write form one step and no concurrent change
  // is lost.
  ConfigLock lock(path);
  if (!lock.Held()) {
    return lock.Status();
  }
  KOLMDatastoreConfig config;
  TSK_ReturnStatus status = LoadDatastoreConfig(path, &config);
  // TSK_NOT_FOUND goes on with an empty configuration, which is how the first registration creates
  // the file. A damaged file is left as it is rather than overwritten with a partial reading.
  if (status != TSK_OK && status != TSK_NOT_FOUND) {
    Warning("DISCO: cannot load '%s': %s\n", path.c_str(), TSK_ReturnStatusToString(status));
    return status;
  }
  // A status other than TSK_OK from `change` leaves the file untouched, even if it has already
  // edited `config`.
  if ((status = change(&config)) != TSK_OK) {
    return status;
  }
  return WriteDatastoreConfig(path, config);
}

void KOLMDiscovery::SetWriteHookForTest(void (*hook)()) {
  gWriteHook.store(hook, std::memory_order_release);
}

TSK_ReturnStatus KOLMDiscovery::RootMCSRegisterLinux(const ZARNUUID& root, bool domainRoot,
                                                     const std::string& path) {
  // Repeating a registration adds no second entry, but can still make the store the domain root.
  // Passing `domainRoot` false leaves the recorded one alone.
  return ChangeDatastoreConfig(path, [&](KOLMDatastoreConfig* config) {
    if (domainRoot) {
      config->domainRoot = root;
    }
    if (!config->IsListed(root)) {
      config->roots.push_back(root);
    }
    return TSK_OK;
  });
}

TSK_ReturnStatus KOLMDiscovery::RootMCSUnregisterLinux(const ZARNUUID& root) {
  return ChangeDatastoreConfig(path_, [&](KOLMDatastoreConfig* config) {
    if (!config->IsListed(root)) {
      return TSK_NOT_FOUND;
    }
    // The flag and the domain root go with the store, otherwise registering the same uuid again
    // would bring it back decommissioned, or the file would name a root it no longer lists.
    std::erase(config->roots, root);
    config->decommissioned.erase(root);
    if (config->domainRoot == root) {
      config->domainRoot = ZARNUUID{};
    }
    return TSK_OK;
  });
}

TSK_ReturnStatus KOLMDiscovery::RootMCSMarkDecommissionedLinux(const ZARNUUID& root) {
  return ChangeDatastoreConfig(path_, [&](KOLMDatastoreConfig* config) {
    if (!config->IsListed(root)) {
      return TSK_NOT_FOUND;
    }
    // The store stays in `roots`: its flag is written next to its uuid, so one missing from the
    // list would lose the mark.
    config->decommissioned.insert(root);
    return TSK_OK;
  });
}

bool KOLMDiscovery::IsRootMCSLinux(const ZARNUUID& object) {
  KOLMDatastoreConfig config;
  // True for decommissioned stores as well; callers that need a usable store check the flag
  // themselves. A file that fails to load lists nothing.
  return LoadDatastoreConfig(path_, &config) == TSK_OK && config.IsListed(object);
}

bool KOLMDiscovery::IsDomainRootLinux(const ZARNUUID& object) {
  KOLMDatastoreConfig config;
  return LoadDatastoreConfig(path_, &config) == TSK_OK && config.domainRoot == object;
}

TSK_ReturnStatus KOLMDiscovery::FindRootMCSLinux(ZARNUUID* root) {
  *root = ZARNUUID{};
  KOLMDatastoreConfig config;
  const TSK_ReturnStatus status = LoadDatastoreConfig(path_, &config);
  if (status != TSK_OK) {
    return status;
  }
  // File order decides: with stores A and B and A decommissioned, the answer is B. No usable store
  // gives TSK_NOT_FOUND, the same as a missing file.
  for (const ZARNUUID& r : config.roots) {
    if (!config.IsDecommissioned(r)) {
      *root = r;
      return TSK_OK;
    }
  }
  return TSK_NOT_FOUND;
}

std::vector<ZARNUUID> KOLMDiscovery::ListKOLMObjects() {
  KOLMDatastoreConfig config;
  LoadDatastoreConfig(path_, &config);  // a bad file: what was read before the fault
  std::vector<ZARNUUID> list;
  for (const ZARNUUID& r : config.roots) {
    if (!config.IsDecommissioned(r)) {
      list.push_back(r);
    }
  }
  return list;
}

TSK_ReturnStatus KOLMDiscovery::PublishAllKOLMEntries(TSK_ReturnStatus status) {
  KOLMDatastoreConfig config;
  const TSK_ReturnStatus load = LoadDatastoreConfig(path_, &config);
  // No file yet means there is nothing to announce, so subscribing before the first registration
  // succeeds.
  if (load == TSK_NOT_FOUND) {
    return TSK_OK;
  }
  if (load != TSK_OK) {
    return load;
  }
  for (const ZARNUUID& r : config.roots) {
    if (!config.IsDecommissioned(r)) {
      NotifyKOLMLinux(r, status);
    }
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMDiscovery::PublishAllDecommissionedEntries(TSK_ReturnStatus status) {
  KOLMDatastoreConfig config;
  const TSK_ReturnStatus load = LoadDatastoreConfig(path_, &config);
  if (load == TSK_NOT_FOUND) {
    return TSK_OK;
  }
  if (load != TSK_OK) {
    return load;
  }
  for (const ZARNUUID& r : config.roots) {
    if (config.IsDecommissioned(r)) {
      NotifyKOLMDecommissionLinux(r, status);
    }
  }
  return TSK_OK;
}

void KOLMDiscovery::NotifyKOLMLinux(const ZARNUUID& object, TSK_ReturnStatus status) {
  const Registration r = Get(kolmCB_);
  if (r.cb == nullptr) {
    return;
  }
  // There is no directory entry to pass on, so a header is built with this process as owner and a
  // fixed revision of 1. It lives on the stack: the callback must copy what it wants to keep.
  LODEXEntryHeader entry;
  entry.uuid = object;
  entry.owner = selfUUID;
  entry.revision = 1;
  entry.type = LODEXEntryKind_KOLM;
  entry.flags = LODEXEntryFlagHealthy;
  Call(r, &entry, status);
}

void KOLMDiscovery::NotifyKOLMDecommissionLinux(const ZARNUUID& object, TSK_ReturnStatus status) {
  const Registration r = Get(decomCB_);
  if (r.cb == nullptr) {
    return;
  }
  LODEXEntryHeader entry;
  entry.uuid = object;
  entry.revision = 1;
  entry.type = LODEXEntryKind_KOLMDecommissioned;
  entry.flags = LODEXEntryFlagHealthy;
  Call(r, &entry, status);
}
