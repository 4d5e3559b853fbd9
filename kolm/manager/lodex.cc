#include "kolm/manager/lodex.h"

#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "kolm/platform/log.h"
#include "kolm/policy/zarn_expr.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/thread.h"

namespace {

// How often the lease's state is looked at.
constexpr int kStatusPollMs = 100;
// The one cluster this directory serves.
constexpr ZARNUUID kCluster{{0x6b6f6c6d2d646972ull, 0x6563746f72790001ull}};

bool LeaseKind(uint8_t kind) {
  return kind == LODEXEntryKind_Node || kind == LODEXEntryKind_Hostname ||
         kind == LODEXEntryKind_NetInterface || kind == LODEXEntryKind_HealthStatus;
}

LODEXEntryHeader* Header(std::string& bytes) {
  return reinterpret_cast<LODEXEntryHeader*>(bytes.data());
}

// The membership entry's payload: (membership last [members]).
std::string MembershipPayload(const ZARNUUID& last, const std::vector<ZARNUUID>& members) {
  ZarnExprBuilder b;
  for (int pass = 0; pass < 2; pass++) {
    static thread_local std::vector<uint8_t> buf;
    ZarnExprBuilder_Init(&b, pass == 0 ? nullptr : buf.data(),
                         pass == 0 ? 0 : static_cast<uint32_t>(buf.size()));
    ZarnExprBuilder_OpenList(&b);
    ZarnExprBuilder_AddUUID(&b, &kCluster);
    ZarnExprBuilder_AddUUID(&b, &last);
    ZarnExprBuilder_AddUUIDArray(&b, members.data(), static_cast<uint32_t>(members.size()));
    ZarnExprBuilder_CloseList(&b);
    uint32_t size = 0;
    const TSK_ReturnStatus status = ZarnExprBuilder_Finalize(&b, &size);
    if (pass == 0) {
      if (status != TSK_OK && status != TSK_BUFFER_TOO_SMALL) {
        return std::string();
      }
      buf.assign(size, 0);
    } else {
      if (status != TSK_OK) {
        return std::string();
      }
      return std::string(reinterpret_cast<const char*>(buf.data()), size);
    }
  }
  return std::string();
}

}  // namespace

#define FIELD(S, field, type) \
  { type, offsetof(S, field), 0, #field, nullptr, nullptr, nullptr, nullptr, sizeof #field - 1 }
#define END \
  { 0, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0 }
const ExprMshFieldDesc lodexKolmEntryFields[] = {FIELD(LodexKolmEntry, flags, EXPRMSH_UINT32), END};
const ExprMshFieldDesc lodexHostnameEntryFields[] = {
    FIELD(LodexHostnameEntry, hostname, EXPRMSH_STRING), END};
const ExprMshFieldDesc lodexKolmDecommissionedEntryFields[] = {
    FIELD(LodexKolmDecommissionedEntry, unused, EXPRMSH_UINT32), END};
const ExprMshFieldDesc lodexHostNodeEntryFields[] = {
    FIELD(LodexHostNodeEntry, majorVersionNum, EXPRMSH_UINT32),
    FIELD(LodexHostNodeEntry, minorVersionNum, EXPRMSH_UINT32),
    FIELD(LodexHostNodeEntry, flags, EXPRMSH_UINT32),
    FIELD(LodexHostNodeEntry, requiredZarnMajorVersion, EXPRMSH_UINT32),
    FIELD(LodexHostNodeEntry, requiredZarnMinorVersion, EXPRMSH_UINT32),
    FIELD(LodexHostNodeEntry, numVorpOwnerServers, EXPRMSH_UINT32),
    FIELD(LodexHostNodeEntry, certThumbprint, EXPRMSH_STRING),
    END};
const ExprMshFieldDesc lodexZarnFormatVersionFields[] = {
    FIELD(LodexZarnFormatVersion, zarnFormatVersion, EXPRMSH_UINT32), END};
#undef FIELD
#undef END

std::string LODEX_KindName(uint8_t kind) {
  switch (kind) {
    case LODEXEntryKind_Node:
      return "NODE";
    case LODEXEntryKind_NetInterface:
      return "NET_INTERFACE";
    case LODEXEntryKind_HealthStatus:
      return "HEALTH_STATUS";
    case LODEXEntryKind_VorpObject:
      return "VORP_OBJECT";
    case LODEXEntryKind_Membership:
      return "SUB_CLUSTER_MEMBERSHIP";
    case LODEXEntryKind_ConfigStatus:
      return "CONFIG_STATUS";
    case LODEXEntryKind_Hostname:
      return "HOSTNAME";
    case LODEXEntryKind_KOLM:
      return "KOLM";
    case LODEXEntryKind_KOLMDecommissioned:
      return "KOLM_DECOMMISSIONED";
    case LODEXEntryKind_ZARNFormatVersion:
      return "ZARN_FORMAT_VERSION";
    default:
      return "kind-" + std::to_string(kind);
  }
}

bool LODEX_EntryBytes(const KOLMDirectoryEntry& entry, std::string* bytes) {
  if (entry.value.size() < sizeof(LODEXEntryHeader)) {
    Warning("DISCO: entry %u/%s: %zu bytes, shorter than a header\n", entry.kind,
            KOLMUUIDText(entry.uuid).text, entry.value.size());
    return false;
  }
  *bytes = entry.value;
  LODEXEntryHeader* h = Header(*bytes);
  h->uuid = entry.uuid;
  h->type = entry.kind;
  h->revision = static_cast<uint64_t>(entry.revision);
  h->payloadLen = static_cast<uint32_t>(bytes->size() - sizeof(LODEXEntryHeader));
  return true;
}

class KOLMLodex {
 public:
  KOLMLodex(KOLMDirectoryService* dir, const ZARNUUID& self, int efd)
      : dir_(dir), self_(self), efd_(efd) {
    mutex_.SetName("lodex");
  }

  void Start() {
    granted_ = dir_->GrantLease() == TSK_OK;
    poller_ = std::make_unique<KOLMThread>([this] { PollLoop(); });
  }

  ~KOLMLodex() {
    {
      KOLMMutexGuard g(mutex_);
      stop_ = true;
      cond_.Signal(&mutex_);
    }
    if (poller_) {
      poller_->Join();
    }
    std::map<uint64_t, Sub> subs;
    {
      KOLMMutexGuard g(mutex_);
      subs.swap(subs_);
    }
    for (auto& [id, s] : subs) {
      CancelWatches(&s);
    }
    dir_->RevokeLease();
  }

  TSK_ReturnStatus ProcessEvents(int* count) {
    const int want = *count < 1 ? 1 : *count;
    int done = 0;
    while (done < want) {
      Event ev;
      {
        KOLMMutexGuard g(mutex_);
        if (events_.empty()) {
          break;
        }
        ev = std::move(events_.front());
        events_.pop_front();
      }
      Deliver(&ev);
      done++;
    }
    *count = done;
    return done > 0 ? TSK_OK : TSK_WOULD_BLOCK;
  }

  TSK_ReturnStatus SetStatusCB(LODEXStatusCB cb, void* data, bool set) {
    KOLMMutexGuard g(mutex_);
    if (set) {
      statusCB_ = cb;
      statusData_ = data;
    } else if (statusCB_ == cb && statusData_ == data) {
      statusCB_ = nullptr;
      statusData_ = nullptr;
    } else {
      return TSK_NOT_FOUND;
    }
    return TSK_OK;
  }

  LODEXStatusFlags Status() const { return dir_->IsOn() ? LODEXStatusOn : 0; }

  void SetLeaseLostCB(LODEXLeaseLostCB cb, void* data) {
    KOLMMutexGuard g(mutex_);
    leaseLostCB_ = cb;
    leaseLostData_ = data;
  }
  const ZARNUUID& Self() const { return self_; }

  TSK_ReturnStatus Subscribe(const LODEXQuery& query, LODEXEntryCB cb, void* data) {
    uint64_t id;
    {
      KOLMMutexGuard g(mutex_);
      id = nextSub_++;
      Sub& s = subs_[id];
      s.query = query;
      s.cb = cb;
      s.data = data;
    }
    TSK_ReturnStatus status = StartWatches(id);
    if (status != TSK_OK) {
      Sub gone;
      {
        KOLMMutexGuard g(mutex_);
        gone = subs_[id];
        subs_.erase(id);
      }
      CancelWatches(&gone);
      return status;
    }
    Event ev;
    ev.sub = id;
    ev.status = TSK_SUBSCRIBED;
    Enqueue(std::move(ev));
    return TSK_OK;
  }

  TSK_ReturnStatus Unsubscribe(const LODEXQuery& query, LODEXEntryCB cb, void* data) {
    Sub s;
    uint64_t id = 0;
    {
      KOLMMutexGuard g(mutex_);
      for (auto& [i, sub] : subs_) {
        if (sub.cb == cb && sub.data == data && memcmp(&sub.query, &query, sizeof(query)) == 0) {
          id = i;
          s = sub;
          break;
        }
      }
      if (id == 0) {
        return TSK_NOT_FOUND;
      }
      subs_.erase(id);
    }
    CancelWatches(&s);
    Event ev;
    ev.sub = 0;
    ev.cb = cb;
    ev.data = data;
    ev.status = TSK_CLOSED;
    Enqueue(std::move(ev));
    return TSK_OK;
  }

  // Every matching entry's bytes, in the directory's order.
  TSK_ReturnStatus Match(const LODEXQuery& query, std::vector<std::string>* out) {
    out->clear();
    const uint8_t kind = query.type & 0x7f;
    if (kind == LODEXEntryKind_Membership) {
      if (query.matchFlags == LODEXQueryMatchByUuid && !(query.uuid == kCluster)) {
        return TSK_NOT_FOUND;
      }
      std::string bytes;
      TSK_ReturnStatus status = MembershipEntry(&bytes, nullptr, nullptr);
      if (status == TSK_OK) {
        out->push_back(std::move(bytes));
      }
      return status;
    }
    if (query.matchFlags == LODEXQueryMatchByUuid) {
      KOLMDirectoryEntry e;
      TSK_ReturnStatus status = dir_->Get(kind, query.uuid, &e);
      if (status != TSK_OK) {
        return status;
      }
      std::string bytes;
      if (LODEX_EntryBytes(e, &bytes)) {
        status = Decorate(&bytes, nullptr);
        if (status != TSK_OK) {
          return status;
        }
        out->push_back(std::move(bytes));
      }
      return TSK_OK;
    }
    if (query.matchFlags != LODEXQueryMatchByOwner && query.matchFlags != LODEXQueryMatchAll) {
      return TSK_BAD_PARAM;
    }
    std::vector<KOLMDirectoryEntry> entries;
    int64_t rev = 0;
    TSK_ReturnStatus status = dir_->Range(kind, &entries, &rev);
    if (status != TSK_OK) {
      return status;
    }
    std::map<ZARNUUID, ZARNUUID> owners;
    const std::map<ZARNUUID, ZARNUUID>* ownersp = nullptr;
    if (kind == LODEXEntryKind_KOLM) {
      status = Owners(&owners);
      if (status != TSK_OK) {
        return status;
      }
      ownersp = &owners;
    }
    for (const KOLMDirectoryEntry& e : entries) {
      std::string bytes;
      if (!LODEX_EntryBytes(e, &bytes)) {
        continue;
      }
      Decorate(&bytes, ownersp);
      if (query.matchFlags == LODEXQueryMatchByOwner && !(Header(bytes)->owner == query.owner)) {
        continue;
      }
      out->push_back(std::move(bytes));
    }
    return TSK_OK;
  }

  // The next match of a walk of the calling fiber (or thread).
  TSK_ReturnStatus Find(const LODEXQuery& query, int next, std::string* bytes) {
    Cursor key;
    key.caller = KOLMFiber::RetrieveFiberPtr();
    if (key.caller == ~0ull) {
      key.caller = static_cast<uint64_t>(gettid());
    }
    memcpy(key.query, &query, sizeof(query));
    if (next == 0) {
      std::vector<std::string> list;
      TSK_ReturnStatus status = Match(query, &list);
      if (status != TSK_OK) {
        return status;
      }
      KOLMMutexGuard g(mutex_);
      walks_[key] = Walk{std::move(list), 0};
    }
    KOLMMutexGuard g(mutex_);
    auto it = walks_.find(key);
    if (it == walks_.end() || it->second.pos >= it->second.entries.size()) {
      if (it != walks_.end()) {
        walks_.erase(it);
      }
      return TSK_NOT_FOUND;
    }
    *bytes = std::move(it->second.entries[it->second.pos++]);
    return TSK_OK;
  }

  TSK_ReturnStatus Add(const LODEXEntryHeader* entry) {
    const uint8_t kind = entry->Kind();
    std::string value(reinterpret_cast<const char*>(entry),
                      sizeof(LODEXEntryHeader) + entry->payloadLen);
    if (kind == LODEXEntryKind_VorpObject) {
      return dir_->CreateIfAbsent(kind, entry->uuid, value);
    }
    return dir_->Put(kind, entry->uuid, value, LeaseKind(kind), nullptr);
  }

  TSK_ReturnStatus Remove(const LODEXEntryHeader* entry) {
    return dir_->Delete(entry->Kind(), entry->uuid);
  }

 private:
  struct Sub {
    LODEXQuery query;
    LODEXEntryCB cb = nullptr;
    void* data = nullptr;
    uint64_t watch = 0;       // of the kind
    uint64_t ownerWatch = 0;  // of the ownership entries (store roots only)
    bool overflowed = false;
    std::vector<ZARNUUID> members;  // membership only: the set last told
  };
  // A queued event: a status change (sub 0, no cb), a subscription's
  // notification (sub, resolved when delivered) or the close of one that
  // is gone (cb and data).
  struct Event {
    bool isStatus = false;
    LODEXStatusFlags flags = 0;
    uint64_t sub = 0;
    LODEXEntryCB cb = nullptr;
    void* data = nullptr;
    TSK_ReturnStatus status = TSK_OK;
    bool hasEntry = false;
    KOLMDirectoryEntry entry;
  };
  struct Cursor {
    uint64_t caller = 0;
    uint8_t query[sizeof(LODEXQuery)] = {};
    bool operator<(const Cursor& o) const {
      if (caller != o.caller) {
        return caller < o.caller;
      }
      return memcmp(query, o.query, sizeof(query)) < 0;
    }
  };
  struct Walk {
    std::vector<std::string> entries;
    size_t pos = 0;
  };

  void Enqueue(Event ev) {
    {
      KOLMMutexGuard g(mutex_);
      events_.push_back(std::move(ev));
    }
    const uint64_t one = 1;
    if (write(efd_, &one, sizeof(one)) != sizeof(one)) {
      // The descriptor is readable already (its count is at the limit).
    }
  }

  // The membership entry made from the live node entries; `members` (may be
  // null) gets them, `revision` the read's.
  TSK_ReturnStatus MembershipEntry(std::string* bytes, std::vector<ZARNUUID>* members,
                                   int64_t* revision) {
    std::vector<KOLMDirectoryEntry> nodes;
    int64_t rev = 0;
    TSK_ReturnStatus status = dir_->Range(LODEXEntryKind_Node, &nodes, &rev);
    if (status != TSK_OK) {
      return status;
    }
    std::vector<ZARNUUID> list;
    ZARNUUID last;
    int64_t lastRev = 0;
    for (const KOLMDirectoryEntry& e : nodes) {
      list.push_back(e.uuid);
      if (e.revision > lastRev) {
        lastRev = e.revision;
        last = e.uuid;
      }
    }
    const std::string payload = MembershipPayload(last, list);
    if (payload.empty()) {
      return TSK_FAILURE;
    }
    bytes->assign(sizeof(LODEXEntryHeader), '\0');
    LODEXEntryHeader* h = Header(*bytes);
    h->uuid = kCluster;
    h->type = LODEXEntryKind_Membership;
    h->flags = LODEXEntryFlagHealthy;
    h->revision = static_cast<uint64_t>(lastRev);
    h->payloadLen = static_cast<uint32_t>(payload.size());
    bytes->append(payload);
    if (members != nullptr) {
      *members = std::move(list);
    }
    if (revision != nullptr) {
      *revision = rev;
    }
    return TSK_OK;
  }

  // The owner of every store root: the ownership entries' owners.
  TSK_ReturnStatus Owners(std::map<ZARNUUID, ZARNUUID>* owners) {
    std::vector<KOLMDirectoryEntry> entries;
    int64_t rev = 0;
    TSK_ReturnStatus status = dir_->Range(LODEXEntryKind_VorpObject, &entries, &rev);
    if (status != TSK_OK) {
      return status;
    }
    for (const KOLMDirectoryEntry& e : entries) {
      std::string bytes;
      if (LODEX_EntryBytes(e, &bytes) && Header(bytes)->IsHealthy()) {
        (*owners)[e.uuid] = Header(bytes)->owner;
      }
    }
    return TSK_OK;
  }

  // A store root takes owner and health from its ownership entry, looked up
  // now unless `owners` has them all.
  TSK_ReturnStatus Decorate(std::string* bytes, const std::map<ZARNUUID, ZARNUUID>* owners) {
    LODEXEntryHeader* h = Header(*bytes);
    if (h->Kind() != LODEXEntryKind_KOLM) {
      return TSK_OK;
    }
    bool found = false;
    ZARNUUID owner;
    if (owners != nullptr) {
      auto it = owners->find(h->uuid);
      if (it != owners->end()) {
        found = true;
        owner = it->second;
      }
    } else {
      KOLMDirectoryEntry o;
      TSK_ReturnStatus status = dir_->Get(LODEXEntryKind_VorpObject, h->uuid, &o);
      if (status != TSK_OK && status != TSK_NOT_FOUND) {
        return status;
      }
      std::string ob;
      if (status == TSK_OK && LODEX_EntryBytes(o, &ob) && Header(ob)->IsHealthy()) {
        found = true;
        owner = Header(ob)->owner;
      }
    }
    h = Header(*bytes);
    h->owner = found ? owner : ZARNUUID();
    h->flags = found ? (h->flags | LODEXEntryFlagHealthy) : (h->flags & ~LODEXEntryFlagHealthy);
    return TSK_OK;
  }

  KOLMDirectoryWatchCB WatchCB(uint64_t id) {
    return [this, id](TSK_ReturnStatus status, const KOLMDirectoryEntry* entry) {
      Event ev;
      ev.sub = id;
      ev.status = status;
      if (status == KOLMDirectoryOverflow) {
        KOLMMutexGuard g(mutex_);
        auto it = subs_.find(id);
        if (it == subs_.end() || it->second.overflowed) {
          return;
        }
        it->second.overflowed = true;
      }
      if (entry != nullptr) {
        ev.hasEntry = true;
        ev.entry = *entry;
      }
      Enqueue(std::move(ev));
    };
  }

  // Reads the subscription's revision and watches from just after it.
  TSK_ReturnStatus StartWatches(uint64_t id) {
    LODEXQuery query;
    {
      KOLMMutexGuard g(mutex_);
      auto it = subs_.find(id);
      if (it == subs_.end()) {
        return TSK_NOT_FOUND;
      }
      query = it->second.query;
    }
    const uint8_t kind = query.type & 0x7f;
    std::vector<KOLMDirectoryEntry> entries;
    std::vector<ZARNUUID> members;
    int64_t rev = 0;
    TSK_ReturnStatus status;
    if (kind == LODEXEntryKind_Membership) {
      std::string bytes;
      status = MembershipEntry(&bytes, &members, &rev);
    } else {
      status = dir_->Range(kind, &entries, &rev);
    }
    if (status != TSK_OK) {
      return status;
    }
    uint64_t watch = 0;
    uint64_t ownerWatch = 0;
    status = dir_->Watch(kind == LODEXEntryKind_Membership ? LODEXEntryKind_Node : kind, rev + 1,
                         WatchCB(id), &watch);
    if (status == TSK_OK && kind == LODEXEntryKind_KOLM) {
      status = dir_->Watch(LODEXEntryKind_VorpObject, rev + 1, WatchCB(id), &ownerWatch);
    }
    KOLMMutexGuard g(mutex_);
    auto it = subs_.find(id);
    if (it == subs_.end() || status != TSK_OK) {
      mutex_.Unlock();
      if (watch != 0) {
        dir_->CancelWatch(watch);
      }
      if (ownerWatch != 0) {
        dir_->CancelWatch(ownerWatch);
      }
      mutex_.Lock();
      return status != TSK_OK ? status : TSK_NOT_FOUND;
    }
    it->second.watch = watch;
    it->second.ownerWatch = ownerWatch;
    it->second.overflowed = false;
    it->second.members = std::move(members);
    return TSK_OK;
  }

  void CancelWatches(Sub* s) {
    if (s->watch != 0) {
      dir_->CancelWatch(s->watch);
      s->watch = 0;
    }
    if (s->ownerWatch != 0) {
      dir_->CancelWatch(s->ownerWatch);
      s->ownerWatch = 0;
    }
  }

  void Deliver(Event* ev) {
    if (ev->isStatus) {
      LODEXStatusCB cb;
      void* data;
      {
        KOLMMutexGuard g(mutex_);
        cb = statusCB_;
        data = statusData_;
      }
      if (cb != nullptr) {
        cb(data, ev->flags, kCluster);
      }
      return;
    }
    if (ev->sub == 0) {
      ev->cb(ev->data, nullptr, 0, ev->status);
      return;
    }
    LODEXEntryCB cb;
    void* data;
    uint8_t kind;
    {
      KOLMMutexGuard g(mutex_);
      auto it = subs_.find(ev->sub);
      if (it == subs_.end()) {
        return;  // unsubscribed meanwhile
      }
      cb = it->second.cb;
      data = it->second.data;
      kind = it->second.query.type & 0x7f;
    }
    if (ev->status == KOLMDirectoryOverflow) {
      Sub old;
      {
        KOLMMutexGuard g(mutex_);
        auto it = subs_.find(ev->sub);
        if (it == subs_.end()) {
          return;
        }
        old = it->second;
        it->second.watch = 0;
        it->second.ownerWatch = 0;
      }
      CancelWatches(&old);
      TSK_ReturnStatus status = StartWatches(ev->sub);
      if (status != TSK_OK) {
        Warning("DISCO: lodex %s: watch not renewed: %s\n", LODEX_KindName(kind).c_str(),
                TSK_ReturnStatusToString(status));
      }
      cb(data, nullptr, 0, TSK_END_OF_KEYSPACE);
      return;
    }
    if (!ev->hasEntry) {
      cb(data, nullptr, 0, ev->status);
      return;
    }
    std::string bytes;
    TSK_ReturnStatus status = ev->status;
    if (kind == LODEXEntryKind_Membership) {
      // A node came or went: told only when the set of members changed.
      std::vector<ZARNUUID> members;
      if (MembershipEntry(&bytes, &members, nullptr) != TSK_OK) {
        return;
      }
      {
        KOLMMutexGuard g(mutex_);
        auto it = subs_.find(ev->sub);
        if (it == subs_.end() || it->second.members == members) {
          return;
        }
        it->second.members = members;
      }
      cb(data, Header(bytes), static_cast<uint32_t>(bytes.size()), TSK_OK);
      return;
    }
    if (ev->entry.kind != kind) {
      // An ownership change is a change of the store root it names.
      KOLMDirectoryEntry root;
      if (dir_->Get(kind, ev->entry.uuid, &root) != TSK_OK || !LODEX_EntryBytes(root, &bytes)) {
        return;
      }
      status = TSK_OK;
    } else if (status == TSK_NOT_FOUND) {
      bytes.assign(sizeof(LODEXEntryHeader), '\0');
      LODEXEntryHeader* h = Header(bytes);
      h->uuid = ev->entry.uuid;
      h->type = kind;
      h->revision = static_cast<uint64_t>(ev->entry.revision);
    } else if (!LODEX_EntryBytes(ev->entry, &bytes)) {
      return;
    }
    if (status == TSK_OK && Decorate(&bytes, nullptr) != TSK_OK) {
      Header(bytes)->flags &= ~LODEXEntryFlagHealthy;
    }
    cb(data, Header(bytes), static_cast<uint32_t>(bytes.size()), status);
  }

  // The lease went unconfirmed for 3/4 of its TTL: told once, then the
  // lease is ended and a new one granted (retried at every poll).
  void CheckLease() {
    const int64_t ttl = dir_->LeaseTtlMs();
    const int64_t age = dir_->LeaseUnconfirmedMs();
    if (!granted_ || ttl <= 0 || age < 0 || age * 4 < ttl * 3) {
      return;
    }
    LODEXLeaseLostCB cb;
    void* data;
    {
      KOLMMutexGuard g(mutex_);
      cb = leaseLostCB_;
      data = leaseLostData_;
    }
    if (cb != nullptr) {
      cb(data);
    }
    Event ev;
    ev.isStatus = true;
    ev.flags = LODEXStatusLeaseLost;
    Enqueue(std::move(ev));
    dir_->RevokeLease();
    granted_ = false;
  }

  void PollLoop() {
    bool on = false;
    KOLMMutexGuard g(mutex_);
    while (!stop_) {
      mutex_.Unlock();
      CheckLease();
      if (!granted_) {
        granted_ = dir_->GrantLease() == TSK_OK;
      }
      const bool now = dir_->IsOn();
      if (now != on) {
        on = now;
        Event ev;
        ev.isStatus = true;
        ev.flags = on ? LODEXStatusOn : 0;
        Enqueue(std::move(ev));
      }
      mutex_.Lock();
      if (!stop_) {
        cond_.WaitForMSec(&mutex_, kStatusPollMs);
      }
    }
  }

  KOLMDirectoryService* const dir_;
  const ZARNUUID self_;
  const int efd_;
  bool granted_ = false;  // the poll thread's
  std::unique_ptr<KOLMThread> poller_;

  KOLMMutex mutex_;
  KOLMCond cond_;
  // Under mutex_.
  bool stop_ = false;
  LODEXStatusCB statusCB_ = nullptr;
  void* statusData_ = nullptr;
  LODEXLeaseLostCB leaseLostCB_ = nullptr;
  void* leaseLostData_ = nullptr;
  std::deque<Event> events_;
  std::map<uint64_t, Sub> subs_;
  uint64_t nextSub_ = 1;
  std::map<Cursor, Walk> walks_;
};

TSK_ReturnStatus LODEX_InitializeWithEventFD(KOLMDirectoryService* dir, const ZARNUUID& self,
                                             int efd, KOLMLodex** handle) {
  *handle = nullptr;
  if (dir == nullptr || efd < 0) {
    return TSK_BAD_PARAM;
  }
  auto* h = new KOLMLodex(dir, self, efd);
  h->Start();
  *handle = h;
  return TSK_OK;
}

TSK_ReturnStatus LODEX_Deinitialize(KOLMLodex* handle) {
  delete handle;
  return TSK_OK;
}

TSK_ReturnStatus LODEX_ProcessEvents(KOLMLodex* handle, int* count) {
  return handle->ProcessEvents(count);
}

TSK_ReturnStatus LODEX_RegisterStatusCallbackForCluster(KOLMLodex* handle, LODEXStatusCB cb,
                                                        void* data) {
  return handle->SetStatusCB(cb, data, true);
}

TSK_ReturnStatus LODEX_DeregisterStatusCallbackForCluster(KOLMLodex* handle, LODEXStatusCB cb,
                                                          void* data) {
  return handle->SetStatusCB(cb, data, false);
}

TSK_ReturnStatus LODEX_GetStatus(KOLMLodex* handle, LODEXStatusFlags* flags) {
  *flags = handle->Status();
  return TSK_OK;
}

TSK_ReturnStatus LODEX_SetLeaseLostCallback(KOLMLodex* handle, LODEXLeaseLostCB cb, void* data) {
  handle->SetLeaseLostCB(cb, data);
  return TSK_OK;
}

TSK_ReturnStatus LODEX_GetSelfUUID(KOLMLodex* handle, ZARNUUID* self) {
  *self = handle->Self();
  return TSK_OK;
}

TSK_ReturnStatus LODEX_IsClientNode(KOLMLodex*, const ZARNUUID&, bool* client) {
  *client = false;
  return TSK_OK;
}

TSK_ReturnStatus LODEX_GetZarnNodeType(KOLMLodex*, const ZARNUUID&, uint32_t* type) {
  *type = 0;
  return TSK_OK;
}

TSK_ReturnStatus LODEX_Subscribe(KOLMLodex* handle, const LODEXQuery& query, LODEXEntryCB cb,
                                 void* data) {
  return handle->Subscribe(query, cb, data);
}

TSK_ReturnStatus LODEX_Unsubscribe(KOLMLodex* handle, const LODEXQuery& query, LODEXEntryCB cb,
                                   void* data) {
  return handle->Unsubscribe(query, cb, data);
}

TSK_ReturnStatus LODEX_ForEachEntry(KOLMLodex* handle, const LODEXQuery& query, LODEXEntryCB cb,
                                    void* data) {
  std::vector<std::string> list;
  TSK_ReturnStatus status = handle->Match(query, &list);
  if (status != TSK_OK) {
    return status;
  }
  for (std::string& bytes : list) {
    status = cb(data, Header(bytes), static_cast<uint32_t>(bytes.size()), TSK_OK);
    if (status != TSK_OK) {
      return status;
    }
  }
  return TSK_OK;
}

TSK_ReturnStatus LODEX_FindEntry(KOLMLodex* handle, const LODEXQuery& query, int next, void* buffer,
                                 uint32_t size) {
  if (size < sizeof(LODEXEntryHeader)) {
    return TSK_BUFFER_TOO_SMALL;
  }
  std::string bytes;
  TSK_ReturnStatus status = handle->Find(query, next, &bytes);
  if (status != TSK_OK) {
    return status;
  }
  memcpy(buffer, bytes.data(), std::min<size_t>(size, bytes.size()));
  return TSK_OK;
}

TSK_ReturnStatus LODEX_FindFullEntryByQuery(KOLMLodex* handle, const LODEXQuery& query, int next,
                                            const ExprMshAllocator* alloc,
                                            LODEXEntryHeader** entry) {
  *entry = nullptr;
  std::string bytes;
  TSK_ReturnStatus status = handle->Find(query, next, &bytes);
  if (status != TSK_OK) {
    return status;
  }
  void* p = alloc->allocate(alloc->context, bytes.size());
  if (p == nullptr) {
    return TSK_NO_MEMORY;
  }
  memcpy(p, bytes.data(), bytes.size());
  *entry = static_cast<LODEXEntryHeader*>(p);
  return TSK_OK;
}

TSK_ReturnStatus LODEX_AddEntry(KOLMLodex* handle, const LODEXEntryHeader* entry, int, int) {
  return handle->Add(entry);
}

TSK_ReturnStatus LODEX_DeleteEntry(KOLMLodex* handle, const LODEXEntryHeader* entry, int, int) {
  return handle->Remove(entry);
}
