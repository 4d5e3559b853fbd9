// One volume of the 9P client module: its record and connection to a proxy,
// the fid and tag pools, the table of requests in flight, the qid map, the
// synchronous send path, the receive world that matches replies to senders
// and the clunk world that returns fids in the background.
// Any number of threads send on one volume at once. The volume spin lock
// (rank 2) guards the state, both pools, the tables and the counts; it is
// never held across a socket call. The send mutex keeps whole frames
// together on the socket. The reference count changes atomically.
#pragma once

#include <cstdint>

#include "kolm/p9/wire/p9_frame.h"
#include "kolm/runtime/global_id.h"
#include "kolm9p/kernel_services.h"
#include "kolm9p/locator.h"
#include "kolm9p/module.h"

// The module's frames are the wire's frames, their memory from the module's
// heap.
using KOLM9PCmdFrame = KOLM9PFrame;

// Statuses of the volume connection beside the named ones.
constexpr TSK_ReturnStatus KOLM9P_STATUS_NO_DEVICE = 0x0bad0010;
constexpr TSK_ReturnStatus KOLM9P_STATUS_NO_SUCH_ADDRESS = 0x0bad0011;
constexpr TSK_ReturnStatus KOLM9P_STATUS_NO_MEMORY_TASK = 0x0bad0015;
constexpr TSK_ReturnStatus KOLM9P_STATUS_ADDR_IN_USE = 0x0bad0024;
constexpr TSK_ReturnStatus KOLM9P_STATUS_BAD_ADDRESS = 0x0bad0026;
constexpr TSK_ReturnStatus KOLM9P_STATUS_DISCONNECTED = 0x0bad002e;
constexpr TSK_ReturnStatus KOLM9P_STATUS_NAME_TOO_LONG = 0x0bad0033;
constexpr TSK_ReturnStatus KOLM9P_STATUS_NO_FID = 0x0bad0091;
constexpr TSK_ReturnStatus KOLM9P_STATUS_NO_SPACE = 0x0bad0112;
constexpr TSK_ReturnStatus KOLM9P_STATUS_NO_DATA = 0x2bad003d;

constexpr uint64_t KOLM9P_VOLUME_EYECATCHER = 0x2d766f6c756d652dULL;
constexpr uint32_t KOLM9P_NO_FID = 0xFFFFFFFF;
constexpr uint16_t KOLM9P_NO_TAG = 0xFFFF;
constexpr uint32_t KOLM9P_NUM_FIDS = 65536;
constexpr uint32_t KOLM9P_NUM_TAGS = 1024;
// The largest frame before the version exchange and after it.
constexpr uint32_t KOLM9P_MAX_MSIZE = 65536;

enum KOLM9PVolumeState : int32_t {
  KOLM9P_VOL_NEW = 0,
  KOLM9P_VOL_CONNECTED = 1,
  KOLM9P_VOL_DISCONNECTED = 2,
  KOLM9P_VOL_CLEANING = 3,
};

constexpr size_t KOLM9P_ADDR_TEXT_SIZE = 46;
constexpr size_t KOLM9P_LABEL_SIZE = 128;
constexpr size_t KOLM9P_DEVICE_NAME_SIZE = 128;
constexpr size_t KOLM9P_PROTOCOL_SIZE = 64;
constexpr size_t KOLM9P_SOCKADDR_SIZE = 256;

struct KOLM9PVolume {
  uint64_t eyeCatcher;  // also the event of threads waiting for a free fid
  KOLM9PVolLocator locator;
  int32_t state;  // a KOLM9PVolumeState
  char protocol[KOLM9P_PROTOCOL_SIZE];
  uint32_t msize;
  uint64_t rootQidPath;
  uint32_t rootQidVersion;
  uint8_t rootQidType;
  KOLMGlobalId rootGlobalId;
  KOLMGlobalId globalIdDirId;
  uint32_t globalIdDirFid;
  KOLM9PListLinks links;
  int64_t refCount;
  int32_t unmounting;  // under the module spin lock: opens are refused
  TSK_WorldID rcvWorld;
  TSK_WorldID clunkWorld;  // its address is the clunk world's event
  TSK_MutexHandle sendMutex;
  TSK_SpinlockHandle lock;
  uint32_t pendingClunks;
  TSK_HashTable tagTable;
  BitVector* fidPool;
  BitVector* clunkPool;
  BitVector* tagPool;
  uint32_t fidHint;
  TSK_HashTable qidMap;
  uint32_t pendingSends;  // its address is the event of a drain of the sends
  char serverAddr[KOLM9P_ADDR_TEXT_SIZE];
  uint16_t serverPort;
  TSK_SocketHandle sock;
  uint8_t sockAddr[KOLM9P_SOCKADDR_SIZE];
  char deviceName[KOLM9P_DEVICE_NAME_SIZE];
  char label[KOLM9P_LABEL_SIZE];
  char locatorText[KOLM9P_VOL_LOCATOR_TEXT_SIZE];
  // 1 while a thread reads frames off the socket (the receive world, or a
  // request's thread waiting for its answer); its address is the event of
  // its release. Atomic.
  uint32_t receiving;
  // Set by a request's thread whose read of a frame failed: the receive
  // world ends the connection. Atomic.
  uint32_t receiveFailed;
};

struct KOLM9PVolInitCB {
  const char* name;
  TSK_ReturnStatus (*init)(KOLM9PVolume* volume);
  void (*destroy)(KOLM9PVolume* volume);
};
constexpr int KOLM9P_VOL_INIT_ROWS = 7;
extern const KOLM9PVolInitCB volInitCBs[KOLM9P_VOL_INIT_ROWS];

// One request in flight.
struct KOLM9PTask {
  KOLM9PCmdFrame* request;
  KOLM9PCmdFrame* reply;  // null until answered
  TSK_WorldID world;
  TSK_SemaHandle sema;
  uint16_t tag;       // KOLM9P_NO_TAG while none is held
  uint32_t errnoVal;  // of an error reply; 0 when none
};

// The qid map's value; its key is the object's qid path.
struct KOLM9PQidMapEntry {
  uint32_t fid;
  KOLMGlobalId globalId;
};

// Frames: record, wire buffer and out-of-line body from the module heap.
KOLM9PCmdFrame* KOLM9PFrameAlloc(uint32_t capacity);
TSK_ReturnStatus KOLM9PFrameInitForOp(KOLM9PCmdFrame* frame, uint8_t type);
KOLM9PCmdFrame* KOLM9PFrameAllocWithOp(uint32_t capacity, uint8_t type);
void KOLM9PFrameFree(KOLM9PCmdFrame* frame);

// Fids. 0xFFFFFFFF when none is to be had.
uint32_t KOLM9PVolumeFidAlloc(KOLM9PVolume* volume);
// What a failed FidAlloc means: the volume's state once it left the
// connected one, else no free fid.
TSK_ReturnStatus KOLM9PVolumeNoFidStatus(KOLM9PVolume* volume);
void KOLM9PVolumeFidFree(KOLM9PVolume* volume, uint32_t fid);
// Clunks now (and frees whatever the answer) or leaves it to the clunk world.
void KOLM9PVolumeClunkAndFree(KOLM9PVolume* volume, uint32_t fid, bool now);
// TCLUNK of `fid`; the answer's status.
TSK_ReturnStatus KOLM9PVolumeSendClunk(KOLM9PVolume* volume, uint32_t fid);

// Qid map.
TSK_ReturnStatus KOLM9PVolumeQidMapInsertKey(KOLM9PVolume* volume, uint64_t qidPath, uint32_t fid,
                                             const KOLMGlobalId& globalId);
TSK_ReturnStatus KOLM9PVolumeQidMapLookup(KOLM9PVolume* volume, uint64_t qidPath, uint32_t* fid,
                                          KOLMGlobalId* globalId);
TSK_ReturnStatus KOLM9PVolumeQidMapRemoveKey(KOLM9PVolume* volume, uint64_t qidPath);

// Sends `request` (tag set here) and waits for its reply; on success the
// caller owns *reply. The caller keeps and frees the request either way.
TSK_ReturnStatus KOLM9PCmdSerializeAndSend(KOLM9PVolume* volume, KOLM9PCmdFrame* request,
                                           KOLM9PCmdFrame** reply);
TSK_ReturnStatus KOLM9PErrno2Status(uint32_t errnoVal);

// Rows and worlds of the per-volume initialisation.
TSK_ReturnStatus KOLM9PVolumeSockInit(KOLM9PVolume* volume);
void KOLM9PVolumeSocketCleanup(KOLM9PVolume* volume);
// Reads exactly `length` bytes.
TSK_ReturnStatus KOLM9PSocketReceive(KOLM9PVolume* volume, void* buf, uint32_t length);
void KOLM9PReceiveWorldMainFunc(void* data);
// REQUIRES: the volume spin lock held (it is let go while waiting for
// senders and held again on return).
void KOLM9PVolumeFailAllCmds(KOLM9PVolume* volume);
void KOLM9PVolumeClunkWorldFunc(void* data);
void KOLM9PReceiveWorldDestroy(KOLM9PVolume* volume);
void KOLM9PVolumeClunkWorldDestroy(KOLM9PVolume* volume);

// Lifetime. Creation runs the initialisation table; *volume is null unless
// it succeeds. The new volume is in no list and holds no reference.
TSK_ReturnStatus KOLM9PVolumeCreate(const char* serverAddr, uint16_t port, const char* label,
                                    const KOLM9PVolLocator& locator, KOLM9PVolume** volume);
void KOLM9PVolumeRef(KOLM9PVolume* volume);
void KOLM9PVolumeUnref(KOLM9PVolume* volume);
void KOLM9PVolumeRemove(KOLM9PVolume* volume);
void KOLM9PVolumeCleanup(KOLM9PVolume* volume);
void KOLM9PVolumeFree(KOLM9PVolume* volume);
// REQUIRES: the module spin lock held.
KOLM9PVolume* KOLM9PVolumeLookupByLabel(const char* label);
KOLM9PVolume* KOLM9PVolumeLookupByVolLoc(const KOLM9PVolLocator& locator);
// The label of the volume whose list links these are.
const char* KOLM9PVolumeLabelOfLinks(KOLM9PListLinks* links);
