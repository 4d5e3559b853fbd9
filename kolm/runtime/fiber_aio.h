// KOLMFiberAIO: a batch of byte extents of backing objects, read or written
// through the calling fiber's manager's asynchronous I/O queue. Adjacent
// extents merge into vectored operations; the fiber sleeps until every
// operation has completed while its manager runs other fibers. One fiber
// uses a batch at a time.
#pragma once

#include <sys/uio.h>

#include <cerrno>
#include <cstdint>

#include "kolm/runtime/async_io.h"
#include "kolm/runtime/baton.h"

struct AIOStatEntry;

// A data sync (fdatasync) of `fd`: inside a fiber it goes through the
// manager's asynchronous queue and only the fiber waits; on a plain thread it
// is a plain call. Returns 0 or the errno.
int KOLMFiberDataSync(int fd);
// The same with fsync: the file's metadata too (its length, a directory's entries).
int KOLMFiberFileSync(int fd);
struct KOLMObjHandleStruct;

// One piece of guest memory of a zero-copy request.
struct KOLMGuestMemElem {
  uint64_t addr;
  uint64_t length;
};

// The caller's description of the data side of a request.
struct KOLMFileIOInfo {
  enum Mode : uint8_t { kPlain, kZeroCopy };
  uint64_t offset = 0;
  uint64_t length = 0;
  Mode mode = kPlain;
  uint32_t firstElem = 0;   // zero copy: first element to use
  uint64_t elemOffset = 0;  // zero copy: byte offset within it
  int crossFd = -1;
  void* buffer = nullptr;  // plain: the data; zero copy: KOLMGuestMemElem array
};

class KOLMFiberAIO {
 public:
  // An extent before preparation, an operation after.
  struct Item {
    KOLMObjHandleStruct* handle;
    void* buffer;  // data, or the iovec array of a merged operation
    uint64_t offset;
    uint64_t length;
    uint32_t numVecs;  // 1, or the extents of a merged operation
    int32_t fd;
    bool write;
    bool guestMemory;
  };

  // maxMerge: the most extents one vectored operation carries (0 or 1: none).
  KOLMFiberAIO(unsigned capacity, unsigned maxMerge);
  ~KOLMFiberAIO();
  KOLMFiberAIO(const KOLMFiberAIO&) = delete;
  KOLMFiberAIO& operator=(const KOLMFiberAIO&) = delete;

  // REQUIRES: fewer than `capacity` extents added so far.
  void AddExtent(KOLMObjHandleStruct* handle, int fd, uint64_t offset, uint64_t length, bool write,
                 const KOLMFileIOInfo& io);
  void AddExtentHelper(KOLMObjHandleStruct* handle, int fd, uint64_t offset, uint64_t length,
                       bool write, void* buffer, bool guestMemory);
  void PrepareIocb();
  // Submits every operation and waits for all of them. True when none
  // failed; errno is the batch's error in every case.
  // REQUIRES: called inside a fiber.
  bool Submit(AIOStatEntry* stats);
  void Log() const;
  // The errnos a batch reports only when no hard error happened, and which
  // its submitter retries.
  static bool IsSoftError(int err) { return err == EAGAIN || err == ENOMEM || err == ETIMEDOUT; }

  void SetOpTag(int tag) { opTag_ = tag; }
  // Every write of the batch completes only once its data is on stable storage (RWF_DSYNC):
  // a write and its data sync in one operation.
  void SetDataSync(bool on) { dataSync_ = on; }
  bool dataSync() const { return dataSync_; }
  // Its synced writes are all the caller has in flight (KOLMAsyncIOOp::lone).
  void SetLone(bool on) { lone_ = on; }
  unsigned numExtents() const { return numExtents_; }
  unsigned numOps() const { return numOps_; }
  const Item& item(unsigned i) const { return items_[i]; }
  int ctxErr() const { return ctxErr_; }

 private:
  struct Op : KOLMAsyncIOOp {
    KOLMFiberAIO* batch;
    unsigned index;
  };
  static void OnDone(KOLMAsyncIOOp* op, int64_t result);
  static void OnSlow(KOLMAsyncIOWatch* watch);
  void Complete(unsigned i, int64_t result);

  bool prepared_ = false;
  unsigned capacity_;
  unsigned numExtents_ = 0;
  unsigned numOps_ = 0;
  unsigned completed_ = 0;
  unsigned maxMerge_;
  int ctxErr_ = 0;
  int opTag_ = -1;
  bool dataSync_ = false;
  bool lone_ = false;
  Item* items_;
  // Submission state.
  bool slow_ = false;
  int64_t start_ = 0;
  Op* ops_ = nullptr;  // `capacity` operations, allocated at the first submission
  struct Watch : KOLMAsyncIOWatch {
    KOLMFiberAIO* batch = nullptr;
  };
  Watch watch_;
  KOLMBaton baton_;
};
