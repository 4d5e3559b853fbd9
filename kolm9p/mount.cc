// Mounting and unmounting volumes: the file-system switch's mount string and
// unmount-clean, the information-tree nodes "mount" and "umount", the probe
// and the unmount by label with its busy check.
#include <cstdio>
#include <cstring>

#include "kolm9p/fs_ops.h"

namespace {

constexpr int KOLM9P_AF_INET6 = 28;

// Takes back the claim made by KOLM9PVolumeUmount when a later step fails; without that reset the
// label would report TSK_BUSY on each further unmount. The store takes kolm9p.lock because the
// busy check reads the field under it.
void SetUnmounting(KOLM9PVolume* volume, int32_t value) {
  tsk_SpinlockLock(kolm9p.lock);
  volume->unmounting = value;
  tsk_SpinlockUnlock(kolm9p.lock);
}

uint32_t Word(const uint8_t* bytes) {
  uint32_t w;
  std::memcpy(&w, bytes, sizeof(w));
  return w;
}

}  // namespace

// Needs five blank-separated fields in the order type, locator, address, port, label, as in "9P
// LOC ADDR 564 data"; a missing field or a type other than "9P" gives TSK_BAD_PARAM. The scan
// widths leave out the terminator, so each array must hold one byte more than its width, 129 for
// the label. The port's range is not checked here but in KOLM9PMountInit.
TSK_ReturnStatus KOLM9PReadMountString(const char* text, KOLM9PMountFields* fields) {
  std::memset(fields, 0, sizeof(*fields));
  if (std::sscanf(text, "%8s %84s %45s %u %128s", fields->type, fields->locatorText,
                  fields->address, &fields->port, fields->label) != 5 ||
      std::strcmp(fields->type, "9P") != 0) {
    return TSK_BAD_PARAM;
  }
  return TSK_OK;
}

TSK_ReturnStatus KOLM9PVolumeMount(KOLM9PVolume* volume) {
  KOLM9P_LOG("Mounting FSS_Probe '%s'.\n", volume->deviceName);
  return FSS_Probe(volume->deviceName, KOLM9P_PROBE_MASK, KOLM9P_FS_ID, 1, 0);
}

// Claims the volume under the module lock, then works outside it: flush the objects under the
// root, unmount in the volume cache, and last remove the volume. A failure after the claim gives
// it back, so a later attempt can succeed.
TSK_ReturnStatus KOLM9PVolumeUmount(const char* label) {
  OC_ClearAllCachesInt(0);

  // One hold of the lock covers lookup, busy test and claim. If it were split, two unmounts of the
  // same label could both see the volume idle and both reach KOLM9PVolumeRemove.
  tsk_SpinlockLock(kolm9p.lock);
  KOLM9PVolume* volume = KOLM9PVolumeLookupByLabel(label);
  if (volume == nullptr) {
    tsk_SpinlockUnlock(kolm9p.lock);
    KOLM9P_LOG("Volume '%s' not found\n", label);
    return TSK_NOT_FOUND;
  }
  // A count of 1 is the reference that KOLM9PVolumeRemove drops at the end, so 1 is idle and 2
  // means somebody still uses the volume.
  int64_t refCount = __atomic_load_n(&volume->refCount, __ATOMIC_ACQUIRE);
  // A volume already being unmounted is busy for a second unmount.
  bool busy = refCount > 1 || volume->unmounting != 0;
  if (!busy) {
    volume->unmounting = 1;
  }
  tsk_SpinlockUnlock(kolm9p.lock);
  KOLM9P_LOG("%s: umounting\n", label);
  // This path uses the label and the saved count but not the volume itself, which may belong to
  // another unmount and be freed once the lock is released.
  if (busy) {
    KOLM9P_LOG("%s: volume is busy (refCount: %ld)\n", label, static_cast<long>(refCount));
    return TSK_BUSY;
  }

  VC_Volume* entry = VC_FindVolumeByDevice(volume->locatorText);
  if (entry == nullptr) {
    VC_ReleaseVolume(entry);
    KOLM9P_LOG("Volume '%s' is not found in vcfs\n", label);
    SetUnmounting(volume, 0);
    return TSK_NOT_FOUND;
  }
  // The identifiers are copied out because the entry must not be read after its release.
  FSS_ObjectID volumeOID = entry->volumeOID;
  FSS_ObjectID rootOID = entry->rootOID;
  VC_ReleaseVolume(entry);

  SPLockWork(&fsLock);
  OC_FlushAllObjectsInVolumeWithLock(&rootOID);
  SP_Unlock(&fsLock);
  TSK_ReturnStatus status = VC_UnmountVolume(&volumeOID);
  if (status != TSK_OK) {
    KOLM9P_WARN("VC_UnmountVolume failed: %s\n", tsk_StatusToString(status));
    SetUnmounting(volume, 0);
    return status;
  }
  // Drops a reference; when it is the last one, the whole cleanup runs here and the record is
  // freed, so volume must not be used after this call.
  KOLM9PVolumeRemove(volume);
  return TSK_OK;
}

// Adds the volume, probes it and then looks it up in the volume cache by label. A failure in
// either later step removes the volume again, so that a failed mount leaves nothing on the list.
// After TSK_EXISTS nothing is removed, since that volume belongs to an earlier mount.
TSK_ReturnStatus KOLM9PMountInit(const char* mountString, FSS_ObjectID* oid) {
  KOLM9PPreemptBracket bracket;
  KOLM9PMountFields fields;
  if (KOLM9PReadMountString(mountString, &fields) != TSK_OK) {
    return TSK_BAD_PARAM;
  }
  const char* locatorText = fields.locatorText;
  const char* address = fields.address;
  const char* label = fields.label;
  unsigned int port = fields.port;
  KOLM9P_LOG("mounting %s from %s:%u as '%s'\n", locatorText, address, port, label);
  // Checked before the cast to uint16_t below, which would turn 66100 into 564 and connect to the
  // wrong port.
  if (port > 0xFFFF) {
    KOLM9P_WARN("Invalid port number %ld\n", static_cast<long>(port));
    return TSK_BAD_PARAM;
  }
  KOLM9PVolLocator locator;
  if (KOLM9PParseVolLocator(locatorText, &locator) != TSK_OK) {
    KOLM9P_WARN("Failed to parse vol locator '%s'\n", locatorText);
    return TSK_BAD_PARAM;
  }

  KOLM9PVolume* volume = nullptr;
  TSK_ReturnStatus status =
      KOLM9PVolumeAdd(address, static_cast<uint16_t>(port), label, locator, &volume);
  // If the volume cache has the label too, the answer is TSK_EXISTS; otherwise the volume was
  // added without being fully mounted and the caller gets TSK_BUSY.
  if (status == TSK_EXISTS) {
    VC_Volume* entry = VC_FindVolumeByLabel(label);
    bool mounted = entry != nullptr;
    VC_ReleaseVolume(entry);
    if (mounted) {
      KOLM9P_LOG("%s: volume already mounted\n", locatorText);
      return TSK_EXISTS;
    }
    KOLM9P_LOG("%s: volume not completely mounted\n", locatorText);
    return TSK_BUSY;
  }
  if (status != TSK_OK) {
    KOLM9P_WARN("Failed to add volume '%s': %s\n", locatorText, tsk_StatusToString(status));
    return status;
  }

  status = KOLM9PVolumeMount(volume);
  if (status != TSK_OK) {
    KOLM9P_WARN("Failed to probe %s: %s\n", locatorText, tsk_StatusToString(status));
    KOLM9PVolumeRemove(volume);
    return status;
  }
  VC_Volume* entry = VC_FindVolumeByLabel(label);
  if (entry == nullptr) {
    KOLM9P_WARN("Failed to find %s from volume cache.\n", label);
    VC_ReleaseVolume(entry);
    KOLM9PVolumeRemove(volume);
    return TSK_NOT_FOUND;
  }
  if (oid != nullptr) {
    *oid = entry->volumeOID;
  }
  VC_ReleaseVolume(entry);
  return TSK_OK;
}

// The argument is an object identifier while unmounting works by label, so the cache entry
// supplies the name.
TSK_ReturnStatus KOLM9PUmountClean(const FSS_ObjectID* oid) {
  KOLM9PPreemptBracket bracket;
  VC_Volume* entry = VC_FindVolumeByOID(oid);
  if (entry != nullptr) {
    // The name is copied and its last byte forced to zero before the entry is released, as
    // KOLM9PVolumeUmount needs a terminated string that outlives the entry.
    char name[sizeof(entry->name)];
    std::memcpy(name, entry->name, sizeof(name));
    name[sizeof(name) - 1] = '\0';
    VC_ReleaseVolume(entry);
    return KOLM9PVolumeUmount(name);
  }
  VC_ReleaseVolume(entry);
  KOLM9PObjectID id;
  std::memcpy(&id, oid, sizeof(id));
  KOLM9PVolLocator locator = KOLM9POidLocator(id);
  KOLMGlobalId globalId = KOLM9POidGlobalId(id);
  const uint8_t* root = reinterpret_cast<const uint8_t*>(&locator.rootUUID);
  const uint8_t* vol = reinterpret_cast<const uint8_t*>(&locator.volUUID);
  KOLM9P_LOG(
      "Failed to find kolm_9p volume for unmounting, OID %x %d %x %x %x %x %x %x %x %x %lx %lx "
      "%lx %lx\n",
      id.fsType, id.dataLength, Word(root), Word(root + 4), Word(root + 8), Word(root + 12),
      Word(vol), Word(vol + 4), Word(vol + 8), Word(vol + 12),
      static_cast<unsigned long>(locator.snapshotId), static_cast<unsigned long>(id.kind),
      static_cast<unsigned long>(id.qidPath), static_cast<unsigned long>(globalId.objId));
  return TSK_NOT_FOUND;
}

TSK_ReturnStatus KOLM9PVSIGetStrParam(const JEK_ParamList* params, uint32_t index,
                                      const char** text) {
  return JEK_ParamGetString(JEK_ParamListGetParam(params, index), text);
}

// Takes four parameters by position: address, port, locator, label. It runs the same
// add-then-probe sequence as KOLM9PMountInit, but returns the status of the add unchanged and does
// not look the label up in the volume cache afterwards.
TSK_ReturnStatus KOLM9PVSI_Mount(const JEK_Node*, uint64_t, const JEK_ParamList* params) {
  KOLM9PPreemptBracket bracket;
  uint32_t count = JEK_ParamListUsedCount(params);
  if (count != 4) {
    KOLM9P_WARN("count: %u\n", count);
    return TSK_BAD_PARAM;
  }
  const char* ipStr = nullptr;
  TSK_ReturnStatus status = KOLM9PVSIGetStrParam(params, 0, &ipStr);
  if (status != TSK_OK) {
    KOLM9P_WARN("Failed to get ipStr: %s\n", tsk_StatusToString(status));
    return status;
  }
  int64_t port = 0;
  status = JEK_ParamGetInt(JEK_ParamListGetParam(params, 1), &port);
  if (status != TSK_OK) {
    KOLM9P_WARN("Failed to get port: %s\n", tsk_StatusToString(status));
    return status;
  }
  const char* volLocStr = nullptr;
  status = KOLM9PVSIGetStrParam(params, 2, &volLocStr);
  if (status != TSK_OK) {
    KOLM9P_WARN("Failed to get volLocStr: %s\n", tsk_StatusToString(status));
    return status;
  }
  const char* labelStr = nullptr;
  status = KOLM9PVSIGetStrParam(params, 3, &labelStr);
  if (status != TSK_OK) {
    KOLM9P_WARN("Failed to get labelStr: %s\n", tsk_StatusToString(status));
    return status;
  }
  KOLM9P_LOG("mounting %s from %s:%lu as '%s'\n", volLocStr, ipStr,
             static_cast<unsigned long>(port), labelStr);

  TSK_SocketAddrIn addr;
  // The parsed address is a check on the text only; the volume is added with ipStr itself.
  status = tsk_SocketStringToAddr(TSK_SOCKET_AF_INET, ipStr, KOLM9P_ADDR_TEXT_SIZE, &addr);
  if (status != TSK_OK) {
    status = tsk_SocketStringToAddr(KOLM9P_AF_INET6, ipStr, KOLM9P_ADDR_TEXT_SIZE, &addr);
  }
  if (status != TSK_OK) {
    KOLM9P_WARN("Failed to parse IP address '%s'\n", ipStr);
    return status;
  }
  // A negative port is as far out of range as one above 65535.
  if (port < 0 || port >= 65536) {
    KOLM9P_WARN("Invalid port number %ld\n", static_cast<long>(port));
    return TSK_BAD_PARAM;
  }

  KOLM9PVolLocator locator;
  status = KOLM9PParseVolLocator(volLocStr, &locator);
  if (status != TSK_OK) {
    return status;
  }
  KOLM9PVolume* volume = nullptr;
  status = KOLM9PVolumeAdd(ipStr, static_cast<uint16_t>(port), labelStr, locator, &volume);
  if (status != TSK_OK) {
    char text[KOLM9P_VOL_LOCATOR_TEXT_SIZE];
    KOLM9PVolLocatorFormat(locator, text, sizeof(text));
    KOLM9P_WARN("Failed to add volume '%s' for %s at %s:%ld: %s\n", labelStr, text, ipStr,
                static_cast<long>(port), tsk_StatusToString(status));
    return status;
  }
  status = KOLM9PVolumeMount(volume);
  if (status != TSK_OK) {
    KOLM9P_WARN("%s '%s': failed: %s\n", volume->locatorText, labelStr, tsk_StatusToString(status));
    KOLM9PVolumeRemove(volume);
    return status;
  }
  KOLM9P_LOG("%s from %s:%lu mounted successfully as '%s'\n", volume->locatorText, ipStr,
             static_cast<unsigned long>(port), labelStr);
  return TSK_OK;
}

TSK_ReturnStatus KOLM9PVSI_Umount(const JEK_Node*, uint64_t, const JEK_ParamList* params) {
  KOLM9PPreemptBracket bracket;
  if (JEK_ParamListUsedCount(params) != 1) {
    return TSK_BAD_PARAM;
  }
  const char* label = nullptr;
  TSK_ReturnStatus status = KOLM9PVSIGetStrParam(params, 0, &label);
  if (status != TSK_OK) {
    return status;
  }
  KOLM9P_LOG("unmounting '%s'\n", label);
  return KOLM9PVolumeUmount(label);
}

const JEK_Node kolm9pVSINodes[KOLM9P_VSI_NODES] = {
    {"mount", JEK_NULL_Get, KOLM9PVSI_Mount},
    {"umount", JEK_NULL_Get, KOLM9PVSI_Umount},
};
