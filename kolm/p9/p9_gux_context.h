// KOLMGuxContext: the memory context of one virtual machine, found by its
// context id when a 9P connection binds to it (TSETVMCONTEXTID). It holds
// the cross descriptor, through which the machine's memory is read, written
// and mapped, and the shared-memory regions mapped through it: the common
// region (command slots) and the ring regions. The manager keeps one per
// context id for the life of the process and fills it from its "crossfd"
// command, so a connection keeps a plain pointer to its context.
//
// The descriptor may be replaced by a later "crossfd" while transfers run: a
// transfer takes a KOLMCrossFdHold and keeps the descriptor it began with,
// which is closed after its last holder. The common region likewise stays
// mapped while a KOLMGuxCommonHold holds it, even once it is unmapped.
//
// The 9P side finds contexts through a look-up that the manager installs
// (KOLMSetGuxContextLookup). Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "kolm/runtime/fiber_aio.h"
#include "kolm/runtime/mutex.h"
#include "kolm/runtime/status.h"

// Region flags of TSHMMAP and TSHMUNMAP.
constexpr uint32_t KOLM_SHM_FLAG_RINGS = 1u << 0;
constexpr uint32_t KOLM_SHM_FLAG_COMMON = 1u << 1;
// Limits of one mapped region.
constexpr uint32_t KOLM_SHM_MAX_ENTRIES = 1024;
constexpr uint64_t KOLM_SHM_MAX_PAGES = 262144;  // 1 GiB

// A transfer's hold on the cross descriptor it began with; -1 without one.
class KOLMCrossFdHold {
 public:
  KOLMCrossFdHold() = default;
  int fd() const { return fd_; }

 private:
  friend struct KOLMGuxContext;
  struct Owner;
  std::shared_ptr<const Owner> owner_;  // null: a descriptor the context does not own
  int fd_ = -1;
};

// A command's hold on the common region; null when it is not mapped.
class KOLMGuxCommonHold {
 public:
  KOLMGuxCommonHold() = default;
  uint8_t* address() const { return address_; }
  uint32_t pages() const { return pages_; }
  explicit operator bool() const { return address_ != nullptr; }

 private:
  friend struct KOLMGuxContext;
  struct Mapping;
  std::shared_ptr<const Mapping> mapping_;
  uint8_t* address_ = nullptr;
  uint32_t pages_ = 0;
};

struct KOLMGuxContext {
  KOLMGuxContext();
  ~KOLMGuxContext();
  KOLMGuxContext(const KOLMGuxContext&) = delete;
  KOLMGuxContext& operator=(const KOLMGuxContext&) = delete;

  KOLMMutex mutex;           // "gux_"
  uint32_t users = 0;        // mapped ring regions; under mutex
  void* common = nullptr;    // the common region, null when not mapped; under mutex
  uint32_t commonPages = 0;  // under mutex
  int32_t crossFd = -1;      // under mutex once the context is shared
  uint32_t wexad = 0;        // whose descriptor was received; under mutex

  // Receives the cross descriptor from the machine process on the Unix
  // socket `socket` (SCM_RIGHTS), closing an earlier one first. Waits at
  // most `timeoutMs` in fiber sleeps (never blocking the fiber manager). A
  // failed receive is its errno's status; a message without a descriptor
  // TSK_BAD_PARAM.
  TSK_ReturnStatus KOLMZCCrossFdRecv(int socket, uint32_t wexad, int timeoutMs = 5000);
  // Takes `fd` as the cross descriptor of `wexad`, letting the earlier one go.
  void SetCrossFd(int fd, uint32_t wexad);
  // The current descriptor, -1 without one. Only for a look: a transfer
  // takes HoldCrossFd().
  int32_t GetCrossFd();
  KOLMCrossFdHold HoldCrossFd();

  // Maps `numEntries` entries of `entrySize` bytes, entry i from guest page
  // pages[i] on, into *address. `entrySize` is a non-zero multiple of 4096
  // and there are 1 to 1024 entries, else TSK_BAD_PARAM and nothing mapped.
  // With KOLM_SHM_FLAG_COMMON the region is the common region, mapped once:
  // a second such call maps nothing, leaves *address and returns TSK_OK.
  TSK_ReturnStatus SetupSharedMem(const uint64_t* pages, uint32_t numEntries, uint32_t entrySize,
                                  uint32_t flags, void** address);
  // Unmaps a region that SetupSharedMem returned at `address` with the same
  // sizes; anything else is TSK_BAD_PARAM. Unmapping the last ring region
  // also lets the common region go. A held common region is unmapped after
  // its last hold.
  TSK_ReturnStatus UnmapSharedMem(const uint64_t* pages, uint32_t numEntries, uint32_t entrySize,
                                  uint32_t flags, void* address);
  KOLMGuxCommonHold HoldCommon();

  // Logs "GUX: Exit", lets the descriptor and the regions go (at the end of
  // the process).
  void Exit();

 private:
  struct Ring {
    uint64_t pages;
  };
  void DropDescriptorLocked();
  void DropCommonLocked();

  std::shared_ptr<const KOLMCrossFdHold::Owner> fdOwner_;            // under mutex
  std::shared_ptr<const KOLMGuxCommonHold::Mapping> commonMapping_;  // under mutex
  std::map<uintptr_t, Ring> rings_;                                  // under mutex
};

// The context of a context id, or null. The manager installs its table's
// look-up at start-up and clears it (null) once its servers have stopped.
using KOLMGuxContextLookup = std::function<KOLMGuxContext*(uint32_t wexad)>;
void KOLMSetGuxContextLookup(KOLMGuxContextLookup lookup);
// Null without a look-up installed.
KOLMGuxContext* KOLMFindGuxContext(uint32_t wexad);

// Fills `info` with the guest-memory buffer of the shared-memory command at
// `command` (`commandBytes` of it readable) by its op, and returns the
// element array it allocated (KOLMFree it; null for none). An op without a
// buffer, or buffer fields that do not fit the command or the pages, give
// the empty descriptor: length 0 and no elements.
KOLMGuestMemElem* KOLMInitFileIOInfoShmCmd(KOLMFileIOInfo* info, const uint8_t* command,
                                           uint64_t commandBytes, int crossFd);
