// An in-process file-system switch for the module's tests: an object cache
// with use counts and eviction, reserved volume objects and a volume cache
// filled by the probe. Installed while it lives. Thread-safe; its mutex is
// never held across a call into the module.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kolm9p/fs_ops.h"

// Routes the switch's static callbacks to the one live instance through current_, and keeps the
// caches that the module expects around it. A probe opens a device through the 9P table and enters
// a volume, which lookups then hand out as raw pointers counted in held_. Ordinary objects are
// cached by their whole identifier, while reserved volume objects sit in a map of their own, keyed
// by locator. An unmount is refused while an object of that locator is in use; otherwise it
// evicts, then drops the volume entry.
class KOLM9PTestSwitch {
 public:
  KOLM9PTestSwitch() {
    // Set before the switch is installed, since the callbacks dereference it without a check; the
    // destructor undoes the two steps in reverse. Only one instance may live at a time.
    current_ = this;
    FSS_InstallSwitch(&kSwitch);
  }
  ~KOLM9PTestSwitch() {
    FSS_InstallSwitch(nullptr);
    current_ = nullptr;
  }

  // Runs between the busy check of an unmount and its volume-cache lookup.
  std::function<void()> onFindByDevice;
  // False: the probe enters nothing in the volume cache.
  bool enterProbed = true;

  static FSS_ObjectID MountPointOID() {
    FSS_ObjectID oid;
    std::memset(&oid, 0xEE, sizeof(oid));
    return oid;
  }

  // The cached object of `oid`, made by the file-system table's GetObject
  // when absent; one more use. Null with *status on a failure.
  FSS_Object* Get(const FSS_ObjectID& oid, TSK_ReturnStatus* status) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      auto it = objects_.find(Key(oid));
      if (it != objects_.end()) {
        it->second->useCount++;
        *status = TSK_OK;
        return it->second.get();
      }
    }
    // The lock is released by now, so GetObject may call back into the switch without deadlocking.
    auto object = std::make_unique<FSS_Object>();
    std::memset(object.get(), 0, sizeof(FSS_Object));
    object->ioLock = FSS_IOLockCreate();
    uint32_t flag = 1;
    *status = Slot<decltype(&KOLM9PGetObject)>(&p9FSOps, 9)(&oid, object.get(), &flag);
    if (*status != TSK_OK) {
      // The unique_ptr frees only the object's memory, so the lock is destroyed by hand.
      FSS_IOLockDestroy(object->ioLock);
      return nullptr;
    }
    std::lock_guard<std::mutex> g(mutex_);
    // Counts only successful calls made here: neither cache hits nor the calls from Reserve.
    getObjects_++;
    object->useCount = 1;
    FSS_Object* raw = object.get();
    objects_[Key(oid)] = std::move(object);
    return raw;
  }
  // An object whose count drops to zero stays cached until Evict takes it.
  void Put(FSS_Object* object) {
    std::lock_guard<std::mutex> g(mutex_);
    object->useCount--;
  }
  int GetObjectCalls() {
    std::lock_guard<std::mutex> g(mutex_);
    return getObjects_;
  }
  size_t CachedObjects() {
    std::lock_guard<std::mutex> g(mutex_);
    return objects_.size();
  }
  size_t Mounted() {
    std::lock_guard<std::mutex> g(mutex_);
    return volumes_.size();
  }
  // The label's volume identifier; all zeros when not mounted.
  FSS_ObjectID VolumeOID(const std::string& label) {
    std::lock_guard<std::mutex> g(mutex_);
    for (const auto& v : volumes_) {
      if (label == v->label) {
        return v->volumeOID;
      }
    }
    return FSS_ObjectID{};
  }
  // Lookups not yet given back, over all volumes; zero once finds and releases balance.
  int HeldEntries() {
    std::lock_guard<std::mutex> g(mutex_);
    return held_;
  }

  // The table's entries are untyped, so Fn must be the exact type of the function in that slot.
  template <typename Fn>
  static Fn Slot(const FSS_FSOps* ops, int slot) {
    return KOLM9PSlotAs<Fn>(ops->slots[slot]);
  }

 private:
  static std::string Key(const FSS_ObjectID& oid) {
    return std::string(reinterpret_cast<const char*>(oid.bytes), sizeof(oid.bytes));
  }
  // Identifiers that differ only outside these bytes give the same key, which is how an object is
  // matched to its volume.
  static std::string LocatorKey(const FSS_ObjectID& oid) {
    // The locator's bytes: 4 to 44.
    return std::string(reinterpret_cast<const char*>(oid.bytes) + 4, 40);
  }

  TSK_ReturnStatus Probe(const char* device) {
    const FSS_FSOps* ops = FSS_LookupFS("9P");
    if (ops == nullptr) {
      return TSK_NOT_FOUND;
    }
    FSS_Object opened;
    std::memset(&opened, 0, sizeof(opened));
    TSK_ReturnStatus status = Slot<KOLM9POpenFn>(ops, 2)(device, 0, &opened);
    if (status != TSK_OK) {
      return status;
    }
    FSS_FSAttr attrs;
    status = Slot<KOLM9PGetAttributesFn>(ops, 5)(&opened, &attrs);
    // Closed whether or not the attributes could be read; opened is a local, so its oid can still
    // be copied below.
    Slot<KOLM9PCloseFn>(ops, 3)(&opened, 0);
    // With enterProbed false the probe still returns TSK_OK, so the caller sees a success that a
    // later lookup cannot confirm.
    if (status != TSK_OK || !enterProbed) {
      return status;
    }
    auto entry = std::make_unique<VC_Volume>();
    std::memset(entry.get(), 0, sizeof(VC_Volume));
    std::memcpy(entry->label, attrs.label, sizeof(entry->label));
    std::memcpy(entry->deviceName, attrs.deviceName, sizeof(entry->deviceName));
    std::memcpy(entry->name, attrs.label, sizeof(entry->name));
    entry->volumeOID = opened.oid;
    entry->rootOID = attrs.rootOID;
    std::lock_guard<std::mutex> g(mutex_);
    volumes_.push_back(std::move(entry));
    return TSK_OK;
  }

  // The entry stays owned by volumes_; each hit raises held_, which ReleaseCB lowers again.
  VC_Volume* Find(const std::function<bool(const VC_Volume&)>& match) {
    std::lock_guard<std::mutex> g(mutex_);
    for (const auto& v : volumes_) {
      if (match(*v)) {
        held_++;
        return v.get();
      }
    }
    return nullptr;
  }

  // Evicts unused objects (of one volume when `locator` is given), then
  // volume objects nobody reserves.
  void Evict(const std::string* locator, bool force) {
    // Victims are moved out under the lock and called back after it is released, because evictCB
    // enters the module.
    std::vector<std::unique_ptr<FSS_Object>> out;
    std::vector<std::unique_ptr<FSS_Object>> volumes;
    {
      std::lock_guard<std::mutex> g(mutex_);
      for (auto it = objects_.begin(); it != objects_.end();) {
        bool mine = locator == nullptr || LocatorKey(it->second->oid) == *locator;
        // With force, even an object in use is taken.
        if (mine && (force || it->second->useCount == 0)) {
          out.push_back(std::move(it->second));
          it = objects_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& o : out) {
      // The callback runs first, while the object's ioLock still exists.
      o->evictCB(o.get());
      FSS_IOLockDestroy(o->ioLock);
    }
    {
      // This pass comes after the callbacks above, so a reservation they release through
      // ReleaseVolumeCB is already counted off here.
      std::lock_guard<std::mutex> g(mutex_);
      for (auto it = volumeObjects_.begin(); it != volumeObjects_.end();) {
        bool mine = locator == nullptr || it->first == *locator;
        if (mine && it->second.reserved == 0) {
          volumes.push_back(std::move(it->second.object));
          it = volumeObjects_.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Reserve creates no ioLock for these, so there is none to destroy.
    for (auto& v : volumes) {
      v->evictCB(v.get());
    }
  }

  TSK_ReturnStatus Unmount(const FSS_ObjectID* oid) {
    std::string locator = LocatorKey(*oid);
    {
      std::lock_guard<std::mutex> g(mutex_);
      for (const auto& [key, object] : objects_) {
        // Matches by locator, so one used object anywhere in the volume blocks the unmount, before
        // anything is evicted.
        if (LocatorKey(object->oid) == locator && object->useCount > 0) {
          return TSK_BUSY;
        }
      }
    }
    Evict(&locator, false);
    std::lock_guard<std::mutex> g(mutex_);
    for (auto it = volumes_.begin(); it != volumes_.end(); ++it) {
      // Eviction went by locator, but the entry must match the whole identifier. One with the
      // right locator and other bytes elsewhere gets TSK_NOT_FOUND after its volume's unused
      // objects are already gone.
      if (std::memcmp(&(*it)->volumeOID, oid, sizeof(*oid)) == 0) {
        volumes_.erase(it);
        return TSK_OK;
      }
    }
    return TSK_NOT_FOUND;
  }

  TSK_ReturnStatus Reserve(const FSS_ObjectID* volumeOid, FSS_Object** volume) {
    std::string locator = LocatorKey(*volumeOid);
    {
      std::lock_guard<std::mutex> g(mutex_);
      auto it = volumeObjects_.find(locator);
      if (it != volumeObjects_.end()) {
        // Reservations nest: two Reserve calls give 2, and two releases bring it back to 0.
        it->second.reserved++;
        *volume = it->second.object.get();
        return TSK_OK;
      }
    }
    auto object = std::make_unique<FSS_Object>();
    std::memset(object.get(), 0, sizeof(FSS_Object));
    uint32_t flag = 1;
    TSK_ReturnStatus status =
        Slot<decltype(&KOLM9PGetObject)>(&p9FSOps, 9)(volumeOid, object.get(), &flag);
    if (status != TSK_OK) {
      return status;
    }
    std::lock_guard<std::mutex> g(mutex_);
    *volume = object.get();
    // The count starts at 1 for this caller. Moving the unique_ptr does not move the object, so
    // the pointer handed out above stays valid.
    volumeObjects_[locator] = VolumeSlot{std::move(object), 1};
    return TSK_OK;
  }

  // Looks the slot up by address, and ignores an unknown pointer. At zero the object is kept, so a
  // later Reserve can reuse it until Evict removes it.
  void ReleaseReserved(FSS_Object* volume) {
    std::lock_guard<std::mutex> g(mutex_);
    for (auto& [key, slot] : volumeObjects_) {
      if (slot.object.get() == volume) {
        slot.reserved--;
      }
    }
  }

  struct VolumeSlot {
    std::unique_ptr<FSS_Object> object;
    int reserved = 0;
  };

  static KOLM9PTestSwitch* current_;
  static const FSS_Switch kSwitch;

  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<FSS_Object>> objects_;
  std::map<std::string, VolumeSlot> volumeObjects_;
  std::vector<std::unique_ptr<VC_Volume>> volumes_;
  int held_ = 0;
  int getObjects_ = 0;

 public:
  static TSK_ReturnStatus ProbeCB(const char* device, uint32_t, uint32_t, int, int) {
    return current_->Probe(device);
  }
  static VC_Volume* ByLabelCB(const char* label) {
    return current_->Find([&](const VC_Volume& v) { return std::strcmp(v.label, label) == 0; });
  }
  static VC_Volume* ByDeviceCB(const char* device) {
    // Called without the mutex held, so the hook may itself use the switch. It runs on every
    // lookup by device.
    if (current_->onFindByDevice) {
      current_->onFindByDevice();
    }
    return current_->Find(
        [&](const VC_Volume& v) { return std::strcmp(v.deviceName, device) == 0; });
  }
  static VC_Volume* ByOIDCB(const FSS_ObjectID* oid) {
    return current_->Find(
        [&](const VC_Volume& v) { return std::memcmp(&v.volumeOID, oid, sizeof(*oid)) == 0; });
  }
  // Only the total is lowered; which entry is given back is not checked.
  static void ReleaseCB(VC_Volume*) {
    std::lock_guard<std::mutex> g(current_->mutex_);
    current_->held_--;
  }
  static TSK_ReturnStatus UnmountCB(const FSS_ObjectID* oid) { return current_->Unmount(oid); }
  // Covers every volume but spares objects in use, and leaves the volume entries in place.
  static void ClearCB(int) { current_->Evict(nullptr, false); }
  static TSK_ReturnStatus FlushCB(const FSS_ObjectID*) { return TSK_OK; }
  static TSK_ReturnStatus ReserveCB(const FSS_ObjectID* oid, FSS_Object** volume) {
    return current_->Reserve(oid, volume);
  }
  static void ReleaseVolumeCB(FSS_Object* volume) { current_->ReleaseReserved(volume); }
  // Gives the same identifier for every volume, so a test can compare against MountPointOID().
  static TSK_ReturnStatus MountPointCB(const FSS_ObjectID*, FSS_ObjectID* oid) {
    *oid = MountPointOID();
    return TSK_OK;
  }
};

// Inline, so that several source files can include this header without duplicate definitions.
inline KOLM9PTestSwitch* KOLM9PTestSwitch::current_ = nullptr;
// The initializers are positional and must follow the member order of FSS_Switch.
inline const FSS_Switch KOLM9PTestSwitch::kSwitch = {
    KOLM9PTestSwitch::ProbeCB,         KOLM9PTestSwitch::ByLabelCB,    KOLM9PTestSwitch::ByDeviceCB,
    KOLM9PTestSwitch::ByOIDCB,         KOLM9PTestSwitch::ReleaseCB,    KOLM9PTestSwitch::UnmountCB,
    KOLM9PTestSwitch::ClearCB,         KOLM9PTestSwitch::FlushCB,      KOLM9PTestSwitch::ReserveCB,
    KOLM9PTestSwitch::ReleaseVolumeCB, KOLM9PTestSwitch::MountPointCB,
};
