/*
 * Keeps a virtual machine's cross descriptor and the guest memory mapped through it, and turns
 * shared-memory commands into page lists for transfers. A descriptor has to arrive through
 * KOLMZCCrossFdRecv or SetCrossFd before SetupSharedMem can map regions with it. The descriptor
 * and the common region are shared-ownership objects: the context drops its share under its mutex,
 * and the close or unmap happens when the last hold goes. Ring regions have no holds and are
 * unmapped at once, and the last one to go takes the context's share of the common region with it.
 * Contexts are found through an installed callback that runs outside the look-up lock.
 */
#include "kolm/p9/p9_gux_context.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "kolm/platform/guest_map.h"
#include "kolm/platform/log.h"
#include "kolm/runtime/clock.h"
#include "kolm/runtime/fiber.h"
#include "kolm/runtime/memory.h"
#include "kolm/runtime/zc_mem.h"

// The context's own descriptor: closed when the context and every transfer
// that took it have let go.
struct KOLMCrossFdHold::Owner {
  explicit Owner(int d) : fd(d) {}
  ~Owner() { close(fd); }
  // A copy would close the same descriptor number twice, perhaps hitting an unrelated file that
  // had since been given it.
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  const int fd;
};

// The common region's mapping: unmapped when the context and every command
// that holds it have let go.
struct KOLMGuxCommonHold::Mapping {
  Mapping(void* a, uint64_t p) : address(a), pages(p) {}
  ~Mapping() {
    // A destructor can't return the failure, so it is only logged.
    const int err = KOLMUnmapGuestPages(address, pages);
    if (err != 0) {
      Warning("GUX: unmap of the common region %p failed: %s\n", address, strerror(-err));
    }
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  void* const address;
  const uint64_t pages;
};

namespace {

// Pages of a region of `numEntries` entries of `entrySize` bytes; false
// when the sizes are refused.
bool RegionPages(uint32_t numEntries, uint32_t entrySize, uint64_t* totalPages) {
  // Whole pages are required so that the division below is exact. The product is formed in 64
  // bits: 1024 entries of 4 MiB would wrap to 0 in 32 bits and pass the limit. 1024 entries of 1
  // MiB give 262144 pages, exactly the most allowed.
  if (entrySize == 0 || entrySize % KOLM_GUEST_PAGE_BYTES != 0 || numEntries == 0 ||
      numEntries > KOLM_SHM_MAX_ENTRIES) {
    return false;
  }
  *totalPages = uint64_t{numEntries} * entrySize / KOLM_GUEST_PAGE_BYTES;
  return *totalPages <= KOLM_SHM_MAX_PAGES;
}

}  // namespace

KOLMGuxContext::KOLMGuxContext() { mutex.SetName("gux_"); }

KOLMGuxContext::~KOLMGuxContext() {
  KOLMMutexGuard guard(mutex);
  // Rings are unmapped directly. The two resets below only give up the context's share, so holds
  // still out keep the common region and the descriptor alive.
  for (const auto& [address, ring] : rings_) {
    KOLMUnmapGuestPages(reinterpret_cast<void*>(address), ring.pages);
  }
  rings_.clear();
  commonMapping_.reset();
  fdOwner_.reset();
}

// The caller holds the mutex. Afterwards crossFd is -1, so new holds get no descriptor while
// earlier ones keep theirs.
void KOLMGuxContext::DropDescriptorLocked() {
  if (fdOwner_ != nullptr) {
    fdOwner_.reset();  // closed after the last transfer that holds it
  } else if (crossFd != -1) {
    close(crossFd);
  }
  crossFd = -1;
}

void KOLMGuxContext::DropCommonLocked() {
  commonMapping_.reset();  // unmapped after the last command that holds it
  common = nullptr;
  commonPages = 0;
}

// Takes over `fd`: the caller must not close it afterwards.
void KOLMGuxContext::SetCrossFd(int fd, uint32_t id) {
  KOLMMutexGuard guard(mutex);
  DropDescriptorLocked();
  fdOwner_ = std::make_shared<const KOLMCrossFdHold::Owner>(fd);
  crossFd = fd;
  wexad = id;
}

int32_t KOLMGuxContext::GetCrossFd() {
  KOLMMutexGuard guard(mutex);
  return crossFd;
}

KOLMCrossFdHold KOLMGuxContext::HoldCrossFd() {
  KOLMMutexGuard guard(mutex);
  KOLMCrossFdHold hold;
  hold.fd_ = crossFd;
  // crossFd is a public field and can be set without an owner. Such a hold carries the number but
  // does not keep the descriptor open.
  if (fdOwner_ != nullptr && fdOwner_->fd == crossFd) {
    hold.owner_ = fdOwner_;
  }
  return hold;
}

TSK_ReturnStatus KOLMGuxContext::KOLMZCCrossFdRecv(int socket, uint32_t id, int timeoutMs) {
  {
    // The earlier descriptor goes before the wait, so a failed or timed-out receive leaves the
    // context without one. The mutex is released again before polling, so other users of the
    // context aren't blocked for the length of the timeout.
    KOLMMutexGuard guard(mutex);
    if (crossFd != -1) {
      Log("GUX: crossFd_(%d) is not reset, receiving new crossfd from gux\n", crossFd);
      DropDescriptorLocked();
    }
  }
  Log("GUX: wexad=%u recvmsg for crossfd on '%d'\n", id, socket);
  // The clock counts nanoseconds: 5000 ms become 5,000,000,000, which is too large for an int,
  // hence the widening before the multiplication.
  const KOLMClock::time_point deadline =
      KOLMGetTimeSteady() + static_cast<int64_t>(timeoutMs) * 1000000;
  // The descriptor travels as ancillary data beside at least one ordinary byte; the byte's value
  // is not used.
  char byte = 0;
  iovec iov = {&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg = {};
  ssize_t n = -1;
  // The control socket is non-blocking and served by this fiber's manager:
  // poll it in fiber sleeps.
  for (;;) {
    // Set up anew for each try, because recvmsg writes its results, such as the control length,
    // back into msg.
    msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // MSG_CMSG_CLOEXEC marks the received descriptor close-on-exec in the same step, leaving no
    // gap in which another thread's fork and exec could inherit it.
    n = recvmsg(socket, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      break;
    }
    // Checked after a try, so even a timeout of 0 makes one attempt.
    if (KOLMGetTimeSteady() >= deadline) {
      errno = ETIMEDOUT;
      break;
    }
    KOLMFiber_Usleep(1000);
  }
  if (n < 1) {
    // A return of 0 is the peer's close and sets no errno, so ECONNRESET stands in for it. The
    // value is saved before logging, which may change errno.
    const int err = n == 0 ? ECONNRESET : errno;
    Warning("GUX: Failed to recvmsg for cross fd: %s (%u)\n", strerror(err),
            static_cast<unsigned>(err));
    return KOLMWrapErrno(err);
  }
  cmsghdr* c = msg.msg_controllen >= sizeof(cmsghdr) ? CMSG_FIRSTHDR(&msg) : nullptr;
  if (c == nullptr || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS ||
      c->cmsg_len < CMSG_LEN(sizeof(int))) {
    return TSK_BAD_PARAM;
  }
  int fd = -1;
  memcpy(&fd, CMSG_DATA(c), sizeof fd);
  Log("GUX: recvmsg for crossfd got '%d'\n", fd);
  if (fd == -1) {
    return TSK_BAD_PARAM;
  }
  SetCrossFd(fd, id);
  return TSK_OK;
}

TSK_ReturnStatus KOLMGuxContext::SetupSharedMem(const uint64_t* pages, uint32_t numEntries,
                                                uint32_t entrySize, uint32_t flags,
                                                void** address) {
  uint64_t totalPages = 0;
  if (pages == nullptr || address == nullptr || !RegionPages(numEntries, entrySize, &totalPages)) {
    Warning("GUX: refused mapping of %u entries of %u bytes\n", numEntries, entrySize);
    return TSK_BAD_PARAM;
  }
  // Each entry is a run of consecutive pages and the mapping wants a flat list: with 8192-byte
  // entries, pages {10, 40} become 10, 11, 40, 41.
  const uint64_t pagesPerEntry = entrySize / KOLM_GUEST_PAGE_BYTES;
  std::vector<uint64_t> list;
  list.reserve(totalPages);
  for (uint32_t i = 0; i < numEntries; i++) {
    // Refuses a run whose page numbers would wrap past the 64-bit range.
    if (pages[i] > UINT64_MAX - pagesPerEntry) {
      return TSK_BAD_PARAM;
    }
    for (uint64_t j = 0; j < pagesPerEntry; j++) {
      list.push_back(pages[i] + j);
    }
  }
  // Held across the mapping, so the descriptor can't be dropped while it is in use and two callers
  // can't both map the common region.
  KOLMMutexGuard guard(mutex);
  const bool isCommon = (flags & KOLM_SHM_FLAG_COMMON) != 0;
  if (isCommon && common != nullptr) {
    return TSK_OK;  // mapped once per context
  }
  void* mapped = nullptr;
  const int err = KOLMMapGuestPages(crossFd, list.data(), totalPages, &mapped);
  if (err != 0) {
    Warning("GUX: mapping of %lu pages failed: %s\n", totalPages, strerror(-err));
    // The mapping returns a negative errno; EINVAL is reported as the caller's bad parameter.
    return err == -EINVAL ? TSK_BAD_PARAM : KOLMWrapErrno(-err);
  }
  if (isCommon) {
    commonMapping_ = std::make_shared<const KOLMGuxCommonHold::Mapping>(mapped, totalPages);
    common = mapped;
    commonPages = static_cast<uint32_t>(totalPages);
  } else {
    // Remembered by address so that UnmapSharedMem can check a request against it. `users` moves
    // in step with the size of rings_.
    rings_[reinterpret_cast<uintptr_t>(mapped)] = Ring{totalPages};
    users++;
  }
  *address = mapped;
  return TSK_OK;
}

// Only an address recorded by SetupSharedMem is accepted, with a matching total size. The total is
// what is compared, so two entries of 4096 bytes match one of 8192.
TSK_ReturnStatus KOLMGuxContext::UnmapSharedMem(const uint64_t* /*pages*/, uint32_t numEntries,
                                                uint32_t entrySize, uint32_t flags, void* address) {
  uint64_t totalPages = 0;
  if (!RegionPages(numEntries, entrySize, &totalPages)) {
    Warning("GUX: refused unmapping of %u entries of %u bytes\n", numEntries, entrySize);
    return TSK_BAD_PARAM;
  }
  KOLMMutexGuard guard(mutex);
  if ((flags & KOLM_SHM_FLAG_COMMON) != 0) {
    if (address == nullptr || address != common || totalPages != commonPages) {
      Warning("GUX: %p is not the common region\n", address);
      return TSK_BAD_PARAM;
    }
    DropCommonLocked();
    return TSK_OK;
  }
  auto it = rings_.find(reinterpret_cast<uintptr_t>(address));
  if (it == rings_.end() || it->second.pages != totalPages) {
    Warning("GUX: %p is not a mapped region of %lu pages\n", address, totalPages);
    return TSK_BAD_PARAM;
  }
  KOLMUnmapGuestPages(address, totalPages);
  rings_.erase(it);
  if (--users == 0) {
    DropCommonLocked();  // the slots go with the last ring region
  }
  return TSK_OK;
}

// Address and page count are copied under one lock, so they describe the same mapping. Without a
// common region the hold is empty and tests false.
KOLMGuxCommonHold KOLMGuxContext::HoldCommon() {
  KOLMMutexGuard guard(mutex);
  KOLMGuxCommonHold hold;
  if (commonMapping_ != nullptr) {
    hold.mapping_ = commonMapping_;
    hold.address_ = static_cast<uint8_t*>(common);
    hold.pages_ = commonPages;
  }
  return hold;
}

// Leaves the context empty but usable: a new descriptor can be set and regions mapped again, and
// the destructor finds nothing left to unmap.
void KOLMGuxContext::Exit() {
  Log("GUX: Exit\n");
  KOLMMutexGuard guard(mutex);
  DropDescriptorLocked();
  for (const auto& [address, ring] : rings_) {
    KOLMUnmapGuestPages(reinterpret_cast<void*>(address), ring.pages);
  }
  rings_.clear();
  users = 0;
  DropCommonLocked();
}

namespace {

struct LookupSlot {
  std::mutex mutex;
  std::shared_ptr<const KOLMGuxContextLookup> lookup;  // under mutex
};

LookupSlot& Lookup() {
  static LookupSlot* const slot = new LookupSlot();  // outlives every connection
  return *slot;
}

}  // namespace

void KOLMSetGuxContextLookup(KOLMGuxContextLookup lookup) {
  // An empty function is stored as null, which KOLMFindGuxContext takes as no look-up installed.
  auto fresh = lookup ? std::make_shared<const KOLMGuxContextLookup>(std::move(lookup)) : nullptr;
  LookupSlot& slot = Lookup();
  std::lock_guard<std::mutex> guard(slot.mutex);
  slot.lookup = std::move(fresh);
}

KOLMGuxContext* KOLMFindGuxContext(uint32_t wexad) {
  std::shared_ptr<const KOLMGuxContextLookup> lookup;
  {
    LookupSlot& slot = Lookup();
    std::lock_guard<std::mutex> guard(slot.mutex);
    lookup = slot.lookup;
  }
  // Runs on a shared copy after the lock is released, so the callback may take its own locks or
  // replace the look-up. Clearing the look-up does not wait for a call already running.
  return lookup != nullptr ? (*lookup)(wexad) : nullptr;
}

namespace {

// Fields sit at odd offsets such as 23 and 35, so they are copied out instead of read through a
// cast pointer. The caller checks the bounds.
uint32_t U32At(const uint8_t* p, uint64_t at) {
  uint32_t v;
  memcpy(&v, p + at, sizeof v);
  return v;
}

uint64_t U64At(const uint8_t* p, uint64_t at) {
  uint64_t v;
  memcpy(&v, p + at, sizeof v);
  return v;
}

// Where an op keeps its guest-memory buffer.
struct ShmBufferFields {
  uint8_t op;
  uint32_t offsetAt;  // 0: the file offset is 0
  uint32_t lengthAt;
  bool length64;
  uint32_t startAt;
  uint32_t npagesAt;
  uint32_t pagesAt;
  uint32_t room;  // page numbers the command has room for
};

// In each row pagesAt lies behind every other field, and the length check in
// KOLMInitFileIOInfoShmCmd relies on that. In the first row the 8-byte offset fills 23 to 30, the
// 4-byte length 31 to 34, start is at 35, npages at 39 and the page list begins at 43.
constexpr ShmBufferFields kShmBuffers[] = {
    {96, 23, 31, false, 35, 39, 43, 1024},     {98, 23, 31, false, 35, 39, 43, 1024},
    {134, 0, 283, false, 287, 291, 295, 1024}, {136, 0, 283, true, 291, 295, 299, 1024},
    {138, 0, 279, true, 287, 291, 295, 1024},  {140, 0, 31, false, 35, 39, 43, 256},
    {142, 0, 23, false, 27, 31, 35, 1024},
};

constexpr uint64_t kShmOpAt = 2;

}  // namespace

KOLMGuestMemElem* KOLMInitFileIOInfoShmCmd(KOLMFileIOInfo* info, const uint8_t* command,
                                           uint64_t commandBytes, int crossFd) {
  *info = KOLMFileIOInfo{};
  info->mode = KOLMFileIOInfo::kZeroCopy;
  info->crossFd = crossFd;
  if (command == nullptr || commandBytes <= kShmOpAt) {
    return nullptr;
  }
  const uint8_t op = command[kShmOpAt];
  const ShmBufferFields* f = nullptr;
  for (const ShmBufferFields& entry : kShmBuffers) {
    if (entry.op == op) {
      f = &entry;
    }
  }
  // Reaching pagesAt proves that all fixed fields are readable, and it keeps the subtraction of
  // pagesAt below from wrapping.
  if (f == nullptr || commandBytes < f->pagesAt) {
    return nullptr;
  }
  const uint64_t length = f->length64 ? U64At(command, f->lengthAt) : U32At(command, f->lengthAt);
  const uint32_t start = U32At(command, f->startAt);
  const uint32_t npages = U32At(command, f->npagesAt);
  // The page list inside the command, and the data inside the pages.
  if (npages == 0 || npages > f->room || commandBytes - f->pagesAt < uint64_t{npages} * 8 ||
      start >= KOLM_GUEST_ELEM_SIZE || length > uint64_t{npages} * KOLM_GUEST_ELEM_SIZE - start) {
    return nullptr;
  }
  // At most f->room elements, so the command can't ask for an arbitrarily large array. For op 96
  // with npages 2, at least 43 + 16 = 59 command bytes were needed to get here.
  auto* elems = static_cast<KOLMGuestMemElem*>(KOLMAlloc(npages * sizeof(KOLMGuestMemElem)));
  for (uint32_t i = 0; i < npages; i++) {
    const uint64_t page = U64At(command, f->pagesAt + uint64_t{i} * 8);
    if (page > UINT64_MAX / KOLM_GUEST_ELEM_SIZE) {
      KOLMFree(elems);  // its address would wrap
      return nullptr;
    }
    elems[i].addr = page * KOLM_GUEST_ELEM_SIZE;
    elems[i].length = KOLM_GUEST_ELEM_SIZE;
  }
  // `info` is filled only once every page has passed, so a refusal above leaves length 0 and no
  // buffer.
  info->offset = f->offsetAt != 0 ? U64At(command, f->offsetAt) : 0;
  info->length = length;
  info->elemOffset = start;
  // The same array is also the return value; it is to be freed once, through either pointer.
  info->buffer = elems;
  return elems;
}
