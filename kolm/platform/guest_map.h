// Mapping of a virtual machine's memory pages into this process through the
// machine's cross descriptor. On the hypervisor host this is the host's
// cross-descriptor mapping call (not built here). On plain Linux the cross
// descriptor is a file of the machine process (a memfd or a /dev/shm file):
// page number p is the 4096 bytes at file offset p x 4096, and the pages are
// mapped MAP_SHARED, in list order, into a range reserved for them between
// two inaccessible guard pages. Thread-safe.
#pragma once

#include <cstdint>

// Bytes of one guest page.
constexpr uint64_t KOLM_GUEST_PAGE_BYTES = 4096;

// Maps `numPages` (at least 1) guest pages, pages[0] first, at one new
// address in *address. Returns 0 or a negative errno: -EINVAL for a page
// outside the descriptor's memory, and nothing is then mapped.
int KOLMMapGuestPages(int crossFd, const uint64_t* pages, uint64_t numPages, void** address);
// Unmaps `numPages` pages that KOLMMapGuestPages mapped at `address`, guard
// pages included. Returns 0 or a negative errno.
int KOLMUnmapGuestPages(void* address, uint64_t numPages);
