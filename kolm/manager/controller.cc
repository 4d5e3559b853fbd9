/*
 * Keeps the table of running store servers in step with what discovery reports about the stores.
 * Discovery's callbacks turn events into START, STOP and DELETE requests, which are merged per
 * store and queued in slots; one fiber per slot carries them out by starting, stopping or deleting
 * servers and telling the proxy. mutex_ guards the table, the count of servers being started and
 * the domain root, while each slot has its own mutex for its queue. Servers are started and
 * destroyed outside mutex_. Exit must first end the subscriptions and then the handlers before it
 * destroys the servers, since either could otherwise bring in new work.
 */
#include "kolm/manager/controller.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "kolm/logical/llog.h"
#include "kolm/manager/discovery.h"
#include "kolm/manager/manager.h"
#include "kolm/p9/p9_server.h"
#include "kolm/platform/file_lock.h"
#include "kolm/platform/log.h"
#include "kolm/proxy/proxy.h"
#include "kolm/runtime/city_hash.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/sip_hash.h"

// ---- the store lock ----

KOLMStoreLock& KOLMStoreLock::operator=(KOLMStoreLock&& other) noexcept {
  // Gives up the lock held so far before taking over the other's token. The source is left without
  // a token, so a lock is never released twice.
  if (this != &other) {
    Release();
    token_ = other.token_;
    other.token_ = nullptr;
  }
  return *this;
}

// An empty directory means the current one: "" gives "./<uuid>.lock", and "/stores" gives
// "/stores/<uuid>.lock".
std::string KOLMStoreLock::Path(const std::string& dir, const ZARNUUID& uuid) {
  return (dir.empty() ? std::string(".") : dir) + "/" + KOLMUUIDToString(uuid) + ".lock";
}

// One object holds one lock: a second call returns TSK_OK without looking at its arguments, so an
// object must not be reused for another store before Release.
TSK_ReturnStatus KOLMStoreLock::Acquire(const std::string& dir, const ZARNUUID& uuid) {
  if (token_ != nullptr) {
    return TSK_OK;
  }
  const std::string path = Path(dir, uuid);
  // The lock file stays once made: removing it would let a second process
  // lock a new file while the first still holds the old one.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // This open only makes sure that the file exists. Its failure is not reported here; the lock
  // call below works on the same path and supplies the error.
  if (fd >= 0) {
    close(fd);
  }
  int error = 0;
  token_ = FileLock_Lock(path.c_str(), false, 0, &error, nullptr);
  if (token_ != nullptr) {
    return TSK_OK;
  }
  // EAGAIN is singled out so that callers can tell a store held elsewhere (TSK_BUSY) from a real
  // failure of the file system.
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

namespace {

// The merge of a new request into a pending one; `p` is never DELETE here.
KOLMController::ServerState Merge(KOLMController::ServerState p, KOLMController::ServerState n) {
  using S = KOLMController::ServerState;
  if (p > S::DELETE) {
    return n;
  }
  if (n == S::DELETE) {
    return S::DELETE;
  }
  if (n == S::STOP || n == S::RESTART) {
    return S::STOP;
  }
  if (n == S::START) {
    return p == S::STOP ? S::RESTART : p;
  }
  return p;
}

}  // namespace

const char* KOLMController::ServerStateName(uint32_t state) {
  switch (state) {
    case STOP:
      return "STOP";
    case START:
      return "START";
    case RESTART:
      return "RESTART";
    case DELETE:
      return "DELETE";
    default:
      return "XXX";
  }
}

const char* KOLMController::ServerStatusName(uint32_t state) {
  switch (state) {
    case KOLMServer::INIT:
      return "INIT";
    case KOLMServer::RUNNING:
      return "RUNNING";
    case KOLMServer::STOPPING:
      return "STOPPING";
    default:
      return "XXX Unknown state";
  }
}

size_t KOLMController::UuidHash::operator()(const ZARNUUID& u) const {
  return CityHash_HashQuads(u.words, 2);
}

KOLMController::KOLMController(KOLMManager* manager) : manager_(manager) {
  mutex_.SetName("controller");
  decomLock_.SetName("ctrlDecom");
  for (Slot& slot : slots_) {
    slot.mutex.SetName("state-handler");
  }
}

KOLMController::~KOLMController() = default;

// False without a manager, so a controller built without one ignores state requests instead of
// following a null pointer.
bool KOLMController::ServerRoleDaemon() const {
  return manager_ != nullptr && manager_->IsDaemon() && manager_->serverRole;
}

bool KOLMController::ExitRequested() const {
  return manager_ != nullptr && manager_->ExitRequested();
}

ZARNUUID KOLMController::SelfUUID() const {
  return manager_ != nullptr && manager_->discovery != nullptr ? manager_->discovery->selfUUID
                                                               : ZARNUUID();
}

// ---- life ----

TSK_ReturnStatus KOLMController::Init(KOLMManager* manager, const ZARNUUID& root) {
  manager_ = manager;
  scheduler_.Init(manager);
  if (!root.IsNone()) {
    return StartRoot(root);
  }
  if (!manager->IsDaemon()) {
    return TSK_OK;
  }
  KOLMDiscovery* disco = manager->discovery.get();
  TSK_ReturnStatus status = disco->RegisterKOLMCB(KOLMControllerSubscriptionCB, this);
  if (status != TSK_OK) {
    Warning("CNTRLR: Failed to set KOLM subscription: %s\n", TSK_ReturnStatusToString(status));
    return status;
  }
  // From here on Exit unregisters what was registered.
  subscribed_ = true;
  status = disco->RegisterKOLMDecomCB(KOLMControllerSubscriptionDecomCB, this);
  if (status != TSK_OK) {
    Warning("CNTRLR: Failed to set KOLM_DECOMMISSIONED subscription: %s\n",
            TSK_ReturnStatusToString(status));
    return status;
  }
  disco->RegisterNetIfDownCB([this](const std::string& ip) { SubscriptionNetIfDownCB(ip); });
  return TSK_OK;
}

// The plain server must come up, or the call fails and nothing stays behind. The upper-layer
// server is optional: its failure is logged and the call still returns TSK_OK.
TSK_ReturnStatus KOLMController::StartRoot(const ZARNUUID& root) {
  Warning("CNTRLR: RootMCS: %s\n", KOLMUUIDText(root).text);
  KOLMServer* server = nullptr;
  TSK_ReturnStatus status = KOLMServer::Allocate(manager_, root, manager_->params, &server);
  if (status != TSK_OK) {
    return status;
  }
  // ServerFinalize puts a server into the table only on success; after a failure the pointer is
  // still the caller's to delete.
  if ((status = ServerFinalize(server, false)) != TSK_OK) {
    delete server;
    return status;
  }
  if (server->param_.enableLayeredFs) {
    // A copy, so that the lower-store settings reach the upper server alone and not servers
    // allocated later from the manager's parameters.
    KOLMParam upperParam = manager_->params;
    upperParam.hasLowerFileSys = true;
    upperParam.lowerFileSysUuid = server->GetUUID();
    KOLMServer* upper = nullptr;
    if (KOLMServer::Allocate(manager_, root, upperParam, &upper) == TSK_OK &&
        ServerFinalize(upper, true) != TSK_OK) {
      Warning("CNTRLR: Failed to bootstrap upper FS. Maybe not yet formatted?\n");
      delete upper;
    }
  }
  return TSK_OK;
}

// The order matters: without callbacks no new requests come in from discovery, and without
// handlers no server is started while the table is being emptied.
void KOLMController::Exit() {
  KOLMDiscovery* disco = manager_ != nullptr ? manager_->discovery.get() : nullptr;
  if (subscribed_ && disco != nullptr) {
    disco->UnregisterKOLMCB(KOLMControllerSubscriptionCB, this);
    disco->UnregisterKOLMDecomCB(KOLMControllerSubscriptionDecomCB, this);
    disco->UnregisterNetIfDownCB();
    subscribed_ = false;
  }
  // A finished upgrade run has already unregistered its own callback, so this is needed only when
  // one was registered and never ran.
  if (upgradeRegistered_.load() != 0 && !upgraded_.load() && disco != nullptr) {
    disco->UnregisterKOLMUpgradeCB(KOLMControllerKOLMUpgradeCB, this);
  }
  StopHandlers();
  DestroyAllServers();
}

void KOLMController::StopHandlers() {
  bool any = false;
  // All slots are told to stop before any is joined, so the handlers wind down side by side
  // instead of one after the other.
  for (Slot& slot : slots_) {
    KOLMMutexGuard guard(slot.mutex);
    slot.stop = true;
    any = any || slot.fiber != nullptr;
    slot.cond.Broadcast(&slot.mutex);
  }
  for (Slot& slot : slots_) {
    KOLMFiber* fiber;
    {
      KOLMMutexGuard guard(slot.mutex);
      fiber = slot.fiber;
      // Taken out under the mutex, but joined outside it: the handler needs this mutex to wake up
      // and to leave its loop, so joining with it held would wait for ever.
      slot.fiber = nullptr;
    }
    if (fiber != nullptr) {
      fiber->Join();
    }
    KOLMMutexGuard guard(slot.mutex);
    // Requests that no handler picked up are dropped; the servers they concern are destroyed by
    // Exit anyway.
    slot.pending.clear();
  }
  if (ServerRoleDaemon() || any) {
    Log("CNTRLR: all state transition handler fibs quiesced.\n");
  }
}

// ---- the server table ----

KOLMServer* KOLMController::FindServer(const ZARNUUID& uuid, bool upper) {
  KOLMMutexGuard guard(mutex_);
  auto it = servers_.find(Key(uuid, upper));
  if (it == servers_.end()) {
    return nullptr;
  }
  KOLMServer* server = it->second.server;
  // The count can be refused although the entry is still in the table; callers then see the same
  // null as for an unknown store.
  if (!server->IncRefCount()) {
    Warning("CNTRLR: %s exists but is in state: %s\n", KOLMUUIDText(uuid).text,
            ServerStatusName(server->GetState()));
    return nullptr;
  }
  return server;
}

bool KOLMController::ServerExists(const ZARNUUID& uuid, bool upper) {
  KOLMMutexGuard guard(mutex_);
  return ServerExistsLocked(uuid, upper);
}

bool KOLMController::ServerExistsLocked(const ZARNUUID& uuid, bool upper) {
  return servers_.count(Key(uuid, upper)) != 0;
}

// Needs mutex_ held. An existing entry for the key gets the new pointer and keeps its lock.
void KOLMController::AddServer(KOLMServer* server, bool upper) {
  servers_[Key(server->GetUUID(), upper)].server = server;
}

void KOLMController::EnterServer(KOLMServer* server, bool upper) {
  KOLMMutexGuard guard(mutex_);
  AddServer(server, upper);
  if (manager_ != nullptr) {
    manager_->SetDefaultRootUUID(server->GetUUID());
  }
}

// Takes the server out of the table without deleting it, and only if the entry is this very
// server: another instance under the same key is left alone and the answer is false.
bool KOLMController::RemoveServer(KOLMServer* server, bool upper) {
  KOLMStoreLock lock;
  {
    KOLMMutexGuard guard(mutex_);
    auto it = servers_.find(Key(server->GetUUID(), upper));
    if (it == servers_.end() || it->second.server != server) {
      return false;
    }
    // Moved into a local declared outside the block, so that the store lock outlasts the table
    // mutex.
    lock = std::move(it->second.lock);
    servers_.erase(it);
  }
  return true;
}

// A copy of the keys, so that callers can walk the servers without mutex_. A server may go away
// meanwhile, which is why each key must be looked up again with FindServer and a null skipped.
std::vector<std::pair<ZARNUUID, bool>> KOLMController::ServerKeys() {
  KOLMMutexGuard guard(mutex_);
  std::vector<Key> keys;
  keys.reserve(servers_.size());
  for (const auto& [key, entry] : servers_) {
    keys.push_back(key);
  }
  return keys;
}

uint32_t KOLMController::NumServers() {
  KOLMMutexGuard guard(mutex_);
  return static_cast<uint32_t>(servers_.size());
}

ZARNUUID KOLMController::GetDomainRoot() {
  KOLMMutexGuard guard(mutex_);
  return domainRoot_;
}

void KOLMController::SetDomainRoot(const ZARNUUID& uuid) {
  KOLMMutexGuard guard(mutex_);
  domainRoot_ = uuid;
}

// Starts an allocated server and enters it into the table, in three steps: reserve a place under
// mutex_, lock the store and start without it, then publish the result under mutex_ again. A
// server is therefore found by lookups only once Start has succeeded.
TSK_ReturnStatus KOLMController::ServerFinalize(KOLMServer* server, bool upper) {
  const uint32_t maxServers =
      manager_ != nullptr ? manager_->params.maxKolmServers : server->param_.maxKolmServers;
  mutex_.Lock();
  // Servers still starting count as well. With a limit of 4, 3 running and 1 starting, 3 + 1
  // reaches the limit and the next is refused, although the table holds only 3.
  if (servers_.size() + starting_ >= maxServers) {
    Warning("SERVER_ERROR: %s: Not instantiating: %u servers running\n",
            KOLMUUIDText(server->GetUUID()).text, maxServers);
    mutex_.Unlock();
    return TSK_NO_RESOURCES;
  }
  // Reserves the place while mutex_ is free during Start. It is given back below on success and on
  // failure alike; on success the table entry takes over in the same locked section, so the sum
  // never dips.
  starting_++;
  mutex_.Unlock();
  // The upper-layer server writes through the plain server of the same
  // store, which holds the store's lock.
  KOLMStoreLock lock;
  TSK_ReturnStatus status =
      upper ? TSK_OK : lock.Acquire(server->param_.StoreDir(), server->GetUUID());
  if (status == TSK_OK) {
    status = server->Start();
  }
  mutex_.Lock();
  if (status == TSK_OK) {
    if (manager_ != nullptr) {
      manager_->SetDefaultRootUUID(server->GetUUID());
    }
    AddServer(server, upper);
    servers_[Key(server->GetUUID(), upper)].lock = std::move(lock);
  }
  starting_--;
  mutex_.Unlock();
  return status;
}

// A store that is already in the table is a success, so repeated START requests do no harm. The
// check and the later entry are not one step under mutex_; requests for one UUID run on one
// handler fiber, which keeps them apart.
TSK_ReturnStatus KOLMController::StartServer(const ZARNUUID& uuid) {
  if (ServerExists(uuid, false)) {
    return TSK_OK;
  }
  if (ExitRequested()) {
    return TSK_FAILURE;
  }
  const KOLMUUIDText text(uuid);
  KOLMDiscovery* disco = manager_->discovery.get();
  // A lambda, so that every early return ends at the one warning below.
  const TSK_ReturnStatus status = [&]() -> TSK_ReturnStatus {
    // Checked when the start is carried out and not just when it is requested, since the
    // decommissioning may have arrived while the request was waiting.
    if (WasObjDecommissioned(uuid)) {
      Warning("CNTRLR: %s: was decommissioned\n", text.text);
      return TSK_FAILURE;
    }
    ZARNUUID owner;
    TSK_ReturnStatus s = disco->FindObjectOwner(uuid, &owner);
    if (s != TSK_OK) {
      return s;
    }
    const ZARNUUID self = disco->selfUUID;
    if (owner != self) {
      Warning("CNTRLR: %s: host is not owner: %s vs %s\n", text.text, KOLMUUIDText(self).text,
              KOLMUUIDText(owner).text);
      return TSK_FAILURE;
    }
    bool available = false;
    if ((s = disco->IsAvailable(uuid, &available)) != TSK_OK) {
      return s;
    }
    if (!available) {
      Warning("CNTRLR: %s: unavailable\n", text.text);
      return TSK_FAILURE;
    }
    bool domainRoot = false;
    if ((s = disco->IsDomainRoot(uuid, &domainRoot)) != TSK_OK) {
      return s;
    }
    uint32_t running;
    {
      KOLMMutexGuard guard(mutex_);
      running = starting_ + static_cast<uint32_t>(servers_.size());
    }
    Warning("CNTRLR: %s: starting instance %s -- %u running\n", text.text,
            domainRoot ? " (domainRoot)" : "", running);
    KOLMServer* server = nullptr;
    if ((s = KOLMServer::Allocate(manager_, uuid, manager_->params, &server)) != TSK_OK) {
      return s;
    }
    // Set before ServerFinalize, so that SelectFiberManager already passes this root on for work
    // placed during Start.
    if (domainRoot) {
      SetDomainRoot(uuid);
    }
    if ((s = ServerFinalize(server, false)) != TSK_OK) {
      delete server;
    }
    return s;
  }();
  if (status != TSK_OK) {
    Warning("CNTRLR: %s: was not started, error: %s\n", text.text,
            TSK_ReturnStatusToString(status));
  }
  return status;
}

// The caller has already taken the server out of the table. The store lock goes only after the
// server is gone; the other way round, a second process could open the store while this one is
// still shutting it down.
void KOLMController::DestroyServer(KOLMServer* server, KOLMStoreLock lock) {
  delete server;
  lock.Release();
}

// Stopping a store that is not running is a success too, which lets RESTART and DELETE call this
// without asking first.
TSK_ReturnStatus KOLMController::StopServer(const ZARNUUID& uuid) {
  // The upper-layer server goes first, because it writes through the plain one and needs it until
  // its own end.
  for (const bool upper : {true, false}) {
    KOLMServer* server = nullptr;
    KOLMStoreLock lock;
    {
      KOLMMutexGuard guard(mutex_);
      auto it = servers_.find(Key(uuid, upper));
      if (it == servers_.end()) {
        continue;
      }
      Warning("CNTRLR: %s: stopping instance %s -- %u running\n", KOLMUUIDText(uuid).text,
              upper ? "onLayeredBE" : "", static_cast<uint32_t>(servers_.size()));
      server = it->second.server;
      lock = std::move(it->second.lock);
      servers_.erase(it);
    }
    // Outside mutex_, as the destructor may use the table. With the entry erased, new lookups no
    // longer find the server.
    DestroyServer(server, std::move(lock));
  }
  return TSK_OK;
}

void KOLMController::ServerStateDelete(const ZARNUUID& uuid) {
  const KOLMUUIDText text(uuid);
  if (!ServerRoleDaemon()) {
    Log("CNTRLR: %s: ignoring delete.\n", text.text);
    return;
  }
  // The instance must be down and its lock released before its data can be deleted.
  StopServer(uuid);
  ZARNUUID owner;
  // Every host that hears of the decommissioning stops its server, but only the owner deletes the
  // data. If the owner cannot be found out, nothing is deleted.
  if (manager_->discovery->FindObjectOwner(uuid, &owner) != TSK_OK || owner != SelfUUID()) {
    return;
  }
  const TSK_ReturnStatus status = manager_->DeleteInstance(uuid, stdout);
  if (status != TSK_OK) {
    Warning("CNTRLR: %s: failed to delete: %s\n", text.text, TSK_ReturnStatusToString(status));
  }
}

void KOLMController::DestroyAllServers() {
  // Filled in two passes over the table, upper-layer entries first, and destroyed in that order
  // after the table has been emptied under mutex_.
  std::vector<Entry> doomed;
  {
    KOLMMutexGuard guard(mutex_);
    const uint32_t count = static_cast<uint32_t>(servers_.size());
    Log("CNTRLR: Shutting down %u instance%s.\n", count, count >= 2 ? "s" : "");
    // Upper-layer servers first: each holds a reference on its plain server.
    for (const bool upper : {true, false}) {
      for (auto it = servers_.begin(); it != servers_.end();) {
        if (it->first.second == upper) {
          doomed.push_back(std::move(it->second));
          it = servers_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  // Outside the mutex: a destructor may look servers up.
  for (Entry& entry : doomed) {
    DestroyServer(entry.server, std::move(entry.lock));
  }
  Log("CNTRLR: All instances shut down.\n");
}

// Waits until each store has a plain server in the table, or until an exit is requested. The list
// is drawn up once: objects that discovery learns of later are not waited for.
void KOLMController::WaitQuiesced() {
  std::vector<ZARNUUID> objects;
  if (!manager_->rootUUID.IsNone()) {
    objects.push_back(manager_->rootUUID);
  } else {
    objects = manager_->discovery->EnumerateKOLMObjects(true);
  }
  for (size_t i = 0; i < objects.size() && !ExitRequested();) {
    if (ServerExists(objects[i], false)) {
      i++;
      continue;
    }
    Warning("CNTRLR: %s: not started yet.\n", KOLMUUIDText(objects[i]).text);
    KOLMFiber_Usleep(kQuiescePollUsec);
    // Starts over after each sleep, because a store seen running earlier may have been stopped in
    // the meantime. The loop thus ends on one pass that finds them all.
    i = 0;
  }
}

// ---- requests ----

void KOLMController::RequestServerState(const ZARNUUID& uuid, ServerState state) {
  if (ExitRequested() || !ServerRoleDaemon()) {
    return;
  }
  // GetHandlerId takes and drops the slot's mutex itself, so it has to be called before the guard
  // below.
  Slot& slot = slots_[GetHandlerId(uuid)];
  KOLMMutexGuard guard(slot.mutex);
  auto it = slot.pending.find(uuid);
  if (it == slot.pending.end()) {
    slot.pending.emplace(uuid, state);
  } else if (it->second == DELETE) {
    Warning("CNTRLR: %s: pending delete w/ state: %s\n", KOLMUUIDText(uuid).text,
            ServerStateName(state));
    return;
  } else {
    const ServerState merged = Merge(it->second, state);
    // An unchanged request needs no wake-up, as the handler was signalled when it was queued.
    if (merged == it->second) {
      return;
    }
    it->second = merged;
  }
  slot.cond.Signal(&slot.mutex);
}

bool KOLMController::PendingState(const ZARNUUID& uuid, ServerState* state) {
  // Works out the slot itself instead of calling GetHandlerId, which would create a handler fiber
  // just for a query.
  Slot& slot = slots_[SipHash_Calc(uuid.words, sizeof uuid.words) & (kNumStateHandlers - 1)];
  KOLMMutexGuard guard(slot.mutex);
  auto it = slot.pending.find(uuid);
  if (it == slot.pending.end()) {
    return false;
  }
  *state = it->second;
  return true;
}

size_t KOLMController::NumHandlerFibers() {
  size_t n = 0;
  for (Slot& slot : slots_) {
    KOLMMutexGuard guard(slot.mutex);
    n += slot.fiber != nullptr;
  }
  return n;
}

void KOLMController::NotifyServerStart(const ZARNUUID& uuid) {
  if (!ServerRoleDaemon()) {
    return;
  }
  if (WasObjDecommissioned(uuid)) {
    Log("CNTRLR: %s: not starting: was decommissioned.\n", KOLMUUIDText(uuid).text);
    return;
  }
  RequestServerState(uuid, START);
}

void KOLMController::NotifyServerStop(const ZARNUUID& uuid) {
  if (ServerRoleDaemon()) {
    RequestServerState(uuid, STOP);
  }
}

// The same UUID always leads to the same slot, so one store's requests are handled one at a time,
// while stores in different slots proceed in parallel. The fiber is created on first use.
size_t KOLMController::GetHandlerId(const ZARNUUID& uuid) {
  // The mask works only if kNumStateHandlers is a power of two. With 8 handlers, for example, a
  // hash of 29 gives 29 & 7 = slot 5.
  const size_t id = SipHash_Calc(uuid.words, sizeof uuid.words) & (kNumStateHandlers - 1);
  Slot& slot = slots_[id];
  KOLMMutexGuard guard(slot.mutex);
  // After StopHandlers no fiber may be created any more, since nobody would join it.
  if (slot.fiber == nullptr && !slot.stop) {
    const unsigned managers = KOLMFiber_GetIOManagers();
    // Spreads the slots over the I/O managers: with 4 of them, slot 6 runs on manager 6 % 4 = 2.
    // Without a count, manager 0 is used.
    const unsigned mgr = managers != 0 ? static_cast<unsigned>(id % managers) : 0;
    Log("CNTRLR: ServerStateHandler-%zu: creating fiber on mgr=%u\n", id, mgr);
    slot.fiber = KOLMFiber_CreateOn(
        static_cast<int>(mgr), [this, id] { ServerStateHandler(id); },
        "state-handler-" + std::to_string(id));
  }
  return id;
}

void KOLMController::ServerStateHandler(size_t id) {
  Log("CNTRLR: ServerStateHandler-%zu: starting\n", id);
  const ZARNUUID self = SelfUUID();
  Slot& slot = slots_[id];
  slot.mutex.Lock();
  for (;;) {
    // Looks at both conditions again after each wake-up, which also covers a signal sent before
    // the fiber began to wait.
    while (slot.pending.empty() && !slot.stop) {
      slot.cond.Wait(&slot.mutex);
    }
    // Stop is tested before the queue, so requests still pending at shutdown are not started.
    if (slot.stop) {
      break;
    }
    auto it = slot.pending.begin();
    const ZARNUUID uuid = it->first;
    const ServerState state = it->second;
    // Removed before the work begins, and the mutex is dropped for the work. A request that
    // arrives meanwhile becomes a new entry and is carried out afterwards instead of being merged
    // into the one under way.
    slot.pending.erase(it);
    slot.mutex.Unlock();
    switch (state) {
      case START:
        // Only a store that came up is announced up.
        if (StartServer(uuid) == TSK_OK) {
          NotifyProxyState(uuid, self, true);
        }
        break;
      case STOP:
        StopServer(uuid);
        break;
      case RESTART:
        StopServer(uuid);
        if (StartServer(uuid) == TSK_OK) {
          NotifyProxyState(uuid, self, true);
        }
        break;
      case DELETE:
        // The proxy is told first, so that it knows the store is down before the server and its
        // data go away.
        NotifyProxyState(uuid, self, false);
        ServerStateDelete(uuid);
        break;
      default:
        break;
    }
    slot.mutex.Lock();
  }
  slot.mutex.Unlock();
  Log("CNTRLR: ServerStateHandler-%zu: done\n", id);
}

// ---- decommissioning ----

void KOLMController::RecordObjDecommissioned(const ZARNUUID& uuid) {
  KOLMMutexGuard guard(decomLock_);
  if (decomMap_.emplace(uuid, decomSeq_).second) {
    decomSeq_++;
  }
  // Numbers below this are pruned. If the size were 3 and decomSeq_ had just become 8, oldest
  // would be 5: entries 5, 6 and 7 stay and entry 4 goes.
  const int64_t oldest = decomSeq_ - kDecomRecordSize;
  for (auto it = decomMap_.begin(); it != decomMap_.end();) {
    if (it->second < oldest) {
      Log("CNTRLR: %s pruned from decomMap_\n", KOLMUUIDText(it->first).text);
      it = decomMap_.erase(it);
    } else {
      ++it;
    }
  }
}

bool KOLMController::WasObjDecommissioned(const ZARNUUID& uuid) {
  KOLMMutexGuard guard(decomLock_);
  return decomMap_.count(uuid) != 0;
}

// ---- connections ----

TSK_ReturnStatus KOLMController::Handoff9PConnection(const ZARNUUID& uuid, int fd,
                                                     const sockaddr* peer, uint64_t connNum,
                                                     bool* handedOver) {
  if (handedOver != nullptr) {
    *handedOver = false;
  }
  // Only asks for the start and does not wait for it. A connection for a store that is not up yet
  // gets TSK_NOT_FOUND, while a later one can succeed.
  NotifyServerStart(uuid);
  // The upper-layer server is preferred where there is one; the plain server takes the connection
  // only without it.
  KOLMServer* server = FindServer(uuid, true);
  if (server == nullptr) {
    server = FindServer(uuid, false);
  }
  if (server == nullptr) {
    Warning("CNTRLR: %s: fd=%d: server not instantiated\n", KOLMUUIDText(uuid).text, fd);
    return TSK_NOT_FOUND;
  }
  TSK_ReturnStatus status = TSK_FAILURE;
  KOLM9PServerNS::P9Server* p9 = KOLM9PServerNS::GetP9Server(server);
  if (server->IsHealthy() && p9 != nullptr) {
    // Set before the accept, whatever its outcome: from here on the descriptor is the 9P server's
    // concern, and the caller must not treat it as its own even when an error comes back.
    if (handedOver != nullptr) {
      *handedOver = true;
    }
    status = p9->Accept9PConnection(fd, peer, connNum);
  } else if (p9 == nullptr) {
    Warning("CNTRLR: %s: fd=%d: server has no 9P server\n", server->GetName(), fd);
    status = TSK_NOT_FOUND;
  } else {
    Warning("CNTRLR: %s: fd=%d: server zombie\n", server->GetName(), fd);
  }
  server->DecRefCount();
  return status;
}

// ---- the proxy ----

bool KOLMController::ProxyRoleDaemon() const {
  return manager_ != nullptr && manager_->IsDaemon() && manager_->proxyRole &&
         manager_->proxy != nullptr;
}

void KOLMController::NotifyProxyState(const ZARNUUID& uuid, const ZARNUUID& owner, bool up) {
  if (ProxyRoleDaemon()) {
    manager_->proxy->ToggleConnectionState(uuid, owner, up);
  }
}

void KOLMController::NotifyProxyDecom(const ZARNUUID& uuid) {
  if (ProxyRoleDaemon()) {
    manager_->proxy->NotifyDecommissioned(uuid);
  }
}

void KOLMController::SubscriptionStopped() {
  Log("CNTRLR: KOLM subscription stopped\n");
  // Only the proxy's connections are shut down; running servers stay in the table.
  if (ProxyRoleDaemon()) {
    manager_->proxy->ShutdownAllConnections();
  }
}

// ---- discovery's callbacks ----

TSK_ReturnStatus KOLMController::SubscriptionKOLMCB(const LODEXEntryHeader* entry,
                                                    TSK_ReturnStatus status, bool log) {
  if (entry == nullptr) {
    return TSK_OK;
  }
  KOLMDiscovery* disco = manager_->discovery.get();
  const ZARNUUID& uuid = entry->uuid;
  const ZARNUUID& owner = entry->owner;
  const bool isLocal = owner == disco->selfUUID;
  const std::string host = disco->GetNodeHostname(owner);
  const KOLMUUIDText text(uuid);
  const KOLMUUIDText ownerText(owner);
  if (status == TSK_NOT_FOUND) {
    if (log) {
      Log("CNTRLR: KOLM: %s disappeared from   %s r#%lu -- %s\n", text.text, ownerText.text,
          static_cast<unsigned long>(entry->revision), host.c_str());
    }
    NotifyServerStop(uuid);
    NotifyProxyState(uuid, owner, false);
    return TSK_OK;
  }
  const bool healthy = entry->IsHealthy();
  bool available = false;
  // Used only for the log line; StartServer asks again and decides by its own answer.
  disco->IsAvailable(uuid, &available);
  if (log) {
    Log("CNTRLR: KOLM: %s%s appeared on %s %s r#%lu %s -- %s\n", healthy ? "" : " UNHEALTHY ",
        text.text, isLocal ? "local " : "remote", ownerText.text,
        static_cast<unsigned long>(entry->revision), available ? "avail" : "unavailable",
        host.c_str());
  }
  if (healthy && isLocal) {
    if (ServerRoleDaemon()) {
      // The proxy is not told yet: the handler does that once the server has really come up.
      // Without the server role there is no such handler, so the proxy is told at once.
      NotifyServerStart(uuid);
    } else {
      NotifyProxyState(uuid, owner, true);
    }
  } else if (healthy) {
    NotifyServerStop(uuid);
    NotifyProxyState(uuid, owner, true);
  } else {
    NotifyServerStop(uuid);
    NotifyProxyState(uuid, owner, false);
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMController::SubscriptionKOLMDecomCB(const LODEXEntryHeader* entry,
                                                         TSK_ReturnStatus status) {
  if (entry == nullptr) {
    return TSK_OK;
  }
  const ZARNUUID& uuid = entry->uuid;
  const KOLMUUIDText text(uuid);
  Log("CNTRLR: DECOMMISSIONED: %s -- rev#%lu: %s\n", text.text,
      static_cast<unsigned long>(entry->revision), TSK_ReturnStatusToString(status));
  // A withdrawn notice does not clear the record, so the store stays barred from starting until
  // its entry is pruned.
  if (status == TSK_NOT_FOUND) {
    Warning("CNTRLR: DECOMMISSIONED unpublished for %s\n", text.text);
    return TSK_OK;
  }
  // Recorded before the delete is queued, so that a START carried out from now on is refused by
  // StartServer.
  RecordObjDecommissioned(uuid);
  NotifyProxyState(uuid, SelfUUID(), false);
  Log("CNTRLR: DECOMMISSIONED published for %s\n", text.text);
  NotifyProxyDecom(uuid);
  RequestServerState(uuid, DELETE);
  return TSK_OK;
}

void KOLMController::SubscriptionNetIfDownCB(const std::string& ip) {
  Warning("CNTRLR: network interface for %s is down.\n", ip.c_str());
  if (manager_ != nullptr && manager_->proxy != nullptr) {
    manager_->proxy->NotifyNetIfDisabled(ip.c_str());
  }
}

// ---- the format upgrade ----

void KOLMController::RegisterKOLMUpgradeCB() {
  if (manager_ == nullptr || manager_->discovery == nullptr) {
    return;
  }
  int expected = 0;
  // Only the first caller gets past the exchange, so the callback is registered once even if
  // several servers ask at the same time.
  if (upgradeRegistered_.compare_exchange_strong(expected, 1)) {
    manager_->discovery->RegisterKOLMUpgradeCB(KOLMControllerKOLMUpgradeCB, this);
  }
}

TSK_ReturnStatus KOLMController::ReadZARNFormatVersion(int* version) {
  if (manager_ == nullptr || manager_->discovery == nullptr) {
    return TSK_NOT_FOUND;
  }
  return manager_->discovery->GetZARNFormatVersion(version);
}

void KOLMController::OnZARNFormatVersion(TSK_ReturnStatus readStatus, int version) {
  // An older format, or a failed read, leaves the callback registered, so that a later
  // notification can still bring the upgrade.
  if (readStatus == TSK_OK && version >= kUpgradeFormatVersion) {
    UpgradeKOLMServers();
  }
  Log("CNTRLR:%s zarnFormatVersion:%d .\n", "KOLMControllerKOLMUpgradeCB", version);
}

void KOLMController::UpgradeKOLMServers() {
  // A notification that was on its way while the first run unregistered
  // the callback finds nothing left to do.
  if (upgraded_.exchange(true)) {
    return;
  }
  for (const auto& [uuid, upper] : ServerKeys()) {
    KOLMServer* server = FindServer(uuid, upper);
    if (server == nullptr) {
      continue;
    }
    // The background tasks are halted around the upgrade and started again after it. The reference
    // from FindServer keeps the server usable throughout.
    server->StopAsyncTasks(false);
    server->FeatureUpgrade();
    server->StartAsyncTasks();
    server->DecRefCount();
  }
  upgradeRuns_.fetch_add(1, std::memory_order_acq_rel);
  const TSK_ReturnStatus status =
      manager_->discovery->UnregisterKOLMUpgradeCB(KOLMControllerKOLMUpgradeCB, this);
  Log("CNTRLR: KOLM UnregisterKOLMUpgradeCB status:%s\n", TSK_ReturnStatusToString(status));
}

// ---- commands ----

void KOLMController::SyncTupleCacheFlush() {
  // Plain servers as well as upper-layer ones: each holds tuples in its log.
  for (const auto& [uuid, upper] : ServerKeys()) {
    KOLMServer* server = FindServer(uuid, upper);
    if (server == nullptr) {
      continue;
    }
    // A server set up to skip the log has no tuples to flush and is passed over.
    if (!server->param_.skipLlog) {
      server->GetLLog()->Flush(false, false);
    }
    server->DecRefCount();
  }
}

// Collects references under mutex_ and does the work without it, so that the table is not blocked
// by the feature change.
TSK_ReturnStatus KOLMController::EnableRefTreeLite(FILE* out) {
  std::vector<KOLMServer*> held;
  {
    KOLMMutexGuard guard(mutex_);
    for (auto& [key, entry] : servers_) {
      if (entry.server->IncRefCount()) {
        held.push_back(entry.server);
      }
    }
  }
  TSK_ReturnStatus result = TSK_OK;
  for (KOLMServer* server : held) {
    // After the first failure no further server is changed, but the loop goes on to give back
    // every reference. Servers changed before it stay changed.
    if (result == TSK_OK) {
      result = server->EnableFeatureSnapshotRefLite();
    }
    server->DecRefCount();
  }
  return result;
}

void KOLMController::DumpFidInfo(FILE* out) {
  // Held for the whole dump instead of taking references: servers leave the table under this mutex
  // before they are deleted, so each pointer stays valid. Each 9P server's mutex is taken inside
  // it, an order that other code must keep to avoid a deadlock.
  KOLMMutexGuard guard(mutex_);
  for (auto& [key, entry] : servers_) {
    if (KOLM9PServerNS::P9Server* p9 = KOLM9PServerNS::GetP9Server(entry.server)) {
      KOLMMutexGuard connGuard(p9->mutex);
      for (KOLM9PServerNS::P9ServerConn& c : p9->conns) {
        c.conn.DumpFidInfo(out);
      }
    }
  }
}

// ---- placement ----

uint32_t KOLMController::SelectFiberManager(const ZARNUUID& uuid, bool task) {
  // GetDomainRoot takes mutex_ and drops it before the scheduler is called, so the scheduler does
  // not run under the table's mutex.
  return scheduler_.SelectFiberManager(GetDomainRoot(), uuid, task);
}

// Takes the same UUID and task flag as the matching SelectFiberManager call, together with the
// index which that call returned.
void KOLMController::ReleaseFiberManager(uint32_t index, const ZARNUUID& uuid, bool task) {
  scheduler_.ReleaseFiberManager(index, uuid, task);
}

uint32_t KOLMController::SelectFiberManager(KOLMStoreContext* server, bool task) {
  return SelectFiberManager(server->GetUUID(), task);
}

void KOLMController::ReleaseFiberManager(uint32_t index, KOLMStoreContext* server, bool task) {
  ReleaseFiberManager(index, server->GetUUID(), task);
}

// ---- discovery, for the servers ----

TSK_ReturnStatus KOLMController::IsDomainRoot(const ZARNUUID& uuid, bool* domainRoot) {
  if (manager_ == nullptr || manager_->discovery == nullptr) {
    return TSK_NOT_FOUND;
  }
  return manager_->discovery->IsDomainRoot(uuid, domainRoot);
}

TSK_ReturnStatus KOLMController::GetZARNFormatVersion(uint32_t* version) {
  if (manager_ == nullptr || manager_->discovery == nullptr) {
    return TSK_NOT_FOUND;
  }
  // Off the host discovery answers 0 without a version.
  int v = -1;
  const TSK_ReturnStatus status = manager_->discovery->GetZARNFormatVersion(&v);
  if (status != TSK_OK) {
    return status;
  }
  // The starting value of -1 tells an answer without a version from a real version 0. The caller's
  // variable is written only on success.
  if (v < 0) {
    return TSK_NOT_FOUND;
  }
  *version = static_cast<uint32_t>(v);
  return TSK_OK;
}

// ---- the free callbacks ----

TSK_ReturnStatus KOLMControllerSubscriptionCB(void* data, const LODEXEntryHeader* entry,
                                              uint32_t length, TSK_ReturnStatus status) {
  auto* controller = static_cast<KOLMController*>(data);
  if (controller == nullptr) {
    return TSK_OK;
  }
  if (status == TSK_OK || status == TSK_NOT_FOUND) {
    controller->SubscriptionKOLMCB(entry, status, true);
  } else if (status == TSK_SUBSCRIBED) {
  } else if (status == TSK_CLOSED) {
    controller->SubscriptionStopped();
  } else {
    Warning("CNTRLR: KOLM subscription returned: %s\n", TSK_ReturnStatusToString(status));
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMControllerSubscriptionDecomCB(void* data, const LODEXEntryHeader* entry,
                                                   uint32_t length, TSK_ReturnStatus status) {
  auto* controller = static_cast<KOLMController*>(data);
  if (controller == nullptr) {
    return TSK_OK;
  }
  // Unlike in the other subscription, the closing of this one is ignored: the proxy's connections
  // are shut down there.
  if (status == TSK_OK || status == TSK_NOT_FOUND) {
    controller->SubscriptionKOLMDecomCB(entry, status);
  } else if (status != TSK_SUBSCRIBED && status != TSK_CLOSED) {
    Warning("CNTRLR: KOLM_DECOM subscription returned: %s\n", TSK_ReturnStatusToString(status));
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLMControllerKOLMUpgradeCB(void* data, const LODEXEntryHeader* entry,
                                             uint32_t length, TSK_ReturnStatus status) {
  auto* controller = static_cast<KOLMController*>(data);
  if (status != TSK_OK || controller == nullptr) {
    return TSK_OK;
  }
  int version = 0;
  // The notification is only a prompt to look: the version is read afresh from discovery. If that
  // fails, 0 is passed along with the failed status, and no upgrade follows.
  const TSK_ReturnStatus readStatus = controller->ReadZARNFormatVersion(&version);
  controller->OnZARNFormatVersion(readStatus, version);
  return TSK_OK;
}
