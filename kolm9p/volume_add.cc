// Adding a volume to the module: creation, the duplicate checks and the
// insertion in one hold of the module spin lock, then the set-up with the
// server.
#include <cstdio>

#include "kolm9p/builders.h"

TSK_ReturnStatus KOLM9PVolumeAdd(const char* address, uint16_t port, const char* label,
                                 const KOLM9PVolLocator& locator, KOLM9PVolume** out) {
  char text[KOLM9P_VOL_LOCATOR_TEXT_SIZE];
  KOLM9PVolLocatorFormat(locator, text, sizeof(text));
  KOLM9P_LOG("Mounting %s '%s' from %s:%hu\n", text, label, address, port);
  *out = nullptr;
  KOLM9PVolume* volume = nullptr;
  TSK_ReturnStatus status = KOLM9PVolumeCreate(address, port, label, locator, &volume);
  if (status != TSK_OK) {
    return status;
  }

  tsk_SpinlockLock(kolm9p.lock);
  if (KOLM9PVolumeLookupByVolLoc(locator) != nullptr ||
      KOLM9PVolumeLookupByLabel(label) != nullptr) {
    tsk_SpinlockUnlock(kolm9p.lock);
    KOLM9P_LOG("%s: already exists\n", volume->locatorText);
    KOLM9P_LOG("Failed to add volume: %s\n", tsk_StatusToString(TSK_EXISTS));
    KOLM9PVolumeCleanup(volume);
    KOLM9PVolumeFree(volume);
    return TSK_EXISTS;
  }
  volume->refCount = 1;
  volume->links.next = &kolm9p.volumes;
  volume->links.prev = kolm9p.volumes.prev;
  kolm9p.volumes.prev->next = &volume->links;
  kolm9p.volumes.prev = &volume->links;
  tsk_ModuleIncUseCount(kolm9p.moduleID);
  tsk_SpinlockUnlock(kolm9p.lock);

  KOLM9P_LOG("vol %s: Sending tversion\n", volume->locatorText);
  status = KOLM9PVolumeSendAndValidateVersion(volume);
  if (status == TSK_OK) {
    KOLM9P_LOG("vol %s: Sending tattach\n", volume->locatorText);
    status = KOLM9PVolumeSendAttach(volume);
  }
  if (status == TSK_OK) {
    KOLM9P_LOG("vol %s: Setup globalId\n", volume->locatorText);
    status = KOLM9PVolumeSetupGlobalId(volume);
  }
  if (status != TSK_OK) {
    KOLM9P_LOG("Failed to add volume: %s\n", tsk_StatusToString(status));
    KOLM9PVolumeRemove(volume);
    return status;
  }
  KOLM9P_LOG("volume:%s label:%s is added\n", volume->locatorText, volume->label);
  *out = volume;
  return TSK_OK;
}
